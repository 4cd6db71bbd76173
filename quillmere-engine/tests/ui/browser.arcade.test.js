// The arcade in the browser, mounted the way the task workshop mounts it:
// `Arcade.init` with the workshop's callbacks, then `Arcade.open` over the
// workshop's left column (`#view-tasks .wk-left`). Each test mounts the real
// workshop first and then hands the arcade recording callbacks in place of
// the workshop's. Covers opening, every game and its screenshot, switching, the
// freeze and work drop of a live agent event, the Esc ladder, the shop and
// the save across a reload.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { HOSTILE, setup, openPage, fixtureRoutes, screenshot, eventually } = require('./harness.js');
const { AUDIO_INIT, audioStates, audioSettles } = require('./fixtures/audio.js');

const env = setup();

// A 1 × 1 picture in place of the workshop sheets (art files that live beside
// the engine, not in the repository): too small for their layout, so the
// games draw their own shapes, as they do when a sheet is missing.
const TINY_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

async function workshop(t, { storage = null, page: existing = null } = {}) {
  const page = existing || await openPage(t, env, { routes: fixtureRoutes(env) });
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.route((url) => url.pathname.startsWith('/assets/workshop/'), (r) => r.fulfill({ status: 200, contentType: 'image/png', body: TINY_PNG }));
  if (storage !== null) {
    await page.evaluate((v) => { localStorage.setItem('qm.arcade.v2', v); }, storage);
    await page.reload();
    await page.waitForSelector('#boot-splash', { state: 'detached' });
  }
  await page.evaluate(() => {
    // The games step at most 50 ms a frame, so on a busy machine they live
    // through less than the wall clock: count the time they lived through.
    if (!('__gameMs' in window)) {
      window.__gameMs = 0;
      let last = null;
      const raf = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (cb) => raf((now) => {
        if (now !== last) {
          if (last !== null) window.__gameMs += Math.min(50, Math.max(0, now - last));
          last = now;
        }
        cb(now);
      });
    }
    openLiveTasks();
    Kitchen.mount();
    window.__arc = { jumps: [], accepts: [], changes: 0 };
    Arcade.init({
      onJump: (id) => window.__arc.jumps.push(id),
      onAccept: (id) => window.__arc.accepts.push(id),
      onStateChange: () => { window.__arc.changes += 1; },
    });
  });
  return page;
}

const hud = (page) => page.locator('.arc-hud');
const metric = (page) => page.locator('.arc-metric').textContent();
const toast = (page) => page.locator('.arc-toast');
const saved = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('qm.arcade.v2') || 'null'));
const tab = (page, label) => page.locator('.arc-tab', { hasText: label }).first();
const frames = (page, n = 6) => page.evaluate((k) => new Promise((resolve) => {
  let left = k;
  const step = () => (--left <= 0 ? resolve() : requestAnimationFrame(step));
  requestAnimationFrame(step);
}), n);
// The text of `selector` once it matches `re` (a loaded machine may take a
// few frames longer to draw); the last text read when it never does.
async function textMatching(page, selector, re, ms = 20000) {
  const end = Date.now() + ms;
  let text = await page.locator(selector).textContent();
  while (!re.test(text) && Date.now() < end) {
    await frames(page, 2);
    text = await page.locator(selector).textContent();
  }
  return text;
}
// Waits until the games lived through `ms` more of their own time.
async function gameWait(page, ms) {
  const from = await page.evaluate(() => window.__gameMs);
  const lived = await eventually(() => page.evaluate(() => window.__gameMs), (now) => now >= from + ms);
  assert.ok(lived >= from + ms, `the games stood still at ${lived} ms`);
}
async function hold(page, key, ms) {
  await page.keyboard.down(key);
  await gameWait(page, ms);
  await page.keyboard.up(key);
}

