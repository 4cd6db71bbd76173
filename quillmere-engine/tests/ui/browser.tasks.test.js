// The task page against the real engine over sessions written into the
// test's HOME (hostile goals and folder names): the two cuts and the window,
// the report card, a human correction, the offline review stream, saving a
// lesson card, the skill package and its install into the test's HOME, the
// board with its answers and the approval deck.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { HOSTILE, HOSTILE_STRINGS, setup, openPage, screenshot, until, sse } = require('./harness.js');
const { api } = require('./fixtures/transcripts.js');
const { writeTaskPage, HOSTILE_DIR } = require('./fixtures/taskpage.js');

const NOW = Date.now();
let ids = {};
const env = setup({ prepare: async (e) => {
  ids = await writeTaskPage(e, NOW);
  await api(e, '/api/settings', { ui: { first_week: { start_ms: NOW - 86400000, read: [] } } });
} });

const opts = (extra) => Object.assign({ clock: null, viewport: { width: 1440, height: 900 } }, extra);
const pane = (page) => page.locator('#view-tasks');

async function openTasks(page) {
  await page.evaluate(() => window.switchView('tasks'));
  await pane(page).locator('.tk-row, .tb-card').first().waitFor();
}

test('folder cut: rows, the report card of a hostile folder, the window and a correction', async (t) => {
  const page = await openPage(t, env, opts());
  await openTasks(page);
  const names = await pane(page).locator('.tk-row .tk-row-name').allTextContents();
  assert.ok(names.includes('app-"><img src=x onerror=window.__xss++>'), names.join(' | '));
  await pane(page).locator('.tk-banner').waitFor();
  assert.equal(await pane(page).locator('.tk-title').first().textContent(), 'app-"><img src=x onerror=window.__xss++>');
  // Three sessions, one judged recovered: the counts and the quality pill.
  assert.match(await pane(page).locator('.tk-counts').textContent(), /先错后对 1/);
  // 35 lines with 2 corrections: 0.57 per ten lines.
  assert.equal(await pane(page).locator('.tk-banner .tk-pill').first().textContent(), '一般');
  const goals = await pane(page).locator('.tk-sess-goal').allTextContents();
  assert.ok(goals.includes(`修好登录页 ${HOSTILE_STRINGS[3]}`.replace('<svg onload=window.__xss++></svg>', '<svg onload=window.__xss++>')) || goals.some((g) => g.includes('<svg onload')), goals.join(' | '));
  await screenshot(page, 'tasks-report-card');
  // The verdict filter keeps only the recovered session.
  await pane(page).locator('[data-verdict-filter="recovered"]').click();
  assert.equal(await pane(page).locator('.tk-sess').count(), 1);
  // A correction: the human call is written and the card shows it.
  await pane(page).locator('[data-toggle-subtask]').first().click();
  await pane(page).locator('[data-vote-session][data-vote-label="failed"]').click();
  await until(page, () => !!document.querySelector('#view-tasks .tk-sess .tag-warn'));
  assert.match(await page.locator('#toast-msg').textContent(), /已改判为「翻车」/);
  const report = await api(env, '/api/task?id=' + encodeURIComponent('dir:' + HOSTILE_DIR) + '&window=30');
  assert.equal(report.subtasks.find((s) => s.session_id === ids.rocky).verdict_label, 'failed');
  assert.match(await pane(page).locator('.tk-sess .tag-warn').textContent(), /翻车·人工/);
  await screenshot(page, 'tasks-correction');
  // 查同类记忆 opens quick recall with the session's goal and runs it.
  await pane(page).locator(`[data-toggle-subtask="${ids.rocky}"]`).click();
  await pane(page).locator('[data-recall-goal]').first().click();
  await page.locator('#recall-modal .recall-stats').waitFor();
  assert.match(await page.locator('#recall-input').inputValue(), /^修好登录页/);
  await page.keyboard.press('Escape');
  await page.locator('#recall-modal').waitFor({ state: 'hidden' });
  // All time: the window chip follows.
  await pane(page).locator('[data-window-days="0"]').click();
  await until(page, () => /全部时间/.test(document.querySelector('#view-tasks .tk-banner') ? document.querySelector('#view-tasks .tk-banner').textContent : ''));
});

// Adds review fields to the engine's task answer on its way to the page.
function taskRewrite(edit) {
  return async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname !== '/api/task') return route.continue();
    const res = await route.fetch();
    const body = await res.json();
    edit(body, url);
    return route.fulfill({ response: res, body: JSON.stringify(body) });
  };
}

