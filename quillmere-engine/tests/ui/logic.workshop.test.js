// The task workshop rules.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table } = require('./harness.js');

table('workshopStatus', (s) => L.workshopStatus(s), [[[{ status: 'idle', phase: 'finished' }], 'done'], [[{ status: 'idle', phase: 'stopped' }], 'stopped'], [[{ status: 'working' }], 'working']]);

table('workshopActivity', (s, c) => L.workshopActivity(s, c).label, [
  [[{ status: 'working' }, false], '连接中断，等待更新'],
  [[{ status: 'working', summary: '继续处理', todo_step: '写测试' }, true], '写测试'],
  [[{ status: 'working', summary: '' }, true], '正在处理'],
  [[{ status: 'done', summary: '跑 pytest' }, true], '正在运行命令'],
  [[{ status: 'done', summary: '读 a.py' }, true], '正在读取 a.py'],
  [[{ status: 'done', summary: '' }, true], '最近动作'],
]);

table('workshopPlan', L.workshopPlan, [[[{ todo_total: 3, todo_done: 1 }], { done: 1, total: 3 }], [[{ todo_total: 3, todo_done: 4 }], null], [[{ todo_total: 0, todo_done: 0 }], null], [[{ todo_total: 2.5, todo_done: 1 }], null]]);

test('workshopTiming', () => {
  const now = 1e9;
  assert.equal(L.workshopTiming({ status: 'working', turn_started_ms: now - 400 }, true, now), '本轮 不到 1 秒');
  assert.equal(L.workshopTiming({ status: 'working', status_since_ms: now - 90000 }, true, now), '已工作至少 1 分 30 秒');
  assert.equal(L.workshopTiming({ status: 'needs_input', status_since_ms: now - 5000 }, true, now), '已等 5 秒');
  assert.equal(L.workshopTiming({ status: 'idle', phase: 'finished', turn_started_ms: now - 60000, updated_at_ms: now - 30000 }, true, now), '用时 30 秒');
  assert.equal(L.workshopTiming({ status: 'idle', updated_at_ms: now - 120000 }, true, now), '2 分钟前更新');
  assert.equal(L.workshopTiming({ status: 'idle' }, true, now), '');
});

table('workshopEdge', (x, g, n, l) => L.workshopEdge(x, g, n, l), [[[10, 1, 3], { x: 325, group: 0 }], [[330, 1, 3], { x: 20, group: 2 }], [[330, 2, 3], { x: 325, group: 2 }], [[10, 1, 3, true], { x: 20, group: 1 }], [[100, 0, 1], { x: 100, group: 0 }]]);

test('workshopMerge, workshopCanNudge, workshopDraft, workshopLayout', () => {
  assert.deepEqual(L.workshopMerge([{ message_key: 'a', v: 1 }, { message_key: 'b' }], [{ message_key: 'a', v: 2 }, { message_key: 'c' }]).map((r) => [r.message_key, r.v]), [['a', 2], ['b', undefined], ['c', undefined]]);
  assert.equal(L.workshopCanNudge({ status: 'working', turn_started_ms: 5 }, 5), true);
  assert.equal(L.workshopCanNudge({ status: 'working', turn_started_ms: 6 }, 5), false);
  assert.equal(L.workshopCanNudge({ status: 'working', summary: '快完成了…' }, 0), false);
  assert.ok(L.workshopDraft({ phase: 'testing' }).startsWith('刚才的运行结果'));
  assert.deepEqual(L.workshopLayout(690, 397, 2), { scale: 2, width: 690, height: 794, unit: 1 });
});

test('workshopText renders only the safe subset', () => {
  const user = L.workshopText({ role: 'user', text: '<b>x</b>' });
  assert.equal(user, '&lt;b&gt;x&lt;/b&gt;');
  const a = L.workshopText({ role: 'assistant', text: 'see <img src=x onerror=alert(1)> [doc](javascript:alert(1)) ![p](http://x/p.png) **b**' });
  assert.ok(!/<img|<a /.test(a), a);
  assert.ok(a.includes('doc（javascript:alert(1)）'));
  assert.ok(a.includes('<strong>b</strong>'));
  const md = L.workshopText({ role: 'assistant', text: '## T\n```\n<x>\n```\n| a | b |\n|---|:---:|\n| 1 | 2 |\n3. one\n4. two\n> q\n---' });
  assert.ok(md.includes('<h4>T</h4>'));
  assert.ok(md.includes('<pre><code>&lt;x&gt;</code></pre>'));
  assert.ok(md.includes('<div class="wk-table"><table><thead><tr><th>a</th><th>b</th>'));
  assert.ok(md.includes('<ol start="3"><li>one</li><li>two</li></ol>'));
  assert.ok(md.includes('<blockquote>q</blockquote><hr>'));
});
