// Weather and the visitor journal against the real engine's scene route, by
// fixed clocks; and the scene's canvases compared by hashes of their pixels
// under a fixed clock and time zone (the scene's seeds are its own).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, openPage, screenshot, eventually } = require('./harness.js');
const { api } = require('./fixtures/transcripts.js');

const env = setup({ prepare: async (e) => {
  await api(e, '/api/settings', { ui: { first_week: { start_ms: Date.parse('2026-12-28T10:00:00+08:00'), read: [] } } });
} });

const clock = (s) => new Date(s);
const weatherOf = (page) => page.locator('#fm-farm').getAttribute('data-weather');
const scene = (body) => fs.writeFileSync(path.join(env.home, 'mere.json'), typeof body === 'string' ? body : JSON.stringify(body));

async function framed(page) {
  await page.locator('#fm-farm .fm-weather').waitFor();
}

test('the weather follows the local hour by a fixed clock', async (t) => {
  for (const [at, want] of [['05:59', 'night'], ['06:00', 'sunny'], ['17:00', 'dusk'], ['20:00', 'night']]) {
    const page = await openPage(t, env, { clock: clock(`2026-12-28T${at}:00+08:00`) });
    await framed(page);
    assert.equal(await weatherOf(page), want, at);
  }
});

test('the scene file, a manual choice, and the visitor journal saved with the page\'s settings', async (t) => {
  scene({ weather: 'rain', visitor: 'fox', note: '今天下雨 <img src=x onerror=window.__xss++>' });
  const page = await openPage(t, env, { clock: clock('2026-12-28T10:00:00+08:00') });
  await framed(page);
  await page.click('.fm-weather summary');
  await page.locator('.fm-weather .wx-note:not([hidden])').waitFor();
  assert.equal(await weatherOf(page), 'rain');
  assert.equal(await page.locator('.fm-guest').getAttribute('aria-label'), '观察赤狐', 'the fox in the rain');
  assert.equal(await page.locator('.fm-weather .wx-note').textContent(), 'mere留言 · 今天下雨 <img src=x onerror=window.__xss++>');
  assert.equal(await page.locator('.fm-weather .wx-para').textContent(), '在农场找找赤狐，点它记下这次相遇。');
  await screenshot(page, 'weather-menu');
  // By hand: sunny brings the butterfly and hides the scene's note.
  await page.click('.fm-weather [data-wx="sunny"]');
  assert.equal(await weatherOf(page), 'sunny');
  assert.equal(await page.locator('.fm-weather').evaluate((d) => d.open), false, 'a choice closes the menu');
  assert.equal(await page.locator('.fm-guest').getAttribute('aria-label'), '观察凤蝶');
  assert.equal(await page.locator('.fm-weather .wx-note').isHidden(), true);
  await page.click('.fm-guest');
  await page.locator('#toast-msg', { hasText: '遇见了凤蝶，记进今日访客。' }).waitFor();
  const saved = await eventually(() => api(env, '/api/settings'), (s) => s.ui.visitors && s.ui.visitors.seen.includes('butterfly'));
  assert.deepEqual(saved.ui.visitors, { day: '2026-12-28', seen: ['butterfly'] });
  await page.click('.fm-guest');
  await page.locator('#toast-msg', { hasText: '凤蝶又来打招呼了。' }).waitFor();
  // The other four, one weather each; the fifth brings the meteors.
  for (const [w, name] of [['rain', '树蛙'], ['snow', '雪兔'], ['dusk', '赤狐']]) {
    await page.click('.fm-weather summary');
    await page.click(`.fm-weather [data-wx="${w}"]`);
    await page.click('.fm-guest');
    await page.locator('#toast-msg', { hasText: `遇见了${name}，记进今日访客。` }).waitFor();
  }
  await page.click('.fm-weather summary');
  await page.click('.fm-weather [data-wx="night"]');
  await page.click('.fm-guest');
  await page.locator('#toast-msg', { hasText: '五位访客到齐了，今晚有流星雨。' }).waitFor();
  assert.match(await page.locator('.fm-weather summary').textContent(), /星夜5\/5$/);
  assert.equal(await page.evaluate(() => QuillmereLogic.mereToday(Date.now(), {}, '', state.ui.visitors).seen.length), 5);
  await screenshot(page, 'weather-night-complete');
  // "自动" goes back to the scene file: rain with the fox again.
  await page.click('.fm-weather summary');
  await page.click('.fm-weather [data-wx="auto"]');
  assert.equal(await weatherOf(page), 'rain');
  // Esc closes the open menu and no page key handling sees it.
  await page.click('.fm-weather summary');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.fm-weather').evaluate((d) => d.open), false);
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.tagName), 'SUMMARY');
});

