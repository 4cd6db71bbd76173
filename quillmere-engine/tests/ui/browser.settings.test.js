// Settings and the first run against the real engine's settings route: the
// consent before any AI is enabled, what the store then holds, the first-run
// window (its read, its answer, replay), provider tests and re-detection
// (provider answers are fixtures: this machine has no AI tools), the away
// threshold and the first-week day buttons.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const util = require('node:util');
const { HOSTILE, HOSTILE_STRINGS, setup, openPage, screenshot, FIXED_TIME, eventually } = require('./harness.js');
const { api } = require('./fixtures/transcripts.js');

const env = setup();

const PROVIDERS = [
  { kind: 'codex_cli', label: 'Codex CLI', available: true, detail: '/usr/bin/codex', binary_path: '/usr/bin/codex' },
  { kind: 'claude_cli', label: 'Claude Code', available: true, detail: '/usr/bin/claude', binary_path: '/usr/bin/claude' },
  { kind: 'gemini_cli', label: 'Gemini CLI', available: false, detail: '未检测到 gemini', binary_path: '' },
  { kind: 'anthropic_api', label: 'Anthropic API', available: true, detail: 'claude-3-5-sonnet sk-ant-api03-SECRETSECRET123', binary_path: '' },
  { kind: 'offline_heuristic', label: '离线规则', available: true, detail: '', binary_path: '' },
];

// Provider answers; everything else goes to the engine. `log` collects the
// POST bodies the page sent.
function providerRoutes(log, { providers = PROVIDERS, status = null } = {}) {
  return async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const json = (body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    if (req.method() === 'POST') log.push([url.pathname, req.postDataJSON()]);
    if (url.pathname === '/api/providers') return json({ providers });
    if (url.pathname === '/api/providers/test') {
      const { provider } = req.postDataJSON();
      return provider === 'claude_cli'
        ? json({ ok: true, reply: '你好，我在这里。这是一句很长很长的回答，超过二十个字了。', elapsed_ms: 1234 })
        : json({ ok: false, error: `登录失效 ${HOSTILE_STRINGS[1]}\n第二行`, elapsed_ms: 10 });
    }
    if (url.pathname === '/api/providers/redetect') return json({ providers, warning: '终端里没找到代理设置' });
    if (url.pathname === '/api/providers/status' && status) return status(route, req.postDataJSON(), json);
    return route.continue();
  };
}

const settings = () => api(env, '/api/settings');
// The pick shows before its save lands: the stored provider once it is `want`
// (or whatever is stored when the wait ends).
const storedProvider = async (want) => (await eventually(settings, (s) => s.ai_provider === want)).ai_provider;
const pane = (page) => page.locator('#settings-modal .st-pane');

test('first run: it reads the machine, stays until answered, and the answer with its consent is stored', async (t) => {
  const log = [];
  // Claude is picked: the brief and the judge that follow the answer ask
  // the engine to run a tool this machine does not have (502).
  const page = await openPage(t, env, { routes: providerRoutes(log), desktop: true, allowStatus: [502] });
  const modal = page.locator('#welcome-modal');
  await modal.waitFor();
  // No sessions yet: the window starts a read.
  assert.ok(log.some(([p]) => p === '/api/ingest'), 'the first run reads the machine');
  await page.keyboard.press('Escape');
  assert.equal(await modal.isVisible(), true, 'the first run stays on Esc');
  assert.equal(await page.locator('#welcome-close').count(), 0);
  assert.equal(await page.locator('#welcome-go').textContent(), '离线进农场');
  assert.equal(await page.evaluate(() => selectedProvider()), 'offline_heuristic', 'no AI before the answer');
  const picks = await page.locator('[data-wl-pick]').allTextContents();
  assert.deepEqual(picks, ['Codex CLI', 'Claude Code', 'Anthropic API', '先不用 AI']);
  await page.click('[data-wl-pick="claude_cli"]');
  assert.equal(await page.locator('#welcome-go').textContent(), '确认启用 AI 并进农场');
  assert.match(await page.locator('.wl-note').textContent(), /发给 Claude，使用你的额度/);
  // Redrawing keeps the focus on the control that had it.
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.dataset.wlPick), 'claude_cli');
  await page.click('[data-wl-mascot="shiba"]');
  assert.equal(await page.evaluate(() => state.mascot), 'shiba');
  assert.deepEqual((await page.evaluate(() => window.__posted)).filter((m) => m.cmd === 'setMascot').pop(), { cmd: 'setMascot', mascot: 'shiba' });
  await screenshot(page, 'first-run');
  await page.click('#welcome-go');
  await modal.waitFor({ state: 'hidden' });
  const sent = log.filter(([p]) => p === '/api/settings').pop()[1];
  assert.equal(sent.ai_provider, 'claude_cli');
  assert.equal(sent.confirm_ai, true);
  assert.ok(Math.abs(sent.ui.first_week.start_ms - FIXED_TIME.getTime()) < 1000);
  assert.deepEqual(sent.ui.first_week.read, []);
  const stored = await settings();
  assert.equal(stored.ai_provider, 'claude_cli');
  assert.deepEqual(stored.ui.first_week, sent.ui.first_week);
  assert.equal(await page.evaluate(() => selectedProvider()), 'claude_cli');
  assert.equal(await page.locator('.nav-item[data-view="today"]').getAttribute('aria-current'), 'page');
  assert.equal(await page.locator('#btn-ai-organize').getAttribute('data-tip'), '让 Claude Code 读近 30 天的会话，归进各件事');
});

