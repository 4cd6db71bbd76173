// The task workshop over the real engine: real Claude Code transcripts
// moved to the present and the real hook inputs sent through
// `quillmere-ctl live-hook` become animals and journal lines; a nudge is
// copied through the desktop bridge and the app jumps to the agent; an
// acceptance through a recording bridge (the engine hears it on standard
// input, as from the desktop app) raises today's count; without the read
// key the journal stays closed and acceptance belongs to the app.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { HOSTILE_STRINGS, setup, openPage, screenshot, until, eventually } = require('./harness.js');
const { writeClaudeSession } = require('./fixtures/transcripts.js');
const { SESSIONS, ENGINE, REQUEST_ID, putTranscript, hook, waitRows, bridgeInit } = require('./fixtures/live.js');

const key = (sid) => 'claude:' + sid;
const HOSTILE_DIR = '/w/' + HOSTILE_STRINGS[1].replace(/\//g, '');
const env = setup({
  engineEnv: ENGINE.env,
  engineArgs: ENGINE.args,
  beforeStart: (home) => {
    putTranscript(home, SESSIONS.done, 5000);
    putTranscript(home, SESSIONS.working, 4000);
    // A session whose prompt and folder are hostile texts.
    const now = Date.now();
    writeClaudeSession(home, { id: 'e1a5c0de-0000-4000-8000-00000000bad1', dir: HOSTILE_DIR, startMs: now - 8000, steps: [['user', HOSTILE_STRINGS.join(' ')], ['say', HOSTILE_STRINGS.join('\n')]] });
  },
  prepare: async (e) => {
    await waitRows(e, (rows) => rows.some((r) => r.session_id === key(SESSIONS.done) && ['done', 'idle'].includes(r.status)));
    hook(e, 'UserPromptSubmit', SESSIONS.working);
    hook(e, 'PreToolUse', SESSIONS.working);
    hook(e, 'PermissionRequest', SESSIONS.waiting);
    await waitRows(e, (rows) => rows.some((r) => r.session_id === key(SESSIONS.working) && r.status === 'working') && rows.some((r) => r.session_id === key(SESSIONS.waiting) && r.status === 'needs_input'));
  },
});

// A 1 × 1 picture in place of the workshop's sprite sheets (art files beside
// the engine, not in the repository): too small for their layout, so the
// scene draws its plain shapes.
const TINY_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');
// The settings as the engine answers them, with the first run behind the
// user, so the welcome does not cover the workshop.
async function pastFirstRun(route) {
  const url = new URL(route.request().url());
  if (url.pathname !== '/api/settings' || route.request().method() !== 'GET') return route.continue();
  const res = await route.fetch();
  const json = await res.json();
  json.ui = Object.assign({}, json.ui, { first_week: { at: 1 } });
  return route.fulfill({ response: res, json });
}
const animal = (page, sid) => page.locator(`#wk-animals .wk-animal[data-id="${key(sid)}"]`);
async function openWorkshop(t, extra = {}) {
  const page = await openPage(t, env, Object.assign({ clock: null, desktop: true, init: bridgeInit(), viewport: { width: 1440, height: 900 }, routes: pastFirstRun }, extra));
  await page.route((url) => url.pathname.startsWith('/assets/workshop/'), (r) => r.fulfill({ status: 200, contentType: 'image/png', body: TINY_PNG }));
  await page.evaluate(() => { openLiveTasks(); Kitchen.mount(); });
  await animal(page, SESSIONS.waiting).waitFor();
  return page;
}

test('live hook events and scanned transcripts become animals and journal lines; a nudge is copied; an acceptance raises today’s count', async (t) => {
  const page = await openWorkshop(t);
  assert.equal(await animal(page, SESSIONS.working).getAttribute('data-state'), 'working');
  assert.equal(await animal(page, SESSIONS.waiting).getAttribute('data-state'), 'needs_input');
  assert.equal(await animal(page, SESSIONS.done).getAttribute('data-state'), 'done');
  // The hostile folder shows as text wherever the scene shows it.
  const hostile = page.locator('#wk-animals .wk-animal', { hasText: 'onerror' });
  await hostile.first().waitFor();
  assert.match(await hostile.first().textContent(), /img src=x onerror/);
  // The waiting session is a ticket along the top.
  assert.ok(await page.locator('.wk-ticket.ask').count() >= 1);
  assert.equal(await page.locator('#nav-task-count').textContent(), String(await page.locator('#wk-animals .wk-animal').count()));

  // The finished session's journal: its conversation, the final reply and 验收.
  await animal(page, SESSIONS.done).click();
  await page.locator('#wk-log .wk-msg').first().waitFor();
  assert.ok(await page.locator('#wk-log .wk-msg.is-you').count() >= 1, 'the user’s lines');
  assert.ok(await page.locator('#wk-log .wk-msg:not(.is-you)').count() >= 1, 'the agent’s lines');
  await page.locator('.wk-final').waitFor();
  const acceptBtn = page.locator('.wk-options [data-kitchen="accept"]');
  await acceptBtn.waitFor();
  assert.equal((await acceptBtn.textContent()).trim(), '验收');
  await page.locator('#wk-counter .wk-pass', { hasText: '今日收成 0' }).waitFor();
  await screenshot(page, 'workshop-scene');

  // The working session: its journal lines from the scanned transcript, and a nudge.
  await animal(page, SESSIONS.working).click();
  await page.locator('#wk-log .wk-msg').first().waitFor();
  const nudgeBtn = page.locator('.wk-options [data-kitchen="nudge"]');
  await nudgeBtn.waitFor();
  assert.equal(await nudgeBtn.isDisabled(), false);
  await nudgeBtn.click();
  await until(page, () => window.__posted.some((m) => m.cmd === 'jumpSession'));
  const copies = await page.evaluate(() => window.__wk.filter((m) => m.cmd === 'copy'));
  assert.equal(copies.length, 1);
  assert.equal(copies[0].text, '现在进展如何？请用两句话说清楚已确认的事实和下一步，接着做原任务。');
  const jump = await page.evaluate(() => window.__posted.find((m) => m.cmd === 'jumpSession'));
  assert.equal(jump.session_id, key(SESSIONS.working));
  assert.match(await page.locator('#toast').textContent(), /^提醒已复制，请在原对话粘贴发送/);
  await screenshot(page, 'workshop-nudge');

  // Accepting the finished turn: the bridge answers a request id, the app
  // writes the acceptance to the engine, the page reads it back.
  await animal(page, SESSIONS.done).click();
  await acceptBtn.waitFor();
  await page.locator('.wk-options [data-kitchen="accept"]:not([disabled])').waitFor();
  await acceptBtn.click();
  await acceptBtn.click({ force: true }).catch(() => null);
  await until(page, () => window.__wk.some((m) => m.cmd === 'accept'));
  const accepts = await page.evaluate(() => window.__wk.filter((m) => m.cmd === 'accept'));
  assert.equal(accepts.length, 1, 'accepting twice quickly sends one request');
  assert.equal(accepts[0].session_id, key(SESSIONS.done));
  assert.match(accepts[0].completion_key, /^[0-9a-f]{64}$/);
  env.engine.child.stdin.write(JSON.stringify({ kind: 'accept', session_id: accepts[0].session_id, request_id: REQUEST_ID, completion_key: accepts[0].completion_key }) + '\n');
  await page.locator('.wk-options [data-kitchen="accept"]', { hasText: '已验收' }).waitFor({ timeout: 15000 });
  await page.locator('#wk-counter .wk-pass', { hasText: '今日收成 1' }).waitFor({ timeout: 15000 });
  await screenshot(page, 'workshop-accepted');

  // A notification click for a turn already read opens nothing.
  const row = await page.evaluate((id) => state.farm.liveById[id], key(SESSIONS.working));
  assert.equal(await page.evaluate(([id, seq]) => openTaskWorkshop(id, seq), [key(SESSIONS.working), Number(row.notify_seq) + 7]), false);
  assert.equal(await page.evaluate((id) => openTaskWorkshop(id), key(SESSIONS.waiting)), true);
  assert.equal(await animal(page, SESSIONS.waiting).getAttribute('aria-pressed'), 'true');
});

test('the mascot walks with the keys, selects the animal it reaches and walks into the list and back', async (t) => {
  const page = await openWorkshop(t);
  const me = () => page.evaluate(() => ({ x: Kitchen.state.me.x, y: Kitchen.state.me.y }));
  const start = await me();
  assert.deepEqual(start, { x: 230, y: 286 });
  await page.locator('#wk-cue', { hasText: '方向键走过去' }).waitFor();
  await page.locator('#wk-field').click({ position: { x: 5, y: 5 } });
  await page.keyboard.down('ArrowLeft');
  await eventually(me, (at) => at.x < 200);
  await page.keyboard.up('ArrowLeft');
  assert.ok((await me()).x < 230);
  await page.click('[data-kitchen="list"]');
  await page.locator('#wk-list .wk-row').first().waitFor();
  assert.ok(await page.locator('#wk-list .wk-row').count() >= 4);
  await screenshot(page, 'workshop-list');
  await page.click('[data-kitchen="list"]');
  await page.click('[data-kitchen="room"]');
  await page.locator('#wk-pick .album-item').nth(2).click();
  assert.match(await page.locator('[data-kitchen="room"]').textContent(), /远海渔船/);
});

test('in a plain browser the scene shows but the journal stays closed and acceptance belongs to the app', async (t) => {
  const page = await openWorkshop(t, { desktop: false, init: null });
  await animal(page, SESSIONS.done).click();
  await page.locator('.wk-desk-head').waitFor();
  await page.waitForTimeout(400);
  assert.equal(await page.locator('#wk-log .wk-msg').count(), 0, 'no journal without the read key');
  assert.equal(await page.locator('.wk-options [data-kitchen="accept"]').count(), 0);
});

test('a session that finishes while the arcade is open is selected with its own journal, never the last one’s note', async (t) => {
  // A session of its own, so the other tests' sessions keep their state.
  const sid = '35ba615b-b770-44aa-a2d0-c0e7ebd15b14';
  putTranscript(env.home, sid, 3000);
  hook(env, 'UserPromptSubmit', sid);
  await waitRows(env, (rows) => rows.some((r) => r.session_id === key(sid) && r.status === 'working'));
  const page = await openWorkshop(t);
  await page.locator(`#wk-animals .wk-animal[data-id="${key(sid)}"][data-state="working"]`).waitFor();
  // The waiting session is known only from its hooks: its journal has only the note.
  await animal(page, SESSIONS.waiting).click();
  await page.locator('#wk-log .wk-log-status', { hasText: '此会话暂时只能显示动作' }).waitFor();
  await page.click('[data-kitchen="arcade"]');
  assert.equal(await page.evaluate(() => Arcade.isOpen()), true);
  // Every drawing of the journal from now on, with the session it was drawn for.
  await page.evaluate(() => {
    window.__desks = [];
    new MutationObserver(() => {
      const status = document.querySelector('#wk-log .wk-log-status');
      window.__desks.push({ id: Kitchen.state.selected, note: !!status && /只能显示动作/.test(status.textContent), msgs: document.querySelectorAll('#wk-log .wk-msg').length });
    }).observe(document.getElementById('wk-book'), { childList: true, subtree: true });
  });
  hook(env, 'Stop', sid);
  let desks = [];
  const shown = () => desks.some((d) => d.id === key(sid) && d.msgs > 0);
  for (const end = Date.now() + 15000; Date.now() < end && !shown(); await page.waitForTimeout(100)) desks = await page.evaluate(() => window.__desks);
  assert.ok(shown(), `the finished session is selected and its conversation shows: ${JSON.stringify(desks)}`);
  assert.deepEqual(desks.filter((d) => d.id === key(sid) && d.note), [], 'its journal never shows the other session’s note');
  assert.equal(await page.locator('#wk-log .wk-log-status', { hasText: '此会话暂时只能显示动作' }).count(), 0);
});
