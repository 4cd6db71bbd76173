// The walkable field against the real engine: a field of one plant and the
// fixture farm, walking in and out, the keys (held, released, ⌘), reach,
// watering with its scraps, opening the plant in front, stepping fields and
// the levels of Esc.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, setup, openPage, screenshot, until, eventually } = require('./harness.js');
const { writeClaudeSession, ingest, api } = require('./fixtures/transcripts.js');
const { writeFarm } = require('./fixtures/farm.js');

const NOW = Date.now();
const env = setup({ prepare: async (e) => {
  await writeFarm(e, NOW);
  writeClaudeSession(e.home, { id: 'walk-solo', dir: '/work/solo', startMs: NOW - 5 * 3600000, steps: [['user', '独苗的第一句'], ['tools', 'Read', 2], ['user', '独苗的第二句'], ['tools', 'Edit', 1, { file_path: '/work/solo/a.ts', old_string: 'a', new_string: 'b' }], ['user', '独苗的最后一句'], ['say', '好了']] });
  await ingest(e);
  await api(e, '/api/settings', { ui: { first_week: { start_ms: NOW, read: [] } } });
} });

const opts = (extra) => Object.assign({ clock: new Date(NOW), viewport: { width: 1440, height: 900 } }, extra);
const fw = (page) => page.evaluate(() => ({ mode: FW.mode, x: FW.me && FW.me.x, z: FW.me && FW.me.z, yaw: FW.me && FW.me.yaw, aim: FW.aim, keys: [...FW.keys], tween: !!FW.tween, n: FW.n, cols: FW.geo && FW.geo.cols, rows: FW.geo && FW.geo.rows.length }));

async function openSolo(page) {
  await page.locator('#fm-stage .fm-plot').first().waitFor();
  await page.evaluate(() => { state.farm.mode = 'folder'; renderFarm(); });
  await page.click('[data-fm-plot="f:dir:/work/solo"] .fm-sign');
  await page.locator('#fm-walk').waitFor();
}

test('a field of one plant: one row, one column; walking in with it ahead stops at reach', async (t) => {
  const page = await openPage(t, env, opts());
  await openSolo(page);
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '农场›solo');
  let s = await fw(page);
  assert.deepEqual([s.mode, s.n, s.cols, s.rows], ['view', 1, 1, 1]);
  assert.match(await page.locator('#fm-walk').getAttribute('aria-label'), /^solo · 1 个会话$/);
  await screenshot(page, 'walk-view');
  // Space walks in (the focus is not on a button); reduced motion: no tween.
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('Space');
  s = await fw(page);
  assert.equal(s.mode, 'fp');
  assert.equal(s.tween, false);
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '农场›solo›第一视角');
  assert.match(await page.locator('.fm-walk-hint').textContent(), /往前 W、↑ · 往后 S、↓ · 转身 A、D、←、→ · 浇水 空格 · 看面前这棵 回车 · 出来 Esc/);
  const z0 = s.z;
  // Held until it is within reach (a frame steps at most 50 ms, so a busy
  // machine walks slower), then a second more to show it stops there.
  await page.keyboard.down('w');
  await eventually(() => fw(page), (f) => f.z >= -2.3);
  await page.waitForTimeout(1000);
  await page.keyboard.up('w');
  s = await fw(page);
  assert.ok(s.z > z0 + 0.3, `walked forward from ${z0} to ${s.z}`);
  // The plant stands at z 0: forward motion stops within reach of it.
  assert.ok(s.z <= -1.2 && s.z >= -2.3, `stopped at reach: ${s.z}`);
  assert.equal(s.aim, 0, 'the plant is in front');
  assert.deepEqual(s.keys, []);
  await screenshot(page, 'walk-first-person');
});

test('keys: held and released, ⌘ drops them, turning, and Enter opens the plant in front without leaving', async (t) => {
  const page = await openPage(t, env, opts());
  await openSolo(page);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('ArrowUp');
  assert.equal((await fw(page)).mode, 'fp');
  // A letter let go while ⌘ is down sends no release; letting ⌘ go drops it.
  await page.evaluate(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true })));
  assert.deepEqual((await fw(page)).keys, ['a']);
  await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keyup', { key: 'Meta' })));
  assert.deepEqual((await fw(page)).keys, []);
  const yaw = (await fw(page)).yaw;
  await page.waitForTimeout(300);
  assert.equal((await fw(page)).yaw, yaw, 'nothing keeps turning');
  // Held until it turned well away (2.1 rad a second; slower where frames are few).
  await page.keyboard.down('d');
  await eventually(() => fw(page), (f) => f.yaw > yaw + 0.8);
  await page.keyboard.up('d');
  assert.ok((await fw(page)).yaw > yaw, 'D turns right');
  // Leaving the window drops held keys too.
  await page.keyboard.down('s');
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.deepEqual((await fw(page)).keys, []);
  await page.keyboard.up('s');
  // Face the plant again and walk up to it.
  await page.evaluate(() => { FW.me.yaw = 0; FW.me.x = 0; });
  await page.keyboard.down('w');
  await until(page, () => FW.aim === 0);
  await page.keyboard.up('w');
  await page.keyboard.press('Enter');
  await page.locator('#drawer-plant .dp-hd').waitFor();
  assert.equal((await fw(page)).mode, 'fp', 'the walk stays');
  // Esc: the drawer, then the walk, then the field.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#drawer').isHidden(), true);
  assert.equal((await fw(page)).mode, 'fp');
  await page.keyboard.press('Escape');
  assert.equal((await fw(page)).mode, 'view');
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '农场›solo');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => state.farm.view), 'all');
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '农场');
});

