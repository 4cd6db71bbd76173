// Memory and review display: decisions, scopes, reach, review cases and
// summary sections.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table } = require('./harness.js');

table('compareDecisions', (p) => { try { return L.compareDecisions(p); } catch (e) { return e.message; } }, [
  [[{ before: { choice: 'ask', action: 'a', check: 'c' }, after: { choice: 'ask', action: 'b', check: 'd' } }], '两次都选择先澄清'],
  [[{ before: { choice: 'inspect', action: 'a', check: 'c' }, after: { choice: 'deliver', action: 'b', check: 'd' } }], '第一步从「核查」变为「交付」'],
  [[{ before: { choice: 'ask', action: ' ', check: 'c' }, after: { choice: 'ask', action: 'b', check: 'd' } }], '缺少完整的两次决策，请重试。'],
]);

table('memoryScope', L.memoryScope, [[['project:/home/u/app/'], { folder: 'app', shared: false }], [['shared:/x/lib'], { folder: 'lib', shared: true }], [['global:/x'], { folder: '', shared: false }], [['shared:'], { folder: '', shared: false }]]);

table('memoryReachLabel', L.memoryReachLabel, [[[{ hook_mode: 'on', agents_md_installed: true }], '已同步给 Claude Code、Codex'], [[{ hook_mode: 'shadow' }], '存在本机，还没同步给 Agent']]);

test('reviewFields cites evidence once and labels outcomes', () => {
  const r = L.reviewFields({
    facts: {
      outcome: 'success',
      evidence: [
        { session_id: 's', event_id: 1, role: 'user', text: 'do x', ts_ms: 10, claims: ['did_well'] },
        { session_id: 's', event_id: 1, role: 'user', text: 'dup', claims: [] },
        { session_id: 's', event_id: 2, role: 'error', text: 'boom', ts_ms: 20, claims: ['result', 'did_wrong'] },
      ],
      decision: { text: 'D', evidence: [{ session_id: 's', event_id: 2 }] },
      open_goals: [{ text: 'G', evidence: [{ session_id: 's', event_id: 1 }] }, { text: 'H', evidence: [{ session_id: 's', event_id: 2 }] }],
    },
    playbook_card_id: null,
  });
  assert.deepEqual(r.citations.map((c) => c.label), ['用户原话 · 做法、待确认', '报错 · 结果、走偏、判断依据']);
  assert.equal(r.decision, 'D');
  assert.deepEqual(r.open_goals, ['G']);
  assert.equal(r.outcome_label, '局部已验证');
  assert.equal(r.scenario, 'do x');
});

test('memorySections keeps a citation only when its ids agree', () => {
  const md = [
    'ignored', '## User Profile', '### 身份', '- 写 C++', "## What's in Memory", '### Older Memory Topics', '- 旧话题', '  续行',
    '### 2026-12-01', '- rollout_summaries/abc.md — 修了登录；thread_id=abc', '- rollout_summaries/abc.md: 冒名 thread_id=xyz', '## General Tips',
  ].join('\n');
  const s = L.memorySections(md);
  assert.deepEqual(s.map((x) => x.kind), ['profile', 'work']);
  assert.deepEqual(s[0].lines, [{ text: '身份', heading: true }, { text: '写 C++', heading: false }]);
  assert.deepEqual(s[1].lines[0], { text: '旧话题\n续行', title: '早期记忆', date: '' });
  assert.deepEqual(s[1].lines[1], { citation: { id: 'abc', text: '修了登录' }, title: '早期记忆', date: '2026-12-01' });
  assert.equal(s[1].lines[2].citation, undefined);
});
