// The memory view and quick recall. The summary tab shows what an AI kept
// from idle conversations, in batches, each line tied to its source; the
// card tabs hold the lesson cards the user confirmed, still has to confirm,
// or archived. Quick recall searches cards and past sessions on this machine
// and offers a redacted snippet for an agent. Everything from the store or
// an AI is put in through the `html` tag; Markdown only through the safe
// subset.
(function () {
  'use strict';

  const L = window.QuillmereLogic;
  const { html, raw, attrs } = L;
  const state = window.viewState('memory', {
    memoryDeckFilter: 'summary',
    dream: { task: '', data: null, running: false, continuous: false, error: '', exported: '', request: 0, openSources: new Set() },
    showFullPortrait: false,
    expandedPlaybooks: new Set(),
    recallQuery: '',
    recallStrict: false,
    recallResult: null,
    redactCopyText: '',
  });

  const $ = (id) => document.getElementById(id);
  const list = (v) => (Array.isArray(v) ? v : []);
  const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const toast = (m) => window.showToast(m);
  const OFFLINE = 'offline_heuristic';
  const provider = () => (typeof window.selectedProvider === 'function' ? window.selectedProvider() : OFFLINE) || OFFLINE;
  const hasAi = () => provider() !== OFFLINE;
  const isOpen = (id) => { const el = $(id); return !!(el && !el.hidden && !el.classList.contains('is-closing')); };

  // Small pixel icons of the summary's sections (10 × 10, our own markup).
  const icon = (body) => `<svg class="dream-icon" viewBox="0 0 10 10" width="18" height="18" shape-rendering="crispEdges" aria-hidden="true">${body}</svg>`;
  const DREAM_ICONS = {
    profile: icon('<path fill="#C84B24" d="M3 1h4v1H3z"/><path fill="#F8CFA2" d="M3 2h4v3H3z"/><path fill="#4176AD" d="M2 6h6v3H2z"/>'),
    preferences: icon('<path fill="#2D7A36" d="M4 1h2v8H4z"/><path fill="#B06F08" d="M1 4h8v2H1z"/>'),
    tips: icon('<path fill="#F9D562" d="M3 1h4v5H3z"/><path fill="#8E745B" d="M4 7h2v2H4z"/>'),
    work: icon('<path fill="#734B8C" d="M1 1h4v4H1zM5 5h4v4H5z"/><path fill="#2B6D87" d="M5 1h4v4H5zM1 5h4v4H1z"/>'),
  };
  const TABS = [['summary', '记忆摘要'], ['active', '已确认'], ['pending', '待确认'], ['archived', '已归档']];
  const cardId = (item) => str(L.cardBody(item).card_id);
  const evidenceOf = (item) => list(item && item.evidence);

  // ---------- the summary ----------

  async function loadDream(scope) {
    const d = state.dream;
    if (d.running) return;
    if (scope !== undefined && scope !== d.task) { d.task = scope; d.data = null; d.openSources = new Set(); }
    const mine = ++d.request;
    d.error = '';
    renderIfShown();
    try {
      const data = L.memoryResult(await window.apiGet('/api/memory/dream', { task_id: d.task }), d.task);
      if (mine !== d.request) return;
      d.data = data;
    } catch (err) {
      if (mine !== d.request) return;
      if (d.task) d.data = null;
      d.error = err.message;
    }
    renderIfShown();
  }

  // Through the shell, so the view's render is looked up when it happens.
  function renderIfShown() { if (state.view === 'memory') window.renderActiveView(); }

  const scopeName = (d) => {
    if (!d.task) return '全部轨迹';
    const t = list(d.data && d.data.tasks).find((x) => (Array.isArray(x) ? x[0] : x && x.task_id) === d.task);
    return t ? (Array.isArray(t) ? t[1] : t.title) || d.task : '原任务已变化';
  };
  const providerName = () => (hasAi() ? window.providerBadgeLabel(provider()) : '未连接 AI');

  function dreamBarHtml(d, m) {
    const p = L.memoryProgress(m);
    const processed = num(m.indexed) + num(m.empty);
    const tip = [`共 ${num(m.total)} 条交互轨迹`, num(m.indexed) && `已收录 ${num(m.indexed)} 条`, num(m.pending) && `待整理 ${num(m.pending)} 条`, num(m.empty) && `无需记录 ${num(m.empty)} 条`, num(m.total) - num(m.idle) > 0 && `尚未空闲 ${num(m.total) - num(m.idle)} 条`].filter(Boolean).join(' · ');
    const tasks = list(m.tasks).map((t) => (Array.isArray(t) ? { id: t[0], title: t[1] } : { id: t && t.task_id, title: t && t.title })).filter((t) => t.id);
    const auto = m.automatic && m.automatic.task_id === d.task;
    const autoTip = auto
      ? `每天最多整理一批（每 24 小时）· 范围：${scopeName(d)} · ${providerName()}${m.automatic.failed ? ' · 上次未完成，稍后重试' : ''}（点击关闭）`
      : `开启后每 24 小时自动整理一批空闲 30 分钟以上的对话 · 范围：${scopeName(d)} · ${providerName()}`;
    let main;
    if (d.running) main = html`<button type="button" class="btn btn-sm btn-primary" disabled>正在整理…</button>${d.continuous ? html` <button type="button" class="btn btn-sm btn-secondary" data-dream="stop">本批后暂停</button>` : ''}`;
    else if (!hasAi()) main = html`<button type="button" class="btn btn-sm btn-primary" data-dream="connect">连接 AI</button>`;
    else if (num(m.next_batch)) main = html`<button type="button" class="btn btn-sm btn-primary" data-dream="run">整理 ${num(m.next_batch)} 条</button>`;
    else if (num(m.pending)) main = html`<button type="button" class="btn btn-sm btn-primary" data-dream="run">合并摘要</button>`;
    else main = html`<button type="button" class="btn btn-sm btn-primary" disabled>${m.stale || num(m.total) > num(m.idle) ? '暂无待整理' : '已是最新'}</button>`;
    const cont = hasAi() && !d.running && num(m.pending) > 4 ? html`<button type="button" class="btn btn-sm btn-secondary" data-dream="batch" data-tip="分批调用所选 AI 连续整理，每批之间可随时暂停">连续整理</button>` : '';
    return html`<div class="dream-bar"><select class="select-field" id="dream-scope-sel"><option value=""${attrs({ selected: !d.task })}>全部轨迹</option><optgroup label="按任务">${tasks.map((t) => html`<option${attrs({ value: t.id, selected: t.id === d.task })}>${t.title || t.id}</option>`)}</optgroup></select>
      <span class="dream-progress-pill" data-tip="${tip}">已处理 ${processed} / ${num(m.total)}<i style="width:${p.pct}%"></i></span>
      <button type="button"${attrs({ class: 'btn btn-sm btn-secondary dream-auto-btn' + (auto ? ' is-on' : ''), 'data-dream': 'auto', 'data-tip': autoTip, disabled: d.running || (!auto && !hasAi()) })}>${auto ? '每日整理：已开' : '每日整理：关'}</button> ${cont} ${main}</div>`;
  }

  function dreamEntryHtml(d, line, sources) {
    const e = line.citation ? Object.assign({}, line, { id: line.citation.id, text: line.citation.text }) : line;
    const src = e.id ? sources.get(e.id) : null;
    const open = e.id && d.openSources.has(e.id);
    const lines = str(e.text).split('\n');
    const body = lines.length > 1 ? html`<ul>${lines.map((l) => html`<li>${l}</li>`)}</ul>` : e.heading ? html`<b>${e.text}</b>` : html`${e.text}`;
    const panel = open && src ? html`<div class="dream-source"><b>${src.title}</b>${str(src.summary).split('\n').filter((l) => l.trim()).map((l) => (l.startsWith('#') ? html`<h5>${l.replace(/^#+\s*/, '')}</h5>` : html`<p>${l}</p>`))}</div>` : '';
    const actions = src ? html` <button type="button" class="ghost-link-btn" data-dream-source="${e.id}">${open ? '收起来源' : '核对来源'}</button> <button type="button" class="ghost-link-btn" data-open-session="${src.session_id}">原对话</button>` : '';
    return html`<div class="dream-line">${body}${actions}${panel}</div>`;
  }

  function renderDream() {
    const d = state.dream;
    const m = d.data;
    if (!m) {
      if (d.error) return html`<div class="empty-box"><p><strong>暂时无法读取本地记忆</strong></p><p class="warn-text">${d.error}</p><button type="button" class="btn btn-sm btn-primary" data-dream="retry">重试</button> <button type="button" class="btn btn-sm btn-secondary" data-dream="all">查看全部轨迹</button></div>`;
      return raw(window.renderFarmMiniLoading('正在读取本地记忆…', '从本机数据库载入长期偏好与整理进度'));
    }
    const p = L.memoryProgress(m);
    const notices = html`${p.notice ? html`<p class="dream-notice is-warn">${p.notice}</p>` : ''}${d.error ? html`<p class="dream-notice is-warn">${d.error} <button type="button" class="ghost-link-btn" data-dream="retry">重试</button></p>` : ''}${d.exported ? html`<p class="dream-notice is-ok">已导出到 ${d.exported}</p>` : ''}`;
    const sections = L.memorySections(m.memory_summary);
    const sources = new Map(list(m.sources).map((s) => [str(s.thread_id), s]));
    let body;
    if (d.running && !sections.length) body = raw(window.renderFarmMiniLoading('正在整理记忆摘要…', '按批提炼长期偏好与近期工作，随时可暂停'));
    else if (!sections.length) {
      const title = num(m.pending) ? '还没有整理这批记忆' : num(m.idle) ? '这批会话里没有值得长期记的' : '还没有可以整理的会话';
      const act = !hasAi() ? html`<button type="button" class="btn btn-primary" data-dream="connect">连接 AI</button>` : num(m.next_batch) ? html`<button type="button" class="btn btn-primary" data-dream="run">整理首批 ${num(m.next_batch)} 条</button>` : num(m.pending) ? html`<button type="button" class="btn btn-primary" data-dream="run">合并记忆摘要</button>` : '';
      body = html`<div class="empty-box"><p><strong>${title}</strong></p><p class="muted">这里放 AI 从你的会话里记下的两样：你一贯的做法和偏好，还有手上的事做到哪了。一次性的小要求不记。</p>${act}<p class="muted">${hasAi() ? `${providerName()} · 空闲 30 分钟后的对话进入整理 · 随时可暂停` : '连接已登录的 AI 后即可按批整理 · 已有记忆可在本地查看'}</p></div>`;
    } else {
      const profile = sections.filter((s) => s.kind !== 'work').map((s) => html`<section class="dream-profile is-${s.kind}"><h3>${raw(DREAM_ICONS[s.kind] || '')} ${s.title}</h3>${s.lines.map((e) => dreamEntryHtml(d, e, sources))}</section>`);
      const work = sections.find((s) => s.kind === 'work');
      const notes = work ? html`<section class="dream-notes"><h3>${raw(DREAM_ICONS.work)} 记忆碎片 <span class="muted">${work.lines.length}</span></h3>${work.lines.map((e) => html`<div class="dream-note"><div class="muted">${e.title || (e.citation && sources.get(e.citation.id) && sources.get(e.citation.id).title) || '随记'}${e.date ? ` · ${e.date}` : ''}</div>${dreamEntryHtml(d, e, sources)}</div>`)}</section>` : '';
      body = html`${profile}${notes}`;
    }
    const actions = str(m.memory_summary).trim() ? html`<span class="dream-actions"><button type="button" class="btn btn-xs btn-secondary" data-dream="copy">复制摘要</button> <button type="button" class="btn btn-xs btn-secondary" data-dream="export">导出 Markdown</button></span>` : '';
    const foot = m.updated_at_ms ? html`<p class="muted dream-foot">上次整理　${scopeName(d)} · ${window.providerBadgeLabel(m.provider)} · ${window.fmtTime(m.updated_at_ms)}${m.automatic ? `　每日整理已开启 · ${scopeName(d)}${m.automatic.failed ? '（稍后重试）' : ''}` : ''}</p>` : '';
    return html`${dreamBarHtml(d, m)}${actions}${notices}${body}${foot}`;
  }

  async function dreamAction(action) {
    const d = state.dream;
    if (action === 'stop') { d.continuous = false; renderIfShown(); return; }
    if (action === 'retry') { loadDream(); return; }
    if (action === 'all') { loadDream(''); return; }
    if (action === 'connect') { if (typeof window.openSettings === 'function') window.openSettings('ai'); return; }
    const m = d.data;
    if (!m || d.running) return;
    if (action === 'copy') { window.copyText(str(m.memory_summary), '已复制记忆摘要'); return; }
    const auto = m.automatic && m.automatic.task_id === d.task;
    if (action !== 'export' && !(action === 'auto' && auto) && !hasAi()) { toast('请先在设置中选择已登录的 AI。'); return; }
    d.running = true;
    d.error = '';
    renderIfShown();
    try {
      if (action === 'export') {
        const r = await window.apiPost('/api/memory/dream/export', { task_id: d.task });
        d.exported = str(r.directory);
      } else if (action === 'auto') {
        await window.apiPost('/api/memory/dream/auto', { task_id: d.task, provider: provider(), enabled: !auto });
        d.running = false;
        await loadDream();
      } else if (action === 'run' || action === 'batch') {
        d.continuous = action === 'batch';
        for (;;) {
          const before = num(d.data && d.data.pending);
          const r = L.memoryResult(await window.apiPost('/api/memory/dream', { task_id: d.task, provider: provider() }), d.task);
          d.data = r;
          renderIfShown();
          if (!d.continuous || !num(r.pending) || num(r.pending) >= before) break;
        }
      }
    } catch (err) {
      d.error = err.message;
    } finally {
      d.running = false;
      d.continuous = false;
      renderIfShown();
    }
  }

  // ---------- the card tabs ----------

  function portraitHtml() {
    const mo = state.memoryOverview || {};
    const corr = list(mo.top_corrections).slice(0, 3);
    const area = (a) => {
      if (!a) return '--';
      if (typeof a === 'string') return a;
      const rate = a.success_rate_pct ?? a.rate_pct;
      return `${a.label || a.task_name || a.role_title || '--'}${rate !== undefined && rate !== null ? ` (${rate}%)` : ''}`;
    };
    const agents = list(mo.agent_performance);
    return html`<section class="mem-portrait-card"><div><h4>最常纠正的问题</h4>${corr.length ? html`<ul>${corr.map((c) => html`<li><button type="button" class="ghost-link-btn"${attrs({ 'data-open-session': c.session_id || null })}>${c.label}</button> <span class="muted">${num(c.count)}</span></li>`)}</ul>` : html`<p class="muted">样本积累中</p>`}</div>
      <div><h4>最顺手 vs 易翻车</h4><p>最顺：${area(mo.best_task_type)}</p><p>易翻车：${area(mo.riskiest_task_type)}</p></div>
      <div><h4>各 Agent 表现</h4>${agents.length ? html`<ul>${agents.map((a) => html`<li>${a.sample_sufficient ? `${a.label || a.agent_id} ${num(a.success_rate_pct)}% (n=${num(a.judged_count)})` : `${a.label || a.agent_id} 样本不足`}</li>`)}</ul>` : html`<p class="muted">扫描后自动汇总</p>`}</div></section>`;
  }

  const STATUS_TAG = {
    proven: ['亲测好用', 'tag-gold', '手动标的'], candidate: ['待确认', 'tag-unknown', null], archived: ['已归档', 'tag-warn', null], retired: ['已归档', 'tag-warn', null],
  };

  function cardHtml(item, isHead) {
    const c = L.cardBody(item);
    const id = cardId(item);
    const status = str(c.status);
    const [tag, cls, tip] = STATUS_TAG[status] || ['已确认', 'tag-good', null];
    const scope = L.memoryScope(c.scope_key);
    const ev = evidenceOf(item)[0];
    const scopeBtn = scope.folder
      ? html`<button type="button" class="ghost-link-btn"${attrs({ 'data-pb-scope': id, 'data-pb-shared': scope.shared ? '0' : '1', 'data-tip': scope.shared ? '点一下，改回只在这个文件夹用' : '点一下，让别的项目也能用' })}>${scope.shared ? '各项目通用' : `只在 ${scope.folder}`}</button>` : '';
    let actions;
    if (status === 'candidate') actions = html`<button type="button" class="btn btn-xs btn-secondary" data-pb-review="${id}" data-pb-action="archive">不要了</button> <button type="button" class="btn btn-xs btn-primary" data-pb-review="${id}" data-pb-action="confirm">留下来</button>`;
    else if (status === 'archived' || status === 'retired') actions = html`<button type="button" class="btn btn-xs btn-primary" data-pb-review="${id}" data-pb-action="confirm">重新启用</button>`;
    else actions = html`<button type="button" class="btn btn-xs btn-secondary" data-pb-review="${id}" data-pb-action="archive">移出</button> <button type="button" class="btn btn-xs btn-primary" data-pb-copy="${id}">复制给 AI</button>`;
    return html`<article${attrs({ class: 'mem-card' + (status === 'candidate' ? ' is-pending-card' : '') + (isHead ? ' is-head' : ''), 'data-card': id })}><header><h4>${c.title}</h4> <span${attrs({ class: 'tag ' + cls, 'data-tip': tip })}>${tag}</span></header>
      ${c.when_to_use ? html`<div class="mem-kv"><b>何时用</b> ${c.when_to_use}</div>` : ''}${c.do_this ? html`<div class="mem-kv is-do"><b>怎么做</b> ${c.do_this}</div>` : ''}${c.avoid ? html`<div class="mem-kv is-avoid"><b>别踩坑</b> ${c.avoid}</div>` : ''}${c.dont_use_when ? html`<div class="mem-kv"><b>不适用</b> ${c.dont_use_when}</div>` : ''}
      <footer><span class="muted">${ev && ev.session_id ? html`<button type="button" class="ghost-link-btn"${attrs({ 'data-open-session': ev.session_id, 'data-open-event': ev.event_id ?? null })}>看原对话</button>` : '本机经验'} <button type="button" class="ghost-link-btn" data-pb-redact="${id}">脱敏预览</button> ${scopeBtn}</span><span class="mem-actions">${actions}</span></footer></article>`;
  }

  function renderCards() {
    const f = state.memoryDeckFilter;
    const items = state.playbooks || [];
    const cards = L.memoryDeckCards(items, f);
    const counts = L.memoryTabCounts(items);
    let head = '';
    if (state.memoryLoadFailed) head = html`<p class="dream-notice is-warn">暂时无法刷新经验卡。${items.length ? '以下为上次读取的结果。' : ''} <button type="button" class="ghost-link-btn" data-mem-retry>重试</button></p>`;
    else if (f === 'active' && counts.pending) head = html`<p class="mem-pending-banner">复盘新提炼了 ${counts.pending} 条经验建议，留下的会收进「已确认」。 <button type="button" class="btn btn-xs btn-primary" data-mem-tab="pending">去确认 (${counts.pending})</button></p>`;
    let body;
    if (cards.length) {
      const headId = cardId(L.memoryDeckCards(items, 'pending')[0]);
      body = cards.map((c) => cardHtml(c, cardId(c) === headId));
    } else if (f === 'pending') body = html`<div class="empty-box"><p>没有待确认的新建议</p><p class="muted">切回「已确认」看你留下的经验。</p><button type="button" class="btn btn-sm btn-secondary" data-mem-tab="active">看已确认的记忆</button></div>`;
    else if (f === 'archived') body = html`<div class="empty-box"><p>还没有已归档的记忆</p><p class="muted">切回「已确认」看你留下的经验。</p><button type="button" class="btn btn-sm btn-secondary" data-mem-tab="active">看已确认的记忆</button></div>`;
    else body = html`<div class="empty-box"><p>这里还没有存下的记忆</p><p class="muted">在「任务」里点「复盘沉淀」，把好用的经验收进这里，之后可以直接复制或一键同步给 Agent。</p><button type="button" class="btn btn-sm btn-primary" data-goto="tasks">去任务页复盘</button></div>`;
    return html`${state.showFullPortrait ? portraitHtml() : ''}${head}<div class="mem-list">${body}</div>`;
  }

  function renderMemoryView() {
    const pane = $('view-memory');
    if (!pane) return;
    if (!TABS.some(([k]) => k === state.memoryDeckFilter)) state.memoryDeckFilter = 'active';
    const f = state.memoryDeckFilter;
    const counts = L.memoryTabCounts(state.playbooks || []);
    const tabs = html`<span class="ov-win-seg mem-tabs">${TABS.map(([k, l]) => html`<button type="button"${attrs({ class: f === k ? 'active' : null, 'data-mem-tab': k, 'aria-pressed': String(f === k) })}>${k === 'summary' ? l : `${l} (${counts[k]})`}</button>`)}</span>`;
    const mo = state.memoryOverview || {};
    const tools = f === 'summary' ? '' : html`<span class="mem-tools"><button type="button" class="btn btn-xs btn-secondary" data-mem-portrait>${state.showFullPortrait ? '收起协作画像' : '协作画像'}</button> <button type="button" class="btn btn-xs btn-secondary" data-action="export-wiki">导出 Markdown</button> <button type="button" class="btn btn-xs btn-primary" id="btn-open-deploy-portrait">同步给 Agent</button></span>`;
    const reach = f === 'summary' ? '' : html`<span class="muted mem-reach">${L.memoryReachLabel(mo.deployment || {})}</span>`;
    const scroller = pane.querySelector('.mem-scroll');
    const top = scroller && pane.dataset.tab === f ? scroller.scrollTop : 0;
    pane.innerHTML = html`<div class="mem-page"><div class="mem-head"><h2>我的记忆</h2> ${reach} ${tabs} ${tools}</div><div class="pane-scroll mem-scroll">${f === 'summary' ? renderDream() : renderCards()}</div></div>`;
    pane.dataset.tab = f;
    const s2 = pane.querySelector('.mem-scroll');
    if (s2) s2.scrollTop = top;
  }

  const findCard = (id) => (state.playbooks || []).find((x) => cardId(x) === id) || null;

  async function handleReview(id, action) {
    const cid = id || cardId(L.memoryDeckCards(state.playbooks || [], 'pending')[0]);
    if (!cid) return;
    try {
      await window.apiPost('/api/playbooks/review', { card_id: cid, action });
      if (action === 'confirm' || action === 'prove') window.bumpDailyReviewCount();
      await window.loadAllData({ silent: true }).catch(() => null);
      renderIfShown();
      toast({ confirm: '已采纳，卡片进入记忆库', prove: '已标记为亲测好用', archive: '已移出并归档' }[action] || '');
    } catch (err) { toast(err.message); }
  }

  async function setScope(id, shared) {
    try {
      await window.apiPost('/api/playbooks/scope', { card_id: id, shared });
      await window.loadAllData({ silent: true }).catch(() => null);
      renderIfShown();
      toast(shared ? '这条经验各项目都能用了' : '已改回只在原文件夹用');
    } catch (err) { toast(err.message); }
  }

  async function openRedactPreview(id) {
    const item = findCard(id);
    if (!item) return;
    try {
      const r = await window.apiPost('/api/redact', { text: L.memoryCardSnippet(item, false) });
      const hits = list(r.hits);
      state.redactCopyText = str(r.redacted);
      $('redact-modal-body').innerHTML = html`<p class="muted">本机路径、密钥、邮箱和会话 ID 已在本地剔除；原始对话永远只留在硬盘上</p>
        <p><b>本地脱敏检查完成：替换 ${hits.length} 处敏感片段</b> <span class="tag ${hits.length ? 'tag-gold' : 'tag-good'}">${hits.length ? '已打码' : '已干净'}</span></p>
        ${hits.length ? html`<table class="redact-hits">${hits.map((h) => html`<tr><td>${h.rule}</td><td><code>${h.matched}</code></td><td>-&gt;</td><td><code>${h.replacement}</code></td></tr>`)}</table>` : ''}<pre class="rev-pre" id="redact-text">${state.redactCopyText}</pre>`;
      window.openModalEl($('redact-modal'));
    } catch (err) { toast(err.message); }
  }

  function memoryClick(e) {
    const el = e.target.closest('[data-mem-tab], [data-dream], [data-dream-source], [data-pb-review], [data-pb-scope], [data-pb-copy], [data-pb-redact], [data-mem-portrait], [data-mem-retry]');
    if (!el) return false;
    const ds = el.dataset;
    if (ds.memTab) {
      state.memoryDeckFilter = ds.memTab;
      window.renderBreadcrumb();
      renderMemoryView();
      if (ds.memTab === 'summary') loadDream();
    } else if (ds.dream) dreamAction(ds.dream);
    else if (ds.dreamSource) {
      const s = state.dream.openSources;
      if (s.has(ds.dreamSource)) s.delete(ds.dreamSource); else s.add(ds.dreamSource);
      renderMemoryView();
    } else if (ds.pbReview) handleReview(ds.pbReview, ds.pbAction);
    else if (ds.pbScope) setScope(ds.pbScope, ds.pbShared === '1');
    else if (ds.pbCopy) { const item = findCard(ds.pbCopy); if (item) window.copyText(L.memoryCardSnippet(item, true), '已复制记忆卡短提示'); } else if (ds.pbRedact) openRedactPreview(ds.pbRedact);
    else if (ds.memPortrait !== undefined) { state.showFullPortrait = !state.showFullPortrait; renderMemoryView(); } else if (ds.memRetry !== undefined) window.loadAllData({ silent: true }).catch(() => null).then(renderIfShown);
    return true;
  }

  // ---------- quick recall ----------

  const EXAMPLES = ['接口 503 超时', '市值单位换算异常', '部署环境变量覆盖', '先演一遍原型再谈平台'];

  function openRecallModal(query) {
    if (query !== undefined && query !== null) state.recallQuery = String(query);
    window.openModalEl($('recall-modal'));
    renderRecallModal();
    // In this task, so no key typed right after the shortcut goes astray.
    const i = $('recall-input');
    if (i) i.focus();
  }
  function closeRecallModal() {
    window.closeModalEl($('recall-modal'));
  }

  function verdictTag(s) {
    const v = L.normalizeVerdict(s.verdict_label || s.outcome);
    const m = window.VERDICT_META[v];
    return html`<span class="tag ${m.tag}">${m.label}</span>`;
  }

  function resultHtml() {
    const r = state.recallResult;
    if (!r) return html`<div class="recall-hint"><p><b>按 ${L.WORDS.recallRunKey} 立即在本机检索</b></p><p class="muted">贴入任务目标或报错片段，本机毫秒检索记忆卡与历史相似会话，自动过滤不适用的经验，命中后可一键复制脱敏短提示。</p></div>`;
    const cards = list(r.playbooks);
    const sessions = list(r.sessions);
    const head = html`<p class="recall-stats">耗时 <b class="tnum">${num(r.elapsed_ms).toFixed(1)}</b> ms · 卡片 ${cards.length} / 轨迹 ${sessions.length}</p>`;
    if (!cards.length && !sessions.length) return html`${head}<p class="muted">没有命中相关记忆或轨迹，换几个关键词试试。</p>`;
    const cardHits = cards.map((h) => {
      const c = L.cardBody(h.card);
      const t = L.recallHitTag(h);
      return html`<div class="recall-hit-card"><div><b>${c.title}</b> <span class="tag ${t.cls}">${t.label} · ${t.score}</span></div>${c.do_this ? html`<p>${c.do_this}</p>` : ''}${c.avoid ? html`<p class="muted">避坑：${c.avoid}</p>` : ''}${t.foot ? html`<p class="muted">${t.foot}</p>` : ''}</div>`;
    });
    const sessHits = sessions.map((h) => {
      const s = h.session || {};
      const err = list(h.matched_errors)[0];
      return html`<div class="recall-hit-card is-session"><div><b>${s.clean_goal || '未命名会话'}</b> ${verdictTag(s)}</div>${err ? html`<p class="muted"><code>${err}</code></p>` : ''}<p class="muted">${(window.AGENT_NAME[s.agent_id] || s.agent_id || 'Agent')} · 相关度 ${L.fmt1(num(h.score))} · ${window.fmtTime(s.ended_at_ms)} <button type="button" class="ghost-link-btn" data-open-session="${s.session_id}">看原轨迹</button></p></div>`;
    });
    return html`${head}${cardHits}${sessHits}`;
  }

  function renderRecallModal() {
    const body = $('recall-modal-body');
    if (!body) return;
    const r = state.recallResult;
    const snippet = r && str(r.copy_snippet)
      ? html`<div class="capsule-pane"><div><b>开工参考锦囊（已脱敏 ${num(r.copy_snippet_redaction_count)} 处）</b> <button type="button" class="btn btn-xs btn-primary" id="recall-copy">一键复制</button></div><pre class="rev-pre">${r.copy_snippet}</pre></div>`
      : html`<div class="recall-examples"><p class="muted">常见检索示例（点一下直接试查）</p>${EXAMPLES.map((x) => html`<button type="button" class="tk-chip" data-recall-example="${x}">${x}</button>`)}</div>`;
    body.innerHTML = html`<p class="muted">本机毫秒检索 · 自动过滤不适用场景</p><div class="recall-cols"><div class="recall-left"><textarea class="text-field" id="recall-input" rows="4" placeholder="例如：本地接口 503 超时 / 部署环境变量覆盖 / 列表统计口径不一致…">${state.recallQuery}</textarea>
      <label class="recall-strict"><input type="checkbox" id="recall-strict"${attrs({ checked: !!state.recallStrict })}> 严格报错门控</label>
      <div class="recall-btns"><button type="button" class="btn btn-sm btn-secondary" data-recall-run="shadow">影子试跑</button> <button type="button" class="btn btn-sm btn-primary" data-recall-run="none">毫秒检索</button></div>${snippet}</div><div class="recall-right">${resultHtml()}</div></div>`;
  }

  let recallToken = 0;
  async function runRecall(logMode) {
    const mode = logMode === 'shadow' ? 'shadow' : 'none';
    const query = state.recallQuery.trim();
    if (!query) { toast('先输入任务目标或报错片段'); return; }
    const mine = ++recallToken;
    try {
      const r = await window.apiPost('/api/recall', { query, strict: !!state.recallStrict, collections: ['local'], log_mode: mode });
      if (mine !== recallToken) return;
      state.recallResult = r;
      if (isOpen('recall-modal')) renderRecallModal();
      const i2 = $('recall-input');
      if (i2 && document.activeElement !== i2) i2.focus();
      if (mode === 'shadow') toast(`已记录 1 次影子试跑 (${num(r.elapsed_ms).toFixed(1)} ms)`);
    } catch (err) { toast(err.message); }
  }

  // The query follows the text area as the user types, so a redraw (a new
  // result, a reopened window) never loses it.
  document.addEventListener('input', (e) => {
    if (e.target && e.target.id === 'recall-input') state.recallQuery = e.target.value;
  });

  // The example chips live inside the modal, which the shell's click table
  // does not know.
  document.addEventListener('click', (e) => {
    const el = e.target.closest && e.target.closest('[data-recall-example]');
    if (!el) return;
    state.recallQuery = el.dataset.recallExample;
    const i = $('recall-input');
    if (i) i.value = state.recallQuery;
    runRecall('none');
  });

  window.loadDream = loadDream;
  window.dreamAction = dreamAction;
  window.renderMemoryView = renderMemoryView;
  window.memoryClick = memoryClick;
  window.handleReview = handleReview;
  window.openRecallModal = openRecallModal;
  window.closeRecallModal = closeRecallModal;
  window.renderRecallModal = renderRecallModal;
  window.runRecall = runRecall;
  window.openRedactPreview = openRedactPreview;
  window.DREAM_ICONS = DREAM_ICONS;
})();
