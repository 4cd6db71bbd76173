// Settings and first-run rules: the away threshold, the key detail line,
// test results, the agents found, the first-week day jump and read list,
// and what the first run found.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table, at } = require('./harness.js');

const DAY = 86400000;

table('idleMinutes', L.idleMinutes, [
  [[0], 0], [[5], 5], [[10], 10], [[15], 15],
  [[7], 10], [['5'], 5], [[''], 10], [[null], 10], [[-5], 10], [['15 '], 15], [[true], 10],
]);

table('keyDetail masks anything shaped like a key', L.keyDetail, [
  [['gpt-4o-mini'], 'gpt-4o-mini'],
  [['claude-3-5-sonnet-20241022'], 'claude-3-5-sonnet-20241022'],
  [['gemini-2.5-pro'], 'gemini-2.5-pro'],
  [['sk-proj-abc'], '••••'],
  [['model sk-ant-api03-x_y-z x'], 'model •••• x'],
  [['AIzaSyA1234567890abcdef'], '••••'],
  [['k abcdefghij0123456789abcdef'], 'k ••••'],
  [['aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'], 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'],
  [[null], ''],
]);

test('aiTestResult cuts the reply to 20 characters and the error to its first line', () => {
  assert.deepEqual(L.aiTestResult({ ok: true, reply: '一二三四五六七八九十一二三四五六七八九十多', elapsed_ms: 1234 }), { ok: true, reply: '一二三四五六七八九十一二三四五六七八九…', error: '', ms: 1234 });
  const e = L.aiTestResult({ ok: false, error: 'x'.repeat(200) + '\nsecond' });
  assert.equal(e.error.length, 120);
  assert.equal(L.aiTestResult({ ok: false, error: 'a\nb' }).error, 'a');
  assert.deepEqual(L.aiTestResult(null, '连不上本机服务，稍后再试'), { ok: false, reply: '', error: '连不上本机服务，稍后再试', ms: 0 });
});

test('detectedAgents: records or pairs, most first; the overview as fallback', () => {
  const today = { detected_agents: [{ agent_id: 'codex', label: 'Codex', sessions: 2 }, { agent_id: 'claude-code', session_count: 9 }, ['grok', 1]] };
  assert.deepEqual(L.detectedAgents(today, null).map((a) => [a.id, a.n]), [['claude-code', 9], ['codex', 2], ['grok', 1]]);
  assert.deepEqual(L.detectedAgents({ detected_agents: [] }, { agent_counts: [['cursor', 3]] }), [{ id: 'cursor', label: '', n: 3 }]);
  assert.deepEqual(L.detectedAgents(null, null), []);
});

test('firstWeekJump makes today that day of the first week', () => {
  const now = at('2026-12-28T10:00:00+08:00');
  assert.deepEqual(L.firstWeekJump(3, now), { start_ms: now - 2 * DAY, read: [3] });
  assert.equal(L.firstWeekDay(L.firstWeekJump(3, now).start_ms, now), 3);
  assert.equal(L.firstWeekDay(L.firstWeekJump(8, now).start_ms, now), 8);
  assert.deepEqual(L.firstWeekJump(99, now).read, [8]);
});

table('firstWeekRead keeps the first seven days and only the newest later day', L.firstWeekRead, [
  [[[], 1], [1]],
  [[[1, 2], 2], [1, 2]],
  [[[3, 1], 2], [1, 2, 3]],
  [[[1, 2, 3, 4, 5, 6, 7, 8], 9], [1, 2, 3, 4, 5, 6, 7, 9]],
  [[[1, 9, 8], 10], [1, 10]],
  [[null, 0], []],
]);

test('welcomeFound: 7 days when they hold plants, else 30, else 7; agents most first', () => {
  const now = at('2026-12-28T10:00:00+08:00');
  const p = (agent, daysAgo) => ({ agent, endedAt: now - daysAgo * DAY });
  const week = L.welcomeFound([p('codex', 1), p('claude-code', 2), p('claude-code', 3), p('grok', 20)], now);
  assert.equal(week.win, 7);
  assert.equal(week.plants.length, 3);
  assert.deepEqual(week.agents, [{ agent: 'claude-code', n: 2 }, { agent: 'codex', n: 1 }]);
  const month = L.welcomeFound([p('grok', 20), p('codex', 40)], now);
  assert.equal(month.win, 30);
  assert.deepEqual(month.agents, [{ agent: 'grok', n: 1 }]);
  assert.deepEqual(L.welcomeFound([p('codex', 40)], now), { win: 7, plants: [], agents: [] });
});
