// The deploy preview window: what writing the confirmed memory into an
// agent's configuration would change, as a line diff, before anything is
// written. Apply and revert send the hashes of the preview on screen, so the
// engine writes only what the user saw and refuses when the file moved on.
(function () {
  'use strict';

  const L = window.QuillmereLogic;
  const { html, attrs } = L;
  const state = window.viewState('deployment', {
    deployModal: { target: 'claude_md', scope: 'project', mode: 'shadow', projectDir: null, loading: false, preview: null, error: '' },
  });

  const $ = (id) => document.getElementById(id);
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const TARGETS = [['claude_md', 'CLAUDE.md'], ['agents_md', 'AGENTS.md'], ['claude_hook', 'Claude 影子 Hook']];

  // A task's folder on disk (its path; the folder names of a card are only
  // for display).
  const dirOf = (t) => { const p = str(t && t.folder_path); return p.startsWith('/') ? p : ''; };

  // Tasks with a folder, first 12, by task name.
  function folderTasks() {
    return (state.tasks || []).filter(dirOf).slice(0, 12).map((t) => ({ name: t.task_name, dir: dirOf(t) }));
  }

  function profileMarkdown() {
    const p = state.memoryOverview && state.memoryOverview.profile;
    return p && typeof p === 'object' ? str(p.markdown) : '';
  }

  function openDeployModal(target = 'claude_md') {
    const dm = state.deployModal;
    dm.target = target;
    dm.mode = 'shadow';
    dm.preview = null;
    dm.error = '';
    if (!dm.projectDir) {
      const open = (state.tasks || []).find((t) => t && t.task_id === state.selectedTaskId);
      dm.projectDir = dirOf(open) || (folderTasks()[0] || {}).dir || null;
    }
    dm.scope = target === 'claude_hook' || !dm.projectDir ? 'global' : 'project';
    const title = $('deploy-modal-title');
    if (title) title.textContent = '写入项目配置预览';
    window.openModalEl($('deploy-modal'));
    fetchDeployPreview();
  }

  let previewToken = 0;
  async function fetchDeployPreview() {
    const dm = state.deployModal;
    const mine = ++previewToken;
    dm.loading = true;
    dm.error = '';
    renderDeployModal();
    try {
      const p = await window.apiPost('/api/deploy/preview', L.buildDeployBody(dm, profileMarkdown(), null));
      if (mine !== previewToken) return;
      dm.preview = p;
    } catch (err) {
      if (mine !== previewToken) return;
      dm.preview = null;
      dm.error = err.message;
    }
    dm.loading = false;
    renderDeployModal();
  }

  async function applyDeployConfig() {
    const dm = state.deployModal;
    if (dm.loading || dm.error) return;
    try {
      const r = await window.apiPost('/api/deploy/apply', L.buildDeployBody(dm, profileMarkdown(), dm.preview));
      window.showToast(`已安全写入：${str(r && r.path) || '目标配置'}（随时可一键撤销）`);
      await window.loadAllData({ silent: true }).catch(() => null);
    } catch (err) {
      window.showToast('部署失败：' + err.message);
    }
    fetchDeployPreview();
  }

  async function revertDeployConfig() {
    const dm = state.deployModal;
    try {
      const r = await window.apiPost('/api/deploy/revert', L.buildDeployBody(dm, profileMarkdown(), dm.preview));
      window.showToast(`已撤销托管写入：${str(r && r.path) || '目标配置'}`);
      await window.loadAllData({ silent: true }).catch(() => null);
      fetchDeployPreview();
    } catch (err) {
      window.showToast('撤销失败：' + err.message);
    }
  }

  function renderDiffHtml(text) {
    const lines = str(text).replace(/\r\n?/g, '\n').split('\n');
    return html`<pre class="dp-diff">${lines.map((l) => html`<span class="dp-${L.diffLineKind(l)}">${l === '' ? ' ' : l}</span>`)}</pre>`;
  }

  function renderDeployModal() {
    const body = $('deploy-modal-body');
    if (!body) return;
    const dm = state.deployModal;
    const hook = dm.target === 'claude_hook';
    const folders = folderTasks();
    const tabs = html`<div class="ov-win-seg dp-tabs">${TARGETS.map(([k, l]) => html`<button type="button"${attrs({ class: dm.target === k ? 'active' : null, 'data-deploy-target': k, 'aria-pressed': String(dm.target === k) })}>${l}</button>`)}</div>`;
    let controls;
    if (hook) {
      controls = html`<select class="select-field" id="deploy-hook-mode-sel"><option value="shadow"${attrs({ selected: dm.mode === 'shadow' })}>影子模式（推荐先开）</option><option value="on"${attrs({ selected: dm.mode === 'on' })}>正式注入模式</option></select>`;
    } else {
      const project = dm.scope === 'project';
      controls = html`<select class="select-field" id="deploy-scope-sel">${folders.length ? html`<option value="project"${attrs({ selected: project })}>写入项目目录</option>` : ''}<option value="global"${attrs({ selected: !project })}>写入用户全局</option></select>
        ${project ? html`<select class="select-field" id="deploy-project-sel">${folders.map((f) => html`<option${attrs({ value: f.dir, selected: f.dir === dm.projectDir })}>${f.name}</option>`)}</select>` : ''}`;
    }
    let main;
    if (dm.loading) main = html`<p class="muted">正在生成变更预览…</p>`;
    else if (dm.error) main = html`<p class="warn-text">${dm.error}</p>${!hook && dm.scope === 'project' ? html`<button type="button" class="btn btn-sm btn-secondary" id="btn-deploy-fallback-global">改为用户全局预览</button>` : ''}`;
    else if (dm.preview) {
      const p = dm.preview;
      const content = str(p.diff) ? renderDiffHtml(p.diff) : str(p.after_preview) ? html`<pre class="dp-diff">${p.after_preview}</pre>` : html`<p class="muted">无变更</p>`;
      const note = hook
        ? html`<p class="muted">Claude Code UserPromptSubmit Hook：优先开启影子模式（只记录「本该命中」，不强行注入），确认准确率后再切正式生效。</p>`
        : html`<p class="muted">只更新 <code>&lt;!-- trace:managed:start --&gt;</code> 到 <code>&lt;!-- trace:managed:end --&gt;</code> 托管块，绝不碰你手写的内容。</p>`;
      main = html`<p>目标文件：<code class="dp-path">${p.path || '--'}</code> ${p.has_managed ? html`<span class="tag tag-gold">已存在托管块</span>` : ''} ${p.token_estimate !== null && p.token_estimate !== undefined ? html`<span class="tag">${p.token_estimate} / 300 tok</span>` : ''}</p>${content}${note}`;
    } else main = '';
    body.innerHTML = html`<p class="muted">只写入托管块或开启影子模式，绝不覆盖手写配置，随时可一键撤销</p>${tabs}<div class="dp-controls">${controls}</div><div class="dp-main">${main}</div>
      <div class="modal-foot dp-foot"><button type="button" class="btn btn-warn" id="btn-deploy-revert">一键撤销</button><button type="button" class="btn btn-secondary" id="deploy-close-foot">先不写</button><button type="button" class="btn btn-primary" id="btn-deploy-apply"${attrs({ disabled: dm.loading || !!dm.error })}>确认安全写入</button></div>`;
  }

  window.openDeployModal = openDeployModal;
  window.fetchDeployPreview = fetchDeployPreview;
  window.applyDeployConfig = applyDeployConfig;
  window.revertDeployConfig = revertDeployConfig;
  window.renderDeployModal = renderDeployModal;
  window.renderDiffHtml = renderDiffHtml;
})();
