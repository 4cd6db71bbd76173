// The logic module's rules, one table per rule, under node's own test runner.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const L = require(path.join(__dirname, '../../ui/logic.js'));

function table(name, fn, cases) {
  test(name, () => {
    for (const [args, want] of cases) assert.deepEqual(fn(...args), want, `${name}(${JSON.stringify(args)})`);
  });
}

const at = (s) => new Date(s).getTime();

table('fmtBytes', L.fmtBytes, [[[0], '0 KB'], [[undefined], '0 KB'], [[-5], '0 KB'], [[1536], '2 KB'], [[1048576], '1.00 MB'], [[5 * 1048576 + 1], '5.00 MB']]);
table('fmtTokens', L.fmtTokens, [[[0], '0'], [[999], '999'], [[1000], '1.0k'], [[9999], '10.0k'], [[10000], '10k'], [[1500000], '1.5M']]);
table('fmtSecs', L.fmtSecs, [[[0], '--'], [[null], '--'], [[59.4], '59 秒'], [[59.6], '1 分'], [[90], '1 分 30 秒'], [[660], '11 分'], [[119.6], '2 分'], [[3660], '1 时 1 分'], [[7199], '2 时'], [[3599.6], '1 时']]);
table('fmtRelativeMins', L.fmtRelativeMins, [[[0, 1e6], '尚未刷新'], [[2e6, 1e6], '刚刚'], [[1e6, 1e6 + 59999], '刚刚'], [[1e6, 1e6 + 60000 * 59], '59 分钟前'], [[1e6, 1e6 + 3600000 * 23.9], '23 小时前'], [[1e6, 1e6 + 86400000 * 3], '3 天前']]);
table('escHtml covers both quote kinds', L.escHtml, [[[`<a href="x" title='y'>&`], '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;'], [[null], ''], [[undefined], '']]);
table('fmt1', L.fmt1, [[[2.0], '2'], [[2.25], '2.3'], [[-2.25], '-2.3'], [[0.04], '0']]);
table('fmtHours and fmtSpan', (h, span) => (span ? L.fmtSpan(h) : L.fmtHours(h)), [[[NaN], '0 h'], [[0.05], '<0.1 h'], [[1.25], '1.3 h'], [[47.9, true], '47.9 h'], [[48, true], '2 天']]);
table('trunc counts characters', L.trunc, [[['  abcdef  ', 4], 'abc…'], [['abcd', 4], 'abcd'], [['😀😀😀😀😀', 3], '😀😀…'], [['abc', 1], 'a'], [['abc', 0], '']]);
table('fillPlaceholders', L.fillPlaceholders, [[['{n} 次 {m}', { n: 3 }], '3 次 {m}'], [['{n}', null], '{n}'], [['{n}', { n: null }], '{n}'], [['{toString}', {}], '{toString}']]);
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
table('pickProvider', L.pickProvider, [
  [[[{ kind: 'codex_cli', available: false }], 'codex_cli'], 'offline_heuristic'],
  [[[{ kind: 'codex_cli', available: true }], 'codex_cli'], 'codex_cli'],
  [[[], 'claude_cli'], 'offline_heuristic'],
]);
table('writtenByAi', L.writtenByAi, [[['claude_cli'], true], [['gemini_api'], true], [['offline_heuristic'], false], [['made_up'], false], [['toString'], false]]);
table('compareDecisions', (p) => { try { return L.compareDecisions(p); } catch (e) { return e.message; } }, [
  [[{ before: { choice: 'ask', action: 'a', check: 'c' }, after: { choice: 'ask', action: 'b', check: 'd' } }], '两次都选择先澄清'],
  [[{ before: { choice: 'inspect', action: 'a', check: 'c' }, after: { choice: 'deliver', action: 'b', check: 'd' } }], '第一步从「核查」变为「交付」'],
  [[{ before: { choice: 'ask', action: ' ', check: 'c' }, after: { choice: 'ask', action: 'b', check: 'd' } }], '缺少完整的两次决策，请重试。'],
]);
table('memoryScope', L.memoryScope, [[['project:/home/u/app/'], { folder: 'app', shared: false }], [['shared:/x/lib'], { folder: 'lib', shared: true }], [['global:/x'], { folder: '', shared: false }], [['shared:'], { folder: '', shared: false }]]);
table('memoryReachLabel', L.memoryReachLabel, [[[{ hook_mode: 'on', agents_md_installed: true }], '已同步给 Claude Code、Codex'], [[{ hook_mode: 'shadow' }], '存在本机，还没同步给 Agent']]);

test('mapStripBins', () => {
  const bins = L.mapStripBins('UQx');
  assert.deepEqual(bins.map((b) => [b.kind, b.isIdle, b.height, b.opacity]), [['U', false, 24, 1], ['Q', false, 24, 0.45], ['x', true, 2, 1]]);
  assert.equal(bins[2].tip, '空闲');
});

test('describeAiText', () => {
  assert.deepEqual(L.describeAiText('  '), { status: 'not_generated', text: '', isReady: false, error: null, provider: null });
  assert.equal(L.describeAiText('hi {n}', { n: 2 }).text, 'hi 2');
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
});

test('stepSpring settles at exactly the target', () => {
  let s = { value: 0, velocity: 0, settled: false };
  for (let i = 0; i < 400 && !s.settled; i++) s = L.stepSpring(s.value, s.velocity, 100);
  assert.deepEqual(s, { value: 100, velocity: 0, settled: true });
  assert.ok(Math.abs(L.projectMomentum(1000) - 499) < 1e-6);
  assert.equal(L.rubberband(0, 100), 0);
});

test('mascotSvg draws one path per colour and caches', () => {
  const svg = L.mascotSvg('nope');
  assert.equal(svg, L.mascotSvg('farmer'));
  assert.equal((svg.match(/<path /g) || []).length, Object.keys(L.mascotPixels.farmer.palette).length);
  for (const k of Object.keys(L.mascotPixels)) {
    assert.equal(L.mascotPixels[k].rows.length, 20);
    for (const row of L.mascotPixels[k].rows) assert.equal(row.length, 20, k);
  }
});

// ---------- board ----------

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

// ---------- workshop ----------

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

// ---------- farm ----------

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
