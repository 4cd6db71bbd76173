// Settings and the first run. The settings window holds the few choices the
// user makes: which AI reads their sessions (the one choice that lets
// anything leave the machine), the mascot and the away threshold, the field
// guide's idle review (drawn by the field guide), the agents found and an
// about pane. The first-run window asks the essential questions once, after
// a first read of the machine. Every network use is consented to in a dialog,
// per service and per action.
(function () {
  'use strict';

  const L = window.QuillmereLogic;
  const { html, attrs, raw } = L;
  const W = L.WORDS;
  const state = window.viewState('settings', {
    settingsPane: 'ai',
    aiTests: {},
    aiChecks: {},
    checkingProviders: false,
    welcome: null,
  });

  const $ = (id) => document.getElementById(id);
  const OFFLINE = 'offline_heuristic';
  const LS_IDLE = 'qm_return_idle_min';
  const PANES = [['ai', 'AI 订阅'], ['mascot', '桌宠'], ['fieldguide', '空闲复盘与小鞭子'], ['agents', '本机 Agent'], ['about', '关于']];
  const IDLE_CHOICES = [[5, '5 分钟'], [10, '10 分钟（默认）'], [15, '15 分钟'], [0, '关闭自动弹出']];
  const src = (kind) => (Object.prototype.hasOwnProperty.call(L.AI_SOURCES, kind) ? L.AI_SOURCES[kind] : null);
  const providerName = (kind) => {
    const s = src(kind);
    if (s) return s.name;
    const p = (state.providers || []).find((x) => x && x.kind === kind);
    return (p && p.label) || String(kind || '');
  };
  const isOpen = (id) => { const el = $(id); return !!(el && !el.hidden && !el.classList.contains('is-closing')); };

  // Until the first run is answered no AI is picked; afterwards the saved
  // kind while it is listed and available, else the offline rules.
  function selectedProvider() {
    if (!(state.ui && state.ui.first_week)) return OFFLINE;
    return L.pickProvider(state.providers, state.aiProvider);
  }

  function syncAiTip() {
    if (typeof window.syncOrganizeChrome === 'function') window.syncOrganizeChrome();
  }

  // ---------- the consent dialog ----------

  // Resolves true only when the user presses the action button; keys inside
  // it never reach the page.
  function confirmNetwork(title, detail, action) {
    return new Promise((resolve) => {
      const d = document.createElement('dialog');
      d.className = 'cn-dialog';
      d.setAttribute('aria-labelledby', 'cn-title');
      d.innerHTML = html`<h3 class="cn-title" id="cn-title">${title}</h3><p class="cn-detail">${detail}</p><div class="cn-foot"><button type="button" class="btn btn-secondary" data-cn="no" autofocus>取消</button><button type="button" class="btn btn-primary" data-cn="yes">${action}</button></div>`;
      let answer = false;
      const done = () => { d.remove(); resolve(answer); };
      d.addEventListener('keydown', (e) => e.stopPropagation());
      d.addEventListener('click', (e) => {
        e.stopPropagation();
        const b = e.target.closest && e.target.closest('[data-cn]');
        if (!b) return;
        answer = b.dataset.cn === 'yes';
        d.close();
      });
      d.addEventListener('close', done, { once: true });
      document.body.appendChild(d);
      d.showModal();
      const no = d.querySelector('[data-cn="no"]');
      if (no) no.focus();
    });
  }

  // ---------- the window ----------

  function openSettings(pane) {
    if (pane && PANES.some(([k]) => k === pane)) state.settingsPane = pane;
    const m = $('settings-modal');
    if (!m) return;
    const card = m.querySelector('.modal-card');
    if (card) card.classList.add('st-card');
    window.openModalEl(m);
    renderSettings();
  }

  function closeSettings() {
    window.closeModalEl($('settings-modal'));
  }

  function renderSettings() {
    const m = $('settings-modal');
    const body = $('settings-modal-body');
    if (!m || m.hidden || !body) return;
    const nav = PANES.map(([k, label]) => html`<button type="button" class="st-tab${k === state.settingsPane ? ' is-on' : ''}" data-st-pane="${k}"${attrs({ 'aria-current': k === state.settingsPane ? 'page' : null })}>${label}</button>`);
    body.innerHTML = html`<div class="st-wrap"><nav class="st-nav" aria-label="设置分类">${nav}</nav><div class="st-pane" data-pane="${state.settingsPane}">${PANE_HTML[state.settingsPane]()}</div></div>`;
  }

  // ---------- AI pane ----------

  function providerRow(p, group, inUse) {
    const kind = p.kind;
    const test = state.aiTests[kind];
    const busy = !!(test && test.busy);
    let status;
    if (group === 'sub') status = L.cliStatus(p, test && test.ok && !test.busy ? '已收到回复' : state.aiChecks[kind]);
    else if (group === 'key') status = p.available ? `Key 已设好 · ${L.keyDetail(p.detail)}` : `还没设 ${(src(kind) && src(kind).keyVar) || 'API Key'}`;
    else if (kind === OFFLINE) status = '只按规则粗分，不调用 AI、不花额度';
    else status = String(p.detail || '');
    const radio = html`<input type="radio" name="st-ai" class="st-radio"${attrs({ 'data-ai-pick': kind, value: kind, checked: kind === inUse, disabled: !p.available, 'aria-label': p.name })}>`;
    const tryBtn = p.available && kind !== OFFLINE
      ? html`<button type="button" class="btn btn-xs btn-secondary" data-st-test="${kind}" data-tip="发一句很短的话给它，看它能不能回。CLI 要先启动，可能要等半分钟，会用掉一点额度"${attrs({ disabled: busy || state.checkingProviders })}>${busy ? '在试…' : '试一下'}</button>`
      : '';
    let result = '';
    if (test && !test.busy) {
      result = test.ok
        ? html`<p class="st-test ok-text">能用，${(test.ms / 1000).toFixed(1)} 秒回了「${test.reply}」</p>`
        : html`<p class="st-test warn-text">没成功：${test.error}</p>`;
    }
    return html`<label class="st-row${p.available ? '' : ' is-off'}">${radio}<span class="st-row-main"><span class="st-name">${p.name}${kind === inUse ? html` <span class="tag tag-good">正在用</span>` : ''}</span><span class="st-status muted"${attrs({ 'data-tip': p.binary_path || null })}>${status}</span>${result}</span>${tryBtn}</label>`;
  }

  function aiPane() {
    const providers = state.providers || [];
    const inUse = selectedProvider();
    const saved = state.aiProvider;
    let note = '';
    if (!providers.length) note = '还没读到本机有哪些 AI，点上面的「重新检测」。';
    else if (saved && saved !== inUse) note = `你选的 ${providerName(saved)} 现在用不了，先用着 ${providerName(inUse)}。`;
    else if (!saved) note = '当前仅在本机运行。即使以前选过 AI，也需确认后才会启用。';
    const busy = state.checkingProviders || Object.values(state.aiTests).some((t) => t && t.busy);
    const groups = L.aiSourceGroups(providers).map((g) => {
      let rows;
      if (g.key === 'key' && !g.rows.some((r) => r.available)) {
        const vars = Object.values(L.AI_SOURCES).filter((s) => s.group === 'key').map((s) => s.keyVar).join(' / ');
        rows = html`<p class="st-nokey muted" data-tip="${vars}">没读到 API Key。只在终端里设的 Key，${W.keyLaunch} 时读不到。</p>`;
      } else {
        rows = g.rows.map((r) => providerRow(r, g.key, inUse));
      }
      return html`<section class="st-group"><h4 class="st-group-title">${g.title}</h4>${rows}</section>`;
    });
    return html`<h3 class="st-title">AI 订阅</h3><p class="st-sub muted">确认启用后，整理、复盘和后台分析会把相关会话内容发给选定的 AI。选「离线规则」可停止后续调用。</p>
<div class="st-redetect"><button type="button" class="btn btn-sm btn-secondary" data-st="redetect"${attrs({ disabled: busy })}>${state.checkingProviders ? '检测中…' : '重新检测'}</button><span class="muted">从终端补查路径和代理，检查 Codex 登录与 Google 额度</span></div>
${note ? html`<p class="st-note">${note}</p>` : ''}${groups}`;
  }

  async function saveAiProvider(kind) {
    const k = String(kind || '');
    if (!k) return;
    if (k !== OFFLINE) {
      const ok = await confirmNetwork(`允许 ${providerName(k)} 联网分析？`, '整理、复盘和后台分析（含启动和定时刷新）会发送相关会话片段和项目名，使用你的额度。授权会保留，直到你切换为离线或更换服务。', '确认启用');
      if (!ok) { renderSettings(); return false; }
    }
    try {
      const r = await window.apiPost('/api/settings', { ai_provider: k, confirm_ai: k !== OFFLINE });
      state.aiProvider = r && r.ai_provider !== undefined ? r.ai_provider : k;
    } catch (err) {
      window.showToast('没存上：' + err.message);
    }
    syncAiTip();
    renderSettings();
    return true;
  }

  async function testAiProvider(kind) {
    const ok = await confirmNetwork(`联网测试 ${providerName(kind)}？`, '只发送一句测试语，不发送会话。会使用少量额度，不会开启后台分析。', '仅测试这一次');
    if (!ok) return;
    state.aiTests[kind] = { busy: true };
    renderSettings();
    try {
      const r = await window.apiPost('/api/providers/test', { provider: kind, confirm_network: true });
      state.aiTests[kind] = L.aiTestResult(r);
      if (r && r.ok) delete state.aiChecks[kind];
    } catch (err) {
      state.aiTests[kind] = L.aiTestResult(null, err.message);
    }
    renderSettings();
  }

  let detectRound = 0;
  async function redetectProviders() {
    if (state.checkingProviders) return;
    const ok = await confirmNetwork('联网检查登录和额度？', '会读取终端配置，调用本机工具检查登录状态和额度，不会发送会话。', '仅检查这一次');
    if (!ok) return;
    const round = ++detectRound;
    state.checkingProviders = true;
    renderSettings();
    try {
      const r = await window.apiPost('/api/providers/redetect', { confirm_network: true });
      state.providers = Array.isArray(r && r.providers) ? r.providers : [];
      state.aiTests = {};
      state.aiChecks = {};
      if (r && r.warning) window.showToast(r.warning);
      const checks = state.providers.filter((p) => p && p.available && (p.kind === 'codex_cli' || p.kind === 'antigravity_cli'));
      for (const p of checks) state.aiChecks[p.kind] = p.kind === 'codex_cli' ? '正在检查登录…' : '正在查询额度…';
      for (const p of checks) {
        window.apiPost('/api/providers/status', { provider: p.kind, confirm_network: true }).then(
          (a) => { if (round === detectRound) state.aiChecks[p.kind] = (a && a.check) || '查询失败，可点「试一下」'; },
          () => { if (round === detectRound) state.aiChecks[p.kind] = '查询失败，可点「试一下」'; },
        ).then(() => { if (round === detectRound) renderSettings(); });
      }
    } catch (err) {
      window.showToast('没检测成：' + err.message);
    } finally {
      if (round === detectRound) state.checkingProviders = false;
      syncAiTip();
      renderSettings();
    }
  }

  // ---------- mascot pane ----------

  function mascotCards(attr) {
    return Object.entries(window.MASCOTS).map(([k, m]) => html`<button type="button" class="st-mascot"${attrs({ [attr]: k, 'aria-pressed': k === state.mascot ? 'true' : 'false' })}><span class="st-mascot-sprite">${m.svg}</span><span class="st-mascot-name">${m.name}</span><span class="st-mascot-role muted">${m.role}</span></button>`);
  }

  function mascotPane() {
    const hint = window.__QM_NATIVE_MAC
      ? `按 ${W.foldKey} 收起主窗口。单击桌宠查看各个会话的进度，双击回到农场。需要你输入或完成时，桌宠会提醒你。`
      : '点左上角的红点收起窗口，再点桌宠回来。';
    const idle = L.idleMinutes(state.returnIdleMin);
    return html`<h3 class="st-title">桌宠</h3><p class="st-sub muted">${hint}</p><div class="st-mascots">${mascotCards('data-st-mascot')}</div>
<section class="st-group"><h4 class="st-group-title">离开回来自动整理「接着刚才干」</h4><p class="muted">检测整机键鼠无操作时长，回来时在首页帮你快速接上进度</p><div class="st-seg">${IDLE_CHOICES.map(([m, label]) => html`<button type="button" class="st-seg-btn" data-st-idle="${m}" aria-pressed="${m === idle ? 'true' : 'false'}">${label}</button>`)}</div></section>`;
  }

  function setReturnIdleMinutes(minutes) {
    const m = L.idleMinutes(minutes);
    state.returnIdleMin = m;
    try { localStorage.setItem(LS_IDLE, String(m)); } catch (_) { /* storage off */ }
    window.postDesktopBridge('setReturnIdleMinutes', { minutes: m });
    if (typeof window.renderCatchupUI === 'function') window.renderCatchupUI();
    renderSettings();
    window.showToast(m ? `离开电脑满 ${m} 分钟回来后，首页将自动整理接续建议` : '已关闭离开自动弹出，仍可随时在首页手动整理');
    return m;
  }

  // ---------- field guide, agents and about panes ----------

  function fieldguidePane() {
    const fg = window.QuillmereFieldGuide;
    if (fg && typeof fg.renderSettingsPaneHtml === 'function') return raw(fg.renderSettingsPaneHtml());
    return html`<h3 class="st-title">空闲复盘与小鞭子</h3><p class="placeholder-line">博物手账还在准备中。</p>`;
  }

  function agentsPane() {
    const list = L.detectedAgents(state.todayData, state.overview);
    const name = (a) => (a.id && Object.prototype.hasOwnProperty.call(window.AGENT_NAME, a.id) ? window.AGENT_NAME[a.id] : a.label || a.id);
    const rows = list.length
      ? html`<ul class="st-agents">${list.map((a) => html`<li>${window.agentBadgeHtml(a.id)}<span class="st-agent-name">${name(a)}</span><span class="muted tnum">${a.n} 个会话</span></li>`)}</ul>`
      : html`<p class="muted">还没读到任何 Agent 的对话。</p>`;
    return html`<h3 class="st-title">本机 Agent</h3><p class="st-sub muted">这些 Agent 的对话记录在${W.onMachine}。Quillmere 每 30 分钟读一次新的，只读不改。</p>${rows}
<div class="st-foot"><button type="button" class="btn btn-sm btn-secondary" data-action="sync"${attrs({ disabled: !!state.busy })}>${state.busy ? '在读…' : '现在就读一次'}</button><span class="muted">也可以按 ${W.syncKey}</span></div>`;
  }

  function aboutPane() {
    const ov = state.overview || {};
    const size = L.fmtBytes(ov.db_size_bytes);
    const fw = state.ui && state.ui.first_week;
    const day = fw ? L.firstWeekDay(fw.start_ms, Date.now()) : 0;
    let week = '';
    if (day > 0) {
      const cur = Math.min(8, day);
      const btns = [1, 2, 3, 4, 5, 6, 7, 8].map((d) => html`<button type="button" class="st-day" data-st-day="${d}" aria-pressed="${d === cur ? 'true' : 'false'}">${d === 8 ? '之后' : `第 ${d} 天`}</button>`);
      week = html`<section class="st-week"><h4 class="st-group-title">第一周的信</h4><p>今天是开荒第 ${day} 天。前七天每天一封，之后每天一张昨天的小报。想先看后面几天的，点一个：今天就当成那一天。</p><div class="st-days">${btns}</div></section>`;
    }
    const total = Math.max(0, Number(ov.total_sessions) || 0).toLocaleString('en-US');
    return html`<h3 class="st-title">关于</h3><dl class="st-about">
<dt>数据</dt><dd>索引和记忆保存在${W.onMachine} · ${size}。默认仅在本机运行，未经确认不联网。</dd>
<dt>更新</dt><dd>从${W.menuPlace}「Quillmere → 检查更新…」手动检查。每次确认后才联网，不发送会话、代码或记忆。</dd>
<dt>会话</dt><dd class="tnum">${total} 个</dd>
<dt>AI</dt><dd>用的是 AI 订阅里选的那个；没选之前不调用任何 AI。你点整理、复盘、抽鞭子或走进一块地时调用；回到窗口时写「接着刚才干」；后台每次刷新（启动时和之后每半小时）最多调一次，给近 7 天没判出来的会话判收成；空闲复盘和记忆整理各有开关。</dd></dl>
${week}<div class="st-foot"><button type="button" class="btn btn-sm btn-secondary" data-st="replay">再看一遍开场</button></div>`;
  }

  const PANE_HTML = { ai: aiPane, mascot: mascotPane, fieldguide: fieldguidePane, agents: agentsPane, about: aboutPane };

  async function saveUi() {
    try {
      const r = await window.apiPost('/api/settings', { ui: state.ui });
      if (r && r.ui && typeof r.ui === 'object') state.ui = r.ui;
      return true;
    } catch (err) {
      window.showToast('没存上：' + err.message);
      return false;
    }
  }

  // Today becomes day `d` of the first week; its letter opens on the farm.
  function jumpToDay(d) {
    state.ui = Object.assign({}, state.ui, { first_week: L.firstWeekJump(d, Date.now()) });
    saveUi();
    closeSettings();
    if (state.view !== 'today') window.switchView('today');
    if (typeof window.farmLetterSet === 'function') window.farmLetterSet(Math.min(8, Math.max(1, d)));
  }

  // ---------- first run ----------

  function usableAis() {
    return (state.providers || []).filter((p) => p && p.available && p.kind !== OFFLINE);
  }

  function openWelcome(replay = false) {
    const saved = state.aiProvider;
    const pick = usableAis().some((p) => p.kind === saved) ? saved : OFFLINE;
    state.welcome = { pick, scanning: false, replay: !!replay, land: false, saving: false };
    const m = $('welcome-modal');
    if (!m) return;
    const card = m.querySelector('.modal-card');
    if (card) card.classList.add('wl-card');
    window.openModalEl(m);
    renderWelcome();
    const farm = state.farm && state.farm.data;
    const noSessions = !(state.overview && Number(state.overview.total_sessions) > 0);
    const noFields = !(farm && Array.isArray(farm.sessions) && farm.sessions.length);
    if (noSessions || noFields) welcomeScan();
  }

  async function welcomeScan() {
    const w = state.welcome;
    if (!w || w.scanning) return;
    w.scanning = true;
    renderWelcome();
    try {
      await window.apiPost('/api/ingest', {});
      await window.loadAllData({ silent: true });
    } catch (err) {
      window.showToast('没读成：' + err.message);
    }
    w.scanning = false;
    if (isOpen('welcome-modal')) renderWelcome();
    if (w.land) land(w);
    else window.renderActiveView();
  }

  function foundNow() {
    const f = state.farm || {};
    const plants = (f.data && f.data.sessions) || [];
    const found = L.welcomeFound(plants, Date.now());
    const tasks = (f.data && f.data.tasks) || [];
    found.fields = L.farmPlots(found.plants, tasks, f.mode || 'task', f.sort || 't').length;
    return found;
  }

  const plantArt = (agent) => {
    const art = window.FARM_ART;
    return art && typeof art.plant === 'function' ? raw(art.plant(agent, 4, 's')) : window.SPRITES.crop;
  };

  function foundHtml(w) {
    if (w.scanning) {
      return html`<div class="wl-scan"><span class="wl-seeds" aria-hidden="true"><i></i><i></i><i></i></span><span>正在找你和 AI 的会话…</span></div>`;
    }
    const found = foundNow();
    if (!found.plants.length) {
      const none = state.overview && Number(state.overview.total_sessions) > 0 ? '近 30 天没有你亲自聊的会话。' : '还没找到会话。';
      return html`<p class="wl-lead">${none}</p><p class="muted">用 Claude Code、Codex、Cursor 这些 Agent 干一件事，半小时内农场里会长出第一棵苗。</p>`;
    }
    const art = window.FARM_ART;
    const agents = found.agents.map((a) => {
      const sp = art && typeof art.species === 'function' ? art.species(a.agent) : { name: '' };
      const who = Object.prototype.hasOwnProperty.call(window.AGENT_NAME, a.agent) ? window.AGENT_NAME[a.agent] : a.agent || 'Agent';
      return html`<li class="wl-agent"><span class="wl-plant">${plantArt(a.agent)}</span><span>${sp.name ? `${sp.name} · ` : ''}${who}</span><span class="tnum muted">${a.n}</span></li>`;
    });
    return html`<p class="wl-lead">${found.plants.length} 次会话，种成了 ${found.fields} 块地</p><p class="muted">近 ${found.win} 天 · 只算你亲自在聊的，AI 自己跑的没种进来</p><ul class="wl-agents">${agents}</ul>`;
  }

  function renderWelcome() {
    const w = state.welcome;
    const body = $('welcome-modal-body');
    const m = $('welcome-modal');
    if (!w || !body || !m || m.hidden) return;
    const title = $('welcome-modal-title');
    if (title) title.textContent = '把你和 AI 干过的活，种成一片农场';
    // Redrawing keeps the keyboard focus on the same control.
    const active = document.activeElement && m.contains(document.activeElement) ? document.activeElement : null;
    const focusKey = active ? ['data-wl-pick', 'data-wl-mascot', 'id'].map((a) => [a, active.getAttribute(a)]).find(([, v]) => v) : null;
    const ais = usableAis();
    const pickBtn = (kind, label) => html`<button type="button" class="wl-pick" data-wl-pick="${kind}" aria-pressed="${w.pick === kind ? 'true' : 'false'}">${label}</button>`;
    let note;
    if (!ais.length) note = `${W.onMachine}没找到能用的 AI，收成先按规则粗判。以后登录了 Claude Code、Codex 这些，在 设置 › AI 订阅 里选一个。`;
    else if (w.pick === OFFLINE) note = '不调用任何 AI。收成先按规则粗判，判不出的等你来判。';
    else note = `确认后，整理、复盘和后台分析（含启动和定时刷新）会把相关会话片段和项目名发给 ${providerName(w.pick)}，使用你的额度。可随时切回离线。`;
    body.innerHTML = html`${w.replay ? raw('<button type="button" class="modal-x wl-close" id="welcome-close" aria-label="关闭">×</button>') : ''}<div class="wl-scene">${window.WELCOME_SCENE_SVG}</div>
<h2 class="wl-title" aria-hidden="true">把你和 AI 干过的活，种成一片农场</h2><p class="wl-intro">默认只在${W.onMachine}运行。未经你确认，不联网、不上传会话。</p>
<section class="wl-sec"><h3 class="wl-h">在${W.onMachine}找到的</h3>${foundHtml(w)}</section>
<section class="wl-sec"><h3 class="wl-h">挑一个帮手</h3><p class="muted">它待在桌面上，Agent 干完或等你时叫你</p><div class="st-mascots">${mascotCards('data-wl-mascot')}</div></section>
<section class="wl-sec"><h3 class="wl-h">让谁帮你看收成</h3><div class="wl-picks">${ais.map((p) => pickBtn(p.kind, window.providerBadgeLabel(p.kind)))}${pickBtn(OFFLINE, '先不用 AI')}</div><p class="wl-note muted">${note}</p></section>
<div class="wl-foot"><span class="muted">这几样以后都能在设置里改</span><button type="button" class="btn btn-primary" id="welcome-go"${attrs({ disabled: w.saving })}>${w.pick === OFFLINE ? '离线进农场' : '确认启用 AI 并进农场'}</button></div>`;
    if (focusKey) {
      const [a, v] = focusKey;
      const el = a === 'id' ? $(v) : body.querySelector(`[${a}="${CSS.escape(v)}"]`);
      if (el) el.focus();
    }
  }

  function closeWelcome() {
    const w = state.welcome;
    if (w && !w.replay) return; // the first run stays until it is answered
    window.closeModalEl($('welcome-modal'));
  }

  function land(w) {
    w.land = false;
    const f = state.farm;
    if (f) f.win = L.welcomeFound((f.data && f.data.sessions) || [], Date.now()).win;
    window.switchView('today');
    if (w.pick !== OFFLINE && typeof window.farmJudgeNewest === 'function') window.farmJudgeNewest();
  }

  async function finishWelcome() {
    const w = state.welcome;
    if (!w || w.saving) return;
    const first = !(state.ui && state.ui.first_week);
    const body = {};
    if (w.pick !== state.aiProvider) {
      body.ai_provider = w.pick;
      body.confirm_ai = w.pick !== OFFLINE; // pressing the button is the consent
    }
    if (first) body.ui = Object.assign({}, state.ui, { first_week: { start_ms: Date.now(), read: [] } });
    if (Object.keys(body).length) {
      w.saving = true;
      renderWelcome();
      try {
        const r = await window.apiPost('/api/settings', body);
        if (r && r.ai_provider !== undefined) state.aiProvider = r.ai_provider;
        if (r && r.ui && typeof r.ui === 'object') state.ui = r.ui;
        else if (body.ui) state.ui = body.ui;
      } catch (err) {
        window.showToast('没存上：' + err.message);
        w.saving = false;
        renderWelcome();
        return;
      }
      w.saving = false;
    }
    window.closeModalEl($('welcome-modal'));
    syncAiTip();
    if (!first) { window.switchView('today'); return; }
    if (typeof window.loadCatchupBrief === 'function') window.loadCatchupBrief({ force: false });
    if (w.scanning) { w.land = true; window.switchView('today'); return; }
    land(w);
  }

  // ---------- clicks ----------

  function settingsClick(e) {
    const t = e && e.target;
    if (!t || !t.closest) return false;
    const inSettings = t.closest('#settings-modal');
    const inWelcome = t.closest('#welcome-modal');
    if (!inSettings && !inWelcome) return false;
    if (inSettings && state.settingsPane === 'fieldguide' && t.closest('.st-pane')) {
      const fg = window.QuillmereFieldGuide;
      if (fg && typeof fg.handleSettingsClick === 'function' && fg.handleSettingsClick(t)) { renderSettings(); return true; }
    }
    const el = t.closest('[data-st-pane], [data-st], [data-st-test], [data-st-mascot], [data-st-idle], [data-st-day], [data-wl-pick], [data-wl-mascot]');
    if (!el) return false;
    const d = el.dataset;
    if (d.stPane) { state.settingsPane = d.stPane; renderSettings(); } else if (d.st === 'redetect') redetectProviders();
    else if (d.st === 'replay') { closeSettings(); openWelcome(true); } else if (d.stTest) testAiProvider(d.stTest);
    else if (d.stMascot) {
      window.setMascot(d.stMascot);
      window.showToast(`桌面吉祥物已切换为「${window.MASCOTS[state.mascot].name}」`);
      renderSettings();
    } else if (d.stIdle !== undefined) setReturnIdleMinutes(Number(d.stIdle));
    else if (d.stDay) jumpToDay(Number(d.stDay));
    else if (d.wlPick) { state.welcome.pick = d.wlPick; renderWelcome(); } else if (d.wlMascot) { window.setMascot(d.wlMascot); renderWelcome(); }
    return true;
  }

  window.selectedProvider = selectedProvider;
  window.syncAiTip = syncAiTip;
  window.openSettings = openSettings;
  window.closeSettings = closeSettings;
  window.renderSettings = renderSettings;
  window.saveAiProvider = saveAiProvider;
  window.testAiProvider = testAiProvider;
  window.redetectProviders = redetectProviders;
  window.setReturnIdleMinutes = setReturnIdleMinutes;
  window.saveUi = saveUi;
  window.openWelcome = openWelcome;
  window.closeWelcome = closeWelcome;
  window.renderWelcome = renderWelcome;
  window.finishWelcome = finishWelcome;
  window.settingsClick = settingsClick;
})();