test('the arcade opens over the workshop, plays each game and switches between them', async (t) => {
  const page = await workshop(t);
  assert.equal(await page.evaluate(() => Arcade.badge()), '');
  assert.equal(await page.evaluate(() => Arcade.open()), true);
  assert.equal(await page.evaluate(() => Arcade.isOpen()), true);
  assert.ok(await page.locator('#view-tasks .wk-left > .arc-root').isVisible());
  assert.ok(await page.locator('.wk').evaluate((el) => el.classList.contains('arc-full')));
  assert.equal(await page.evaluate(() => Arcade.badge()), '继续');
  assert.deepEqual(await page.locator('.arc-tab').allTextContents(), ['下100层', '跳箱子', '方块', '厨房', '垂钓', '掘金', '锻造', '营地']);
  assert.equal(await tab(page, '下100层').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('.arc-coins').first().textContent(), '40');

  // down the shaft: start and steer for a moment
  assert.equal(await metric(page), '1 层');
  await page.keyboard.press('Space');
  await hold(page, 'ArrowRight', 500);
  await hold(page, 'ArrowLeft', 300);
  assert.match(await page.locator('.arc-head').textContent(), /下100层.*生命 \d\/5/);
  await screenshot(page, 'arcade-shaft');

  // pillar jump: a charged jump
  await tab(page, '跳箱子').click();
  assert.equal(await tab(page, '跳箱子').getAttribute('aria-pressed'), 'true');
  await hold(page, 'Space', 380);
  await gameWait(page, 900);
  assert.match(await page.locator('.arc-head').textContent(), /跃木桩 · 跳箱子/);
  await hold(page, 'Space', 200);
  await screenshot(page, 'arcade-jump');

  // falling blocks: a few pieces dropped
  await tab(page, '方块').click();
  for (const k of ['ArrowLeft', 'ArrowLeft', 'Space', 'ArrowRight', 'ArrowRight', 'ArrowUp', 'Space', 'Space']) await page.keyboard.press(k);
  await frames(page);
  assert.match(await metric(page), /^\d+ 分$/);
  assert.notEqual(await metric(page), '0 分', 'hard drops score');
  await screenshot(page, 'arcade-blocks');

  // kitchen: walk down to the boxes and take a tomato
  await tab(page, '厨房').click();
  assert.match(await page.locator('.arc-head').textContent(), /胡闹mere厨房.*90 秒午市冲刺/);
  await hold(page, 'ArrowDown', 300);
  await hold(page, 'ArrowLeft', 250);
  await hold(page, 'ArrowDown', 60);
  await page.keyboard.press('e');
  await frames(page);
  assert.match(await page.locator('.arc-dock').textContent(), /手持：生番茄/);
  await screenshot(page, 'arcade-kitchen');

  // fishing: a cast
  await tab(page, '垂钓').click();
  await hold(page, 'Space', 500);
  await frames(page);
  assert.match(await page.locator('.arc-head').textContent(), /静待鱼讯|咬钩了/);
  await screenshot(page, 'arcade-fishing');

  // mine: the first dig beside the lift
  await tab(page, '掘金').click();
  assert.equal(await metric(page), '1 层');
  await frames(page);
  // Where the canvas sits once the layout stopped moving (a busy machine
  // may still be settling the column after the switch).
  const boxNow = () => page.locator('.arc-canvas').boundingBox();
  let box = await boxNow();
  for (const end = Date.now() + 20000; Date.now() < end;) {
    await frames(page, 3);
    const again = await boxNow();
    if (JSON.stringify(again) === JSON.stringify(box)) break;
    box = again;
  }
  const at = (x, y) => [box.x + x * box.width / 660, box.y + y * box.height / 420];
  // What the pointer would hit there: '' for the canvas, else the element in the way.
  const inTheWay = ([x, y]) => page.evaluate(([px, py]) => {
    const el = document.elementFromPoint(px, py);
    return !el ? 'nothing' : el.closest('.arc-canvas') ? '' : `${el.tagName}.${el.className}#${el.id}`;
  }, [x, y]);
  // The tile dug is drawn at random: a rock, a gem, a falling rock or an
  // apple, each with its sound and what it does to the durability.
  await page.evaluate(() => { window.__sounds = []; const play = MereAudio.play; MereAudio.play = (name, ...a) => { window.__sounds.push(name); return play(name, ...a); }; });
  for (const [x, y, button] of [[66 + 66 * 2 + 33, 76 + 33, 'left'], [66 + 66 * 1 + 33, 76 + 66 + 33, 'right']]) {
    assert.equal(await eventually(() => inTheWay(at(x, y)), (w) => w === ''), '', 'the canvas takes the click');
    await page.mouse.click(...at(x, y), { button });
  }
  await frames(page);
  const DUG = { dig: '15', ore: '15', cavein: '12', pickup: '16' };
  const sound = await eventually(() => page.evaluate((names) => window.__sounds.find((n) => names.includes(n)) || '', Object.keys(DUG)), (n) => n !== '');
  const want = new RegExp(`耐久 ${DUG[sound] || '(15|12|16)'}/16`);
  const dug = await textMatching(page, '.arc-head', want);
  const receipt = await page.locator('#wk-arc-receipt').textContent();
  assert.match(dug, want, `one dig (${sound || 'no sound'}: three more on a falling rock, four back for an apple)${receipt ? '; paused by: ' + receipt : ''}`);
  await screenshot(page, 'arcade-mining');

  // forge: start and strike
  await tab(page, '锻造').click();
  await page.keyboard.press('Space');
  for (let i = 0; i < 3; i++) { await gameWait(page, 260); await page.keyboard.press('Space'); }
  await frames(page);
  assert.match(await page.locator('.arc-head').textContent(), /山脚铁匠铺/);
  await screenshot(page, 'arcade-forge');

  // the camp and its shop
  await tab(page, '营地').click();
  assert.equal(await metric(page), '营地');
  assert.deepEqual(await page.locator('.arc-extra .arc-tool').allTextContents(), ['午后', '黄昏', '星空']);
  assert.ok(await page.locator('.arc-shop').isVisible());
  await hold(page, 'ArrowUp', 400);
  await screenshot(page, 'arcade-camp');

  // back to the first game: its run is still there
  await tab(page, '下100层').click();
  assert.match(await page.locator('.arc-head').textContent(), /生命/);
  await page.locator('.arc-back').click();
  assert.equal(await page.evaluate(() => Arcade.isOpen()), false);
  assert.ok(await page.locator('.arc-root').isHidden());
  assert.ok(await page.evaluate(() => window.__arc.changes > 0), 'the workshop heard every change');
});

