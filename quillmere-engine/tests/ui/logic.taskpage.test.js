// The rules of the task page, the memory view and the deploy window.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table } = require('./harness.js');

table('parsePromptUpgrade needs an arrow and two sides', L.parsePromptUpgrade, [
  [['别这么说：「帮我改改」 → 改成这么说：「先列三点」'], { before: '帮我改改', after: '先列三点' }],
  [['旧写法: "修一下" -> 新写法: 先复现再修'], { before: '修一下', after: '先复现再修' }],
  [['原话：随便弄 => 改为：只改 a.ts'], { before: '随便弄', after: '只改 a.ts' }],
  [['下次写清楚目标文件'], null],
  [['别这么说： → 改说：x'], null],
  [['a →  '], null],
  [[null], null],
]);

table('stripListMarker', L.stripListMarker, [
  [['1. 先复现'], '先复现'], [['2、写清范围'], '写清范围'], [['3）跑测试'], '跑测试'], [['- 少发散'], '少发散'], [['• 点'], '点'], [['2026 年'], '2026 年'],
]);

test('reviewTakeaways: own list first, else the summaries; at most three, markers gone', () => {
  assert.deepEqual(L.reviewTakeaways({ human_takeaways: ['1. a', '2. b', '3. c', '4. d'] }), ['a', 'b', 'c']);
  assert.deepEqual(L.reviewTakeaways({ human_takeaways: [], good_summary: '- 好', bad_summary: '', why_good_vs_bad: '* 因为' }), ['好', '因为']);
  assert.deepEqual(L.reviewTakeaways(null), []);
});

test('reviewCandidateCards: the single-card fields make one card with the representative sessions as evidence', () => {
  const detail = {
    representative_sessions: [{ session_id: 's1', event_id: 'e1', quote: 'q1' }, { session_id: 's2', event_id: 'e2', quote: 'q2' }, { session_id: 's3', quote: 'q3' }],
    subtasks: [{ session_id: 'x', verdict_label: 'failed', turning_quote: 't', goal: 'g' }],
  };
  const cards = L.reviewCandidateCards({ playbook_title: 'T', playbook_when: 'W', playbook_do: 'D', playbook_avoid: 'A', playbook_boundary: 'B' }, detail, 'role-1');
  assert.equal(cards.length, 1);
  assert.deepEqual(cards[0], { title: 'T', when_to_use: 'W', do_this: 'D', avoid: 'A', dont_use_when: 'B', workstream: 'role-1', evidence: [{ session_id: 's1', event_id: 'e1', quote_excerpt: 'q1' }, { session_id: 's2', event_id: 'e2', quote_excerpt: 'q2' }] });
  // Without representatives: the first two recovered or failed sessions.
  const subs = [{ session_id: 'a', verdict_label: 'smooth' }, { session_id: 'b', verdict_label: 'bad', turning_point_event_id: 'eb', goal: 'gb' }, { session_id: 'c', verdict_label: 'neutral', turning_quote: 'qc' }, { session_id: 'd', verdict_label: 'failed' }];
  assert.deepEqual(L.reviewEvidence({ subtasks: subs }), [{ session_id: 'b', event_id: 'eb', quote_excerpt: 'gb' }, { session_id: 'c', event_id: null, quote_excerpt: 'qc' }]);
  // The review's own cards win; no title, no card.
  assert.deepEqual(L.reviewCandidateCards({ candidate_cards: [{ title: 'own' }], playbook_title: 'T' }, detail), [{ title: 'own' }]);
  assert.deepEqual(L.reviewCandidateCards({ playbook_title: '  ' }, detail), []);
});

test('skill install: project targets only with a folder; a project target without one installs globally', () => {
  assert.deepEqual(L.skillTargets(false).map((x) => x.key), ['global_claude', 'global_codex']);
  assert.deepEqual(L.skillTargets(true).map((x) => x.label), ['项目 .claude/skills', '项目 .agents/skills', '项目双目录同时装', '全局 ~/.claude/skills', '全局 ~/.agents/skills']);
  assert.deepEqual(L.skillInstallPlan('project_both', '/p'), { target: 'project_both', agent: 'both', scope: 'project', project_dir: '/p' });
  assert.deepEqual(L.skillInstallPlan('project_codex', ''), { target: 'global_claude', agent: 'claude-code', scope: 'global', project_dir: null });
  assert.deepEqual(L.skillInstallPlan('global_codex', '/p'), { target: 'global_codex', agent: 'codex', scope: 'global', project_dir: null });
  assert.equal(L.roughTokens('a'.repeat(33)), 11);
});

