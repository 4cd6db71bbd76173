// The session drawer against the real engine: a long session written into
// the test's HOME (a step of 500 tool calls, a turn with more steps than the
// trace lists, a pause of five days), the hostile fixture session, raw
// records, the export, late answers and the sheet's drag.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { HOSTILE, setup, openPage, screenshot } = require('./harness.js');
const { writeClaudeSession, ingest, api } = require('./fixtures/transcripts.js');

const NOW = Date.now();
const DAY = 86400000;
// Six days ago at 10:00 local time: the session's first half hour stays on
// one day whatever the hour the test runs.
const LONG_START = (() => { const d = new Date(NOW - 6 * DAY); d.setHours(10, 0, 0, 0); return d.getTime(); })();
const LONG = 'claude:drawer-long';
const MANY = 300;

const env = setup({ prepare: async () => {
  // Alternating tools make one step each: 170 of them, more than the 160 listed.
  const alternating = [];
  for (let i = 0; i < 85; i++) alternating.push(['tools', 'Read', 1], ['tools', 'Edit', 1, { file_path: '/work/src/a.ts', old_string: 'a', new_string: 'b' }]);
  writeClaudeSession(env.home, {
    id: 'drawer-long',
    dir: '/work/drawer',
    startMs: LONG_START,
    steps: [
      ['user', '开场：把登录页修好 ' + HOSTILE],
      ['tools', 'Read', 500],
      ['say', '读完了 <b>500</b> 个文件'],
      ['wait', 1800],
      ['user', '改一下样式'],
      ...alternating,
      ['say', '样式改好了'],
      ['wait', 5 * 86400],
      ['user', '谢谢'],
      ['say', '不客气'],
    ],
  });
  writeClaudeSession(env.home, { id: 'drawer-short', dir: '/work/short', startMs: NOW - 2 * DAY, steps: [['user', '第二个会话'], ['say', '好的']] });
  const many = [];
  for (let i = 0; i < MANY; i++) many.push(['user', `第 ${i} 句`], ['tools', 'Read', 1], ['say', `读完 ${i}`]);
  writeClaudeSession(env.home, { id: 'drawer-many', dir: '/work/many', startMs: NOW - 3 * DAY, steps: many });
  await ingest(env);
} });

const opts = (extra) => Object.assign({ clock: new Date(NOW) }, extra);
const body = (page) => page.locator('#drawer-body');

async function openDrawer(page, id, eventId) {
  await page.evaluate(([s, e]) => openSessionDrawer(s, e || null), [id, eventId]);
  await page.locator('#drawer-body .zv-rows').waitFor();
}