test('a live agent event freezes the game; accepting it arms the drop; Esc resumes, then closes the almanac, then the arcade', async (t) => {
  const page = await workshop(t);
  await page.evaluate(() => Arcade.open('shaft'));
  await page.keyboard.press('Space');
  await page.evaluate((h) => Arcade.onAgentEvent('done', { session_id: 's-1', agent_label: h }, h), HOSTILE);
  const receipt = page.locator('#wk-arc-receipt');
  assert.ok(await receipt.isVisible());
  assert.equal(await receipt.locator('b').textContent(), `${HOSTILE} 完工了`);
  assert.match(await receipt.textContent(), /送 护羽伞 \+ 6秒金罩/);
  assert.equal(await receipt.locator('img, script, svg').count(), 0);
  assert.ok(await page.locator('.wk').evaluate((el) => el.classList.contains('arc-review')), 'the arcade shares the workshop while paused');
  await screenshot(page, 'arcade-receipt');
  await receipt.locator('button', { hasText: `回到 ${HOSTILE}` }).click();
  await receipt.locator('button', { hasText: '验收' }).click();
  assert.deepEqual(await page.evaluate(() => window.__arc), { jumps: ['s-1'], accepts: ['s-1'], changes: await page.evaluate(() => window.__arc.changes) });
  // the workshop writes the acceptance and tells the arcade
  assert.equal(await page.evaluate(() => Arcade.onAccepted('s-1', 'done:s-1:1')), true);
  assert.equal(await toast(page).textContent(), '道具已装填：护羽伞 + 6秒金罩');
  assert.ok(await receipt.evaluate((el) => el.classList.contains('is-armed')));
  assert.match(await receipt.textContent(), /道具已装填护羽伞 \+ 6秒金罩带着继续 \(Esc\)/);
  assert.equal(await page.locator('.arc-power').textContent(), '伞 1·罩 1');
  assert.equal(await page.evaluate(() => Arcade.badge()), '空投!');
  assert.equal(await page.evaluate(() => Arcade.onAccepted('s-1', 'done:s-1:1')), false, 'a key seen before grants nothing');
  assert.equal((await saved(page)).workDropCount, 1);
  assert.equal((await saved(page)).workBuffs.goldenIngredients, 1);
  await screenshot(page, 'arcade-armed');
  await page.keyboard.press('Escape');
  assert.ok(await receipt.isHidden());
  assert.ok(await page.locator('.wk').evaluate((el) => el.classList.contains('arc-full')));
  await page.locator('[data-arc="almanac"]').click();
  const almanac = page.locator('.arc-almanac');
  assert.ok(await almanac.isVisible());
  assert.match(await almanac.textContent(), /今日收成1 单.*协作空投1 次/);
  assert.match(await almanac.textContent(), /溪畔鱼类（0\/8）/);
  await screenshot(page, 'arcade-almanac');
  await page.keyboard.press('Escape');
  assert.ok(await almanac.isHidden());
  assert.equal(await page.evaluate(() => Arcade.isOpen()), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => Arcade.isOpen()), false);
  // an event while closed changes nothing
  await page.evaluate(() => Arcade.onAgentEvent('done', { session_id: 's-2' }, '柴犬'));
  assert.ok(await receipt.isHidden());
  // leaving the task view closes the arcade, and its keys stay its own
  await page.evaluate(() => Arcade.open());
  await page.evaluate(() => switchView('memory'));
  await frames(page, 3);
  assert.equal(await page.evaluate(() => Arcade.isOpen()), false);
  assert.equal(await page.evaluate(() => { const e = new KeyboardEvent('keydown', { key: ' ', cancelable: true, bubbles: true }); document.body.dispatchEvent(e); return e.defaultPrevented; }), false);
});

