// Down the shaft: ledge generation, scroll speed, healing, the parachute,
// hits, milestones, the endless bonus and the work drop.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { table } = require('./harness.js');
const { A, game, run } = require('./fixtures/arcade.js');

table('ledge types by floor, run of non-solid ledges and the random draw', (n, run, r, r2) => A.shaftLedgeType(n, run, r, r2), [
  [[1, { nonSolid: 0 }, 0.99, 0], 'solid'],
  [[2, { nonSolid: 0 }, 0.99, 0], 'solid'],
  [[3, { nonSolid: 0 }, 0.55, 0], 'solid'],
  [[3, { nonSolid: 0 }, 0.60, 0], 'spring'],
  [[5, { nonSolid: 0 }, 0.80, 0], 'fragile'],
  [[30, { nonSolid: 4 }, 0.01, 0], 'solid'],
  [[6, { nonSolid: 0, lastSpike: false }, 0.05, 0], 'spike'],
  [[6, { nonSolid: 0, lastSpike: true }, 0.05, 0.2], 'conveyorL'],
  [[6, { nonSolid: 0, lastSpike: true }, 0.05, 0.7], 'conveyorR'],
  [[6, { nonSolid: 0, lastSpike: false }, 0.20, 0.7], 'conveyorR'],
  [[6, { nonSolid: 0, lastSpike: false }, 0.30, 0], 'fragile'],
  [[6, { nonSolid: 0, lastSpike: false }, 0.50, 0], 'spring'],
  [[6, { nonSolid: 0, lastSpike: false }, 0.60, 0], 'solid'],
  [[200, { nonSolid: 0, lastSpike: false }, 0.215, 0], 'spike'],
]);

table('ledge widths', A.shaftLedgeWidth, [[[1, 'solid'], 110], [[16, 'spike'], 106], [[88, 'solid'], 88], [[400, 'spring'], 88], [[5, 'cloud'], 142]]);

table('scroll speed by floor', (f, s) => Math.round(A.shaftSpeed(f, s) * 100) / 100, [
  [[1, false], 66], [[10, false], 66], [[11, false], 71.8], [[101, false], 124.25], [[125, false], 141.85], [[300, false], 142], [[1, true], 51.48],
]);

test('generated shafts: the first floors solid, never five non-solid ledges or two spikes in a row, inside the walls', () => {
  for (let seed = 1; seed <= 30; seed++) {
    const { g } = game(A.createShaft, { seed });
    const types = g.s.ledges.map((l) => l.type);
    assert.deepEqual(types, ['solid', 'solid', 'spring', 'solid', 'fragile', 'conveyorR']);
    const gen = { ...g.s.gen };
    const rng = A.seeded(seed);
    for (let n = 7; n < 600; n++) {
      const l = A.shaftNextLedge(gen, n, rng);
      types.push(l.type);
      assert.ok(l.x - l.w / 2 >= 88 + 14 - 1e-9 && l.x + l.w / 2 <= 572 - 14 + 1e-9, `floor ${n} inside the walls`);
    }
    const seq = types.map((t) => (t === 'solid' ? 'S' : t === 'spike' ? 'X' : 'o')).join('');
    assert.ok(!/[oX]{5}/.test(seq), `seed ${seed}: ${seq}`);
    assert.ok(!seq.includes('XX'), `seed ${seed}: two spikes`);
    assert.ok(seq.includes('X'), 'spikes do appear');
  }
});

// Puts the player on ledge `l` (in the playing phase) and steps once.
function standOn(g, l) {
  g.s.phase = 'playing';
  g.s.player.on = null;
  g.s.player.x = l.x;
  g.s.player.y = l.y - 1;
  g.s.player.vy = 50;
}

test('a solid ledge heals once, even when landed on again', () => {
  const { g } = game(A.createShaft);
  const l = g.s.ledges[3];
  assert.equal(l.type, 'solid');
  g.s.lives = 3;
  standOn(g, l);
  g.update(1 / 60);
  assert.equal(g.s.player.on, l);
  assert.equal(g.s.lives, 4);
  standOn(g, l);
  g.update(1 / 60);
  assert.equal(g.s.lives, 4);
});

test('hits: the shield absorbs, the invulnerable time ignores, the last life ends the run', () => {
  const { g, fx } = game(A.createShaft);
  g.start();
  g.s.shield = 2;
  g.hit();
  assert.equal(g.s.lives, 5);
  assert.ok(fx.has('text', '金罩抵挡!'));
  g.s.shield = 0;
  g.hit();
  g.hit();
  assert.equal(g.s.lives, 4, 'the second hit falls into the invulnerable time');
  for (let i = 0; i < 4; i++) { g.s.invuln = 0; g.hit(); }
  assert.equal(g.s.phase, 'ended');
  assert.equal(fx.list.filter((e) => e.kind === 'overlay').at(-1).notice.title, '体力耗尽 · 第 1 层');
});