const hostileId = 'dir:' + HOSTILE_DIR;

async function openFolderTask(page, id) {
  await page.evaluate(() => { state.tasksMode = 'folder'; });
  await page.evaluate((x) => window.switchView('tasks', x), id);
  await until(page, (x) => state.activeTaskDetail && state.activeTaskDetail.task_id === x && !state.taskDetailLoading, id);
}

test('the offline review stream, then a lesson card saved into memory (and de-duplicated)', async (t) => {
  const page = await openPage(t, env, opts());
  await openFolderTask(page, hostileId);
  await pane(page).locator('[data-tasks-tab="review"]').first().click();
  assert.match(await pane(page).locator('.tk-right').textContent(), /还没复盘/);
  await pane(page).locator('#btn-task-review').click();
  // The offline rules answer at once; the stream ends with the review.
  await pane(page).locator('.rev-top').waitFor();
  assert.match(await page.locator('#toast-msg').textContent(), /复盘完成 \(\d+\.\ds\)/);
  assert.equal(await pane(page).locator('.rev-top .tag').first().textContent(), '离线规则');
  assert.equal(await pane(page).locator('.rev-upgrade p').first().textContent(), '帮我把这里修好');
  assert.equal(await pane(page).locator('ol.tk-takeaways li').count(), 3);
  // The first test called that session a failure; the review reads the human call.
  assert.match(await pane(page).locator('.rev-find').first().textContent(), /差在哪：翻车样本/);
  await screenshot(page, 'tasks-review-offline');
  // The offline review proposes no card; an AI review's cards, with hostile
  // texts and evidence from a real session, are saved through the engine.
  const card = { title: `先只读复现 ${HOSTILE}`, when_to_use: HOSTILE_STRINGS[1], do_this: '先复现再改', avoid: HOSTILE_STRINGS[2], dont_use_when: '', evidence: [{ session_id: ids.rocky, event_id: null, quote_excerpt: `不对 ${HOSTILE_STRINGS[0]}` }] };
  await page.route((u) => u.pathname === '/api/task', taskRewrite((b) => { if (b.cached_review) b.cached_review.candidate_cards = [card, Object.assign({}, card)]; }));
  await page.evaluate((x) => window.openTaskDetail(x, { keepTab: true }), hostileId);
  await pane(page).locator('.rev-cand').first().waitFor();
  assert.equal(await pane(page).locator('.rev-cand h4').first().textContent(), card.title);
  await pane(page).locator('[data-save-cand-idx="0"]').click();
  await until(page, () => /已收进/.test(document.querySelector('[data-save-cand-idx="0"]').textContent));
  assert.equal(await page.locator('#toast-msg').textContent(), '已收进「记忆」，等你确认');
  const cards = (await api(env, '/api/memory/overview?window=30')).cards;
  assert.ok(cards.some((c) => c.card.body.title === card.title), 'the card is in memory');
  await pane(page).locator('[data-save-cand-idx="1"]').click();
  await until(page, () => /去重/.test(document.getElementById('toast-msg').textContent));
  assert.equal((await api(env, '/api/memory/overview?window=30')).cards.filter((c) => c.card.body.title === card.title).length, 1);
  await screenshot(page, 'tasks-card-saved');
});