test('every agent event that reaches the arcade plays the freeze sound, paused or not', async (t) => {
  const page = await workshop(t);
  await page.evaluate(() => Arcade.open('shaft'));
  await page.evaluate(() => { window.__sounds = []; const play = MereAudio.play; MereAudio.play = (name, ...a) => { window.__sounds.push(name); return play(name, ...a); }; });
  await page.evaluate(() => Arcade.onAgentEvent('done', { session_id: 's-1' }, '柴犬'));
  await page.evaluate(() => Arcade.onAgentEvent('waiting', { session_id: 's-2' }, '橘猫'));
  assert.deepEqual(await page.evaluate(() => window.__sounds.filter((n) => /freeze/.test(n))), ['freeze', 'freeze']);
  assert.equal(await page.locator('#wk-arc-receipt b').textContent(), '橘猫 等你拍板', 'the newest event names the receipt');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => window.__sounds.filter((n) => /freeze/.test(n))), ['freeze', 'freeze', 'unfreeze']);
});

test('the sound context sleeps once the last sound has ended and wakes for the next; the jukebox keeps it awake while it plays', async (t) => {
  const page = await openPage(t, env, { routes: fixtureRoutes(env), init: AUDIO_INIT });
  assert.equal(await page.evaluate(() => MereAudio.isMuted()), false);
  await page.evaluate(() => MereAudio.play('coin'));
  await audioSettles(page, 'running suspended');
  await page.evaluate(() => { MereAudio.play('bell'); MereAudio.play('coin'); });
  await audioSettles(page, 'running suspended running suspended');
  // Between the jukebox's notes the context stays awake; it sleeps once
  // the jukebox stops and its last note has rung out.
  const asleep = await audioStates(page);
  await page.evaluate(() => MereAudio.startJukebox());
  const steps = await eventually(() => page.evaluate(() => MereAudio.jukeboxStepIndex()), (i) => i >= 4);
  assert.ok(steps >= 4, `the jukebox played ${steps} notes`);
  assert.deepEqual(await audioStates(page), [asleep[0] + ' running'], 'awake while the jukebox plays');
  await page.evaluate(() => MereAudio.stopJukebox());
  await audioSettles(page, asleep[0] + ' running suspended');
});

test('acceptances while closed wait as drops (at most five) and are delivered on opening a game that takes them', async (t) => {
  const page = await workshop(t);
  await page.evaluate(() => { for (let i = 0; i < 6; i++) Arcade.onAccepted('s' + i, 'key-' + i); });
  const s = await saved(page);
  assert.deepEqual([s.pendingDrops, s.workBuffs.goldenIngredients, s.realHarvestToday, s.workDropCount], [5, 5, 6, 6]);
  assert.equal(await page.evaluate(() => Arcade.badge()), '空投!');
  await page.evaluate(() => Arcade.open('kitchen'));
  assert.equal((await saved(page)).pendingDrops, 5, 'the kitchen takes no drops');
  assert.equal(await page.locator('.arc-power').textContent(), '金 5');
  await tab(page, '方块').click();
  assert.equal((await saved(page)).pendingDrops, 0);
  assert.equal(await toast(page).textContent(), '空投已装填：清底3行雷 + 金长条');
  assert.equal(await page.locator('.arc-power').textContent(), '雷 3');
  await frames(page);
  await screenshot(page, 'arcade-blocks-drop');
  // a drop accepted in a game without drops goes to the next one that takes them
  await tab(page, '锻造').click();
  await page.evaluate(() => Arcade.onAccepted('s9', 'key-9'));
  assert.equal(await toast(page).textContent(), '道具已装填：星辉精工 (2x铜币)');
  await tab(page, '下100层').click();
  assert.equal(await toast(page).textContent(), '空投已装填：护羽伞 + 6秒金罩');
  assert.equal(await page.locator('.arc-power').textContent(), '伞 1·罩 1');
});

