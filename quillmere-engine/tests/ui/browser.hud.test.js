// The live HUD page (/live-hud.html) over the real engine: in a plain
// browser it polls the live snapshot and acknowledges rows itself, and in
// angry mode a charged whip opens a draft whose local template stands when
// the coach cannot be reached; inside the app it shows the pushed payload and
// tells the app what the user did, and the detached draft page shows only
// the draft it is given.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, setup, openPage, screenshot, until, eventually } = require('./harness.js');
const { SESSIONS, ENGINE, putTranscript, hook, waitRows, liveRows, bridgeInit } = require('./fixtures/live.js');
const { AUDIO_INIT, audioSettles } = require('./fixtures/audio.js');

const key = (sid) => 'claude:' + sid;
const env = setup({
  engineEnv: ENGINE.env,
  engineArgs: ENGINE.args,
  beforeStart: (home) => { putTranscript(home, SESSIONS.done, 5000); putTranscript(home, SESSIONS.working, 4000); },
  prepare: async (e) => {
    await waitRows(e, (rows) => rows.length >= 2);
    hook(e, 'UserPromptSubmit', SESSIONS.working);
    hook(e, 'PreToolUse', SESSIONS.working);
    hook(e, 'PermissionRequest', SESSIONS.waiting);
    await waitRows(e, (rows) => rows.some((r) => r.session_id === key(SESSIONS.waiting) && r.status === 'needs_input') && rows.some((r) => r.session_id === key(SESSIONS.working) && r.status === 'working'));
  },
});

const hudRow = (page, sid) => page.locator(`.hud-row[data-id="${key(sid)}"]`);
const APP_INIT = `(() => {
  window.__hud = [];
  window.webkit = window.webkit || {};
  window.webkit.messageHandlers = window.webkit.messageHandlers || {};
  window.webkit.messageHandlers.liveHud = { postMessage: (m) => window.__hud.push(JSON.parse(JSON.stringify(m))) };
})();`;

test('in a browser the HUD polls the live snapshot, acknowledges a row and drafts an offline whip nudge', async (t) => {
  let polls = 0;
  const page = await openPage(t, env, {
    path: '/live-hud.html', boot: false, clock: null, viewport: { width: 416, height: 640 }, init: bridgeInit({ key: '' }), allowStatus: [502],
    routes: (route) => {
      const at = new URL(route.request().url()).pathname;
      if (at === '/api/live/sessions') polls++;
      // The coach out of reach: the page's own template stands.
      if (at === '/api/live/coach') return route.fulfill({ status: 502, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ error: 'AI 暂不可用' }) });
      return route.continue();
    },
  });
  await hudRow(page, SESSIONS.waiting).waitFor();
  await hudRow(page, SESSIONS.working).waitFor();
  assert.match(await page.locator('.hud-tab[aria-pressed="true"]').textContent(), /^进行中 2$/);
  assert.match(await page.locator('#hud-bubble').textContent(), /Claude Code 等你确认/);
  assert.match(await hudRow(page, SESSIONS.waiting).locator('.hud-time').textContent(), /^等你 \d+:\d\d$/);
  assert.match(await hudRow(page, SESSIONS.working).locator('.hud-time').textContent(), /^已跑 \d+:\d\d$/);
  // It keeps polling: two more reads come (every 2 s; the deadline is for a busy machine).
  const before = polls;
  const more = await eventually(async () => polls - before, (n) => n >= 2);
  assert.ok(more >= 2, `polled again (${more} reads)`);
  await screenshot(page, 'hud-browser');

  // 已读 acknowledges through the engine and shows the snapshot it returns.
  await hudRow(page, SESSIONS.waiting).locator('.hud-read').click();
  await hudRow(page, SESSIONS.waiting).locator('.hud-read').waitFor({ state: 'detached' });
  const row = (await liveRows(env)).find((r) => r.session_id === key(SESSIONS.waiting));
  assert.equal(row.unread, false);

  // Angry mode: a charge held past a second cracks at level 3; the coach
  // cannot be reached here, so the local template stands and is copied.
  await page.click('[data-hud="angry"]');
  const whip = hudRow(page, SESSIONS.working).locator('.hud-whip');
  await whip.waitFor();
  // A render may swap the button between the two reads.
  const box = await eventually(() => whip.boundingBox(), (b) => b !== null);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.locator('#hud-bubble.is-charge').waitFor();
  await page.locator('#hud-bubble', { hasText: 'Lv.3 满力重鞭' }).waitFor();
  await page.mouse.up();
  await page.locator('#hud-draft').waitFor();
  await page.locator('.hud-src', { hasText: '本地模板' }).waitFor();
  const working = (await liveRows(env)).find((r) => r.session_id === key(SESSIONS.working));
  const want = L.hudWhipTemplate(3, L.hudHeadline(working), L.hudActivity(working));
  assert.equal(await page.locator('#hud-draft-text').inputValue(), want);
  assert.match(await page.locator('.hud-draft-mode').textContent(), /Lv\.3　满力重鞭/);
  assert.equal(await page.locator('.hud-src').getAttribute('title'), 'AI 暂不可用', 'the fallback reason is the tip');
  assert.equal(await page.locator('#hud-copy').getAttribute('title'), 'Ctrl+回车', 'the copy key in the PC\'s words');
  await page.locator('#hud-hint', { hasText: '已复制，待你发送' }).waitFor();
  const copies = await page.evaluate(() => window.__wk.filter((m) => m.cmd === 'copy').map((m) => m.text));
  assert.deepEqual(copies, [want]);
  await screenshot(page, 'hud-whip-draft');
  // The crack's words leave with the crack while the draft stays open (no
  // poll redraws the HUD under a draft).
  const said = await eventually(() => page.locator('#hud-bubble').textContent(), (text) => !text.includes('啪！正在起草'), 15000);
  assert.doesNotMatch(said, /啪！正在起草/, 'the bubble still says the whip is cracking');
  assert.ok(await page.locator('#hud-draft').isVisible(), 'the draft is still shown');
  await page.keyboard.press('Escape');
  await page.locator('#hud-draft').waitFor({ state: 'detached' });
});