test('a reload after the first run opens no first-run window; replay closes on Esc and saves nothing unchanged', async (t) => {
  const log = [];
  const page = await openPage(t, env, { routes: providerRoutes(log) });
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#welcome-modal').isHidden(), true);
  await page.keyboard.press('Control+,');
  await page.click('[data-st-pane="about"]');
  await page.click('[data-st="replay"]');
  await page.locator('#welcome-modal').waitFor();
  assert.equal(await page.locator('#welcome-close').count(), 1);
  assert.equal(await page.locator('[data-wl-pick][aria-pressed="true"]').getAttribute('data-wl-pick'), 'claude_cli');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#welcome-modal').isHidden(), true);
  await page.click('#btn-open-settings');
  await page.click('[data-st-pane="about"]');
  await page.click('[data-st="replay"]');
  await page.click('#welcome-go');
  await page.locator('#welcome-modal').waitFor({ state: 'hidden' });
  assert.deepEqual(log.filter(([p]) => p === '/api/settings'), [], 'nothing to save');
});

test('AI pane: declining the consent keeps the old pick; the offline rules need none; keys never show', async (t) => {
  const log = [];
  const page = await openPage(t, env, { routes: providerRoutes(log) });
  await page.click('#btn-open-settings');
  assert.equal(await pane(page).locator('input[data-ai-pick]:checked').getAttribute('data-ai-pick'), 'claude_cli');
  assert.match(await pane(page).textContent(), /Key 已设好 · claude-3-5-sonnet ••••/);
  assert.doesNotMatch(await page.content(), /SECRETSECRET/);
  // Codex asks first; "取消" keeps Claude.
  await pane(page).locator('input[data-ai-pick="codex_cli"]').check();
  const dialog = page.locator('dialog.cn-dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('.cn-title').textContent(), '允许 ChatGPT 联网分析？');
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.dataset.cn), 'no', '取消 has the focus');
  await screenshot(page, 'settings-consent');
  await dialog.locator('[data-cn="no"]').click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await pane(page).locator('input[data-ai-pick]:checked').getAttribute('data-ai-pick'), 'claude_cli');
  assert.equal((await settings()).ai_provider, 'claude_cli');
  // Esc inside the dialog declines it and leaves the settings open.
  await pane(page).locator('input[data-ai-pick="codex_cli"]').check();
  await dialog.waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.locator('#settings-modal').isVisible(), true);
  // Accepting saves it.
  await pane(page).locator('input[data-ai-pick="codex_cli"]').check();
  await dialog.locator('[data-cn="yes"]').click();
  await pane(page).locator('input[data-ai-pick="codex_cli"]:checked').waitFor();
  assert.equal(await storedProvider('codex_cli'), 'codex_cli');
  assert.deepEqual(log.filter(([p]) => p === '/api/settings').pop()[1], { ai_provider: 'codex_cli', confirm_ai: true });
  // The offline rules: no dialog, confirm_ai false.
  await pane(page).locator('input[data-ai-pick="offline_heuristic"]').check();
  await pane(page).locator('input[data-ai-pick="offline_heuristic"]:checked').waitFor();
  assert.equal(await dialog.count(), 0);
  assert.deepEqual(log.filter(([p]) => p === '/api/settings').pop()[1], { ai_provider: 'offline_heuristic', confirm_ai: false });
  assert.equal(await storedProvider('offline_heuristic'), 'offline_heuristic');
});

test('a saved AI that disappeared is named; with the key provider unavailable its group is one line', async (t) => {
  await api(env, '/api/settings', { ai_provider: 'claude_cli', confirm_ai: true });
  const providers = [
    { kind: 'claude_cli', label: 'Claude Code', available: false, detail: '未检测到 claude' },
    { kind: 'open_ai_api', label: 'OpenAI API', available: false, detail: '' },
    { kind: 'offline_heuristic', label: '离线规则', available: true, detail: '' },
  ];
  const page = await openPage(t, env, { routes: providerRoutes([], { providers }) });
  await page.click('#btn-open-settings');
  assert.equal(await pane(page).locator('.st-note').textContent(), '你选的 Claude 现在用不了，先用着 离线规则。');
  const keyGroup = pane(page).locator('.st-group', { hasText: '用 API Key' });
  assert.equal(await keyGroup.locator('input').count(), 0);
  assert.equal(await keyGroup.locator('.st-nokey').textContent(), '没读到 API Key。只在终端里设的 Key，从应用菜单打开 Quillmere 时读不到。');
  assert.equal(await keyGroup.locator('.st-nokey').getAttribute('data-tip'), 'OPENAI_API_KEY / ANTHROPIC_API_KEY / GEMINI_API_KEY');
  await screenshot(page, 'settings-missing-ai');
});

