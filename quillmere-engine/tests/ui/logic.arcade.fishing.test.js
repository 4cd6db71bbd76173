// Creek fishing: the rarity roll, casting, the bite window, reeling, the chest.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { table } = require('./harness.js');
const { A, game, run, values } = require('./fixtures/arcade.js');

table('the species a strike picks from its roll', (r) => A.FISH[A.fishIndex(r)].id, [
  [[0], 'carp'], [[0.26], 'carp'], [[0.2601], 'dace'], [[0.51], 'trout'], [[0.69], 'catfish'], [[0.85], 'perch'],
  [[0.99], 'koi'], [[1.121], 'eel'], [[1.23], 'eel'], [[1.2301], 'dragon'], [[1.34], 'dragon'],
]);
table('the coins of a landed fish', (id, chest, streak) => A.fishCoins(A.FISH.find((f) => f.id === id), chest, streak), [
  [['carp', false, 1], 10], [['carp', true, 1], 38], [['dragon', true, 3], 131], [['koi', false, 2], 48],
]);

test('a full-power cast needs a roll above 0.89 for the legendary fish; a cast lands farther with power', () => {
  assert.equal(A.FISH[A.fishIndex(0.9 + 0.34)].id, 'dragon');
  assert.equal(A.FISH[A.fishIndex(0.88 + 0.34)].id, 'eel');
  const { g } = game(A.createFishing);
  g.press();
  run(g, 0.5);
  const power = g.s.power;
  assert.ok(Math.abs(power - (0.1 + 1.35 * 0.5)) < 0.03);
  g.release();
  assert.ok(Math.abs(g.s.bx - (240 + 270 * power)) < 1e-9);
  assert.ok(g.s.wait >= 1.1 && g.s.wait <= 2.9);
  run(g, 1);
  run(g, 0.9);
  assert.equal(g.s.power, power);
  const { g: b } = game(A.createFishing);
  b.press();
  run(b, 0.8);
  assert.ok(Math.abs(b.s.power - 0.82) < 0.03 && b.s.pdir === -1, 'the gauge bounces at the top');
});

test('striking early loses the cast; letting the bite window pass loses it and the streak', () => {
  const { g, fx } = game(A.createFishing);
  g.s.streak = 4;
  g.press(); g.release();
  g.press();
  assert.equal(g.s.state, 'idle');
  assert.ok(fx.has('toast', '鱼还没咬钩，等水面冒出感叹号再提竿！'));
  g.release();
  g.press(); g.release();
  run(g, 3);
  assert.equal(g.s.state, 'bite');
  assert.ok(fx.has('sound', 'bite'));
  run(g, 1.3);
  assert.deepEqual([g.s.state, g.s.streak], ['idle', 0]);
  assert.ok(fx.has('toast', '咬钩太久跑掉了，看到感叹号立刻按空格或点画面！'));
});

test('reeling: the meter starts at 0.30, so about 1.4 s away from the bar loses the fish', () => {
  const { g, fx } = game(A.createFishing, { seed: 2 });
  g.s.state = 'bite';
  g.s.power = 0.5;
  g.strike();
  assert.equal(g.s.progress, 0.3);
  g.s.fish = 0.9; g.s.target = 0.9; g.s.moveT = 99;
  run(g, 1.35);
  assert.equal(g.s.state, 'reeling');
  run(g, 0.1);
  assert.equal(g.s.state, 'idle');
  assert.ok(fx.list.some((e) => e.kind === 'toast' && /挣脱游走了/.test(e.text)));
});

test('a fish kept in the bar lands; the chest pays 28 only with the fish', () => {
  const land = (chest) => {
    const { g, fx, save } = game(A.createFishing, { seed: 4 });
    g.s.state = 'bite';
    g.s.power = 0;
    g.strike();
    g.s.chest = chest ? { pos: 0.3, progress: 0, caught: false } : null;
    // hold the bar still around the fish
    g.s.fish = 0.33; g.s.target = 0.33; g.s.moveT = 99;
    g.s.held = true;
    for (let i = 0; i < 400 && g.s.state === 'reeling'; i++) {
      g.s.bar = 0.2; g.s.barV = 0; g.s.moveT = 99;
      g.update(1 / 60);
    }
    return { g, fx, save };
  };
  const plain = land(false);
  assert.equal(plain.g.s.state, 'result');
  const f = plain.g.s.last.fish;
  assert.equal(plain.save.get().coins, 40 + f.price);
  assert.equal(plain.save.get().fishAlmanac[f.id].count, 1);
  const over = plain.fx.list.filter((e) => e.kind === 'overlay').at(-1).notice;
  assert.equal(over.tag, f.rarity + ' · 新图鉴!');
  assert.equal(over.title, `钓上「${f.name}」`);
  const rich = land(true);
  assert.equal(rich.g.s.last.chest, true);
  assert.equal(rich.save.get().coins, 40 + rich.g.s.last.fish.price + 28);
  assert.ok(rich.fx.has('toast', '沉底宝箱到手！稳住把鱼拉上来！'));
  rich.g.key(' ', true);
  assert.equal(rich.g.s.state, 'idle', 'space on the result returns to idle');
});

test('the wide bobber widens the bar by a quarter', () => {
  const { g, save } = game(A.createFishing);
  assert.equal(g.barH(), 0.24);
  save.get().coins = 99;
  save.buyItem('wideBobber');
  assert.equal(g.barH(), 0.31);
});

test('the strike draws the species from the roll plus a third of the power', () => {
  // the roll, the size, then the chest draw
  const fx = A.makeFx();
  const h = A.createFishing({ rng: values([0.9, 0.5, 0.99]), save: A.createSave(null), fx });
  h.s.state = 'bite';
  h.s.power = 1;
  h.strike();
  assert.equal(A.FISH[h.s.catch.index].id, 'dragon');
  assert.ok(h.s.catch.cm >= 72 && h.s.catch.cm <= 118);
  assert.equal(h.s.chest, null);
});
