// Falling blocks: scoring, back-to-back, the bomb, spawning, locking in the
// hidden rows, hold, rotation kicks, gravity and the work drop.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { table } = require('./harness.js');
const { A, game, run } = require('./fixtures/arcade.js');

const fill = (board, y, cols = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], cell = { t: 'O', g: false }) => { for (const x of cols) board[y][x] = cell; };
const without = (skip) => [0, 1, 2, 3, 4, 5, 6, 7, 8, 9].filter((x) => !skip.includes(x));

table('the points and coins of a clear', (n, o) => A.blockClearScore(n, Object.assign({ level: 1, combo: 1, b2b: false, bomb: false, golden: false }, o)), [
  [[1, {}], { points: 100, coins: 4, b2b: false }],
  [[2, { level: 3 }], { points: 900, coins: 10, b2b: false }],
  [[4, {}], { points: 800, coins: 30, b2b: true }],
  [[4, { b2b: true }], { points: 1200, coins: 40, b2b: true }],
  [[3, { b2b: true }], { points: 500, coins: 18, b2b: false }],
  [[3, { bomb: true, b2b: true }], { points: 500, coins: 18, b2b: true }],
  [[1, { combo: 3, level: 2 }], { points: 200 + 200, coins: 4 + 6, b2b: false }],
  [[1, { combo: 9 }], { points: 100 + 400, coins: 4 + 12, b2b: false }],
  [[2, { golden: true, level: 2 }], { points: 600 + 400, coins: 20, b2b: false }],
  [[2, { golden: true, bomb: true }], { points: 300, coins: 10, b2b: false }],
]);

table('seconds per row by level', (l) => Math.round(A.blockGravity(l) * 1000) / 1000, [[[1], 0.78], [[5], 0.36], [[9], 0.13], [[10], 0.118], [[20], 0.065]]);

test('two four-row clears in a row pay the second at 1.5 times; a three-row clear in between breaks the chain', () => {
  const { g } = game(A.createBlocks);
  const s = g.s;
  const tetris = () => {
    for (let y = 18; y < 22; y++) fill(s.board, y, without([9]));
    s.piece = { t: 'I', r: 1, x: 7, y: 17, g: false };
    g.hardDrop();
    g.finishClear();
  };
  tetris();
  assert.equal(s.score, 800 + 2 * 1, 'hard drop of 1 row');
  assert.equal(s.b2b, true);
  const before = s.score;
  tetris();
  assert.equal(s.score - before, 1200 + 2 + 50, 'back-to-back plus the combo of 2');
  s.combo = 0;
  for (let y = 19; y < 22; y++) fill(s.board, y, without([0]));
  s.piece = { t: 'I', r: 1, x: -2, y: 17, g: false };
  g.hardDrop();
  g.finishClear();
  assert.equal(s.b2b, false);
  assert.equal(s.lines, 11);
  assert.equal(s.level, 2, 'a level every 8 rows');
});

test('the bomb clears the lowest occupied rows (two on a two-row board); without blocks it only says so', () => {
  const { g, fx } = game(A.createBlocks);
  const s = g.s;
  assert.equal(g.bomb(), false, 'no charges');
  assert.ok(fx.has('sound', 'place'));
  s.bombs = 2;
  assert.equal(g.bomb(), false);
  assert.ok(fx.has('toast', '底盘还是空的，堆高些再用 R 清底'));
  assert.equal(s.bombs, 2);
  fill(s.board, 21, [0, 1, 2]);
  fill(s.board, 20, [5]);
  assert.deepEqual(A.blockBombRows(s.board), [21, 20]);
  assert.equal(g.bomb(), true);
  assert.equal(s.bombs, 1);
  run(g, 0.3);
  assert.ok(s.board.every((row) => row.every((c) => !c)));
  assert.equal(s.lines, 2);
  assert.equal(s.coins, 10);
  assert.ok(fx.has('text', '清底 2 行 +10币'));
  assert.equal(s.b2b, false);
});

