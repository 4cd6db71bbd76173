// The kitchen: pots, plates, orders and their pay, fire, washing, throwing
// and the golden pumpkin.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { table } = require('./harness.js');
const { A, game, run } = require('./fixtures/arcade.js');

const pot = (o) => Object.assign(A.emptyPot(), o);

table('what a pot takes', (p, kind) => A.potAccepts(pot(p), kind), [
  [[{}, 'pumpkin_chop'], true], [[{}, 'golden_raw'], true], [[{}, 'pumpkin_raw'], false], [[{}, 'bun'], false],
  [[{ ing: ['tomato'] }, 'mushroom_chop'], true], [[{ ing: ['tomato'] }, 'tomato_chop'], false], [[{ ing: ['tomato'] }, 'pumpkin_chop'], false],
  [[{ ing: ['mushroom'], dish: 'cooked_mushroom' }, 'tomato_chop'], true], [[{ ing: ['mushroom'], dish: 'cooked_mushroom' }, 'mushroom_chop'], false],
  [[{ ing: ['pumpkin'], dish: 'pumpkin_soup' }, 'tomato_chop'], false], [[{ burning: true }, 'pumpkin_chop'], false],
]);

test('tomato alone never cooks; mushroom later starts the soup; a cooked mushroom takes a tomato with 2 s done', () => {
  const p = A.emptyPot();
  A.potAdd(p, 'tomato_chop');
  assert.equal(A.potTarget(p), null);
  A.potAdd(p, 'mushroom_chop');
  assert.deepEqual([A.potTarget(p), p.need], ['mushroom_soup', 5.4]);
  const m = A.emptyPot();
  A.potAdd(m, 'mushroom_chop');
  assert.deepEqual([A.potTarget(m), m.need], ['cooked_mushroom', 3.8]);
  m.dish = 'cooked_mushroom';
  A.potAdd(m, 'tomato_chop');
  assert.deepEqual([m.ing, m.dish, m.t, m.need, A.potTarget(m)], [['tomato', 'mushroom'], null, 2, 5.2, 'mushroom_soup']);
  const gp = pot({ ing: ['pumpkin'], t: 3 });
  A.potAdd(gp, 'golden_raw');
  assert.deepEqual([gp.ing, gp.t, gp.need, A.potTarget(gp)], [['golden'], 0, 2.2, 'golden_soup']);
});

test('plates take a soup only when empty and a burger from its three parts', () => {
  const plate = () => ({ kind: 'plate', parts: [], dish: null });
  const a = plate();
  assert.equal(A.plateAdd(a, 'pumpkin_soup'), true);
  assert.equal(A.plateAdd(a, 'bun'), false);
  const b = plate();
  assert.equal(A.plateAdd(b, 'bun'), true);
  assert.equal(A.plateAdd(b, 'bun'), false);
  assert.equal(A.plateAdd(b, 'mushroom_soup'), false);
  assert.equal(A.plateAdd(b, 'tomato_chop'), true);
  assert.equal(A.plateAdd(b, 'cooked_mushroom'), true);
  assert.equal(b.dish, 'garden_burger');
});

table('the coins of a filled order', A.kitchenOrderCoins, [
  [['pumpkin_soup', 42, 42, 1], 36], [['pumpkin_soup', 0, 42, 1], 24], [['mushroom_soup', 26, 52, 2], 53], [['garden_burger', 58, 58, 9], 116], [['golden_soup', 21, 42, 1], 66],
]);
table('patience and order spacing', (f, ...a) => f(...a), [
  [[A.kitchenPatience, 'garden_burger', false, 500], 58], [[A.kitchenPatience, 'pumpkin_soup', true, 100], 34], [[A.kitchenPatience, 'pumpkin_soup', true, 1000], 26],
  [[A.kitchenSpawnEvery, false, 300], 11.5], [[A.kitchenSpawnEvery, true, 100], 9.5], [[A.kitchenSpawnEvery, true, 600], 6.5],
]);
table('stars of a round', A.kitchenStars, [
  [[false, 240, 0], 3], [[false, 239, 0], 2], [[false, 60, 0], 1], [[false, 59, 0], 0], [[true, 999, 10], 3], [[true, 999, 5], 1], [[true, 0, 2], 0],
]);

