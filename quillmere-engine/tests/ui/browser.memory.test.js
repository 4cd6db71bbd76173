// The memory view, quick recall, redaction and the deploy window against the
// real engine over sessions and cards written into the test's HOME (hostile
// titles): the tabs and their counts, reviewing by key, a card's scope
// switch, the redaction preview, the wiki export, quick recall opened and run
// by keyboard, and a deploy preview → apply → revert that leaves the
// user's files byte-identical.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { HOSTILE, HOSTILE_STRINGS, setup, openPage, screenshot, until } = require('./harness.js');
const { api } = require('./fixtures/transcripts.js');
const { writeTaskPage } = require('./fixtures/taskpage.js');

const NOW = Date.now();
let ids = {};
const saved = {};
const env = setup({ prepare: async (e) => {
  ids = await writeTaskPage(e, NOW);
  await api(e, '/api/settings', { ui: { first_week: { start_ms: NOW - 86400000, read: [] } } });
  const card = (title, extra) => Object.assign({ title, when_to_use: `上传失败时 ${HOSTILE_STRINGS[1]}`, do_this: `先看日志 ${HOSTILE_STRINGS[0]}`, avoid: HOSTILE_STRINGS[3], dont_use_when: '', workstream: null, evidence: [{ session_id: ids.rocky, event_id: null, quote_excerpt: '不对，别改那个文件' }] }, extra);
  saved.kept = (await api(e, '/api/playbooks/save', card(`上传先看日志 ${HOSTILE}`))).card.card_id;
  saved.pending = (await api(e, '/api/playbooks/save', card('改动前先锁定文件'))).card.card_id;
  saved.old = (await api(e, '/api/playbooks/save', card('旧的经验'))).card.card_id;
  await api(e, '/api/playbooks/review', { card_id: saved.kept, action: 'confirm' });
  await api(e, '/api/playbooks/review', { card_id: saved.old, action: 'archive' });
} });

const opts = (extra) => Object.assign({ clock: null, viewport: { width: 1440, height: 900 } }, extra);
const pane = (page) => page.locator('#view-memory');
const clipboard = () => {
  window.__copied = [];
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => { window.__copied.push(String(t)); } } });
};

const statusOf = async (id) => (await api(env, '/api/memory/overview?window=30')).cards.find((c) => c.card.card_id === id).card.status;

test('the memory tabs: summary without an AI, the card tabs with counts, Y confirms the queue head', async (t) => {
  const page = await openPage(t, env, opts());
  await page.evaluate(() => window.switchView('memory'));
  await pane(page).locator('.dream-bar').waitFor();
  assert.deepEqual(await pane(page).locator('.mem-tabs button').allTextContents(), ['记忆摘要', '已确认 (1)', '待确认 (1)', '已归档 (1)']);
  // Offline: the summary asks for an AI; the scope select lists the tasks.
  assert.equal(await pane(page).locator('[data-dream="connect"]').first().textContent(), '连接 AI');
  assert.match(await pane(page).locator('.dream-progress-pill').textContent(), /已处理 0 \/ \d+/);
  await screenshot(page, 'memory-summary');
  await pane(page).locator('[data-mem-tab="active"]').click();
  assert.equal(await pane(page).locator('.mem-card h4').textContent(), `上传先看日志 ${HOSTILE}`);
  assert.match(await pane(page).locator('.mem-pending-banner').textContent(), /复盘新提炼了 1 条经验建议/);
  assert.equal(await pane(page).locator('.mem-reach').textContent(), '存在本机，还没同步给 Agent');
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '记忆›已确认');
  await pane(page).locator('[data-mem-portrait]').click();
  assert.match(await pane(page).locator('.mem-portrait-card').textContent(), /改动超出约定范围/);
  await screenshot(page, 'memory-confirmed');
  await pane(page).locator('.mem-tabs [data-mem-tab="pending"]').click();
  await pane(page).locator('.mem-card.is-head').waitFor();
  await screenshot(page, 'memory-pending');
  // Y on the memory view confirms the head of the queue.
  await page.keyboard.press('y');
  await until(page, () => /已采纳/.test(document.getElementById('toast-msg').textContent));
  assert.equal(await statusOf(saved.pending), 'confirmed');
  assert.match(await pane(page).locator('.empty-box').textContent(), /没有待确认的新建议/);
  await pane(page).locator('[data-mem-tab="archived"]').click();
  assert.equal(await pane(page).locator('.mem-card h4').textContent(), '旧的经验');
  await pane(page).locator(`[data-pb-review="${saved.old}"][data-pb-action="confirm"]`).click();
  await until(page, () => /已采纳/.test(document.getElementById('toast-msg').textContent) && !document.querySelector('#view-memory .mem-card'));
  assert.equal(await statusOf(saved.old), 'confirmed');
  // Esc goes back to the summary.
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => state.memoryDeckFilter), 'summary');
});

