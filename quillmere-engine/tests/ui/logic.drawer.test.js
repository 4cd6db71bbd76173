// The session drawer's trace rules and the release of a dragged sheet.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table, at } = require('./harness.js');

const H = 3600000;

table('zividGap', L.zividGap, [
  [[0], '1 分钟'],
  [[59 * 60000], '59 分钟'],
  [[H], '1 小时'],
  [[23.4 * H], '23 小时'],
  [[5 * 24 * H], '5 天'],
]);

test('zividRows: separators for a new day and a long pause, bars on the axis', () => {
  const trace = {
    active_ms: 10000,
    turns: [
      { start_ms: at('2026-12-20T09:00:00+08:00'), end_ms: at('2026-12-20T09:10:00+08:00'), from: 0, to: 2000 },
      { start_ms: at('2026-12-20T09:30:00+08:00'), end_ms: at('2026-12-20T09:40:00+08:00'), from: 2000, to: 2000 },
      { start_ms: at('2026-12-20T11:00:00+08:00'), end_ms: 0, from: 3000, to: 4000 },
      { start_ms: at('2026-12-25T11:30:00+08:00'), end_ms: at('2026-12-25T11:31:00+08:00'), from: 9990, to: 20000 },
      { start_ms: 0, from: 5000, to: 6000 },
    ],
  };
  const rows = L.zividRows(trace);
  assert.deepEqual(rows.map((r) => r.sep), ['', '', '隔了 1 小时', '12/25 周五 · 隔了 5 天', '']);
  assert.deepEqual(rows[0], { sep: '', left: 0, width: 20 });
  // An empty span still shows the thinnest bar; a bar never runs past the end.
  assert.equal(rows[1].width, L.ZIVID_MIN_PCT);
  assert.equal(rows[3].left, 99.2);
  assert.ok(Math.abs(rows[3].width - 0.8) < 1e-9);
  // Without an axis the bars sit on one of at least 1 ms.
  assert.deepEqual(L.zividRows({ turns: [{ from: 0, to: 0 }] })[0], { sep: '', left: 0, width: 0.8 });
});

test('zividItemSpan places a step on its turn', () => {
  assert.deepEqual(L.zividItemSpan({ from: 1000, to: 3000 }, { from: 2000, to: 3000 }), { left: 50, width: 50 });
  assert.deepEqual(L.zividItemSpan({ from: 1000, to: 1000 }, { from: 1000, to: 1000 }), { left: 0, width: 0.8 });
});

test('zividOverviewCols: square-root heights, a floor where anything ran', () => {
  const cols = L.zividOverviewCols([{ n: 100, kind: 'edit' }, { n: 1 }, { n: 0, said: 2, corrections: 1 }, {}]);
  assert.deepEqual(cols.map((c) => c.h), [1, 0.12, 0, 0]);
  assert.equal(L.zividOverviewCols([{ n: 25 }, { n: 100 }])[0].h, 0.5);
  assert.equal(cols[2].corrections, 1);
  assert.deepEqual(L.zividOverviewCols(null), []);
});

const TRACE = {
  turns: [
    { first_row: 0, rows: 5, to: 100, ask: { row: 0, event_id: 'u1' }, reply: { row: 4, event_id: 'a1' }, items: [{ kind: 'read', first_row: 1, rows: 2 }, { kind: 'say', first_row: 3, rows: 1, event_id: 's1' }] },
    { first_row: 5, rows: 10, to: 300, ask: { row: 5, event_id: 'u2' }, more: 3, items: [{ kind: 'edit', first_row: 6, rows: 2 }] },
    { first_row: 15, rows: 3, to: 400, ask: null, items: [] },
  ],
};

table('zividTurnAt', (at2) => L.zividTurnAt(TRACE, at2), [
  [[0], 0], [[100], 0], [[101], 1], [[400], 2], [[999], 2],
]);

table('zividMoreFrom', L.zividMoreFrom, [
  [[TRACE.turns[0]], 4],
  [[TRACE.turns[1]], 8],
  [[TRACE.turns[2]], 16],
]);

table('zividLocate', (row) => L.zividLocate(TRACE, row), [
  [[0], { turn: 0, item: -1, tail: false }],
  [[2], { turn: 0, item: 0, tail: false }],
  [[3], { turn: 0, item: 1, tail: false }],
  [[5], { turn: 1, item: -1, tail: false }],
  [[9], { turn: 1, item: -1, tail: true }],
  [[14], { turn: 1, item: -1, tail: true }],
  [[18], { turn: -1, item: -1, tail: false }],
]);

table('zividRowOf', (id) => L.zividRowOf(TRACE, id), [
  [['u2'], 5], [['a1'], 4], [['s1'], 3], [['nope'], null], [[''], null],
]);

table('zividFileName', L.zividFileName, [
  [['claude:evil-0001'], 'zivid-claudeevil-0001.json'],
  [['a/b\\c"<>_-x'], 'zivid-abc_-x.json'],
  [['0123456789abcdefghijklmnopq'], 'zivid-0123456789abcdefghijklmn.json'],
  [['::'], 'zivid-zivid.json'],
  [[''], 'zivid-zivid.json'],
]);

test('zividKind folds unknown kinds into other', () => {
  assert.equal(L.zividKind('verify'), 'verify');
  assert.equal(L.zividKind('toString'), 'other');
  assert.equal(L.ZIVID_KIND_LABEL[L.zividKind('mystery')], '其他工具');
});

test('drawerRelease: past 28 % or a fast flick closes, otherwise springs back', () => {
  const slow = [{ x: 0, t: 0 }, { x: 10, t: 200 }];
  assert.equal(L.drawerRelease(0.3 * 840, 840, slow).close, true);
  const back = L.drawerRelease(0.2 * 840, 840, slow);
  assert.deepEqual(back, { close: false, velocity: 50, damping: 1.0, response: 0.32 });
  // A flick: 100 px in 100 ms is 1000 px/s, past 680.
  assert.deepEqual(L.drawerRelease(10, 840, [{ x: 0, t: 0 }, { x: 100, t: 100 }]), { close: true, velocity: 1000 });
  // A fast release to the left springs back, less damped; the speed never closes.
  const left = L.drawerRelease(-40, 840, [{ x: 300, t: 0 }, { x: 0, t: 100 }]);
  assert.equal(left.close, false);
  assert.equal(left.damping, 0.86);
  // Samples spanning too little or too long a time carry no speed.
  assert.equal(L.drawerRelease(0, 840, [{ x: 0, t: 0 }, { x: 100, t: 2 }]).velocity, 0);
  assert.equal(L.drawerRelease(0, 840, [{ x: 0, t: 0 }, { x: 100, t: 400 }]).velocity, 0);
});