const stove = (g, c) => g.at(c, 0);
function putFinished(g, dish) {
  const p = stove(g, 3).pot;
  Object.assign(p, A.emptyPot(), { ing: ['pumpkin'], dish, need: 4.8, t: 4.8 });
  return p;
}

test('a finished dish alarms 4.5 s after it was done and catches fire at 8 s (13 s with the cast-iron pot)', () => {
  for (const [iron, alarm, fire] of [[false, 4.5, 8], [true, 9.5, 13]]) {
    const { g, fx, save } = game(A.createKitchen);
    if (iron) { save.get().coins = 100; save.buyItem('castIronPot'); }
    const p = putFinished(g, 'pumpkin_soup');
    g.s.orders = [{ id: 99, dish: 'garden_burger', patience: 999, left: 999 }];
    g.s.spawnT = 999;
    run(g, alarm - 0.1);
    assert.equal(fx.has('sound', 'alarm'), false, `no alarm before ${alarm} s`);
    run(g, 0.2);
    assert.equal(fx.has('sound', 'alarm'), true, `alarm at ${alarm} s`);
    run(g, fire - alarm - 0.3);
    assert.equal(p.burning, false);
    run(g, 0.3);
    assert.equal(p.burning, true, `fire at ${fire} s`);
    assert.ok(fx.has('text', '起火了! 快拿灭火器!'));
  }
});

test('a fire needs the extinguisher, which is never thrown away', () => {
  const { g, fx } = game(A.createKitchen);
  const p = putFinished(g, 'pumpkin_soup');
  p.burning = true;
  g.interact(stove(g, 3));
  assert.ok(fx.has('toast', '灶台着火了！快去右上角拿灭火器扑灭！'));
  g.interact(g.at(7, 0));
  assert.equal(g.s.hand.kind, 'extinguisher');
  g.interact(g.at(9, 5));
  assert.ok(fx.has('toast', '灭火器不能扔，放回上方架子吧。'));
  g.interact(stove(g, 3));
  g.s.orders = [];
  g.s.spawnT = 999;
  run(g, 1);
  assert.equal(p.burning, false);
  assert.deepEqual([p.ing, p.dish], [[], null]);
  assert.ok(fx.has('text', '火已扑灭!'));
});

test('serving: the golden soup fills the leading order whatever it asks; a dish no order asks pays 8 and breaks the combo', () => {
  const { g, fx, save } = game(A.createKitchen);
  g.s.orders = [{ id: 1, dish: 'garden_burger', patience: 58, left: 29 }, { id: 2, dish: 'pumpkin_soup', patience: 42, left: 42 }, { id: 3, dish: 'pumpkin_soup', patience: 42, left: 42 }];
  g.serve('golden_soup');
  assert.deepEqual(g.s.orders.map((o) => o.id), [2, 3]);
  assert.deepEqual([g.s.combo, g.s.tips, g.s.score], [1, 66, 132]);
  g.serve('mushroom_soup');
  assert.deepEqual([g.s.combo, g.s.tips, g.s.score], [0, 74, 142]);
  assert.ok(fx.has('text', '非当前订单 +8 铜币'));
  g.serve('pumpkin_soup');
  g.serve('pumpkin_soup');
  assert.equal(g.s.combo, 2, 'leading orders grow the combo');
  assert.equal(save.get().coins, 40 + g.s.tips);
  run(g, 3.9);
  assert.equal(g.s.hatch, 4, 'every plate comes back dirty after 3.8 s');
});