test('the trace: summary, separators, a capped step and its records, raw payloads', async (t) => {
  const page = await openPage(t, env, opts());
  await openDrawer(page, LONG);
  assert.equal(await page.locator('#drawer-title').textContent(), '开场：把登录页修好 ' + HOSTILE);
  assert.match(await page.locator('#drawer-sub').textContent(), /^Claude Code · \/work\/drawer · \d\d-\d\d 开始，\d\d-\d\d \d\d:\d\d 结束$/);
  assert.equal(await page.locator('#drawer-logo .ag-claude-code').count(), 1);
  assert.equal(await page.locator('.zv-row').count(), 3);
  const seps = await page.locator('.zv-sep').allTextContents();
  assert.equal(seps.length, 1);
  assert.match(seps[0], /^\d{1,2}\/\d{1,2} 周[日一二三四五六] · 隔了 5 天$/);
  // The overview columns are for the mouse only.
  assert.ok((await page.locator('.zv-ov-col').count()) > 10);
  assert.equal(await page.locator('.zv-ov-col[tabindex], .zv-ov button').count(), 0);
  assert.match(await page.locator('.zv-summary').textContent(), /它做了什么\s*读文件 585改文件 85/);
  // The first row's only step folds 500 calls; its records stop at 400.
  await page.click('[data-zv-turn="0"]');
  const step = page.locator('#zv-row-0 .zv-step').first();
  assert.match(await step.textContent(), /读文件×500/);
  await page.click('#zv-row-0 [data-zv-step="0:0"]');
  await page.locator('#zv-row-0 .zv-recs').waitFor();
  assert.equal(await page.locator('#zv-row-0 .zv-rec').count(), 400);
  assert.equal(await page.locator('#zv-row-0 .zv-rec-note').textContent(), '还有 600 条没列出，导出 JSON 能看到全部。');
  // A raw record is pretty-printed JSON, shown as text; pressing again hides it.
  await page.click('#zv-row-0 .zv-ask-raw [data-zv-raw]');
  const raw = page.locator('#zv-row-0 .zv-ask-raw pre.zv-raw');
  await raw.waitFor();
  const text = await raw.textContent();
  assert.ok(text.startsWith('{\n  "type": "user"'), text.slice(0, 40));
  assert.ok(text.includes(HOSTILE.replace(/"/g, '\\"')));
  await page.click('#zv-row-0 .zv-ask-raw [data-zv-raw]');
  assert.equal(await raw.count(), 0);
  // Opening another row keeps this row's records where they are.
  await page.click('[data-zv-turn="1"]');
  assert.equal(await page.locator('#zv-row-0 .zv-rec').count(), 400);
  assert.match(await page.locator('#zv-row-1 .zv-more').textContent(), /^后面还有 \d+ 项没列出，看接下来的记录$/);
  await screenshot(page, 'drawer-trace');
});

test('a session of many lines: a reveal far down at once, then every row once, in order, each opening to its raw record', async (t) => {
  const page = await openPage(t, env, opts());
  await openDrawer(page, 'claude:drawer-many');
  const trace = await page.evaluate(() => state.drawer.trace);
  assert.equal(trace.turns.length, MANY);
  // Revealed before the rows below the first screen are drawn.
  await page.evaluate((id) => drawerJumpToEvent(id), trace.turns[MANY - 2].ask.event_id);
  await page.locator(`#zv-row-${MANY - 2}.is-open`).waitFor();
  await page.locator(`#zv-row-${MANY - 1}`).waitFor({ state: 'attached' });
  const ids = await page.locator('.zv-rows > .zv-row').evaluateAll((els) => els.map((e) => e.id));
  assert.deepEqual(ids, Array.from({ length: MANY }, (_, i) => `zv-row-${i}`));
  assert.equal(await page.locator(`#zv-row-${MANY - 1} .zv-text`).textContent(), `第 ${MANY - 1} 句`);
  await page.click(`[data-zv-turn="${MANY - 1}"]`);
  await page.click(`#zv-row-${MANY - 1} .zv-ask-raw [data-zv-raw]`);
  const raw = page.locator(`#zv-row-${MANY - 1} .zv-ask-raw pre.zv-raw`);
  await raw.waitFor();
  assert.ok((await raw.textContent()).includes(`第 ${MANY - 1} 句`));
  // The revealed row above kept its open state.
  assert.match(await page.locator(`#zv-row-${MANY - 2}`).getAttribute('class'), /is-open/);
});

test('jumping to an event in a turn\'s unlisted tail opens that tail and flashes the record', async (t) => {
  const page = await openPage(t, env, opts());
  await openDrawer(page, LONG);
  const trace = await page.evaluate(() => state.drawer.trace);
  const turn = trace.turns[1];
  assert.ok(turn.more > 0);
  const last = turn.items[turn.items.length - 1];
  const row = last.first_row + last.rows + 3;
  const { events } = await api(env, `/api/session?id=${encodeURIComponent(LONG)}&offset=${row}&limit=1`);
  await page.evaluate((id) => drawerJumpToEvent(id), events[0].event_id);
  const rec = page.locator(`#zv-row-1 .zv-more [data-zv-rec-row="${row}"]`);
  await rec.waitFor();
  assert.match(await rec.getAttribute('class'), /ev-flash/);
  assert.equal(await page.locator('#zv-row-1 .zv-more .zv-rec').count(), turn.first_row + turn.rows - (last.first_row + last.rows));
  // An event the session does not hold is toasted.
  await page.evaluate(() => drawerJumpToEvent('no-such-event'));
  await page.locator('#toast-msg', { hasText: '这次会话里没找到这条记录' }).waitFor();
  // Opened at an event, the drawer reveals it at once.
  await openDrawer(page, LONG, trace.turns[2].ask.event_id);
  await page.locator('#zv-row-2.is-open').waitFor();
});

test('a raw payload that is not JSON is shown as stored; a failed read says so', async (t) => {
  const raw = async (route, url) => {
    if (url.searchParams.get('id').endsWith('@0')) return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ raw: 'not json <img src=x onerror=window.__xss++>' }) });
    return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: '读不到 ' + HOSTILE }) });
  };
  const page = await openPage(t, env, opts({ allowStatus: [500], routes: async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/api/event/raw') return raw(route, url);
    return route.continue();
  } }));
  await openDrawer(page, 'claude:evil-0001');
  await page.click('[data-zv-turn="0"]');
  await page.click('#zv-row-0 .zv-ask-raw [data-zv-raw]');
  await page.locator('#zv-row-0 pre.zv-raw').waitFor();
  assert.equal(await page.locator('#zv-row-0 pre.zv-raw').textContent(), 'not json <img src=x onerror=window.__xss++>');
  await page.click('#zv-row-0 [data-zv-step="0:0"]');
  await page.locator('#zv-row-0 .zv-rec [data-zv-raw]').first().click();
  await page.locator('#zv-row-0 .zv-rec pre.is-error').first().waitFor();
  assert.equal(await page.locator('#zv-row-0 .zv-rec pre.is-error').first().textContent(), '读取原盘失败：读不到 ' + HOSTILE);
  assert.equal(await page.locator('#drawer img').count(), 0);
  await screenshot(page, 'drawer-hostile');
});

