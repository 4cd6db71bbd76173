// The page shell: the one application state, the five views, breadcrumb and
// the Esc ladder, keys, one delegated click handler, the shared data loads
// and their counters, the desktop bridge, the long jobs (scan, AI organising,
// role discovery) with the activity bar, and boot. View scripts meet it
// through the globals below and `state`.
//
// Every value that comes from a session, an AI answer or a file is escaped
// (`esc`) or set as text; tips and toasts use textContent.
'use strict';

const L = window.QuillmereLogic;
const esc = L.escHtml;
const byId = (id) => document.getElementById(id);
const fn = (name) => (typeof window[name] === 'function' ? window[name] : null);
const FG = () => window.QuillmereFieldGuide || null;

const VIEWS = ['today', 'tasks', 'memory', 'fieldguide', 'community'];
const VIEW_TITLE = { today: '农场', tasks: '任务', memory: '记忆', fieldguide: '博物手账', community: '社区' };

const state = {
  view: 'today',
  mascot: 'farmer',
  joinedPlanets: [], communityFilter: 'all', selectedPlanetId: null,
  overview: null, homeAtlas: null, todayData: null, memoryOverview: null, memoryLoadFailed: false, playbooks: [],
  tasks: [], tasksMode: 'auto', effectiveTasksMode: 'auto', aiCardsCount: 0, aiCardsUpdatedAt: null, aiCardsProvider: '', tasksWindowDays: 30,
  todayWindowDays: 7,
  farm: { data: null, error: '', mode: 'task', window: 7, sort: 't', deck: null, skipped: new Set(), letter: null, panelOpen: false },
  board: { data: null, error: '', dayLimit: 5, deck: null },
  tasksStale: false, todayContrastOpen: false, todayContrastPair: null, todayContrastLoading: false, activeRoleFilter: null,
  selectedTaskId: null, taskLive: false, tasksRightTab: 'detail', activeTaskDetail: null,
  organizingTasks: false, discoveringRoles: false, liveJob: null, organize: { phase: 'idle', msg: '', count: 0, who: '' },
  memoryDeckFilter: 'summary', dream: null, showFullPortrait: false, expandedPlaybooks: new Set(),
  providers: [], aiProvider: null, settingsPane: 'ai', ui: {}, settingsRead: false, welcome: null, farmerLevel: 1, lastIngestReport: null, busy: false,
  recallQuery: '', recallStrict: false, recallResult: null, redactCopyText: '',
  deployModal: null, drawer: null, drawerToken: 0, drawerPlant: null,
  catchup: { brief: null, loading: false, error: '', mode: 'strip', focus: 0, awayMinutes: 0, token: 0 },
  returnIdleMin: 10,
  toastTimer: null,
  // Shell-only: what each load answered, so a view without its script still
  // says in one line why it is empty.
  loading: true,
  loadErrors: {},
};

