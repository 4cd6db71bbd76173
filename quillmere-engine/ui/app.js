// The page shell: the one application state, the five views, breadcrumb and
// the Esc ladder, keys, one delegated click handler, the shared data loads
// and their counters, the desktop bridge, the long jobs (scan, AI organising,
// role discovery) with the activity bar, and boot.
//
// One closure; it publishes only the globals listed at its end. The views
// meet it through those, through `state` (each view declares its own fields
// with `viewState`) and through the names in HOOKS, which the shell looks up
// whenever an event needs them, so a view that lands later, or not at all,
// needs no change here.
//
// Markup is built with the `html` tag of the logic module, which escapes
// every value; tips and toasts are set as text.
(function () {
  'use strict';

  const L = window.QuillmereLogic;
  const { html, raw, attrs } = L;
  const esc = L.escHtml;
  const byId = (id) => document.getElementById(id);

  const VIEWS = ['today', 'tasks', 'memory', 'fieldguide', 'community'];
  const VIEW_TITLE = { today: '农场', tasks: '任务', memory: '记忆', fieldguide: '博物手账', community: '社区' };

  // ---------- the views' hooks ----------

  // Every hand-off from the shell to a view, by area and role. A value names
  // a global a view script defines, or "Object.member" of a view's module
  // object; it is resolved when the event happens. A missing hook is skipped
  // (the shell then shows the view's one-line placeholder or does nothing).
  const HOOKS = {
    today: {
      render: 'renderTodayView', load: 'loadFarm', click: 'farmClick', key: 'farmKey', escape: 'farmEscape', up: 'farmGoUp', menu: 'farmMenu',
      letter: 'farmLetterSet', judge: 'farmJudge', jump: 'farmLiveJump', catchup: 'loadCatchupBrief', catchupUI: 'renderCatchupUI',
      contrast: 'openTodayContrastPair', vitals: 'openTodayVitalsDrawer', attention: 'openTodayAttentionDrawer',
    },
    tasks: {
      render: 'renderTasksView', load: 'loadBoard', listRequest: 'requestTaskList', applyList: 'applyTaskList', show: 'showTasks',
      open: 'openTaskDetail', defaultTask: 'defaultTaskId', boardOn: 'boardOn', deckItems: 'boardDeckItems', closeDeck: 'boardCloseDeck',
      boardClick: 'boardClick', click: 'taskClick', vote: 'submitHumanVerdict', review: 'triggerTaskCaseReview',
      copySkill: 'copyActiveSkillPack', installSkill: 'installReviewSkill', downloadSkill: 'downloadReviewSkillMd',
    },
    workshop: { stop: 'Kitchen.stop', history: 'Kitchen.history', click: 'Kitchen.click' },
    memory: {
      render: 'renderMemoryView', load: 'loadDream', click: 'memoryClick', review: 'handleReview',
      openRecall: 'openRecallModal', closeRecall: 'closeRecallModal', runRecall: 'runRecall',
    },
    fieldguide: {
      init: 'QuillmereFieldGuide.init', render: 'QuillmereFieldGuide.renderView', load: 'QuillmereFieldGuide.loadData',
      setSubView: 'QuillmereFieldGuide.setSubView', getSubView: 'QuillmereFieldGuide.getSubView',
      click: 'QuillmereFieldGuide.handleClick', key: 'QuillmereFieldGuide.handleKeydown',
      pending: 'QuillmereFieldGuide.getPendingCount', collected: 'QuillmereFieldGuide.getCollectedCount',
      openCase: 'QuillmereFieldGuide.openCaseInNotebook', reviewDue: 'QuillmereFieldGuide.isDueForAutoReview',
      runReview: 'QuillmereFieldGuide.runRecentReview',
    },
    community: { render: 'renderCommunityView', matched: 'computeMatchedPlanets', toggle: 'toggleJoinPlanet' },
    drawer: { open: 'openSessionDrawer', close: 'closeDrawerAnimated', click: 'sessionClick', exportJson: 'exportZividJson' },
    settings: {
      selected: 'selectedProvider', syncTip: 'syncAiTip', open: 'openSettings', close: 'closeSettings', render: 'renderSettings',
      save: 'saveAiProvider', click: 'settingsClick', openWelcome: 'openWelcome', renderWelcome: 'renderWelcome',
      finishWelcome: 'finishWelcome', closeWelcome: 'closeWelcome',
    },
    deploy: { open: 'openDeployModal', fetch: 'fetchDeployPreview', apply: 'applyDeployConfig', revert: 'revertDeployConfig' },
  };

  function hook(area, role) {
    const name = HOOKS[area][role];
    const dot = name.indexOf('.');
    if (dot < 0) {
      const f = window[name];
      return typeof f === 'function' ? f : null;
    }
    const owner = window[name.slice(0, dot)];
    const f = owner && owner[name.slice(dot + 1)];
    return typeof f === 'function' ? f.bind(owner) : null;
  }

  // Calls a view's hook; undefined when the view has not defined it.
  function call(area, role, ...args) {
    const f = hook(area, role);
    return f ? f(...args) : undefined;
  }

  // ---------- state ----------

  const state = {
    view: 'today',
    mascot: 'farmer',
    overview: null, homeAtlas: null, todayData: null, memoryOverview: null, memoryLoadFailed: false, playbooks: [],
    tasks: [], tasksMode: 'auto', effectiveTasksMode: 'auto', aiCardsCount: 0, aiCardsUpdatedAt: null, aiCardsProvider: '', tasksWindowDays: 30,
    activeRoleFilter: null,
    todayWindowDays: 7,
    organizingTasks: false, discoveringRoles: false, liveJob: null, organize: { phase: 'idle', msg: '', count: 0, who: '' },
    providers: [], aiProvider: null, ui: {}, settingsRead: false, farmerLevel: 1, lastIngestReport: null, busy: false,
    returnIdleMin: 10,
    toastTimer: null,
    // Set once boot has run all its steps (the first loads, a pending
    // navigation request, the catch-up brief, the first-run window).
    booted: false,
  };

  // The defaults of a view's own fields of `state`, declared once by its
  // script at load: viewState('farm', { farm: { … } }). A field claimed by two
  // owners is a fault of the scripts and stops the second one loading.
  const stateOwner = new Map(Object.keys(state).map((k) => [k, 'shell']));
  function viewState(owner, defaults) {
    for (const [key, value] of Object.entries(defaults || {})) {
      const had = stateOwner.get(key);
      if (had && had !== owner) throw new Error(`state.${key} is declared by ${had} and by ${owner}`);
      stateOwner.set(key, owner);
      state[key] = value;
    }
    return state;
  }

  // What each load answered, so a view without its script still says in one
  // line why it is empty: route path → the Error of its last failure.
  const loadErrors = new Map();
  let loading = true;

  // ---------- shared constants ----------

  const MASCOT_INFO = {
    farmer: ['稻草帽农夫', '田园守护者'], shiba: ['像素柴犬', '踩坑哨兵'], cat: ['像素黑猫', '深夜排错搭档'], bot: ['像素小机', '终端极客搭档'],
  };
  const MASCOTS = Object.fromEntries(Object.entries(MASCOT_INFO).map(([k, [name, role]]) => [k, { name, role, svg: raw(L.mascotSvg(k)) }]));
  const px = (w, h, body) => raw(`<svg viewBox="0 0 ${w} ${h}" width="${w * 2}" height="${h * 2}" shape-rendering="crispEdges" aria-hidden="true">${body}</svg>`);
  const SPRITES = {
    farmhouse: px(10, 10, '<path fill="#C84B24" d="M1 4h8v1H1zM2 3h6v1H2zM3 2h4v1H3z"/><path fill="#F3E2B8" d="M2 5h6v4H2z"/><path fill="#6B4423" d="M4 6h2v3H4z"/>'),
    farmer: raw(L.mascotSvg('farmer')),
    sprout: px(10, 10, '<path fill="#3C8C47" d="M4 5h1v4H4zM2 3h2v2H2zM5 2h2v2H5z"/>'),
    crop: px(10, 10, '<path fill="#3C8C47" d="M4 4h1v5H4z"/><path fill="#E2AF3C" d="M3 1h3v3H3z"/>'),
    star: px(10, 10, '<path fill="#E2AF3C" d="M4 1h2v2h3v2H7v2h1v2H6V8H4v1H2V7h1V5H1V3h3z"/>'),
    pest: px(10, 10, '<path fill="#734B8C" d="M3 3h4v4H3zM2 4h1v1H2zM7 4h1v1H7z"/>'),
    v_smooth: px(10, 10, '<path fill="#2D7A36" d="M1 5h2v1h1v1h1V6h1V5h1V4h1V3h1v2H8v1H7v1H6v1H5v1H3V8H2V7H1z"/>'),
    v_recovered: px(10, 10, '<path fill="#B06F08" d="M2 2h6v6H2z"/>'),
    v_failed: px(10, 10, '<path fill="#B8421B" d="M2 2h2v2h2V2h2v2H6v2h2v2H6V6H4v2H2V6h2V4H2z"/>'),
    v_unknown: px(10, 10, '<path fill="#86705A" d="M3 2h4v3H6v1H4V5h2V3H3zM4 7h2v1H4z"/>'),
  };
  const VERDICT_META = {
    smooth: { label: '顺利', tag: 'tag-good', cls: 'v-smooth' },
    recovered: { label: '先错后对', tag: 'tag-gold', cls: 'v-recovered' },
    failed: { label: '翻车', tag: 'tag-warn', cls: 'v-failed' },
    unknown: { label: '待判', tag: 'tag-unknown', cls: 'v-unknown' },
  };
  const AGENT_NAME = { 'claude-code': 'Claude Code', antigravity: 'Antigravity', codex: 'Codex', cursor: 'Cursor', grok: 'Grok', opencode: 'OpenCode', workbuddy: 'WorkBuddy' };
  const AGENT_DOT_COLOR = { 'claude-code': '#B86B22', antigravity: '#2B6D87', codex: '#6B5B4A' };
  const WELCOME_SCENE_SVG = raw('<svg viewBox="0 0 320 72" width="320" height="72" shape-rendering="crispEdges" aria-hidden="true"><rect width="320" height="72" fill="#F8E4B8"/><path fill="#7DB35A" d="M0 44h320v28H0z"/><path fill="#5E9B4A" d="M0 56h320v16H0z"/><path fill="#E8D7B5" d="M150 44h20v28h-20z"/><circle cx="270" cy="18" r="9" fill="#F9D562"/></svg>');

  const LS_MASCOT = 'inkhollow-v2-mascot';
  const LS_REVIEWED = 'quillmere-reviewed-daily';
  const LS_OPEN_VIEW = 'qm_open_view';
  const LS_IDLE = 'qm_return_idle_min';

  function lsGet(k) { try { return localStorage.getItem(k); } catch (_) { return null; } }
  function lsSet(k, v) { try { localStorage.setItem(k, v); } catch (_) { /* storage full or off */ } }
  function lsDel(k) { try { localStorage.removeItem(k); } catch (_) { /* storage off */ } }

  // ---------- small helpers the views share ----------

  function fmtTime(ms) {
    const n = Number(ms);
    if (!(n > 0)) return '';
    const d = new Date(n);
    const p = (x) => String(x).padStart(2, '0');
    return `${p(d.getMonth() + 1)}月${p(d.getDate())}日 ${p(d.getHours())}:${p(d.getMinutes())}`;
  }
  function prefersReducedMotion() {
    return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }
  function openModalEl(el) {
    if (!el) return;
    clearTimeout(el.__qmCloseTimer);
    el.classList.remove('is-closing');
    el.hidden = false;
  }
  function closeModalEl(el) {
    if (!el || el.hidden) return;
    if (prefersReducedMotion()) { el.hidden = true; return; }
    el.classList.add('is-closing');
    clearTimeout(el.__qmCloseTimer);
    el.__qmCloseTimer = setTimeout(() => { el.hidden = true; el.classList.remove('is-closing'); }, 150);
  }
  function isOpen(id) { const el = byId(id); return !!(el && !el.hidden && !el.classList.contains('is-closing')); }
  function showToast(message) {
    const t = byId('toast');
    byId('toast-msg').textContent = String(message === undefined || message === null ? '' : message);
    t.hidden = false;
    placeToast(t);
    requestAnimationFrame(() => { if (!t.hidden) placeToast(t); });
    clearTimeout(state.toastTimer);
    state.toastTimer = setTimeout(() => { t.hidden = true; }, 4200);
  }
  // The toast keeps its corner unless a primary control shows there: then
  // it drops below the lowest one it would cover.
  function placeToast(t) {
    t.style.top = '';
    for (let i = 0; i < 4; i++) {
      // Its box without the slide-in's shift.
      const r = { left: t.offsetLeft, top: t.offsetTop, right: t.offsetLeft + t.offsetWidth, bottom: t.offsetTop + t.offsetHeight };
      let below = 0;
      for (const el of document.querySelectorAll('.btn-primary')) {
        if (!el.offsetParent || t.contains(el)) continue;
        const b = el.getBoundingClientRect();
        if (b.width && b.left < r.right && r.left < b.right && b.top < r.bottom && r.top < b.bottom) below = Math.max(below, b.bottom);
      }
      if (!below) return;
      t.style.top = `${Math.ceil(below + 8)}px`;
    }
  }
  async function copyText(text, label = '已复制到剪贴板') {
    try {
      await navigator.clipboard.writeText(String(text));
      if (label) showToast(label);
      return true;
    } catch (_) {
      showToast('浏览器限制了剪贴板访问，请手动选中复制');
      return false;
    }
  }
  function postDesktopBridge(cmd, extra) {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.desktop;
    if (!h || typeof h.postMessage !== 'function') return false;
    try { h.postMessage(Object.assign({ cmd }, extra || {})); return true; } catch (_) { return false; }
  }
  function providerBadgeLabel(kind) {
    if (!kind || kind === 'instant_rule') return '规则初稿';
    return (Object.prototype.hasOwnProperty.call(L.AI_SOURCES, kind) && L.AI_SOURCES[kind].label) || String(kind);
  }
  function verdictSourceLabel(src) { return src === 'human' || src === 'local_human' ? '人工' : src === 'llm' ? 'LLM' : '规则'; }
  function tokenSourceLabel(src) { return { usage: '真实 usage', mixed: '混合 usage', estimated: '估算' }[src] || '无用量'; }
  function fmtShortRefId(rawId, shortId) {
    const s = String(shortId || '').replace(/^#+/, '');
    if (s) return '#' + s;
    const id = String(rawId || '');
    if (!id) return '#?';
    return '#' + Array.from(id.slice(id.lastIndexOf(':') + 1)).slice(0, 6).join('');
  }
  function agentBadgeHtml(agentId) {
    const id = String(agentId || '');
    if (Object.prototype.hasOwnProperty.call(AGENT_NAME, id)) {
      const n = AGENT_NAME[id];
      return html`<span class="ag-logo ag-${id}" role="img" aria-label="${n}" data-tip="${n}"></span>`;
    }
    return html`<span class="ov-ag-badge">${id || 'Agent'}</span>`;
  }
  function getDailyReviewCount() {
    try {
      const v = JSON.parse(lsGet(LS_REVIEWED) || 'null');
      return v && v.date === L.farmDayKey(Date.now()) ? Math.max(0, Number(v.count) || 0) : 0;
    } catch (_) { return 0; }
  }
  function bumpDailyReviewCount() {
    const n = getDailyReviewCount() + 1;
    lsSet(LS_REVIEWED, JSON.stringify({ date: L.farmDayKey(Date.now()), count: n }));
    return n;
  }
  function setMascot(kind, syncNative = true) {
    const k = Object.prototype.hasOwnProperty.call(MASCOTS, kind) ? kind : 'farmer';
    state.mascot = k;
    lsSet(LS_MASCOT, k);
    if (syncNative) postDesktopBridge('setMascot', { mascot: k });
    renderRailAvatar();
    const dock = byId('web-mascot-sprite');
    if (dock) dock.innerHTML = MASCOTS[k].svg;
    if (isOpen('welcome-modal')) call('settings', 'renderWelcome');
    if (isOpen('settings-modal')) call('settings', 'render');
  }
  function renderRailAvatar() {
    const b = byId('btn-pick-mascot');
    if (b) {
      b.innerHTML = MASCOTS[state.mascot].svg;
      b.setAttribute('data-tip', `${MASCOTS[state.mascot].name} · Lv.${state.farmerLevel}`);
    }
  }
  function selectedProviderKind() {
    const picked = call('settings', 'selected');
    return picked !== undefined ? picked : L.pickProvider(state.providers, state.aiProvider);
  }

  // ---------- shared renderers ----------

  // A session's rhythm strip; the wide form carries its numbered pins, each
  // a button that opens the session at the pin's line.
  function renderSessionStripSvg(session, options) {
    const s = session || {};
    const bins = L.mapStripBins(s.strip);
    const n = bins.length;
    if (!n) return '';
    const o = options || {};
    if (o.compact) {
      const w = Math.max(120, n * 3.2);
      const bars = bins.map((b, i) => {
        const x = +(i * 3.2).toFixed(2);
        if (b.isIdle) return html`<rect x="${x}" y="38" width="2.4" height="2" fill="var(--idle)"/>`;
        const h = Math.max(3, Math.round(b.height * 0.56));
        const outline = b.opacity < 1 ? attrs({ stroke: b.fill, 'stroke-width': 0.4 }) : '';
        return html`<rect x="${x}" y="${40 - h}" width="2.4" height="${h}" rx="1.4" fill="${b.fill}" fill-opacity="${b.opacity}"${outline}/>`;
      });
      return html`<svg class="strip-svg is-compact" viewBox="0 0 ${w} 44" preserveAspectRatio="none" aria-hidden="true"><line x1="0" y1="40" x2="${w}" y2="40" stroke="var(--border-soft)" stroke-width="1"/>${bars}</svg>`;
    }
    const bars = bins.map((b, i) => html`<g data-tip="${b.tip}"><rect x="${i}" y="0" width="1" height="40" fill="transparent"/><rect x="${+(i + 0.14).toFixed(2)}" y="${40 - b.height}" width="0.72" height="${b.height}" fill="${b.fill}" fill-opacity="${b.opacity}"/></g>`);
    const pins = L.stripPinPlaces(s.pins, n).map((p, i) => {
      const tip = `第 ${p.msg_index} 句${p.label ? ' · ' + p.label : ''}`;
      const at = attrs({ 'data-open-session': s.session_id || null, 'data-open-event': p.event_id, 'data-tip': tip, 'aria-label': tip });
      return html`<button type="button" class="strip-pin" data-row="${p.row}"${at} style="left:clamp(9px, ${p.leftPct}%, calc(100% - 27px))">${i + 1}</button>`;
    });
    const svg = html`<svg class="strip-svg" viewBox="0 0 ${n} 40" preserveAspectRatio="none">${bars}</svg>`;
    return pins.length ? html`<div class="strip-wrap"><div class="strip-pins">${pins}</div>${svg}</div>` : svg;
  }

  const CARD_STATUS_WORD = (status) => (status === 'candidate' ? '候选' : status === 'proven' ? '金星已证实' : '已采纳');
  const groupNum = (n) => Math.max(0, Number(n) || 0).toLocaleString('en-US');

  // "坎坷 vs 较顺": two sessions side by side.
  function renderContrastReviewHtml(pair, options) {
    const p = pair || {};
    const bad = p.bad;
    const good = p.good;
    if (!bad || !good) return '';
    const o = options || {};
    const cell = (side, key, extra) => {
      const small = extra && Number(side[extra]) ? html` <small>${extra === 'queued_msgs' ? '插话' : '报错'} ${groupNum(side[extra])}</small>` : '';
      return html`<td class="tnum">${groupNum(side[key])}${key === 'human_msgs' ? ' 句' : ''}${small}</td>`;
    };
    const rows = [
      ['你说的', 'human_msgs', 'queued_msgs'], ['纠偏', 'corr_count'], ['打断（Esc）', 'intr_count'], ['工具调用', 'tool_calls', 'tool_errors'],
    ].map(([label, key, extra]) => html`<tr>${cell(bad, key, extra)}<th scope="row">${label}</th>${cell(good, key, extra)}</tr>`);
    rows.push(html`<tr><td class="tnum">${L.fmtSpan(bad.span_hours)}</td><th scope="row">前后跨度</th><td class="tnum">${L.fmtSpan(good.span_hours)}</td></tr>`);
    const analysis = p.analysis || {};
    const aiRows = analysis.status === 'ready' && Array.isArray(analysis.rows)
      ? html`<tbody class="cr-ai"><tr><th colspan="3"><span class="ov-chip is-ai">AI 对照</span></th></tr>${analysis.rows.map((r) => html`<tr><td>${r.bad_text}</td><th scope="row">${r.dimension}</th><td>${r.good_text}</td></tr>`)}</tbody>`
      : '';
    const moment = (sessionId, pin) => {
      let head = `第 ${Number(pin.msg_index) || 0} 句`;
      if (/^(interrupt|intr|esc)/.test(String(pin.kind || ''))) head += '后';
      if (pin.kind === 'queued' && !String(pin.label || '').includes('插话')) head += ' · 插话';
      if (pin.label) head += ' · ' + pin.label;
      return html`<li><button type="button" class="cr-moment" data-open-session="${sessionId || ''}" data-open-event="${pin.event_id ?? ''}"><span class="cr-moment-head">${head}</span> <span class="cr-quote">${pin.quote || ''}</span></button></li>`;
    };
    const column = (side) => {
      const pins = (Array.isArray(side.pins) ? side.pins : []).filter((x) => x && typeof x === 'object');
      const opening = !pins.some((x) => x.kind === 'first') && side.title ? html`<p class="cr-open">「${side.title}」</p>` : '';
      return html`${[
        html`<div class="cr-col"><div class="cr-col-head"><span class="tag ${side.quality_class || ''}">${side.quality_label || ''}</span> ${agentBadgeHtml(side.agent_id)} <span class="muted">${side.start_label || ''} → ${side.end_label || ''}</span> <button type="button" class="ghost-link-btn" data-open-session="${side.session_id || ''}">看原对话 →</button></div>`,
        html`${opening}<p class="muted cr-dir">${side.display_dir || ''}</p>${renderSessionStripSvg(side)}<ol class="cr-moments">${pins.map((pin) => moment(side.session_id, pin))}</ol></div>`,
      ]}`;
    };
    const lessons = Array.isArray(analysis.lessons) && analysis.lessons.length
      ? html`<section class="cr-lessons"><h4>可以学到什么 <span class="ov-chip is-ai">AI 对照提炼</span></h4><ul>${analysis.lessons.map((l) => html`<li><strong>${l.title}</strong> ${l.detail}${l.card ? html`<div class="muted">已在记忆库：${l.card.title}（${CARD_STATUS_WORD(l.card.status)}）</div>` : ''}</li>`)}</ul></section>`
      : '';
    const legend = raw('<div class="cr-legend"><span>你打字</span><span style="opacity:.45">插话</span><span>纠偏</span><span>打断（Esc）</span><span style="opacity:.72">工具报错</span><span>Agent 在干活</span></div>');
    return html`${[
      html`<div class="contrast-review">${o.back ? raw('<button type="button" class="ghost-link-btn" data-close-today-contrast>← 回到农场</button>') : ''}`,
      html`<h3>${p.headline || '一条坎坷，一条较顺：差在哪里？'} <span class="ov-chip is-real">实测</span> <span class="ov-chip is-rough">纠偏是关键词粗估</span></h3>`,
      html`${p.subtitle ? html`<p class="muted">${p.subtitle}</p>` : ''}<table class="cr-table"><tbody>${rows}</tbody>${aiRows}</table>`,
      html`<div class="cr-cols">${column(bad)}${column(good)}</div>${legend}${p.caveat ? html`<p class="muted cr-caveat">${p.caveat}</p>` : ''}${lessons}</div>`,
    ]}`;
  }

  function renderFarmMiniLoading(title, sub) {
    return html`<div class="farm-mini-loading"><span class="mini-mascot">${MASCOTS[state.mascot].svg}</span><div><div class="mini-title">${title}</div>${sub ? html`<div class="muted">${sub}</div>` : ''}</div></div>`;
  }

  function renderFarmLoadingScene(options) {
    const o = options || {};
    const steps = o.steps || ['收集近期轨迹', 'AI 按目标梳理', '生成总览与体检'];
    const step = Math.max(0, Math.min(2, Number(o.step) || 0));
    const clockId = o.clockId || 'qm-live-job-clock';
    const pct = [28, 66, 92][step];
    const plots = steps.map((_, i) => html`<span class="ls-plot">${i < step ? SPRITES.star : i === step ? SPRITES.crop : SPRITES.sprout}</span>`);
    const pills = steps.map((s, i) => html`<li class="ls-step${i < step ? ' is-done' : i === step ? ' is-now' : ''}"><span class="ls-num">${i < step ? '✓' : i + 1}</span>${s}</li>`);
    return html`${[
      html`<div class="farm-loading-scene"><div class="ls-row"><span class="ls-mascot">${MASCOTS[state.mascot].svg}</span>${plots}</div>`,
      html`<div class="ls-stage">${o.stage || '正在整理牧场收获…'}</div><div class="ls-clock tnum" id="${clockId}">0.0s</div>`,
      html`<div class="ls-bar"><div class="ls-bar-inner" style="width:${pct}%"></div></div><ol class="ls-steps">${pills}</ol>`,
      html`${o.cancel ? raw('<button type="button" class="btn btn-sm btn-secondary" id="btn-cancel-live-job">取消</button>') : ''}</div>`,
    ]}`;
  }

  function renderOrganizeLoadingPanel(job) {
    const j = job || state.liveJob || {};
    return renderFarmLoadingScene({
      steps: ['读取近期会话', `${j.providerLabel || '离线规则'} 按目标归组`, '生成任务卡与体检'],
      step: j.stepIdx || 0,
      stage: j.stageLabel || '正在读取近期交互并归组任务…',
      cancel: true,
    });
  }

  // ---------- views ----------

  // The route each view needs first; its failure is what the view's
  // placeholder names.
  const VIEW_ROUTE = { today: '/api/farm', tasks: '/api/tasks', memory: '/api/memory/overview', fieldguide: '/api/review/daily', community: null };

  function placeholderLine(view) {
    if (view === 'community') return 'Zozoz 星球还在筹备，以后上线。';
    const noToken = [...loadErrors.values()].find((e) => e && e.tokenMissing);
    if (noToken) return noToken.message;
    const err = loadErrors.get(VIEW_ROUTE[view]);
    if (err) return `${VIEW_TITLE[view]}暂时打不开：${err.message}`;
    if (loading) return `正在加载${VIEW_TITLE[view]}…`;
    return `${VIEW_TITLE[view]}页面还在准备中。`;
  }

  function renderPlaceholder(view) {
    const pane = byId('view-' + view);
    if (pane) pane.innerHTML = html`<div class="empty-box view-placeholder" data-view-state="${view}"><p class="placeholder-line">${placeholderLine(view)}</p></div>`;
  }

  function renderActiveView() {
    const render = hook(state.view, 'render');
    if (!render) { renderPlaceholder(state.view); return; }
    try { render(); } catch (err) {
      console.warn('view render failed', err);
      renderPlaceholder(state.view);
    }
  }

  // The few documented fields of the views' records the shell reads; a view
  // that has not loaded has no record.
  const farmRec = () => state.farm || {};
  const harvestDeckOpen = () => !!farmRec().deck;
  const approvalDeckOpen = () => !!(state.board && state.board.deck);
  const farmPanelOpen = () => !!farmRec().menu;

  function dropHarvestDeck() {
    const f = state.farm;
    if (!f || !f.deck) return;
    clearTimeout(f.deck.timer);
    f.deck = null;
  }
  function closeApprovalDeck() {
    if (hook('tasks', 'closeDeck')) call('tasks', 'closeDeck');
    else if (state.board) state.board.deck = null;
  }
  function closeFarmPanel() {
    if (hook('today', 'menu')) call('today', 'menu', false);
    else if (state.farm) state.farm.menu = false;
  }

  function switchView(view, taskId) {
    if (!VIEWS.includes(view)) return;
    const changed = view !== state.view;
    if (taskId) { state.taskLive = false; state.selectedTaskId = taskId; }
    if ((changed && state.view === 'tasks') || (view === 'tasks' && !state.taskLive)) call('workshop', 'stop');
    if (changed) {
      dropHarvestDeck();
      if (approvalDeckOpen()) closeApprovalDeck();
    }
    state.view = view;
    document.querySelectorAll('.nav-item[data-view]').forEach((b) => b.setAttribute('aria-current', b.dataset.view === view ? 'page' : 'false'));
    for (const v of VIEWS) {
      const pane = byId('view-' + v);
      if (!pane) continue;
      pane.hidden = v !== view;
      if (v === view && changed) {
        pane.classList.remove('is-entering');
        void pane.offsetWidth;
        pane.classList.add('is-entering');
      }
    }
    document.querySelector('.topbar').classList.remove('is-scrolled');
    byId('rail').classList.remove('open');
    renderBreadcrumb();
    if (!(view === 'tasks' && state.taskLive)) updateChromeCounters();
    if (view === 'tasks' && !state.taskLive && hook('tasks', 'show')) call('tasks', 'show', taskId);
    else renderActiveView();
    if (changed) {
      if (view === 'memory' && (state.memoryDeckFilter || 'summary') === 'summary') call('memory', 'load');
      if (view === 'fieldguide') call('fieldguide', 'load');
      if (view === 'today' && !harvestDeckOpen() && !state.todayContrastOpen) reloadFarm();
    }
  }

  function reloadFarm() {
    const load = hook('today', 'load');
    if (load) Promise.resolve().then(() => load()).then(() => { if (state.view === 'today') renderActiveView(); }).catch(() => null);
  }

  function openLiveTasks() {
    state.taskLive = true;
    switchView('tasks');
  }

  // ---------- breadcrumb ----------

  // A crumb is a link [label, action, tip] to a level above, or plain text for
  // the level shown; the last link is where Esc goes.
  const link = (label, action, tip) => ({ label, action, tip });

  function farmCrumbs() {
    if (state.todayContrastOpen) return [link('农场', 'today-root', '回到农场（Esc）'), '轨迹对照复盘'];
    const f = farmRec();
    if (f.view !== 'one') return ['农场'];
    const field = (Array.isArray(f.list) ? f.list : []).find((x) => x && x.key === f.focus);
    const name = (field && field.name) || '这块地';
    if (window.FW && window.FW.mode === 'fp') return [link('农场', 'farm-all', '回到总览'), link(name, 'farm-one', '回到这块地（Esc）'), '第一视角'];
    return [link('农场', 'farm-all', '回到总览（Esc）'), name];
  }

  function taskCrumbs() {
    const top = link('任务', 'tasks-root', '回到任务页的开头');
    if (state.taskLive) return [top, '进行中'];
    const listed = state.selectedTaskId ? (state.tasks || []).find((t) => t && t.task_id === state.selectedTaskId) : null;
    const report = state.activeTaskDetail && state.activeTaskDetail.report;
    const name = (listed && listed.task_name) || (report && (report.task_name || report.title)) || '';
    if (name && state.tasksRightTab === 'review') return [top, link(name, 'tasks-detail', '回到任务看板（Esc）'), '复盘沉淀'];
    if (name) return [top, name];
    return [top, state.tasksWindowDays ? `最近 ${state.tasksWindowDays} 天` : '全部时间'];
  }

  function communityCrumbs() {
    const planets = call('community', 'matched');
    const list = Array.isArray(planets) ? planets : [];
    const planet = list.find((x) => x && x.id === state.selectedPlanetId) || list.find((x) => x && x.matchLevel && x.matchLevel !== 'explore');
    return [link('社区', 'community'), `${planet && planet.name ? planet.name : 'Zozoz 星球'} · 待上线`];
  }

  const CRUMBS = {
    today: farmCrumbs,
    tasks: taskCrumbs,
    memory: () => {
      const tab = { active: '已确认', pending: '待确认', archived: '已归档' }[state.memoryDeckFilter];
      return tab ? [link('记忆', 'memory', '回到记忆摘要（Esc）'), tab] : ['记忆'];
    },
    fieldguide: () => {
      const label = { atlas: '生态图鉴', traces: '关联记录' }[call('fieldguide', 'getSubView')];
      return label ? [link('博物手账', 'fieldguide', '回到随身手账（Esc）'), label] : ['博物手账'];
    },
    community: communityCrumbs,
  };

  const CRUMB_SEP = raw('<span class="crumb-sep" aria-hidden="true">›</span>');
  function crumbHtml(c) {
    if (typeof c === 'string') return html`<span class="crumb-here">${c}</span>`;
    return html`<button type="button" class="crumb-link"${attrs({ 'data-crumb': c.action, 'data-tip': c.tip || null })}>${c.label}</button>`;
  }

  function renderBreadcrumb() {
    const el = byId('topbar-breadcrumb');
    if (!el) return;
    const crumbs = CRUMBS[state.view]();
    el.innerHTML = html`${crumbs.map((c, i) => (i ? [CRUMB_SEP, crumbHtml(c)] : crumbHtml(c)))}`;
  }

  // What each crumb action does; a view repaints afterwards.
  const CRUMB_ACTIONS = {
    'today-root': () => { state.todayContrastOpen = false; state.todayContrastPair = null; },
    'farm-all': () => call('today', 'up', 'all'),
    'farm-one': () => call('today', 'up', 'one'),
    'tasks-root': () => {
      if (state.taskLive && hook('workshop', 'history')) { call('workshop', 'history'); return; }
      state.taskLive = false;
      state.tasksRightTab = 'detail';
      const id = call('tasks', 'defaultTask');
      if (id) call('tasks', 'open', id);
      const list = document.querySelector('#view-tasks .pane-scroll');
      if (list) list.scrollTop = 0;
    },
    'tasks-detail': () => { state.tasksRightTab = 'detail'; },
    memory: () => { state.memoryDeckFilter = 'summary'; call('memory', 'load'); },
    fieldguide: () => call('fieldguide', 'setSubView', 'notebook'),
    community: () => { state.selectedPlanetId = null; },
  };

  function crumbGo(action) {
    const act = Object.prototype.hasOwnProperty.call(CRUMB_ACTIONS, action) ? CRUMB_ACTIONS[action] : null;
    if (!act) return;
    act();
    renderBreadcrumb();
    renderActiveView();
  }

  // The crumbs Esc may take (their tips say so); 任务 and 社区 are links only.
  const ESC_CRUMBS = new Set(['today-root', 'tasks-detail', 'memory', 'fieldguide']);

  // One level up: the farm goes up by its own Esc handling, every other view
  // by the last link of its breadcrumb when that link is an Esc target.
  function navUp() {
    if (state.view === 'today' && !state.todayContrastOpen) { call('today', 'escape'); return; }
    const links = CRUMBS[state.view]().filter((c) => typeof c !== 'string');
    const last = links[links.length - 1];
    if (last && ESC_CRUMBS.has(last.action)) crumbGo(last.action);
  }

  // ---------- counters ----------

  function computeMemoryStages() {
    const mo = state.memoryOverview || {};
    const f = mo.funnel || mo.counts || null;
    const w = mo.week_stats || (state.todayData && state.todayData.weekly_harvest) || {};
    const out = { candidate: 0, confirmed: 0, shadow: 0, active: 0, proven: 0, retired: 0 };
    if (f && typeof f === 'object') {
      out.candidate = Number(f.candidate) || 0;
      out.confirmed = Number(f.confirmed) || 0;
      out.shadow = Number(f.deployed_shadow ?? f.shadow) || 0;
      out.active = Number(f.deployed_active ?? f.active) || 0;
      out.proven = Number(f.proven) || 0;
      out.retired = (Number(f.archived) || 0) + (Number(f.retired) || 0);
    } else {
      for (const c of state.playbooks || []) {
        const s = (c && (c.status || (c.card && c.card.status))) || '';
        if (s === 'candidate') out.candidate++;
        else if (s === 'confirmed') out.confirmed++;
        else if (s === 'deployed_shadow' || s === 'shadow') out.shadow++;
        else if (s === 'deployed_active' || s === 'active') out.active++;
        else if (s === 'proven') out.proven++;
        else if (s === 'archived' || s === 'retired') out.retired++;
      }
    }
    out.hits = Number(w.hits_7d ?? w.hits) || 0;
    out.saves = Number(w.saved_7d ?? w.saves) || 0;
    out.falseTriggers = Number(w.false_triggers_7d ?? w.false_positives) || 0;
    return out;
  }

  function setBadge(id, n, tip, ask) {
    const b = byId(id);
    if (!b) return;
    b.hidden = !(n > 0);
    b.textContent = n > 0 ? String(n) : '';
    b.classList.toggle('is-ask', !!ask);
    const nav = b.closest('.nav-item');
    if (nav) { if (tip && n > 0) nav.setAttribute('data-tip', tip); else nav.removeAttribute('data-tip'); }
  }

  function tasksToLookAt() {
    const td = state.todayData;
    if (td && td.pending_review_count !== null && Number.isFinite(Number(td.pending_review_count))) return Number(td.pending_review_count);
    const n = (state.tasks || []).filter((t) => (Number(t.failed_count) || 0) + (Number(t.recovered_count) || 0) > 0).length;
    return Math.min(5, n);
  }

  function updateChromeCounters() {
    const st = computeMemoryStages();
    const wh = state.todayData && state.todayData.weekly_harvest;
    const xp = wh && wh.outcome_xp !== null && Number.isFinite(Number(wh.outcome_xp))
      ? Number(wh.outcome_xp)
      : st.proven * 100 + st.saves * 40 + Math.min(5, getDailyReviewCount()) * 10;
    state.farmerLevel = Math.max(1, Math.floor(xp / 200) + 1);
    const look = tasksToLookAt();
    postDesktopBridge('setBadge', { count: st.candidate > 0 ? st.candidate : Math.min(3, look) });
    const deck = call('tasks', 'boardOn') ? call('tasks', 'deckItems') : null;
    const n = (state.tasks || []).length;
    if (Array.isArray(deck) && deck.length) setBadge('nav-task-count', deck.length, `${deck.length} 件事等你点头`, true);
    else setBadge('nav-task-count', n, `一共 ${n} 件事`, false);
    setBadge('nav-queue-count', st.candidate, `${st.candidate} 条新建议等你确认`, false);
    const pending = Number(call('fieldguide', 'pending')) || 0;
    const got = Number(call('fieldguide', 'collected')) || 0;
    setBadge('nav-fieldguide-count', pending, pending ? `${pending} 处草丛待定格 · 图鉴已收 ${got}/12` : `生态图鉴已收 ${got}/12`, false);
    byId('rail-db-size').textContent = state.overview ? L.fmtBytes(state.overview.db_size_bytes) : '--';
    renderRailAvatar();
    renderBreadcrumb();
  }

  // ---------- data loading ----------

  function taskListRequest() {
    if (hook('tasks', 'listRequest')) return Promise.resolve().then(() => call('tasks', 'listRequest'));
    const params = { limit: 120, window: state.tasksWindowDays, mode: state.tasksMode };
    if (state.activeRoleFilter) params.role = state.activeRoleFilter;
    return apiGet('/api/tasks', params);
  }

  function applyTaskListDefault(data, fallbackCount) {
    const d = data || {};
    state.tasks = (Array.isArray(d.tasks) ? d.tasks : []).map(L.normalizeTaskSummary).filter(Boolean);
    state.effectiveTasksMode = d.mode || state.tasksMode;
    state.aiCardsCount = Number(d.ai_cards_count ?? fallbackCount) || 0;
    state.aiCardsUpdatedAt = d.ai_cards_updated_at_ms ?? null;
    state.aiCardsProvider = d.ai_cards_provider || '';
  }

  // A route that answers 501 (not built into this engine yet) or 404 is
  // missing, not broken: the view that needs it says so in its own line and
  // the rest of the page loads. Only other failures fail a required load.
  const isMissingRoute = (err) => !!err && (err.status === 501 || err.status === 404);

  // Records the outcome of one load for the views' one-line states.
  function track(path, promise, required) {
    return promise.then((v) => { loadErrors.delete(path); return v; }, (err) => {
      loadErrors.set(path, err instanceof Error ? err : new Error(String(err)));
      if (required && !isMissingRoute(err)) throw err;
      return null;
    });
  }

  // A view's own load (farm, board) never fails the page's; without the
  // view the shell still asks its route, for the placeholder.
  function viewLoad(area, path) {
    const load = hook(area, 'load');
    if (load) return Promise.resolve().then(() => load({ silent: true })).catch(() => null);
    return track(path, apiGet(path), false);
  }

  async function loadAllData(options) {
    const o = options || {};
    // On the page's first load of the farm, its board (the largest answer)
    // is read and drawn before the other loads compete for the connection
    // and the main thread.
    const farm = loading && state.view === 'today' ? viewLoad('today', '/api/farm') : null;
    if (farm) {
      await farm.catch(() => null);
      // Drawn with its data: the user sees the farm while the rest loads.
      if (state.view === 'today' && farmRec().data && !navPending()) leaveCover();
    }
    // The other views' scripts come in while these loads run; the answers
    // are taken once they are in.
    const views = otherViews();
    const reqs = [
      track('/api/overview', apiGet('/api/overview'), true),
      track('/api/home', apiGet('/api/home'), false),
      track('/api/today', apiGet('/api/today', { window: state.todayWindowDays }), false),
      track('/api/memory/overview', apiGet('/api/memory/overview', { window: 30 }), false),
      track('/api/tasks', taskListRequest(), true),
      track('/api/providers', apiGet('/api/providers'), true),
      state.settingsRead ? Promise.resolve(null) : track('/api/settings', apiGet('/api/settings'), true),
      farm || viewLoad('today', '/api/farm'),
      viewLoad('tasks', '/api/board'),
    ];
    const results = await Promise.allSettled(reqs);
    await views;
    loading = false;
    const failed = results.find((r) => r.status === 'rejected');
    const [ov, home, today, mem, tasks, providers, settings] = results.map((r) => (r.status === 'fulfilled' ? r.value : null));
    state.homeAtlas = home;
    state.todayData = today;
    if (mem && Array.isArray(mem.cards)) {
      state.memoryOverview = mem;
      state.playbooks = mem.cards;
      state.memoryLoadFailed = false;
    } else {
      state.memoryLoadFailed = true;
    }
    if (ov) state.overview = ov;
    if (tasks) {
      const fallback = today && Array.isArray(today.ai_task_cards) ? today.ai_task_cards.length : 0;
      if (hook('tasks', 'applyList')) call('tasks', 'applyList', tasks, fallback); else applyTaskListDefault(tasks, fallback);
    }
    if (providers) state.providers = Array.isArray(providers.providers) ? providers.providers : [];
    if (settings) {
      state.aiProvider = settings.ai_provider ?? null;
      state.ui = settings.ui && typeof settings.ui === 'object' ? settings.ui : {};
      state.settingsRead = true;
    }
    call('settings', 'syncTip');
    syncOrganizeChrome();
    updateChromeCounters();
    if (state.view === 'memory' && (state.memoryDeckFilter || 'summary') === 'summary' && hook('memory', 'load')) call('memory', 'load');
    else if (!(o.silent && state.view !== 'today' && state.view !== 'memory')) renderActiveView();
    if (failed) throw failed.reason;
  }

  // ---------- long jobs ----------

  let liveClockTimer = null;
  const clockText = (ms) => `${(Math.max(0, Number(ms) || 0) / 1000).toFixed(1)}s`;

  function showLiveStreamBar(stage, hint = '', ms = 0) {
    byId('live-stream-stage').textContent = stage || '';
    byId('live-stream-hint').textContent = hint || '';
    byId('live-stream-clock').textContent = clockText(ms);
    byId('live-stream-bar').hidden = false;
  }
  function hideLiveStreamBar() { byId('live-stream-bar').hidden = true; }

  function updateLiveJobClock(ms) {
    if (state.liveJob) state.liveJob.elapsedMs = ms;
    for (const id of ['live-stream-clock', 'qm-live-job-clock', 'org-clock']) {
      const el = byId(id);
      if (el) el.textContent = clockText(ms);
    }
  }

  async function triggerSync() {
    if (state.busy) return;
    state.busy = true;
    if (isOpen('settings-modal')) call('settings', 'render');
    const start = performance.now();
    showLiveStreamBar('正在扫描本机 Agent 轨迹…', '解析真实 usage Token 与活跃时长', 0);
    const timer = setInterval(() => {
      byId('live-stream-hint').textContent = '';
      byId('live-stream-clock').textContent = clockText(performance.now() - start);
    }, 250);
    try {
      const report = await apiPost('/api/ingest', {});
      state.lastIngestReport = report;
      try { await loadAllData({ silent: true }); } catch (_) { /* the views show their own state */ }
      if (isOpen('welcome-modal')) call('settings', 'renderWelcome');
      showToast(`扫描完成 (${Math.round(Number(report.elapsed_ms) || 0)} ms)：解析 ${Number(report.files_parsed) || 0}，写入 ${Number(report.sessions_upserted) || 0} 会话`);
    } catch (err) {
      showToast(err.message);
    } finally {
      clearInterval(timer);
      hideLiveStreamBar();
      state.busy = false;
      if (isOpen('settings-modal')) call('settings', 'render');
      // The farm drew the reload while busy (no mailbox, the scanning line).
      if (state.view === 'today') call('today', 'render');
    }
  }

  function endLiveJob() {
    const job = state.liveJob;
    if (job && job.stream) job.stream.close();
    clearInterval(liveClockTimer);
    liveClockTimer = null;
    state.liveJob = null;
    state.organizingTasks = false;
    state.discoveringRoles = false;
    hideLiveStreamBar();
    syncOrganizeChrome();
  }

  function cancelLiveJob() {
    if (!state.liveJob) return;
    endLiveJob();
    renderActiveView();
    if (isOpen('organize-modal')) { state.organize.phase = 'idle'; renderOrganizeModal(); }
    showToast('已取消当前整理任务');
  }

  function startJob(kind, path, params, firstStage, stepOf, onDone, onError) {
    const job = { kind, stepIdx: 0, stageLabel: firstStage, elapsedMs: 0, providerLabel: providerBadgeLabel(params.provider), stream: null, started: performance.now() };
    state.liveJob = job;
    const tickLocal = () => {
      if (state.liveJob === job) updateLiveJobClock(performance.now() - job.started);
    };
    liveClockTimer = setInterval(tickLocal, 100);
    refreshJobChrome();
    job.stream = apiStream(path, params, (name, data) => {
      if (state.liveJob !== job) return;
      const d = data || {};
      if (name === 'stage') {
        job.stepIdx = stepOf(d.step);
        job.stageLabel = d.label ? String(d.label) : kind === 'organize' ? '正在整理任务卡片…' : '正在梳理工作领域…';
        if (Number.isFinite(Number(d.elapsed_ms))) job.started = performance.now() - Number(d.elapsed_ms);
        refreshJobChrome();
      } else if (name === 'tick') {
        if (Number.isFinite(Number(d.elapsed_ms))) job.started = performance.now() - Number(d.elapsed_ms);
        tickLocal();
      } else if (name === 'done') {
        onDone(job, d.report || {});
      } else if (name === 'error') {
        onError(job, d.error ? String(d.error) : '');
      }
    }, (err) => {
      if (state.liveJob === job) onError(job, err ? err.message : '');
    });
  }

  function refreshJobChrome() {
    const job = state.liveJob;
    if (!job) { hideLiveStreamBar(); syncOrganizeChrome(); return; }
    if (job.kind === 'organize' && state.view === 'tasks' && !isOpen('organize-modal')) hideLiveStreamBar();
    else showLiveStreamBar(job.stageLabel, job.kind === 'organize' ? `${job.providerLabel} 在整理，好了会刷新` : '', performance.now() - job.started);
    const scene = byId('qm-live-job-clock');
    const host = scene && scene.closest('.farm-loading-scene') && scene.closest('.farm-loading-scene').parentElement;
    if (host) host.innerHTML = renderOrganizeLoadingPanel(job);
    if (isOpen('organize-modal')) renderOrganizeModal();
    syncOrganizeChrome();
  }

  function triggerOrganizeTasksStream() {
    if (state.organizingTasks) return;
    if (state.liveJob) cancelLiveJob();
    const provider = selectedProviderKind() || 'offline_heuristic';
    state.organizingTasks = true;
    state.organize = { phase: 'run', msg: '', count: 0, who: providerBadgeLabel(provider) };
    startJob('organize', '/api/tasks/organize/stream', { provider, window: state.tasksWindowDays || 30 }, '正在读取近 30 天真实交互会话…',
      (step) => (step === 'llm' ? 1 : step === 'collect' ? 0 : 2),
      async (job, report) => {
        job.stepIdx = 2;
        job.stageLabel = '正在写入任务卡片并刷新体检…';
        refreshJobChrome();
        state.tasksMode = 'ai';
        const who = providerBadgeLabel(report.provider || provider);
        let count = Number(report.cards_count) || 0;
        endLiveJob();
        try {
          await loadAllData({ silent: true });
          if (!count) count = state.aiCardsCount || 0;
          state.organize = { phase: 'done', msg: '', count, who };
          const id = state.tasks.length ? call('tasks', 'defaultTask') : null;
          if (id) { state.tasksRightTab = 'detail'; call('tasks', 'open', id, { quiet: true }); }
          renderActiveView();
          if (isOpen('organize-modal')) renderOrganizeModal();
          else showToast(`已更新 ${count} 张 AI 任务卡片（${who}）`);
        } catch (err) {
          state.organize = { phase: 'error', msg: '整理好了，但刷新页面没成功：' + err.message, count, who };
          if (isOpen('organize-modal')) renderOrganizeModal();
          else showToast('刷新总览失败：' + err.message);
        }
      },
      (job, message) => {
        const msg = message || 'AI 整理任务中断';
        state.organize = { phase: 'error', msg, count: 0, who: job.providerLabel };
        endLiveJob();
        if (isOpen('organize-modal')) renderOrganizeModal();
        else showToast(msg);
      });
  }

  function triggerDiscoverRolesStream() {
    if (state.discoveringRoles) return;
    if (state.liveJob) cancelLiveJob();
    const provider = selectedProviderKind() || 'offline_heuristic';
    state.discoveringRoles = true;
    startJob('roles', '/api/roles/discover/stream', { provider }, '正在收集近期目录与对话主题…',
      (step) => (step === 'llm' ? 1 : step === 'apply' ? 2 : 0),
      async (job, report) => {
        const n = Array.isArray(report.roles) ? report.roles.length : 0;
        endLiveJob();
        try {
          await loadAllData({ silent: true });
          showToast(`已梳理 ${n} 个专属工作领域`);
        } catch (err) {
          showToast('加载领域失败：' + err.message);
        }
      },
      (job, message) => {
        endLiveJob();
        showToast(message || 'AI 梳理领域中断');
      });
  }

  function syncOrganizeChrome() {
    const b = byId('btn-ai-organize');
    if (!b) return;
    b.textContent = state.organizingTasks ? '整理中…' : 'AI 整理';
    const kind = selectedProviderKind();
    b.setAttribute('data-tip', kind === 'offline_heuristic' || !kind ? '按离线规则把近 30 天的会话归进各件事' : `让 ${providerBadgeLabel(kind)} 读近 30 天的会话，归进各件事`);
  }

  function openOrganizeModal() {
    if (!state.organizingTasks) state.organize = { phase: 'idle', msg: '', count: 0, who: '' };
    renderOrganizeModal();
    openModalEl(byId('organize-modal'));
    refreshJobChrome();
  }
  function closeOrganizeModal() {
    closeModalEl(byId('organize-modal'));
    if (state.liveJob) setTimeout(refreshJobChrome, 0);
  }

  function renderOrganizeModal() {
    const body = byId('organize-modal-body');
    if (!body) return;
    const kind = selectedProviderKind() || 'offline_heuristic';
    const offline = kind === 'offline_heuristic';
    const who = providerBadgeLabel(kind);
    const o = state.organize;
    let content;
    let buttons;
    if (state.organizingTasks && state.liveJob) {
      const job = state.liveJob;
      const steps = ['读近 30 天的会话', offline ? '按规则归进各件事' : `${job.providerLabel} 归进各件事、写现状`, '写进任务'];
      content = html`${[
        html`<ol class="org-steps">${steps.map((s, i) => html`<li class="org-step${i < job.stepIdx ? ' is-done' : i === job.stepIdx ? ' is-now' : ''}"><span class="org-num">${i < job.stepIdx ? '✓' : i + 1}</span>${s}</li>`)}</ol>`,
        html`<p class="org-stage">${job.stageLabel}</p><p class="org-clock tnum" id="org-clock">${clockText(job.elapsedMs)}</p>`,
      ]}`;
      buttons = [['stop', '停下', 'btn-secondary'], ['close', '放到后台', 'btn-primary']];
    } else if (o.phase === 'done') {
      content = html`<p class="org-lead">整理好了，一共 ${o.count} 件事</p><p class="muted">用的是 ${o.who}。每件事现在到哪了，在任务页看。</p>`;
      buttons = [['close', '好', 'btn-secondary'], ['tasks', '去任务页看', 'btn-primary']];
    } else if (o.phase === 'error') {
      content = html`<p class="org-lead">这次没整理成</p><p class="warn-text">${o.msg}</p>`;
      buttons = [['settings', '换个 AI', 'btn-secondary'], ['start', '再试一次', 'btn-primary']];
    } else {
      const name = (Object.prototype.hasOwnProperty.call(L.AI_SOURCES, kind) && L.AI_SOURCES[kind].name) || kind;
      const last = state.aiCardsUpdatedAt
        ? `上次整理是 ${L.fmtRelativeMins(state.aiCardsUpdatedAt)}${state.aiCardsProvider ? `，用的 ${providerBadgeLabel(state.aiCardsProvider)}` : ''}，整理出 ${state.aiCardsCount} 件事。`
        : '还没整理过。';
      content = html`${[
        html`<p class="org-lead">${offline ? '按离线规则把' : '让 AI 读'}近 30 天的会话（含今天），归进各件事，写好每件事现在到哪了。</p>`,
        html`<p class="org-ai"><strong>${name}</strong> <span class="tag">${who}</span> <button type="button" class="ghost-link-btn" data-org="settings">换一个</button></p>`,
        html`<p class="muted">${offline ? '不调用 AI，不花额度。' : '会用掉它一点额度。整理时可以关掉这个窗口，好了会告诉你。'}</p><p class="muted">${last}</p>`,
      ]}`;
      buttons = [['close', '取消', 'btn-secondary'], ['start', '开始整理', 'btn-primary']];
    }
    body.innerHTML = html`<div class="org-card">${content}<div class="org-foot">${buttons.map(([a, l, c]) => html`<button type="button" class="btn ${c}" data-org="${a}">${l}</button>`)}</div></div>`;
  }

  const ORGANIZE_ACTIONS = {
    stop: () => { cancelLiveJob(); closeOrganizeModal(); },
    close: () => closeOrganizeModal(),
    tasks: () => { closeOrganizeModal(); switchView('tasks'); },
    settings: () => { closeOrganizeModal(); openSettingsPane('ai'); },
    start: () => { state.organize.phase = 'run'; triggerOrganizeTasksStream(); renderOrganizeModal(); },
  };
  function organizeModalAction(action) {
    if (Object.prototype.hasOwnProperty.call(ORGANIZE_ACTIONS, action)) ORGANIZE_ACTIONS[action]();
  }

  // ---------- layers ----------

  function inTextField(el) {
    if (!el) return false;
    const tag = el.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || !!el.isContentEditable;
  }

  function toggleRecall() {
    if (isOpen('recall-modal')) closeRecall(); else openRecall();
  }
  function openRecall(query) {
    if (hook('memory', 'openRecall')) { call('memory', 'openRecall', query); return; }
    openModalEl(byId('recall-modal'));
    const i = byId('recall-input');
    if (i) i.focus();
  }
  function closeRecall() {
    if (hook('memory', 'closeRecall')) call('memory', 'closeRecall');
    else closeModalEl(byId('recall-modal'));
  }
  function openSettingsPane(pane) {
    if (hook('settings', 'open')) { call('settings', 'open', pane); return; }
    const b = byId('settings-modal-body');
    if (b) b.innerHTML = html`<p class="placeholder-line">设置页面还在准备中。</p>`;
    openModalEl(byId('settings-modal'));
  }
  function closeSettingsPane() {
    if (hook('settings', 'close')) call('settings', 'close');
    else closeModalEl(byId('settings-modal'));
  }
  function closeWelcome() {
    if (hook('settings', 'closeWelcome')) call('settings', 'closeWelcome');
    else closeModalEl(byId('welcome-modal'));
  }
  function closeDrawer() {
    if (hook('drawer', 'close')) { call('drawer', 'close'); return; }
    byId('drawer').hidden = true;
    state.drawer = null;
  }
  const closeLayer = (id) => () => closeModalEl(byId(id));

  // Esc closes the topmost layer, in this order; with none open and the focus
  // outside a text field it goes one level up.
  const ESC_LADDER = [
    [() => isOpen('settings-modal'), closeSettingsPane],
    [() => isOpen('organize-modal'), closeOrganizeModal],
    [farmPanelOpen, closeFarmPanel],
    [() => approvalDeckOpen() && !isOpen('drawer'), closeApprovalDeck],
    [() => isOpen('redact-modal'), closeLayer('redact-modal')],
    [() => isOpen('drawer'), closeDrawer],
    [() => isOpen('deploy-modal'), closeLayer('deploy-modal')],
    [() => isOpen('recall-modal'), closeRecall],
    [() => isOpen('welcome-modal'), closeWelcome],
  ];

  function escapeLadder(target) {
    const step = ESC_LADDER.find(([open]) => open());
    if (step) { step[1](); return true; }
    if (!inTextField(target)) { navUp(); return true; }
    return false;
  }

  const layerOpen = () => ['drawer', 'welcome-modal', 'recall-modal', 'deploy-modal', 'redact-modal'].some(isOpen);

  // ---------- keys ----------

  // With ⌘ or Ctrl (and neither Shift nor Alt).
  const MOD_KEYS = {
    1: () => switchView('today'),
    2: openLiveTasks,
    3: () => switchView('memory'),
    4: () => switchView('fieldguide'),
    5: () => switchView('community'),
    ',': () => openSettingsPane(),
  };
  const REVIEW_KEYS = { y: 'confirm', p: 'prove', n: 'archive' };

  function onKeyDown(e) {
    const mod = e.metaKey || e.ctrlKey;
    const key = e.key;
    if (mod && (key === 'k' || key === 'K')) { e.preventDefault(); toggleRecall(); return; }
    if (mod && !e.shiftKey && !e.altKey) {
      if (Object.prototype.hasOwnProperty.call(MOD_KEYS, key)) { e.preventDefault(); MOD_KEYS[key](); return; }
      if ((key === 'r' || key === 'R') && !inTextField(e.target)) { e.preventDefault(); triggerSync(); return; }
    }
    if (call('fieldguide', 'key', e)) return;
    if (key === 'Escape') { if (escapeLadder(e.target)) e.preventDefault(); return; }
    if (inTextField(e.target)) {
      if (mod && key === 'Enter' && e.target.id === 'recall-input' && hook('memory', 'runRecall')) { e.preventDefault(); call('memory', 'runRecall'); }
      return;
    }
    if (isOpen('settings-modal') || isOpen('organize-modal')) return;
    if (key === '/') { e.preventDefault(); openRecall(); return; }
    if (state.view === 'today' && !layerOpen() && !farmPanelOpen()) {
      if (call('today', 'key', e)) e.preventDefault();
      return;
    }
    const act = REVIEW_KEYS[String(key).toLowerCase()];
    if (state.view === 'memory' && act && !mod && !layerOpen() && hook('memory', 'review')) { e.preventDefault(); call('memory', 'review', null, act); }
  }

  // ---------- clicks ----------

  const closest = (el, sel) => (el && el.closest ? el.closest(sel) : null);
  function toggleIn(key, value) {
    if (!(state[key] instanceof Set)) state[key] = new Set();
    if (state[key].has(value)) state[key].delete(value); else state[key].add(value);
  }

  // The deploy window's scope for a target: the hook is always global; a file
  // goes to the project when a folder is chosen.
  function deployScopeFor(target, projectDir) {
    return target === 'claude_hook' ? 'global' : projectDir ? 'project' : 'global';
  }
  function deployChange(fields) {
    if (!state.deployModal) return;
    Object.assign(state.deployModal, fields);
    call('deploy', 'fetch');
  }

  // Elements marked with a data attribute, in the order the first match wins;
  // each entry takes the matched element and the event.
  const CLICKS = [
    ['[data-open-session]', (el) => call('drawer', 'open', el.dataset.openSession, el.dataset.openEvent || null)],
    ['[data-toggle-subtask]', (el) => { toggleIn('expandedSubtasks', el.dataset.toggleSubtask); renderActiveView(); }],
    ['[data-toggle-pb]', (el) => { toggleIn('expandedPlaybooks', el.dataset.togglePb); renderActiveView(); }],
    ['[data-select-planet]', (el) => { state.selectedPlanetId = el.dataset.selectPlanet; renderActiveView(); renderBreadcrumb(); }],
    ['#drawer-plant [data-plant-judge]', (el) => call('today', 'judge', state.drawerPlant, el.dataset.plantJudge)],
    ['#drawer-plant [data-plant-jump]', () => call('today', 'jump', state.drawerPlant, false)],
    ['[data-kitchen]', (el, e) => call('workshop', 'click', e, el)],
    ['@board', null],
    ['[data-vote-session]', (el) => call('tasks', 'vote', el.dataset.voteSession, el.dataset.voteLabel)],
    ['.nav-item[data-view]', (el) => railItem(el.dataset.view)],
    ['[data-goto]', (el) => switchView(el.dataset.goto)],
    ['[data-crumb]', (el) => crumbGo(el.dataset.crumb)],
    ['[data-open-vitals]', (el) => call('today', 'vitals', el.dataset.openVitals)],
    ['[data-open-attn-all]', () => call('today', 'attention')],
    ['[data-open-contrast-bad]', (el) => openContrast(el.dataset.openContrastBad, el.dataset.openContrastGood)],
    ['[data-close-today-contrast]', () => crumbGo('today-root')],
    ['[data-community-filter]', (el) => { state.communityFilter = el.dataset.communityFilter; renderActiveView(); }],
    ['[data-toggle-planet]', (el) => call('community', 'toggle', el.dataset.togglePlanet)],
    ['@views', null],
    ['[data-deploy-target]', (el) => {
      const target = el.dataset.deployTarget;
      deployChange({ target, scope: deployScopeFor(target, state.deployModal && state.deployModal.projectDir) });
    }],
    ['@layers', null],
    ['[data-org]', (el) => organizeModalAction(el.dataset.org)],
    ['[data-action="sync"]', () => triggerSync()],
    ['[data-action="export-wiki"]', () => exportWiki()],
    ['[data-recall-run]', (el) => call('memory', 'runRecall', el.dataset.recallRun)],
  ];

  // Handlers that may take a click before the shell's own rows, at the rows
  // marked "@…" above; each returns true when it used the click.
  const CLICK_STEPS = {
    '@board': (e) => state.view === 'tasks' && !!call('tasks', 'boardClick', e),
    '@views': (e) => (state.view === 'tasks' && !!call('tasks', 'click', e)) || (state.view === 'memory' && !!call('memory', 'click', e)),
    '@layers': (e) => !!call('drawer', 'click', e) || !!call('settings', 'click', e),
  };

  // Buttons by id, after everything else.
  const BUTTONS = {
    'btn-open-recall': () => openRecall(),
    'recall-close': closeRecall,
    'recall-copy': copyRecallSnippet,
    'btn-open-settings': () => openSettingsPane(),
    'settings-close': closeSettingsPane,
    'btn-pick-mascot': () => openSettingsPane('mascot'),
    'welcome-go': () => call('settings', 'finishWelcome'),
    'welcome-close': closeWelcome,
    'btn-open-deploy-portrait': () => call('deploy', 'open', 'claude_md'),
    'btn-deploy-apply': () => call('deploy', 'apply'),
    'btn-deploy-revert': () => call('deploy', 'revert'),
    'btn-deploy-fallback-global': () => deployChange({ scope: 'global' }),
    'deploy-close': closeLayer('deploy-modal'),
    'deploy-close-foot': closeLayer('deploy-modal'),
    'btn-ai-organize': openOrganizeModal,
    'btn-discover-roles': triggerDiscoverRolesStream,
    'btn-discover-roles-inline': triggerDiscoverRolesStream,
    'btn-tasks-discover-roles': triggerDiscoverRolesStream,
    'btn-cancel-live-job': cancelLiveJob,
    'btn-task-review': () => call('tasks', 'review'),
    'btn-task-review-force': () => call('tasks', 'review', { force: true }),
    'btn-skill-copy': () => call('tasks', 'copySkill'),
    'btn-skill-install': () => call('tasks', 'installSkill'),
    'btn-skill-download': () => call('tasks', 'downloadSkill'),
    'drawer-close': closeDrawer,
    'drawer-copy-id': () => {
      const s = state.drawer && state.drawer.session;
      if (s && s.session_id) copyText(s.session_id, '已复制完整 Zozoz ID');
    },
    'drawer-export': () => call('drawer', 'exportJson'),
    'toast-close': () => { byId('toast').hidden = true; },
    'redact-copy': async () => {
      if (await copyText(state.redactCopyText || '', '已复制脱敏后的短提示')) closeModalEl(byId('redact-modal'));
    },
    'btn-win-close': hideToMascot,
    'btn-win-min': () => postDesktopBridge('minimize'),
    'btn-win-zoom': () => postDesktopBridge('zoom'),
    'web-mascot-dock': showFromMascot,
    'btn-mobile-menu': () => byId('rail').classList.toggle('open'),
  };

  // A dimmed backdrop itself closes its window.
  const BACKDROPS = {
    'organize-modal': closeOrganizeModal,
    'settings-modal': closeSettingsPane,
    'recall-modal': closeRecall,
    'deploy-modal': closeLayer('deploy-modal'),
    'redact-modal': closeLayer('redact-modal'),
  };

  // The rail item of the view already shown goes to that view's top; the task
  // item always opens the live task view.
  function railItem(view) {
    if (view === 'tasks') { openLiveTasks(); return; }
    if (view !== state.view) { switchView(view); return; }
    crumbGo({ today: state.todayContrastOpen ? 'today-root' : 'farm-all', memory: 'memory', fieldguide: 'fieldguide', community: 'community' }[view]);
  }

  function openContrast(badId, goodId) {
    if (isOpen('drawer')) closeDrawer();
    switchView('today');
    call('today', 'contrast', badId || null, goodId || null);
  }

  function onClick(e) {
    const t = e.target;
    hideTip();
    if (farmRec().letterDay && !closest(t, '.fw-letter')) call('today', 'letter', null);
    if (call('fieldguide', 'click', e)) return;
    if (farmPanelOpen() && !closest(t, '.fm-menu, [data-fm-menu]')) closeFarmPanel();
    if (state.view === 'today' && call('today', 'click', e)) return;
    for (const [sel, act] of CLICKS) {
      if (sel.startsWith('@')) {
        if (CLICK_STEPS[sel](e)) return;
        continue;
      }
      const el = closest(t, sel);
      if (el) { act(el, e); return; }
    }
    if (t.classList && t.classList.contains('modal-backdrop') && Object.prototype.hasOwnProperty.call(BACKDROPS, t.id)) {
      BACKDROPS[t.id]();
      return;
    }
    const button = closest(t, 'button[id]');
    if (button && Object.prototype.hasOwnProperty.call(BUTTONS, button.id)) BUTTONS[button.id]();
  }

  // ---------- change events ----------

  // Form controls of the views that the shell routes: by id, or by a data
  // attribute; each takes the changed element.
  const CHANGES = [
    ['#dream-scope-sel', (el) => call('memory', 'load', el.value)],
    ['[data-ai-pick]', (el) => call('settings', 'save', el.dataset.aiPick || el.value)],
    ['#recall-strict', (el) => { state.recallStrict = !!el.checked; }],
    ['#skill-install-target', (el) => { state.skillInstallTarget = el.value; renderActiveView(); }],
    ['#deploy-scope-sel', (el) => deployChange({ scope: el.value })],
    ['#deploy-hook-mode-sel', (el) => deployChange({ mode: el.value })],
    ['#deploy-project-sel', (el) => deployChange({ projectDir: el.value || null, scope: el.value ? 'project' : 'global' })],
  ];

  function onChange(e) {
    for (const [sel, act] of CHANGES) {
      const el = closest(e.target, sel);
      if (el) { act(el); return; }
    }
  }

  async function copyRecallSnippet() {
    const r = state.recallResult;
    if (!r || !r.copy_snippet) return;
    if (!(await copyText(r.copy_snippet, '已复制开工参考锦囊'))) return;
    const query = (byId('recall-input') && byId('recall-input').value.trim()) || state.recallQuery || '';
    apiPost('/api/recall', { query, strict: !!state.recallStrict, collections: ['local'], log_mode: 'manual' }).catch(() => null);
  }

  async function exportWiki() {
    try {
      const r = await apiPost('/api/wiki/export', {});
      showToast(`已导出 ${Number(r.files_written) || 0} 个本地可读 Markdown 文件`);
    } catch (err) { showToast(err.message); }
  }

  function hideToMascot() {
    if (postDesktopBridge('hideToMascot')) return;
    document.querySelector('.app-shell').hidden = true;
    byId('web-mascot-dock').hidden = false;
  }
  function showFromMascot() {
    document.querySelector('.app-shell').hidden = false;
    byId('web-mascot-dock').hidden = true;
  }

  // ---------- tooltips, scrolling, window drag ----------

  function placeTip(x, y) {
    const tip = byId('ov-tip');
    const r = tip.getBoundingClientRect();
    let left = x + 12;
    let top = y - 12 - r.height;
    if (top < 10) top = y + 16;
    left = Math.min(Math.max(10, left), window.innerWidth - r.width - 10);
    top = Math.min(Math.max(10, top), window.innerHeight - r.height - 10);
    tip.style.left = `${left}px`;
    tip.style.top = `${top}px`;
  }
  function showTip(el, x, y) {
    const tip = byId('ov-tip');
    tip.textContent = el.getAttribute('data-tip') || '';
    if (!tip.textContent) { hideTip(); return; }
    tip.hidden = false;
    placeTip(x, y);
  }
  function hideTip() { const t = byId('ov-tip'); if (t) t.hidden = true; }

  // The shell's tips that name a shortcut, in this platform's keys.
  const KEY_TIPS = [
    ['btn-win-close', (w) => `收起为桌宠 (${w.foldKey})`],
    ['btn-win-min', (w) => `最小化 (${w.minimizeKey})`],
    ['btn-open-recall', (w) => `查记忆（${w.recallKey}）`],
    ['btn-open-settings', (w) => `设置（${w.settingsKey}）`],
  ];

  function wireTooltips() {
    for (const [id, tip] of KEY_TIPS) {
      const el = byId(id);
      if (el) el.setAttribute('data-tip', tip(L.WORDS));
    }
    document.addEventListener('pointermove', (e) => {
      const el = closest(e.target, '[data-tip]');
      if (el) showTip(el, e.clientX, e.clientY); else hideTip();
    }, { passive: true });
    document.addEventListener('focusin', (e) => {
      const el = closest(e.target, '[data-tip]');
      if (!el) return;
      const r = el.getBoundingClientRect();
      showTip(el, r.left, r.top);
    });
    document.addEventListener('focusout', hideTip);
  }

  function wireScrolling() {
    document.addEventListener('scroll', (e) => {
      const el = e.target === document ? document.documentElement : e.target;
      if (!el || !el.classList) return;
      el.classList.add('is-scrolling');
      clearTimeout(el.__qmScrollTimer);
      el.__qmScrollTimer = setTimeout(() => el.classList.remove('is-scrolling'), 780);
      if (el.id === 'stage') document.querySelector('.topbar').classList.toggle('is-scrolled', el.scrollTop > 4);
    }, { capture: true, passive: true });
  }

  function wireWindowDrag() {
    document.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      if (!closest(e.target, '.topbar, [data-window-drag]')) return;
      if (closest(e.target, 'button, select, input, textarea, a')) return;
      postDesktopBridge('drag');
    });
  }

  // ---------- desktop hooks ----------

  const DESKTOP_ACTIONS = {
    recall: () => openRecall(),
    settings: () => openSettingsPane(),
    sync: () => triggerSync(),
    'goto:today': () => switchView('today'),
    'goto:memory': () => switchView('memory'),
    'goto:fieldguide': () => switchView('fieldguide'),
    'goto:community': () => switchView('community'),
    'goto:tasks': openLiveTasks,
    'goto:fieldguide:atlas': () => { call('fieldguide', 'setSubView', 'atlas'); switchView('fieldguide'); },
    'goto:fieldguide:traces': () => { call('fieldguide', 'setSubView', 'traces'); switchView('fieldguide'); },
  };

  function loadCatchup(force) {
    const load = hook('today', 'catchup');
    if (load) Promise.resolve().then(() => load({ force })).catch(() => null);
  }
  function onReturnedFromAway(minutes) {
    const n = Number(minutes);
    const m = Math.max(1, Math.round(Number.isFinite(n) && n > 0 ? n : 10));
    if (state.catchup) { state.catchup.mode = 'expanded'; state.catchup.awayMinutes = m; }
    if (state.view !== 'today' && !harvestDeckOpen() && !approvalDeckOpen()) switchView('today');
    loadCatchup(true);
  }
  function openCatchup(minutes) {
    const c = state.catchup;
    const n = Number(minutes);
    const m = Number.isFinite(n) && n > 0 ? n : (c && c.awayMinutes) || 0;
    if (c) {
      if (m > 0) c.awayMinutes = m;
      c.mode = 'expanded';
    }
    postDesktopBridge('clearReturnBadge');
    if (state.view !== 'today') switchView('today');
    else call('today', 'catchupUI');
    loadCatchup(!(c && c.brief) || m > 0);
  }

  // ---------- the other views' files ----------

  // The page opens with the shell's and the farm's files, and the task
  // page's script, through which the shell's first loads go. The other
  // views' style sheets (disabled in index.html, each at its place in the
  // cascade) and scripts (typed text/x-later there, in page order) are
  // attached once the farm is drawn. The shell's key, click and change
  // handlers and navigation requests are wired only when those scripts have
  // run; the desktop's actions, and the clicks and keys the user makes
  // once the cover is gone (holdInput), wait for them, so every hook and
  // contract global is in place before anything the user does reaches it.
  const VIEWS_AT_LATEST_MS = 1500;
  let viewsIn = null;
  let viewsReady = false;
  const viewsWaiting = [];
  // Runs `f` now when the other views are in, else as soon as they are.
  function afterViews(f) {
    if (viewsReady) f(); else viewsWaiting.push(f);
  }
  function otherViews() {
    if (viewsIn) return viewsIn;
    for (const link of document.querySelectorAll('link[rel="stylesheet"][disabled]')) link.disabled = false;
    const scripts = [...document.querySelectorAll('script[type="text/x-later"]')].map((held) => new Promise((resolve) => {
      const s = document.createElement('script');
      s.src = held.getAttribute('src');
      s.async = false;
      s.onload = resolve;
      s.onerror = resolve;
      held.replaceWith(s);
    }));
    viewsIn = Promise.all(scripts).then(() => {
      call('fieldguide', 'init', {
        switchView,
        showToast,
        openSessionDrawer: (...a) => call('drawer', 'open', ...a),
        openSettings: (...a) => openSettingsPane(...a),
        renderSettings: () => call('settings', 'render'),
        selectedProvider: selectedProviderKind,
        onBadgeUpdate: () => { updateChromeCounters(); if (state.view === 'tasks') renderActiveView(); },
        onSubViewChange: renderBreadcrumb,
        onPlaybookChanged: () => loadAllData({ silent: true }).catch(() => null),
      });
      document.addEventListener('keydown', onKeyDown);
      document.addEventListener('click', onClick);
      document.addEventListener('change', onChange);
      listenForNavigation();
      viewsReady = true;
      for (const f of viewsWaiting.splice(0)) f();
    });
    return viewsIn;
  }

  // ---------- input while the other views come in ----------

  // From the moment the cover goes until the other views' scripts are in,
  // the user's clicks and keys are caught at the window, ahead of every
  // listener, and played again in the order they came, each once, when the
  // scripts are in: most of what they open (the drawer, the workshop,
  // recall, settings) lives in those scripts. Only the browser's own events
  // are caught, and the played ones are the page's, so none is held twice;
  // a shortcut the shell takes keeps the browser from acting on it now.
  const HELD_INPUT = ['click', 'keydown', 'keyup'];

  function shellShortcut(e) {
    if (e.type !== 'keydown') return false;
    const key = e.key;
    const mod = e.metaKey || e.ctrlKey;
    if (mod && (key === 'k' || key === 'K')) return true;
    if (mod && !e.shiftKey && !e.altKey) {
      if (Object.prototype.hasOwnProperty.call(MOD_KEYS, key)) return true;
      if ((key === 'r' || key === 'R') && !inTextField(e.target)) return true;
    }
    return key === '/' && !inTextField(e.target);
  }

  // What finds a clicked element again once it is drawn anew: the nearest
  // element (itself or above) with an id or data attributes, and those,
  // leaving out the ones that only say how it looks now.
  const NOT_KEYS = ['data-tip', 'data-state', 'data-view-state', 'data-slot'];
  function elementKey(el) {
    for (let at = el instanceof Element ? el : null; at; at = at.parentElement) {
      if (at.id) return { at, sel: '#' + CSS.escape(at.id) };
      const names = at.getAttributeNames().filter((n) => n.startsWith('data-') && !NOT_KEYS.includes(n));
      if (names.length) return { at, sel: CSS.escape(at.localName) + names.map((n) => `[${CSS.escape(n)}="${CSS.escape(at.getAttribute(n))}"]`).join('') };
    }
    return null;
  }
  // The element with that key in the page now (the one under the pointer
  // if several are, else the first one shown), or null.
  function elementAgain(key, x, y) {
    if (!key) return null;
    if (key.at.isConnected) return key.at;
    const found = [...document.querySelectorAll(key.sel)];
    const hit = document.elementFromPoint(x, y);
    return found.find((el) => hit && el.contains(hit)) || found.find((el) => el.getClientRects().length > 0) || null;
  }

  const printable = (e) => !e.ctrlKey && !e.metaKey && !e.altKey && typeof e.key === 'string' && [...e.key].length === 1;
  // Types `text` at the caret of a text field as the browser would have.
  function typeInto(el, text) {
    if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) || el.readOnly || el.disabled) return;
    try {
      el.setRangeText(text, el.selectionStart, el.selectionEnd, 'end');
    } catch (_) { return; /* a field without a caret */ }
    el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: text }));
  }
  // Applies an edit key (Backspace, Delete, an arrow, Home, End) to a text
  // field as the browser would have: a deletion or a caret move at the caret.
  function editInto(el, e) {
    if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) || el.readOnly || el.disabled || e.ctrlKey || e.metaKey || e.altKey) return;
    let field;
    try {
      field = { value: el.value, start: el.selectionStart, end: el.selectionEnd, direction: el.selectionDirection };
    } catch (_) { return; /* a field without a caret */ }
    if (field.start === null) return;
    const next = L.fieldKey(field, e.key, { shift: e.shiftKey, multiline: el instanceof HTMLTextAreaElement });
    if (!next) return;
    if (next.cut) el.setRangeText('', next.cut[0], next.cut[1], 'start');
    el.setSelectionRange(next.start, next.end, next.direction);
    if (next.cut) el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: e.key === 'Delete' ? 'deleteContentForward' : 'deleteContentBackward' }));
  }

  // The same input again. A key made in a text field goes to that field
  // (the browser typed it there already); any other goes to what has the
  // focus now, since an input before it may have opened a field, and a
  // printable one is typed into that field, an edit key applied to it. A
  // click goes to its element or, when that was drawn anew, to the element
  // with its key in the new drawing; with none there it is dropped, never
  // sent to whatever now stands under the pointer, and so is a click on a
  // control disabled by now, which a real click could not use.
  function replayInput(e, key) {
    const base = { bubbles: true, cancelable: true, composed: true, view: window, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey };
    if (e.type !== 'click') {
      const typed = inTextField(e.target);
      const at = typed && e.target.isConnected ? e.target : document.activeElement || document.body;
      const acted = !at.dispatchEvent(new KeyboardEvent(e.type, { ...base, key: e.key, code: e.code, location: e.location, repeat: e.repeat }));
      if (e.type === 'keydown' && !typed && !acted) {
        if (printable(e)) typeInto(document.activeElement, e.key);
        else editInto(document.activeElement, e);
      }
      return;
    }
    let at = e.target;
    let x = e.clientX;
    let y = e.clientY;
    if (!(at instanceof Element) || !at.isConnected) {
      at = elementAgain(key, x, y);
      if (!at) return;
      const r = at.getBoundingClientRect();
      if (!(x >= r.left && x < r.right && y >= r.top && y < r.bottom)) { x = r.left + r.width / 2; y = r.top + r.height / 2; }
    }
    const control = at.closest('button, input, select, textarea, option, optgroup');
    if ((control && control.matches(':disabled')) || at.closest('[aria-disabled="true"]')) return;
    at.dispatchEvent(new MouseEvent('click', { ...base, detail: e.detail, screenX: e.screenX, screenY: e.screenY, clientX: x, clientY: y, button: e.button, buttons: e.buttons }));
  }

  function holdInput() {
    if (viewsReady) return;
    const hold = (e) => {
      if (!e.isTrusted || viewsReady) return;
      e.stopImmediatePropagation();
      if (e.type === 'click' || shellShortcut(e)) e.preventDefault();
      const key = e.type === 'click' ? elementKey(e.target) : null;
      afterViews(() => replayInput(e, key));
    };
    for (const type of HELD_INPUT) window.addEventListener(type, hold, true);
    afterViews(() => { for (const type of HELD_INPUT) window.removeEventListener(type, hold, true); });
  }

  // ---------- navigation requests and boot ----------

  function followOpenView(rawValue) {
    let req = rawValue;
    try { const v = JSON.parse(rawValue); if (v && typeof v === 'object') req = v; } catch (_) { /* plain view name */ }
    if (req && typeof req === 'object') {
      if (req.view === 'fieldguide' && req.caseId && hook('fieldguide', 'openCase')) {
        switchView('fieldguide');
        call('fieldguide', 'openCase', String(req.caseId));
        return;
      }
      req = req.view;
    }
    if (req === 'tasks') openLiveTasks();
    else if (VIEWS.includes(req)) switchView(req);
  }

  const navPending = () => location.hash === '#fieldguide' || lsGet(LS_OPEN_VIEW) !== null;

  function consumeNavRequest() {
    if (location.hash === '#fieldguide') {
      history.replaceState(null, '', location.pathname + location.search);
      switchView('fieldguide');
      return;
    }
    const pending = lsGet(LS_OPEN_VIEW);
    if (pending !== null) { lsDel(LS_OPEN_VIEW); followOpenView(pending); }
  }

  function listenForNavigation() {
    window.addEventListener('hashchange', consumeNavRequest);
    window.addEventListener('focus', consumeNavRequest);
    window.addEventListener('storage', (e) => { if (e.key === LS_OPEN_VIEW && e.newValue !== null) consumeNavRequest(); });
    if (typeof BroadcastChannel !== 'function') return;
    try {
      const ch = new BroadcastChannel('qm_nav');
      ch.onmessage = (e) => {
        const d = e.data || {};
        if (d.type !== 'goto' || d.view !== 'fieldguide') return;
        switchView('fieldguide');
        if (d.caseId) call('fieldguide', 'openCase', String(d.caseId));
      };
    } catch (_) { /* no channel */ }
  }

  function periodicReload() {
    if (state.busy || state.organizingTasks || state.discoveringRoles || harvestDeckOpen() || approvalDeckOpen()) return;
    loadAllData({ silent: true }).catch(() => null);
    if (document.hidden && call('fieldguide', 'reviewDue')) call('fieldguide', 'runReview', { trigger: 'idle' });
  }

  // The first-run window, once per page, as soon as the settings are read.
  let firstRunOffered = false;
  function offerFirstRun() {
    if (firstRunOffered || !state.settingsRead || (state.ui && state.ui.first_week)) return;
    if (!hook('settings', 'openWelcome')) return;
    firstRunOffered = true;
    call('settings', 'openWelcome');
  }

  // The boot cover goes once: as soon as the farm is drawn with its data,
  // else when boot has done everything else (a failed load, a navigation
  // request to follow first). Two frames later the desktop app drops its
  // own cover.
  let coverUp = true;
  function leaveCover() {
    if (!coverUp) return;
    coverUp = false;
    const splash = byId('boot-splash');
    if (splash) {
      splash.classList.add('is-done');
      setTimeout(() => splash.remove(), 300);
    }
    holdInput();
    requestAnimationFrame(() => requestAnimationFrame(() => postDesktopBridge('firstFrame')));
  }

  async function loadOrToast() {
    try {
      await loadAllData();
      return true;
    } catch (err) {
      renderActiveView();
      showToast('连接本地服务失败：' + err.message);
      return false;
    }
  }

  // A new link pasted into the tab (api.js took its token): load again.
  async function onNewToken() {
    loading = true;
    renderActiveView();
    if (await loadOrToast()) {
      loadCatchup(false);
      offerFirstRun();
    }
  }

  async function boot() {
    const stored = lsGet(LS_MASCOT);
    state.mascot = Object.prototype.hasOwnProperty.call(MASCOTS, stored) ? stored : 'farmer';
    const g = window.__QM_RETURN_IDLE_MIN;
    const idle = Number(lsGet(LS_IDLE));
    state.returnIdleMin = typeof g === 'number' && Number.isFinite(g) ? g : lsGet(LS_IDLE) !== null && Number.isFinite(idle) ? Math.max(0, idle) : 10;
    setMascot(state.mascot, true);
    window.addEventListener('quillmere-token', onNewToken);
    wireTooltips();
    wireScrolling();
    wireWindowDrag();
    renderBreadcrumb();
    renderActiveView();
    // Should the farm's board be slow, the other views do not wait for it.
    setTimeout(otherViews, VIEWS_AT_LATEST_MS);
    await loadOrToast();
    consumeNavRequest();
    loadCatchup(false);
    offerFirstRun();
    setInterval(periodicReload, 30 * 60 * 1000);
    leaveCover();
    state.booted = true;
  }

  document.addEventListener('DOMContentLoaded', boot, { once: true });

  // ---------- what the views and the desktop app see ----------

  window.state = state;
  window.viewState = viewState;
  window.MASCOTS = MASCOTS;
  window.SPRITES = SPRITES;
  window.VERDICT_META = VERDICT_META;
  window.AGENT_NAME = AGENT_NAME;
  window.AGENT_DOT_COLOR = AGENT_DOT_COLOR;
  window.WELCOME_SCENE_SVG = WELCOME_SCENE_SVG;

  window.byId = byId;
  window.esc = esc;
  window.fmtTime = fmtTime;
  window.prefersReducedMotion = prefersReducedMotion;
  window.openModalEl = openModalEl;
  window.closeModalEl = closeModalEl;
  window.showToast = showToast;
  window.copyText = copyText;
  window.postDesktopBridge = postDesktopBridge;
  window.providerBadgeLabel = providerBadgeLabel;
  window.verdictSourceLabel = verdictSourceLabel;
  window.tokenSourceLabel = tokenSourceLabel;
  window.fmtShortRefId = fmtShortRefId;
  window.agentBadgeHtml = agentBadgeHtml;
  window.getDailyReviewCount = getDailyReviewCount;
  window.bumpDailyReviewCount = bumpDailyReviewCount;
  window.setMascot = setMascot;
  window.switchView = switchView;
  window.renderActiveView = renderActiveView;
  window.renderBreadcrumb = renderBreadcrumb;
  window.crumbGo = crumbGo;
  window.navUp = navUp;
  window.openLiveTasks = openLiveTasks;
  window.updateChromeCounters = updateChromeCounters;
  window.computeMemoryStages = computeMemoryStages;
  window.loadAllData = loadAllData;
  window.renderRailAvatar = renderRailAvatar;

  window.renderSessionStripSvg = renderSessionStripSvg;
  window.renderContrastReviewHtml = renderContrastReviewHtml;
  window.renderFarmLoadingScene = renderFarmLoadingScene;
  window.renderFarmMiniLoading = renderFarmMiniLoading;
  window.renderOrganizeLoadingPanel = renderOrganizeLoadingPanel;

  window.triggerSync = triggerSync;
  window.triggerOrganizeTasksStream = triggerOrganizeTasksStream;
  window.triggerDiscoverRolesStream = triggerDiscoverRolesStream;
  window.cancelLiveJob = cancelLiveJob;
  window.updateLiveJobClock = updateLiveJobClock;
  window.showLiveStreamBar = showLiveStreamBar;
  window.hideLiveStreamBar = hideLiveStreamBar;
  window.openOrganizeModal = openOrganizeModal;
  window.closeOrganizeModal = closeOrganizeModal;
  window.renderOrganizeModal = renderOrganizeModal;
  window.organizeModalAction = organizeModalAction;
  window.syncOrganizeChrome = syncOrganizeChrome;

  window.__ihSetMascot = (kind) => setMascot(kind, false);
  window.__ihDesktopAction = (action) => {
    if (Object.prototype.hasOwnProperty.call(DESKTOP_ACTIONS, action)) afterViews(DESKTOP_ACTIONS[action]);
  };
  window.__ihOnReturnedFromAway = onReturnedFromAway;
  window.__ihOpenCatchup = openCatchup;
})();
