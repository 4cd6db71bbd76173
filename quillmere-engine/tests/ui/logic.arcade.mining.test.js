// Mine digging: the floor layout, digging, hazards, apples, the ladder,
// cashing out and the gem almanac.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { table } = require('./harness.js');
const { A, game } = require('./fixtures/arcade.js');

table('value multiplier and hazards by floor', (f) => [A.mineMultiplier(f), A.mineHazards(f)], [[[1], [1, 6]], [[2], [1.5, 7]], [[3], [2, 8]], [[4], [2.5, 9]], [[9], [2.5, 9]]]);
table('the gem a roll finds', A.mineGem, [[[0.2], 'copper'], [[0.35], 'gold'], [[0.69], 'amethyst'], [[0.99], 'amber'], [[1.26], 'starcore']]);

test('every floor: the lift open at the top left, its two neighbours open and safe, the ladder deep, the counts right', () => {
  for (let seed = 1; seed <= 40; seed++) {
    for (const floor of [1, 4]) {
      const tiles = A.mineFloor(floor, A.seeded(seed));
      assert.equal(tiles[0].kind, 'lift');
      for (const i of [0, 1, 8]) assert.equal(tiles[i].revealed, true);
      for (const i of [1, 8]) assert.equal(tiles[i].kind, 'empty');
      const kinds = (k) => tiles.filter((t) => t.kind === k);
      assert.equal(kinds('hazard').length, A.mineHazards(floor));
      assert.deepEqual([kinds('apple').length, kinds('gem').length, kinds('ladder').length], [2, 9, 1]);
      const ladder = kinds('ladder')[0];
      assert.ok(ladder.c + ladder.r >= 6);
      tiles.forEach((t, i) => assert.equal(t.count, A.mineNeighbours(i).filter((j) => tiles[j].kind === 'hazard').length));
    }
  }
});

function mine(layout) {
  const h = game(A.createMining);
  const tiles = h.g.s.tiles;
  tiles.forEach((t, i) => { if (i > 0) Object.assign(t, { kind: 'empty', gem: null, revealed: [1, 8].includes(i), flagged: false }); });
  for (const [i, kind, gem] of layout) Object.assign(tiles[i], { kind, gem: gem || null });
  return h;
}

test('digging: only next to open tunnel, not through a marker, each dig costs one, a hazard three more', () => {
  const { g, fx } = mine([[2, 'hazard'], [16, 'gem', 'gold'], [9, 'apple']]);
  g.dig(20);
  assert.ok(fx.has('toast', '只能挖掘与已开通矿道相邻的岩块！'));
  g.flag(2);
  g.dig(2);
  assert.ok(fx.has('toast', '这里已打木桩避险，右键可取消标记。'));
  assert.equal(g.s.dur, 16);
  g.flag(2);
  g.dig(2);
  assert.equal(g.s.dur, 12);
  assert.ok(fx.has('text', '落石塌方! 耐久 -3'));
  g.dig(16);
  assert.deepEqual(g.s.satchel, [{ gem: 'gold', value: 18 }]);
  g.dig(9);
  assert.equal(g.s.dur, 14, 'the apple costs its dig and restores 4');
  g.s.dur = 15;
  Object.assign(g.s.tiles[10], { kind: 'apple' });
  g.dig(10);
  assert.equal(g.s.dur, 16, 'never above the maximum');
});

test('a hazard with 3 durability left ends the run at 0 and pays half', () => {
  const { g, fx, save } = mine([[2, 'hazard'], [16, 'gem', 'amber']]);
  g.dig(16);
  g.s.dur = 3;
  g.dig(2);
  assert.deepEqual([g.s.dur, g.s.status], [0, 'ended']);
  assert.equal(save.get().coins, 40 + Math.floor(48 / 2));
  const over = fx.list.filter((e) => e.kind === 'overlay').at(-1).notice;
  assert.equal(over.title, '矿镐崩口了，保住一半矿石');
  g.dig(3);
  assert.equal(g.s.dur, 0, 'nothing more is dug');
});

test('the ladder leads deeper: +3 durability, a new floor, gems worth 2.5 times from floor 4; the lift pays everything', () => {
  const { g, fx, save } = mine([[2, 'ladder']]);
  g.dig(2);
  assert.ok(fx.has('text', '发现深层矿梯!'));
  g.s.dur = 10;
  g.dig(2);
  assert.deepEqual([g.s.floor, g.s.dur], [2, 13]);
  assert.ok(fx.has('toast', '进入第 2 层晶脉！矿石价值提升至 ×1.5，顺路恢复 +3 耐久。'));
  g.s.floor = 4;
  Object.assign(g.s.tiles[2], { kind: 'gem', gem: 'starcore', revealed: false, flagged: false });
  g.dig(2);
  assert.equal(g.s.satchel.at(-1).value, Math.round(75 * 2.5));
  assert.equal(save.get().deepestFloor, 4, 'the almanac keeps the floor where a gem was found');
  g.dig(0);
  assert.equal(g.s.status, 'ended');
  assert.equal(save.get().coins, 40 + 188);
  assert.equal(fx.list.filter((e) => e.kind === 'overlay').at(-1).notice.tag, '安全升井 · 全额入袋');
});

test('the deepest floor moves only with a gem found there', () => {
  const { g, save } = mine([[2, 'ladder']]);
  g.dig(2);
  g.dig(2);
  g.dig(2);
  assert.equal(g.s.floor, 2);
  assert.equal(save.get().deepestFloor, 1);
});

test('the steel pick raises the durability by five', () => {
  const { g, save } = game(A.createMining);
  save.get().coins = 100;
  save.buyItem('steelPick');
  g.newRun();
  assert.deepEqual([g.s.dur, g.s.max], [21, 21]);
});