test('falling out of the bottom: a parachute lands the player on a cloud that breaks after 3.8 s; without one the run ends', () => {
  const { g, fx } = game(A.createShaft);
  g.start();
  g.s.para = 1;
  g.s.player.on = null;
  g.s.player.y = 440;
  g.update(1 / 60);
  assert.equal(g.s.para, 0);
  assert.ok(fx.has('text', '安全伞救生!'));
  const cloud = g.s.ledges.find((l) => l.type === 'cloud');
  assert.ok(cloud && Math.abs(cloud.y - 232) < 1);
  assert.ok(g.s.shield >= 2.7 && g.s.invuln >= 1.1);
  run(g, 0.8);
  assert.equal(g.s.player.on, cloud, 'standing on the rescue cloud');
  assert.equal(g.s.phase, 'playing');
  run(g, 3.1);
  assert.ok(!g.s.ledges.includes(cloud) || cloud.broken, 'the cloud broke');
  g.s.player.on = null;
  g.s.player.y = 440;
  g.s.invuln = 0;
  g.update(1 / 60);
  assert.equal(g.s.phase, 'ended');
  assert.equal(fx.list.filter((e) => e.kind === 'overlay').at(-1).notice.title, `止步第 ${g.s.floor} 层`);
});

test('floors pay milestones once and, beyond 100, every 25th floor once', () => {
  const { g, fx, save } = game(A.createShaft);
  g.start();
  g.s.invuln = 99;
  const setFloor = (f) => {
    g.s.scroll = (f - 1) * 64;
    g.s.spawnAcc = 0;
    g.s.player.on = g.s.ledges[0];
    g.update(0);
  };
  setFloor(10);
  assert.ok(fx.has('toast', '突破第 10 层（初探深井），+12 铜币'));
  assert.equal(g.s.coins, 12 + 3, 'the milestone and the five-floor bonus');
  assert.ok(g.s.score >= 15 * 10 + 100);
  const coins = save.get().coins;
  setFloor(125);
  const got = save.get().coins - coins;
  assert.equal(got, 22 + 38 + 55 + 90 + 45 + 3, 'the milestones passed on the way, the endless bonus and a five-floor bonus');
  const score = g.s.score;
  g.s.lastBonus = 125;
  setFloor(125);
  assert.equal(g.s.score, score, 'floor 125 pays once');
});

test('the work drop heals fully and adds a parachute and a shield charge, each at most 3', () => {
  const { g, fx } = game(A.createShaft);
  g.start();
  g.s.lives = 1;
  for (let i = 0; i < 4; i++) g.workDrop({ pet: '柴犬' });
  assert.deepEqual([g.s.lives, g.s.para, g.s.charges, g.s.shield >= 6], [5, 3, 3, true]);
  assert.ok(fx.has('text', '柴犬空投: 满血+伞+金罩!'));
  assert.equal(g.shield(), true);
  assert.equal(g.s.charges, 2);
  g.s.charges = 0;
  assert.equal(g.shield(), false);
  assert.ok(fx.has('toast', '暂无备用金罩，右侧 Agent 完工验收即可空投护羽安全伞与金罩！'));
});

test('the ready run waits for a move; keys after a freeze are cleared and a grace passes', () => {
  const { g } = game(A.createShaft);
  run(g, 1);
  assert.equal(g.s.scroll, 0, 'nothing scrolls before the first move');
  assert.equal(g.key('ArrowRight', true), true);
  assert.equal(g.s.phase, 'playing');
  g.resume();
  assert.equal(g.s.keys.right, false);
  assert.equal(g.s.grace, 1.1);
  run(g, 1);
  assert.equal(g.s.scroll, 0, 'the grace holds the shaft');
  run(g, 0.5);
  assert.ok(g.s.scroll > 0);
});

test('a click on the shield plaque raises the shield; elsewhere it nudges the player toward the click', () => {
  const { g } = game(A.createShaft);
  g.start();
  g.s.charges = 1;
  g.click(40, 170);
  assert.deepEqual([g.s.charges, g.s.shield], [0, 5]);
  g.click(500, 300);
  assert.deepEqual(g.s.nudge, { t: 0.22, dir: 1 });
});
