// The farm rules: plants, fields, harvest, days, letters, beds and the walk.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, at } = require('./harness.js');

test('normalizeFarmSession', () => {
  const p = L.normalizeFarmSession({ session_id: 's', turns: 5, queued: 2, interrupts: -1, verdict: 'ongoing', verdict_source: 'rule_v2', ai_score: null });
  assert.equal(p.msgs, 7);
  assert.equal(p.esc, 0);
  assert.equal(p.outcome, 'o');
  assert.equal(p.source, 'rule');
  assert.equal(p.score, null);
  assert.equal(L.normalizeFarmSession({ verdict: 'toString' }).outcome, 'u');
});

test('farmCuts and farmStage rank the plants', () => {
  const ps = [1, 2, 3, 4, 5].map((n) => ({ msgs: n }));
  const cuts = L.farmCuts(ps, 't');
  assert.deepEqual(cuts, [2, 3, 4, 5]);
  assert.equal(L.farmStage(ps[4], 't', cuts), 4);
  assert.equal(L.farmStage(ps[0], 't', cuts), 0);
  assert.deepEqual(L.farmCuts([], 't'), []);
});

test('farm tallies, good verdict, live marks and judge summary', () => {
  const t = L.farmTally([{ outcome: 's' }, { outcome: 'r' }, { outcome: 'f' }, { outcome: 'x' }]);
  assert.deepEqual(t, { s: 1, r: 1, o: 0, f: 1, u: 1 });
  assert.deepEqual(L.farmRate(t), { pct: 67, judged: 3 });
  assert.equal(L.farmRate({}), null);
  assert.equal(L.farmGoodVerdict({ corr: 1 }), 'recovered');
  assert.equal(L.farmGoodVerdict({}), 'smooth');
  assert.deepEqual(L.farmLiveMarks([{ session_id: 'a', status: 'working' }, { session_id: 'b', status: 'needs_input' }, { session_id: 'c', status: 'done', unread: true }, { session_id: 'd', status: 'done' }]), { a: 'run', b: 'wait', c: 'done' });
  assert.equal(L.farmJudgeSummary([{ label: 'smooth' }, { label: 'recovered' }, { label: 'failed' }, { label: '?' }]), '成了 2 · 翻车 1 · 说不准 1');
});

test('farmHarvestRound: skipped and off-main plants wait, judged ones never come', () => {
  const now = at('2026-12-28T15:00:00+08:00');
  const base = { endedAt: at('2026-12-28T09:00:00+08:00'), source: 'rule' };
  const plants = [
    Object.assign({}, base, { id: 'skippedMain', msgs: 50, taskId: 'm' }),
    Object.assign({}, base, { id: 'other', msgs: 5, taskId: 'o' }),
    Object.assign({}, base, { id: 'human', msgs: 99, taskId: 'm', source: 'human' }),
    Object.assign({}, base, { id: 'old', msgs: 99, endedAt: at('2026-12-26T23:00:00+08:00') }),
    Object.assign({}, base, { id: 'short', msgs: 2 }),
    Object.assign({}, base, { id: 'yday', msgs: 4, endedAt: at('2026-12-27T00:00:00+08:00'), taskId: 'm' }),
  ];
  assert.deepEqual(L.farmHarvestRound(plants, now, { metric: 't', mainTaskIds: ['m'], skipped: ['skippedMain'] }), ['yday', 'other', 'skippedMain']);
});

test('farmStreak', () => {
  const now = at('2026-12-28T10:00:00+08:00');
  const d = (s) => at(s + 'T12:00:00+08:00');
  assert.deepEqual(L.farmStreak([d('2026-12-28'), d('2026-12-27'), d('2026-12-26')], now), { count: 3, today: true });
  assert.deepEqual(L.farmStreak([d('2026-12-27'), d('2026-12-26')], now), { count: 2, today: false });
  assert.deepEqual(L.farmStreak([], now), { count: 0, today: false });
});