test('the audio context sleeps once a sound has played and wakes for the next', async (t) => {
  const page = await openPage(t, env, { path: '/live-hud.html', boot: false, clock: null, viewport: { width: 416, height: 640 }, init: AUDIO_INIT + bridgeInit({ key: '' }) });
  await hudRow(page, SESSIONS.working).waitFor();
  // Angry mode opens with a sound; once it has played the context sleeps.
  await page.click('[data-hud="angry"]');
  await audioSettles(page, 'running suspended');
  // The next sound wakes the same context, which sleeps again afterwards.
  await page.click('[data-hud="calm"]');
  await page.click('[data-hud="angry"]');
  await audioSettles(page, 'running suspended running suspended');
});

test('inside the app the HUD shows the pushed payload and posts the user’s actions', async (t) => {
  const page = await openPage(t, env, { path: '/live-hud.html', boot: false, clock: null, viewport: { width: 416, height: 640 }, init: APP_INIT });
  const snapshot = { generated_at_ms: Date.now(), sessions: await liveRows(env), claude_live_hook_installed: true };
  const waiting = snapshot.sessions.find((r) => r.session_id === key(SESSIONS.waiting));
  waiting.unread = true;
  await page.evaluate((p) => window.__qmApplyLivePayload(p), { snapshot, opening: true, theme: 'pine', mascot: 'shiba', detachedDraft: true, muted: true, corner: 'right top', completion_seqs: [], return_away_minutes: 12, issue: null });
  await hudRow(page, SESSIONS.waiting).waitFor();
  assert.equal(await page.evaluate(() => document.body.dataset.theme), 'pine');
  await page.locator('.hud-banner.is-back', { hasText: '离开 12 分钟' }).waitFor();
  await page.locator('.hud-hook', { hasText: 'Claude 审批提醒已开' }).waitFor();
  const resize = await page.evaluate(() => window.__hud.find((m) => m.cmd === 'resize'));
  assert.ok(resize && resize.height > 80, 'the page asks for its height');
  await screenshot(page, 'hud-app-pine');

  await hudRow(page, SESSIONS.waiting).locator('.hud-read').click();
  await hudRow(page, SESSIONS.working).locator('.hud-main').click();
  await page.click('[data-hud="mute"]');
  await page.click('[data-hud="catchup"]');
  await page.click('[data-hud="angry"]');
  await hudRow(page, SESSIONS.working).locator('.hud-whip').focus();
  await page.keyboard.press('Enter');
  // The whip's draft is posted when the key comes up; wait for it before reading.
  await until(page, () => window.__hud.some((m) => m.cmd === 'draft'));
  const posted = await page.evaluate(() => window.__hud.filter((m) => m.cmd !== 'resize'));
  assert.deepEqual(posted, [
    { cmd: 'ack', session_id: key(SESSIONS.waiting) },
    { cmd: 'jumpSession', session_id: key(SESSIONS.working) },
    { cmd: 'toggleMute' },
    { cmd: 'openCatchup' },
    { cmd: 'draft', session_id: key(SESSIONS.working), level: 1 },
  ]);
});

test('the detached draft page shows the draft it is given and tells the app when it closes', async (t) => {
  const page = await openPage(t, env, { path: '/live-hud.html?draft=1', boot: false, clock: null, viewport: { width: 416, height: 420 }, init: APP_INIT + bridgeInit({ key: '' }) });
  assert.equal(await page.locator('.hud-row').count(), 0);
  const row = (await liveRows(env)).find((r) => r.session_id === key(SESSIONS.working));
  assert.equal(await page.evaluate((r) => window.__qmOpenDraft(r, 2, 'cat', true), row), true);
  // The engine's coach answers the draft; the page shows its text.
  await page.locator('#hud-draft .hud-draft-head', { hasText: '别再绕圈了！' }).waitFor();
  assert.notEqual(await page.locator('.hud-src').textContent(), '正在读取最近的会话');
  const text = await page.locator('#hud-draft-text').inputValue();
  assert.ok(text.length > 10 && text.length <= 750, text);
  await page.locator('.hud-level[aria-pressed="true"]', { hasText: '重' }).waitFor();
  await screenshot(page, 'hud-draft-page');
  await page.keyboard.press('Escape');
  await until(page, () => window.__hud.some((m) => m.cmd === 'closeDraft'));
  assert.equal(await page.locator('#hud-draft').count(), 0);
});