test('the shop: buying in the camp, and the save found again after a reload', async (t) => {
  const page = await workshop(t);
  await page.evaluate(() => Arcade.open('camp'));
  const lights = page.locator('.arc-shop-item', { hasText: '黄昏暖灯串' });
  assert.equal(await lights.textContent(), '黄昏暖灯串30币');
  await lights.click();
  assert.equal(await toast(page).textContent(), '已购入「黄昏暖灯串」：点亮营地上空灯串');
  assert.equal(await page.locator('.arc-shop-item', { hasText: '黄昏暖灯串' }).textContent(), '黄昏暖灯串已拥有');
  await page.locator('.arc-shop-item', { hasText: '主厨金冠' }).click({ force: true });
  assert.equal(await toast(page).textContent(), '铜币还不够，先去厨房、溪畔、矿道或铁匠铺赚点铜币吧。');
  await page.locator('[data-camp-act="shop-upgrade"]').click();
  assert.match(await page.locator('.arc-shop-items').textContent(), /锋利厨刀35币/);
  await page.locator('.arc-extra [data-camp-act="time-night"]').click();
  await page.locator('[data-arc="mute"]').click();
  assert.equal(await page.locator('[data-arc="mute"]').textContent(), '静音');
  await frames(page);
  await screenshot(page, 'arcade-camp-night');
  const before = await saved(page);
  assert.deepEqual([before.coins, before.decor.lights, before.campTime, before.muted], [10, true, 'night', true]);

  await page.reload();
  await page.waitForSelector('#boot-splash', { state: 'detached' });
  await workshop(t, { page });
  await page.evaluate(() => Arcade.open('camp'));
  assert.equal(await page.locator('.arc-hud .arc-coins').textContent(), '10');
  assert.equal(await page.locator('.arc-shop-item', { hasText: '黄昏暖灯串' }).textContent(), '黄昏暖灯串已拥有');
  assert.equal(await page.locator('[data-arc="mute"]').textContent(), '静音');
  assert.ok(await page.locator('.arc-extra [data-camp-act="time-night"]').evaluate((el) => el.classList.contains('is-on')));
  assert.equal(await page.evaluate(() => MereAudio.isMuted()), true, 'the stored mute reaches the sounds at load');
});

test('a save that does not read (edited by hand, another layout) opens on the defaults without an error', async (t) => {
  const page = await workshop(t, { storage: '{"coins": "lots", "decor": [1], "pendingDrops": 99, "fishAlmanac": {"carp": "<img src=x onerror=window.__xss++>"}' });
  await page.evaluate(() => Arcade.open('fishing'));
  assert.equal(await page.locator('.arc-hud .arc-coins').textContent(), '40');
  assert.equal(await page.locator('.arc-metric').textContent(), '0 种');
  const page2 = await workshop(t, { storage: JSON.stringify({ coins: 'lots', decor: [1], pendingDrops: 99, campTime: 7, fishAlmanac: { carp: HOSTILE } }) });
  await page2.evaluate(() => Arcade.open('camp'));
  assert.equal(await page2.locator('.arc-hud .arc-coins').textContent(), '40');
  assert.equal(await page2.evaluate(() => MereState.get().pendingDrops), 5);
  await page2.locator('[data-arc="almanac"]').click();
  assert.match(await page2.locator('.arc-almanac').textContent(), /溪畔鱼类（0\/8）/);
  // the save reset asks twice
  const reset = page2.locator('[data-arc="reset-save"]');
  await reset.click();
  assert.equal(await reset.textContent(), '再点确认清空');
  await reset.click();
  assert.equal(await toast(page2).textContent(), '街机本地存档已清空');
  assert.equal((await saved(page2)).pendingDrops, 0);
});