test('farmPlots folds folders past sixteen and orders by size', () => {
  const mk = (n) => Array.from({ length: n }, (_, i) => ({ folderId: 'f' + i, folderName: 'F' + i, msgs: i, taskId: i % 2 ? 'a' : 'zz' }));
  const p17 = L.farmPlots(mk(17), [], 'folder', 't');
  assert.equal(p17.length, 16);
  const other = p17.find((f) => f.key === 'f-other');
  assert.equal(other.name, '其他 2 个文件夹');
  assert.equal(other.plants.length, 2);
  assert.equal(L.farmPlots(mk(16), [], 'folder', 't').length, 16);
  const tasks = L.farmPlots(mk(5), [{ task_id: 'a', title: 'A' }, { task_id: 'empty', title: 'E' }], 'task', 't');
  assert.deepEqual(tasks.map((f) => [f.key, f.plants.length]), [['t-rest', 3], ['t:a', 2]]);
  assert.deepEqual(tasks[0].plants.map((p) => p.msgs), [4, 2, 0]);
});

test('farm days: day keys, window start and first-week day', () => {
  const now = at('2026-12-28T10:00:00+08:00');
  assert.equal(L.farmDayKey(now), '2026-12-28');
  assert.equal(L.farmWindowStart(now, 1), at('2026-12-28T00:00:00+08:00'));
  assert.equal(L.farmWindowStart(now, 7), now - 7 * 86400000);
  assert.equal(L.firstWeekDay(0, now), 0);
  assert.equal(L.firstWeekDay(at('2026-12-28T23:00:00+08:00'), now), 1);
  assert.equal(L.firstWeekDay(at('2026-12-22T01:00:00+08:00'), now), 7);
  assert.equal(L.FIRST_WEEK_TITLES.length, 7);
});

test('farmWhen', () => {
  const t = (s) => at(s + '+08:00');
  assert.equal(L.farmWhen(t('2026-12-28T09:05:00'), t('2026-12-28T10:30:00')), '12-28 09:05–10:30');
  assert.equal(L.farmWhen(t('2026-12-27T23:00:00'), t('2026-12-28T01:00:00')), '12-27 开始，12-28 01:00 结束');
  assert.equal(L.farmWhen(0, t('2026-12-28T01:00:00')), '12-28 01:00 结束');
  assert.equal(L.farmWhen(t('2026-12-29T01:00:00'), t('2026-12-28T01:00:00')), '12-28 01:00 结束');
});

test('farmSpillItems keeps first, turn and last line, then files', () => {
  const pins = [
    { kind: 'first', quote: 'a', label: 'L1', event_id: 1 },
    { kind: 'interrupt', quote: 'x', event_id: 2 },
    { kind: 'user', quote: 'b', event_id: 3 },
    { kind: 'correction', quote: 'c', event_id: 4 },
    { kind: 'user', quote: '', event_id: 5 },
    { kind: 'user', quote: 'd', event_id: 6 },
  ];
  const items = L.farmSpillItems({ pins }, [{ path: '/p/q/r.js', event_id: 9 }, { path: 's.py' }, { path: 't.py' }]);
  assert.deepEqual(items.map((i) => [i.kind, i.text]), [['line', 'a'], ['line', 'c'], ['line', 'd'], ['file', 'r.js'], ['file', 's.py']]);
  assert.equal(items[3].tip, '/p/q/r.js');
});

test('farmSpillItems reads the strip record: moment_kind for the moment, the letter in kind', () => {
  // As GET /api/session/strip answers them.
  const pins = [
    { moment_kind: 'first', kind: 'U', quote: '开场', label: '开场', event_id: 'e1' },
    { moment_kind: 'interrupt', kind: 'I', quote: '按 Esc 打断了 Agent', label: '打断（Esc）', event_id: 'e2' },
    { moment_kind: 'turn', kind: 'Q', quote: '插一句', label: '中途插话', event_id: 'e3' },
    { moment_kind: 'correction', kind: 'C', quote: '不对', label: '首次纠偏', event_id: 'e4' },
    { moment_kind: 'turn', kind: 'U', quote: '收尾', label: '收口', event_id: 'e5' },
  ];
  assert.deepEqual(L.farmSpillItems({ pins }, []).map((i) => i.text), ['开场', '不对', '收尾']);
  // An interruption is left out even when only its letter says so.
  assert.deepEqual(L.farmSpillItems({ pins: [{ kind: 'I', quote: '按 Esc 打断了 Agent' }, { kind: 'U', quote: 'a' }] }, []).map((i) => i.text), ['a']);
});