test('a later open wins over an earlier answer', async (t) => {
  let release;
  const held = new Promise((r) => { release = r; });
  const page = await openPage(t, env, opts({ routes: async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/api/session/zivid' && url.searchParams.get('id') === LONG) await held;
    return route.continue();
  } }));
  await page.evaluate((id) => { openSessionDrawer(id); }, LONG);
  await openDrawer(page, 'claude:drawer-short');
  release();
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#drawer-title').textContent(), '第二个会话');
  assert.equal(await page.evaluate(() => state.drawer.id), 'claude:drawer-short');
});

test('export saves the file its toast names', async (t) => {
  const page = await openPage(t, env, opts());
  await openDrawer(page, 'claude:drawer-short');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#drawer-export')]);
  assert.equal(download.suggestedFilename(), 'zivid-claudedrawer-short.json');
  await page.locator('#toast-msg', { hasText: '已导出 zivid-claudedrawer-short.json（2 条记录）' }).waitFor();
  const doc = JSON.parse(require('node:fs').readFileSync(await download.path(), 'utf8'));
  assert.equal(doc.source, 'quillmere');
  assert.equal(doc.session.session_id, 'claude:drawer-short');
  assert.equal(doc.events.length, 2);
  assert.ok(Array.isArray(doc.zivid.turns));
});

test('the sheet: drag past 28 % closes, a short slow drag springs back, a flick closes, left rubber-bands', async (t) => {
  // A running clock: the pointer samples' times must be real.
  const page = await openPage(t, env, { clock: null });
  const head = page.locator('#drawer-drag-head');
  const offset = () => page.evaluate(() => drawerMotion.x);
  // The drag runs inside the page, its pauses busy-waited, so the pointer
  // samples' times are what the test means even on a loaded machine.
  const drag = (dx, { steps = 10, pause = 40, hold = true, release = true } = {}) => page.evaluate(([dx2, o]) => {
    const head = byId('drawer-drag-head');
    const panel = byId('drawer-panel');
    const r = head.getBoundingClientRect();
    const x = r.left + 60;
    const y = r.bottom - 6;
    const spin = (ms) => { const t = performance.now(); while (performance.now() - t < ms) { /* wait */ } };
    const ev = (type, cx, el) => el.dispatchEvent(new PointerEvent(type, { clientX: cx, clientY: y, pointerId: 7, button: 0, bubbles: true }));
    ev('pointerdown', x, head);
    for (let i = 1; i <= o.steps; i++) { spin(o.pause); ev('pointermove', x + (dx2 * i) / o.steps, panel); }
    if (o.hold) spin(320);
    if (o.release) ev('pointerup', x + dx2, panel);
  }, [dx, { steps, pause, hold, release }]);
  const up = () => page.evaluate(() => byId('drawer-panel').dispatchEvent(new PointerEvent('pointerup', { clientX: 0, pointerId: 7, bubbles: true })));
  await openDrawer(page, 'claude:drawer-short');
  const w = await page.evaluate(() => byId('drawer-panel').getBoundingClientRect().width);
  await drag(0.2 * w);
  assert.equal(await offset(), 0, 'springs back');
  assert.equal(await page.locator('#drawer').isVisible(), true);
  await drag(-200, { release: false });
  const band = await offset();
  assert.ok(band < 0 && band > -200, `rubber band ${band}`);
  await up();
  assert.equal(await offset(), 0);
  await drag(0.3 * w);
  assert.equal(await page.locator('#drawer').isHidden(), true, 'closed past 28 %');
  await openDrawer(page, 'claude:drawer-short');
  await drag(0.12 * w, { steps: 5, pause: 12, hold: false });
  assert.equal(await page.locator('#drawer').isHidden(), true, 'a flick closes');
  // The scrim and Esc close it too.
  await openDrawer(page, 'claude:drawer-short');
  await page.mouse.click(20, 400);
  assert.equal(await page.locator('#drawer').isHidden(), true);
  await openDrawer(page, 'claude:drawer-short');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#drawer').isHidden(), true);
});