test('a broken review stream keeps its error with retry; a stream error toasts the server message', async (t) => {
  let mode = 'drop';
  const routes = async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname !== '/api/task/review/stream') return route.continue();
    const body = mode === 'drop'
      ? sse([['stage', { label: `抽取中 ${HOSTILE}`, elapsed_ms: 5 }], ['human_delta', { text: `**要点** ${HOSTILE_STRINGS[0]}\n- [链接](javascript:window.__xss++)` }]])
      : sse([['error_msg', { error: `模型不可用 ${HOSTILE}` }]]);
    return route.fulfill({ status: 200, contentType: 'text/event-stream', body });
  };
  const page = await openPage(t, env, opts({ routes }));
  await openFolderTask(page, 'dir:/work/lib');
  // The tab while a review streams: the staged scene and the two columns.
  await page.evaluate((h) => {
    state.tasksRightTab = 'review';
    state.taskReviewStream = { taskId: state.selectedTaskId, stageLabel: `对比好坏轨迹 ${h}`, elapsedMs: 1200, humanText: '1. 先写清目标文件', aiBlock: '', skillMd: '', error: '' };
    window.renderTasksView();
  }, HOSTILE);
  assert.match(await pane(page).locator('.ls-stage').textContent(), /对比好坏轨迹 <script>/);
  assert.equal(await pane(page).locator('.ls-step.is-now').textContent(), '2对比好坏轨迹');
  assert.equal(await pane(page).locator('#rev-stream-clock').textContent(), '1.2s');
  await screenshot(page, 'tasks-review-streaming');
  await page.evaluate(() => { state.taskReviewStream = null; window.triggerTaskCaseReview({ force: true }); });
  await pane(page).locator('.rev-error').waitFor();
  assert.equal(await pane(page).locator('.rev-error .warn-text').textContent(), '流式连接中断，请重试。');
  // The streamed Markdown: bold kept, the link shown as text, nothing clickable.
  assert.equal(await pane(page).locator('#rev-human-text strong').textContent(), '要点');
  assert.equal(await pane(page).locator('#rev-human-text a').count(), 0);
  assert.match(await pane(page).locator('#rev-human-text').textContent(), /链接（javascript:window.__xss\+\+）/);
  await screenshot(page, 'tasks-review-broken');
  mode = 'error';
  await pane(page).locator('[data-review-retry]').click();
  await until(page, () => /复盘失败：模型不可用/.test(document.getElementById('toast-msg').textContent));
  assert.equal(await pane(page).locator('.rev-error .warn-text').textContent(), `模型不可用 ${HOSTILE}`);
});

test('the skill package, installed globally and into the project, inside the test HOME', async (t) => {
  const page = await openPage(t, env, opts());
  const projId = 'dir:' + path.join(env.home, 'proj');
  await openFolderTask(page, projId);
  await page.evaluate(() => { state.tasksRightTab = 'review'; window.triggerTaskCaseReview({ force: true }); });
  await pane(page).locator('.rev-top').waitFor();
  await pane(page).locator('[data-review-ai-mode="skill"]').first().click();
  await pane(page).locator('#skill-text').waitFor();
  const pack = await page.evaluate(() => state.skillPackMap[state.selectedTaskId]);
  assert.ok(pack && pack.skill_name, 'packaged by the engine');
  assert.equal(await pane(page).locator('#skill-text').textContent(), pack.ai_context_block, 'the rule block first');
  const targets = await pane(page).locator('#skill-install-target option').evaluateAll((os) => os.map((o) => o.value));
  assert.deepEqual(targets, ['project_claude', 'project_codex', 'project_both', 'global_claude', 'global_codex']);
  await pane(page).locator('#skill-install-target').selectOption('project_both');
  await pane(page).locator('#btn-skill-install').click();
  await until(page, () => /已安装 Skill：/.test(document.getElementById('toast-msg').textContent));
  for (const dir of ['.claude', '.agents']) {
    const f = path.join(env.home, 'proj', dir, 'skills', pack.skill_name, 'SKILL.md');
    assert.equal(fs.readFileSync(f, 'utf8'), pack.skill_markdown, f);
  }
  assert.equal(await pane(page).locator('#btn-skill-install').textContent(), '已安装 ✓');
  await pane(page).locator('#skill-install-target').selectOption('global_codex');
  await pane(page).locator('#btn-skill-install').click();
  // The global install's toast names the one file in the HOME's own folder.
  const globalFile = path.join(env.home, '.agents', 'skills', pack.skill_name, 'SKILL.md');
  await until(page, (f) => document.getElementById('toast-msg').textContent === `已安装 Skill：${f}`, globalFile);
  assert.equal(fs.readFileSync(globalFile, 'utf8'), pack.skill_markdown);
  await pane(page).locator('[data-skill-fmt="skill"]').click();
  assert.equal(await pane(page).locator('#skill-text').textContent(), pack.skill_markdown);
  await screenshot(page, 'tasks-skill-installed');
});

// Clipboard writes land in window.__copied.
const clipboard = () => {
  window.__copied = [];
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => { window.__copied.push(String(t)); } } });
};