test('farmArrange: hide spares live plants, beds are made once, moves remember their task', () => {
  const plants = [{ id: 'a', taskId: 't1' }, { id: 'b', taskId: 't1' }, { id: 'c', taskId: '' }, { id: 'd', taskId: 't1' }, { id: 'e', taskId: '' }];
  const places = { a: 'hide', b: 'hide', c: { bed: '杂事' }, d: { task: 'nope' }, e: { bed: '杂事' } };
  const r = L.farmArrange(plants, [{ task_id: 't1', title: 'T1' }], places, new Set(['b']));
  assert.deepEqual(r.hidden.map((p) => p.id), ['a']);
  assert.deepEqual(r.plants.map((p) => [p.id, p.taskId]), [['b', 't1'], ['c', 'bed:杂事'], ['d', 't1'], ['e', 'bed:杂事']]);
  assert.deepEqual(r.moved.map((p) => [p.id, p.fromTask]), [['c', ''], ['e', '']]);
  assert.equal(r.tasks.filter((t) => t.task_id === 'bed:杂事').length, 1);
  assert.deepEqual(r.loose, []);
});

test('farmCalendar', () => {
  const now = at('2026-12-10T12:00:00+08:00');
  const plants = Array.from({ length: 7 }, () => ({ endedAt: at('2026-12-09T10:00:00+08:00') }));
  const c = L.farmCalendar(plants, [at('2026-12-09T11:00:00+08:00')], now, false);
  assert.equal(c.month, 12);
  assert.equal(c.lead, 1, '2026-12-01 is a Tuesday');
  assert.equal(c.cells.length, 31);
  assert.deepEqual([c.cells[8].count, c.cells[8].shade, c.cells[8].harvested], [7, 2, true]);
  assert.equal(c.cells[9].today, true);
  assert.equal(c.cells[10].future, true);
  assert.equal(L.farmCalendar([], [], now, true).cells.length, 13, 'to the end of the week (Sunday the 13th)');
});

test('farm walk geometry', () => {
  const f = L.farmWalkField(7);
  assert.equal(f.cols, 4);
  assert.deepEqual(f.rows, [1.5, -1.5]);
  assert.deepEqual(f.plants.slice(4).map((p) => p.x), [-2.625, -0.875, 0.875]);
  assert.equal(f.box.x1, 1.5 * 1.75 + 1.1);
  const cam = { x: 0, z: -10, h: 1, yaw: 0, F: 100, cx: 50, hY: 40 };
  assert.deepEqual(L.farmWalkProject(cam, 0, 1, 0), { sx: 50, sy: 40, d: 10 });
  const pushed = L.farmWalkMove({ x: 0, z: -1 }, 0, 1, [{ x: 0, z: 0 }], null);
  assert.deepEqual(pushed, { x: 0, z: -0.5 });
  assert.equal(L.farmWalkAhead({ x: 0, z: -5 }, 0, [{ x: 3, z: 0 }, { x: 0.5, z: 0 }, { x: 0, z: 3 }], 0.5, 20), 1);
  assert.equal(L.farmWalkAhead({ x: 0, z: -5 }, 0, [{ x: 0, z: -6 }], 0.5, 20), -1);
});

test('farmWalkRoute goes along the row, down the gap, then to the spot', () => {
  const field = { plants: [{ k: 0, x: 0, z: 3 }] };
  assert.deepEqual(L.farmWalkRoute({ x: -2, z: 1.95 }, field, 0, 1), [{ x: 0.45, z: 1.95 }]);
  assert.deepEqual(L.farmWalkRoute({ x: -2, z: -4 }, field, 0, -1), [{ x: -0.875, z: -4 }, { x: -0.875, z: 1.95 }, { x: -0.45, z: 1.95 }]);
  assert.deepEqual(L.farmWalkRoute({ x: 0, z: 0 }, field, 7, 1), []);
});