test('a spawn that collides moves up one row, then the game ends; a piece locked in the hidden rows ends it too', () => {
  const { g, fx } = game(A.createBlocks);
  const s = g.s;
  s.board = A.emptyBoard();
  fill(s.board, 3, [3, 4, 5]);
  g.spawn({ t: 'T', g: false });
  assert.deepEqual([s.piece.x, s.piece.y, s.over], [3, 1, false]);
  fill(s.board, 2, [3, 4, 5]);
  g.spawn({ t: 'T', g: false });
  assert.equal(s.over, true);
  assert.equal(fx.list.filter((e) => e.kind === 'overlay').at(-1).notice.title, '木块叠满顶梁');

  const h = game(A.createBlocks).g;
  fill(h.s.board, 2, [3, 4, 5, 6]);
  h.s.piece = { t: 'I', r: 0, x: 3, y: 0, g: false };
  h.lock();
  assert.equal(h.s.over, true, 'all four cells in the two hidden rows, empty rows elsewhere');
});

test('hold works once per piece and keeps a golden bar golden', () => {
  const { g } = game(A.createBlocks);
  const s = g.s;
  s.piece.g = true;
  const held = s.piece.t;
  assert.equal(g.hold(), true);
  assert.deepEqual(s.hold, { t: held, g: true });
  assert.equal(g.hold(), false, 'once per piece');
  g.hardDrop();
  assert.equal(g.hold(), true);
  assert.deepEqual([s.piece.t, s.piece.g], [held, true], 'the held bar comes back golden');
});

test('rotation tries the offsets in order: a T against the left wall kicks right', () => {
  const { g } = game(A.createBlocks);
  const s = g.s;
  s.piece = { t: 'T', r: 1, x: -1, y: 10, g: false };
  assert.equal(g.rotate(1), true);
  assert.deepEqual([s.piece.r, s.piece.x, s.piece.y], [2, 0, 10], '1→2 takes (1, 0)');
  s.piece = { t: 'O', r: 0, x: 3, y: 10, g: false };
  assert.equal(g.rotate(1), true);
  assert.equal(s.piece.r, 0, 'the O piece does not turn');
});

test('gravity, the lock delay and its twelve resets', () => {
  const { g } = game(A.createBlocks);
  const s = g.s;
  const y0 = s.piece.y;
  run(g, 0.8);
  assert.equal(s.piece.y, y0 + 1, 'one row per 0.78 s at level 1');
  s.piece = { t: 'O', r: 0, x: 3, y: 20, g: false };
  s.lockT = 0;
  s.resets = 0;
  run(g, 0.4);
  assert.equal(s.piece && s.piece.y, 20, 'resting, not locked yet');
  for (let i = 0; i < 12; i++) { g.move(i % 2 ? 1 : -1); run(g, 0.4); }
  assert.equal(s.piece && s.piece.y, 20, 'each move restarted the delay');
  g.move(-1);
  run(g, 0.5);
  assert.notEqual(s.piece && s.piece.y, 20, 'the thirteenth move no longer does: locked, a new piece at the top');
  assert.ok(s.board[21].some(Boolean));
});

test('the work drop: a bomb and a golden bar next; on the end screen they wait for the next game', () => {
  const { g, fx } = game(A.createBlocks);
  const s = g.s;
  g.workDrop({ pet: '熊猫' });
  assert.equal(s.bombs, 1);
  assert.deepEqual(s.queue[0], { t: 'I', g: true });
  assert.equal(g.buddy, 4);
  assert.ok(fx.has('text', '清底雷 +1 · 金条就绪'));
  g.workDrop({}, true);
  assert.equal(s.celebrate, true, 'the celebration waits for the resume');
  assert.equal(s.line, '空投就绪!');
  g.resume();
  assert.equal(s.line, '空投到了!');
  s.over = true;
  g.workDrop({});
  g.workDrop({});
  g.workDrop({});
  g.workDrop({});
  assert.equal(s.bombs, 2, 'not into the ended game');
  g.s.overT = 1;
  g.key('Enter', true);
  assert.deepEqual([g.s.bombs, g.s.piece.t, g.s.piece.g], [3, 'I', true]);
  g.action('restart');
  assert.equal(g.s.bombs, 0, 'a plain restart starts with none');
  assert.ok(fx.has('toast', '已开新局'));
});

test('golden rows pay the gold bonus', () => {
  const { g, fx } = game(A.createBlocks);
  const s = g.s;
  fill(s.board, 21, without([9]), { t: 'I', g: true });
  s.piece = { t: 'I', r: 1, x: 7, y: 17, g: false };
  g.hardDrop();
  g.finishClear();
  assert.equal(s.score, 2 + 100 + 200);
  assert.equal(s.coins, 4 + 10);
  assert.ok(fx.has('text', '金条 +10币'));
});