// Adds an AI review lesson (hostile texts) to the first board task.
function boardRewrite(lesson) {
  return async (route) => {
    const url = new URL(route.request().url());
    // A slow answer to a posture, so the page shows it well before it is stored.
    if (url.pathname === '/api/board/task' && /"posture"/.test(route.request().postData() || '')) {
      await new Promise((r) => setTimeout(r, 500));
      return route.continue();
    }
    if (url.pathname !== '/api/board') return route.continue();
    const res = await route.fetch();
    const body = await res.json();
    const t = body.tasks.find((x) => x.title.startsWith('lib'));
    if (t && !t.review) t.review = { updated_at_ms: Date.now(), cards: [lesson] };
    return route.fulfill({ response: res, body: JSON.stringify(body) });
  };
}

test('the board in the AI cut: groups, answers in place, the hand-off note, and the deck end to end', async (t) => {
  await api(env, '/api/tasks/organize', { provider: 'offline_heuristic', window: 30 });
  const lesson = { title: `先跑测试 ${HOSTILE}`, when_to_use: HOSTILE_STRINGS[1], do_this: '改完先跑一遍', avoid: HOSTILE_STRINGS[3], dont_use_when: '', evidence: [{ session_id: ids.failed, event_id: null, quote_excerpt: '还是不对' }] };
  const page = await openPage(t, env, opts({ init: clipboard, routes: boardRewrite(lesson) }));
  await page.evaluate(() => { localStorage.removeItem('quillmere-pick-day'); state.tasksMode = 'auto'; window.switchView('tasks'); });
  await pane(page).locator('.tb-card').first().waitFor();
  const board = await api(env, '/api/board');
  assert.ok(board.tasks.length >= 3);
  // Nothing answered yet: every card sits where the rules put it. The
  // fixture home's session of a fixed day grows idle as the calendar moves
  // on, and four idle days shelve its task.
  const shelved = board.tasks.filter((x) => x.idle_days >= 4).length;
  assert.deepEqual(await pane(page).locator('.tb-group h4').allTextContents(),
    ['顺手 ' + (board.tasks.length - shelved)].concat(shelved ? ['搁置 ' + shelved] : []));
  assert.ok((await pane(page).locator('.tb-card-title').allTextContents()).some((x) => x.startsWith('app-"><img src=x')));
  await pane(page).locator('.tb-card', { hasText: 'lib' }).click();
  await pane(page).locator('.tk-right .tb-row').first().waitFor();
  // The organiser marked nothing done for lib; its last judged session failed once.
  // The page shows the answer at once and stores it when the engine answers.
  const stored = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/board/task' && r.request().method() === 'POST');
  await pane(page).locator('.tk-right [data-board-set="posture"][data-board-val="building"]').click();
  await until(page, () => Object.values(state.board.data.byId).some((x) => x.title.startsWith('lib') && x.settings.posture === 'building'));
  assert.equal((await stored).status(), 200);
  const libId = board.tasks.find((x) => x.title.startsWith('lib')).task_id;
  assert.equal((await api(env, '/api/board')).tasks.find((x) => x.task_id === libId).settings.posture, 'building');
  // The hand-off note says only the user's answer and goes out redacted.
  assert.match(await pane(page).locator('.tk-right pre.rev-pre').textContent(), /现在：正在闷头推进。请少发散/);
  await pane(page).locator(`[data-board-copy="${libId}"]`).click();
  await until(page, () => window.__copied.length === 1);
  assert.match((await page.evaluate(() => window.__copied[0])), /^# 交接本：lib 推进与维护/);
  await screenshot(page, 'tasks-board');
  // The deck: the morning pick, the align cards the new main tasks need,
  // the lesson; every write goes to the engine.
  const deckBtn = pane(page).locator('[data-board-deck="open"]');
  assert.match(await deckBtn.textContent(), /^待你点头 \d+ · 约 \d+ 分钟$/);
  await deckBtn.click();
  await pane(page).locator('.tb-mc').waitFor();
  assert.match(await pane(page).locator('.tb-mc h3').textContent(), /今天最重要的 3 件/);
  await screenshot(page, 'tasks-deck-pick');
  await pane(page).locator(`[data-board-pick="${libId}"]`).click();
  await pane(page).locator('[data-board-deck="pick-ok"]').click();
  await until(page, () => /lib 推进与维护/.test(document.querySelector('.tb-mc h3').textContent));
  assert.equal((await api(env, '/api/board')).tasks.find((x) => x.task_id === libId).settings.energy, 'main');
  // The align card: the stage is missing.
  await pane(page).locator('[data-board-deck="ok"]').click();
  assert.equal(await page.locator('#toast-msg').textContent(), '还差：做到哪了。点好再按「对，就这样」');
  await pane(page).locator('[data-board-draft="stage"][data-board-val="halfway"]').click();
  await screenshot(page, 'tasks-deck-align');
  await pane(page).locator('[data-board-deck="ok"]').click();
  await until(page, () => /AI 复盘提的经验/.test(document.querySelector('.tb-mc').textContent));
  const s = (await api(env, '/api/board')).tasks.find((x) => x.task_id === libId).settings;
  assert.deepEqual([s.stage, s.posture], ['halfway', 'building']);
  assert.equal(await pane(page).locator('.tb-mc h3').textContent(), lesson.title);
  await screenshot(page, 'tasks-deck-lesson');
  await pane(page).locator('[data-board-deck="keep"]').click();
  await until(page, () => /张点过了/.test(document.querySelector('.tb-mc').textContent));
  assert.match(await pane(page).locator('.tb-mc').textContent(), /今天的主菜 1 件 · 对齐 1 件 · 记进交接本 1 条 · 不用 0 条/);
  const kept = (await api(env, '/api/memory/overview?window=30')).cards.find((c) => c.card.body.title === lesson.title);
  assert.equal(kept.card.status, 'confirmed', 'kept lessons are confirmed');
  await pane(page).locator('[data-board-deck="close"]').first().click();
  await until(page, () => !document.querySelector('.tb-mc'));
  assert.ok(await page.evaluate(() => localStorage.getItem('quillmere-pick-day') === state.board.data.today));
  // The same lesson again, from a review that did not see it saved: the card
  // is confirmed already, so 不用 leaves it alone and it counts as kept.
  await page.evaluate(() => { for (const t of Object.values(state.board.data.byId)) if (t.review) for (const c of t.review.cards) c.saved = false; window.renderTasksView(); });
  await pane(page).locator('[data-board-deck="open"]').click();
  await until(page, () => /AI 复盘提的经验/.test(document.querySelector('.tb-mc').textContent));
  await pane(page).locator('[data-board-deck="drop"]').click();
  await until(page, () => /张点过了/.test(document.querySelector('.tb-mc').textContent));
  assert.match(await pane(page).locator('.tb-mc').textContent(), /记进交接本 1 条 · 不用 0 条/);
  assert.equal((await api(env, '/api/memory/overview?window=30')).cards.find((c) => c.card.body.title === lesson.title).card.status, 'confirmed');
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('.tb-mc'));
});