test('a folder-bound card shows its scope switch; copying and the redaction preview', async (t) => {
  const routes = async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname !== '/api/memory/overview') return route.continue();
    const res = await route.fetch();
    const body = await res.json();
    for (const c of body.cards) if (c.card.card_id === saved.kept) c.card.scope_key = `project:/work/a/b/${HOSTILE_STRINGS[1]}`;
    // Cards are stored redacted; an older card may still carry a path and a key.
    for (const c of body.cards) if (c.card.card_id === saved.pending) c.card.body.do_this = '只改 /home/alice/app/x.ts 密钥 sk-ant-api03-SECRETSECRETSECRET123 别提交';
    return route.fulfill({ response: res, body: JSON.stringify(body) });
  };
  const page = await openPage(t, env, opts({ routes, init: clipboard }));
  await page.evaluate(() => { state.memoryDeckFilter = 'active'; window.switchView('memory'); });
  const card = pane(page).locator(`.mem-card[data-card="${saved.kept}"]`);
  await card.waitFor();
  assert.equal(await card.locator('[data-pb-scope]').textContent(), `只在 ${HOSTILE_STRINGS[1]}`);
  await card.locator(`[data-pb-copy="${saved.kept}"]`).click();
  await until(page, () => window.__copied.length === 1);
  const copied = await page.evaluate(() => window.__copied[0]);
  assert.equal(copied.split('\n')[0], `【上传先看日志 ${HOSTILE}】`);
  assert.equal(copied.split('\n').pop(), `- 只在：${HOSTILE_STRINGS[1]} 文件夹`);
  // The redaction preview of the card with a home path and a key (on the
  // tab of its status).
  if (!(await pane(page).locator(`[data-pb-redact="${saved.pending}"]`).count())) await pane(page).locator('.mem-tabs [data-mem-tab="pending"]').click();
  await pane(page).locator(`[data-pb-redact="${saved.pending}"]`).click();
  await page.locator('#redact-modal').waitFor();
  assert.match(await page.locator('#redact-modal-body').textContent(), /本地脱敏检查完成：替换 [1-9]\d* 处敏感片段/);
  assert.equal(await page.locator('#redact-modal-body .tag').textContent(), '已打码');
  const redacted = await page.locator('#redact-text').textContent();
  assert.ok(!redacted.includes('SECRETSECRET') && !redacted.includes('/home/alice'), redacted);
  await screenshot(page, 'memory-redaction');
  await page.click('#redact-copy');
  await until(page, () => window.__copied.length === 2);
  assert.equal(await page.evaluate(() => window.__copied[1]), redacted);
  await page.locator('#redact-modal').waitFor({ state: 'hidden' });
  // The wiki export writes Markdown files.
  await pane(page).locator('[data-action="export-wiki"]').click();
  await until(page, () => /已导出 \d+ 个本地可读 Markdown 文件/.test(document.getElementById('toast-msg').textContent));
});