const MASCOT_INFO = {
  farmer: ['稻草帽农夫', '田园守护者'], shiba: ['像素柴犬', '踩坑哨兵'], cat: ['像素黑猫', '深夜排错搭档'], bot: ['像素小机', '终端极客搭档'],
};
const MASCOTS = Object.fromEntries(Object.entries(MASCOT_INFO).map(([k, [name, role]]) => [k, { name, role, svg: L.mascotSvg(k) }]));
const px = (w, h, body) => `<svg viewBox="0 0 ${w} ${h}" width="${w * 2}" height="${h * 2}" shape-rendering="crispEdges" aria-hidden="true">${body}</svg>`;
const SPRITES = {
  farmhouse: px(10, 10, '<path fill="#C84B24" d="M1 4h8v1H1zM2 3h6v1H2zM3 2h4v1H3z"/><path fill="#F3E2B8" d="M2 5h6v4H2z"/><path fill="#6B4423" d="M4 6h2v3H4z"/>'),
  farmer: L.mascotSvg('farmer'),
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
const WELCOME_SCENE_SVG = '<svg viewBox="0 0 320 72" width="320" height="72" shape-rendering="crispEdges" aria-hidden="true"><rect width="320" height="72" fill="#F8E4B8"/><path fill="#7DB35A" d="M0 44h320v28H0z"/><path fill="#5E9B4A" d="M0 56h320v16H0z"/><path fill="#E8D7B5" d="M150 44h20v28h-20z"/><circle cx="270" cy="18" r="9" fill="#F9D562"/></svg>';

const LS_MASCOT = 'inkhollow-v2-mascot';
const LS_REVIEWED = 'quillmere-reviewed-daily';
const LS_OPEN_VIEW = 'qm_open_view';
const LS_IDLE = 'qm_return_idle_min';

function lsGet(k) { try { return localStorage.getItem(k); } catch (_) { return null; } }
function lsSet(k, v) { try { localStorage.setItem(k, v); } catch (_) { /* storage full or off */ } }
function lsDel(k) { try { localStorage.removeItem(k); } catch (_) { /* storage off */ } }

// ---------- small globals ----------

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
  clearTimeout(state.toastTimer);
  state.toastTimer = setTimeout(() => { t.hidden = true; }, 4200);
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
  return (L.AI_SOURCES[kind] && L.AI_SOURCES[kind].label) || String(kind);
}
function verdictSourceLabel(src) { return src === 'human' || src === 'local_human' ? '人工' : src === 'llm' ? 'LLM' : '规则'; }
function tokenSourceLabel(src) { return { usage: '真实 usage', mixed: '混合 usage', estimated: '估算' }[src] || '无用量'; }
function fmtShortRefId(rawId, shortId) {
  const s = String(shortId || '').replace(/^#+/, '');
  if (s) return '#' + s;
  const raw = String(rawId || '');
  if (!raw) return '#?';
  return '#' + Array.from(raw.slice(raw.lastIndexOf(':') + 1)).slice(0, 6).join('');
}
function agentBadgeHtml(agentId) {
  const id = String(agentId || '');
  if (Object.prototype.hasOwnProperty.call(AGENT_NAME, id)) {
    const n = esc(AGENT_NAME[id]);
    return `<span class="ag-logo ag-${esc(id)}" role="img" aria-label="${n}" data-tip="${n}"></span>`;
  }
  return `<span class="ov-ag-badge">${esc(id || 'Agent')}</span>`;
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
  const k = MASCOTS[kind] ? kind : 'farmer';
  state.mascot = k;
  lsSet(LS_MASCOT, k);
  if (syncNative) postDesktopBridge('setMascot', { mascot: k });
  renderRailAvatar();
  const dock = byId('web-mascot-sprite');
  if (dock) dock.innerHTML = MASCOTS[k].svg;
  if (isOpen('welcome-modal') && fn('renderWelcome')) fn('renderWelcome')();
  if (isOpen('settings-modal') && fn('renderSettings')) fn('renderSettings')();
}
function renderRailAvatar() {
  const b = byId('btn-pick-mascot');
  if (b) {
    b.innerHTML = MASCOTS[state.mascot].svg;
    b.setAttribute('data-tip', `${MASCOTS[state.mascot].name} · Lv.${state.farmerLevel}`);
  }
}
function selectedProviderKind() {
  if (fn('selectedProvider')) return fn('selectedProvider')();
  return L.pickProvider(state.providers, state.aiProvider);
}

// ---------- shared renderers ----------

function renderSessionStripSvg(session, options) {
  const bins = L.mapStripBins(session && session.strip);
  const n = bins.length;
  if (!n) return '';
  const o = options || {};
  if (o.compact) {
    const w = Math.max(120, n * 3.2);
    let body = `<line x1="0" y1="40" x2="${w}" y2="40" stroke="var(--border-soft)" stroke-width="1"/>`;
    bins.forEach((b, i) => {
      const x = i * 3.2;
      if (b.isIdle) body += `<rect x="${x}" y="38" width="2.4" height="2" fill="var(--idle)"/>`;
      else {
        const h = Math.max(3, Math.round(b.height * 0.56));
        body += `<rect x="${x}" y="${40 - h}" width="2.4" height="${h}" rx="1.4" fill="${b.fill}" fill-opacity="${b.opacity}"${b.opacity < 1 ? ` stroke="${b.fill}" stroke-width="0.4"` : ''}/>`;
      }
    });
    return `<svg class="strip-svg is-compact" viewBox="0 0 ${w} 44" preserveAspectRatio="none" aria-hidden="true">${body}</svg>`;
  }
  let body = '';
  bins.forEach((b, i) => {
    body += `<g data-tip="${esc(b.tip)}"><rect x="${i}" y="0" width="1" height="40" fill="transparent"/><rect x="${i + 0.14}" y="${40 - b.height}" width="0.72" height="${b.height}" fill="${b.fill}" fill-opacity="${b.opacity}"/></g>`;
  });
  return `<svg class="strip-svg" viewBox="0 0 ${n} 40" preserveAspectRatio="none">${body}</svg>`;
}


const CARD_STATUS_WORD = (status) => (status === 'candidate' ? '候选' : status === 'proven' ? '金星已证实' : '已采纳');
const groupNum = (n) => Math.max(0, Number(n) || 0).toLocaleString('en-US');

// "坎坷 vs 较顺": two sessions side by side. Every value is escaped.
function renderContrastReviewHtml(pair, options) {
  const p = pair || {};
  const bad = p.bad;
  const good = p.good;
  if (!bad || !good) return '';
  const o = options || {};
  const cell = (side, key, extra) => {
    const v = `${groupNum(side[key])}${key === 'human_msgs' ? ' 句' : ''}`;
    const small = extra && Number(side[extra]) ? ` <small>${extra === 'queued_msgs' ? '插话' : '报错'} ${groupNum(side[extra])}</small>` : '';
    return `<td class="tnum">${esc(v)}${small}</td>`;
  };
  const rows = [
    ['你说的', 'human_msgs', 'queued_msgs'], ['纠偏', 'corr_count'], ['打断（Esc）', 'intr_count'], ['工具调用', 'tool_calls', 'tool_errors'],
  ].map(([label, key, extra]) => `<tr>${cell(bad, key, extra)}<th scope="row">${esc(label)}</th>${cell(good, key, extra)}</tr>`).join('') +
    `<tr><td class="tnum">${esc(L.fmtSpan(bad.span_hours))}</td><th scope="row">前后跨度</th><td class="tnum">${esc(L.fmtSpan(good.span_hours))}</td></tr>`;
  const analysis = p.analysis || {};
  const aiRows = analysis.status === 'ready' && Array.isArray(analysis.rows)
    ? `<tbody class="cr-ai"><tr><th colspan="3"><span class="ov-chip is-ai">AI 对照</span></th></tr>${analysis.rows.map((r) => `<tr><td>${esc(r.bad_text)}</td><th scope="row">${esc(r.dimension)}</th><td>${esc(r.good_text)}</td></tr>`).join('')}</tbody>`
    : '';
  const moment = (pin) => {
    let head = `第 ${Number(pin.msg_index) || 0} 句`;
    if (/^(interrupt|intr|esc)/.test(String(pin.kind || ''))) head += '后';
    if (pin.kind === 'queued' && !String(pin.label || '').includes('插话')) head += ' · 插话';
    if (pin.label) head += ' · ' + pin.label;
    return `<li><button type="button" class="cr-moment" data-open-session="${esc(pin.session_id || '')}" data-open-event="${esc(pin.event_id ?? '')}"><span class="cr-moment-head">${esc(head)}</span> <span class="cr-quote">${esc(pin.quote || '')}</span></button></li>`;
  };
  const column = (side) => {
    const pins = Array.isArray(side.pins) ? side.pins : [];
    const opening = !pins.some((x) => x && x.kind === 'first') && side.title ? `<p class="cr-open">「${esc(side.title)}」</p>` : '';
    return `<div class="cr-col"><div class="cr-col-head"><span class="tag ${esc(side.quality_class || '')}">${esc(side.quality_label || '')}</span> ${agentBadgeHtml(side.agent_id)} <span class="muted">${esc(side.start_label || '')} → ${esc(side.end_label || '')}</span> <button type="button" class="ghost-link-btn" data-open-session="${esc(side.session_id || '')}">看原对话 →</button></div>` +
      `${opening}<p class="muted cr-dir">${esc(side.display_dir || '')}</p>${renderSessionStripSvg(side)}<ol class="cr-moments">${pins.map((pin) => moment(Object.assign({ session_id: side.session_id }, pin))).join('')}</ol></div>`;
  };
  const lessons = Array.isArray(analysis.lessons) && analysis.lessons.length
    ? `<section class="cr-lessons"><h4>可以学到什么 <span class="ov-chip is-ai">AI 对照提炼</span></h4><ul>${analysis.lessons.map((l) => `<li><strong>${esc(l.title)}</strong> ${esc(l.detail)}${l.card ? `<div class="muted">已在记忆库：${esc(l.card.title)}（${esc(CARD_STATUS_WORD(l.card.status))}）</div>` : ''}</li>`).join('')}</ul></section>`
    : '';
  const legend = '<div class="cr-legend"><span>你打字</span><span style="opacity:.45">插话</span><span>纠偏</span><span>打断（Esc）</span><span style="opacity:.72">工具报错</span><span>Agent 在干活</span></div>';
  return `<div class="contrast-review">${o.back ? '<button type="button" class="ghost-link-btn" data-close-today-contrast>← 回到农场</button>' : ''}` +
    `<h3>${esc(p.headline || '一条坎坷，一条较顺：差在哪里？')} <span class="ov-chip is-real">实测</span> <span class="ov-chip is-rough">纠偏是关键词粗估</span></h3>` +
    `${p.subtitle ? `<p class="muted">${esc(p.subtitle)}</p>` : ''}<table class="cr-table"><tbody>${rows}</tbody>${aiRows}</table>` +
    `<div class="cr-cols">${column(bad)}${column(good)}</div>${legend}${p.caveat ? `<p class="muted cr-caveat">${esc(p.caveat)}</p>` : ''}${lessons}</div>`;
}

function renderFarmMiniLoading(title, sub) {
  return `<div class="farm-mini-loading"><span class="mini-mascot">${MASCOTS[state.mascot].svg}</span><div><div class="mini-title">${esc(title)}</div>${sub ? `<div class="muted">${esc(sub)}</div>` : ''}</div></div>`;
}

function renderFarmLoadingScene(options) {
  const o = options || {};
  const steps = o.steps || ['收集近期轨迹', 'AI 按目标梳理', '生成总览与体检'];
  const step = Math.max(0, Math.min(2, Number(o.step) || 0));
  const clockId = o.clockId || 'qm-live-job-clock';
  const pct = [28, 66, 92][step];
  const plots = steps.map((_, i) => `<span class="ls-plot">${i < step ? SPRITES.star : i === step ? SPRITES.crop : SPRITES.sprout}</span>`).join('');
  const pills = steps.map((s, i) => `<li class="ls-step${i < step ? ' is-done' : i === step ? ' is-now' : ''}"><span class="ls-num">${i < step ? '✓' : i + 1}</span>${esc(s)}</li>`).join('');
  return `<div class="farm-loading-scene"><div class="ls-row"><span class="ls-mascot">${MASCOTS[state.mascot].svg}</span>${plots}</div>` +
    `<div class="ls-stage">${esc(o.stage || '正在整理牧场收获…')}</div><div class="ls-clock tnum" id="${esc(clockId)}">0.0s</div>` +
    `<div class="ls-bar"><div class="ls-bar-inner" style="width:${pct}%"></div></div><ol class="ls-steps">${pills}</ol>` +
    (o.cancel ? '<button type="button" class="btn btn-sm btn-secondary" id="btn-cancel-live-job">取消</button>' : '') + '</div>';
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

// The one line a view shows while its own script or its route is not there.
function placeholderLine(view) {
  const sources = { today: '/api/farm', tasks: '/api/tasks', memory: '/api/memory/overview', fieldguide: '/api/review/daily', community: null };
  if (view === 'community') return 'Zozoz 星球还在筹备，以后上线。';
  const path = sources[view];
  const err = state.loadErrors[path] || state.loadErrors['*'];
  if (state.loading && !err) return `正在加载${VIEW_TITLE[view]}…`;
  if (err && err === window.QM_TOKEN_HINT) return err;
  if (err) return `${VIEW_TITLE[view]}暂时打不开：${err}`;
  return `${VIEW_TITLE[view]}页面还在准备中。`;
}

function renderPlaceholder(view) {
  const pane = byId('view-' + view);
  if (!pane) return;
  pane.innerHTML = `<div class="empty-box view-placeholder" data-view-state="${esc(view)}"><p class="placeholder-line">${esc(placeholderLine(view))}</p></div>`;
}

const VIEW_RENDERERS = {
  today: () => (fn('renderTodayView') ? fn('renderTodayView')() : renderPlaceholder('today')),
  tasks: () => (fn('renderTasksView') ? fn('renderTasksView')() : renderPlaceholder('tasks')),
  memory: () => (fn('renderMemoryView') ? fn('renderMemoryView')() : renderPlaceholder('memory')),
  fieldguide: () => (FG() && FG().renderView ? FG().renderView() : renderPlaceholder('fieldguide')),
  community: () => (fn('renderCommunityView') ? fn('renderCommunityView')() : renderPlaceholder('community')),
};

function renderActiveView() {
  try { VIEW_RENDERERS[state.view](); } catch (err) {
    console.warn('view render failed', err);
    renderPlaceholder(state.view);
  }
}

function harvestDeckOpen() { return !!(state.farm && state.farm.deck); }
function approvalDeckOpen() { return !!(state.board && state.board.deck); }

function switchView(view, taskId) {
  if (!VIEWS.includes(view)) return;
  const changed = view !== state.view;
  if (taskId) { state.taskLive = false; state.selectedTaskId = taskId; }
  if ((changed && state.view === 'tasks') || (view === 'tasks' && !state.taskLive)) {
    if (window.Kitchen && typeof window.Kitchen.stop === 'function') window.Kitchen.stop();
  }
  if (changed) {
    if (state.farm.deck) { clearTimeout(state.farm.deck.timer); state.farm.deck = null; }
    if (state.board.deck) { if (fn('boardCloseDeck')) fn('boardCloseDeck')(); else state.board.deck = null; }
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
  if (view === 'tasks' && !state.taskLive && fn('showTasks')) fn('showTasks')(taskId);
  else renderActiveView();
  if (changed) {
    if (view === 'memory' && state.memoryDeckFilter === 'summary' && fn('loadDream')) fn('loadDream')();
    if (view === 'fieldguide' && FG() && FG().loadData) FG().loadData();
    if (view === 'today' && !harvestDeckOpen() && !state.todayContrastOpen && fn('loadFarm')) fn('loadFarm')();
  }
}

function openLiveTasks() {
  state.taskLive = true;
  switchView('tasks');
}

function crumb(label, action, tip) {
  return `<button type="button" class="crumb-link" data-crumb="${esc(action)}"${tip ? ` data-tip="${esc(tip)}"` : ''}>${esc(label)}</button>`;
}
function crumbText(label) { return `<span class="crumb-here">${esc(label)}</span>`; }
const SEP = '<span class="crumb-sep" aria-hidden="true">›</span>';

function renderBreadcrumb() {
  const el = byId('topbar-breadcrumb');
  if (!el) return;
  const parts = [];
  const v = state.view;
  if (v === 'today') {
    if (state.todayContrastOpen) parts.push(crumb('农场', 'today-root', '回到农场（Esc）'), crumbText('轨迹对照复盘'));
    else parts.push(crumbText('农场'));
  } else if (v === 'tasks') {
    parts.push(crumb('任务', 'tasks-root', '回到任务页的开头'));
    const t = state.activeTaskDetail && state.activeTaskDetail.report;
    const name = t ? (t.task_name || t.title || '') : '';
    if (state.taskLive) parts.push(crumbText('进行中'));
    else if (name && state.tasksRightTab === 'review') parts.push(crumb(name, 'tasks-detail', '回到任务看板（Esc）'), crumbText('复盘沉淀'));
    else if (name) parts.push(crumbText(name));
    else parts.push(crumbText(state.tasksWindowDays ? `最近 ${state.tasksWindowDays} 天` : '全部时间'));
  } else if (v === 'memory') {
    const tab = { active: '已确认', pending: '待确认', archived: '已归档' }[state.memoryDeckFilter];
    if (tab) parts.push(crumb('记忆', 'memory', '回到记忆摘要（Esc）'), crumbText(tab));
    else parts.push(crumbText('记忆'));
  } else if (v === 'fieldguide') {
    const sub = FG() && FG().getSubView ? FG().getSubView() : 'notebook';
    const label = { atlas: '生态图鉴', traces: '关联记录' }[sub];
    if (label) parts.push(crumb('博物手账', 'fieldguide', '回到随身手账（Esc）'), crumbText(label));
    else parts.push(crumbText('博物手账'));
  } else if (v === 'community') {
    parts.push(crumbText('社区'), crumbText('Zozoz 星球 · 待上线'));
  }
  el.innerHTML = parts.join(SEP);
}

function crumbGo(action) {
  switch (action) {
    case 'today-root': state.todayContrastOpen = false; state.todayContrastPair = null; break;
    case 'farm-all': case 'farm-one': if (fn('farmGoUp')) fn('farmGoUp')(action); break;
    case 'tasks-root':
      if (state.taskLive && window.Kitchen && window.Kitchen.history) { window.Kitchen.history(); break; }
      state.taskLive = false;
      state.tasksRightTab = 'detail';
      if (fn('openTaskDetail') && fn('defaultTaskId') && fn('defaultTaskId')()) fn('openTaskDetail')(fn('defaultTaskId')());
      break;
    case 'tasks-detail': state.tasksRightTab = 'detail'; break;
    case 'memory': state.memoryDeckFilter = 'summary'; break;
    case 'fieldguide': if (FG() && FG().setSubView) FG().setSubView('notebook'); break;
    case 'community': state.selectedPlanetId = null; break;
    default: return;
  }
  renderBreadcrumb();
  renderActiveView();
}

// The last link of the breadcrumb is where Esc goes.
function navUp() {
  const links = byId('topbar-breadcrumb').querySelectorAll('[data-crumb]');
  if (state.view === 'today' && !state.todayContrastOpen) {
    if (fn('farmEscape')) fn('farmEscape')();
    return;
  }
  if (links.length) crumbGo(links[links.length - 1].dataset.crumb);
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
  if (td && Number.isFinite(Number(td.pending_review_count)) && td.pending_review_count !== null) return Number(td.pending_review_count);
  const n = (state.tasks || []).filter((t) => (Number(t.failed_count) || 0) + (Number(t.recovered_count) || 0) > 0).length;
  return Math.min(5, n);
}

function updateChromeCounters() {
  const st = computeMemoryStages();
  const wh = state.todayData && state.todayData.weekly_harvest;
  const xp = wh && Number.isFinite(Number(wh.outcome_xp)) && wh.outcome_xp !== null
    ? Number(wh.outcome_xp)
    : st.proven * 100 + st.saves * 40 + Math.min(5, getDailyReviewCount()) * 10;
  state.farmerLevel = Math.max(1, Math.floor(xp / 200) + 1);
  const look = tasksToLookAt();
  postDesktopBridge('setBadge', { count: st.candidate > 0 ? st.candidate : Math.min(3, look) });
  const deck = fn('boardOn') && fn('boardOn')() && fn('boardDeckItems') ? fn('boardDeckItems')() : [];
  if (deck && deck.length) setBadge('nav-task-count', deck.length, `${deck.length} 件事等你点头`, true);
  else setBadge('nav-task-count', (state.tasks || []).length, `一共 ${(state.tasks || []).length} 件事`, false);
  setBadge('nav-queue-count', st.candidate, `${st.candidate} 条新建议等你确认`, false);
  const fg = FG();
  const pending = fg && fg.getPendingCount ? Number(fg.getPendingCount()) || 0 : 0;
  const got = fg && fg.getCollectedCount ? Number(fg.getCollectedCount()) || 0 : 0;
  setBadge('nav-fieldguide-count', pending, pending ? `${pending} 处草丛待定格 · 图鉴已收 ${got}/12` : `生态图鉴已收 ${got}/12`, false);
  byId('rail-db-size').textContent = state.overview ? L.fmtBytes(state.overview.db_size_bytes) : '--';
  renderRailAvatar();
  renderBreadcrumb();
}

// ---------- data loading ----------

function taskListRequest() {
  if (fn('requestTaskList')) return fn('requestTaskList')();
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

// Records the outcome of one load for the views' one-line states.
function track(path, promise, required) {
  return promise.then((v) => { delete state.loadErrors[path]; return v; }, (err) => {
    state.loadErrors[path] = (err && err.message) || String(err);
    if (required) throw err;
    return null;
  });
}

async function loadAllData(options) {
  const o = options || {};
  const reqs = [
    track('/api/overview', apiGet('/api/overview'), true),
    track('/api/home', apiGet('/api/home'), false),
    track('/api/today', apiGet('/api/today', { window: state.todayWindowDays }), false),
    track('/api/memory/overview', apiGet('/api/memory/overview', { window: 30 }), false),
    track('/api/tasks', taskListRequest(), true),
    track('/api/providers', apiGet('/api/providers'), true),
    state.settingsRead ? Promise.resolve(null) : track('/api/settings', apiGet('/api/settings'), true),
    fn('loadFarm') ? Promise.resolve().then(() => fn('loadFarm')({ silent: true })).catch(() => null) : track('/api/farm', apiGet('/api/farm'), false).then((d) => { state.farm.data = d; return d; }),
    fn('loadBoard') ? Promise.resolve().then(() => fn('loadBoard')()).catch(() => null) : track('/api/board', apiGet('/api/board'), false).then((d) => { state.board.data = d; return d; }),
  ];
  const results = await Promise.allSettled(reqs);
  state.loading = false;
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
    if (fn('applyTaskList')) fn('applyTaskList')(tasks, fallback); else applyTaskListDefault(tasks, fallback);
  }
  if (providers) state.providers = Array.isArray(providers.providers) ? providers.providers : [];
  if (settings) {
    state.aiProvider = settings.ai_provider ?? null;
    state.ui = settings.ui && typeof settings.ui === 'object' ? settings.ui : {};
    state.settingsRead = true;
  }
  if (fn('syncAiTip')) fn('syncAiTip')();
  syncOrganizeChrome();
  updateChromeCounters();
  if (state.view === 'memory' && state.memoryDeckFilter === 'summary' && fn('loadDream')) fn('loadDream')();
  else if (!(o.silent && state.view !== 'today' && state.view !== 'memory')) renderActiveView();
  if (failed) throw failed.reason;
}

// ---------- long jobs ----------

let liveClockTimer = null;

function showLiveStreamBar(stage, hint = '', ms = 0) {
  byId('live-stream-stage').textContent = stage || '';
  byId('live-stream-hint').textContent = hint || '';
  byId('live-stream-clock').textContent = `${(ms / 1000).toFixed(1)}s`;
  byId('live-stream-bar').hidden = false;
}
function hideLiveStreamBar() { byId('live-stream-bar').hidden = true; }

function updateLiveJobClock(ms) {
  const t = `${(Math.max(0, Number(ms) || 0) / 1000).toFixed(1)}s`;
  if (state.liveJob) state.liveJob.elapsedMs = ms;
  for (const id of ['live-stream-clock', 'qm-live-job-clock', 'org-clock']) {
    const el = byId(id);
    if (el) el.textContent = t;
  }
}

async function triggerSync() {
  if (state.busy) return;
  state.busy = true;
  if (isOpen('settings-modal') && fn('renderSettings')) fn('renderSettings')();
  const start = performance.now();
  showLiveStreamBar('正在扫描本机 Agent 轨迹…', '解析真实 usage Token 与活跃时长', 0);
  const timer = setInterval(() => {
    byId('live-stream-hint').textContent = '';
    byId('live-stream-clock').textContent = `${((performance.now() - start) / 1000).toFixed(1)}s`;
  }, 250);
  try {
    const report = await apiPost('/api/ingest', {});
    state.lastIngestReport = report;
    try { await loadAllData({ silent: true }); } catch (_) { /* the views show their own state */ }
    if (isOpen('welcome-modal') && fn('renderWelcome')) fn('renderWelcome')();
    showToast(`扫描完成 (${Math.round(Number(report.elapsed_ms) || 0)} ms)：解析 ${Number(report.files_parsed) || 0}，写入 ${Number(report.sessions_upserted) || 0} 会话`);
  } catch (err) {
    showToast(err.message);
  } finally {
    clearInterval(timer);
    hideLiveStreamBar();
    state.busy = false;
    if (isOpen('settings-modal') && fn('renderSettings')) fn('renderSettings')();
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
  const providerLabel = providerBadgeLabel(params.provider);
  const job = { kind, stepIdx: 0, stageLabel: firstStage, elapsedMs: 0, providerLabel, stream: null, started: performance.now() };
  state.liveJob = job;
  const tickLocal = () => {
    if (state.liveJob !== job) return;
    updateLiveJobClock(performance.now() - job.started);
  };
  liveClockTimer = setInterval(tickLocal, 100);
  refreshJobChrome();
  job.stream = apiStream(path, params, (name, data) => {
    if (state.liveJob !== job) return;
    const d = data || {};
    if (name === 'stage') {
      job.stepIdx = stepOf(d.step);
      if (d.label) job.stageLabel = String(d.label);
      else job.stageLabel = kind === 'organize' ? '正在整理任务卡片…' : '正在梳理工作领域…';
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
    if (state.liveJob !== job) return;
    onError(job, err ? err.message : '');
  });
}

function refreshJobChrome() {
  const job = state.liveJob;
  if (!job) { hideLiveStreamBar(); syncOrganizeChrome(); return; }
  const awayFromTasks = state.view !== 'tasks';
  if (job.kind === 'organize' && !awayFromTasks && !isOpen('organize-modal')) hideLiveStreamBar();
  else showLiveStreamBar(job.stageLabel, job.kind === 'organize' ? `${job.providerLabel} 在整理，好了会刷新` : '', performance.now() - job.started);
  const scene = byId('qm-live-job-clock');
  if (scene && scene.closest('.farm-loading-scene')) {
    const host = scene.closest('.farm-loading-scene').parentElement;
    if (host) host.innerHTML = renderOrganizeLoadingPanel(job);
  }
  if (isOpen('organize-modal')) renderOrganizeModal();
  syncOrganizeChrome();
}

function triggerOrganizeTasksStream() {
  if (state.organizingTasks) return;
  if (state.liveJob) cancelLiveJob();
  const provider = selectedProviderKind() || 'offline_heuristic';
  state.organizingTasks = true;
  state.organize = { phase: 'run', msg: '', count: 0, who: providerBadgeLabel(provider) };
  const windowDays = state.tasksWindowDays || 30;
  startJob('organize', '/api/tasks/organize/stream', { provider, window: windowDays }, '正在读取近 30 天真实交互会话…',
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
        if (state.tasks.length && fn('openTaskDetail') && fn('defaultTaskId')) fn('openTaskDetail')(fn('defaultTaskId')(), { quiet: true });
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
  let html = '';
  let buttons = [];
  if (state.organizingTasks && state.liveJob) {
    const job = state.liveJob;
    const steps = ['读近 30 天的会话', offline ? '按规则归进各件事' : `${job.providerLabel} 归进各件事、写现状`, '写进任务'];
    html = `<ol class="org-steps">${steps.map((s, i) => `<li class="org-step${i < job.stepIdx ? ' is-done' : i === job.stepIdx ? ' is-now' : ''}"><span class="org-num">${i < job.stepIdx ? '✓' : i + 1}</span>${esc(s)}</li>`).join('')}</ol>` +
      `<p class="org-stage">${esc(job.stageLabel)}</p><p class="org-clock tnum" id="org-clock">${((job.elapsedMs || 0) / 1000).toFixed(1)}s</p>`;
    buttons = [['stop', '停下', 'btn-secondary'], ['close', '放到后台', 'btn-primary']];
  } else if (o.phase === 'done') {
    html = `<p class="org-lead">整理好了，一共 ${esc(o.count)} 件事</p><p class="muted">用的是 ${esc(o.who)}。每件事现在到哪了，在任务页看。</p>`;
    buttons = [['close', '好', 'btn-secondary'], ['tasks', '去任务页看', 'btn-primary']];
  } else if (o.phase === 'error') {
    html = `<p class="org-lead">这次没整理成</p><p class="warn-text">${esc(o.msg)}</p>`;
    buttons = [['settings', '换个 AI', 'btn-secondary'], ['start', '再试一次', 'btn-primary']];
  } else {
    const name = (L.AI_SOURCES[kind] && L.AI_SOURCES[kind].name) || kind;
    const last = state.aiCardsUpdatedAt
      ? `上次整理是 ${L.fmtRelativeMins(state.aiCardsUpdatedAt)}${state.aiCardsProvider ? `，用的 ${providerBadgeLabel(state.aiCardsProvider)}` : ''}，整理出 ${state.aiCardsCount} 件事。`
      : '还没整理过。';
    html = `<p class="org-lead">${offline ? '按离线规则把' : '让 AI 读'}近 30 天的会话（含今天），归进各件事，写好每件事现在到哪了。</p>` +
      `<p class="org-ai"><strong>${esc(name)}</strong> <span class="tag">${esc(who)}</span> <button type="button" class="ghost-link-btn" data-org="settings">换一个</button></p>` +
      `<p class="muted">${offline ? '不调用 AI，不花额度。' : '会用掉它一点额度。整理时可以关掉这个窗口，好了会告诉你。'}</p><p class="muted">${esc(last)}</p>`;
    buttons = [['close', '取消', 'btn-secondary'], ['start', '开始整理', 'btn-primary']];
  }
  body.innerHTML = `<div class="org-card">${html}<div class="org-foot">${buttons.map(([a, l, c]) => `<button type="button" class="btn ${c}" data-org="${a}">${esc(l)}</button>`).join('')}</div></div>`;
}

function organizeModalAction(action) {
  switch (action) {
    case 'stop': cancelLiveJob(); closeOrganizeModal(); break;
    case 'close': closeOrganizeModal(); break;
    case 'tasks': closeOrganizeModal(); switchView('tasks'); break;
    case 'settings': closeOrganizeModal(); if (fn('openSettings')) fn('openSettings')('ai'); break;
    case 'start': state.organize.phase = 'run'; triggerOrganizeTasksStream(); renderOrganizeModal(); break;
    default: break;
  }
}

// ---------- keys ----------

function inTextField(el) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

function toggleRecall() {
  if (isOpen('recall-modal')) closeRecall(); else openRecall();
}
function openRecall() {
  if (fn('openRecallModal')) { fn('openRecallModal')(); return; }
  openModalEl(byId('recall-modal'));
  const i = byId('recall-input');
  if (i) i.focus();
}
function closeRecall() {
  if (fn('closeRecallModal')) { fn('closeRecallModal')(); return; }
  closeModalEl(byId('recall-modal'));
}
function openSettingsPane(pane) {
  if (fn('openSettings')) { fn('openSettings')(pane); return; }
  const b = byId('settings-modal-body');
  if (b) b.innerHTML = '<p class="placeholder-line">设置页面还在准备中。</p>';
  openModalEl(byId('settings-modal'));
}
function closeSettingsPane() {
  if (fn('closeSettings')) fn('closeSettings')(); else closeModalEl(byId('settings-modal'));
}
function closeDrawer() {
  if (fn('closeDrawerAnimated')) fn('closeDrawerAnimated')(); else { byId('drawer').hidden = true; state.drawer = null; }
}
function farmPanelOpen() { return !!(state.farm && state.farm.panelOpen); }

// Esc: the topmost layer closes; with none, one level up.
function escapeLadder(target) {
  if (isOpen('settings-modal')) { closeSettingsPane(); return true; }
  if (isOpen('organize-modal')) { closeOrganizeModal(); return true; }
  if (farmPanelOpen()) { if (fn('farmEscape')) fn('farmEscape')('panel'); else state.farm.panelOpen = false; return true; }
  if (approvalDeckOpen() && !isOpen('drawer')) { if (fn('boardCloseDeck')) fn('boardCloseDeck')(); else state.board.deck = null; return true; }
  if (isOpen('redact-modal')) { closeModalEl(byId('redact-modal')); return true; }
  if (isOpen('drawer')) { closeDrawer(); return true; }
  if (isOpen('deploy-modal')) { closeModalEl(byId('deploy-modal')); return true; }
  if (isOpen('recall-modal')) { closeRecall(); return true; }
  if (isOpen('welcome-modal')) { if (fn('closeWelcome')) fn('closeWelcome')(); else closeModalEl(byId('welcome-modal')); return true; }
  if (!inTextField(target)) { navUp(); return true; }
  return false;
}

function layerOpen() {
  return ['drawer', 'welcome-modal', 'recall-modal', 'deploy-modal', 'redact-modal'].some(isOpen);
}

function onKeyDown(e) {
  const mod = e.metaKey || e.ctrlKey;
  const key = e.key;
  if (mod && (key === 'k' || key === 'K')) { e.preventDefault(); toggleRecall(); return; }
  if (mod && !e.shiftKey && !e.altKey) {
    const views = { 1: 'today', 3: 'memory', 4: 'fieldguide', 5: 'community' };
    if (key === '2') { e.preventDefault(); openLiveTasks(); return; }
    if (views[key]) { e.preventDefault(); switchView(views[key]); return; }
    if ((key === 'r' || key === 'R') && !inTextField(e.target)) { e.preventDefault(); triggerSync(); return; }
    if (key === ',') { e.preventDefault(); openSettingsPane(); return; }
  }
  const fg = FG();
  if (fg && fg.handleKeydown && state.view === 'fieldguide' && fg.handleKeydown(e)) return;
  if (key === 'Escape') { if (escapeLadder(e.target)) e.preventDefault(); return; }
  if (inTextField(e.target)) {
    if (mod && key === 'Enter' && e.target.id === 'recall-input' && fn('runRecall')) { e.preventDefault(); fn('runRecall')(); }
    return;
  }
  if (isOpen('settings-modal') || isOpen('organize-modal')) return;
  if (key === '/') { e.preventDefault(); openRecall(); return; }
  if (state.view === 'today' && !layerOpen() && !farmPanelOpen() && fn('farmKey')) { if (fn('farmKey')(e)) e.preventDefault(); return; }
  if (state.view === 'memory' && !layerOpen() && fn('handleReview')) {
    const act = { y: 'confirm', p: 'prove', n: 'archive' }[key.toLowerCase()];
    if (act) { e.preventDefault(); fn('handleReview')(act); }
  }
}

// ---------- clicks ----------

function closest(el, sel) { return el && el.closest ? el.closest(sel) : null; }

function onClick(e) {
  const t = e.target;
  hideTip();
  if (state.farm.letter && fn('farmLetterSet') && !closest(t, '.fw-letter')) fn('farmLetterSet')(null);
  const fg = FG();
  if (state.view === 'fieldguide' && fg && fg.handleClick && fg.handleClick(e)) return;
  if (farmPanelOpen() && !closest(t, '.farm-view-panel')) state.farm.panelOpen = false;
  if (state.view === 'today' && fn('farmClick') && fn('farmClick')(e)) return;

  let el;
  if ((el = closest(t, '[data-open-session]'))) {
    if (fn('openSessionDrawer')) fn('openSessionDrawer')(el.dataset.openSession, el.dataset.openEvent || null);
    return;
  }
  if ((el = closest(t, '[data-toggle-subtask]'))) { toggleSet(state.expandedSubtasks || (state.expandedSubtasks = new Set()), el.dataset.toggleSubtask); renderActiveView(); return; }
  if ((el = closest(t, '[data-toggle-pb]'))) { toggleSet(state.expandedPlaybooks, el.dataset.togglePb); renderActiveView(); return; }
  if ((el = closest(t, '[data-select-planet]'))) { state.selectedPlanetId = el.dataset.selectPlanet; renderActiveView(); renderBreadcrumb(); return; }
  if ((el = closest(t, '[data-kitchen]')) && window.Kitchen && window.Kitchen.click) { window.Kitchen.click(e, el); return; }
  if (state.view === 'tasks' && fn('boardClick') && fn('boardClick')(e)) return;
  if ((el = closest(t, '[data-vote-session]'))) {
    if (fn('submitHumanVerdict')) fn('submitHumanVerdict')(el.dataset.voteSession, el.dataset.voteLabel);
    return;
  }
  if ((el = closest(t, '.nav-item[data-view]'))) {
    const v = el.dataset.view;
    if (v === 'tasks') { openLiveTasks(); return; }
    if (v === state.view) {
      crumbGo({ today: state.todayContrastOpen ? 'today-root' : 'farm-all', memory: 'memory', fieldguide: 'fieldguide', community: 'community' }[v]);
      return;
    }
    switchView(v);
    return;
  }
  if ((el = closest(t, '[data-goto]'))) { switchView(el.dataset.goto); return; }
  if ((el = closest(t, '[data-crumb]'))) { crumbGo(el.dataset.crumb); return; }
  if ((el = closest(t, '[data-org]'))) { organizeModalAction(el.dataset.org); return; }
  if ((el = closest(t, '[data-action="sync"]'))) { triggerSync(); return; }
  if ((el = closest(t, '[data-action="export-wiki"]'))) { exportWiki(); return; }
  if (state.view === 'tasks' && fn('taskClick') && fn('taskClick')(e)) return;
  if (state.view === 'memory' && fn('memoryClick') && fn('memoryClick')(e)) return;
  if (fn('sessionClick') && fn('sessionClick')(e)) return;
  if (fn('settingsClick') && fn('settingsClick')(e)) return;

  // Dimmed backdrops close their window.
  if (t.classList && t.classList.contains('modal-backdrop')) {
    const id = t.id;
    if (id === 'organize-modal') closeOrganizeModal();
    else if (id === 'settings-modal') closeSettingsPane();
    else if (id === 'recall-modal') closeRecall();
    else if (id === 'deploy-modal' || id === 'redact-modal') closeModalEl(t);
    return;
  }
  el = closest(t, 'button[id]');
  if (!el) return;
  const handlers = {
    'btn-open-recall': openRecall,
    'recall-close': closeRecall,
    'btn-open-settings': () => openSettingsPane(),
    'btn-ai-organize': openOrganizeModal,
    'btn-discover-roles': triggerDiscoverRolesStream,
    'btn-discover-roles-inline': triggerDiscoverRolesStream,
    'btn-tasks-discover-roles': triggerDiscoverRolesStream,
    'btn-cancel-live-job': cancelLiveJob,
    'toast-close': () => { byId('toast').hidden = true; },
    'redact-copy': () => copyText(state.redactCopyText, '已复制脱敏后的短提示'),
    'btn-win-close': hideToMascot,
    'btn-win-min': () => postDesktopBridge('minimize'),
    'btn-win-zoom': () => postDesktopBridge('zoom'),
    'web-mascot-dock': showFromMascot,
    'btn-mobile-menu': () => byId('rail').classList.toggle('open'),
    'btn-pick-mascot': () => openSettingsPane('mascot'),
  };
  if (handlers[el.id]) handlers[el.id]();
}

function toggleSet(set, key) { if (set.has(key)) set.delete(key); else set.add(key); }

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

// ---------- tooltips and scrolling ----------

function tipTarget(el) { return closest(el, '[data-tip]'); }
function placeTip(x, y, below) {
  const tip = byId('ov-tip');
  const r = tip.getBoundingClientRect();
  let left = x + 12;
  let top = below !== undefined ? below : y - 12 - r.height;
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

function wireTooltips() {
  document.addEventListener('pointermove', (e) => {
    const el = tipTarget(e.target);
    if (el) showTip(el, e.clientX, e.clientY); else hideTip();
  }, { passive: true });
  document.addEventListener('focusin', (e) => {
    const el = tipTarget(e.target);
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

window.__ihSetMascot = (kind) => setMascot(kind, false);
window.__ihDesktopAction = (action) => {
  switch (action) {
    case 'recall': openRecall(); break;
    case 'settings': openSettingsPane(); break;
    case 'sync': triggerSync(); break;
    case 'goto:today': switchView('today'); break;
    case 'goto:memory': switchView('memory'); break;
    case 'goto:fieldguide': switchView('fieldguide'); break;
    case 'goto:community': switchView('community'); break;
    case 'goto:tasks': openLiveTasks(); break;
    case 'goto:fieldguide:atlas': case 'goto:fieldguide:traces':
      if (FG() && FG().setSubView) FG().setSubView(action.split(':')[2]);
      switchView('fieldguide');
      break;
    default: break;
  }
};

function awayMinutes(m, fallback) {
  const n = Number(m);
  return Math.max(1, Math.round(Number.isFinite(n) && n > 0 ? n : fallback));
}
function loadCatchup(force) {
  if (fn('loadCatchupBrief')) Promise.resolve().then(() => fn('loadCatchupBrief')({ force })).catch(() => null);
}
window.__ihOnReturnedFromAway = (minutes) => {
  const m = awayMinutes(minutes, 10);
  state.catchup.mode = 'expanded';
  state.catchup.awayMinutes = m;
  if (state.view !== 'today' && !harvestDeckOpen() && !approvalDeckOpen()) switchView('today');
  loadCatchup(true);
};
window.__ihOpenCatchup = (minutes) => {
  const n = Number(minutes);
  const m = Number.isFinite(n) && n > 0 ? n : state.catchup.awayMinutes || 0;
  if (m > 0) state.catchup.awayMinutes = m;
  state.catchup.mode = 'expanded';
  postDesktopBridge('clearReturnBadge');
  if (state.view !== 'today') switchView('today');
  else if (fn('renderCatchupUI')) fn('renderCatchupUI')();
  loadCatchup(!state.catchup.brief || m > 0);
};

// ---------- navigation requests and boot ----------

function followOpenView(raw) {
  if (!raw) return;
  let req = raw;
  try { const v = JSON.parse(raw); if (v && typeof v === 'object') req = v; } catch (_) { /* plain view name */ }
  if (typeof req === 'object') {
    if (req.view === 'fieldguide' && req.caseId && FG() && FG().openCaseInNotebook) { switchView('fieldguide'); FG().openCaseInNotebook(String(req.caseId)); return; }
    if (VIEWS.includes(req.view)) { if (req.view === 'tasks') openLiveTasks(); else switchView(req.view); }
    return;
  }
  if (['today', 'memory', 'community', 'fieldguide'].includes(req)) switchView(req);
  else if (req === 'tasks') openLiveTasks();
}

function consumeNavRequest() {
  if (location.hash === '#fieldguide') {
    history.replaceState(null, '', location.pathname + location.search);
    switchView('fieldguide');
    return;
  }
  const raw = lsGet(LS_OPEN_VIEW);
  if (raw !== null) { lsDel(LS_OPEN_VIEW); followOpenView(raw); }
}

function listenForNavigation() {
  window.addEventListener('hashchange', consumeNavRequest);
  window.addEventListener('focus', consumeNavRequest);
  window.addEventListener('storage', (e) => { if (e.key === LS_OPEN_VIEW && e.newValue !== null) consumeNavRequest(); });
  if (typeof BroadcastChannel === 'function') {
    try {
      const ch = new BroadcastChannel('qm_nav');
      ch.onmessage = (e) => {
        const d = e.data || {};
        if (d.type === 'goto' && d.view === 'fieldguide') {
          switchView('fieldguide');
          if (d.caseId && FG() && FG().openCaseInNotebook) FG().openCaseInNotebook(String(d.caseId));
        }
      };
    } catch (_) { /* no channel */ }
  }
}

function periodicReload() {
  if (state.busy || state.organizingTasks || state.discoveringRoles || harvestDeckOpen() || approvalDeckOpen()) return;
  loadAllData({ silent: true }).catch(() => null);
  const fg = FG();
  if (document.hidden && fg && fg.isDueForAutoReview && fg.isDueForAutoReview() && fg.runRecentReview) fg.runRecentReview({ trigger: 'idle' });
}

async function boot() {
  state.mascot = MASCOTS[lsGet(LS_MASCOT)] ? lsGet(LS_MASCOT) : 'farmer';
  const g = Number(window.__QM_RETURN_IDLE_MIN);
  const stored = Number(lsGet(LS_IDLE));
  state.returnIdleMin = typeof window.__QM_RETURN_IDLE_MIN === 'number' && Number.isFinite(g) ? g : lsGet(LS_IDLE) !== null && Number.isFinite(stored) ? Math.max(0, stored) : 10;
  setMascot(state.mascot, true);
  const fg = FG();
  if (fg && fg.init) {
    fg.init({
      switchView, showToast, openSessionDrawer: fn('openSessionDrawer'), openSettings: fn('openSettings'), renderSettings: fn('renderSettings'),
      selectedProvider: selectedProviderKind,
      onBadgeUpdate: () => { updateChromeCounters(); if (state.view === 'tasks') renderActiveView(); },
      onSubViewChange: renderBreadcrumb,
      onPlaybookChanged: () => loadAllData({ silent: true }).catch(() => null),
    });
  }
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('click', onClick);
  wireTooltips();
  wireScrolling();
  wireWindowDrag();
  listenForNavigation();
  renderBreadcrumb();
  renderActiveView();
  try {
    await loadAllData();
  } catch (err) {
    state.loadErrors['*'] = err.message;
    renderActiveView();
    showToast('连接本地服务失败：' + err.message);
  }
  consumeNavRequest();
  loadCatchup(false);
  if (state.settingsRead && !(state.ui && state.ui.first_week) && fn('openWelcome')) fn('openWelcome')();
  setInterval(periodicReload, 30 * 60 * 1000);
  const splash = byId('boot-splash');
  if (splash) {
    splash.classList.add('is-done');
    setTimeout(() => splash.remove(), 300);
  }
  requestAnimationFrame(() => requestAnimationFrame(() => postDesktopBridge('firstFrame')));
}

document.addEventListener('DOMContentLoaded', boot, { once: true });
