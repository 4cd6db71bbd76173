// The task board rules.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table } = require('./harness.js');

const task = (o) => Object.assign({ task_id: 't', title: 'T', settings: {}, idle_days: 1, you_week_min: 0, last_judged: [] }, o);

table('boardDuration', L.boardDuration, [[[0], '0 分钟'], [[59.4], '59 分钟'], [[90], '1.5 小时'], [[600], '10 小时'], [[-3], '0 分钟']]);

test('boardSuggest: energy by idle days, stuck after two failures', () => {
  assert.deepEqual(L.boardSuggest(task({ idle_days: 3, you_week_min: 90 })).energy, { key: 'side', reason: '这周你在场约 1.5 小时' });
  assert.deepEqual(L.boardSuggest(task({ idle_days: 4 })).energy, { key: 'fridge', reason: '4 天没动了' });
  assert.deepEqual(L.boardSuggest(task({ idle_days: null })).energy, { key: 'fridge', reason: '最近没动' });
  assert.equal(L.boardSuggest(task({ last_judged: ['failed', 'failed'] })).posture.key, 'stuck');
  assert.equal(L.boardSuggest(task({ last_judged: ['failed', 'smooth'] })).posture, undefined);
  assert.equal(L.boardSuggest(task({ ai_status: 'done' })).stage.key, 'done');
});

test('boardAsk: missing answers, conflicts and the acknowledged signature', () => {
  assert.equal(L.boardAsk(task({ settings: { energy: 'main' } })), true);
  assert.equal(L.boardAsk(task({ settings: { energy: 'side' } })), false);
  const agreed = task({ settings: { energy: 'main', stage: 'halfway', posture: 'building' } });
  assert.equal(L.boardAsk(agreed), false);
  const stuck = task({ settings: { energy: 'main', stage: 'halfway', posture: 'building' }, last_judged: ['failed', 'failed'] });
  assert.equal(L.boardAsk(stuck), true);
  stuck.settings.ack_sig = 'posture:stuck';
  assert.equal(L.boardAsk(stuck), false);
});

test('boardGroups, boardPickWrites and boardDeck', () => {
  const a = task({ task_id: 'a', settings: { energy: 'main' }, you_week_min: 5 });
  const b = task({ task_id: 'b', settings: { energy: 'main' }, you_week_min: 50 });
  const c = task({ task_id: 'c', settings: { energy: 'side' } });
  const d = task({ task_id: 'd', settings: { stage: 'done', energy: 'main' } });
  const e = task({ task_id: 'e', idle_days: 9, review: { cards: [{ saved: true }, {}] } });
  assert.deepEqual(L.boardGroups([a, b, c, d, e]).map((g) => [g.key, g.tasks.map((t) => t.task_id)]), [['main', ['b', 'a']], ['side', ['c']], ['fridge', ['e']], ['done', ['d']]]);
  assert.deepEqual(L.boardPickWrites([a, b, c, e], ['b', 'e']), [{ task_id: 'a', energy: '' }, { task_id: 'e', energy: 'main' }]);
  assert.deepEqual(L.boardDeck([a, b, c, d, e], true).map((x) => [x.kind, x.task_id, x.index]), [['pick', undefined, undefined], ['align', 'b', undefined], ['align', 'a', undefined], ['lesson', 'e', 1]]);
});

test('boardDayEntries lists a session on its last day only', () => {
  const days = [
    { date: '2026-12-21', sessions: [{ session_id: 's1' }] },
    { date: '2026-12-23', sessions: [{ session_id: 's1' }, { session_id: 's2' }] },
  ];
  const e = L.boardDayEntries(days);
  assert.deepEqual(e.map((d) => [d.date, d.ended.map((s) => s.session_id), d.carried]), [['2026-12-23', ['s1', 's2'], 0], ['2026-12-21', [], 1]]);
});

test('boardDayWord, boardShiftDay and boardStrip', () => {
  assert.equal(L.boardShiftDay('2026-03-01', -1), '2026-02-28');
  assert.equal(L.boardDayWord('2026-12-28', '2026-12-28'), '今天');
  assert.equal(L.boardDayWord('2026-12-27', '2026-12-28'), '昨天');
  assert.equal(L.boardDayWord('2026-12-25', '2026-12-28'), '周五');
  const s = L.boardStrip({ days: [{ date: '2026-12-27', msgs: 3 }, { date: '2026-12-28', msgs: 20 }] }, '2026-12-28', 3);
  assert.deepEqual(s.map((c) => c.quality), ['none', 'few', 'good']);
});

test('boardHandoff holds only the user answers', () => {
  const t = task({ title: 'X', settings: { stage: 'done', energy: 'main', posture: 'stuck' }, summary: 'S', days: [{ date: '2026-12-27', sessions: [{ last_line: 'a' }, { last_line: 'b' }, { last_line: 'c' }] }], lessons: [{ title: 'L', do_this: 'D', avoid: 'A' }], folders: ['f1', 'f2'] });
  const h = L.boardHandoff(t, '12-27');
  assert.ok(!h.includes('最重要'));
  assert.ok(h.startsWith('# 交接本：X\n做到哪了：已收官\n现在：卡住了，帮我破局。请先别打补丁'));
  assert.ok(h.includes('现在到哪了（12-27 整理）：S'));
  assert.ok(h.includes('## 最近 Agent 交代的\n- 12-27：c\n- 12-27：b'));
  assert.ok(h.includes('- L：D（别这样：A）'));
  assert.ok(h.endsWith('常在这些目录：f1、f2'));
});