table('taskSprite', L.taskSprite, [
  [[{ success_rate_pct: 90, smooth_count: 2 }], 'star'], [[{ success_rate_pct: 90, smooth_count: 1 }], 'crop'],
  [[{ success_rate_pct: null, failed_count: 1 }], 'pest'], [[{ success_rate_pct: 50, failed_count: 1, recovered_count: 1 }], 'pest'],
  [[{ success_rate_pct: 70, failed_count: 1, recovered_count: 2 }], 'crop'], [[{}], 'sprout'],
]);

test('harvestSegments: shares of the four counts; only unknown sessions make one grey segment', () => {
  assert.deepEqual(L.harvestSegments({ unknown_count: 3 }), [{ key: 'unknown', n: 3, pct: 100 }]);
  assert.deepEqual(L.harvestSegments({ smooth_count: 1, failed_count: 2 }), [{ key: 'smooth', n: 1, pct: 33.33 }, { key: 'failed', n: 2, pct: 66.67 }]);
  assert.deepEqual(L.harvestSegments({}), []);
});

table('boardCellHeight: 2 px idle, else √msgs × 2 in [3, 16] (× 3 up to 26 large)', L.boardCellHeight, [
  [[0], 2], [[1], 3], [[16], 8], [[100], 16], [[100, true], 26], [[4, true], 6],
]);
table('boardDeckMinutes: 12 s a card, at least one minute', L.boardDeckMinutes, [[[1], 1], [[5], 1], [[8], 2], [[0], 1]]);

test('memory tabs: cards by status, an unknown filter is the confirmed tab', () => {
  const items = ['confirmed', 'proven', 'candidate', 'archived', 'retired', 'deployed_shadow'].map((status, i) => ({ card: { card_id: 'c' + i, status, body: { title: 't' + i } } }));
  assert.deepEqual(L.memoryDeckCards(items, 'active').map((x) => x.card.card_id), ['c0', 'c1']);
  assert.deepEqual(L.memoryDeckCards(items, 'nope').map((x) => x.card.card_id), ['c0', 'c1']);
  assert.deepEqual(L.memoryTabCounts(items), { active: 2, pending: 1, archived: 2 });
  assert.equal(L.cardBody(items[2]).title, 't2');
});

test('memoryCardSnippet: the lines that are set; the folder line only for a folder-bound card that is not shared', () => {
  const card = { card: { title: 'T', when_to_use: 'W', do_this: 'D', avoid: '', dont_use_when: 'N', scope_key: 'project:/a/b/c' } };
  assert.equal(L.memoryCardSnippet(card, true), '【T】\n- 适用：W\n- 做法：D\n- 别乱用：N\n- 只在：c 文件夹');
  assert.equal(L.memoryCardSnippet(card, false), '【T】\n- 适用：W\n- 做法：D\n- 别乱用：N');
  assert.equal(L.memoryCardSnippet({ card: { title: 'T', scope_key: 'shared:/a/b/c' } }, true), '【T】');
});

test('recallHitTag: a vetoed card names its exclusion terms; else passed or weak with up to five terms', () => {
  assert.deepEqual(L.recallHitTag({ score: 2.345, gate: { passed: true, not_when_vetoed: true, not_when_matched: ['生产', '周五'], matched_terms: ['a'] } }), { label: '不适用', cls: 'tag-warn', score: '2.3', foot: '排除条件：生产、周五' });
  assert.deepEqual(L.recallHitTag({ score: 1, gate: { passed: true, matched_terms: ['a', 'b', 'c', 'd', 'e', 'f'] } }), { label: '命中', cls: 'tag-good', score: '1', foot: '命中：a、b、c、d、e' });
  assert.equal(L.recallHitTag({ gate: {} }).label, '弱相关');
});

test('buildDeployBody: no hashes before a preview, the mode only for the hook, a folder only in the project scope', () => {
  const dm = { target: 'claude_md', scope: 'project', mode: 'on', projectDir: '/p' };
  assert.deepEqual(L.buildDeployBody(dm, 'md', null), { target: 'claude_md', scope: 'project', project_dir: '/p', profile_markdown: 'md' });
  assert.deepEqual(L.buildDeployBody(Object.assign({}, dm, { scope: 'global' }), '', { base_sha: 'b', after_sha: 'a' }), { target: 'claude_md', scope: 'global', project_dir: null, base_sha: 'b', after_sha: 'a' });
  assert.deepEqual(L.buildDeployBody({ target: 'claude_hook', scope: 'global', mode: 'on' }, '', {}), { target: 'claude_hook', scope: 'global', project_dir: null, mode: 'on' });
});

table('diffLineKind: "+++" and "---" are headers, not changes', L.diffLineKind, [
  [['+++ b/CLAUDE.md'], 'head'], [['--- a/CLAUDE.md'], 'head'], [['@@ -1 +1 @@'], 'head'], [['+ new'], 'add'], [['- old'], 'del'], [['  same'], 'ctx'], [[''], 'ctx'],
]);