test('yesterday\'s journal counts nothing; a scene file the engine refuses stands in the note', async (t) => {
  await api(env, '/api/settings', { ui: { first_week: { start_ms: Date.parse('2026-12-28T10:00:00+08:00'), read: [] }, visitors: { day: '2026-12-27', seen: ['butterfly', 'frog', 'hare', 'fox', 'firefly'] } } });
  scene('x'.repeat(3000));
  const page = await openPage(t, env, { clock: clock('2026-12-28T10:00:00+08:00'), allowStatus: [400] });
  await framed(page);
  assert.match(await page.locator('.fm-weather summary').textContent(), /晴日0\/5$/);
  await page.click('.fm-weather summary');
  await page.locator('.fm-weather .wx-note:not([hidden])').waitFor();
  assert.equal(await page.locator('.fm-weather .wx-note').textContent(), 'mere.json 只接受 2 KB 以内的普通文件');
  assert.equal(await weatherOf(page), 'sunny', 'the refused file leaves the hour to decide');
  fs.rmSync(path.join(env.home, 'mere.json'));
});

// Pixel hashes of canvases the page draws with the scene.
async function hashes(page) {
  return page.evaluate(async () => {
    const S = window.MereScene;
    const hash = async (ctx) => {
      const d = ctx.getImageData(0, 0, ctx.canvas.width, ctx.canvas.height).data;
      const h = await crypto.subtle.digest('SHA-256', d);
      return [...new Uint8Array(h)].map((b) => b.toString(16).padStart(2, '0')).join('');
    };
    const paint = async (w, h, o, yaw, seconds = 0) => {
      const c = S.layer(w, h);
      const draw = S.skyline(w, 80, o);
      draw(c, 80, seconds, yaw);
      return hash(c);
    };
    const beds = [{ cx: 150, x: 120, w: 60, y: 120, h: 30, step: 8, pitch: 10, fallow: false, rows: [{ count: 4, left: 130, y: 130 }, { count: 3, left: 134, y: 140 }] }];
    const meadowHash = async (weather) => {
      const canvas = document.createElement('canvas');
      canvas.width = 300;
      canvas.height = 200;
      const m = S.meadow(canvas, 60, weather, beds);
      m.draw(0, null, false);
      return { h: await hash(canvas.getContext('2d')), m, canvas };
    };
    const a = await meadowHash('sunny');
    const b = await meadowHash('sunny');
    const pet = a.m.pet;
    const pondHit = a.m.visit(a.m.pond.x, a.m.pond.y, 1, false);
    const afterPond = a.m.pet;
    const skyHit = a.m.visit(150, 10, 1, false);
    a.m.visit(40, 190, 1, true);
    const moved = a.m.pet;
    const air = async (complete) => { const c = S.layer(200, 120); c.fillStyle = '#000'; c.fillRect(0, 0, 200, 120); S.air(c, 200, 120, 60, 0.2, 'night', complete, 1); return hash(c); };
    const grove = async (i, w) => hash(S.grove(i, w).getContext('2d'));
    // A dropped context: the canvas is known lost and replaced by a fresh one.
    const host = document.createElement('div');
    document.body.appendChild(host);
    const lost = document.createElement('canvas');
    lost.width = 50;
    lost.height = 50;
    host.appendChild(lost);
    const scene2 = S.meadow(S.display(lost), 20, 'sunny', []);
    scene2.draw(0, null, false);
    const healthyBefore = scene2.healthy(true);
    let fired = 0;
    window.addEventListener('merecontextlost', () => { fired++; }, { once: true });
    lost.dispatchEvent(new Event('contextlost'));
    const healthyAfter = scene2.healthy(false);
    const fresh = S.display(lost);
    const inPage = fresh.parentNode === host && !lost.isConnected;
    host.remove();
    return {
      same: [await paint(320, 120, { time: 'afternoon', weather: 'sunny' }, 0), await paint(320, 120, { time: 'afternoon', weather: 'sunny' }, 0)],
      walkTurn: [await paint(320, 120, { walk: true }, 0), await paint(320, 120, { walk: true }, Math.PI * 2), await paint(320, 120, { walk: true }, 1)],
      night: await paint(320, 120, { time: 'night', weather: 'sunny' }, 0),
      snow: await paint(320, 120, { time: 'afternoon', weather: 'snow' }, 0),
      meadow: [a.h, b.h, (await meadowHash('snow')).h],
      pondHit, skyHit, pet, afterPond, moved, splashing: a.m.splashing,
      meteors: [await air(false), await air(true), await air(true)],
      groves: [await grove(0, 'sunny'), await grove(0, 'sunny'), await grove(1, 'sunny'), await grove(0, 'snow')],
      lost: { healthyBefore, healthyAfter, fired, replaced: fresh !== lost, inPage },
    };
  });
}

