// The task page: the task list in its two cuts (AI task cards, folders), the
// report card of the task open on the right, its review tab (the review
// stream, lesson cards, the skill package and its install), and in the AI
// cut the task board with its approval deck. Every value from the engine or
// an AI goes through the `html` tag; AI Markdown through the safe subset.
(function () {
  'use strict';

  const L = window.QuillmereLogic;
  const { html, raw, attrs } = L;
  const state = window.viewState('tasks', {
    board: { data: null, error: '', dayLimit: 5, deck: null, scrollFor: '' },
    tasksLoadError: '',
    tasksStale: false,
    selectedTaskId: null,
    taskLive: false,
    tasksRightTab: 'detail',
    activeTaskDetail: null,
    taskDetailLoading: false,
    subtaskVerdictFilter: null,
    expandedSubtasks: new Set(),
    skillPackMap: {},
    skillPackLoading: false,
    taskReviewLoading: false,
    taskReviewStream: null,
    taskReviewEventSource: null,
    reviewAiMode: 'cards',
    reviewSkillFormat: 'block',
    skillInstallTarget: 'project_claude',
    installingSkill: false,
    installedSkills: new Set(),
  });

  const $ = (id) => document.getElementById(id);
  const list = (v) => (Array.isArray(v) ? v : []);
  const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const toast = (m) => window.showToast(m);
  const LS_PICK = 'quillmere-pick-day';
  const VERDICT_KEYS = ['smooth', 'recovered', 'failed', 'unknown'];
  const VOTES = [['smooth', '判顺'], ['recovered', '先错后对'], ['failed', '翻车']];
  const verdictMeta = (k) => window.VERDICT_META[k] || window.VERDICT_META.unknown;
  const spriteOf = (k) => window.SPRITES[k] || window.SPRITES.sprout;
  const VERDICT_SPRITE = { smooth: 'star', recovered: 'crop', failed: 'pest', unknown: 'sprout' };
  const windowWord = () => (state.tasksWindowDays ? `近 ${state.tasksWindowDays} 天` : '全部时间');
  const selectedProvider = () => (typeof window.selectedProvider === 'function' ? window.selectedProvider() : 'offline_heuristic') || 'offline_heuristic';

  // ---------- the list ----------

  // The shell's load waits for every request; the list shows as soon as its
  // own answer is in when the page is on screen and still empty.
  function requestTaskList() {
    const params = { limit: 120, window: state.tasksWindowDays, mode: state.tasksMode };
    if (state.activeRoleFilter) params.role = state.activeRoleFilter;
    return window.apiGet('/api/tasks', params).then((d) => {
      state.tasksLoadError = '';
      if (state.view === 'tasks' && !state.taskLive && !state.tasks.length && d && Array.isArray(d.tasks) && d.tasks.length) {
        applyTaskList(d, state.aiCardsCount);
        renderTasksView();
      }
      return d;
    }, (err) => {
      state.tasksLoadError = err.message;
      throw err;
    });
  }

  function applyTaskList(data, fallbackCount) {
    const d = data || {};
    state.tasks = list(d.tasks).map(L.normalizeTaskSummary).filter(Boolean);
    state.effectiveTasksMode = d.mode || (state.tasksMode === 'ai' ? 'ai' : 'folder');
    state.aiCardsCount = Number(d.ai_cards_count ?? fallbackCount) || 0;
    state.aiCardsUpdatedAt = d.ai_cards_updated_at_ms ?? null;
    state.aiCardsProvider = d.ai_cards_provider || '';
  }

  const listed = (id) => !!id && state.tasks.some((t) => t.task_id === id);

  async function loadBoard() {
    try {
      const d = await window.apiGet('/api/board');
      const byId = {};
      for (const t of list(d && d.tasks)) if (t && t.task_id) byId[t.task_id] = t;
      state.board.data = Object.assign({}, d, { byId });
      state.board.error = '';
    } catch (err) {
      state.board.error = err.message;
    }
    return state.board.data;
  }

  const boardTasks = () => list(state.board.data && state.board.data.tasks);
  function boardOn() { return state.effectiveTasksMode === 'ai' && boardTasks().length > 0; }
  function boardTask(id) { return (state.board.data && state.board.data.byId && state.board.data.byId[id]) || null; }
  function pickDue() {
    try { return localStorage.getItem(LS_PICK) !== str(state.board.data && state.board.data.today); } catch (_) { return true; }
  }
  function boardDeckItems() { return L.boardDeck(boardTasks(), pickDue()); }

  function defaultTaskId() {
    if (boardOn()) {
      const g = L.boardGroups(boardTasks())[0];
      if (g && g.tasks[0]) return g.tasks[0].task_id;
    }
    return state.tasks[0] ? state.tasks[0].task_id : null;
  }

  function showTasks(taskId) {
    if (taskId && !listed(taskId)) state.activeRoleFilter = null;
    const wantCut = taskId ? (String(taskId).startsWith('ai-card:') ? 'ai' : 'folder') : null;
    if (state.tasksStale || (taskId && !listed(taskId)) || (wantCut && state.tasksMode !== 'auto' && wantCut !== state.effectiveTasksMode)) {
      renderTasksView();
      refreshTaskView(taskId);
      return;
    }
    if (taskId) openTaskDetail(taskId, { keepTab: true });
    else if (!state.selectedTaskId && defaultTaskId()) openTaskDetail(defaultTaskId(), { keepTab: true });
    else renderTasksView();
  }

  async function refreshTaskView(taskId) {
    const wasStale = state.tasksStale;
    state.tasksStale = false;
    try {
      const [data] = await Promise.all([requestTaskList(), wasStale ? loadBoard() : null]);
      applyTaskList(data, state.aiCardsCount);
      const keep = listed(state.selectedTaskId) || (boardOn() && boardTask(state.selectedTaskId)) ? state.selectedTaskId : null;
      const id = (taskId && (listed(taskId) || boardTask(taskId)) ? taskId : null) || keep || defaultTaskId();
      if (id) openTaskDetail(id, { keepTab: true, quiet: true });
      else { state.selectedTaskId = null; state.activeTaskDetail = null; }
      window.updateChromeCounters();
      if (state.view === 'tasks') renderTasksView();
    } catch (err) {
      state.tasksStale = true;
      toast(`刷新任务失败：${err.message}`);
    }
  }

  let detailToken = 0;
  async function openTaskDetail(taskId, options) {
    const o = options || {};
    if (!taskId) return;
    const mine = ++detailToken;
    state.selectedTaskId = taskId;
    state.subtaskVerdictFilter = null;
    state.expandedSubtasks = new Set();
    if (!o.keepTab) state.tasksRightTab = 'detail';
    state.taskDetailLoading = true;
    if (state.view === 'tasks') renderTasksView();
    try {
      const d = await window.apiGet('/api/task', { id: taskId, window: state.tasksWindowDays });
      if (mine !== detailToken) return;
      const summary = L.normalizeTaskSummary(d.report || d.summary || {}) || {};
      state.activeTaskDetail = {
        task_id: taskId,
        report: summary,
        subtasks: list(d.subtasks).map(L.normalizeSubtask),
        feature_comparisons: list(d.feature_comparisons),
        representative_sessions: list(d.representative_sessions),
        instant_review: d.cached_review || null,
        contrast_pair: d.contrast_pair || null,
      };
    } catch (err) {
      if (mine !== detailToken) return;
      state.activeTaskDetail = null;
      // A quiet open (after an organize run) leaves the toast to its caller.
      if (!boardTask(taskId) && !o.quiet && !o.silent) toast(err.message);
    } finally {
      if (mine === detailToken) {
        state.taskDetailLoading = false;
        if (state.view === 'tasks') renderTasksView();
      }
    }
  }

  const openTask = () => state.tasks.find((t) => t.task_id === state.selectedTaskId) || null;
  const detailFor = (id) => (state.activeTaskDetail && state.activeTaskDetail.task_id === id ? state.activeTaskDetail : null);

  // ---------- the page ----------

  function keepScroll(fn) {
    const pane = $('view-tasks');
    const m = pane && pane.querySelector('.tk-list');
    const r = pane && pane.querySelector('.tk-right');
    const key = `${state.selectedTaskId}|${state.tasksRightTab}`;
    const mTop = m ? m.scrollTop : 0;
    const rTop = r && state.board.scrollFor === key ? r.scrollTop : 0;
    fn();
    const m2 = pane && pane.querySelector('.tk-list');
    const r2 = pane && pane.querySelector('.tk-right');
    if (m2) m2.scrollTop = mTop;
    if (r2) r2.scrollTop = rTop;
    state.board.scrollFor = key;
  }

  function renderTasksView() {
    const pane = $('view-tasks');
    if (!pane) return;
    if (state.taskLive) {
      if (window.Kitchen && typeof window.Kitchen.mount === 'function') { window.Kitchen.mount(); return; }
      pane.innerHTML = html`<div class="empty-box"><p class="placeholder-line">进行中的会话页面还在准备中。</p><button type="button" class="btn btn-secondary" data-crumb="tasks-root">回到任务</button></div>`;
      return;
    }
    // Without any list, the page says in one line why.
    if (!state.tasks.length && state.tasksLoadError) {
      pane.innerHTML = html`<div class="empty-box view-placeholder" data-view-state="tasks"><p class="placeholder-line">任务暂时打不开：${state.tasksLoadError}</p></div>`;
      window.renderBreadcrumb();
      return;
    }
    keepScroll(() => {
      pane.innerHTML = html`<div class="tk-page">${topBarHtml()}<div class="split-2col tk-split"><div class="split-master tk-master">${masterHtml()}</div><div class="split-detail"><div class="pane-scroll tk-right">${rightHtml()}</div></div></div>${deckHtml()}</div>`;
    });
    // The shared scene starts its clock at zero; a streaming review's clock
    // carries on from its elapsed time.
    const clock = $('rev-stream-clock');
    if (clock && state.taskReviewStream) clock.textContent = `${(num(state.taskReviewStream.elapsedMs) / 1000).toFixed(1)}s`;
    window.renderBreadcrumb();
  }

  function topBarHtml() {
    const on = boardOn();
    const wantedBoard = state.effectiveTasksMode === 'ai' && !state.board.data && state.board.error;
    let left;
    if (on) left = boardBarHtml();
    else if (wantedBoard) left = html`<span class="warn-text">任务看板没读出来：${state.board.error}。下面先列旧的任务卡。</span> <button type="button" class="btn btn-xs btn-secondary" data-board-retry>重试</button>`;
    else {
      const roles = list(state.homeAtlas && state.homeAtlas.roles).filter((r) => r && r.role_id);
      left = html`<span class="ov-win-seg">${[[30, '近 30 天'], [0, '全部']].map(([d, l]) => html`<button type="button"${attrs({ class: state.tasksWindowDays === d ? 'active' : null, 'data-window-days': d, 'aria-pressed': String(state.tasksWindowDays === d) })}>${l}</button>`)}</span>
        <span class="tk-roles"><button type="button"${attrs({ class: 'tk-chip' + (state.activeRoleFilter ? '' : ' is-on'), 'data-role-filter': '' })}>全部领域</button>${roles.map((r) => html`<button type="button"${attrs({ class: 'tk-chip' + (state.activeRoleFilter === r.role_id ? ' is-on' : ''), 'data-role-filter': r.role_id, title: r.role_title || r.role_id })}>${r.role_title || r.role_id}</button>`)}</span>`;
    }
    let right;
    if (on) {
      const n = boardDeckItems().length;
      right = html`<button type="button" class="btn btn-sm btn-primary tb-deck-btn" data-board-deck="open"${attrs({ disabled: !n })}>${n ? `待你点头 ${n} · 约 ${L.boardDeckMinutes(n)} 分钟` : '没有要你点头的事'}</button>`;
    } else {
      right = html`<button type="button" class="btn btn-sm btn-secondary" id="btn-tasks-discover-roles"${attrs({ disabled: !!state.discoveringRoles })}>${state.discoveringRoles ? '梳理中…' : '梳理领域'}</button>`;
    }
    const tabs = html`<span class="ov-win-seg">${[['detail', '任务看板'], ['review', '复盘沉淀']].map(([k, l]) => html`<button type="button"${attrs({ class: state.tasksRightTab === k ? 'active' : null, 'data-tasks-tab': k })}>${l}</button>`)}</span>`;
    return html`<div class="tk-top"><div class="tk-top-left"><button type="button" class="btn btn-sm btn-secondary" data-goto-live>进行中</button> ${left}</div><div class="tk-top-right">${right} ${tabs}</div></div>`;
  }

  function masterHtml() {
    const ai = state.effectiveTasksMode === 'ai';
    const cut = html`<div class="ov-win-seg tk-cut"><button type="button"${attrs({ class: ai ? 'active' : null, 'data-tasks-mode': 'ai' })}>AI 任务${state.aiCardsCount ? ` · ${state.aiCardsCount}` : ''}</button><button type="button"${attrs({ class: ai ? null : 'active', 'data-tasks-mode': 'folder' })}>按目录</button></div>`;
    const progress = ai && state.organizingTasks && state.liveJob ? html`<div class="tk-organize">${raw(window.renderOrganizeLoadingPanel(state.liveJob))}</div>` : '';
    let body;
    if (boardOn()) body = boardGroupsHtml();
    else if (!state.tasks.length) {
      body = ai
        ? html`<div class="empty-box"><p><strong>还没有按内容归好的任务</strong></p><p class="muted">点「AI 整理」，近 30 天的会话会按你在做的事归成一件件，各起一个名字。</p><button type="button" class="btn btn-primary" data-open-organize>立即 AI 整理</button></div>`
        : html`<div class="empty-box"><p><strong>还没有任务</strong></p><p class="muted">你和 Agent 的会话会按所在文件夹归成一件件事。用 Agent 干一件事，半小时内这里出现第一件；按 ${L.WORDS.syncKey} 现在就读一次。</p></div>`;
    } else if (ai) body = state.tasks.map(taskRowHtml);
    else {
      const withDir = state.tasks.filter((t) => !t.is_folderless);
      const loose = state.tasks.filter((t) => t.is_folderless);
      body = html`${withDir.map(taskRowHtml)}${loose.length ? html`<div class="tk-divider">无项目目录（按领域归组）</div>${loose.map(taskRowHtml)}` : ''}`;
    }
    return html`${cut}${progress}<div class="pane-scroll tk-list">${body}</div>`;
  }

  function qualityOf(t) {
    return L.taskQualityLabel(num(t.total_turns) + num(t.total_queued), t.total_corrections, t.total_interrupts);
  }
  function harvestBarHtml(t) {
    const segs = L.harvestSegments(t);
    if (!segs.length) return html`<div class="tk-harvest"><span class="hv-unknown" style="width:100%"></span></div>`;
    const words = { smooth: '顺利', recovered: '先错后对', failed: '翻车', unknown: '待判' };
    return html`<div class="tk-harvest">${segs.map((s) => html`<span class="hv-${s.key}" style="width:${s.pct}%" data-tip="${words[s.key]} ${s.n} 次"></span>`)}</div>`;
  }

  function taskRowHtml(t) {
    const q = qualityOf(t);
    const pill = q ? html`<span class="tk-pill q-${q.key}">${q.label}</span>` : t.success_rate_pct !== null && t.success_rate_pct !== undefined ? html`<span class="tk-pill">${t.success_rate_pct}%</span>` : '';
    const folder = t.source_folders[0] || '';
    return html`<button type="button"${attrs({ class: 'tk-row plot-card' + (t.task_id === state.selectedTaskId ? ' is-selected' : ''), 'data-open-task': t.task_id })}><span class="tk-sprite">${spriteOf(L.taskSprite(t))}</span><span class="tk-row-main"><span class="tk-row-name">${t.task_name}</span>${pill}${harvestBarHtml(t)}<span class="tk-row-foot muted">${t.interactive_count} 次协作${folder ? html` · ${L.trunc(folder, 28)}` : ''}</span></span></button>`;
  }

  // ---------- the right column ----------

  function rightHtml() {
    const id = state.selectedTaskId;
    const bt = boardOn() ? boardTask(id) : null;
    const detail = detailFor(id);
    if (state.tasksRightTab === 'review' && id && detail) return reviewHtml(detail);
    if (bt && (state.taskDetailLoading || !detail)) {
      return html`${boardSectionsHtml(bt)}<p class="muted tk-note">${state.taskDetailLoading ? '正在读这件事的会话…' : `这件事${windowWord() === '全部时间' ? '' : windowWord()}没有会话，下面没有成绩单。`}</p>`;
    }
    if (state.taskDetailLoading) return raw(window.renderFarmMiniLoading('正在巡视这块任务田地…', '读取近期协作轨迹、成果与可视化对照'));
    if (!id || !detail) return html`<div class="empty-box"><p><strong>点左边的一件事</strong></p><p class="muted">这里会排出它每天的会话、哪次较顺哪次坎坷；「复盘沉淀」里是从这件事总结出来的经验。</p></div>`;
    if (state.tasksRightTab === 'review') return reviewHtml(detail);
    return reportHtml(detail, bt);
  }

  function reportHtml(detail, bt) {
    const t = Object.assign({}, openTask() || {}, detail.report || {});
    const review = detail.instant_review;
    return html`${bannerHtml(t, review)}${bt ? boardSectionsHtml(bt) : ''}${aiCardHtml(t, review)}${harvestCardHtml(t)}${contrastHtml(detail)}${sessionsHtml(detail)}`;
  }

  function bannerHtml(t, review) {
    const q = qualityOf(t);
    let pill;
    if (q) pill = html`<span class="tk-pill q-${q.key}" data-tip="每 10 句纠偏 + 打断 ${q.frictionPer10.toFixed(2)}（粗估）">${q.label}</span>`;
    else if (t.success_rate_pct !== null && t.success_rate_pct !== undefined) pill = html`<span class="tk-pill q-${L.successTone(t.success_rate_pct)}">${t.success_rate_pct}% 成功</span>`;
    else pill = html`<span class="tk-pill">样本少</span>`;
    const agents = list(t.agent_mix).slice(0, 3).map((p) => raw(window.agentBadgeHtml(Array.isArray(p) ? p[0] : p && p.agent_id)));
    const folders = t.source_folders.length ? t.source_folders : t.folder_path ? [t.folder_path] : [];
    const folderLabel = t.source_folders[0] || (t.folder_path ? t.folder_path.split('/').filter(Boolean).pop() : '');
    const folderChip = folderLabel ? html`<span class="tag" title="${folders.join('\n')}">${folderLabel}</span>` : '';
    const soil = [];
    const cap = (n, m) => Math.min(m, num(n));
    for (let i = 0; i < cap(t.smooth_count, 4); i++) soil.push(window.SPRITES.star);
    for (let i = 0; i < cap(t.recovered_count, 4); i++) soil.push(window.SPRITES.crop);
    for (let i = 0; i < cap(t.failed_count, 3); i++) soil.push(window.SPRITES.pest);
    if (!soil.length) for (let i = 0; i < Math.max(1, cap(t.interactive_count, 4)); i++) soil.push(window.SPRITES.sprout);
    return html`<section class="tk-banner"><div class="tk-banner-head">${pill} <span class="tag">${windowWord()}</span> ${agents} ${folderChip}${t.is_folderless ? html` <span class="tag tag-unknown">无项目目录</span>` : ''}</div>
      <h2 class="tk-title">${t.task_name}</h2>
      <button type="button" class="btn btn-sm btn-secondary" data-tasks-tab="review">${review ? '查看复盘与 Skill' : '深度复盘沉淀'}</button>
      <div class="tk-fence"></div><div class="tk-soil" data-tip="田块长势：金星=顺利，作物=先错后对，红虫=翻车，嫩芽=待判">${soil.map(raw)}</div>
      <div class="tk-counts muted">顺利 ${num(t.smooth_count)} · 先错后对 ${num(t.recovered_count)} · 翻车 ${num(t.failed_count)} · 待判 ${num(t.unknown_count)}</div></section>`;
  }

  const cleanSummary = (s) => str(s).replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1').replace(/`/g, '').replace(/\*\*|__/g, '');

  function aiCardHtml(t, review) {
    const chip = review ? `◇ ${window.providerBadgeLabel(review.provider)}` : t.task_summary ? '◇ 任务卡摘要' : '◇ 等待诊断';
    const upgrade = review ? L.parsePromptUpgrade(review.human_prompt_upgrade) : null;
    const body = review
      ? html`<ul class="tk-takeaways">${L.reviewTakeaways(review).map((x) => html`<li>${x}</li>`)}</ul>${upgrade ? html`<div class="tk-upgrade"><span>少说：${L.trunc(upgrade.before, 42)}</span> → <span>改说：${L.trunc(upgrade.after, 52)}</span></div>` : ''}`
      : html`<p class="muted">◇ 还没有为这个任务做过深度复盘判断。点击右侧按钮，AI 会结合好/坏对话原话，直接给出怎么优化和可沉淀经验。</p><button type="button" class="btn btn-sm btn-primary" id="btn-task-review">AI 总结与判断</button>`;
    return html`<section class="tk-card"><div class="tk-card-head"><h3>AI 任务情况与判断</h3> <span class="ov-chip is-ai">${chip}</span>${review ? html` <button type="button" class="ghost-link-btn" data-tasks-tab="review">收进记忆 / 导出 Skill →</button>` : ''}</div>
      ${t.task_summary ? html`<p>${cleanSummary(t.task_summary)}</p>` : ''}${t.latest_deliverable ? html`<p class="muted">最近产出：${L.trunc(t.latest_deliverable, 96)}</p>` : ''}${body}</section>`;
  }

  function harvestCardHtml(t) {
    const rate = t.success_rate_pct;
    const trend = num(t.trend_delta_pt);
    const tip = t.wilson_low_pct !== null && t.wilson_low_pct !== undefined && t.wilson_high_pct !== null && t.wilson_high_pct !== undefined
      ? `95% 置信区间：${t.wilson_low_pct}%–${t.wilson_high_pct}%（样本 ${t.judged_count} 条）` : `基于 ${t.judged_count} 条已判会话`;
    const ok = num(t.smooth_count) + num(t.recovered_count);
    return html`<section class="tk-card"><div class="tk-card-head"><h3>田块收成分布</h3> <span class="muted">共 ${t.interactive_count} 次真实交互 · 已判 ${t.judged_count} 次</span></div>${harvestBarHtml(t)}
      <div class="tk-tiles"><div class="tk-tile" data-tip="${tip}"><b class="tnum">${rate === null || rate === undefined ? '--' : rate + '%'}</b>${trend ? html` <small class="${trend > 0 ? 'ok-text' : 'warn-text'}">${trend > 0 ? '+' : ''}${trend}pt</small>` : ''}<span>已判成功率</span><small class="muted">${ok} 顺/救 · ${num(t.failed_count)} 翻</small></div>
      <div class="tk-tile"><b class="tnum">${L.fmt1(num(t.turns_median))} 轮</b><span>中位对话轮次</span><small class="muted">累计你说 ${num(t.total_turns)} 句${num(t.total_queued) ? `（插话 ${num(t.total_queued)}）` : ''}</small></div>
      <div class="tk-tile"><b class="tnum">${L.fmtSecs(t.active_secs_median)}</b><span>典型活跃用时</span><small class="muted">Token ${L.fmtTokens(t.tokens_total)}（中位 ${L.fmtTokens(t.tokens_median)}）</small></div></div></section>`;
  }

  function contrastHtml(detail) {
    const p = detail.contrast_pair;
    if (p && p.bad && p.good) {
      const side = (s, word, cls) => html`<div class="tk-cside"><span class="tk-pill q-${cls}">${word}</span> <span>${L.trunc(s.title, 26)}</span> <span class="muted">${num(s.human_msgs)} 句 · 纠偏 ${num(s.corr_count)}</span>${raw(window.renderSessionStripSvg(s, { compact: true }))}</div>`;
      return html`<section class="tk-card"><div class="tk-card-head"><h3>轨迹节奏一目了然</h3> <span class="ov-chip">坎坷 vs 较顺</span> <button type="button" class="ghost-link-btn"${attrs({ 'data-open-contrast-bad': p.bad.session_id, 'data-open-contrast-good': p.good.session_id })}>全屏对照 →</button></div>${side(p.bad, '坎坷', 'bad')}${side(p.good, '较顺', 'good')}</section>`;
    }
    const rep = list(detail.representative_sessions).find((r) => {
      const s = detail.subtasks.find((x) => x.session_id === r.session_id);
      return L.isDistinctTurningQuote(r.quote, s ? s.goal : '');
    });
    if (!rep) return '';
    return html`<section class="tk-card"><div class="tk-card-head"><h3>最值得留意的一次卡点</h3> <button type="button" class="ghost-link-btn"${attrs({ 'data-open-session': rep.session_id, 'data-open-event': rep.event_id ?? null })}>直达原 Zozoz →</button></div><p class="tk-quote">「${rep.quote}」</p></section>`;
  }

  function sessionsHtml(detail) {
    const subs = detail.subtasks;
    const counts = { smooth: 0, recovered: 0, failed: 0, unknown: 0 };
    for (const s of subs) counts[s.verdict_label] += 1;
    const f = state.subtaskVerdictFilter;
    const chips = [['', `全部 ${subs.length}`], ...VERDICT_KEYS.map((k) => [k, `${verdictMeta(k).label} ${counts[k]}`])];
    const shown = f ? subs.filter((s) => s.verdict_label === f) : subs;
    return html`<section class="tk-card"><div class="tk-card-head"><h3>每次协作记录</h3> <span class="muted">点「详情」展开产出与改判，点「Zozoz」直达原对话</span></div>
      <div class="ov-win-seg tk-vfilter">${chips.map(([k, l]) => html`<button type="button"${attrs({ class: (f || '') === k ? 'active' : null, 'data-verdict-filter': k })}>${l}</button>`)}</div>
      ${shown.length ? shown.map(sessionCardHtml) : html`<p class="muted">当前筛选下暂无交互会话。</p>`}</section>`;
  }

  function sessionCardHtml(s) {
    const m = verdictMeta(s.verdict_label);
    const human = s.verdict_source === 'human' || s.verdict_source === 'local_human';
    const open = state.expandedSubtasks.has(s.session_id);
    // The field guide's specimen badge of the session, when it has one.
    const fg = window.QuillmereFieldGuide;
    const badge = fg && typeof fg.renderSessionSpecimenBadge === 'function' ? raw(fg.renderSessionSpecimenBadge(s.session_id) || '') : '';
    const head = html`<div class="tk-sess-head"><span class="tk-vsprite" title="${m.label}（${window.verdictSourceLabel(s.verdict_source)}）">${spriteOf(VERDICT_SPRITE[s.verdict_label])}</span><span class="tk-sess-goal">${s.goal || '未命名对话'}</span>${badge} ${raw(window.agentBadgeHtml(s.agent_id))} <span class="tag ${m.tag}">${m.label}${human ? '·人工' : ''}</span> <span class="muted tnum">${num(s.turn_count)} 句 · ${L.fmtSecs(s.active_duration_secs)}</span> <button type="button" class="ghost-link-btn" data-open-session="${s.session_id}">Zozoz →</button> <button type="button" class="ghost-link-btn" data-toggle-subtask="${s.session_id}">${open ? '收起' : '详情'}</button></div>`;
    if (!open) return html`<div class="tk-sess">${head}</div>`;
    const files = list(s.artifacts_touched).slice(0, 4);
    const quote = L.isDistinctTurningQuote(s.turning_quote, s.goal) ? html`<p class="tk-quote">卡点原话：「${s.turning_quote}」</p>` : '';
    const votes = VOTES.map(([k, l]) => html`<button type="button"${attrs({ class: 'btn btn-xs btn-secondary', 'data-vote-session': s.session_id, 'data-vote-label': k, 'aria-pressed': String(human && s.verdict_label === k) })}>${l}</button>`);
    return html`<div class="tk-sess is-open">${head}<div class="tk-sess-body"><p><b>这次要做什么</b> ${s.goal || '未命名对话'}</p><p><b>最后做成了什么</b> ${s.deliverable || s.verdict_reason || '点开右侧查看原 Zozoz'}</p>${files.length ? html`<p class="muted">${files.map((f) => html`<code>${f}</code> `)}</p>` : ''}${quote}
      <div class="tk-vote">人工改判（原${window.verdictSourceLabel(s.verdict_source)}）：${votes}</div>
      <p class="muted">${L.fmtTokens(s.display_tokens)} tok · ${window.tokenSourceLabel(s.token_source)} <button type="button" class="ghost-link-btn" data-recall-goal="${s.goal || ''}">查同类记忆</button> <button type="button" class="ghost-link-btn" data-open-session="${s.session_id}">完整 Zozoz</button></p></div></div>`;
  }

  async function submitHumanVerdict(sessionId, label) {
    try {
      await window.apiPost('/api/session/verdict', { session_id: sessionId, label });
      toast(`已改判为「${verdictMeta(label).label}」（人工判定优先，正在刷新成绩单）`);
      await refreshTaskView(state.selectedTaskId);
    } catch (err) {
      toast(`改判失败：${err.message}`);
    }
  }

  // ---------- the review tab ----------

  function triggerTaskCaseReview(options) {
    const o = options || {};
    const id = state.selectedTaskId;
    if (!id || state.taskReviewStream) return;
    if (state.taskReviewEventSource) state.taskReviewEventSource.close();
    state.tasksRightTab = 'review';
    const stream = { taskId: id, stageLabel: '正在抽取带原话证据的转折点…', elapsedMs: 0, humanText: '', aiBlock: '', skillMd: '', error: '' };
    state.taskReviewStream = stream;
    state.taskReviewLoading = true;
    renderTasksView();
    const set = (elId, text, md) => { const el = $(elId); if (el) el.innerHTML = md ? L.workshopText({ role: 'assistant', text }) : L.escHtml(text); };
    const end = () => { state.taskReviewLoading = false; state.taskReviewEventSource = null; };
    state.taskReviewEventSource = window.apiStream('/api/task/review/stream', { id, provider: selectedProvider(), window: state.tasksWindowDays, force: o.force ? '1' : '0' }, (name, data) => {
      if (state.taskReviewStream !== stream) return;
      const d = data || {};
      if (name === 'stage') { stream.stageLabel = str(d.label) || stream.stageLabel; stream.elapsedMs = num(d.elapsed_ms); renderTasksView(); } else if (name === 'tick') {
        stream.elapsedMs = num(d.elapsed_ms);
        const c = $('rev-stream-clock');
        if (c) c.textContent = `${(stream.elapsedMs / 1000).toFixed(1)}s`;
      } else if (name === 'human_delta') {
        const first = !stream.humanText;
        stream.humanText += str(d.text);
        if (first) renderTasksView(); else set('rev-human-text', stream.humanText, true);
      } else if (name === 'ai_block_delta' || name === 'skill_delta') {
        const first = !stream.aiBlock && !stream.skillMd;
        if (name === 'ai_block_delta') stream.aiBlock += str(d.text); else stream.skillMd += str(d.text);
        if (first) renderTasksView(); else set('rev-ai-text', state.reviewSkillFormat === 'skill' ? stream.skillMd || stream.aiBlock : stream.aiBlock || stream.skillMd, false);
      } else if (name === 'done') {
        const det = detailFor(stream.taskId);
        if (d.review && det) det.instant_review = d.review;
        if (state.taskReviewEventSource) state.taskReviewEventSource.close();
        state.taskReviewStream = null;
        end();
        renderTasksView();
        toast(d.cached ? '已加载上次复盘结果' : `复盘完成 (${(num(d.elapsed_ms) / 1000).toFixed(1)}s)`);
      } else if (name === 'error_msg') {
        stream.error = str(d.error) || '复盘失败';
        if (state.taskReviewEventSource) state.taskReviewEventSource.close();
        end();
        renderTasksView();
        toast(`复盘失败：${str(d.error) || '请检查模型通道'}`);
      }
    }, (err) => {
      if (state.taskReviewStream !== stream) return;
      if (!stream.error && state.taskReviewLoading) {
        // An answer the engine refused carries its message; a dropped or
        // unreachable stream reads the same for the user.
        stream.error = err && err.status ? err.message : '流式连接中断，请重试。';
        end();
        renderTasksView();
      }
    });
  }

  function streamHtml(s) {
    const step = s.aiBlock || s.skillMd ? 2 : s.humanText ? 1 : 0;
    const head = s.error
      ? html`<div class="rev-error"><span class="tag tag-warn">复盘中断</span> <span>${s.stageLabel}</span><p class="warn-text">${s.error}</p><button type="button" class="btn btn-sm btn-primary" data-review-retry>重试</button> <button type="button" class="btn btn-sm btn-secondary" data-review-dismiss>返回</button></div>`
      : raw(window.renderFarmLoadingScene({ steps: ['抽取关键转折点', '对比好坏轨迹', '提炼经验卡与建议'], step, stage: s.stageLabel, clockId: 'rev-stream-clock' }));
    const aiText = state.reviewSkillFormat === 'skill' ? s.skillMd || s.aiBlock : s.aiBlock || s.skillMd;
    return html`${head}<div class="rev-cols"><section class="tk-card"><h3>协作复盘</h3><p class="muted">下次怎么提要求更省心</p><div id="rev-human-text" class="md">${s.humanText ? raw(L.workshopText({ role: 'assistant', text: s.humanText })) : raw(window.renderFarmMiniLoading('正在提炼协作复盘要点…', '抽取真实纠偏原话与改进建议'))}</div></section>
      <section class="tk-card"><h3>Agent 经验</h3><p class="muted">经验卡与 Skill</p><pre id="rev-ai-text" class="rev-pre">${aiText || ''}</pre>${aiText ? '' : raw(window.renderFarmMiniLoading('正在整理可复用 Agent 经验卡…', '完成后一键收进记忆库'))}</section></div>`;
  }

  function reviewHtml(detail) {
    const t = Object.assign({}, openTask() || {}, detail.report || {});
    const s = state.taskReviewStream;
    if (s && s.taskId === detail.task_id) return streamHtml(s);
    const r = detail.instant_review;
    if (!r) {
      const pair = detail.contrast_pair && detail.contrast_pair.bad && detail.contrast_pair.good ? raw(window.renderContrastReviewHtml(detail.contrast_pair)) : html`<p class="muted">这件事里还没有能对照的一坎坷、一较顺两个会话。</p>`;
      return html`<section class="tk-card"><h2 class="tk-title">${t.task_name}</h2><p>还没复盘。复盘会对照会话原话，写出下次怎么说，并提炼经验卡草稿。</p><button type="button" class="btn btn-primary" id="btn-task-review">开始复盘</button></section>${pair}`;
    }
    const rate = t.success_rate_pct === null || t.success_rate_pct === undefined ? '--' : `${t.success_rate_pct}%`;
    const top = html`<div class="rev-top"><h2 class="tk-title">${t.task_name}</h2> <span class="tag">${window.providerBadgeLabel(r.provider)}${r.cached ? ' · 已缓存' : ''}</span> <span class="muted">已判 ${t.judged_count} · 成功率 ${rate}</span>${r.stale ? html` <span class="tag tag-gold">这次复盘之后，又有会话判过了，可以重新复盘</span>` : ''}
      <span class="rev-actions">${r.cached ? html`<button type="button" class="btn btn-sm btn-secondary" id="btn-task-review-force">重新复盘</button>` : ''} <button type="button" class="btn btn-sm btn-primary" id="btn-task-review">开始复盘</button></span></div>`;
    return html`${top}<div class="rev-cols"><div>${humanColumnHtml(detail, r)}</div><div>${agentColumnHtml(detail, r, t)}</div></div>`;
  }

  function evidenceChips(refs) {
    return list(refs).slice(0, 3).map((ref) => {
      const o = typeof ref === 'string' ? { session_id: ref } : ref || {};
      const q = str(o.quote || o.quote_excerpt);
      return html`<button type="button" class="tk-chip"${attrs({ 'data-open-session': o.session_id || null, 'data-open-event': o.event_id ?? null })}>${window.fmtShortRefId(o.session_id, o.short_id)}${q ? html` 「${L.trunc(q, 22)}」` : ''}</button>`;
    });
  }

  function humanColumnHtml(detail, r) {
    const pair = detail.contrast_pair && detail.contrast_pair.bad && detail.contrast_pair.good
      ? html`<details class="tk-card"><summary>看两个会话的对照（坎坷 vs 较顺）</summary>${raw(window.renderContrastReviewHtml(detail.contrast_pair))}</details>` : '';
    const up = L.parsePromptUpgrade(r.human_prompt_upgrade);
    const upCard = up ? html`<div class="tk-card rev-upgrade"><div><b>别这么说</b><p>${up.before}</p></div><div><b>改成这么说</b><p>${up.after}</p></div></div>` : '';
    const pts = [...list(r.good_points).map((p) => ['好在哪', p]), ...list(r.bad_points).map((p) => ['差在哪', p])];
    const findings = (pts.length ? pts : list(r.evidence_findings).map((p) => ['', p])).slice(0, 6);
    const findHtml = findings.length
      ? html`<section class="tk-card"><h3>关键对话拆解</h3>${findings.map(([w, p]) => { const o = typeof p === 'string' ? { text: p } : p || {}; return html`<div class="rev-find">${w ? html`<b>${w}</b>：` : ''}${o.text || o.summary || ''} ${evidenceChips(o.refs || o.evidence_refs || o.session_ids)}</div>`; })}</section>`
      : html`<details class="tk-card"><summary>展开正反案例摘要</summary><p>做对了：${r.good_summary || '暂无'}</p><p>翻车点：${r.bad_summary || '暂无'}</p></details>`;
    return html`<section class="tk-card"><h3>协作复盘</h3>${pair}<ol class="tk-takeaways">${L.reviewTakeaways(r).map((x) => html`<li>${x}</li>`)}</ol></section>${upCard}${findHtml}`;
  }

  function candidateCards(detail, r, t) {
    if (!detail.__cards || detail.__cardsFor !== r) {
      detail.__cards = L.reviewCandidateCards(r, detail, t.role_id || null).map((c) => Object.assign({}, c));
      detail.__cardsFor = r;
    }
    return detail.__cards;
  }

  function agentColumnHtml(detail, r, t) {
    const cards = candidateCards(detail, r, t);
    const tabs = html`<div class="ov-win-seg"><button type="button"${attrs({ class: state.reviewAiMode === 'cards' ? 'active' : null, 'data-review-ai-mode': 'cards' })}>经验卡 (${cards.length})</button><button type="button"${attrs({ class: state.reviewAiMode === 'skill' ? 'active' : null, 'data-review-ai-mode': 'skill' })}>导出 Skill</button></div>`;
    let body;
    if (state.reviewAiMode === 'skill') body = skillPaneHtml(detail, r, t);
    else {
      body = cards.length
        ? cards.map((c, i) => {
          const saved = c.savedStatus;
          const label = saved ? (saved === 'archived' ? '已归档' : '已收进') : '收进记忆';
          const ev = list(c.evidence);
          return html`<div class="rev-cand"><h4>${c.title}</h4>${c.when_to_use ? html`<p>适用：${c.when_to_use}</p>` : ''}${c.do_this ? html`<p>做法：${c.do_this}</p>` : ''}${c.avoid ? html`<p>避坑：${c.avoid}</p>` : ''}${c.dont_use_when ? html`<p>不适用场景：${c.dont_use_when}</p>` : ''}
            ${ev.length ? html`<p class="muted">引用证据 (${ev.length})：${evidenceChips(ev)}</p>` : ''}<button type="button" class="btn btn-sm btn-primary"${attrs({ 'data-save-cand-idx': i, disabled: !!saved })}>${label}</button></div>`;
        })
        : html`<p class="muted">当前样本证据不足，暂未提炼出经验卡。点击右上角「开始复盘」分析关键转折点。</p>`;
      body = html`${body}<p class="muted rev-foot">收进后在「记忆」里确认 <button type="button" class="ghost-link-btn" data-review-ai-mode="skill">导出 Skill</button></p>`;
    }
    return html`<section class="tk-card"><h3>Agent 经验</h3>${tabs}${body}</section>`;
  }

  // A task's folder on disk: its path, never the display names of its folders.
  const taskFolder = (t) => { const p = str(t && t.folder_path); return p.startsWith('/') ? p : ''; };

  // Before any package, a review carrying a skill serves as one.
  function activePack(detail) {
    const id = detail.task_id;
    if (state.skillPackMap[id]) return state.skillPackMap[id];
    const r = detail.instant_review;
    if (r && str(r.skill_markdown)) {
      return { skill_name: r.skill_name || 'workflow-skill', skill_markdown: r.skill_markdown, ai_context_block: r.ai_context_block || '', token_estimate: L.roughTokens(r.skill_markdown), token_limit: 500, recommended_project_dir: taskFolder(detail.report) };
    }
    return null;
  }

  function skillPaneHtml(detail, r, t) {
    if (state.skillPackLoading) return html`<p class="muted">正在生成轻量 SKILL.md（≤500 token）…</p>`;
    const pack = activePack(detail);
    if (!pack) return html`<div class="rev-skill-empty"><p><b>导出轻量 Skill（≤500 token）</b></p><p class="muted">优先安装到项目目录，避免把项目专属规则污染到全局。</p><button type="button" class="btn btn-primary" data-skill-package>生成 Skill</button></div>`;
    const hasBlock = !!str(pack.ai_context_block);
    const fmt = state.reviewSkillFormat === 'block' && hasBlock ? 'block' : 'skill';
    const text = fmt === 'block' ? pack.ai_context_block : pack.skill_markdown;
    const folder = taskFolder(t);
    const targets = L.skillTargets(!!folder);
    const plan = L.skillInstallPlan(state.skillInstallTarget, folder);
    const installed = state.installedSkills.has(`${pack.skill_name}:${plan.target}`);
    const est = pack.token_estimate ?? L.roughTokens(text);
    return html`<div class="rev-skill"><div class="rev-skill-head"><div class="ov-win-seg"><button type="button"${attrs({ class: fmt === 'block' ? 'active' : null, 'data-skill-fmt': 'block', disabled: !hasBlock })}>规则块</button><button type="button"${attrs({ class: fmt === 'skill' ? 'active' : null, 'data-skill-fmt': 'skill' })}>SKILL.md</button></div> <span class="tag tnum">${est} / ${pack.token_limit || 500} tok</span> <button type="button" class="ghost-link-btn" data-skill-package>生成 Skill</button></div>
      <pre class="rev-pre" id="skill-text">${text}</pre>
      <div class="rev-skill-foot"><select class="select-field" id="skill-install-target">${targets.map((x) => html`<option${attrs({ value: x.key, selected: x.key === plan.target })}>${x.label}</option>`)}</select>
      <button type="button" class="btn btn-sm btn-secondary" id="btn-skill-copy">复制</button> <button type="button" class="btn btn-sm btn-primary" id="btn-skill-install"${attrs({ disabled: state.installingSkill })}>${state.installingSkill ? '安装中…' : installed ? '已安装 ✓' : '安装 Skill'}</button> <button type="button" class="btn btn-sm btn-secondary" id="btn-skill-download">.md</button></div></div>`;
  }

  async function packageTaskSkill(force) {
    const detail = detailFor(state.selectedTaskId);
    if (!detail || state.skillPackLoading) return;
    if (!force && state.skillPackMap[detail.task_id]) return;
    state.skillPackLoading = true;
    renderTasksView();
    try {
      const pack = await window.apiPost('/api/skills/package', { task_id: detail.task_id, provider: selectedProvider() });
      state.skillPackMap[detail.task_id] = pack;
    } catch (err) {
      toast(`打包 Skill 失败：${err.message}`);
    } finally {
      state.skillPackLoading = false;
      renderTasksView();
    }
  }

  function currentPack() {
    const detail = detailFor(state.selectedTaskId);
    return detail ? activePack(detail) : null;
  }

  function copyActiveSkillPack() {
    const pack = currentPack();
    if (!pack) return;
    if (state.reviewSkillFormat === 'block' && str(pack.ai_context_block)) window.copyText(pack.ai_context_block, '已复制 <agent-playbook> 轻量规则块');
    else window.copyText(pack.skill_markdown || '', '已复制完整 SKILL.md');
  }

  async function installReviewSkill() {
    const detail = detailFor(state.selectedTaskId);
    const pack = currentPack();
    if (!detail || !pack || state.installingSkill) return;
    const t = Object.assign({}, openTask() || {}, detail.report || {});
    const folder = taskFolder(t);
    const plan = L.skillInstallPlan(state.skillInstallTarget, folder);
    state.installingSkill = true;
    renderTasksView();
    try {
      const dir = plan.scope === 'project' ? str(pack.recommended_project_dir) || folder : null;
      const r = await window.apiPost('/api/skills/install', { skill_name: pack.skill_name, skill_markdown: pack.skill_markdown, agent: plan.agent, scope: plan.scope, project_dir: dir });
      state.installedSkills.add(`${pack.skill_name}:${plan.target}`);
      toast(`已安装 Skill：${list(r.paths).length ? r.paths.join(' & ') : str(r.path)}`);
    } catch (err) {
      toast(`安装失败：${err.message}`);
    } finally {
      state.installingSkill = false;
      renderTasksView();
    }
  }

  function downloadReviewSkillMd() {
    const pack = currentPack();
    if (!pack) return;
    const name = `${pack.skill_name || 'workflow'}-SKILL.md`;
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([str(pack.skill_markdown)], { type: 'text/markdown;charset=utf-8' }));
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
    toast(`已下载 ${name}`);
  }

  async function saveCandidateCardFromReview(idx) {
    const detail = detailFor(state.selectedTaskId);
    if (!detail || !detail.__cards) return;
    const c = detail.__cards[idx];
    if (!c || c.savedStatus) return;
    const t = Object.assign({}, openTask() || {}, detail.report || {});
    const evidence = list(c.evidence).length ? c.evidence : detail.subtasks.slice(0, 2).map((x) => ({ session_id: x.session_id, event_id: x.turning_point_event_id ?? null, quote_excerpt: x.turning_quote || x.goal }));
    try {
      const r = await window.apiPost('/api/playbooks/save', {
        title: str(c.title), when_to_use: str(c.when_to_use), do_this: str(c.do_this), avoid: str(c.avoid), dont_use_when: str(c.dont_use_when),
        workstream: c.workstream || t.role_id || null,
        evidence: list(evidence).map((e) => ({ session_id: str(e.session_id), event_id: e.event_id ?? null, quote_excerpt: str(e.quote_excerpt || e.quote) })),
      });
      c.savedStatus = (r.card && r.card.status) || 'candidate';
      await window.loadAllData({ silent: true }).catch(() => null);
      renderTasksView();
      toast(r.deduped || r.deduplicated ? '记忆库里已有相同规则，已自动去重（未重复建卡）' : '已收进「记忆」，等你确认');
    } catch (err) {
      toast(`存入失败：${err.message}`);
    }
  }

  // ---------- the board ----------

  const settingsOf = (t) => (t && t.settings && typeof t.settings === 'object' ? t.settings : {});
  const stageOf = (k) => L.BOARD_STAGES.find((x) => x.key === k);
  const postureOf = (k) => L.BOARD_POSTURES.find((x) => x.key === k);
  const boardToday = () => str(state.board.data && state.board.data.today) || L.farmDayKey(Date.now());
  const GROUP_WORD = { main: '主菜', side: '顺手', fridge: '搁置', done: '已收官' };

  function boardBarHtml() {
    const b = state.board.data || {};
    const mains = boardTasks().filter((t) => settingsOf(t).energy === 'main' && settingsOf(t).stage !== 'done').length;
    const cap = L.BOARD_MAIN_CAP;
    const err = state.board.error ? html`<span class="warn-text" data-tip="下面是上次读到的">没刷新上：${state.board.error}</span> <button type="button" class="btn btn-xs btn-secondary" data-board-retry>重试</button> ` : '';
    const mainText = mains ? `主菜 ${mains} 件${mains > cap ? `，超过 ${cap} 件了` : ''}` : `还没挑最重要的 ${cap} 件`;
    const loose = num(b.loose_week_min) >= 30 ? html` <span class="muted" data-tip="这些会话是上次 AI 整理之后才有的，或整理时没看到，还没归到哪件事里。这周的总时间算了它们，各件事的时间没算。点「AI 整理」重新归。">另有 ${L.boardDuration(b.loose_week_min)}不在这些事里</span>` : '';
    return html`<span class="tb-bar">${err}<span>这周你在场约 ${L.boardDuration(b.you_week_min)}</span> · <span data-tip="主菜只由你挑：每天挑最重要的 ${cap} 件以内，其余的做没做完都不要紧">${mainText}</span>${loose}</span>`;
  }

  function stripHtml(t, large) {
    const cells = L.boardStrip(t, boardToday());
    return html`<span${attrs({ class: 'tb-strip' + (large ? ' is-lg' : ''), 'aria-label': '近两周每天：高度是句数，颜色是较顺、一般、坎坷' })}>${cells.map((c) => {
      const tip = `${c.date.slice(5).replace('-', '月')}日 ${L.boardDayWord(c.date, boardToday())} · ${c.quality === 'none' ? '没动' : `${c.msgs} 句 · ${c.label}`}`;
      return html`<i class="q-${c.quality}" style="height:${L.boardCellHeight(c.msgs, large)}px" data-tip="${tip}"></i>`;
    })}</span>`;
  }

  function boardGroupsHtml() {
    return L.boardGroups(boardTasks()).map((g) => html`<div class="tb-group"><h4>${GROUP_WORD[g.key]} <span class="muted">${g.tasks.length}</span></h4>${g.tasks.map(boardCardHtml)}</div>`);
  }

  function boardCardHtml(t) {
    const s = settingsOf(t);
    const today = list(t.days).find((d) => d.date === boardToday());
    const stage = stageOf(s.stage);
    const posture = postureOf(s.posture);
    return html`<button type="button"${attrs({ class: 'tb-card' + (s.stage === 'done' ? ' is-done' : '') + (t.task_id === state.selectedTaskId ? ' is-selected' : ''), 'data-open-task': t.task_id })}>
      <span class="tb-card-title">${t.title}${L.boardAsk(t) ? html` <span class="tb-dot" data-tip="待你点头"></span>` : ''}</span>
      <span${attrs({ class: 'tb-stage' + (stage ? '' : ' is-unset') })}>${stage ? stage.label : '进度未定'}</span>${stripHtml(t, false)}
      <span class="tb-foot muted">${today ? `今天 ${L.boardDuration(today.you_min)} · ` : ''}这周 ${L.boardDuration(t.you_week_min)}${posture ? ` · ${posture.short}` : ''}${!s.energy && s.stage !== 'done' ? html` · <span data-tip="精力还没定，先按规则放在这一栏">规则判</span>` : ''}</span></button>`;
  }

  // The disagreements of the rules with the user's answers.
  function disagreements(t) {
    const s = settingsOf(t);
    const sug = L.boardSuggest(t);
    const out = [];
    for (const f of ['stage', 'posture']) if (s[f] && sug[f] && sug[f].key !== s[f]) out.push({ field: f, key: sug[f].key, reason: sug[f].reason });
    return out;
  }
  const sigOf = (ds) => ds.map((d) => `${d.field}:${d.key}`).sort().join('|');
  const optionWord = (d) => (d.field === 'stage' ? (stageOf(d.key) || {}).label : (postureOf(d.key) || {}).short) || d.key;

  function segRow(t, field, options, draft) {
    const s = draft || settingsOf(t);
    const sug = L.boardSuggest(t)[field];
    const cur = s[field];
    const showSug = sug && (!cur || sug.key !== cur);
    return html`<div class="tb-row"><span class="tb-q">${{ stage: '做到哪了', posture: '什么状态', energy: '精力' }[field]}</span><span class="tb-seg-group">${options.map((o) => {
      const tip = field === 'stage' ? o.desc : field === 'posture' ? `交接本会跟 Agent 说：${o.cue}` : o.desc;
      const a = draft ? { 'data-board-draft': field, 'data-board-val': o.key } : { 'data-board-set': field, 'data-board-id': t.task_id, 'data-board-val': o.key };
      return html`<button type="button"${attrs(Object.assign({ class: 'tb-seg' + (cur === o.key ? ' active' : '') + (showSug && sug.key === o.key ? ' is-sug' : ''), 'data-tip': tip, 'aria-pressed': String(cur === o.key) }, a))}>${o.short || o.label}</button>`;
    })}</span>${showSug ? html`<span class="tb-sug">金框是规则的建议 · ${sug.reason}</span>` : ''}</div>`;
  }

  function boardSectionsHtml(t) {
    const s = settingsOf(t);
    const done = s.stage === 'done';
    const ds = disagreements(t);
    const sig = sigOf(ds);
    const warn = ds.length && sig !== str(s.ack_sig)
      ? html`<p class="tb-warn">规则跟你定的不一样：${ds.map((d) => `${d.reason}，要改成「${optionWord(d)}」吗`).join('；')} <button type="button" class="btn btn-xs btn-secondary" data-board-ack="${t.task_id}">不改，就这样</button></p>` : '';
    const rows = done
      ? html`${segRow(t, 'stage', L.BOARD_STAGES)}<p class="muted">已收官：不进「待你点头」。点别的进度就拿回来。</p>`
      : html`${segRow(t, 'stage', L.BOARD_STAGES)}${segRow(t, 'posture', L.BOARD_POSTURES)}${segRow(t, 'energy', L.BOARD_ENERGIES)}${warn}`;
    const entries = L.boardDayEntries(t.days);
    const daysById = new Map(list(t.days).map((d) => [d.date, d]));
    const shown = entries.slice(0, state.board.dayLimit);
    const dayRows = shown.map((e) => {
      const d = daysById.get(e.date) || {};
      const parts = [`${num(d.msgs)} 句`];
      if (num(d.queued)) parts.push(`插话 ${num(d.queued)}`);
      if (num(d.corr)) parts.push(`纠偏 ${num(d.corr)}`);
      if (num(d.intr)) parts.push(`打断 ${num(d.intr)}`);
      parts.push(`你在场约 ${L.boardDuration(d.you_min)}`);
      const q = num(d.msgs) >= 10 ? L.taskQualityLabel(num(d.msgs), d.corr, d.intr) : null;
      const last = list(d.sessions).find((x) => str(x.last_line));
      return html`<div class="tb-day"><div><b>${e.date.slice(5)}</b> ${L.boardDayWord(e.date, boardToday())} <span class="muted">${parts.join(' · ')}</span> <span class="tk-pill${q ? ' q-' + q.key : ''}">${q ? q.label : '句少不判'}</span></div>
        ${last ? html`<p class="muted">Agent 最后说：「${L.trunc(last.last_line, 96)}」</p>` : ''}<div>${e.ended.map((x) => html`<button type="button" class="tk-chip" data-open-session="${x.session_id}" data-tip="看这个会话的原话">${raw(window.agentBadgeHtml(x.agent_id))} ${x.goal ? L.trunc(x.goal, 24) : '没有开头那句'} · ${num(x.msgs)} 句</button>`)}</div></div>`;
    });
    const more = entries.length > shown.length ? html`<button type="button" class="ghost-link-btn" data-board-more-days>看更早的 ${entries.length - shown.length} 天</button>` : '';
    const waiting = list(t.review && t.review.cards).filter((c) => c && !c.saved).length;
    const organized = state.board.data && state.board.data.organized_at_ms ? L.farmDayKey(state.board.data.organized_at_ms).slice(5) : '';
    return html`<section class="tk-card tb-title-card"><h2 class="tk-title">${t.title}</h2>${t.summary ? html`<p>${cleanSummary(t.summary)}</p>` : ''}</section>
      <section class="tk-card"><div class="tk-card-head"><h3>这件事现在</h3> <span class="muted">点一下就记下；再让 AI 整理，答案也跟着这件事</span></div>${rows}</section>
      <section class="tk-card"><div class="tk-card-head"><h3>每天</h3> <span class="muted">近两周动了 ${list(t.days).length} 天 · 按每句话的时间算 · 点会话看原话</span></div>${stripHtml(t, true)}${entries.length ? dayRows : html`<p class="muted">近两周没动。</p>`}${more}</section>
      <section class="tk-card"><div class="tk-card-head"><h3>交接本</h3> <span class="ov-chip">Agent 读不到，要你复制过去</span> <button type="button" class="btn btn-xs btn-primary" data-board-copy="${t.task_id}">复制给下一个 Agent</button></div><pre class="rev-pre">${L.boardHandoff(t, organized)}</pre>${waiting ? html`<p class="muted">AI 复盘还提了 ${waiting} 条经验，在「待你点头」里点「记进交接本」就会写到这里。</p>` : ''}</section>`;
  }

  async function postBoard(body) {
    return window.apiPost('/api/board/task', body);
  }

  async function boardSet(id, field, val) {
    const t = boardTask(id);
    if (!t) return;
    const s = settingsOf(t);
    if (s[field] === val) return;
    const old = Object.assign({}, s);
    const body = { task_id: id, [field]: val };
    t.settings = Object.assign({}, s, { [field]: val });
    if (field === 'stage' || field === 'posture') {
      const ds = disagreements(t);
      if (ds.length && ds.every((d) => d.field === field)) body.ack_sig = sigOf(ds);
    }
    renderTasksView();
    try {
      const r = await postBoard(body);
      t.settings = Object.assign({}, t.settings, r && (r.settings || r));
      const mains = boardTasks().filter((x) => settingsOf(x).energy === 'main' && settingsOf(x).stage !== 'done').length;
      if (field === 'energy' && val === 'main' && mains > L.BOARD_MAIN_CAP) toast(`主菜已经 ${mains} 件了，挑最重要的 ${L.BOARD_MAIN_CAP} 件就好`);
    } catch (err) {
      t.settings = old;
      toast(`没记上：${err.message}`);
    }
    window.updateChromeCounters();
    renderTasksView();
  }

  async function boardAck(id) {
    const t = boardTask(id);
    if (!t) return;
    try {
      const r = await postBoard({ task_id: id, ack_sig: sigOf(disagreements(t)) });
      t.settings = Object.assign({}, settingsOf(t), r && (r.settings || r));
    } catch (err) { toast(`没记上：${err.message}`); }
    window.updateChromeCounters();
    renderTasksView();
  }

  async function boardCopy(id) {
    const t = boardTask(id);
    if (!t) return;
    const organized = state.board.data && state.board.data.organized_at_ms ? L.farmDayKey(state.board.data.organized_at_ms).slice(5) : '';
    try {
      const r = await window.apiPost('/api/redact', { text: L.boardHandoff(t, organized) });
      const n = list(r.hits).length;
      await window.copyText(str(r.redacted), n ? `已复制，隐去了 ${n} 处路径或密钥` : '已复制，贴给下一个 Agent 就行');
    } catch (err) { toast(`复制失败：${err.message}`); }
  }

  // ---------- the deck ----------

  function openDeck() {
    const items = boardDeckItems();
    if (!items.length) return;
    const picked = new Set(boardTasks().filter((t) => settingsOf(t).energy === 'main' && settingsOf(t).stage !== 'done').map((t) => t.task_id));
    state.board.deck = { items, k: 0, draft: null, pick: picked, busy: false, picked: 0, pickDone: false, aligned: 0, kept: 0, dropped: 0, skipped: 0 };
    settle();
    renderTasksView();
  }

  // Passes over cards whose task or lesson is gone; sets up the draft.
  function settle() {
    const d = state.board.deck;
    if (!d) return;
    while (d.k < d.items.length) {
      const it = d.items[d.k];
      if (it.kind === 'pick') break;
      const t = boardTask(it.task_id);
      if (t && (it.kind === 'align' || (list(t.review && t.review.cards)[it.index]))) break;
      d.k += 1;
    }
    const it = d.items[d.k];
    d.draft = it && it.kind === 'align' ? Object.assign({}, settingsOf(boardTask(it.task_id))) : null;
  }

  function next(counter) {
    const d = state.board.deck;
    if (counter) d[counter] += 1;
    d.k += 1;
    settle();
    renderTasksView();
  }

  async function closeDeck() {
    const d = state.board.deck;
    state.board.deck = null;
    if (!d) return;
    try {
      if (d.kept || d.dropped) await window.loadAllData({ silent: true }); else await loadBoard();
    } catch (err) { toast(`刷新失败：${err.message}`); }
    window.updateChromeCounters();
    if (state.view === 'tasks') renderTasksView();
  }
  function boardCloseDeck() { closeDeck(); }

  function deckHtml() {
    const d = state.board.deck;
    if (!d) return '';
    const n = d.items.length;
    const it = d.items[d.k];
    const head = html`<div class="tb-mc-head"><span class="tnum">${Math.min(d.k + 1, n)} / ${n}</span><span class="tb-mc-bar"><i style="width:${Math.round((Math.min(d.k, n) / Math.max(1, n)) * 100)}%"></i></span><button type="button" class="modal-x" data-board-deck="close" aria-label="先不点了" data-tip="先不点了">×</button></div>`;
    let body;
    if (!it) {
      const seen = (d.pickDone ? 1 : 0) + d.aligned + d.kept + d.dropped + d.skipped;
      body = html`<h3>${seen} 张点过了</h3><p>${d.pickDone ? `今天的主菜 ${d.picked} 件 · ` : ''}对齐 ${d.aligned} 件 · 记进交接本 ${d.kept} 条 · 不用 ${d.dropped} 条 · 以后再说 ${d.skipped}</p><p class="muted">主菜明天早上再挑；别的只在有变化时再问你。</p><div class="tb-mc-foot"><button type="button" class="btn btn-primary" data-board-deck="close">回到任务</button></div>`;
    } else if (it.kind === 'pick') body = pickCardHtml(d);
    else if (it.kind === 'align') body = alignCardHtml(d, boardTask(it.task_id));
    else body = lessonCardHtml(boardTask(it.task_id), it.index);
    return html`<div class="tb-deck-scrim"><div class="tb-mc fm-mc" role="dialog" aria-label="待你点头">${head}${body}</div></div>`;
  }

  const movedWord = (t) => {
    const i = t.idle_days;
    if (i === null || i === undefined) return '两周没动';
    return i === 0 ? '今天动过' : i === 1 ? '昨天动过' : `${i} 天没动`;
  };

  function pickCardHtml(d) {
    const cap = L.BOARD_MAIN_CAP;
    const tasks = L.boardPickList(boardTasks());
    const n = d.pick.size;
    const foot = n > cap ? `多了 ${n - cap} 件，最多 ${cap} 件` : n ? `挑了 ${n} 件` : '还没挑';
    return html`<h3>今天最重要的 ${cap} 件</h3><p class="muted">挑 ${cap} 件以内当主菜，其余的做没做完都不要紧。按这周你在场的时间排。</p>
      <div class="tb-picks">${tasks.map((t) => { const st = stageOf(settingsOf(t).stage); return html`<button type="button"${attrs({ class: 'tb-pick' + (d.pick.has(t.task_id) ? ' is-on' : ''), 'data-board-pick': t.task_id, 'aria-pressed': String(d.pick.has(t.task_id)) })}><b>${t.title}</b> <span class="muted">${st ? st.label : '进度未定'} · 这周 ${L.boardDuration(t.you_week_min)} · ${movedWord(t)}</span></button>`; })}</div>
      <div class="tb-mc-foot"><span class="muted">${foot}</span><button type="button" class="btn btn-secondary" data-board-deck="skip">以后再说</button><button type="button" class="btn btn-primary" data-board-deck="pick-ok"${attrs({ disabled: !n || n > cap })}>就这几件</button></div>`;
  }

  function alignCardHtml(d, t) {
    const sug = L.boardSuggest(t);
    const last = list(t.days)[list(t.days).length - 1];
    const lastQ = last && num(last.msgs) >= 10 ? L.taskQualityLabel(num(last.msgs), last.corr, last.intr) : null;
    const presence = `这周你在场约 ${L.boardDuration(t.you_week_min)}`;
    const reasons = [...new Set([...Object.values(sug).map((x) => x.reason), ...disagreements(t).map((x) => x.reason)])].filter((r) => r !== presence);
    const missing = [!d.draft.stage && '做到哪了', d.draft.stage !== 'done' && !d.draft.posture && '什么状态'].filter(Boolean);
    return html`<h3>${t.title}</h3><p><span class="tag">${presence}</span> <span class="tag">${last ? `${L.boardDayWord(last.date, boardToday())}：${num(last.msgs)} 句 · ${lastQ ? lastQ.label : '句少不判'}` : '最近两周没动'}</span> ${reasons.map((r) => html`<span class="tb-sug">${r}</span> `)}</p>
      ${t.summary ? html`<p class="muted">${cleanSummary(t.summary)}</p>` : ''}${segRow(t, 'stage', L.BOARD_STAGES, d.draft)}${d.draft.stage !== 'done' ? segRow(t, 'posture', L.BOARD_POSTURES, d.draft) : ''}
      <div class="tb-mc-foot"><span class="muted">${missing.length ? `还差：${missing.join('、')}` : '金框是规则的建议，点一下就换'}</span><button type="button" class="btn btn-secondary" data-board-deck="skip">以后再说</button><button type="button" class="btn btn-primary" data-board-deck="ok">对，就这样</button></div>`;
  }

  function lessonCardHtml(t, index) {
    const c = list(t.review && t.review.cards)[index] || {};
    const at = t.review && t.review.updated_at_ms ? new Date(t.review.updated_at_ms) : null;
    return html`<p class="muted">AI 复盘提的经验 · ${at ? `${at.getMonth() + 1}-${at.getDate()}` : ''} · ${t.title}</p><h3>${c.title}</h3>
      ${c.when_to_use ? html`<p><b>什么时候</b> ${c.when_to_use}</p>` : ''}${c.do_this ? html`<p><b>这样做</b> ${c.do_this}</p>` : ''}${c.avoid ? html`<p><b>别这样</b> ${c.avoid}</p>` : ''}
      <div class="tb-mc-foot"><button type="button" class="btn btn-secondary" data-board-deck="drop">不用</button><button type="button" class="btn btn-secondary" data-board-deck="skip">以后再说</button><button type="button" class="btn btn-primary" data-board-deck="keep">记进交接本</button></div>`;
  }

  async function deckAct(action) {
    const d = state.board.deck;
    if (!d) return;
    if (action === 'close') { closeDeck(); return; }
    if (action === 'open') return;
    if (d.busy) return;
    const it = d.items[d.k];
    if (!it) return;
    if (action === 'skip') { next('skipped'); return; }
    d.busy = true;
    try {
      if (action === 'pick-ok') await confirmPick(d);
      else if (action === 'ok') await confirmAlign(d, it);
      else if (action === 'keep' || action === 'drop') await decideLesson(d, it, action === 'keep');
    } finally {
      d.busy = false;
    }
  }

  async function confirmPick(d) {
    const cap = L.BOARD_MAIN_CAP;
    const n = d.pick.size;
    if (!n) { toast('至少挑 1 件，或者先按「以后再说」'); return; }
    if (n > cap) { toast(`最多 ${cap} 件，先取消 ${n - cap} 件`); return; }
    try {
      for (const w of L.boardPickWrites(boardTasks(), [...d.pick])) {
        const t = boardTask(w.task_id);
        const r = await postBoard({ task_id: w.task_id, energy: w.energy });
        if (t) t.settings = Object.assign({}, settingsOf(t), { energy: w.energy }, r && (r.settings || r));
      }
    } catch (err) { toast(`没记上：${err.message}`); return; }
    try { localStorage.setItem(LS_PICK, boardToday()); } catch (_) { /* storage off */ }
    d.picked = n;
    d.pickDone = true;
    const have = new Set(d.items.filter((x) => x.kind === 'align').map((x) => x.task_id));
    const add = L.boardPickList(boardTasks()).filter((t) => L.boardAsk(t) && !have.has(t.task_id)).map((t) => ({ kind: 'align', task_id: t.task_id }));
    d.items.splice(d.k + 1, 0, ...add);
    next(null);
  }

  async function confirmAlign(d, it) {
    const t = boardTask(it.task_id);
    const dr = d.draft;
    const missing = [!dr.stage && '做到哪了', dr.stage !== 'done' && !dr.posture && '什么状态'].filter(Boolean);
    if (missing.length) { toast(`还差：${missing.join('、')}。点好再按「对，就这样」`); return; }
    const probe = Object.assign({}, t, { settings: Object.assign({}, settingsOf(t), { stage: dr.stage, posture: dr.stage === 'done' ? settingsOf(t).posture : dr.posture }) });
    const body = { task_id: t.task_id, stage: dr.stage };
    if (dr.stage !== 'done') body.posture = dr.posture;
    const sig = sigOf(disagreements(probe));
    if (sig) body.ack_sig = sig;
    try {
      const r = await postBoard(body);
      t.settings = Object.assign({}, probe.settings, sig ? { ack_sig: sig } : {}, r && (r.settings || r));
    } catch (err) { toast(`没记上：${err.message}`); return; }
    next('aligned');
  }

  async function decideLesson(d, it, keep) {
    const t = boardTask(it.task_id);
    const c = list(t.review && t.review.cards)[it.index];
    const sessions = [];
    for (const day of list(t.days)) for (const s of list(day.sessions)) sessions.push(s);
    const evidence = list(c.evidence).length ? c.evidence : sessions.slice(-2).map((s) => ({ session_id: s.session_id, event_id: null, quote_excerpt: str(s.goal) }));
    try {
      const r = await window.apiPost('/api/playbooks/save', {
        title: str(c.title), when_to_use: str(c.when_to_use), do_this: str(c.do_this), avoid: str(c.avoid), dont_use_when: str(c.dont_use_when),
        workstream: c.workstream || null,
        evidence: list(evidence).map((e) => ({ session_id: str(e.session_id), event_id: e.event_id ?? null, quote_excerpt: str(e.quote_excerpt || e.quote) })),
      });
      const card = r.card || {};
      const status = str(card.status || 'candidate');
      // A card the user already took further in memory is left alone, and
      // counts as kept whichever button was pressed.
      const fresh = status === 'candidate';
      if (fresh && card.card_id) await window.apiPost('/api/playbooks/review', { card_id: card.card_id, action: keep ? 'confirm' : 'archive' });
      const kept = fresh ? keep : status !== 'archived' && status !== 'retired';
      c.saved = true;
      if (kept) t.lessons = [...list(t.lessons), { card_id: card.card_id, title: c.title, do_this: c.do_this, avoid: c.avoid, status: fresh ? 'confirmed' : status }];
      next(kept ? 'kept' : 'dropped');
    } catch (err) { toast(`没记上：${err.message}`); }
  }

  // ---------- clicks ----------

  function boardClick(e) {
    const el = e.target.closest('[data-board-deck], [data-board-pick], [data-board-draft], [data-board-set], [data-board-ack], [data-board-copy], [data-board-retry], [data-board-more-days]');
    if (!el) return false;
    const ds = el.dataset;
    if (ds.boardDeck) { if (ds.boardDeck === 'open') openDeck(); else deckAct(ds.boardDeck); } else if (ds.boardPick) {
      const d = state.board.deck;
      if (d && !d.busy) { if (d.pick.has(ds.boardPick)) d.pick.delete(ds.boardPick); else d.pick.add(ds.boardPick); renderTasksView(); }
    } else if (ds.boardDraft) {
      const d = state.board.deck;
      if (d && d.draft && !d.busy) { d.draft[ds.boardDraft] = ds.boardVal; renderTasksView(); }
    } else if (ds.boardSet) boardSet(ds.boardId, ds.boardSet, ds.boardVal);
    else if (ds.boardAck !== undefined) boardAck(ds.boardAck);
    else if (ds.boardCopy !== undefined) boardCopy(ds.boardCopy);
    else if (ds.boardRetry !== undefined) loadBoard().then(() => renderTasksView());
    else if (ds.boardMoreDays !== undefined) { state.board.dayLimit += 7; renderTasksView(); }
    return true;
  }

  function taskClick(e) {
    const el = e.target.closest('[data-jump-task], [data-jump-folder], [data-open-task], [data-tasks-tab], [data-tasks-mode], [data-role-filter], [data-window-days], [data-verdict-filter], [data-review-ai-mode], [data-skill-package], [data-skill-fmt], [data-save-cand-idx], [data-review-retry], [data-review-dismiss], [data-recall-goal], [data-goto-live], [data-open-organize]');
    if (!el) return false;
    const ds = el.dataset;
    if (ds.jumpTask !== undefined || ds.jumpFolder !== undefined) {
      const id = ds.jumpTask !== undefined ? ds.jumpTask : ds.jumpFolder;
      state.tasksRightTab = ds.jumpTab || 'detail';
      state.tasksMode = String(id).startsWith('ai-card:') ? 'ai' : 'folder';
      if (ds.jumpFolder !== undefined) { state.activeRoleFilter = null; state.tasksStale = true; }
      window.switchView('tasks', id);
    } else if (ds.openTask !== undefined) openTaskDetail(ds.openTask, { keepTab: true });
    else if (ds.tasksTab) {
      state.tasksRightTab = ds.tasksTab;
      renderTasksView();
      if (ds.tasksTab === 'review' && state.reviewAiMode === 'skill') packageTaskSkill(false);
    } else if (ds.tasksMode) { state.tasksMode = ds.tasksMode; state.selectedTaskId = null; state.activeTaskDetail = null; refreshTaskView(); } else if (ds.roleFilter !== undefined) { state.activeRoleFilter = ds.roleFilter || null; state.selectedTaskId = null; state.activeTaskDetail = null; refreshTaskView(); } else if (ds.windowDays !== undefined) { state.tasksWindowDays = Number(ds.windowDays) || 0; refreshTaskView(state.selectedTaskId); } else if (ds.verdictFilter !== undefined) { state.subtaskVerdictFilter = ds.verdictFilter || null; renderTasksView(); } else if (ds.reviewAiMode) {
      state.reviewAiMode = ds.reviewAiMode;
      renderTasksView();
      if (ds.reviewAiMode === 'skill') packageTaskSkill(false);
    } else if (ds.skillPackage !== undefined) packageTaskSkill(true);
    else if (ds.skillFmt) { state.reviewSkillFormat = ds.skillFmt; renderTasksView(); } else if (ds.saveCandIdx !== undefined) saveCandidateCardFromReview(Number(ds.saveCandIdx));
    else if (ds.reviewRetry !== undefined) { state.taskReviewStream = null; triggerTaskCaseReview({ force: false }); } else if (ds.reviewDismiss !== undefined) { state.taskReviewStream = null; renderTasksView(); } else if (ds.recallGoal !== undefined) {
      if (typeof window.closeDrawerAnimated === 'function' && $('drawer') && !$('drawer').hidden) window.closeDrawerAnimated();
      if (typeof window.openRecallModal === 'function') { window.openRecallModal(ds.recallGoal); if (typeof window.runRecall === 'function') window.runRecall('none'); }
    } else if (ds.gotoLive !== undefined) window.openLiveTasks();
    else if (ds.openOrganize !== undefined) { state.tasksMode = 'ai'; window.openOrganizeModal(); }
    return true;
  }

  window.renderTasksView = renderTasksView;
  window.loadBoard = loadBoard;
  window.requestTaskList = requestTaskList;
  window.applyTaskList = applyTaskList;
  window.showTasks = showTasks;
  window.refreshTaskView = refreshTaskView;
  window.openTaskDetail = openTaskDetail;
  window.defaultTaskId = defaultTaskId;
  window.boardOn = boardOn;
  window.boardDeckItems = boardDeckItems;
  window.boardTask = boardTask;
  window.boardCloseDeck = boardCloseDeck;
  window.boardClick = boardClick;
  window.taskClick = taskClick;
  window.submitHumanVerdict = submitHumanVerdict;
  window.triggerTaskCaseReview = triggerTaskCaseReview;
  window.copyActiveSkillPack = copyActiveSkillPack;
  window.installReviewSkill = installReviewSkill;
  window.downloadReviewSkillMd = downloadReviewSkillMd;
})();
