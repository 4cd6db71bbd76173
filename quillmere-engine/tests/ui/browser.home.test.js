// The home over a store ingested from real transcripts (the Claude Code and
// Codex sessions under testdata/, their times moved to end two hours ago):
// a plant per session, a session's drawer, a call in the harvest deck that
// the store then holds, the walk, and an AI set up in settings.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { setup, openPage, screenshot, eventually } = require('./harness.js');
const { copyShifted, ingest, api } = require('./fixtures/transcripts.js');

const NOW = Date.now();
const TESTDATA = path.join(__dirname, '../../../testdata/agents');
const env = setup({ prepare: async (e) => {
  copyShifted(path.join(TESTDATA, 'claude-code/home'), e.home, NOW - 2 * 3600000);
  copyShifted(path.join(TESTDATA, 'codex/home'), e.home, NOW - 2 * 3600000);
  await ingest(e);
} });

const opts = (extra) => Object.assign({ clock: new Date(NOW), viewport: { width: 1440, height: 900 } }, extra);

test('real transcripts: a plant per session, its drawer, a call that is stored, the walk, an AI in settings', async (t) => {
  const providers = [{ kind: 'claude_cli', label: 'Claude Code', available: true, detail: '/usr/bin/claude', binary_path: '/usr/bin/claude' }, { kind: 'offline_heuristic', label: '离线规则', available: true, detail: '' }];
  const page = await openPage(t, env, opts({ allowStatus: [502], routes: async (route) => {
    if (new URL(route.request().url()).pathname === '/api/providers') return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ providers }) });
    return route.continue();
  } }));
  // The first run: what it found, answered offline.
  await page.locator('#welcome-modal .wl-lead').waitFor();
  assert.match(await page.locator('#welcome-modal .wl-lead').textContent(), /^\d+ 次会话，种成了 \d+ 块地$/);
  await screenshot(page, 'home-first-run');
  await page.click('[data-wl-pick="offline_heuristic"]');
  await page.click('#welcome-go');
  await page.locator('#welcome-modal').waitFor({ state: 'hidden' });
  // One plant per session of the farm board in the window.
  const board = await api(env, '/api/farm');
  const week = await page.evaluate(() => QuillmereLogic.farmWindowStart(Date.now(), 7));
  const want = board.sessions.filter((s) => s.ended_at_ms >= week).map((s) => s.session_id).sort();
  assert.ok(want.length >= 10, `${want.length} sessions from the transcripts`);
  await page.locator('#fm-stage .fm-tl').first().waitFor();
  const shown = (await page.locator('#fm-stage .fm-tl[data-fm-sid]').evaluateAll((els) => els.map((e) => e.dataset.fmSid))).sort();
  assert.deepEqual(shown, want);
  await screenshot(page, 'home-farm');
  // A session's drawer, opened from its plant.
  await page.locator('.fm-rank [data-fm-rank]').first().click();
  await page.locator('#drawer-body .zv-row').first().waitFor();
  assert.ok((await page.locator('#drawer-body .zv-row').count()) >= 1);
  await page.locator('#drawer-plant .dp-hd').waitFor();
  await screenshot(page, 'home-drawer');
  await page.keyboard.press('Escape');
  // The harvest deck: the first card called 翻车 is stored as the user's.
  await page.click('.fm-harvest [data-fm-harvest]');
  await page.locator('.fm-mc.fm-rc').waitFor();
  const id = await page.evaluate(() => state.farm.deck.ids[0]);
  await screenshot(page, 'home-deck');
  await page.keyboard.press('ArrowLeft');
  const row = await eventually(async () => (await api(env, '/api/farm')).sessions.find((s) => s.session_id === id),
    (r) => r && r.verdict_source === 'human');
  assert.deepEqual([row.verdict, row.verdict_source], ['failed', 'human']);
  await page.keyboard.press('Escape');
  // The walk through the biggest field.
  await page.locator('#fm-stage .fm-plot .fm-sign').first().click();
  await page.locator('#fm-walk').waitFor();
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('Space');
  await page.keyboard.down('w');
  await page.waitForTimeout(800);
  await page.keyboard.up('w');
  assert.equal(await page.evaluate(() => FW.mode), 'fp');
  await screenshot(page, 'home-walk');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  // An AI set up in settings, with its consent.
  await page.click('#btn-open-settings');
  await page.locator('#settings-modal input[data-ai-pick="claude_cli"]').check();
  await page.locator('dialog.cn-dialog [data-cn="yes"]').click();
  await page.locator('#settings-modal input[data-ai-pick="claude_cli"]:checked').waitFor();
  // The box is checked as the choice is sent; the stored choice follows.
  const chosen = (await eventually(() => api(env, '/api/settings'), (s) => s.ai_provider === 'claude_cli')).ai_provider;
  assert.equal(chosen, 'claude_cli');
  await screenshot(page, 'home-settings');
});
