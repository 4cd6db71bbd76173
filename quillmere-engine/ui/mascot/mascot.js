// The live HUD page: the running, waiting and just finished agent sessions
// in the desktop app's floating panel, next to the desktop mascot. Inside
// the app the panel's owner pushes the live state in (`__qmApplyLivePayload`)
// and hears the user's actions on the "liveHud" handler; in a plain browser
// the page polls the engine and acknowledges rows itself. In angry mode the
// user charges a whip on a working session for a nudge an AI drafts (or a
// local template supplies) and copies it into the agent. With `?draft=1`
// the page is the app's detached draft panel and shows only that draft.
//
// Every text a session wrote is put into markup through the `html` tag.
(function () {
  'use strict';

  const L = window.QuillmereLogic;
  const { html, raw } = L;
  const byId = (id) => document.getElementById(id);
  const DRAFT_PAGE = new URLSearchParams(window.location.search).get('draft') === '1';
  const LS_FIELDGUIDE = 'qm_fieldguide_settings_v1';
  const LS_OPEN_VIEW = 'qm_open_view';
  const MASCOTS = ['farmer', 'shiba', 'cat', 'bot'];
  const LOGOS = { 'claude-code': 'claude-code', claude_code: 'claude-code', codex: 'codex', antigravity: 'antigravity', cursor: 'cursor', grok: 'grok', opencode: 'opencode', workbuddy: 'workbuddy' };
  const POLL_MS = 2000;
  const MEAL_FIRST_MS = 600;
  const MEAL_EVERY_MS = 45000;
  const RECENT_MS = 120000;
  const MAX_DRAFT = 750;

  const S = {
    theme: 'wheat', mascot: 'farmer', muted: false, issue: null, filter: 'work', recentSince: Date.now() - RECENT_MS,
    completionSeqs: [], hopOnce: false, returnAwayMinutes: 0, snapshot: null, corner: 'left top', unfold: false,
    detachedDraft: false, angryMode: false, petPose: 'calm', hudThump: false, charging: null, whipResult: null,
    coachReqSeq: 0, lastWhipReleaseAt: 0, isComposing: false, pendingRender: false,
    dailyPendingCount: 0, dailyLatestCaseId: '', mealDismissedCount: 0, crackUntil: 0,
  };
  let lastHeight = 0;
  let renderedAt = 0;
  let chargeTimer = 0;
  let crackTimer = 0;
  let coachAbort = null;

  // ---------- the app ----------

  const handler = (name) => {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[name];
    return h && typeof h.postMessage === 'function' ? h : null;
  };
  const inApp = () => !!handler('liveHud');
  function post(cmd, extra) {
    const h = handler('liveHud');
    if (!h) return false;
    try { h.postMessage(Object.assign({ cmd }, extra || {})); return true; } catch (_) { return false; }
  }

  function fieldGuide() {
    const d = { idleEnabled: true, cadenceDays: 1, mealReminder: true, autoCopyOnRelease: true, soundOn: true };
    try {
      const v = JSON.parse(localStorage.getItem(LS_FIELDGUIDE) || 'null');
      return v && typeof v === 'object' ? Object.assign(d, v) : d;
    } catch (_) { return d; }
  }

  // ---------- sounds ----------

  // One context for every sound; it sleeps between sounds.
  const sounds = L.audioKeeper(() => new (window.AudioContext || window.webkitAudioContext)());
  function play(name) {
    if (S.muted || fieldGuide().soundOn === false) return;
    const parts = L.HUD_TONES[name];
    if (!parts || !(window.AudioContext || window.webkitAudioContext)) return;
    try {
      const audio = sounds.wake();
      if (!audio) return;
      const t0 = audio.currentTime + 0.005;
      let last = null;
      let lastEnd = -Infinity;
      const ends = (node, at) => { if (at >= lastEnd) { last = node; lastEnd = at; } };
      for (const [wave, hz, start, len, vol] of parts) {
        const at = t0 + start / 1000;
        const end = at + len / 1000;
        const gain = audio.createGain();
        gain.gain.setValueAtTime(0.0001, at);
        gain.gain.exponentialRampToValueAtTime(vol, at + 0.012);
        gain.gain.exponentialRampToValueAtTime(0.0001, end);
        gain.connect(audio.destination);
        if (wave === 'snap') {
          const n = Math.max(1, Math.floor(audio.sampleRate * len / 1000));
          const buf = audio.createBuffer(1, n, audio.sampleRate);
          const data = buf.getChannelData(0);
          for (let i = 0; i < n; i++) data[i] = (Math.random() * 2 - 1) * Math.pow(1 - i / n, 2.2);
          const src = audio.createBufferSource();
          src.buffer = buf;
          const band = audio.createBiquadFilter();
          band.type = 'bandpass';
          band.frequency.value = hz;
          band.Q.value = 1.4;
          src.connect(band).connect(gain);
          src.start(at);
          ends(src, at + n / audio.sampleRate);
        } else {
          const osc = audio.createOscillator();
          osc.type = wave;
          osc.frequency.value = hz;
          osc.connect(gain);
          osc.start(at);
          osc.stop(end + 0.02);
          ends(osc, end + 0.02);
        }
      }
      sounds.ends(last);
    } catch (_) { /* no audio device */ }
  }

  // ---------- what the rows say ----------

  const sets = () => L.hudSets(S.snapshot, S.recentSince, S.completionSeqs);
  const agentName = (r) => String((r && r.agent_label) || '').trim() || 'Coding Agent';
  const ongoing = (r) => r && r.status === 'working' && String(r.summary || '') !== '快完成了…';

  function logo(r) {
    const id = LOGOS[String((r && r.agent_id) || '')];
    if (id) return html`<span class="ag-logo ag-${id}" aria-hidden="true"></span>`;
    return html`<span class="hud-letter" aria-hidden="true">${(agentName(r)[0] || '?').toUpperCase()}</span>`;
  }
  const pip = (r) => (r.status === 'needs_input' ? 'wait' : r.status === 'working' ? 'work' : r.status === 'done' && r.unread ? 'done' : 'quiet');

  function bubbleHtml(st) {
    const g = fieldGuide();
    let text = '';
    let cls = '';
    let meal = false;
    const cracking = Date.now() < S.crackUntil;
    if (S.charging) {
      const c = L.hudCharge(S.charging.elapsed);
      return html`<div class="hud-bubble is-charge" id="hud-bubble"><b>Lv.${c.level} ${L.HUD_WHIP_LEVELS[c.level]}</b><span class="hud-gauge">${Array.from({ length: 8 }, (_, i) => html`<i class="${i < c.lit ? `on g${i < 3 ? 1 : i < 6 ? 2 : 3}` : ''}"></i>`)}</span></div>`;
    }
    if (cracking) text = '啪！正在起草';
    else if (S.issue) { text = S.issue; cls = ' is-issue'; }
    else if (st.justDone.length) text = st.justDone.length > 1 ? `${st.justDone.length} 个会话刚完成` : `${agentName(st.justDone[0])} 刚完成`;
    else if (st.waiting.length) text = st.waiting.length > 1 ? `${st.waiting.length} 个会话等你` : `${agentName(st.waiting[0])} 等你确认`;
    else if (!S.angryMode && g.mealReminder !== false && S.dailyPendingCount > 0 && S.dailyPendingCount !== S.mealDismissedCount) {
      meal = true;
      text = `草丛有 ${S.dailyPendingCount} 处新动静 · 点我去看`;
    } else if (S.angryMode) text = st.working.some(ongoing) ? '暴躁模式 · 按住右侧小鞭子蓄力抽它' : '暴躁模式 · 当前暂无进行中会话';
    else if (st.working.length) text = `${st.working.length} 个会话工作中`;
    else if (st.doneUnread.length) text = `${st.doneUnread.length} 个会话刚完成`;
    else text = S.snapshot ? '当前全部安静' : '正在读取会话';
    if (meal) return html`<button type="button" class="hud-bubble is-meal" id="hud-bubble" data-hud="meal" title="点击打开博物手账查看新动静"><span class="hud-leaf"></span>${text}</button>`;
    return html`<div class="hud-bubble${cls}" id="hud-bubble" data-drag="1" title="按住拖动浮窗">${cls ? html`<i class="hud-pip-red"></i>` : ''}${text}</div>`;
  }

  function rowHtml(r) {
    const head = L.hudHeadline(r);
    const plan = L.workshopPlan(r);
    const unread = !!r.unread && (r.status === 'needs_input' || r.status === 'done');
    const ticking = r.status === 'working' || r.status === 'needs_input';
    return html`<div class="hud-row" data-hud="jump" data-id="${r.session_id}" data-status="${r.status}" title="${`点击切换到 ${agentName(r)}`}" role="button" tabindex="0">
      <span class="hud-logo">${logo(r)}<i class="hud-pip ${pip(r)}"></i></span>
      <span class="hud-main"><span class="hud-head"><b class="hud-headline">${head}</b><span class="hud-time"${ticking ? raw(' data-tick="1"') : ''}>${L.hudTime(r)}</span></span>
      <span class="hud-sub">${L.hudSubtitle(r)}</span></span>
      ${plan ? html`<span class="hud-plan" title="${`任务清单 ${plan.done}/${plan.total}`}">${plan.done}/${plan.total}</span>` : ''}
      ${r.status === 'working' ? html`<span class="hud-dots" title="正在执行"><i></i><i></i><i></i></span>` : ''}
      ${unread ? html`<button type="button" class="hud-read" data-hud="ack" data-id="${r.session_id}" title="标为已读">已读</button>` : ''}
      ${S.angryMode && ongoing(r) ? html`<button type="button" class="hud-whip" data-hud="whip" data-id="${r.session_id}" title="轻点轻提醒 · 按住蓄力越久抽得越重" aria-label="${`按住蓄力抽打 ${head}`}">${raw(WHIP_SVG)}</button>` : ''}
    </div>`;
  }

  const WHIP_SVG = '<svg viewBox="0 0 12 12" width="18" height="18" shape-rendering="crispEdges" aria-hidden="true"><path fill="#6B4423" d="M1 10h1v1H1zM2 9h1v1H2zM3 8h1v1H3z"/><path fill="currentColor" d="M4 7h1v1H4zM5 6h1v1H5zM6 5h2v1H6zM8 4h1v1H8zM9 3h1v1H9zM10 1h1v2h-1z"/></svg>';
  const BELL_SVG = '<svg viewBox="0 0 10 10" width="14" height="14" shape-rendering="crispEdges" aria-hidden="true"><path fill="currentColor" d="M4 1h2v1h1v1h1v3h1v1H1V6h1V3h1V2h1zM4 8h2v1H4z"/></svg>';
  const BELL_OFF_SVG = '<svg viewBox="0 0 10 10" width="14" height="14" shape-rendering="crispEdges" aria-hidden="true"><path fill="currentColor" d="M4 1h2v1h1v1h1v3h1v1H1V6h1V3h1V2h1zM4 8h2v1H4z" opacity="0.45"/><path fill="currentColor" d="M1 1h1v1H1zM2 2h1v1H2zM3 3h1v1H3zM4 4h1v1H4zM5 5h1v1H5zM6 6h1v1H6zM7 7h1v1H7zM8 8h1v1H8z"/></svg>';
  const LASH_SVG = '<svg class="hud-lash" viewBox="0 0 40 20" width="40" height="20" aria-hidden="true"><path d="M2 18 Q 14 2 38 6" fill="none" stroke="currentColor" stroke-width="2"/></svg>';

  function listRows(st) {
    const rows = S.snapshot && Array.isArray(S.snapshot.sessions) ? S.snapshot.sessions : [];
    const inSet = (set) => rows.filter((r) => set.includes(r));
    let chosen;
    if (S.filter === 'wait') chosen = st.waiting;
    else if (S.filter === 'all') chosen = inSet(st.all);
    else if (S.filter === 'ended') chosen = inSet(st.finished);
    else chosen = inSet(st.active);
    const waiting = chosen.filter((r) => r.status === 'needs_input');
    return [...waiting, ...chosen.filter((r) => r.status !== 'needs_input')];
  }

  function hookHtml() {
    const snap = S.snapshot || {};
    if (snap.claude_live_hook_needs_repair) {
      return html`<button type="button" class="hud-hook" data-hud="hook" title="核对并更新 Claude 的提醒命令"><i class="dot red"></i>修复 Claude 审批提醒</button><button type="button" class="hud-hook-x" data-hud="unhook" title="移除失效的 Claude 审批提醒">移除</button>`;
    }
    if (snap.claude_live_hook_installed) return html`<button type="button" class="hud-hook" data-hud="unhook"><i class="dot green"></i>Claude 审批提醒已开</button>`;
    return html`<button type="button" class="hud-hook" data-hud="hook" title="管理 Claude 实时审批提醒配置"><i class="dot grey"></i>开启 Claude 审批提醒</button>`;
  }

  function sheetHtml(st) {
    const rows = listRows(st);
    const fresh = st.justDone[0];
    const banner = fresh ? html`<div class="hud-banner is-done"><span class="hud-tag">刚完成</span><button type="button" class="hud-link" data-hud="jump" data-id="${fresh.session_id}">${L.hudHeadline(fresh)}</button>
      ${st.justDone.length > 1 ? html`<button type="button" class="hud-mini" data-hud="tab" data-tab="ended">查看 ${st.justDone.length} 个</button>` : html`<button type="button" class="hud-mini" data-hud="ack" data-id="${fresh.session_id}">已读</button>`}</div>` : '';
    const back = S.returnAwayMinutes > 0 ? html`<div class="hud-banner is-back"><b>欢迎回来</b><span>离开 ${S.returnAwayMinutes} 分钟 · 首页已整理接续建议</span><button type="button" class="hud-mini" data-hud="catchup">去看看</button><button type="button" class="hud-x" data-hud="noback" title="先收起">×</button></div>` : '';
    const unread = S.filter === 'ended' ? rows.some((r) => r.unread) : [...st.waiting, ...st.doneUnread].some((r) => r.unread);
    const tab = (key, label) => html`<button type="button" class="hud-tab" data-hud="tab" data-tab="${key}" aria-pressed="${S.filter === key ? 'true' : 'false'}">${label}</button>`;
    let list;
    if (!S.snapshot) list = html`<div class="hud-note"><b>正在连接本机服务</b><span>稍候片刻，正在扫描工作中的 Coding Agent 会话。</span></div>`;
    else if (rows.length) list = html`${rows.map(rowHtml)}`;
    else if (fresh) list = '';
    else list = html`<div class="hud-note"><b>${S.filter === 'work' ? '没有进行中的会话' : '这里暂时没有会话'}</b><span>有新进展时，桌宠会提醒你。</span></div>`;
    return html`<div class="hud-sheet">${banner}${back}
      <div class="hud-tabs">${tab('work', `进行中 ${st.active.length}`)}${tab('wait', `等你 ${st.waiting.length}`)}${tab('all', `全部 ${st.all.length}`)}${tab('ended', '已结束')}
        ${unread ? html`<button type="button" class="hud-readall" data-hud="ackall">全部已读</button>` : ''}</div>
      <div class="hud-list" id="hud-list">${list}</div>
      <div class="hud-foot">${hookHtml()}<span class="hud-grow"></span><button type="button" class="hud-mini" data-hud="main">打开主农场</button></div>
    </div>`;
  }

  function petHtml() {
    const pose = S.petPose;
    return html`<button type="button" class="hud-pet pose-${pose}${S.hopOnce ? ' hop' : ''}" data-hud="mood" title="${S.angryMode ? '点击切回正常模式' : '点击切换暴躁模式拿小鞭子'}">${raw(L.mascotSvg(S.mascot))}${pose === 'crack' ? raw(LASH_SVG) : ''}</button>`;
  }

  function draftHtml() {
    const w = S.whipResult;
    if (!w) return '';
    const heads = { 1: '再盯紧一点！', 2: '别再绕圈了！', 3: '马上给我结果！' };
    let source;
    if (w.loading) source = html`<span class="hud-src">正在读取最近的会话</span>`;
    else if (w.source === 'llm') source = html`<span class="hud-src">${w.modelLabel ? `AI 起草 · ${w.modelLabel}` : '已完成'}</span>`;
    else source = html`<span class="hud-src" title="${w.fallbackReason || ''}">本地模板</span>`;
    const hint = w.copyFailed ? '复制失败，请手动复制' : w.copied ? '已复制，待你发送' : w.loading ? '可先复制模板' : w.userEdited ? '已改 · 点复制' : '可直接修改';
    const copyLabel = w.copyFailed ? '再试一次' : w.copied ? '已复制 ✓' : w.loading ? '复制模板' : '复制文案';
    return html`<div class="hud-draft" id="hud-draft" role="dialog" aria-label="催促文案">
      <div class="hud-draft-top"><span class="hud-pet pose-crack">${raw(L.mascotSvg(S.mascot))}${raw(LASH_SVG)}</span>
        <div class="hud-draft-titles"><span class="hud-draft-mode">暴躁模式　/　Lv.${w.level}　${L.HUD_WHIP_LEVELS[w.level]}</span><b class="hud-draft-head">${w.loading ? '疯狂起草中…' : heads[w.level]}</b></div>
        <button type="button" class="hud-x" data-hud="close" title="关闭 Esc">×</button></div>
      <div class="hud-draft-session">${w.title}</div>
      <div class="hud-draft-bar">${source}<span class="hud-levels">${[1, 2, 3].map((n) => html`<button type="button" class="hud-level" data-hud="level" data-level="${n}" aria-pressed="${w.level === n ? 'true' : 'false'}">${['轻', '重', '爆'][n - 1]}</button>`)}</span></div>
      <textarea class="hud-draft-text" id="hud-draft-text" maxlength="${MAX_DRAFT}"${w.loading ? raw(' readonly') : ''}>${w.text}</textarea>
      <div class="hud-draft-foot"><span class="hud-hint" id="hud-hint">${hint}</span>
        <button type="button" class="hud-mini" data-hud="again"${w.loading ? raw(' disabled') : ''}>换一句</button>
        <button type="button" class="hud-copy" data-hud="copy" title="${L.WORDS.copyKey}" id="hud-copy">${copyLabel}</button></div>
    </div>`;
  }

  function render(force) {
    const root = byId('hud-root');
    if (!root) return;
    if (!force && (S.charging || S.isComposing)) { S.pendingRender = true; return; }
    S.pendingRender = false;
    renderedAt = Date.now();
    document.body.dataset.theme = S.theme;
    document.body.classList.toggle('is-angry', S.angryMode);
    if (DRAFT_PAGE) {
      keepDraftText(() => { root.innerHTML = String(draftHtml()); });
      measure();
      return;
    }
    const st = sets();
    const themeSel = html`<select class="hud-theme" id="hud-theme" data-hud="theme" title="${`浮窗配色 · ${L.HUD_THEMES[S.theme]}`}">${Object.entries(L.HUD_THEMES).map(([k, n]) => html`<option value="${k}"${k === S.theme ? raw(' selected') : ''}>${n}</option>`)}</select>`;
    const corner = S.corner.split(' ');
    keepDraftText(() => {
      root.innerHTML = String(html`<div class="hud${S.hudThump ? ' thump' : ''}" id="hud" data-corner="${S.corner}">
        <div class="hud-perch ${corner[0] === 'right' ? 'is-right' : ''}">${petHtml()}${bubbleHtml(st)}</div>
        <div class="hud-shell">
          <div class="hud-titlebar" data-drag="1"><b class="hud-name">Quillmere</b>
            <span class="hud-mood"><button type="button" data-hud="calm" aria-pressed="${S.angryMode ? 'false' : 'true'}">正常</button><button type="button" data-hud="angry" aria-pressed="${S.angryMode ? 'true' : 'false'}">暴躁</button></span>
            <span class="hud-grow"></span>${themeSel}
            <button type="button" class="hud-icon${S.muted ? ' is-muted' : ''}" data-hud="mute" title="${S.muted ? '恢复提醒声音' : '静音提醒'}">${raw(S.muted ? BELL_OFF_SVG : BELL_SVG)}</button>
            <button type="button" class="hud-mini" data-hud="collapse">收起面板</button></div>
          ${sheetHtml(st)}
        </div>
        ${draftHtml()}
      </div>`);
    });
    if (S.unfold) unfold();
    measure();
  }

  // The draft's text area keeps what the user typed and its cursor.
  function keepDraftText(paint) {
    const ta = byId('hud-draft-text');
    const had = ta && S.whipResult && S.whipResult.userEdited ? { v: ta.value, a: ta.selectionStart, b: ta.selectionEnd, f: document.activeElement === ta } : null;
    paint();
    const nta = byId('hud-draft-text');
    if (had && nta) {
      nta.value = had.v;
      if (had.f) { nta.focus(); nta.setSelectionRange(had.a, had.b); }
    }
  }

  function measure() {
    const root = byId('hud-root');
    if (!root) return;
    const h = root.scrollHeight;
    if (Math.abs(h - lastHeight) > 1 && h > 80) {
      lastHeight = h;
      post('resize', { height: h });
    }
  }

  function unfold() {
    S.unfold = false;
    const el = byId('hud');
    if (!el || window.matchMedia('(prefers-reduced-motion: reduce)').matches) return;
    const run = () => {
      el.style.transformOrigin = S.corner;
      el.animate([{ transform: 'scale(0.95)', opacity: 0.6 }, { transform: 'scale(1)', opacity: 1 }], { duration: 220, easing: 'cubic-bezier(.23,1,.32,1)' });
    };
    if (document.hidden) document.addEventListener('visibilitychange', run, { once: true }); else run();
  }

  // Running spans tick every second, and only they; the working dots pulse
  // on the same beat (a class on the list, not an animation per dot, so an
  // idle panel costs one small repaint a second).
  let beat = 0;
  function tick() {
    if (document.hidden || !S.snapshot) return;
    const list = byId('hud-list');
    if (list && !window.matchMedia('(prefers-reduced-motion: reduce)').matches && list.querySelector('.hud-dots')) list.dataset.beat = String(beat = (beat + 1) % 3);
    const els = document.querySelectorAll('.hud-time[data-tick]');
    if (!els.length) return;
    const rows = Object.fromEntries((S.snapshot.sessions || []).map((r) => [r.session_id, r]));
    for (const el of els) {
      const r = rows[el.closest('.hud-row').dataset.id];
      if (r) el.textContent = L.hudTime(r);
    }
  }

  // ---------- payloads and polling ----------

  // What a snapshot shows, without its clock fields: an unchanged poll
  // redraws nothing.
  let shownKey = '';
  const snapKey = (snap) => JSON.stringify(Object.assign({}, snap, { generated_at_ms: 0, scanned_at_ms: 0 }));
  function applySnapshot(snap) {
    if (!snap || typeof snap !== 'object') return false;
    S.snapshot = snap;
    const k = snapKey(snap);
    const changed = k !== shownKey;
    shownKey = k;
    return changed;
  }

  function applyPayload(p) {
    if (!p || typeof p !== 'object') return;
    if (typeof p.corner === 'string' && /^(left|right) (top|bottom)$/.test(p.corner)) S.corner = p.corner;
    if (p.opening) { S.filter = 'work'; S.unfold = true; }
    if (p.snapshot && typeof p.snapshot === 'object') {
      applySnapshot(p.snapshot);
      const base = Number(p.snapshot.generated_at_ms) || Date.now();
      S.recentSince = Number.isFinite(Number(p.recent_since_ms)) && Number(p.recent_since_ms) > 0 ? Number(p.recent_since_ms) : base - RECENT_MS;
    } else if (Number(p.recent_since_ms) > 0) S.recentSince = Number(p.recent_since_ms);
    if (Array.isArray(p.completion_seqs)) S.completionSeqs = p.completion_seqs.map(Number);
    if (typeof p.detachedDraft === 'boolean') S.detachedDraft = p.detachedDraft;
    if (typeof p.muted === 'boolean') S.muted = p.muted;
    if ('issue' in p) S.issue = p.issue ? String(p.issue) : null;
    if (MASCOTS.includes(p.mascot)) S.mascot = p.mascot;
    if (Object.prototype.hasOwnProperty.call(L.HUD_THEMES, p.theme)) S.theme = p.theme;
    if (Number.isFinite(Number(p.return_away_minutes))) S.returnAwayMinutes = Math.max(0, Math.round(Number(p.return_away_minutes)));
    if (S.whipResult || (document.activeElement && document.activeElement.id === 'hud-theme')) return;
    render();
  }

  async function pollLive() {
    if (inApp() || DRAFT_PAGE) return;
    if (!document.hidden) {
      const had = S.issue;
      let changed = false;
      try {
        changed = applySnapshot(await window.apiGet('/api/live/sessions'));
        S.issue = null;
      } catch (err) {
        S.issue = err.message;
      }
      if (!S.whipResult && (changed || had !== S.issue || Date.now() - renderedAt > 30000)) render();
    }
    setTimeout(pollLive, POLL_MS);
  }

  async function ackInBrowser(body) {
    try {
      applySnapshot(await window.apiPost('/api/live/ack', body));
      S.issue = null;
    } catch (err) {
      S.issue = err.message;
    }
    render();
  }

  function hop() {
    S.hopOnce = true;
    setTimeout(() => { S.hopOnce = false; if (!S.whipResult) render(); }, 450);
  }

  function ack(id) {
    hop();
    if (inApp()) { post('ack', { session_id: id }); render(); } else ackInBrowser({ all: false, session_id: id });
  }
  function ackAll() {
    hop();
    if (inApp()) { post('ackAll'); render(); } else ackInBrowser({ all: true });
  }

  async function pollMeal() {
    if (!document.hidden && !S.charging && !S.isComposing) {
      try {
        const d = L.hudDailyPending(await window.apiGet('/api/review/daily'));
        const next = L.hudMeal(S.dailyPendingCount, S.mealDismissedCount, d.count);
        const changed = d.count !== S.dailyPendingCount;
        S.mealDismissedCount = next.dismissed;
        S.dailyPendingCount = d.count;
        S.dailyLatestCaseId = d.caseId;
        if (changed && !S.whipResult) render();
      } catch (_) { /* the daily review is optional here */ }
    }
    setTimeout(pollMeal, MEAL_EVERY_MS);
  }

  function openMeal() {
    S.mealDismissedCount = S.dailyPendingCount;
    const caseId = S.dailyLatestCaseId || null;
    try { localStorage.setItem(LS_OPEN_VIEW, JSON.stringify({ view: 'fieldguide', caseId, ts: Date.now() })); } catch (_) { /* storage off */ }
    try { const bc = new BroadcastChannel('qm_nav'); bc.postMessage({ type: 'goto', view: 'fieldguide', caseId }); bc.close(); } catch (_) { /* no channel */ }
    if (!post('openMain', { tab: 'fieldguide' })) {
      const w = window.open('/#fieldguide', 'quillmere-main');
      if (!w) window.location.href = '/#fieldguide';
    }
    render();
  }

  // ---------- angry mode and the whip ----------

  const rowById = (id) => ((S.snapshot && S.snapshot.sessions) || []).find((r) => r.session_id === id) || null;

  function setAngry(on) {
    S.angryMode = !!on;
    if (S.angryMode) { S.petPose = 'angry_idle'; play('charge2'); } else { cancelCharge(); cancelCoach(); S.petPose = 'calm'; }
    render();
  }

  function startCharge(id) {
    const r = rowById(id);
    if (!r || !ongoing(r)) return;
    S.charging = { sessionId: id, title: L.hudHeadline(r), startedAt: performance.now(), elapsed: 0, pct: 8, level: 1 };
    S.petPose = 'wind1';
    play('charge1');
    clearInterval(chargeTimer);
    chargeTimer = setInterval(tickCharge, 34);
    paintCharge();
  }
  function tickCharge() {
    const c = S.charging;
    if (!c) return;
    c.elapsed = performance.now() - c.startedAt;
    const k = L.hudCharge(c.elapsed);
    c.pct = k.pct;
    if (k.level !== c.level) { c.level = k.level; S.petPose = `wind${k.level}`; play(`charge${k.level}`); }
    paintCharge();
  }
  function paintBubble() {
    const b = byId('hud-bubble');
    if (b) b.outerHTML = String(bubbleHtml(sets()));
  }
  // Only the bubble, the pet's pose and the button's fill change while charging.
  function paintCharge() {
    paintBubble();
    const pet = document.querySelector('.hud-perch .hud-pet');
    if (pet) pet.className = `hud-pet pose-${S.petPose}`;
    const c = S.charging;
    const btn = c && document.querySelector(`.hud-whip[data-id="${CSS.escape(c.sessionId)}"]`);
    if (btn) btn.style.setProperty('--fill', `${c.pct}%`);
  }
  function cancelCharge() {
    clearInterval(chargeTimer);
    if (!S.charging) return;
    S.charging = null;
    S.petPose = S.angryMode ? 'angry_idle' : 'calm';
    render(true);
  }
  function releaseCharge() {
    const c = S.charging;
    if (!c) return;
    clearInterval(chargeTimer);
    c.elapsed = performance.now() - c.startedAt;
    const level = L.hudCharge(c.elapsed).level;
    S.charging = null;
    S.lastWhipReleaseAt = Date.now();
    crackWhip(c.sessionId, level, true);
  }

  function coachContext(r) {
    return L.hudActivity(r);
  }

  function crackWhip(id, level, sound) {
    const r = rowById(id);
    if (!r) { render(true); return; }
    if (sound) play(`whip${level}`);
    S.crackUntil = Date.now() + 900;
    // The crack's words go with it, whether or not anything is drawn then.
    clearTimeout(crackTimer);
    crackTimer = setTimeout(paintBubble, 950);
    if (S.detachedDraft && inApp()) {
      S.petPose = 'crack';
      S.hudThump = true;
      render(true);
      setTimeout(() => { S.hudThump = false; S.petPose = S.angryMode ? 'angry_idle' : 'calm'; render(); }, 340);
      post('draft', { session_id: id, level });
      return;
    }
    S.petPose = 'crack';
    openDraft(r, level, false);
  }

  function openDraft(r, level, regenerate) {
    const title = L.hudHeadline(r);
    const act = coachContext(r);
    S.whipResult = {
      sessionId: r.session_id, title, level, text: L.hudWhipTemplate(level, title, act), loading: true, copied: false, copyFailed: false,
      source: 'fallback', modelLabel: '', fallbackReason: '', cueId: '', userEdited: false,
    };
    render(true);
    requestCoach(r, level, regenerate);
  }

  async function requestCoach(r, level, regenerate) {
    cancelCoach();
    const seq = ++S.coachReqSeq;
    const ctl = new AbortController();
    coachAbort = ctl;
    const w = S.whipResult;
    let text = '';
    let err = null;
    let answer = null;
    try {
      answer = await window.requestJson('/api/live/coach', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, signal: ctl.signal,
        body: JSON.stringify({ session_id: r.session_id, intensity: level, session_title: w.title, context: coachContext(r), regenerate: !!regenerate }),
      });
      text = String((answer && answer.text) || '').trim();
      if (!text) err = '没有收到文案';
    } catch (e) {
      if (ctl.signal.aborted) return;
      err = e.message || String(e);
    }
    if (seq !== S.coachReqSeq || S.whipResult !== w) return;
    coachAbort = null;
    w.loading = false;
    if (err) {
      w.source = 'fallback';
      w.fallbackReason = err;
    } else {
      w.text = Array.from(text).slice(0, MAX_DRAFT).join('');
      w.source = String(answer.source || '');
      w.modelLabel = String(answer.model_label || '');
      w.fallbackReason = String(answer.fallback_reason || '');
      w.cueId = String(answer.cue_id || '');
    }
    render();
    if (fieldGuide().autoCopyOnRelease !== false) copyDraft();
  }

  function cancelCoach() {
    S.coachReqSeq++;
    if (coachAbort) { coachAbort.abort(); coachAbort = null; }
  }

  async function copyText(text) {
    const b = handler('workshop');
    if (b) {
      try { return (await b.postMessage({ cmd: 'copy', text })) === 'copied'; } catch (_) { return false; }
    }
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (_) {
      const ta = document.createElement('textarea');
      ta.value = text;
      ta.setAttribute('readonly', '');
      ta.style.cssText = 'position:fixed;left:-9999px;top:0';
      document.body.appendChild(ta);
      ta.select();
      let ok = false;
      try { ok = document.execCommand('copy'); } catch (_) { ok = false; }
      ta.remove();
      return ok;
    }
  }

  async function copyDraft() {
    const w = S.whipResult;
    if (!w) return;
    if (w.loading) { cancelCoach(); w.loading = false; w.source = 'fallback'; }
    const ta = byId('hud-draft-text');
    if (ta) w.text = ta.value;
    const ok = await copyText(w.text);
    if (S.whipResult !== w) return;
    w.copied = ok;
    w.copyFailed = !ok;
    render();
  }

  function endDraft(notify = true) {
    cancelCoach();
    S.whipResult = null;
    S.petPose = S.angryMode ? 'angry_idle' : 'calm';
    if (DRAFT_PAGE && notify) post('closeDraft');
    render();
  }

  // ---------- events ----------

  function onClick(e) {
    const el = e.target.closest('[data-hud]');
    if (!el) return;
    const what = el.dataset.hud;
    const id = el.dataset.id;
    switch (what) {
      case 'jump':
        if (e.target.closest('.hud-read, .hud-whip')) return;
        if (Date.now() - S.lastWhipReleaseAt < 300) return;
        if (id) post('jumpSession', { session_id: id });
        break;
      case 'ack': e.stopPropagation(); ack(id); break;
      case 'ackall': ackAll(); break;
      case 'tab': S.filter = el.dataset.tab; render(); break;
      case 'mute': if (!post('toggleMute')) { S.muted = !S.muted; render(); } break;
      case 'collapse': post('collapse'); break;
      case 'main': if (!post('openMain')) window.open('/', 'quillmere-main'); break;
      case 'catchup': post('openCatchup'); S.returnAwayMinutes = 0; render(); break;
      case 'noback': post('dismissReturnBanner'); S.returnAwayMinutes = 0; render(); break;
      case 'hook': post('configureHook', { remove: false }); break;
      case 'unhook': post('configureHook', { remove: true }); break;
      case 'mood': setAngry(!S.angryMode); break;
      case 'calm': setAngry(false); break;
      case 'angry': setAngry(true); break;
      case 'meal': openMeal(); break;
      case 'whip':
        // A keyboard click has no pointer: it cracks at level 1.
        if (e.detail === 0) crackWhip(id, 1, true);
        break;
      case 'close': endDraft(true); break;
      case 'level': { const w = S.whipResult; const r = w && rowById(w.sessionId); if (r) openDraft(r, Number(el.dataset.level) || 1, false); else if (w) { w.level = Number(el.dataset.level) || 1; w.text = L.hudWhipTemplate(w.level, w.title, ''); render(); } break; }
      case 'again': { const w = S.whipResult; const r = w && rowById(w.sessionId); if (r && !w.loading) openDraft(r, w.level, true); break; }
      case 'copy': copyDraft(); break;
      default: break;
    }
  }

  document.addEventListener('click', onClick);
  document.addEventListener('pointerdown', (e) => {
    const whip = e.target.closest && e.target.closest('[data-hud="whip"]');
    if (whip && e.button === 0) { e.preventDefault(); startCharge(whip.dataset.id); return; }
    if (e.button !== 0 || e.target.closest('button, select, textarea, input, a, [data-hud="meal"]')) return;
    if (e.target.closest('[data-drag]') && !S.charging) post('drag');
  });
  document.addEventListener('pointerup', () => { if (S.charging) releaseCharge(); });
  document.addEventListener('pointercancel', cancelCharge);
  window.addEventListener('blur', cancelCharge);
  document.addEventListener('change', (e) => {
    if (e.target.id === 'hud-theme') {
      const t = e.target.value;
      if (!Object.prototype.hasOwnProperty.call(L.HUD_THEMES, t)) return;
      S.theme = t;
      post('setTheme', { theme: t });
      e.target.blur();
      render();
    }
  });
  document.addEventListener('input', (e) => {
    if (e.target.id !== 'hud-draft-text' || !S.whipResult) return;
    S.whipResult.text = e.target.value;
    if (!S.whipResult.userEdited) {
      S.whipResult.userEdited = true;
      const hint = byId('hud-hint');
      if (hint) hint.textContent = '已改 · 点复制';
    }
  });
  document.addEventListener('compositionstart', () => { S.isComposing = true; });
  document.addEventListener('compositionend', () => { S.isComposing = false; if (S.pendingRender) render(); });
  document.addEventListener('keydown', (e) => {
    if (!S.whipResult) {
      const row = e.target.closest && e.target.closest('.hud-row');
      if (row && (e.key === 'Enter' || e.key === ' ') && e.target === row) { e.preventDefault(); post('jumpSession', { session_id: row.dataset.id }); }
      return;
    }
    if (e.key === 'Escape') { e.preventDefault(); endDraft(true); }
    else if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) { e.preventDefault(); copyDraft(); }
  });
  document.addEventListener('keydown', (e) => {
    const meal = e.target.closest && e.target.closest('[data-hud="meal"]');
    if (meal && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); openMeal(); }
  }, true);
  window.addEventListener('storage', (e) => { if (e.key === LS_FIELDGUIDE && !S.whipResult) render(); });
  document.addEventListener('visibilitychange', () => { if (!document.hidden && S.pendingRender) render(); });

  // ---------- what the app calls ----------

  window.__qmApplyLivePayload = applyPayload;
  window.__qmOpenDraft = (row, level, mascot, muted) => {
    if (!DRAFT_PAGE || !row || typeof row !== 'object' || !row.session_id) return false;
    if (MASCOTS.includes(mascot)) S.mascot = mascot;
    if (typeof muted === 'boolean') S.muted = muted;
    S.snapshot = { sessions: [row] };
    const lv = Math.min(3, Math.max(1, Math.round(Number(level) || 1)));
    openDraft(row, lv, false);
    return true;
  };
  window.__qmEndDraft = (notify = true) => endDraft(notify !== false);
  window.__qmLiveHud = { state: S, render, applyPayload, ack, ackAll, crackWhip, copyDraft, endDraft };

  function boot() {
    render(true);
    if (DRAFT_PAGE) return;
    setInterval(tick, 1000);
    setTimeout(pollLive, 0);
    setTimeout(pollMeal, MEAL_FIRST_MS);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot, { once: true }); else boot();
})();
