// The community page: six topic planets matched against the user's own work
// areas and tasks, entirely on this machine, and the places the user
// reserved, kept in this browser's local storage. Nothing is sent anywhere.
// The planet table and the matching are the logic module's.
(function () {
  'use strict';

  const L = window.QuillmereLogic;
  const { html, raw } = L;
  const LS_JOINED = 'qm_joined_planets_v1';

  function readJoined() {
    try {
      const v = JSON.parse(localStorage.getItem(LS_JOINED) || '[]');
      return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
    } catch (_) { return new Set(); }
  }
  function saveJoined(set) {
    try { localStorage.setItem(LS_JOINED, JSON.stringify([...set])); } catch (_) { /* storage off: this page load only */ }
  }

  const state = window.viewState('community', {
    joinedPlanets: readJoined(),
    communityFilter: 'all',
    selectedPlanetId: null,
  });

  const LEVEL = { high: ['高度匹配', 'tag-good'], related: ['与你相关', 'tag-gold'], explore: ['探索方向', 'tag-unknown'] };
  const KIND_TAG = { 避坑清单: 'tag-warn', 顺手模板: 'tag-good' };

  // The page's tasks: the AI task cards followed by the task list when there
  // are AI cards, else the task list alone.
  function pageTasks() {
    const cards = (state.todayData && Array.isArray(state.todayData.ai_task_cards)) ? state.todayData.ai_task_cards : [];
    const tasks = Array.isArray(state.tasks) ? state.tasks : [];
    return cards.length ? [...cards, ...tasks] : tasks;
  }

  function computeMatchedPlanets() {
    const roles = (state.homeAtlas && Array.isArray(state.homeAtlas.roles)) ? state.homeAtlas.roles : [];
    return L.computeMatchedPlanets(roles, pageTasks(), state.joinedPlanets);
  }

  function renderPlanetEmblemSvg(planet, size = 38) {
    return raw(L.planetEmblemSvg(planet, size));
  }

  function filtered(planets) {
    if (state.communityFilter === 'matched') return planets.filter((p) => p.matchLevel !== 'explore');
    if (state.communityFilter === 'joined') return planets.filter((p) => p.joined);
    return planets;
  }

  function cardHtml(p, selected) {
    const [label, tag] = LEVEL[p.matchLevel] || LEVEL.explore;
    return html`<div class="cm-card${selected ? ' is-selected' : ''}" data-cm-planet="${p.id}" style="--cm-accent:${p.accent}">
      <button type="button" class="cm-card-main" data-select-planet="${p.id}" aria-pressed="${selected ? 'true' : 'false'}">
        <span class="cm-emblem">${renderPlanetEmblemSvg(p)}</span>
        <span class="cm-card-text"><span class="cm-card-name">${p.name} <span class="cm-tag ${tag}">${label}</span></span>
        <span class="cm-reason">${p.matchReason}</span>
        <span class="cm-tagline">${p.tagline}</span>
        <span class="cm-chips">${p.topics.map((t) => html`<span class="cm-chip">${t}</span>`)}</span></span>
      </button>
      <button type="button" class="btn cm-join${p.joined ? ' is-joined' : ''}" data-toggle-planet="${p.id}">${p.joined ? '已预约 ✓' : '加入星球'}</button>
    </div>`;
  }

  function detailHtml(p) {
    if (!p) return html`<div class="cm-detail cm-empty">选择左侧任意 Zozoz 星球查看匹配说明。</div>`;
    const matched = p.matchedRoles.length || p.matchedTasks.length;
    const hasCard = Array.isArray(state.playbooks) && state.playbooks.length > 0;
    return html`<div class="cm-detail" style="--cm-accent:${p.accent}">
      <div class="cm-detail-head">
        <span class="cm-emblem-lg">${renderPlanetEmblemSvg(p, 76)}</span>
        <div><h2 class="cm-detail-name">${p.name} <span class="cm-tag tag-gold">待上线</span></h2>
        <p class="cm-host">${p.host} · ${p.tagline}</p></div>
        <button type="button" class="btn btn-primary cm-join-lg${p.joined ? ' is-joined' : ''}" data-toggle-planet="${p.id}">${p.joined ? '已预约加入 ✓' : '预约加入星球'}</button>
      </div>
      <section class="cm-box"><h3>为什么匹配到你的本机工作 <span class="cm-note">纯本地画像匹配，未上传任何轨迹</span></h3>
        ${matched
          ? html`<p class="cm-reason">${p.matchReason}</p><div class="cm-chips">${p.matchedRoles.map((r) => html`<span class="cm-chip">角色：${r.name} (${r.count} 次)</span>`)}${p.matchedTasks.map((t) => html`<button type="button" class="cm-chip cm-task" data-cm-task="${t.id}" data-tip="查看该项目成绩单">项目：${t.name} (${t.count})</button>`)}</div>`
          : html`<p class="cm-reason">当前本机最近 30 天记录暂未命中该方向，也可以先预约收藏以便上线后浏览。</p>`}
      </section>
      <section class="cm-box"><h3>星球内可互换的 Zozoz 经验（示例方向） <span class="cm-note">上线后开放互换</span></h3>
        <ul class="cm-samples">${p.samples.map((s) => html`<li><span class="cm-tag ${KIND_TAG[s.kind] || 'tag-gold'}">${s.kind}</span> <b>${s.title}</b><span class="cm-sample-note">${s.note}</span></li>`)}</ul>
      </section>
      <section class="cm-box"><h3>上线后怎么玩 · 本地隐私边界 ${hasCard
        ? html`<button type="button" class="ghost-link-btn" data-cm-redact="1">试看本地脱敏预览</button>`
        : html`<button type="button" class="ghost-link-btn" data-goto="memory">去「记忆」看经验卡</button>`}</h3>
        <ol class="cm-steps">
          <li><b>1. 同行高胜率 Zozoz 对照</b><span>看同一类工作里，圈主和高手是怎么收口、怎么避坑的。</span></li>
          <li><b>2. 一键收进本地「记忆」</b><span>好用的星球经验卡可直接收进本机记忆，按需装成项目 Skill。</span></li>
          <li><b>3. 严格先脱敏再互换</b><span>所有原始日志只留本机，分享经验前必须逐条核对脱敏结果。</span></li>
        </ol>
      </section>
      <p class="cm-foot">社区服务正在建设中，当前预约仅保存在本机，上线后将保留你已选星球。 <span class="cm-tag tag-gold">待上线</span></p>
    </div>`;
  }

  function renderCommunityView() {
    const pane = window.byId('view-community');
    if (!pane) return;
    const planets = computeMatchedPlanets();
    const shown = filtered(planets);
    const selected = planets.find((p) => p.id === state.selectedPlanetId) || shown[0] || planets[0] || null;
    const nMatched = planets.filter((p) => p.matchLevel !== 'explore').length;
    const nJoined = planets.filter((p) => p.joined).length;
    const filterBtn = (key, label) => html`<button type="button" class="cm-filter" data-community-filter="${key}" aria-pressed="${state.communityFilter === key ? 'true' : 'false'}">${label}</button>`;
    pane.innerHTML = html`<div class="cm">
      <header class="cm-banner">
        <div><h1 class="cm-title">Zozoz 星球社区 <span class="cm-tag tag-gold">待上线 · 本地匹配预览</span></h1>
        <p class="cm-lead">Let your agent learn from the best agent online. 按你的本机工作画像提前匹配对口星球，上线后一键互换脱敏经验。</p></div>
        <div class="cm-filters">${filterBtn('all', `全部星球 (${planets.length})`)}${filterBtn('matched', `与我相关 (${nMatched})`)}${filterBtn('joined', `已预约加入 (${nJoined})`)}</div>
      </header>
      <div class="cm-cols">
        <section class="cm-list"><h2 class="cm-list-head">推荐星球（按你的工作相关度排序） <span class="cm-note">已预约 ${nJoined}</span></h2>
          ${shown.length ? shown.map((p) => cardHtml(p, selected && p.id === selected.id)) : html`<div class="cm-none"><p>${state.communityFilter === 'joined' ? '还没有预约加入星球' : '当前筛选下暂无星球'}</p><p class="cm-note">切回「与我相关」或「全部星球」，点击任意星球的「加入星球」即可提前占位。</p></div>`}
        </section>
        ${detailHtml(selected)}
      </div>
    </div>`;
  }

  function toggleJoinPlanet(id) {
    const planet = L.ZIVID_PLANETS.find((p) => p.id === id);
    if (!planet) return;
    state.selectedPlanetId = id;
    const set = state.joinedPlanets instanceof Set ? state.joinedPlanets : new Set(state.joinedPlanets || []);
    const joining = !set.has(id);
    if (joining) set.add(id); else set.delete(id);
    state.joinedPlanets = set;
    saveJoined(set);
    window.showToast(joining ? `已预约加入「${planet.name}」，社区上线后将自动同步入口` : `已取消「${planet.name}」的上线预约`);
    if (state.view === 'community') renderCommunityView();
    window.renderBreadcrumb();
  }

  // The task chips and the redaction link, which the shell's dispatcher does
  // not know.
  document.addEventListener('click', (e) => {
    const t = e.target && e.target.closest ? e.target : null;
    if (!t || !t.closest('#view-community')) return;
    const task = t.closest('[data-cm-task]');
    if (task && task.dataset.cmTask) { window.switchView('tasks', task.dataset.cmTask); return; }
    if (t.closest('[data-cm-redact]')) {
      const card = state.playbooks && state.playbooks[0];
      const id = card && (card.card_id || (card.card && card.card.card_id));
      if (typeof window.openRedactPreview === 'function' && id) window.openRedactPreview(id);
      else window.switchView('memory');
    }
  });

  window.computeMatchedPlanets = computeMatchedPlanets;
  window.renderCommunityView = renderCommunityView;
  window.toggleJoinPlanet = toggleJoinPlanet;
  window.renderPlanetEmblemSvg = renderPlanetEmblemSvg;
})();