test('the AI cut without its board lists the task cards under the board error; a folder jump clears the role filter', async (t) => {
  const routes = async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/api/board') return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: `看板坏了 ${HOSTILE}` }) });
    return route.continue();
  };
  const page = await openPage(t, env, opts({ routes, allowStatus: [500] }));
  await page.evaluate(() => { state.tasksMode = 'auto'; window.switchView('tasks'); });
  await pane(page).locator('.tk-row').first().waitFor();
  assert.equal(await page.evaluate(() => state.effectiveTasksMode), 'ai');
  assert.equal(await pane(page).locator('.tk-top .warn-text').textContent(), `任务看板没读出来：看板坏了 ${HOSTILE}。下面先列旧的任务卡。`);
  assert.match(await pane(page).locator('.tk-cut').textContent(), /AI 任务 · \d+/);
  assert.ok((await pane(page).locator('.tk-row-name').allTextContents()).some((n) => n === 'lib 推进与维护'));
  await screenshot(page, 'tasks-ai-cut');
  // A jump from another view to a folder task: the cut follows the id and
  // the role filter is cleared before the folder opens. The jump button
  // stands outside the view, whose redraws (one is made here, a load of
  // the page may make more) would take it away before the click.
  await page.evaluate(() => {
    state.activeRoleFilter = 'research-writing';
    const b = document.createElement('button');
    b.dataset.jumpFolder = 'dir:/work/lib';
    b.id = 'jump-probe';
    b.textContent = 'lib';
    b.style.cssText = 'position: fixed; left: 0; top: 0; z-index: 2147483647';
    document.body.appendChild(b);
    window.renderTasksView();
  });
  await page.click('#jump-probe');
  await until(page, () => state.activeTaskDetail && state.activeTaskDetail.task_id === 'dir:/work/lib' && !state.taskDetailLoading);
  assert.deepEqual(await page.evaluate(() => [state.activeRoleFilter, state.effectiveTasksMode, state.tasksRightTab]), [null, 'folder', 'detail']);
  assert.equal(await pane(page).locator('.tk-banner .tk-title').textContent(), 'lib');
});
