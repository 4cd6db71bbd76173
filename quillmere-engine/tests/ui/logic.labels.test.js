// Labels and normalisation of the server's rows: vital flags, quality,
// verdicts, turning quotes, strips, AI texts, task summaries.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table } = require('./harness.js');

table('vitalFlagMeta', L.vitalFlagMeta, [
  [['high'], { tone: 'warn', label: '高于常态' }], [['high', 'neutral'], { tone: 'gold', label: '高于常态' }],
  [['below'], { tone: 'good', label: '低于常态' }], [['below', 'neutral'], { tone: 'muted', label: '低于常态' }],
  [['sample_small'], { tone: 'muted', label: '样本少，不判' }], [['odd'], { tone: 'muted', label: 'odd' }], [[''], { tone: 'muted', label: '—' }],
]);

table('taskQualityLabel', (m, c, i) => { const q = L.taskQualityLabel(m, c, i); return q && q.label; }, [[[9, 0, 0], null], [['x', 0, 0], null], [[10, 1, 0], '一般'], [[20, 0, 0], '较顺'], [[10, 1, 1], '坎坷'], [[20, 1, 0], '一般'], [[21, 1, 0], '较顺']]);

table('normalizeVerdict', L.normalizeVerdict, [[['GOOD'], 'smooth'], [['neutral'], 'recovered'], [['unresolved'], 'failed'], [['ongoing'], 'unknown'], [[null], 'unknown']]);

table('isDistinctTurningQuote', L.isDistinctTurningQuote, [
  [['', 'goal'], false], [['anything', ''], true], [['！？', 'goal'], false],
  [['修复登录测试失败问题', '请帮我修复登录测试失败问题'], false], [['登录测试', '请帮我修复登录测试失败问题'], true],
  [['fix the login', 'please fix the login test'], false], [['fix!', 'please fix the login'], true],
]);

test('mapStripBins', () => {
  const bins = L.mapStripBins('UQx');
  assert.deepEqual(bins.map((b) => [b.kind, b.isIdle, b.height, b.opacity]), [['U', false, 24, 1], ['Q', false, 24, 0.45], ['x', true, 2, 1]]);
  assert.equal(bins[2].tip, '空闲');
});

test('describeAiText', () => {
  assert.deepEqual(L.describeAiText('  '), { status: 'not_generated', text: '', isReady: false, error: null, provider: null });
  assert.equal(L.describeAiText('hi {{n}} {n}', { n: 2 }).text, 'hi 2 {n}');
  assert.equal(L.describeAiText({ status: 'stale', text: 'x' }).isReady, true);
  assert.equal(L.describeAiText({ status: 'error', text: 'x', error: 'e' }).isReady, false);
});

test('normalizeTaskSummary', () => {
  assert.equal(L.normalizeTaskSummary(null), null);
  const t = L.normalizeTaskSummary({ task_id: 'ai-card:1', good_count: 2, neutral_count: 1, bad_count: 1 });
  assert.equal(t.interactive_count, 4);
  assert.equal(t.judged_count, 4);
  assert.equal(t.success_rate_pct, 75);
  assert.equal(t.is_ai_card, true);
  assert.equal(t.is_folderless, false);
  assert.equal(t.task_name, '未命名任务');
  const r = L.normalizeTaskSummary({ task_id: 'role:x' });
  assert.equal(r.success_rate_pct, null);
  assert.equal(r.is_folderless, true);
  // The time and token figures of the report card, under the engine's names
  // or the older ones.
  const k = L.normalizeTaskSummary({ task_id: 'dir:/a', output_tokens_total: 960, output_tokens_median: 330, active_secs_median: 59, tokens_total: 1 });
  assert.deepEqual([k.tokens_total, k.tokens_median, k.active_secs_median, k.token_source], [960, 330, 59, 'usage']);
  const o = L.normalizeTaskSummary({ task_id: 'dir:/a', est_output_tokens: 12, avg_duration_secs: 30 });
  assert.deepEqual([o.tokens_total, o.tokens_median, o.active_secs_median, o.token_source], [12, null, 30, 'estimated']);
});

test('stripPinPlaces: two rows, seven bins apart, kept off the ends', () => {
  const at = (pins, n) => L.stripPinPlaces(pins, n).map((p) => [p.row, p.bin]);
  assert.deepEqual(at([{ bin: 0 }, { bin: 5 }, { bin: 9 }, { bin: 12 }, { bin: 40 }], 60), [[0, 3], [1, 5], [0, 10], [1, 12], [0, 40]]);
  // Both rows full: the row whose last pin lies further left, 7 past it.
  assert.deepEqual(at([{ bin: 10 }, { bin: 11 }, { bin: 12 }, { bin: 13 }], 60), [[0, 10], [1, 11], [0, 17], [1, 18]]);
  // A tie goes to row 0; unsorted pins are placed in bin order.
  assert.deepEqual(at([{ bin: 30 }, { bin: 20 }], 40), [[0, 20], [0, 30]]);
  assert.deepEqual(at([{ bin: 99 }], 20), [[0, 16]], 'at most n − 4');
  const [p] = L.stripPinPlaces([{ bin: 4, msg_index: 3, label: '纠偏', event_id: 'e1' }], 10);
  assert.deepEqual([p.leftPct, p.msg_index, p.label, p.event_id], [45, 3, '纠偏', 'e1']);
  assert.deepEqual(L.stripPinPlaces([{ bin: 2 }], 0), []);
  assert.deepEqual(L.stripPinPlaces(null, 10), []);
});