test('quick recall by keyboard: Ctrl+K opens, Ctrl+Enter runs, the snippet is copied, Esc closes', async (t) => {
  const page = await openPage(t, env, opts({ init: clipboard }));
  await page.keyboard.press('Control+k');
  await page.locator('#recall-modal').waitFor();
  await until(page, () => document.activeElement && document.activeElement.id === 'recall-input');
  await page.keyboard.type('上传 日志 改那个文件');
  const start = Date.now();
  await page.keyboard.press('Control+Enter');
  await page.locator('.recall-stats').waitFor();
  assert.ok(Date.now() - start < 20000);
  assert.match(await page.locator('.recall-stats').textContent(), /^耗时 \d+\.\d ms · 卡片 \d+ \/ 轨迹 \d+$/);
  const titles = await page.locator('.recall-hit-card b').allTextContents();
  assert.ok(titles.includes(`上传先看日志 ${HOSTILE}`), titles.join(' | '));
  await screenshot(page, 'recall-results');
  if (await page.locator('#recall-copy').count()) {
    await page.click('#recall-copy');
    await until(page, () => window.__copied.length === 1);
  }
  await page.keyboard.press('Escape');
  await page.locator('#recall-modal').waitFor({ state: 'hidden' });
  // "/" opens it again outside text fields, with the last result kept.
  await page.keyboard.press('/');
  await page.locator('#recall-modal').waitFor();
  assert.equal(await page.locator('#recall-input').inputValue(), '上传 日志 改那个文件');
  assert.equal(await page.locator('.recall-stats').count(), 1);
  // A vetoed card shows 不适用 and the exclusion terms.
  await page.evaluate(() => { state.recallResult = { elapsed_ms: 1.25, playbooks: [{ card: { title: 'v', do_this: 'd' }, score: 1, gate: { passed: true, not_when_vetoed: true, not_when_matched: ['生产环境', '<b>x</b>'] } }], sessions: [] }; window.renderRecallModal(); });
  assert.match(await page.locator('.recall-hit-card').textContent(), /不适用 · 1.*排除条件：生产环境、<b>x<\/b>/);
});

test('keys typed right after Ctrl+K land in the recall field, letters and an input method\'s text alike', async (t) => {
  const page = await openPage(t, env, opts());
  // Where the focus stands once the shortcut's own task is over.
  await page.evaluate(() => window.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.key === 'k') window.__focusAfterK = document.activeElement && document.activeElement.id;
  }));
  await page.keyboard.press('Control+k');
  await page.keyboard.type('invoice');
  await page.keyboard.insertText(' 发票');
  await page.locator('#recall-modal').waitFor();
  assert.equal(await page.evaluate(() => window.__focusAfterK), 'recall-input', 'the field has the focus in the task that opens it');
  assert.equal(await page.locator('#recall-input').inputValue(), 'invoice 发票');
  assert.equal(await page.evaluate(() => state.recallQuery), 'invoice 发票');
  await page.keyboard.press('Escape');
  await page.locator('#recall-modal').waitFor({ state: 'hidden' });
});

// After an apply the window reads the file again: revert goes with that
// preview, not with the one the apply was made from.
const freshPreview = () => !state.deployModal.loading && state.deployModal.preview && state.deployModal.preview !== window.__shownPreview;