test('firstWeekLetter: each day, and yesterday when a day has nothing', () => {
  assert.equal(L.firstWeekLetter(0, {}), null);
  const none = L.firstWeekLetter(1, { plants: 0 });
  assert.deepEqual([none.source, none.action], ['', { label: '现在就读一次', go: 'sync' }]);
  const d1 = L.firstWeekLetter(1, { plants: 5, fields: 2, win: 7, harvest: 0, tallest: 's9', facts: { you_h: 12.4, window_days: 7 } });
  assert.deepEqual(d1.facts, [[5, '棵苗', '一棵是一次会话'], [2, '块地', '一块是一件事'], ['12', '小时', '近 7 天你在场']]);
  assert.deepEqual([d1.title, d1.source, d1.action.go], ['开荒', '数出来的 · 近 7 天', 'plant:s9']);
  const d2 = L.firstWeekLetter(2, { bars: [{ day: '12-26', you_h: 2, ai_h: 1 }, { day: '12-27', you_h: 2, ai_h: 3 }], biggest: { key: 't:a', name: '一个名字很长很长的任务啊' } });
  assert.equal(d2.rows[0], '最忙的是 12-26：你在场 2 小时，AI 干了 1 小时');
  assert.equal(d2.action.label, '走进「一个名字很长很长的…」');
  const yesterday = { day: '12-27', plants: 0 };
  const bars = [{ day: '2026-12-27', you_h: 1.25, ai_h: 0.5 }];
  const fallback = L.firstWeekLetter(3, { facts: { human_msgs: 0 }, yesterday, bars, harvest: 2 });
  assert.deepEqual([fallback.title, fallback.rows[0], fallback.source, fallback.action.go], ['昨天', '你在场 1.3 小时，AI 干了 0.5 小时', '数出来的 · 12-27', 'deck']);
  assert.equal(L.firstWeekLetter(3, { facts: { human_msgs: 0 }, yesterday, bars: [] }), null);
  const d5 = L.firstWeekLetter(5, { tasks: 3, rest: 2, win: 1, ai: true });
  assert.deepEqual([d5.facts[0][2], d5.rows[1], d5.action.go], ['今天的会话归成的', '还有 2 棵没归进哪件事。', 'organize']);
  const d7 = L.firstWeekLetter(7, { plants: 4, called: 0, streak: 2, level: 3, win: 7 });
  assert.deepEqual(d7.facts.map((f) => f[0]), [4, 2, 'Lv.3']);
  assert.equal(d7.action, null);
  assert.equal(L.firstWeekLetter(9, { yesterday: { day: '12-27', plants: 3 } }).facts[0][0], 3);
});

test('meadowPond: the usual spot while it is free, else open ground clear of every bed, else none', () => {
  const clears = (p, b) => b.x >= p.x + p.r + 3 || b.x + b.w <= p.x - p.r - 3 || b.top >= p.y + (p.r + 3) * 0.38 || b.bottom <= p.y - (p.r + 3) * 0.38;
  assert.deepEqual(L.meadowPond(600, 400, 100, []), { x: 105, y: 286, r: 81 });
  const cases = [
    [{ x: 300, top: 120, w: 200, bottom: 200 }],
    [{ x: 20, top: 250, w: 180, bottom: 330 }],
    [{ x: 20, top: 250, w: 180, bottom: 330 }, { x: 400, top: 250, w: 180, bottom: 330 }, { x: 20, top: 340, w: 560, bottom: 400 }],
    [{ x: 0, top: 110, w: 600, bottom: 300 }, { x: 0, top: 320, w: 250, bottom: 400 }, { x: 350, top: 320, w: 250, bottom: 400 }],
  ];
  for (const beds of cases) {
    const p = L.meadowPond(600, 400, 100, beds);
    assert.ok(p && p.r > 0, JSON.stringify(beds));
    assert.ok(beds.every((b) => clears(p, b)), `${JSON.stringify(p)} under ${JSON.stringify(beds)}`);
    assert.ok(p.x - p.r >= 0 && p.x + p.r <= 600 && p.y - p.r * 0.36 >= 100 && p.y + p.r * 0.36 <= 400, 'on the ground');
  }
  assert.equal(L.meadowPond(600, 400, 100, [{ x: 0, top: 90, w: 600, bottom: 400 }]), null);
});

