// The task workshop (`Kitchen`): the live agent sessions as animals in a
// pixel scene, each one a session at work, waiting for the user, or holding
// out a finished dish; beside it the journal of the chosen session. The user
// copies a prepared nudge and jumps to the agent, accepts a finished turn
// through the desktop app, and drives the mascot round the scene.
//
// The live rows come from the farm's live stream (`snapshot`,
// `disconnected`); the journal reads need the desktop's per-launch read key,
// so a plain browser shows the scene without a journal. Everything a session
// wrote (detail, summaries, project names, messages) goes through the `html`
// tag or `workshopText`, never into markup as it is.
(function () {
  'use strict';

  const L = window.QuillmereLogic;
  const { html, raw } = L;
  const W = L.workshopField.w;
  const H = L.workshopField.h;
  const READ_HEADER = 'V-Adedi-Zurarira';
  const REQUEST_ID = /^[0-9a-f-]{36}$/;
  const SHEETS = { kitchen: ['/assets/workshop/kitchen.webp', 4, 9], animals: ['/assets/workshop/animals.webp', 6, 54] };
  const FILTER_LABEL = Object.fromEntries(L.KITCHEN_FILTERS);
  const STATUS_LABEL = { working: '工作中', needs_input: '到我接手了', done: '已完成', stopped: '已中断', idle: '暂无动作' };
  const COVERAGE = { status_only: '此会话暂时只能显示动作', ambiguous: '来源不唯一，请回原对话', unavailable: '暂时读不到这条会话' };
  const SPEED = 0.16;      // art px per ms
  const WALK_MS = 5;       // per art px of a click walk
  const COUNTER_Y = 372;

  const state = window.state;
  const K = {
    scene: L.KITCHEN_DEFAULT_SCENE, list: false, paused: false, filter: '', past: false,
    selected: null, turn: 0, stars: '–', connected: false, ids: [], page: null, feed: [], more: null, error: '',
    pending: {}, finished: {}, checked: {}, trail: [],
    me: { x: 230, y: 286, face: 1 }, carrying: null, errands: 0, drove: false,
    stages: {}, first: true, group: 0, pick: null, folds: { act: false, final: false }, copying: false,
    timer: 0, gen: 0, reading: false, loadingMore: false, keys: new Set(), raf: 0, lastT: 0, walk: null, plates: 0,
    sheets: { kitchen: null, animals: null }, sheetsAsked: false, pinned: true, arcadeReady: false,
  };

  const byId = (id) => document.getElementById(id);
  const rowOf = (id) => (state.farm && state.farm.liveById && state.farm.liveById[id]) || null;
  const stageOf = (row) => L.workshopStatus(row);
  const agentKey = (row) => String((row && row.agent_id) || '').replace(/_/g, '-');
  const agentLabel = (row) => (row && row.agent_label) || (window.AGENT_NAME && window.AGENT_NAME[agentKey(row)]) || 'Agent';
  const titleOf = (row) => String((row && row.detail) || '').trim() || String((row && row.project_name) || '').trim() || agentLabel(row);
  const readKey = () => (typeof window.zudazArorazazOda === 'string' ? window.zudazArorazazOda : '');
  const bridge = () => {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.workshop;
    return h && typeof h.postMessage === 'function' ? h : null;
  };
  const showing = () => state.view === 'tasks' && !!state.taskLive && !!byId('wk');
  const toast = (m) => window.showToast(m);

  // ---------- pool and groups ----------

  function pool() {
    return K.ids.map(rowOf).filter((r) => r && L.kitchenMatch(r, K.filter, K.finished[r.session_id]));
  }
  function groupsOf(p) { return Math.max(1, Math.ceil(p.length / 6)); }
  function groupRows(p) {
    const sel = p.findIndex((r) => r.session_id === K.selected);
    if (sel >= 0 && !K.walk) K.group = Math.floor(sel / 6);
    K.group = Math.min(K.group, groupsOf(p) - 1);
    return p.slice(K.group * 6, K.group * 6 + 6);
  }
  // Slot index of a session in the scene shown (its place in its group).
  const slotOf = (p, id) => Math.max(0, p.findIndex((r) => r.session_id === id)) % 6;
  const slotPos = (slot) => {
    const s = L.KITCHEN_SLOTS[K.scene][slot];
    return { x: (s.x / 100) * W, y: (s.y / 100) * H };
  };
  const animalName = (slot) => L.KITCHEN_ANIMALS[slot % 6];

  const dishReady = (id) => { const c = K.checked[id]; return !!(c && c.key && !c.accepted); };

  // ---------- snapshots ----------

  function snapshot(snap) {
    K.connected = true;
    const rows = (snap && Array.isArray(snap.sessions) ? snap.sessions : []).filter((r) => r && r.session_id);
    const events = [];
    const stages = {};
    for (const r of rows) {
      const id = r.session_id;
      const before = K.stages[id];
      const st = stageOf(r);
      stages[id] = st;
      if (!K.first && st === 'needs_input' && before !== 'needs_input') events.push(['needs_input', r]);
      if (!K.first && before === 'needs_input' && st === 'working') arcade('onAccepted', id, `reply:${Number(r.turn_started_ms) || 0}:${Number(r.status_since_ms) || 0}`);
      if (st !== 'done') { delete K.finished[id]; continue; }
      const n = K.finished[id];
      const turn = Number(r.turn_started_ms) || 0;
      const seq = Number(r.notify_seq) || 0;
      if (n && n.turn === turn && n.seq === seq) { if (!r.unread) n.seen = true; continue; }
      if (r.unread) {
        K.finished[id] = { turn, seq, seen: false, keep: K.filter === 'working' };
        if (!K.first) events.push(['done', r]);
        if (id === K.selected) { clearTimeout(K.timer); K.timer = 0; queueRefresh(0); }
      }
    }
    const live = new Set(rows.map((r) => r.session_id));
    for (const id of Object.keys(K.finished)) if (!live.has(id)) delete K.finished[id];
    for (const id of Object.keys(K.checked)) if (!live.has(id)) delete K.checked[id];
    K.ids = K.ids.filter((id) => live.has(id));
    for (const r of rows) if (!K.ids.includes(r.session_id)) K.ids.push(r.session_id);
    K.stages = stages;
    K.first = false;
    // A new turn of the selected session: its folds close and nudges are for it.
    const sel = K.selected && rows.find((r) => r.session_id === K.selected);
    if (sel && (Number(sel.turn_started_ms) || 0) !== K.turn) {
      K.turn = Number(sel.turn_started_ms) || 0;
      K.folds = { act: false, final: false };
    }
    if (events.length && arcade('isOpen')) {
      const [kind, r] = events[0];
      // Selected under the arcade: the journal is read for it at once and
      // shows nothing of the session selected before.
      if (choose(r.session_id)) { clearTimeout(K.timer); K.timer = 0; }
      K.turn = Number(r.turn_started_ms) || 0;
      arcade('onAgentEvent', { kind, session: r, animal: animalName(slotOf(pool(), r.session_id)) });
    }
    badge();
    if (showing()) { renderScene(); renderDesk(); queueRefresh(0); }
  }

  function disconnected() {
    K.connected = false;
    // Under an open arcade the scene is redrawn when the arcade closes.
    if (showing() && !arcade('isOpen')) { renderScene(); renderDesk(); }
  }

  // ---------- sprite sheets ----------

  // Asked once; a sheet that is missing or smaller than its layout leaves the
  // scene drawn with plain shapes.
  function askSheets() {
    if (K.sheetsAsked) return;
    K.sheetsAsked = true;
    for (const [name, [url, cols, rows]] of Object.entries(SHEETS)) {
      const img = new Image();
      img.onload = () => {
        K.sheets[name] = img.naturalWidth >= cols * 8 && img.naturalHeight >= rows * 8 ? url : null;
        if (showing()) renderScene();
      };
      img.onerror = () => { K.sheets[name] = null; };
      img.src = url;
    }
  }

  // ---------- the scene ----------

  function frame() {
    return html`<div class="wk" id="wk">
      <div class="wk-left">
        <div class="wk-bar" id="wk-bar"></div>
        <div class="wk-tickets" id="wk-tickets"></div>
        <div class="wk-field" id="wk-field">
          <div class="wk-stage" id="wk-stage"></div>
          <div class="wk-actors" id="wk-actors"><div class="wk-animals" id="wk-animals"></div>
            <div class="wk-runner" id="wk-runner"><div class="wk-cue" id="wk-cue"></div><span class="wk-me">${raw(L.mascotSvg(state.mascot))}</span></div>
          </div>
          <div class="wk-list" id="wk-list" hidden></div>
        </div>
        <div class="wk-counter" id="wk-counter"></div>
      </div>
      <div class="wk-book" id="wk-book" tabindex="-1"></div>
      <div class="mere-pick" id="wk-pick" hidden></div>
    </div>`;
  }

  function mount() {
    const root = byId('view-tasks');
    if (!root) return;
    if (!byId('wk')) {
      root.innerHTML = String(frame());
      K.pinned = true;
      watchSize();
      const book = byId('wk-book');
      book.addEventListener('scroll', () => {
        const log = byId('wk-log');
        if (log) K.pinned = log.scrollHeight - log.scrollTop - log.clientHeight < 24;
      }, true);
    }
    askSheets();
    initArcade();
    if (typeof window.farmLiveStart === 'function') window.farmLiveStart();
    if (state.farm && state.farm.liveById && !K.ids.length) {
      for (const id of Object.keys(state.farm.liveById)) K.ids.push(id);
    }
    renderScene();
    renderDesk();
    badge();
    queueRefresh(0);
  }

  let sizeObs = null;
  function watchSize() {
    if (sizeObs) sizeObs.disconnect();
    if (typeof ResizeObserver !== 'function') return;
    sizeObs = new ResizeObserver(() => layoutField());
    sizeObs.observe(byId('wk-field'));
  }

  // The backdrop covers the field (only scenery is cropped); the actors use
  // the scale that keeps the whole playfield inside.
  function layoutField() {
    const f = byId('wk-field');
    if (!f) return;
    const w = f.clientWidth;
    const h = f.clientHeight;
    const lay = L.workshopLayout(w, h, window.devicePixelRatio || 1);
    const fit = Math.max(0.1, Math.min(w / W, h / H));
    f.style.setProperty('--cover', String(lay.scale));
    f.style.setProperty('--s', String(fit));
  }

  function barHtml(p) {
    const done = Object.values(K.finished).some((n) => !n.seen);
    const label = (key) => (done && key === 'active' ? '工作现场' : done && key === 'working' ? '工作与收尾' : FILTER_LABEL[key]);
    const n = p.length;
    return html`<button type="button" class="wk-btn" data-kitchen="room">${L.KITCHEN_SCENES[K.scene]} ▾</button>
      <button type="button" class="wk-btn" data-kitchen="roll">换景</button>
      <button type="button" class="wk-btn" data-kitchen="list" aria-pressed="${K.list ? 'true' : 'false'}">${K.list ? '工坊' : '列表'}</button>
      <button type="button" class="wk-btn" data-kitchen="pause" aria-pressed="${K.paused ? 'true' : 'false'}">${K.paused ? '继续' : '暂停'}<span class="wk-wide">画面</span></button>
      <button type="button" class="wk-btn wk-filter" data-kitchen="filter">${label(K.filter)} ${n} ▾</button>
      ${K.list ? html`<span class="wk-stars">今日收成 ${K.stars}</span>` : ''}
      <span class="wk-grow"></span>
      <button type="button" class="wk-btn" data-kitchen="history">历史<span class="wk-wide">记录</span></button>`;
  }

  function ticketsHtml(all) {
    const field = byId('wk-field');
    const room = L.kitchenTicketRoom(field ? field.clientWidth : 600);
    const tickets = L.kitchenTickets(all, K.finished, K.checked);
    const now = Date.now();
    const shown = tickets.slice(0, room);
    return html`${shown.map(([kind, r]) => {
      const mins = Math.floor(Math.max(0, now - (Number(r.status_since_ms) || now)) / 60000);
      const hot = kind === 'ask' && mins >= 10;
      const wait = mins > 0 ? `等你 ${mins} 分钟` : '刚刚开始等你';
      return html`<button type="button" class="wk-ticket${kind === 'fresh' ? ' fresh' : ''}${kind === 'ask' ? ' ask' : ''}${hot ? ' hot' : ''}" data-kitchen="select" data-id="${r.session_id}" style="--w:${Math.min(100, mins * 10)}%">
        <span class="wk-ticket-icon">${kind === 'ask' ? window.agentBadgeHtml(agentKey(r)) : raw(window.SPRITES.star)}</span>
        <span class="wk-ticket-title">${L.trunc(titleOf(r), 7)}</span>
        <span class="wk-ticket-sub">${kind === 'fresh' ? '看结果 ›' : kind === 'accept' ? '待验收' : wait}</span></button>`;
    })}${tickets.length > shown.length ? html`<button type="button" class="wk-ticket wk-more" data-kitchen="more">+${tickets.length - shown.length}</button>` : ''}`;
  }

  function petStyle(row, slot) {
    const st = stageOf(row);
    const frameIx = st === 'needs_input' ? 4 : st === 'working' ? 0 : 5;
    if (!K.sheets.animals) return '';
    const y = ((K.scene * 6 + slot) / 53) * 100;
    return `background-image:url(${SHEETS.animals[0]});background-position:${(frameIx / 5) * 100}% ${y}%`;
  }

  function animalHtml(row, slot) {
    const id = row.session_id;
    const st = stageOf(row);
    const pos = L.KITCHEN_SLOTS[K.scene][slot];
    const act = L.workshopActivity(row, K.connected);
    const plan = L.workshopPlan(row);
    const notice = K.finished[id];
    const unseen = !!(notice && !notice.seen);
    const carried = K.carrying === id;
    const near = nearId() === id;
    return html`<button type="button" class="wk-animal${unseen ? ' wk-celebrate' : ''}${near ? ' near' : ''}" data-kitchen="select" data-id="${id}" data-state="${st}" aria-pressed="${K.selected === id ? 'true' : 'false'}" style="left:${pos.x}%;top:${pos.y}%" data-slot="${slot}">
      <span class="wk-pet${K.sheets.animals ? '' : ' is-shape'}" data-slot="${slot}" style="${petStyle(row, slot)}"></span>
      ${dishReady(id) && !carried ? html`<span class="wk-dish" aria-label="待验收的成果"></span>` : ''}
      <span class="wk-plate"><span class="wk-plate-top">${window.agentBadgeHtml(agentKey(row))}<b class="wk-name">${titleOf(row)}</b></span>
        <span class="wk-act">${act.label}</span>
        <span class="wk-status">${unseen ? '我结束了！' : STATUS_LABEL[st] || st}${st === 'working' && plan ? ` ${plan.done}/${plan.total}` : ''}</span></span>
    </button>`;
  }

  function counterHtml(p, groups) {
    const badgeText = arcade('badge') || '玩一局';
    const plates = Math.min(5, K.plates);
    return html`<span class="wk-loc">${K.group + 1} / ${groups} <span class="wk-loc-hint">${K.carrying ? '请先交付或放回' : '走到左右边缘换区'}</span></span>
      ${p.length > 6 && !K.carrying ? html`<button type="button" class="wk-btn" data-kitchen="prev" title="${'上一组，也可以走到画面边缘'}">上一组</button><button type="button" class="wk-btn" data-kitchen="next" title="${'下一组，也可以走到画面边缘'}">下一组</button>` : ''}
      <button type="button" class="wk-play${badgeText === '空投!' ? ' hot' : ''}" data-kitchen="arcade">${badgeText}</button>
      <button type="button" class="wk-pass${K.carrying ? ' ready' : ''}" data-kitchen="pass">${Array.from({ length: plates }, () => raw(window.SPRITES.star))}${K.plates > 5 ? `+${K.plates - 5}` : ''}<span>今日收成 ${K.stars}</span></button>`;
  }

  function renderScene() {
    if (!byId('wk')) return;
    layoutField();
    const all = K.ids.map(rowOf).filter(Boolean);
    const p = pool();
    const groups = groupsOf(p);
    const rows = groupRows(p);
    byId('wk-bar').innerHTML = String(barHtml(p));
    byId('wk-tickets').innerHTML = String(ticketsHtml(all));
    const field = byId('wk-field');
    field.classList.toggle('is-list', K.list);
    field.classList.toggle('stopped', K.paused);
    const stage = byId('wk-stage');
    stage.dataset.scene = String(K.scene);
    stage.classList.toggle('is-shape', !K.sheets.kitchen);
    stage.style.backgroundImage = K.sheets.kitchen ? `url(${SHEETS.kitchen[0]})` : '';
    stage.style.backgroundPositionY = K.sheets.kitchen ? `${K.scene * 12.5}%` : '';
    const empty = !p.length ? html`<p class="wk-empty">${K.connected ? '暂时没有符合条件的会话' : '正在连接本机服务…'}</p>` : '';
    byId('wk-animals').innerHTML = String(html`${rows.map((r, i) => animalHtml(r, i))}${K.list ? '' : empty}`);
    const listEl = byId('wk-list');
    listEl.hidden = !K.list;
    if (K.list) listEl.innerHTML = String(html`${p.map((r) => html`<button type="button" class="wk-row" data-kitchen="select" data-id="${r.session_id}" data-state="${stageOf(r)}" aria-pressed="${K.selected === r.session_id ? 'true' : 'false'}">${window.agentBadgeHtml(agentKey(r))}<b>${titleOf(r)}</b><span>${L.workshopActivity(r, K.connected).label}</span><span class="wk-status">${STATUS_LABEL[stageOf(r)] || ''}</span></button>`)}${empty}`);
    byId('wk-counter').innerHTML = String(counterHtml(p, groups));
    placeRunner();
  }

  function placeRunner() {
    const el = byId('wk-runner');
    if (!el) return;
    el.style.left = `${K.me.x}px`;
    el.style.top = `${K.me.y}px`;
    el.classList.toggle('left', K.me.face < 0);
    el.classList.toggle('carrying', !!K.carrying);
    el.classList.toggle('moving', !!K.walk || K.keys.size > 0);
    el.classList.toggle('at-left', K.me.x <= 40);
    el.classList.toggle('at-right', K.me.x >= W - 40);
    const cue = byId('wk-cue');
    const verb = actionVerb();
    if (K.carrying && !verb) cue.textContent = '端到柜台';
    else if (verb) cue.innerHTML = String(html`<kbd>E</kbd> ${verb}`);
    else if (!K.drove) cue.innerHTML = String(html`方向键走过去，<kbd>E</kbd> 动手`);
    else cue.textContent = '';
    const pass = document.querySelector('#wk-counter .wk-pass');
    if (pass) pass.classList.toggle('ready', !!K.carrying);
  }

  // ---------- the journal ----------

  function timeOf(ms) {
    const d = new Date(Number(ms) || 0);
    return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  }

  function deskHeader(row, slot) {
    const title = titleOf(row);
    const project = String(row.project_name || '');
    return html`<header class="wk-desk-head">
      <span class="wk-pet wk-pet-sm${K.sheets.animals ? '' : ' is-shape'}" data-slot="${slot}" style="${petStyle(row, slot)}"></span>
      <div class="wk-desk-title"><b>${title}</b>
        <button type="button" class="ghost-link-btn" data-kitchen="jump" title="${`回到 ${agentLabel(row)} 原对话`}">${animalName(slot)}</button>
        ${project && project !== title ? html`<span class="muted">${project}</span>` : ''}</div>
      <button type="button" class="wk-btn" data-kitchen="past">${K.past ? '回到此刻' : '往事'}</button>
    </header>`;
  }

  function logHtml(row, slot) {
    const items = K.feed.map((m) => {
      const you = m.role === 'user';
      const ask = !you && /[?？]\s*$/.test(String(m.text || ''));
      return html`<div class="wk-msg${you ? ' is-you' : ''}"><div class="wk-msg-head"><b>${you ? '你' : animalName(slot)}</b>${ask ? html`<span class="wk-ask">提问</span>` : ''}<span class="muted">${timeOf(m.ts_ms)}</span></div>
        <div class="wk-msg-text">${raw(L.workshopText(m))}</div>${m.truncated ? html`<span class="wk-cut">原文有截断</span>` : ''}</div>`;
    });
    let status = '';
    if (K.error) status = K.error;
    else if (K.page && COVERAGE[K.page.coverage]) status = COVERAGE[K.page.coverage];
    else if (!K.page && readKey()) status = '正在翻开手账…';
    else if (!K.feed.length && stageOf(row) === 'idle') status = '暂无对话';
    return html`<div class="wk-log" id="wk-log">${K.more ? html`<button type="button" class="ghost-link-btn wk-earlier" data-kitchen="more-msgs">${K.loadingMore ? '正在翻页…' : '查看更早的对话'}</button>` : ''}${items}${status ? html`<p class="wk-log-status">${status}</p>` : ''}</div>`;
  }

  function activityHtml(row) {
    const act = L.workshopActivity(row, K.connected);
    const plan = L.workshopPlan(row);
    const st = stageOf(row);
    const files = Array.isArray(row.edited_files) ? row.edited_files : [];
    const stats = [plan ? `计划 ${plan.done}/${plan.total}` : '', files.length ? `${files.length} 个文件` : (Number(row.step_count) > 0 ? `${Number(row.step_count)} 次工具调用` : '')].filter(Boolean);
    const trail = [...K.trail].reverse();
    return html`<details class="wk-fold" data-fold="act"${K.folds.act ? raw(' open') : ''}><summary>
      <span class="wk-sprout">${raw(window.SPRITES.sprout)}</span><span class="wk-act-label">${act.label}</span>
      <span class="wk-live${act.active ? ' is-on' : ''}">${K.connected ? STATUS_LABEL[st] || st : '已断开'}</span>
      ${stats.map((s) => html`<span class="wk-stat">${s}</span>`)}<span class="wk-stat">${L.workshopTiming(row, K.connected)}</span>
      ${plan ? html`<span class="wk-progress"><i style="width:${Math.round((plan.done / plan.total) * 100)}%"></i></span>` : ''}</summary>
      ${act.active && row.todo_step ? html`<h4>当前计划</h4><p>${row.todo_step}</p>` : ''}
      ${trail.length || row.summary ? html`<h4>最近动作</h4><ul>${trail.map((t) => html`<li>${t}</li>`)}${row.summary ? html`<li>${row.summary}</li>` : ''}</ul>` : ''}
      ${files.length ? html`<h4>涉及文件</h4><ul>${files.map((f) => html`<li>${f}</li>`)}</ul>` : ''}
      ${!trail.length && !row.summary && !files.length ? html`<p class="muted">暂时没有动作记录</p>` : html`<h4>最近更新</h4><p class="muted">${L.fmtRelativeMins(row.updated_at_ms)}</p>`}
    </details>`;
  }

  function optionsHtml(row) {
    const id = row.session_id;
    const c = K.page && K.page.completion_key;
    const accepted = !!(K.page && K.page.acceptance && K.page.acceptance.accepted_at_ms);
    const canNudge = K.connected && !K.copying && L.workshopCanNudge(row, K.turn);
    let accept = '';
    if (c) {
      const label = accepted ? '已验收' : K.pending[id] ? '验收中…' : '验收';
      accept = html`<button type="button" class="btn btn-primary wk-accept" data-kitchen="accept"${accepted || K.pending[id] || !K.connected ? raw(' disabled') : ''}>${label}</button>`;
    }
    return html`<div class="wk-options"><button type="button" class="btn" data-kitchen="jump">回原对话</button>
      ${row.status === 'working' ? html`<button type="button" class="btn wk-nudge" data-kitchen="nudge"${canNudge ? '' : raw(' disabled')}>催一下</button>` : ''}${accept}</div>`;
  }

  function renderDesk() {
    const book = byId('wk-book');
    if (!book) return;
    const row = K.selected ? rowOf(K.selected) : null;
    if (!row) {
      book.innerHTML = String(html`<div class="wk-desk-empty"><p>开始使用编程助手后，可以在这里查看进展。</p><button type="button" class="btn" data-kitchen="history">看历史任务</button></div>`);
      return;
    }
    const slot = slotOf(pool(), row.session_id);
    const oldLog = byId('wk-log');
    const keep = oldLog && !K.pinned ? oldLog.scrollTop : null;
    const past = K.past ? html`<div class="wk-past"><b>${pastTitle(row)}</b><button type="button" class="ghost-link-btn" data-kitchen="task">打开历史任务</button><button type="button" class="ghost-link-btn" data-kitchen="zivid">查看完整轨迹</button></div>` : '';
    const final = K.page && K.page.completion_key && K.feed.length ? K.feed[K.feed.length - 1] : null;
    book.innerHTML = String(html`${deskHeader(row, slot)}${past}${logHtml(row, slot)}${activityHtml(row)}
      ${final ? html`<details class="wk-fold wk-final" data-fold="final"${K.folds.final ? raw(' open') : ''}><summary>最终回复</summary><div class="wk-msg-text">${raw(L.workshopText(final))}</div></details>` : ''}
      ${optionsHtml(row)}`);
    for (const d of book.querySelectorAll('details[data-fold]')) d.addEventListener('toggle', () => { K.folds[d.dataset.fold] = d.open; });
    const log = byId('wk-log');
    if (log) log.scrollTop = keep === null ? log.scrollHeight : keep;
  }

  function pastTitle(row) {
    const tasks = state.board && state.board.data && Array.isArray(state.board.data.tasks) ? state.board.data.tasks : [];
    const sid = String(row.session_id).replace(/^[a-z_]+:/, '');
    const t = tasks.find((x) => Array.isArray(x.days) && x.days.some((d) => Array.isArray(d.sessions) && d.sessions.some((s) => s.session_id === sid)));
    return (t && t.title) || row.goal || '本次往来';
  }

  // ---------- reading ----------

  function queueRefresh(ms) {
    if (K.timer) return;
    K.timer = setTimeout(() => { K.timer = 0; refresh(); }, ms);
  }

  async function readJson(path, params) {
    const q = Object.entries(params || {}).filter(([, v]) => v !== undefined && v !== null).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`).join('&');
    return window.requestJson(q ? `${path}?${q}` : path, { method: 'GET', headers: { [READ_HEADER]: readKey() } });
  }

  async function refresh() {
    if (!showing() || document.hidden || K.reading || !readKey()) return;
    K.reading = true;
    const gen = ++K.gen;
    const id = K.selected;
    try {
      if (K.stars === '–' || !id) {
        const today = await readJson('/api/workshop').catch(() => null);
        if (today && Number.isFinite(Number(today.today))) K.stars = Number(today.today);
      }
      if (id) {
        let page = null;
        try {
          page = await readJson('/api/live/messages', { id });
          K.error = '';
        } catch (err) {
          if (gen === K.gen && id === K.selected) { K.error = err.message; if (K.page) K.page.completion_key = null; }
        }
        if (page && gen === K.gen && id === K.selected) {
          if (!K.page || K.page.stream_id !== page.stream_id) { K.feed = []; K.more = null; }
          K.feed = L.workshopMerge(K.feed, Array.isArray(page.items) ? page.items : []);
          if (K.more === null || !K.feed.length) K.more = page.before || null;
          remember(id, page);
          if (K.feed.length < 16 && K.more) await earlier(true);
        }
      }
      await preRead(id);
    } finally {
      K.reading = false;
    }
    if (!showing()) return;
    renderScene();
    renderDesk();
    const row = id ? rowOf(id) : null;
    const busy = row && (row.status === 'working' || row.status === 'needs_input');
    queueRefresh(busy ? 1600 : 5000);
  }

  // One other finished session whose last read is stale, so its dish shows.
  async function preRead(except) {
    const other = K.ids.map(rowOf).find((r) => r && r.session_id !== except && stageOf(r) === 'done' && (!K.checked[r.session_id] || K.checked[r.session_id].turn !== Number(r.turn_started_ms)));
    if (!other) return;
    try {
      const page = await readJson('/api/live/messages', { id: other.session_id });
      remember(other.session_id, page);
    } catch (err) {
      console.warn('workshop pre-read', err.message);
    }
  }

  function remember(id, page) {
    const row = rowOf(id) || {};
    const acc = page && page.acceptance;
    if (acc && Number.isFinite(Number(acc.today))) K.stars = Number(acc.today);
    const accepted = acc && acc.accepted_at_ms ? Number(acc.accepted_at_ms) : 0;
    if (id === K.selected) K.page = page;
    if (accepted && K.pending[id]) {
      clearTimeout(K.pending[id].timer);
      delete K.pending[id];
      if (K.finished[id]) K.finished[id].seen = true;
      arcade('onAccepted', id, page.completion_key);
    }
    K.checked[id] = { turn: Number(row.turn_started_ms) || 0, stage: stageOf(row), key: !!(page && page.completion_key), accepted };
  }

  async function earlier(auto) {
    const id = K.selected;
    if (!id || !K.more || K.loadingMore) return;
    K.loadingMore = true;
    if (!auto) renderDesk();
    const log = byId('wk-log');
    const fromBottom = log ? log.scrollHeight - log.scrollTop : 0;
    try {
      for (let i = 0; i < 4 && K.more && id === K.selected; i++) {
        const page = await readJson('/api/live/messages', { id, before: K.more });
        if (K.page && page.stream_id !== K.page.stream_id) throw new Error('记录已变化，请重新打开会话');
        K.feed = L.workshopMerge(Array.isArray(page.items) ? page.items : [], K.feed);
        K.more = page.before || null;
        if (auto && K.feed.length >= 16) break;
      }
    } catch (err) {
      toast(err.message);
    } finally {
      K.loadingMore = false;
    }
    if (!auto) {
      K.pinned = false;
      renderDesk();
      const l = byId('wk-log');
      if (l) l.scrollTop = l.scrollHeight - fromBottom;
    }
  }

  // ---------- selecting, nudging, accepting ----------

  // Makes `id` the selected session with an empty journal; whether it was
  // another one.
  function choose(id) {
    if (K.selected === id) return false;
    K.selected = id;
    K.page = null; K.feed = []; K.more = null; K.error = ''; K.trail = []; K.past = false;
    K.folds = { act: false, final: false };
    K.pinned = true;
    K.gen++;
    return true;
  }

  function select(id, reveal) {
    if (!rowOf(id)) return;
    choose(id);
    const row = rowOf(id);
    K.turn = Number(row.turn_started_ms) || 0;
    const n = K.finished[id];
    if (n && !n.seen && reveal !== false) { n.seen = true; K.folds = { act: false, final: true }; }
    walkTo(id);
    renderScene();
    renderDesk();
    clearTimeout(K.timer); K.timer = 0;
    queueRefresh(0);
  }

  async function copyNudge(text) {
    const b = bridge();
    if (b) {
      try {
        const r = await b.postMessage({ cmd: 'copy', text });
        if (r === 'copied') return true;
      } catch (_) { /* toasted below */ }
      toast('提醒复制失败，请重试');
      return false;
    }
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (err) {
      toast(`提醒复制失败：${err && err.message ? err.message : err}`);
      return false;
    }
  }

  async function nudge() {
    const id = K.selected;
    const row = id && rowOf(id);
    if (!row || !K.connected || K.copying || !L.workshopCanNudge(row, K.turn)) return;
    const turn = K.turn;
    K.copying = true;
    renderDesk();
    const ok = await copyNudge(L.workshopDraft(row));
    K.copying = false;
    if (ok) {
      const now = rowOf(id);
      if (K.selected !== id || !now || (Number(now.turn_started_ms) || 0) !== turn) toast('提醒已复制，对话已变化，未切换');
      else jump(id, true);
    }
    renderDesk();
  }

  function jump(id, copied) {
    if (typeof window.farmLiveJump === 'function') { window.farmLiveJump(id, copied); return; }
    const row = rowOf(id) || {};
    const took = window.postDesktopBridge('jumpSession', { session_id: id, agent_id: row.agent_id || '', agent_label: agentLabel(row), project_name: row.project_name || '', directory: row.directory || '' });
    toast(took ? `正在切去 ${agentLabel(row)}…` : `请切回 ${agentLabel(row)} 继续 ${row.project_name || ''}`);
  }

  async function accept() {
    const id = K.selected;
    const row = id && rowOf(id);
    const page = K.page;
    if (!row || !K.connected || K.pending[id] || !page || !page.completion_key) return;
    if ((Number(row.turn_started_ms) || 0) !== K.turn) return;
    if (page.acceptance && page.acceptance.accepted_at_ms) return;
    const b = bridge();
    if (!readKey() || !b) { toast('验收要在应用里完成'); return; }
    K.pending[id] = { timer: 0 };
    renderDesk();
    let answer;
    try {
      answer = await b.postMessage({ cmd: 'accept', session_id: id, completion_key: page.completion_key });
    } catch (err) {
      delete K.pending[id];
      toast(err && err.message ? err.message : String(err));
      renderDesk();
      return;
    }
    if (typeof answer !== 'string' || !REQUEST_ID.test(answer)) {
      delete K.pending[id];
      toast('未能验收，请核对原对话');
      renderDesk();
      return;
    }
    K.pending[id].timer = setTimeout(() => {
      if (!K.pending[id]) return;
      delete K.pending[id];
      toast('结果待核对，请先检查记录');
      if (showing()) renderDesk();
    }, 12000);
    errand(id);
    clearTimeout(K.timer); K.timer = 0;
    queueRefresh(300);
  }

  // ---------- the mascot ----------

  function nearId() {
    const p = pool();
    const rows = groupRows(p);
    for (let i = 0; i < rows.length; i++) {
      const s = slotPos(i);
      const dx = (K.me.x - s.x) / 40;
      const dy = (K.me.y - s.y) / 28;
      if (dx * dx + dy * dy <= 1) return rows[i].session_id;
    }
    return null;
  }

  function actionVerb() {
    const id = nearId();
    if (K.carrying) {
      if (K.me.y >= COUNTER_Y) return '放上柜台验收';
      return id === K.carrying ? '放回去' : '';
    }
    if (!id) return '';
    const row = rowOf(id);
    if (dishReady(id)) return '端起来';
    if (row && L.workshopCanNudge(row, Number(row.turn_started_ms) || 0)) return '催一下';
    return '回原对话';
  }

  function act() {
    const verb = actionVerb();
    const id = nearId();
    if (verb === '端起来') { K.carrying = id; if (K.selected !== id) select(id); }
    else if (verb === '放回去') K.carrying = null;
    else if (verb === '放上柜台验收') { const c = K.carrying; K.carrying = null; if (K.selected !== c) select(c); accept(); }
    else if (verb === '催一下') { if (K.selected !== id) select(id); nudge(); }
    else if (verb === '回原对话') jump(id, false);
    renderScene();
  }

  const reduced = () => (typeof window.prefersReducedMotion === 'function' && window.prefersReducedMotion()) || K.paused;

  // Walks beside an animal (30 art px to the near side, 6 lower).
  function walkTo(id) {
    if (K.errands > 0 || K.list) return;
    const p = pool();
    const idx = p.findIndex((r) => r.session_id === id);
    if (idx < 0) return;
    K.group = Math.floor(idx / 6);
    const s = slotPos(idx % 6);
    const side = K.me.x < s.x ? -30 : 30;
    goTo(s.x + side, Math.min(390, s.y + 6));
  }

  function goTo(x, y, then) {
    const from = { x: K.me.x, y: K.me.y };
    const dist = Math.hypot(x - from.x, y - from.y);
    K.me.face = x < from.x ? -1 : 1;
    if (reduced() || dist < 1) {
      K.me.x = x; K.me.y = y; K.walk = null;
      placeRunner();
      if (then) then();
      return;
    }
    K.walk = { from, to: { x, y }, t0: performance.now(), ms: dist * WALK_MS, then };
    loop();
  }

  // A fetched dish goes to the counter and a crop into the plates.
  function errand(id) {
    const p = pool();
    const idx = p.findIndex((r) => r.session_id === id);
    K.errands++;
    const done = () => { K.errands = Math.max(0, K.errands - 1); K.carrying = null; K.plates++; placeRunner(); if (showing()) renderScene(); };
    const toCounter = () => { K.carrying = id; goTo(Math.max(K.me.x, W * 0.55), 388, () => setTimeout(done, reduced() ? 0 : 560)); };
    if (idx >= 0 && K.carrying !== id) { const s = slotPos(idx % 6); goTo(s.x + 30, Math.min(390, s.y + 6), toCounter); } else toCounter();
  }

  function loop() {
    if (K.raf) return;
    K.lastT = performance.now();
    const step = (t) => {
      K.raf = 0;
      const dt = Math.min(50, t - K.lastT);
      K.lastT = t;
      let moving = false;
      if (K.walk) {
        const w = K.walk;
        const k = Math.min(1, (t - w.t0) / w.ms);
        K.me.x = w.from.x + (w.to.x - w.from.x) * k;
        K.me.y = w.from.y + (w.to.y - w.from.y) * k;
        if (k >= 1) { K.walk = null; if (w.then) w.then(); } else moving = true;
      } else if (K.keys.size) {
        const dx = (K.keys.has('right') ? 1 : 0) - (K.keys.has('left') ? 1 : 0);
        const dy = (K.keys.has('down') ? 1 : 0) - (K.keys.has('up') ? 1 : 0);
        if (dx) K.me.face = dx;
        const before = nearId();
        const p = pool();
        const edge = L.workshopEdge(K.me.x + dx * SPEED * dt, K.group, groupsOf(p), !!K.carrying);
        K.me.y = Math.min(390, Math.max(150, K.me.y + dy * SPEED * dt));
        K.me.x = edge.x;
        if (edge.group !== K.group) { K.group = edge.group; renderScene(); }
        const after = nearId();
        if (after && after !== before && after !== K.selected) select(after);
        moving = true;
      }
      placeRunner();
      if (moving) K.raf = requestAnimationFrame(step);
    };
    K.raf = requestAnimationFrame(step);
  }

  const KEY_DIR = { ArrowLeft: 'left', a: 'left', A: 'left', ArrowRight: 'right', d: 'right', D: 'right', ArrowUp: 'up', w: 'up', W: 'up', ArrowDown: 'down', s: 'down', S: 'down' };
  function sceneOwnsKeys(e) {
    if (!showing() || K.list || arcade('isOpen') || e.metaKey || e.ctrlKey || e.altKey) return false;
    const t = e.target;
    if (t && t.closest && (t.closest('input, textarea, select, [contenteditable], .wk-book, details, .mere-pick, [role="dialog"]'))) return false;
    return !document.querySelector('.modal-backdrop:not([hidden]), .drawer.open');
  }
  document.addEventListener('keydown', (e) => {
    if (!sceneOwnsKeys(e)) return;
    if (KEY_DIR[e.key]) {
      e.preventDefault();
      K.drove = true;
      K.walk = null;
      K.keys.add(KEY_DIR[e.key]);
      loop();
    } else if (e.key === 'e' || e.key === 'E') {
      e.preventDefault();
      act();
    }
  });
  document.addEventListener('keyup', (e) => { if (KEY_DIR[e.key]) K.keys.delete(KEY_DIR[e.key]); });
  window.addEventListener('blur', () => K.keys.clear());
  document.addEventListener('visibilitychange', () => { if (!document.hidden && showing()) queueRefresh(0); });

  // ---------- dialogs ----------

  function openPick(kind) {
    const el = byId('wk-pick');
    if (!el) return;
    K.pick = kind;
    const counts = Object.fromEntries(L.KITCHEN_FILTERS.map(([k]) => [k, K.ids.map(rowOf).filter((r) => r && L.kitchenMatch(r, k, K.finished[r.session_id])).length]));
    el.innerHTML = kind === 'room'
      ? String(html`<div class="mere-pick-card" role="dialog" aria-label="选择工坊"><h3>选择工坊</h3><div class="album">${L.KITCHEN_SCENES.map((name, i) => html`<button type="button" class="album-item" data-kitchen="pick" data-i="${i}" aria-pressed="${i === K.scene ? 'true' : 'false'}"><span class="album-thumb" data-scene="${i}"></span><span>${name}</span></button>`)}</div><button type="button" class="btn" data-kitchen="pick" data-i="">关闭</button></div>`)
      : String(html`<div class="mere-pick-card" role="dialog" aria-label="查看会话"><h3>查看会话</h3>${L.KITCHEN_FILTERS.map(([k, label]) => html`<button type="button" class="mere-pick-row" data-kitchen="pick" data-key="${k}" aria-pressed="${k === K.filter ? 'true' : 'false'}">${label} <span class="muted">${counts[k]}</span></button>`)}</div>`);
    el.hidden = false;
  }
  function closePick() { const el = byId('wk-pick'); if (el) el.hidden = true; K.pick = null; }

  // ---------- clicks ----------

  function click(e, el) {
    const what = el.dataset.kitchen;
    const id = el.dataset.id;
    const row = K.selected ? rowOf(K.selected) : null;
    switch (what) {
      case 'more': K.list = true; renderScene(); break;
      case 'room': openPick('room'); break;
      case 'filter': openPick('filter'); break;
      case 'pick':
        if (K.pick === 'room' && el.dataset.i !== '') K.scene = Number(el.dataset.i) || 0;
        if (K.pick === 'filter') { K.filter = el.dataset.key || ''; for (const n of Object.values(K.finished)) n.keep = K.filter === 'working'; }
        closePick();
        renderScene();
        break;
      case 'live': active(); break;
      case 'history': history(); break;
      case 'arcade': openArcade(); break;
      case 'pass': goTo(Math.max(K.me.x, W * 0.55), 388, () => { if (K.carrying) act(); }); break;
      case 'select': select(id); break;
      case 'roll': { let n = K.scene; while (n === K.scene) n = Math.floor(Math.random() * L.KITCHEN_SCENES.length); K.scene = n; renderScene(); break; }
      case 'list': K.list = !K.list; renderScene(); break;
      case 'pause': K.paused = !K.paused; renderScene(); break;
      case 'prev': case 'next': {
        const g = groupsOf(pool());
        K.group = (K.group + (what === 'next' ? 1 : g - 1)) % g;
        K.selected = null;
        renderScene(); renderDesk();
        break;
      }
      case 'past': K.past = !K.past; renderDesk(); break;
      case 'task': history(pastTaskId(row)); break;
      case 'jump': if (row) jump(row.session_id, false); break;
      case 'zivid': if (row && typeof window.openSessionDrawer === 'function') window.openSessionDrawer(String(row.session_id).replace(/^[a-z_]+:/, '')); break;
      case 'nudge': nudge(); break;
      case 'accept': accept(); break;
      case 'more-msgs': earlier(false); break;
      default: break;
    }
  }

  function pastTaskId(row) {
    if (!row) return undefined;
    const tasks = state.board && state.board.data && Array.isArray(state.board.data.tasks) ? state.board.data.tasks : [];
    const sid = String(row.session_id).replace(/^[a-z_]+:/, '');
    const t = tasks.find((x) => Array.isArray(x.days) && x.days.some((d) => Array.isArray(d.sessions) && d.sessions.some((s) => s.session_id === sid)));
    return t ? t.task_id : undefined;
  }

  // ---------- the arcade ----------

  function arcade(fn, ...args) {
    const A = window.Arcade;
    return A && typeof A[fn] === 'function' ? A[fn](...args) : undefined;
  }
  function initArcade() {
    if (K.arcadeReady || !window.Arcade) return;
    K.arcadeReady = true;
    arcade('init', {
      onSelect: (id) => select(id),
      onAccept: (id) => { if (id && id !== K.selected) select(id); accept(); },
      onJump: (id) => jump(id || K.selected, false),
      onStateChange: () => { if (showing()) renderScene(); },
    });
  }
  function openArcade() { initArcade(); arcade('open'); }

  // ---------- the shell's entry points ----------

  function badge() {
    const b = byId('nav-task-count');
    if (!b || !showing()) return;
    const rows = K.ids.map(rowOf).filter(Boolean);
    b.hidden = !rows.length;
    b.textContent = rows.length ? String(rows.length) : '';
    b.classList.toggle('is-ask', rows.some((r) => r.status === 'needs_input'));
    const nav = b.closest('.nav-item');
    if (nav) { if (rows.length) nav.setAttribute('data-tip', '工坊会话数'); else nav.removeAttribute('data-tip'); }
  }

  function active() {
    K.filter = 'active';
    window.openLiveTasks();
    mount();
  }

  function stop() {
    clearTimeout(K.timer);
    K.timer = 0;
    K.gen++;
    K.keys.clear();
    if (K.raf) cancelAnimationFrame(K.raf);
    K.raf = 0;
    K.walk = null;
    arcade('stop');
  }

  function history(taskId) {
    stop();
    state.taskLive = false;
    window.switchView('tasks', taskId);
  }

  async function openTaskWorkshop(id, seq) {
    let snap;
    try {
      snap = await window.apiGet('/api/live/sessions');
    } catch (err) {
      toast(err.message);
      return false;
    }
    const row = (Array.isArray(snap && snap.sessions) ? snap.sessions : []).find((r) => r && r.session_id === id);
    if (!row) return false;
    if (seq !== undefined && seq !== null && (Number(row.notify_seq) !== Number(seq) || !row.unread)) return false;
    if (state.farm && state.farm.liveById) state.farm.liveById[id] = row;
    if (!K.ids.includes(id)) K.ids.push(id);
    K.filter = '';
    window.openLiveTasks();
    mount();
    select(id);
    const el = document.querySelector(`#wk-animals .wk-animal[data-id="${CSS.escape(id)}"], #wk-list .wk-row[data-id="${CSS.escape(id)}"]`);
    return !!(el && el.getAttribute('aria-pressed') === 'true');
  }

  // The task page mounts the workshop; when anything else redraws the pane
  // while the workshop should show (a page without its task view), the
  // workshop comes back.
  const pane = byId('view-tasks');
  if (pane && typeof MutationObserver === 'function') {
    new MutationObserver(() => {
      if (state.view === 'tasks' && state.taskLive && !byId('wk')) mount();
    }).observe(pane, { childList: true });
  }

  // The shell attaches this script once the farm is drawn, so the farm's live
  // stream may have had its first snapshots already: the last one stands in.
  if (state.farm && state.farm.liveSnap) snapshot(state.farm.liveSnap);

  window.Kitchen = { snapshot, disconnected, active, mount, stop, history, click, badge, state: K };
  window.openTaskWorkshop = openTaskWorkshop;
})();
