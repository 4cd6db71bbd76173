// The session drawer: one slide-over sheet for every session the page shows.
// It reads the session's trace once (GET /api/session/zivid), draws a
// summary and one row per line the user said, opens a row into its steps, a
// step into its records (GET /api/session, at most 400 per step, read once)
// and a record into its raw payload (GET /api/event/raw). The sheet moves as
// a spring: it can be dragged and flicked away and rubber-bands at its edge.
//
// Every value from the session is set through the `html` tag (escaped) or
// as text; nothing here builds markup by hand.
(function () {
  'use strict';

  const L = window.QuillmereLogic;
  const { html, attrs } = L;
  const state = window.viewState('sessions', {
    drawer: null,
    drawerToken: 0,
    drawerPlant: '',
  });

  const $ = (id) => document.getElementById(id);
  const pad = (n) => String(n).padStart(2, '0');
  const hhmm = (ms) => { const d = new Date(Number(ms) || 0); return `${pad(d.getHours())}:${pad(d.getMinutes())}`; };
  const hhmmss = (ms) => { const d = new Date(Number(ms) || 0); return `${hhmm(ms)}:${pad(d.getSeconds())}`; };
  const mdhm = (ms) => { const d = new Date(Number(ms) || 0); return `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${hhmm(ms)}`; };
  const agentName = (id) => (id && Object.prototype.hasOwnProperty.call(window.AGENT_NAME, id) ? window.AGENT_NAME[id] : id || 'Agent');
  const baseName = (p) => { const s = String(p || '').split(/[\\/]/).filter(Boolean); return s.length ? s[s.length - 1] : String(p || ''); };
  const reduced = () => window.prefersReducedMotion();

  // ---------- the sheet and its motion ----------

  const drawerMotion = {
    open: false, x: 0, v: 0, target: 0, raf: 0, damping: 1.0, response: 0.34,
    dragging: false, pointerId: null, startX: 0, startOffset: 0, samples: [],
  };

  let built = false;
  // Fills the drawer's frame once: scrim, grab edge, head, plant row, body.
  function buildFrame() {
    const root = $('drawer');
    const panel = $('drawer-panel');
    if (built || !root || !panel) return !!(root && panel && built);
    built = true;
    const scrim = document.createElement('div');
    scrim.className = 'drawer-scrim';
    scrim.id = 'drawer-scrim';
    root.insertBefore(scrim, panel);
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-labelledby', 'drawer-title');
    panel.innerHTML = html`<div class="drawer-grab-edge" id="drawer-grab-edge" data-tip="向右拖动关闭" aria-hidden="true"></div>
<header class="drawer-head" id="drawer-drag-head"><span class="drawer-logo" id="drawer-logo" hidden></span><div class="drawer-titles"><h2 class="drawer-title" id="drawer-title">轨迹详情</h2><div class="drawer-sub muted" id="drawer-sub"></div></div><button type="button" class="btn btn-xs btn-secondary" id="drawer-close">Esc 关闭</button></header>
<div class="drawer-plant" id="drawer-plant" hidden></div>
<div class="drawer-body" id="drawer-body"></div>`;
    for (const id of ['drawer-grab-edge', 'drawer-drag-head']) $(id).addEventListener('pointerdown', onDragStart);
    panel.addEventListener('pointermove', onDragMove);
    panel.addEventListener('pointerup', onDragEnd);
    panel.addEventListener('pointercancel', onDragEnd);
    return true;
  }

  function width() {
    const p = $('drawer-panel');
    const w = p ? p.getBoundingClientRect().width : 0;
    return w > 0 ? Math.max(320, w) : 840;
  }

  // Puts the sheet at offset x: the scrim fades and the page behind shrinks
  // a little with the progress.
  function present(x) {
    drawerMotion.x = x;
    const p = $('drawer-panel');
    const scrim = $('drawer-scrim');
    const shell = document.querySelector('.app-shell');
    const progress = Math.min(1, Math.max(0, 1 - x / width()));
    if (p) p.style.transform = x ? `translate3d(${x.toFixed(2)}px,0,0)` : '';
    if (scrim) scrim.style.opacity = String(progress);
    if (shell) shell.style.transform = !reduced() && progress >= 0.002 ? `scale(${(1 - 0.014 * progress).toFixed(5)})` : '';
  }

  function springTo(target, velocity, damping, response, done) {
    cancelAnimationFrame(drawerMotion.raf);
    drawerMotion.raf = 0;
    drawerMotion.target = target;
    drawerMotion.v = velocity || 0;
    drawerMotion.damping = damping || 1.0;
    drawerMotion.response = response || 0.34;
    if (reduced()) { present(target); drawerMotion.v = 0; if (done) done(); return; }
    // Frame times come from the frames themselves (the page clock may be
    // frozen in tests and coarse elsewhere).
    let last = null;
    const frame = (now) => {
      if (last === null) last = now - 16;
      const dt = Math.min(40, Math.max(1, now - last)) / 1000;
      last = now;
      const s = L.stepSpring(drawerMotion.x, drawerMotion.v, target, dt, drawerMotion.damping, drawerMotion.response);
      drawerMotion.v = s.velocity;
      present(s.value);
      if (s.settled) { drawerMotion.raf = 0; if (done) done(); return; }
      drawerMotion.raf = requestAnimationFrame(frame);
    };
    drawerMotion.raf = requestAnimationFrame(frame);
  }

  function openDrawerAnimated() {
    if (!buildFrame()) return;
    const root = $('drawer');
    root.classList.remove('is-closing');
    if (root.hidden) {
      root.hidden = false;
      present(width() + 24);
    }
    drawerMotion.open = true;
    springTo(0, 0, 1.0, 0.34);
  }

  function closeDrawerAnimated(initialVelocity = 0) {
    const root = $('drawer');
    if (!root || root.hidden) return;
    drawerMotion.open = false;
    root.classList.add('is-closing');
    const fromPlant = state.drawerPlant;
    springTo(width() + 28, Math.max(0, Number(initialVelocity) || 0), 1.0, 0.28, () => {
      root.hidden = true;
      root.classList.remove('is-closing');
      const shell = document.querySelector('.app-shell');
      if (shell) shell.style.transform = '';
      if (fromPlant && state.farm && state.farm.sel === fromPlant) {
        state.farm.sel = null;
        document.querySelectorAll('.fm-tl.is-sel').forEach((el) => el.classList.remove('is-sel'));
      }
      state.drawerPlant = '';
    });
  }

  const CONTROL = 'button, a, input, select, textarea, [data-zv-turn]';

  function onDragStart(e) {
    if (e.button !== 0 || (e.target.closest && e.target.closest(CONTROL))) return;
    cancelAnimationFrame(drawerMotion.raf);
    drawerMotion.raf = 0;
    drawerMotion.dragging = true;
    drawerMotion.pointerId = e.pointerId;
    drawerMotion.startX = e.clientX;
    drawerMotion.startOffset = Math.max(0, drawerMotion.x);
    drawerMotion.samples = [{ x: e.clientX, t: e.timeStamp }];
    try { $('drawer-panel').setPointerCapture(e.pointerId); } catch (_) { /* pointer gone */ }
    e.preventDefault();
  }

  function onDragMove(e) {
    if (!drawerMotion.dragging || e.pointerId !== drawerMotion.pointerId) return;
    const raw = drawerMotion.startOffset + (e.clientX - drawerMotion.startX);
    present(raw < 0 ? L.rubberband(raw, 0.45 * width(), 0.42) : raw);
    drawerMotion.samples.push({ x: e.clientX, t: e.timeStamp });
    if (drawerMotion.samples.length > 6) drawerMotion.samples.shift();
  }

  function onDragEnd(e) {
    if (!drawerMotion.dragging || e.pointerId !== drawerMotion.pointerId) return;
    drawerMotion.dragging = false;
    // The release is a sample too: a sheet held still before letting go has
    // no speed left to fling it.
    drawerMotion.samples.push({ x: e.clientX, t: e.timeStamp });
    if (drawerMotion.samples.length > 6) drawerMotion.samples.shift();
    try { $('drawer-panel').releasePointerCapture(e.pointerId); } catch (_) { /* already released */ }
    const r = L.drawerRelease(drawerMotion.x, width(), drawerMotion.samples);
    if (r.close) closeDrawerAnimated(r.velocity);
    else springTo(0, r.velocity, r.damping, r.response);
  }

  // ---------- opening a session ----------

  function setDrawerLogo(agentId) {
    const el = $('drawer-logo');
    if (!el) return;
    const known = agentId && Object.prototype.hasOwnProperty.call(window.AGENT_NAME, agentId);
    el.hidden = !known;
    el.innerHTML = known ? window.agentBadgeHtml(agentId) : '';
  }

  function freshDrawer(sessionId) {
    return { id: String(sessionId || ''), session: null, trace: null, files: [], openRows: new Set(), openSteps: new Set(), records: {}, raw: {} };
  }

  async function openSessionDrawer(sessionId, highlightEventId = null, options) {
    if (!buildFrame() || !sessionId) return;
    const o = options || {};
    // Asked first: the request runs while the sheet opens.
    const asked = window.apiGet('/api/session/zivid', { id: sessionId, focus: highlightEventId || null });
    state.drawerPlant = o.plant ? String(sessionId) : '';
    const plantRow = $('drawer-plant');
    if (state.drawerPlant && typeof window.renderDrawerPlant === 'function') window.renderDrawerPlant();
    else { plantRow.hidden = true; plantRow.innerHTML = ''; }
    const token = ++state.drawerToken;
    state.drawer = freshDrawer(sessionId);
    $('drawer-panel').classList.add('is-zivid');
    $('drawer-title').textContent = '正在读这次会话…';
    $('drawer-sub').textContent = '';
    setDrawerLogo(null);
    const body = $('drawer-body');
    body.innerHTML = window.renderFarmMiniLoading('正在读这次会话…', '把你说的每句话和它接着做的事排出来');
    openDrawerAnimated();
    let r;
    try {
      r = await asked;
    } catch (err) {
      if (token !== state.drawerToken) return;
      body.innerHTML = html`<div class="empty-box zv-error">${err.message}</div>`;
      return;
    }
    if (token !== state.drawerToken) return;
    const d = state.drawer;
    d.session = (r && r.session) || { session_id: sessionId };
    d.trace = (r && r.zivid) || { turns: [], overview: [] };
    d.files = Array.isArray(r && r.files) ? r.files : [];
    const s = d.session;
    $('drawer-title').textContent = s.clean_goal || '（无明确起始指令）';
    const sub = [agentName(s.agent_id), d.trace.dir || s.directory || ''];
    if (Number(s.ended_at_ms) > 0) sub.push(L.farmWhen(s.started_at_ms, s.ended_at_ms));
    $('drawer-sub').textContent = sub.filter(Boolean).join(' · ');
    setDrawerLogo(s.agent_id);
    renderBody();
    const focus = d.trace.focus_row;
    if (focus !== null && focus !== undefined) await drawerReveal(Number(focus));
    else body.scrollTop = 0;
  }

  // ---------- content ----------

  function plantFacts(id) {
    if (state.drawerPlant) return '';
    const f = state.farm && state.farm.data;
    const p = f && f.byId && f.byId[id];
    if (!p) return '';
    const label = { s: '顺利', r: '先错后对', o: '还在做', f: '翻车', u: '待判' }[p.outcome] || '待判';
    const parts = [`${p.msgs} 句`, L.fmtSecs(p.act), `${L.fmtTokens(p.tokens)} token`, label];
    return html`<p class="zv-plant-facts muted">${parts.join(' · ')}</p>`;
  }

  function specimenLine(id) {
    const fg = window.QuillmereFieldGuide;
    const badge = fg && typeof fg.specimenBadge === 'function' ? fg.specimenBadge(id) : '';
    return badge ? html`<p class="zv-specimen">博物手账归属：${L.raw(badge)}</p>` : '';
  }

  function summaryHtml() {
    const d = state.drawer;
    const t = d.trace;
    const kinds = (t.kinds || []).filter((k) => k && Number(k.n) > 0);
    let did;
    if (kinds.length) did = html`${kinds.map((k) => html`<span class="zv-kind"><i class="zv-dot tk-${L.zividKind(k.kind)}"></i>${L.ZIVID_KIND_LABEL[L.zividKind(k.kind)]} ${k.n}</span>`)}`;
    else if (t.ending) did = '没动手，只回了话';
    else did = '—';
    const ending = t.ending
      ? html`<div class="zv-sum-row"><span class="zv-sum-k">它最后说</span><div class="zv-sum-v"><p class="zv-ending">${t.ending.text}</p><button type="button" class="ghost-link-btn" data-zv-reveal="${t.ending.row}">看它在哪说的</button></div></div>`
      : '';
    const files = d.files.length
      ? html`<div class="zv-sum-row"><span class="zv-sum-k">它写过的文件</span><div class="zv-sum-v zv-files">${d.files.map((f) => html`<button type="button" class="zv-file"${attrs({ 'data-zv-jump': f.event_id || '', 'data-tip': `${f.path} · 看它在哪写的` })}>${baseName(f.path)}</button>`)}</div></div>`
      : '';
    return html`<section class="zv-summary">${specimenLine(d.id)}${plantFacts(d.id)}<div class="zv-actions"><button type="button" class="btn btn-xs btn-secondary" data-zv-recall>查同类记忆</button><button type="button" class="btn btn-xs btn-secondary" id="drawer-copy-id">复制 ID</button><button type="button" class="btn btn-xs btn-secondary" id="drawer-export">导出 JSON</button></div><div class="zv-sum-row"><span class="zv-sum-k">它做了什么</span><div class="zv-sum-v">${did}</div></div>${ending}${files}</section>`;
  }

  function overviewHtml() {
    const t = state.drawer.trace;
    const cols = L.zividOverviewCols(t.overview);
    if (!cols.length) return '';
    const turns = t.turns || [];
    const first = turns.find((x) => Number(x.start_ms) > 0);
    const lastT = [...turns].reverse().find((x) => Number(x.end_ms) > 0 || Number(x.start_ms) > 0);
    const colHtml = cols.map((c, i) => {
      const parts = [c.n > 0 ? `${L.ZIVID_KIND_LABEL[L.zividKind(c.kind)]}为主 · ${c.n} 次调用` : '没有调用'];
      if (c.said > 0) parts.push(`你说了 ${c.said} 句${c.corrections > 0 ? `（纠偏 ${c.corrections}）` : ''}`);
      if (c.errors > 0) parts.push(`出错 ${c.errors}`);
      const tick = c.said > 0 ? html`<i class="zv-ov-said${c.corrections > 0 ? ' is-corr' : ''}"></i>` : '';
      const err = c.errors > 0 ? html`<i class="zv-ov-err"></i>` : '';
      return html`<div class="zv-ov-col"${attrs({ 'data-zv-ov': i, 'data-tip': parts.join(' · ') })}>${tick}<b class="zv-ov-bar tk-${c.n > 0 ? L.zividKind(c.kind) : 'none'}" style="height:${Math.round(c.h * 100)}%"></b>${err}</div>`;
    });
    const foot = [first ? mdhm(first.start_ms) : '', `空档最多算 ${Number(t.idle_cap_min) || 0} 分钟`, lastT ? mdhm(Number(lastT.end_ms) > 0 ? lastT.end_ms : lastT.start_ms) : ''];
    return html`<div class="zv-ov" aria-hidden="true">${colHtml}</div><div class="zv-ov-foot muted"><span>${foot[0]}</span><span>${foot[1]}</span><span>${foot[2]}</span></div>`;
  }

  function barHtml(place, kinds) {
    const ks = (kinds || []).filter((k) => k && Number(k.n) > 0);
    const segs = ks.length
      ? ks.map((k) => html`<i class="zv-seg tk-${L.zividKind(k.kind)}" style="flex-grow:${Number(k.n)}"></i>`)
      : html`<i class="zv-seg tk-none" style="flex-grow:1"></i>`;
    return html`<div class="zv-track"><span class="zv-bar" style="left:${place.left.toFixed(3)}%;width:${place.width.toFixed(3)}%">${segs}</span></div>`;
  }

  function rawButton(eventId, label) {
    if (!eventId) return '';
    const r = state.drawer.raw[eventId];
    const block = r && r.error ? html`<pre class="zv-raw is-error">读取原盘失败：${r.error}</pre>`
      : r && r.text !== undefined && r.shown ? html`<pre class="zv-raw">${r.text}</pre>` : '';
    return html`<button type="button" class="zv-rawbtn ghost-link-btn"${attrs({ 'data-zv-raw': eventId, disabled: !!(r && r.loading) })}>${label}</button>${block}`;
  }

  function workLine(turn, isLast) {
    const parts = [];
    if (Number(turn.active_secs) >= 1) parts.push(`忙了 ${L.fmtSecs(turn.active_secs)}`);
    for (const k of turn.kinds || []) if (k && Number(k.n) > 0) parts.push(`${L.ZIVID_KIND_LABEL[L.zividKind(k.kind)]} ${k.n}`);
    if (Number(turn.errors) > 0) parts.push(`出错 ${turn.errors}`);
    if (turn.interrupted) parts.push('打断（Esc）');
    if (parts.length) return parts.join(' · ');
    if (turn.reply) return '只回了话，没动手';
    return isLast ? '这句之后没有记录' : '它还没接话，你又说了下一句';
  }

  function recordsHtml(key) {
    const rec = state.drawer.records[key];
    if (!rec || rec.loading) return html`<p class="zv-rec-note muted">正在读这一步的记录…</p>`;
    if (rec.error) return html`<p class="zv-rec-note warn-text">没读出来：${rec.error}</p>`;
    const rows = rec.events.map((ev, i) => {
      const word = ev.is_error ? '出错' : L.ZIVID_EVENT_WORD[ev.kind] || '记录';
      return html`<li class="zv-rec${ev.is_error ? ' is-err' : ''}" data-zv-rec-row="${rec.first + i}"><span class="zv-rec-t tnum">${Number(ev.ts_ms) > 0 ? hhmmss(ev.ts_ms) : '--:--:--'}</span><span class="zv-rec-w">${word}</span><span class="zv-rec-s">${ev.short_summary || ev.tool_name || ''}</span>${rawButton(ev.event_id, '原始记录')}</li>`;
    });
    const cut = rec.cut > 0 ? html`<p class="zv-rec-note muted">还有 ${rec.cut} 条没列出，导出 JSON 能看到全部。</p>` : '';
    return html`<ol class="zv-recs">${rows}</ol>${cut}`;
  }

  function itemsHtml(t, turn) {
    const d = state.drawer;
    const items = turn.items || [];
    const out = [];
    if (turn.ask) out.push(html`<div class="zv-ask-raw">${rawButton(turn.ask.event_id, '你这句的原始记录')}</div>`);
    if (!items.length && !(Number(turn.more) > 0)) out.push(html`<p class="zv-none muted">这句之后它没有动手。</p>`);
    items.forEach((it, i) => {
      if (it.kind === 'say') {
        out.push(html`<div class="zv-item zv-say"><span class="zv-item-w">它说</span><p class="zv-say-text">${it.text}</p>${rawButton(it.event_id, '原始记录')}</div>`);
        return;
      }
      const key = `${t}:${i}`;
      const k = L.zividKind(it.kind);
      const hint = it.text || (it.tools || []).join(' · ');
      const open = d.openSteps.has(key);
      out.push(html`<div class="zv-item zv-step${open ? ' is-open' : ''}"><button type="button" class="zv-step-head" data-zv-step="${key}" aria-expanded="${open ? 'true' : 'false'}"><i class="zv-dot tk-${k}"></i><span class="zv-item-w">${L.ZIVID_KIND_LABEL[k]}</span>${Number(it.n) > 1 ? html`<span class="zv-n">×${it.n}</span>` : ''}<span class="zv-hint">${hint}</span>${Number(it.errors) > 0 ? html`<span class="zv-errs">出错 ${it.errors}</span>` : ''}</button>${barHtml(L.zividItemSpan(turn, it), [{ kind: k, n: 1 }])}${open ? recordsHtml(key) : ''}</div>`);
    });
    if (Number(turn.more) > 0) {
      const key = `${t}:more`;
      const open = d.openSteps.has(key);
      out.push(html`<div class="zv-item zv-more${open ? ' is-open' : ''}"><button type="button" class="zv-step-head" data-zv-step="${key}" aria-expanded="${open ? 'true' : 'false'}">后面还有 ${turn.more} 项没列出，看接下来的记录</button>${open ? recordsHtml(key) : ''}</div>`);
    }
    return html`<div class="zv-items">${out}</div>`;
  }

  function rowHtml(t) {
    const d = state.drawer;
    const turns = d.trace.turns || [];
    const turn = turns[t];
    const place = d.rows[t];
    const ask = turn.ask;
    const open = d.openRows.has(t);
    const time = ask && Number(ask.ts_ms) > 0 ? hhmm(ask.ts_ms) : Number(turn.start_ms) > 0 ? hhmm(turn.start_ms) : '';
    const tag = ask && Object.prototype.hasOwnProperty.call(L.ZIVID_ASK_TAG, ask.kind) ? html`<span class="zv-tag zv-tag-${ask.kind}">${L.ZIVID_ASK_TAG[ask.kind]}</span>` : '';
    const text = ask ? ask.text || '（这句没有文字）' : '这段没有你说的话，是它自己做的';
    const reply = turn.reply ? html`<p class="zv-reply"><span class="zv-reply-k">它回</span>${turn.reply.text}</p>` : '';
    return html`<div class="zv-row${open ? ' is-open' : ''}${ask ? '' : ' is-self'}" id="zv-row-${t}" data-zv-row="${t}"><button type="button" class="zv-row-head" data-zv-turn="${t}" aria-expanded="${open ? 'true' : 'false'}"><span class="zv-time tnum">${time}</span>${tag}<span class="zv-text">${text}</span></button>${barHtml(place, turn.kinds)}${reply}<p class="zv-work muted">${workLine(turn, t === turns.length - 1)}</p>${open ? itemsHtml(t, turn) : ''}</div>`;
  }

  // A long session's rows are drawn as far as the first screen reaches, the
  // rest task by task behind it; whatever reaches for a row further down
  // (a reveal, a jump, the overview) draws up to it first.
  const FIRST_ROWS = 40;
  const ROW_BATCH = 200;

  function rowsHtml(from, to) {
    const d = state.drawer;
    const out = [];
    for (let t = from; t < to; t++) out.push(html`${d.rows[t].sep ? html`<div class="zv-sep">${d.rows[t].sep}</div>` : ''}${L.raw(rowHtml(t))}`);
    return html`${out}`;
  }

  function drawRows(d, to) {
    const host = d.drawn < to && state.drawer === d && document.querySelector('#drawer-body .zv-rows');
    if (!host) return;
    host.insertAdjacentHTML('beforeend', String(rowsHtml(d.drawn, to)));
    d.drawn = to;
  }

  function drawRestSoon(d) {
    setTimeout(() => {
      const n = (d.trace.turns || []).length;
      drawRows(d, Math.min(n, d.drawn + ROW_BATCH));
      if (state.drawer === d && d.drawn < n) drawRestSoon(d);
    }, 0);
  }

  // The row's element, drawn first when it is not yet.
  function rowEl(t) {
    const d = state.drawer;
    if (d && d.trace && t >= (d.drawn || 0)) drawRows(d, Math.min((d.trace.turns || []).length, t + 1));
    return $('zv-row-' + t);
  }

  function renderBody() {
    const d = state.drawer;
    const body = $('drawer-body');
    if (!d || !d.trace || !body) return;
    const turns = d.trace.turns || [];
    d.rows = L.zividRows(d.trace);
    d.drawn = Math.min(turns.length, FIRST_ROWS);
    const rows = turns.length ? rowsHtml(0, d.drawn) : html`<p class="empty-box">这次会话没有能读的记录。</p>`;
    body.innerHTML = html`${L.raw(summaryHtml())}<section class="zv-process"><h3 class="zv-h">过程</h3><p class="zv-lead muted">每行是你说的一句话，右边的条是它接着干活的那一段。上面这条是整次会话，点哪里就到哪一行；点一行看它每一步。</p>${L.raw(overviewHtml())}<div class="zv-rows">${rows}</div></section>`;
    // The rest only after the first screen is painted.
    if (d.drawn < turns.length) requestAnimationFrame(() => drawRestSoon(d));
  }

  // Only the row changes, so open raw blocks elsewhere stay as they are.
  function redrawRow(t) {
    const el = rowEl(t);
    if (!el || !state.drawer || !state.drawer.trace) return;
    el.outerHTML = String(rowHtml(t));
  }

  // ---------- records and raw payloads ----------

  function stepRange(t, which) {
    const turn = (state.drawer.trace.turns || [])[t];
    if (!turn) return null;
    if (which === 'more') {
      const from = L.zividMoreFrom(turn);
      return { offset: from, count: Number(turn.first_row) + Number(turn.rows) - from };
    }
    const it = (turn.items || [])[Number(which)];
    return it ? { offset: Number(it.first_row) || 0, count: Number(it.rows) || 0 } : null;
  }

  function loadRecords(key) {
    const d = state.drawer;
    const have = d.records[key];
    if (have && !have.error) return have.ready || Promise.resolve();
    const [t, which] = key.split(':');
    const range = stepRange(Number(t), which);
    if (!range) return Promise.resolve();
    const limit = Math.max(1, Math.min(range.count, L.ZIVID_RECORDS_MAX));
    const rec = { loading: true };
    rec.ready = window.apiGet('/api/session', { id: d.id, offset: range.offset, limit }).then((r) => {
      if (state.drawer !== d) return;
      d.records[key] = { events: Array.isArray(r && r.events) ? r.events : [], first: range.offset, cut: Math.max(0, range.count - L.ZIVID_RECORDS_MAX) };
    }, (err) => {
      if (state.drawer !== d) return;
      d.records[key] = { error: err.message };
    }).then(() => { if (state.drawer === d) redrawRow(Number(t)); });
    d.records[key] = rec;
    return rec.ready;
  }

  async function toggleRaw(eventId, el) {
    const d = state.drawer;
    const row = el && el.closest('[data-zv-row]');
    const t = row ? Number(row.dataset.zvRow) : -1;
    const r = d.raw[eventId];
    if (r && r.text !== undefined) { r.shown = !r.shown; redrawRow(t); return; }
    if (r && r.loading) return;
    d.raw[eventId] = { loading: true };
    redrawRow(t);
    try {
      const a = await window.apiGet('/api/event/raw', { id: eventId });
      let text = String((a && a.raw) ?? '');
      try { text = JSON.stringify(JSON.parse(text), null, 2); } catch (_) { /* shown as stored */ }
      d.raw[eventId] = { text, shown: true };
    } catch (err) {
      d.raw[eventId] = { error: err.message };
    }
    if (state.drawer === d) redrawRow(t);
  }

  // ---------- revealing and jumping ----------

  function flash(el) {
    if (!el) return;
    el.scrollIntoView({ block: 'center', behavior: reduced() ? 'auto' : 'smooth' });
    el.classList.remove('ev-flash');
    void el.offsetWidth;
    el.classList.add('ev-flash');
    setTimeout(() => el.classList.remove('ev-flash'), 1800);
  }

  async function drawerReveal(row) {
    const d = state.drawer;
    if (!d || !d.trace) return false;
    const loc = L.zividLocate(d.trace, row);
    if (loc.turn < 0) return false;
    const turn = d.trace.turns[loc.turn];
    d.openRows.add(loc.turn);
    let key = null;
    if (loc.item >= 0 && turn.items[loc.item].kind !== 'say') key = `${loc.turn}:${loc.item}`;
    else if (loc.tail) key = `${loc.turn}:more`;
    if (key) d.openSteps.add(key);
    redrawRow(loc.turn);
    if (key) await loadRecords(key);
    if (state.drawer !== d) return false;
    const el = rowEl(loc.turn);
    flash((el && el.querySelector(`[data-zv-rec-row="${row}"]`)) || el);
    return true;
  }

  async function drawerJumpToEvent(eventId) {
    const d = state.drawer;
    if (!d || !d.trace || !eventId) return false;
    let row = L.zividRowOf(d.trace, eventId);
    if (row === null) {
      try {
        const r = await window.apiGet('/api/session/zivid', { id: d.id, focus: eventId });
        if (state.drawer !== d) return false;
        const f = r && r.zivid && r.zivid.focus_row;
        row = f === null || f === undefined ? null : Number(f);
      } catch (_) { row = null; }
    }
    if (row !== null && await drawerReveal(row)) return true;
    if (state.drawer === d) window.showToast('这次会话里没找到这条记录');
    return false;
  }

  // ---------- export ----------

  async function exportZividJson() {
    const d = state.drawer;
    if (!d || !d.session) return;
    try {
      const r = await window.apiGet('/api/session', { id: d.id, offset: 0, limit: 50000 });
      const events = Array.isArray(r && r.events) ? r.events : [];
      const doc = { exported_at: new Date().toISOString(), source: 'quillmere', session: d.session, zivid: d.trace, events };
      const name = L.zividFileName(d.session.session_id || d.id);
      const url = URL.createObjectURL(new Blob([JSON.stringify(doc, null, 2)], { type: 'application/json' }));
      const a = document.createElement('a');
      a.href = url;
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      // The toast names the file the browser was asked to save.
      window.showToast(`已导出 ${name}（${events.length} 条记录）`);
    } catch (err) {
      window.showToast('导出没成功：' + err.message);
    }
  }

  // ---------- clicks ----------

  function openRecallFor(query) {
    if (typeof window.openRecallModal === 'function') { window.openRecallModal(query); return; }
    const input = $('recall-input');
    if (input) input.value = query;
    window.openModalEl($('recall-modal'));
    if (input) input.focus();
  }

  // The drawer's share of the page's clicks; true when it used the click.
  function sessionClick(e) {
    const t = e && e.target;
    if (!t || !t.closest) return false;
    if (t.id === 'drawer-scrim') { closeDrawerAnimated(); return true; }
    if (!t.closest('#drawer')) return false;
    const d = state.drawer;
    const el = t.closest('[data-zv-turn], [data-zv-step], [data-zv-raw], [data-zv-ov], [data-zv-reveal], [data-zv-jump], [data-zv-recall]');
    if (!el || !d || !d.trace) return false;
    const ds = el.dataset;
    if (ds.zvTurn !== undefined) {
      const i = Number(ds.zvTurn);
      if (d.openRows.has(i)) d.openRows.delete(i); else d.openRows.add(i);
      redrawRow(i);
    } else if (ds.zvStep !== undefined) {
      const key = ds.zvStep;
      const i = Number(key.split(':')[0]);
      if (d.openSteps.has(key)) d.openSteps.delete(key);
      else { d.openSteps.add(key); loadRecords(key); }
      redrawRow(i);
    } else if (ds.zvRaw !== undefined) {
      toggleRaw(ds.zvRaw, el);
    } else if (ds.zvOv !== undefined) {
      const n = (d.trace.overview || []).length || 1;
      const at = ((Number(ds.zvOv) + 0.5) / n) * (Number(d.trace.active_ms) || 0);
      const i = L.zividTurnAt(d.trace, at);
      if (i >= 0) flash(rowEl(i));
    } else if (ds.zvReveal !== undefined) {
      drawerReveal(Number(ds.zvReveal));
    } else if (ds.zvJump !== undefined) {
      drawerJumpToEvent(ds.zvJump);
    } else if (ds.zvRecall !== undefined) {
      openRecallFor((d.session && d.session.clean_goal) || '');
    }
    return true;
  }

  buildFrame();

  window.openSessionDrawer = openSessionDrawer;
  window.openDrawerAnimated = openDrawerAnimated;
  window.closeDrawerAnimated = closeDrawerAnimated;
  window.drawerMotion = drawerMotion;
  window.setDrawerLogo = setDrawerLogo;
  window.drawerJumpToEvent = drawerJumpToEvent;
  window.exportZividJson = exportZividJson;
  window.sessionClick = sessionClick;
})();