test('deploy preview → apply → revert in the test HOME: the diff, the reach label, files byte-identical after revert', async (t) => {
  const claude = path.join(env.home, '.claude', 'CLAUDE.md');
  const before = `# 我手写的规则\n- 不要动 ${HOSTILE}\n`;
  fs.mkdirSync(path.dirname(claude), { recursive: true });
  fs.writeFileSync(claude, before);
  // The first project folder does not exist on this machine: its preview
  // answers 400 and the window offers the global file.
  const page = await openPage(t, env, opts({ allowStatus: [400] }));
  await page.evaluate(() => { state.memoryDeckFilter = 'active'; window.switchView('memory'); });
  await pane(page).locator('#btn-open-deploy-portrait').click();
  await page.locator('#deploy-modal .dp-main').waitFor();
  assert.equal(await page.locator('#deploy-modal-title').textContent(), '写入项目配置预览');
  // Tasks with folders: the project scope is offered; take the global file.
  assert.deepEqual(await page.locator('#deploy-scope-sel option').allTextContents(), ['写入项目目录', '写入用户全局']);
  await until(page, () => !state.deployModal.loading);
  assert.equal(await page.locator('#btn-deploy-apply').isDisabled(), true, 'no apply without a preview');
  await page.click('#btn-deploy-fallback-global');
  await until(page, () => !state.deployModal.loading && state.deployModal.preview && /CLAUDE\.md$/.test(state.deployModal.preview.path));
  assert.equal(await page.locator('.dp-path').textContent(), claude);
  assert.ok(await page.locator('.dp-diff .dp-add').count() > 0, 'added lines');
  assert.match(await page.locator('.dp-diff .dp-head').first().textContent(), /^---/);
  assert.equal(await page.locator('.dp-diff .dp-head', { hasText: '+++' }).count(), 1, 'the +++ line is a header');
  await screenshot(page, 'deploy-preview');
  await page.click('#btn-deploy-apply');
  await until(page, () => /已安全写入：/.test(document.getElementById('toast-msg').textContent));
  const written = fs.readFileSync(claude, 'utf8');
  assert.ok(written.includes('<!-- trace:managed:start -->') && written.includes(before.trim()), written);
  await until(page, () => /已存在托管块/.test(document.querySelector('#deploy-modal .dp-main').textContent));
  assert.equal(await pane(page).locator('.mem-reach').textContent(), '已同步给 Claude Code');
  await screenshot(page, 'deploy-applied');
  await page.click('#btn-deploy-revert');
  await until(page, () => /已撤销托管写入：/.test(document.getElementById('toast-msg').textContent));
  assert.equal(fs.readFileSync(claude, 'utf8'), before, 'byte-identical after revert');
  await until(page, () => /存在本机/.test(document.querySelector('#view-memory .mem-reach').textContent));
  await until(page, () => !state.deployModal.loading);
  await screenshot(page, 'deploy-reverted');
  // The project file in a folder inside HOME: created, then reverted away.
  const projDir = path.join(env.home, 'proj');
  await page.evaluate((d) => { state.deployModal.projectDir = d; state.deployModal.scope = 'project'; window.fetchDeployPreview(); }, projDir);
  await until(page, () => !state.deployModal.loading && state.deployModal.preview);
  const projFile = await page.evaluate(() => state.deployModal.preview.path);
  assert.ok(projFile.startsWith(projDir), projFile);
  await page.evaluate(() => { window.__shownPreview = state.deployModal.preview; });
  await page.click('#btn-deploy-apply');
  await until(page, () => /已安全写入：/.test(document.getElementById('toast-msg').textContent));
  assert.ok(fs.readFileSync(projFile, 'utf8').includes('trace:managed'));
  await until(page, freshPreview);
  await page.click('#btn-deploy-revert');
  await until(page, () => /已撤销托管写入：/.test(document.getElementById('toast-msg').textContent));
  assert.ok(!fs.existsSync(projFile) || fs.readFileSync(projFile, 'utf8') === '', 'the new file is gone again');
  // The hook target is always global.
  await page.click('[data-deploy-target="claude_hook"]');
  await until(page, () => state.deployModal.target === 'claude_hook' && !state.deployModal.loading);
  assert.equal(await page.evaluate(() => state.deployModal.scope), 'global');
  assert.equal(await page.locator('#deploy-hook-mode-sel').inputValue(), 'shadow');
  // The engine finds quillmere-ctl beside itself in the build's bin folder:
  // preview, apply and revert the recall hook in the user's settings.
  await until(page, () => !state.deployModal.loading && (state.deployModal.preview || state.deployModal.error));
  assert.equal(await page.evaluate(() => state.deployModal.error || ''), '');
  await screenshot(page, 'deploy-hook');
  const settingsFile = path.join(env.home, '.claude', 'settings.json');
  const settingsBefore = fs.existsSync(settingsFile) ? fs.readFileSync(settingsFile, 'utf8') : null;
  await page.evaluate(() => { window.__shownPreview = state.deployModal.preview; });
  await page.click('#btn-deploy-apply');
  await until(page, () => /已安全写入：/.test(document.getElementById('toast-msg').textContent));
  const hooked = fs.readFileSync(settingsFile, 'utf8');
  const ctl = path.join(path.dirname(process.env.QM_ENGINE_BIN), 'quillmere-ctl');
  assert.ok(hooked.includes('UserPromptSubmit') && hooked.includes(ctl), hooked);
  await until(page, freshPreview);
  await page.click('#btn-deploy-revert');
  await until(page, () => /已撤销托管写入：/.test(document.getElementById('toast-msg').textContent));
  const after = fs.existsSync(settingsFile) ? fs.readFileSync(settingsFile, 'utf8') : null;
  assert.ok(after === settingsBefore || !after.includes(ctl), after);
  await page.click('#deploy-close-foot');
  await page.locator('#deploy-modal').waitFor({ state: 'hidden' });
});

