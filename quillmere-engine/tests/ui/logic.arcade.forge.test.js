// The rhythm forge: zones, the cursor, strikes, grades, the order board and
// the star spark.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { table } = require('./harness.js');
const { A, game, run } = require('./fixtures/arcade.js');

const [sickle, , , chime] = A.FORGE_ORDERS;
const r3 = (x) => Math.round(x * 1000) / 1000;
table('zone half widths', (o, imbued, q) => { const z = A.forgeZones(o, imbued, q); return [r3(z.perfect), r3(z.good)]; }, [
  [[sickle, false, false], [0.068, 0.165]], [[sickle, true, false], [0.099, 0.198]], [[A.FORGE_ORDERS[1], true, false], [0.09, 0.186]],
  [[sickle, false, true], [0.078, 0.185]], [[sickle, true, true], [0.11, 0.222]], [[chime, true, true], [0.09, 0.188]],
]);
table('cursor speed', (o, c, q) => r3(A.forgeSpeed(o, c, q)), [[[sickle, 0, false], 0.72], [[sickle, 2, false], 0.815], [[sickle, 9, false], 1.005], [[sickle, 4, true], 0.925]]);
table('grades', A.forgeGrade, [
  [[600, 5, 0], { grade: 'S', title: '神工名品', factor: 1.5 }],
  [[900, 5, 2], { grade: 'A', title: '精良佳作', factor: 1.18 }],
  [[300, 5, 0], { grade: 'B', title: '实用良品', factor: 1.0 }],
  [[560, 5, 1], { grade: 'A', title: '精良佳作', factor: 1.18 }],
]);
table('travel distance counting the bounce', (p, d, c) => r3(A.forgeTravel(p, d, c)), [[[0.2, 1, 0.6], 0.4], [[0.8, 1, 0.6], 0.6], [[0.8, -1, 0.6], 0.2], [[0.3, -1, 0.6], 0.9]]);

test('the next zone: the first of 14 candidates 0.40-0.78 ahead, else the one closest to 0.56 ahead', () => {
  const draw = (...cs) => { let k = 0; return () => (cs[k++] - 0.24) / 0.52; };
  assert.equal(r3(A.forgeNextZone(0.1, 1, draw(0.3, 0.6, 0.7))), 0.6, 'the first candidate 0.40-0.78 ahead');
  assert.equal(r3(A.forgeNextZone(0.9, 1, draw(0.75, 0.5))), 0.5, 'counting the bounce at 1');
  // no candidate fits: the one whose distance is closest to 0.56
  const draws = [0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.4];
  let k = 0;
  assert.equal(r3(A.forgeNextZone(0.49, 1, () => draws[k++])), r3(0.24 + 0.52 * 0.4), 'travel 1.06 beats 0.01');
});

// Strikes with the cursor placed on the zone centre plus `off`.
function strike(g, off) {
  g.s.cool = 0;
  g.s.pos = g.s.zone + off;
  g.strike();
}

test('misses do not count toward the strikes; the quench and the grade; S needs at most one miss', () => {
  const { g, fx, save } = game(A.createForge);
  g.start();
  strike(g, 0.3);
  strike(g, 0.3);
  assert.deepEqual([g.s.strikes, g.s.miss, g.s.combo], [0, 2, 0]);
  for (let i = 0; i < 5; i++) strike(g, 0);
  assert.equal(g.s.state, 'quenching');
  assert.equal(g.s.quality, 100 + 120 + 140 + 160 + 160);
  strike(g, 0);
  assert.equal(g.s.state, 'quenching', 'the first 0.28 s of the quench ignore strikes');
  run(g, 0.3);
  strike(g, 0);
  assert.equal(g.s.state, 'quench_anim');
  assert.equal(g.s.result.grade.grade, 'A', 'ratio 0.937 − 0.13 for two misses');
  assert.equal(g.s.result.coins, Math.round(24 * 1.18));
  run(g, 0.8);
  assert.equal(g.s.state, 'result');
  assert.equal(save.get().forgedCount, 1);
  assert.equal(fx.list.filter((e) => e.kind === 'overlay').at(-1).notice.title, '锻成「农用镰刀」');

  const h = game(A.createForge).g;
  h.start();
  strike(h, 0.3);
  strike(h, 0.3);
  for (let i = 0; i < 5; i++) strike(h, 0);
  run(h, 0.3);
  h.s.quality += 1000;
  strike(h, 0);
  assert.equal(h.s.result.grade.grade, 'A', 'two misses bar an S whatever the ratio');
});

test('four orders on three slots: the board never shows one twice', () => {
  const { g } = game(A.createForge);
  for (let i = 0; i < 30; i++) {
    g.next();
    assert.equal(new Set(g.slots).size, 3, JSON.stringify(g.slots));
  }
  g.choose(1);
  assert.equal(g.active, 1);
  g.start();
  g.choose(2);
  assert.equal(g.active, 1, 'no change while forging');
});

test('the star spark: refused without stardust, survives an order change, doubles the coins, used up with the piece', () => {
  const { g, fx, save } = game(A.createForge);
  assert.equal(g.spark(), false);
  assert.ok(fx.has('toast', '暂无丰收星尘，回复或验收右侧任务手账即可获得 1 颗！'));
  save.recordRealHarvest();
  assert.equal(g.spark(), true);
  assert.equal(save.golden(), 0);
  assert.equal(g.spark(), false);
  assert.ok(fx.has('toast', '当前铁胚已附魔「星辉精工」，直接开打即可！'));
  g.choose(2);
  assert.equal(g.imbued, true);
  g.start();
  const o = g.order();
  for (let i = 0; i < o.strikes; i++) strike(g, 0);
  run(g, 0.3);
  strike(g, 0);
  assert.equal(g.s.result.coins, Math.round(o.coins * 1.5 * 2));
  run(g, 0.8);
  g.s.resultT = 1;
  g.key(' ', true);
  assert.deepEqual([g.s.state, g.imbued], ['idle', false], 'the next order starts without the spark');
  save.recordRealHarvest();
  g.start();
  for (let i = 0; i < g.order().strikes; i++) strike(g, 0);
  run(g, 0.3);
  strike(g, 0);
  assert.equal(g.spark(), false);
  assert.ok(fx.has('toast', '这件已经出炉啦，先领走再给下一件附魔！'));
  assert.equal(save.golden(), 1, 'a refused spark costs nothing');
});

test('a resume while forging gives a grace; strikes within 0.095 s are ignored', () => {
  const { g } = game(A.createForge);
  g.start();
  g.resume();
  strike(g, 0);
  assert.equal(g.s.strikes, 0);
  run(g, 0.7);
  g.s.pos = g.s.zone;
  g.strike();
  g.s.pos = g.s.zone;
  g.strike();
  assert.equal(g.s.strikes, 1);
});