test('watering the plant in front shakes out what the user said and what the agent wrote', async (t) => {
  const page = await openPage(t, env, opts());
  await openSolo(page);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('Space');
  await page.keyboard.down('w');
  await until(page, () => FW.aim === 0);
  await page.keyboard.up('w');
  await page.keyboard.press('Space');
  const scraps = page.locator('#fm-spill .fm-scrap');
  await scraps.first().waitFor();
  const texts = await scraps.allTextContents();
  // The user's lines from the session's strip, then the files its agent wrote.
  const { strip, files } = await api(env, '/api/session/strip?id=' + encodeURIComponent('claude:walk-solo'));
  const want = L.farmSpillItems(strip, files.slice().reverse()).map((x) => x.text);
  assert.deepEqual(texts, want);
  assert.equal(texts[0], '独苗的第一句');
  assert.equal(texts[texts.length - 1], 'a.ts');
  assert.equal(await page.locator('#fm-spill .fm-scrap.file').getAttribute('data-tip'), 'Agent 写过：/work/solo/a.ts');
  await screenshot(page, 'walk-scraps');
  // A scrap opens the conversation at its line.
  await scraps.first().click();
  await page.locator('#drawer-body .zv-rows').waitFor();
  assert.equal(await page.locator('#drawer-title').textContent(), '独苗的第一句');
});

test('pointing at a plant gives its tip; ← and → step between fields', async (t) => {
  const page = await openPage(t, env, opts());
  await openSolo(page);
  // The mound under the plant: painted pixels across the middle, once the
  // field's first frame has drawn it.
  await until(page, () => FW.rects.length > 0);
  const rect = await page.evaluate(() => {
    const q = FW.rects[0];
    const r = byId('fm-walk').getBoundingClientRect();
    const s = r.width / FW.w;
    return q && { left: r.left + q.x * s, top: r.top + q.y * s, width: q.w * s, height: q.h * s };
  });
  assert.ok(rect, 'the plant is drawn');
  await page.mouse.move(rect.left + rect.width * (13.5 / 28), rect.top + rect.height * (51.5 / 56));
  await until(page, () => byId('fm-walk').classList.contains('on'));
  assert.match(await page.locator('#fm-walk').getAttribute('data-tip'), /「独苗的第一句」/);
  const before = await page.evaluate(() => state.farm.focus);
  await page.keyboard.press('ArrowRight');
  assert.notEqual(await page.evaluate(() => state.farm.focus), before);
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => state.farm.focus), before);
});

test('the field is drawn by one frame loop, also once its canvases were probed', async (t) => {
  // Counts the walk's frame callbacks run in each animation frame.
  const init = () => {
    const raf = window.requestAnimationFrame.bind(window);
    window.__fwLoops = new Map();
    window.requestAnimationFrame = (cb) => raf((time) => {
      if (cb.name === 'fwFrame') window.__fwLoops.set(time, (window.__fwLoops.get(time) || 0) + 1);
      cb(time);
    });
  };
  // The page's own clock: a fixed one replaces requestAnimationFrame.
  const page = await openPage(t, env, opts({ init, clock: null, reducedMotion: 'no-preference' }));
  await openSolo(page);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('Space');
  // The canvas probe runs every 2.5 s inside a frame and asks for a frame.
  await page.waitForTimeout(3000);
  const loops = await page.evaluate(() => Math.max(...window.__fwLoops.values()));
  assert.equal(loops, 1, 'one frame callback per animation frame');
  assert.equal((await fw(page)).mode, 'fp');
});

test('while only the farmer potters the field is drawn at the overview\'s pace', async (t) => {
  // Notes the frame time of every frame that drew on the field's canvas
  // while nothing but the farmer's pottering (his watering too) moved.
  const init = () => {
    const busy = () => { const F = window.FW; return !!(F.tween || F.drops.some((d) => !d.ambient) || F.bounce.size || F.keys.size || performance.now() - F.pour < 700); };
    const raf = window.requestAnimationFrame.bind(window);
    const seen = window.__fwDraws = { frame: 0, at: [] };
    window.requestAnimationFrame = (cb) => raf((time) => { seen.frame = time; cb(time); });
    const P = CanvasRenderingContext2D.prototype;
    for (const name of ['fillRect', 'drawImage', 'putImageData', 'clearRect']) {
      const f = P[name];
      P[name] = function (...a) {
        if (this.canvas.id === 'fm-walk' && seen.at[seen.at.length - 1] !== seen.frame && !busy()) seen.at.push(seen.frame);
        return f.apply(this, a);
      };
    }
  };
  const page = await openPage(t, env, opts({ init, clock: null, reducedMotion: 'no-preference' }));
  await openSolo(page);
  await until(page, () => FW.me.st === 'walk');
  const from = await fw(page);
  await page.evaluate(() => { window.__fwDraws.at = []; });
  await page.waitForTimeout(2500);
  const idle = await page.evaluate(() => ({ at: window.__fwDraws.at.slice() }));
  assert.ok(idle.at.length >= 3, `the field was drawn ${idle.at.length} times`);
  // A slow machine only draws less often. Most idle draws are at least the
  // overview's 45 ms apart (frame times are rounded to the display's; a
  // request, such as the canvas probe's, draws between them).
  const gaps = idle.at.slice(1).map((x, i) => x - idle.at[i]).sort((a, b) => a - b);
  const median = gaps[Math.floor(gaps.length / 2)];
  assert.ok(median >= 40, `idle draws ${Math.round(median)} ms apart: ${gaps.map(Math.round).join(' ')}`);
  // The farmer still walks while the field idles.
  const to = await fw(page);
  assert.ok(Math.hypot(to.x - from.x, to.z - from.z) > 0.05, 'the farmer moved');
});