test('testing a provider, and a re-detection that voids the older status answers', async (t) => {
  let round = 0;
  let releaseFirst;
  const firstHeld = new Promise((r) => { releaseFirst = r; });
  const status = async (route, body, json) => {
    const mine = round;
    if (mine === 1) await firstHeld;
    return json({ check: `第 ${mine} 轮：已登录 ${body.provider}` });
  };
  const log = [];
  const page = await openPage(t, env, { routes: providerRoutes(log, { status }) });
  await page.click('#btn-open-settings');
  const yes = () => page.locator('dialog.cn-dialog [data-cn="yes"]').click();
  await page.click('[data-st-test="claude_cli"]');
  assert.equal(await page.locator('dialog .cn-title').textContent(), '联网测试 Claude？');
  await yes();
  const claudeRow = pane(page).locator('.st-row', { has: page.locator('[data-ai-pick="claude_cli"]') });
  await claudeRow.locator('.st-test').waitFor();
  assert.equal(await claudeRow.locator('.st-test').textContent(), '能用，1.2 秒回了「你好，我在这里。这是一句很长很长的回答…」');
  assert.match(await claudeRow.locator('.st-status').textContent(), /Claude Code · 已收到回复/);
  await page.click('[data-st-test="codex_cli"]');
  await yes();
  const codexRow = pane(page).locator('.st-row', { has: page.locator('[data-ai-pick="codex_cli"]') });
  await codexRow.locator('.st-test').waitFor();
  assert.equal(await codexRow.locator('.st-test').textContent(), `没成功：登录失效 ${HOSTILE_STRINGS[1]}`);
  assert.deepEqual(log.filter(([p]) => p === '/api/providers/test').map(([, b]) => b), [{ provider: 'claude_cli', confirm_network: true }, { provider: 'codex_cli', confirm_network: true }]);
  // Round 1's status answer is held back; round 2 answers first and stays.
  round = 1;
  await page.click('[data-st="redetect"]');
  assert.equal(await page.locator('dialog .cn-title').textContent(), '联网检查登录和额度？');
  await yes();
  await page.locator('#toast-msg', { hasText: '终端里没找到代理设置' }).waitFor();
  await codexRow.locator('.st-status', { hasText: '正在检查登录…' }).waitFor();
  round = 2;
  await page.click('[data-st="redetect"]');
  await yes();
  await codexRow.locator('.st-status', { hasText: '第 2 轮：已登录 codex_cli' }).waitFor();
  releaseFirst();
  await page.waitForTimeout(300);
  assert.match(await codexRow.locator('.st-status').textContent(), /第 2 轮/);
  assert.equal(await codexRow.locator('.st-test').count(), 0, 're-detection clears the tests');
  await screenshot(page, 'settings-tests');
});

test('mascot pane: the away threshold, with 7 read as 10; the first-week day buttons', async (t) => {
  const page = await openPage(t, env, { routes: providerRoutes([]), desktop: true });
  await page.click('#btn-open-settings');
  await page.click('[data-st-pane="mascot"]');
  await page.click('[data-st-idle="5"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('qm_return_idle_min')), '5');
  await page.locator('#toast-msg', { hasText: '离开电脑满 5 分钟回来后，首页将自动整理接续建议' }).waitFor();
  await page.click('[data-st-idle="0"]');
  await page.locator('#toast-msg', { hasText: '已关闭离开自动弹出，仍可随时在首页手动整理' }).waitFor();
  assert.equal(await page.evaluate(() => setReturnIdleMinutes(7)), 10);
  assert.equal(await page.evaluate(() => state.returnIdleMin), 10);
  assert.deepEqual((await page.evaluate(() => window.__posted)).filter((m) => m.cmd === 'setReturnIdleMinutes').map((m) => m.minutes), [5, 0, 10]);
  await page.click('[data-st-mascot="cat"]');
  await page.locator('#toast-msg', { hasText: '桌面吉祥物已切换为「像素黑猫」' }).waitFor();
  await screenshot(page, 'settings-mascot');
  // Day 3 of the first week.
  await page.click('[data-st-pane="about"]');
  assert.match(await pane(page).locator('.st-week').textContent(), /今天是开荒第 1 天/);
  await page.click('[data-st-day="3"]');
  assert.equal(await page.locator('#settings-modal').isHidden(), true);
  const day3 = { start_ms: FIXED_TIME.getTime() - 2 * 86400000, read: [3] };
  const fw = (await eventually(settings, (s) => util.isDeepStrictEqual(s.ui.first_week, day3))).ui.first_week;
  assert.deepEqual(fw, day3);
  await page.click('#btn-open-settings');
  assert.match(await pane(page).locator('.st-week').textContent(), /今天是开荒第 3 天/);
  assert.equal(await pane(page).locator('[data-st-day][aria-pressed="true"]').textContent(), '第 3 天');
});