test('the memory summary: sections, notes tied to their sources, and only the newest scope shown', async (t) => {
  const summary = [
    '## User Profile', `- 做前端的开发者 ${HOSTILE_STRINGS[0]}`,
    '## User preferences', '- 先给方案再动手', '### 代码风格', '- 小步提交',
    '## General Tips', '- 跑测试前先清缓存',
    "## What's in Memory", '### 2026-12-20', `- rollout_summaries/t1.md — 修上传重试 ${HOSTILE_STRINGS[1]}；thread_id=t1`, '### Older Memory Topics', '- 早年的记录',
  ].join('\n');
  const doc = (task) => ({ task_id: task, memory_summary: summary, tasks: [['ai-card:x', `任务 ${HOSTILE}`]], sources: [{ thread_id: 't1', session_id: ids.rocky, title: `来源标题 ${HOSTILE_STRINGS[3]}`, summary: '# 经过\n先改再测', date: '2026-12-20' }], total: 8, idle: 6, indexed: 3, empty: 1, pending: 2, next_batch: 2, automatic: null, provider: 'claude_cli', updated_at_ms: NOW - 3600000, stale: true, scope_changed: false });
  let slow = null;
  const routes = async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname !== '/api/memory/dream') return route.continue();
    const task = url.searchParams.get('task_id') || '';
    const body = JSON.stringify(task === 'ai-card:x' ? doc(task) : doc(task));
    if (task === 'ai-card:x' && !slow) {
      // The first answer for the task scope arrives after the answer for
      // all conversations that was asked later.
      slow = new Promise((r) => setTimeout(r, 600));
      await slow;
    }
    return route.fulfill({ status: 200, contentType: 'application/json', body });
  };
  const page = await openPage(t, env, opts({ routes }));
  await page.evaluate(() => window.switchView('memory'));
  await pane(page).locator('.dream-profile').first().waitFor();
  assert.deepEqual(await pane(page).locator('.dream-profile h3').allTextContents(), [' 关于我', ' 协作偏好', ' 实用经验']);
  assert.match(await pane(page).locator('.dream-profile.is-profile').textContent(), /做前端的开发者 <script>/);
  assert.match(await pane(page).locator('.dream-progress-pill').textContent(), /已处理 4 \/ 8/);
  assert.match(await pane(page).locator('.dream-notice.is-warn').textContent(), /部分对话有更新/);
  const notes = pane(page).locator('.dream-note');
  assert.equal(await notes.count(), 2);
  assert.match(await notes.first().textContent(), /2026-12-20/);
  assert.match(await notes.nth(1).textContent(), /早期记忆/);
  await notes.first().locator('[data-dream-source="t1"]').click();
  assert.match(await pane(page).locator('.dream-source').textContent(), /来源标题 <svg onload/);
  assert.equal(await pane(page).locator('.dream-source h5').textContent(), '经过');
  await screenshot(page, 'memory-summary-sections');
  // A scope asked first but answered last never replaces the newer one.
  await page.evaluate(() => { window.loadDream('ai-card:x'); window.loadDream(''); });
  await page.waitForTimeout(900);
  assert.equal(await page.evaluate(() => [state.dream.task, state.dream.data && state.dream.data.task_id].join('|')), '|');
});

test('continuous batches stop as soon as a batch leaves the pending count where it was', async (t) => {
  const base = { task_id: '', memory_summary: '', tasks: [], sources: [], total: 12, idle: 12, indexed: 0, empty: 0, automatic: null, provider: null, updated_at_ms: 0, stale: false, scope_changed: false };
  const pendings = [7, 7, 4];
  const posts = [];
  const routes = async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname !== '/api/memory/dream') return route.continue();
    const json = (b) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(Object.assign({}, base, b)) });
    if (route.request().method() === 'GET') return json({ pending: 10, next_batch: 3 });
    posts.push(route.request().postDataJSON());
    const p = pendings[posts.length - 1];
    return json({ pending: p, next_batch: 3, indexed: 12 - p, memory_summary: `## User Profile\n- 批次 ${posts.length} ${HOSTILE}` });
  };
  const page = await openPage(t, env, opts({ routes }));
  // An AI is picked (the settings' own choice is not this test's subject).
  await page.evaluate(() => { window.selectedProvider = () => 'claude_cli'; window.switchView('memory'); });
  await pane(page).locator('[data-dream="batch"]').click();
  await until(page, () => !state.dream.running && state.dream.data && state.dream.data.pending === 7);
  assert.equal(posts.length, 2, 'the second batch did not lower the count: no third');
  assert.deepEqual(posts[0], { task_id: '', provider: 'claude_cli' });
  assert.match(await pane(page).locator('.dream-profile').textContent(), /批次 2 <script>/);
  assert.equal(await pane(page).locator('[data-dream="run"]').textContent(), '整理 3 条');
});