test('with no clean plates only washing brings plates back', () => {
  const { g, fx } = game(A.createKitchen);
  g.s.plates = 0;
  g.s.hatch = 2;
  g.s.orders = [];
  g.s.spawnT = 999;
  g.interact(g.at(8, 0));
  assert.ok(fx.has('toast', '干净盘子用完了，快去左上角洗碗池洗脏盘！'));
  g.interact(g.at(2, 0));
  assert.equal(g.s.hand.kind, 'dirty_plate');
  g.interact(g.at(1, 0));
  assert.equal(g.s.sinkDirty, 1);
  run(g, 1.2);
  assert.deepEqual([g.s.plates, g.s.sinkDirty], [1, 0]);
  assert.ok(fx.has('text', '盘子洗净 +1'));
});

test('chopping on the board, then into the pot, then onto a plate and out of the window', () => {
  const { g, save } = game(A.createKitchen);
  g.s.spawnT = 999;
  g.interact(g.at(2, 5));
  assert.equal(g.s.hand.kind, 'pumpkin_raw');
  g.interact(stove(g, 3));
  assert.equal(g.s.hand.kind, 'pumpkin_raw', 'raw food is refused by the pot');
  const board = g.at(3, 2);
  g.interact(board);
  run(g, 1.3);
  assert.equal(board.item.kind, 'pumpkin_chop', 'chopped at 0.82 per second');
  g.interact(board);
  g.interact(stove(g, 3));
  run(g, 4.9);
  assert.equal(stove(g, 3).pot.dish, 'pumpkin_soup');
  g.interact(g.at(8, 0));
  g.interact(stove(g, 3));
  assert.equal(g.s.hand.dish, 'pumpkin_soup');
  const before = save.get().coins;
  g.interact(g.at(9, 0));
  assert.equal(g.s.served, 1);
  assert.ok(save.get().coins > before);
});

test('a thrown item lands only on an empty counter or board, drops into a pot that takes it, else is lost', () => {
  const { g, fx } = game(A.createKitchen);
  g.s.orders = [];
  g.s.spawnT = 999;
  const at = (x, y, fxv, fyv, kind) => { Object.assign(g.s, { x, y, fx: fxv, fy: fyv, hand: { kind } }); g.throwItem(); run(g, 0.6); };
  at(5.5, 3.45, 0, -1, 'tomato_raw');
  assert.equal(g.at(5, 2).item.kind, 'tomato_raw', 'onto the board ahead');
  at(3.5, 1.4, 0, -1, 'pumpkin_chop');
  assert.deepEqual(stove(g, 3).pot.ing, ['pumpkin']);
  assert.ok(fx.has('text', '精准投锅!'));
  at(1.4, 3.5, -1, 0, 'bun');
  assert.equal(g.s.flying.length, 0, 'over the wall and off the grid: lost');
  g.at(5, 2).item = { kind: 'bun' };
  at(5.5, 4.5, 0, -1, 'tomato_raw');
  assert.equal(g.at(5, 2).item.kind, 'bun', 'an occupied board is passed over');
  at(1.5, 2.5, 0, -1, 'plate');
  assert.ok(fx.has('toast', '盘子和灭火器不能抛投，轻拿轻放！'));
});

test('the golden basket gives a golden pumpkin per ingredient; orders time out and three misses end the night market', () => {
  const { g, fx, save } = game(A.createKitchen);
  g.interact(g.at(6, 0));
  assert.ok(fx.has('toast', '完成或验收右侧任务后会送来丰收金南瓜。'));
  save.recordRealHarvest();
  g.interact(g.at(6, 0));
  assert.equal(g.s.hand.kind, 'golden_raw');
  assert.equal(save.golden(), 0);
  g.setMode('endless');
  assert.equal(g.s.endless, true);
  g.s.spawnT = 999;
  g.s.orders.forEach((o) => { o.left = 0.01; });
  run(g, 0.1);
  assert.equal(g.s.misses, 2);
  assert.ok(fx.has('text', '超时丢单! 连击中断'));
  assert.equal(g.s.orders.length, 1, 'an empty rail gets a new order');
  g.s.orders[0].left = 0.01;
  run(g, 0.1);
  assert.equal(g.s.over, true);
  assert.equal(fx.list.filter((e) => e.kind === 'overlay').at(-1).notice.tag, '无尽夜市结算');
});