test('canvas layers: the same inputs give the same pixels, a full turn has no seam, weathers differ', async (t) => {
  const page = await openPage(t, env, { clock: clock('2026-12-28T10:00:00+08:00') });
  await framed(page);
  const h = await hashes(page);
  assert.equal(h.same[0], h.same[1], 'the same size, time and weather give identical layers');
  assert.equal(h.walkTurn[0], h.walkTurn[1], 'a turn of 2π is the picture of yaw 0');
  assert.notEqual(h.walkTurn[0], h.walkTurn[2]);
  assert.notEqual(h.same[0], h.night);
  assert.notEqual(h.same[0], h.snow);
  assert.equal(h.meadow[0], h.meadow[1]);
  assert.notEqual(h.meadow[0], h.meadow[2]);
  // A click in the pond splashes and leaves the pet; one in the sky does nothing.
  assert.equal(h.pondHit, true);
  assert.equal(h.splashing, true);
  assert.deepEqual(h.afterPond, h.pet);
  assert.equal(h.skyHit, false);
  assert.deepEqual(h.moved, { x: 40, y: 190, moving: false }, 'calm: placed at once');
  // Five visitors at night: meteors; the same second draws the same sky.
  assert.notEqual(h.meteors[0], h.meteors[1]);
  assert.equal(h.meteors[1], h.meteors[2]);
  assert.equal(h.groves[0], h.groves[1]);
  assert.notEqual(h.groves[0], h.groves[2]);
  assert.notEqual(h.groves[0], h.groves[3]);
  assert.deepEqual(h.lost, { healthyBefore: true, healthyAfter: false, fired: 1, replaced: true, inPage: true });
});

test('the meadow\'s pond lies on open ground: never under a bed, and none when the beds cover the ground', async (t) => {
  const page = await openPage(t, env, { clock: clock('2026-12-28T10:00:00+08:00') });
  await framed(page);
  const r = await page.evaluate(() => {
    const S = window.MereScene;
    const bed = (x, top, w, h) => ({ cx: x + w / 2, x, w, top, y: top + 12, h, step: 8, pitch: 10, fallow: false, rows: [{ count: 4, left: x + 10, y: top + 22 }] });
    const pondOf = (beds) => {
      const canvas = document.createElement('canvas');
      canvas.width = 300;
      canvas.height = 200;
      const m = S.meadow(canvas, 60, 'sunny', beds);
      m.draw(0, null, false);
      return { pond: m.pond, hitMiddle: m.visit(150, 150, 1, false), splashing: m.splashing };
    };
    // A bed standing where the pond usually lies, one over the whole ground.
    const over = [bed(10, 120, 100, 45)];
    return { over, moved: pondOf(over), full: pondOf([bed(0, 60, 300, 128)]) };
  });
  const { pond } = r.moved;
  assert.ok(pond && pond.r > 0, 'a pond on the free ground');
  for (const b of r.over) {
    const clear = b.x >= pond.x + pond.r + 3 || b.x + b.w <= pond.x - pond.r - 3 || b.top >= pond.y + (pond.r + 3) * 0.38 || b.y + b.h <= pond.y - (pond.r + 3) * 0.38;
    assert.ok(clear, `the pond ${JSON.stringify(pond)} clears the bed ${JSON.stringify(b)}`);
  }
  assert.equal(r.full.splashing, false, 'no water under the beds');
  assert.equal(r.full.pond, null);
});