test('farmGuestSpot: 72 % across on its line while no sign is there, else the nearest spot clear of every sign', () => {
  const guest = { w: 30, h: 24 };
  const clear = (p, signs, pad) => signs.every((s) => s.x >= p.x + 15 + pad || s.x + s.w <= p.x - 15 - pad || s.y >= p.y + 24 + pad || s.y + s.h <= p.y - pad);
  // Nothing there, or a sign beside or below the line: the usual spot.
  assert.deepEqual(L.farmGuestSpot(1000, 44, guest, []), { x: 720, y: 44 });
  assert.deepEqual(L.farmGuestSpot(1000, 44, guest, [{ x: 600, y: 44, w: 100, h: 24 }, { x: 680, y: 70, w: 100, h: 24 }], 2), { x: 720, y: 44 });
  const cases = [
    // A sign under the usual spot: the nearest clear spot along the line.
    [[{ x: 680, y: 42, w: 100, h: 24 }], 44],
    // Signs on both sides of the usual spot, with a gap between them.
    [[{ x: 600, y: 40, w: 110, h: 24 }, { x: 740, y: 50, w: 120, h: 24 }, { x: 880, y: 44, w: 100, h: 24 }], 44],
    // A row of signs from edge to edge: a lower line, between that row and the next.
    [[{ x: 0, y: 40, w: 500, h: 24 }, { x: 500, y: 44, w: 500, h: 24 }, { x: 0, y: 110, w: 1000, h: 24 }], null],
  ];
  for (const [signs, y] of cases) {
    const p = L.farmGuestSpot(1000, 44, guest, signs, 2);
    assert.ok(clear(p, signs, 2), `${JSON.stringify(p)} clear of ${JSON.stringify(signs)}`);
    assert.ok(p.x >= 17 && p.x <= 983, 'inside the farm');
    if (y !== null) assert.equal(p.y, y, 'on its line');
    else assert.ok(p.y > 44 && p.y <= 44 + 3 * 28, `a lower line (${p.y})`);
  }
  // The first clear spot along the line is the nearest one.
  assert.deepEqual(L.farmGuestSpot(1000, 44, guest, [{ x: 680, y: 42, w: 100, h: 24 }]), { x: 664, y: 44 });
  // Signs everywhere: the usual spot; a narrow farm keeps the visitor inside.
  assert.deepEqual(L.farmGuestSpot(1000, 44, guest, [{ x: 0, y: 0, w: 1000, h: 400 }]), { x: 720, y: 44 });
  assert.deepEqual(L.farmGuestSpot(40, 44, guest, []), { x: 25, y: 44 });
});

test('farmPackBeds: too small is null; beds never overlap and stay inside', () => {
  assert.equal(L.farmPackBeds([{ n: 3, labelWidth: 40 }], 67, 400, false), null);
  assert.equal(L.farmPackBeds([], 800, 600, false), null);
  const fields = [30, 12, 7, 3, 1].map((n, i) => ({ n, labelWidth: 60, labelHeight: 20, pile: i === 4 }));
  const r = L.farmPackBeds(fields, 900, 600, false);
  assert.ok(r && r.beds.every(Boolean));
  const boxes = r.beds.map((b) => ({ x0: b.x, x1: b.x + b.w, y0: b.y, y1: b.y + b.signH + b.h }));
  for (const b of boxes) assert.ok(b.x0 >= 0 && b.x1 <= 900 && b.y0 >= 0, JSON.stringify(b));
  for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) {
    const a = boxes[i], b = boxes[j];
    assert.ok(a.x1 <= b.x0 || b.x1 <= a.x0 || a.y1 <= b.y0 || b.y1 <= a.y0, `beds ${i} and ${j} overlap`);
  }
  r.beds.forEach((b, i) => assert.equal(b.perRow.reduce((x, y) => x + y, 0), Math.min(fields[i].n, b.n)));
  const crowded = L.farmPackBeds([{ n: 5000, labelWidth: 60 }], 300, 200, false);
  assert.ok(crowded.beds[0].n <= 120, 'a huge field is drawn with a plant cap');
  const many = L.farmPackBeds(Array.from({ length: 40 }, () => ({ n: 2, labelWidth: 50 })), 120, 60, false);
  assert.ok(many.extra > 0, 'fields that fit nowhere make the meadow scroll');
});

test('farmWalkView keeps the bed in front of the camera and centred across', () => {
  const field = L.farmWalkField(12);
  const cam = L.farmWalkView(field, 800, 600, 40);
  const { x0, x1, z0, z1 } = field.box;
  const p = [[x0, z0], [x1, z0], [x0, z1], [x1, z1]].map(([x, z]) => L.farmWalkProject(cam, x, 0, z));
  assert.ok(p.every((q) => q.d >= 0.5));
  const xs = p.map((q) => q.sx);
  assert.ok(Math.abs((Math.max(...xs) + Math.min(...xs)) / 2 - 400) < 1e-6);
  assert.equal(cam.yaw, -0.36);
  assert.equal(cam.F, 800);
});
