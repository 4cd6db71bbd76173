// The live HUD page's rules: the row sets, texts and times of a row, the
// whip's charge, its local nudges, the meal reminder, the tone table and
// the sound context that sleeps between sounds.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table } = require('./harness.js');

test('hudSets sorts the snapshot into waiting, working, fresh and finished rows', () => {
  const snap = { sessions: [
    { session_id: 'w', status: 'working' },
    { session_id: 'n', status: 'needs_input' },
    { session_id: 'd1', status: 'done', unread: true, status_since_ms: 200, notify_seq: 3 },
    { session_id: 'd2', status: 'done', unread: true, status_since_ms: 300, notify_seq: 5 },
    { session_id: 'old', status: 'done', unread: true, status_since_ms: 50, notify_seq: 6 },
    { session_id: 'read', status: 'done', unread: false, status_since_ms: 300 },
    { session_id: 'i', status: 'idle' },
  ] };
  const s = L.hudSets(snap, 100, [3, 5, 6]);
  const ids = (rows) => rows.map((r) => r.session_id);
  assert.deepEqual(ids(s.waiting), ['n']);
  assert.deepEqual(ids(s.working), ['w']);
  assert.deepEqual(ids(s.doneUnread), ['d1', 'd2']);
  assert.deepEqual(ids(s.justDone), ['d2', 'd1'], 'highest sequence first; a done row from before recentSince is not fresh');
  assert.deepEqual(ids(s.finished), ['d1', 'd2', 'old', 'read', 'i']);
  assert.deepEqual(ids(s.all), ['n', 'w', 'd1', 'd2']);
  assert.deepEqual(ids(s.active), ['n', 'w']);
  assert.deepEqual(L.hudSets(null, 0, null).all, []);
});

table('hudHeadline', L.hudHeadline, [
  [[{ detail: '<LOCAL_PATH>  修好   登录页' }], '修好 登录页'],
  [[{ detail: 'fix <LOCAL_PATH> bug' }], 'fix <LOCAL_PATH> bug'],
  [[{ detail: '<LOCAL_PATH>', project_name: 'shop' }], 'shop'],
  [[{ edited_files: ['/a/b/page.tsx'] }], 'page.tsx'],
  [[{ agent_label: 'Codex' }], 'Codex'],
  [[{}], '本地会话'],
]);

table('hudShellShort', L.hudShellShort, [
  [['跑 cd /w/app && CI=1 npm test'], '跑 npm'],
  [['跑 cd x; /usr/bin/pytest -q'], '跑 pytest'],
  [['跑 FOO=1'], '跑命令'],
  [['读 a.py'], '读 a.py'],
]);

table('hudActivity', L.hudActivity, [
  [[{ status: 'needs_input', current_tool: 'Bash' }], '需要你确认或输入 · Bash'],
  [[{ status: 'needs_input', summary: '要删 build 吗' }], '要删 build 吗'],
  [[{ status: 'working', todo_step: '写测试', recent_actions: ['读 a'] }], '写测试'],
  [[{ status: 'working', recent_actions: ['读 a.py', '继续处理', '跑 cd /w && npm run build', '正在使用工具'] }], '读 a.py › 跑 npm'],
  [[{ status: 'working', summary: '继续处理', project_name: 'shop' }], 'shop'],
  [[{ status: 'done', summary: '改好了' }], '改好了'],
]);

test('hudSubtitle leaves out what the headline already says', () => {
  assert.equal(L.hudSubtitle({ agent_label: 'Claude Code', project_name: 'shop', detail: '修登录', status: 'working', todo_step: '写测试' }), 'Claude Code · shop · 写测试');
  assert.equal(L.hudSubtitle({ agent_label: 'Claude Code', project_name: 'shop', status: 'done' }), 'Claude Code');
  assert.equal(L.hudSubtitle({ project_name: 'shop', detail: 'x', status: 'done' }), 'Coding Agent · shop');
});

test('hudTime reads like a stopwatch', () => {
  const now = 10_000_000;
  assert.equal(L.hudSpan(65_000), '1:05');
  assert.equal(L.hudSpan(3_725_000), '1:02:05');
  assert.equal(L.hudTime({ status: 'working', turn_started_ms: now - 65_000 }, now), '已跑 1:05');
  assert.equal(L.hudTime({ status: 'working', status_since_ms: now - 5_000 }, now), '至少 0:05');
  assert.equal(L.hudTime({ status: 'needs_input', status_since_ms: now - 125_000 }, now), '等你 2:05');
  assert.equal(L.hudTime({ status: 'done', turn_started_ms: now - 90_000, updated_at_ms: now - 30_000 }, now), '用时 1:00');
  assert.equal(L.hudTime({ status: 'idle', updated_at_ms: now - 20_000 }, now), '刚刚');
  assert.equal(L.hudTime({ status: 'idle', updated_at_ms: now - 7 * 60_000 }, now), '7 分钟前');
  assert.equal(L.hudTime({ status: 'idle', updated_at_ms: now - 130 * 60_000 }, now), '2 小时前');
});

table('hudCharge', L.hudCharge, [
  [[0], { pct: 8, level: 1, lit: 1 }],
  [[399], { pct: 33, level: 1, lit: 3 }],
  [[400], { pct: 33, level: 2, lit: 3 }],
  [[700], { pct: 58, level: 2, lit: 5 }],
  [[1000], { pct: 83, level: 2, lit: 6 }],
  [[1001], { pct: 83, level: 3, lit: 7 }],
  [[5000], { pct: 100, level: 3, lit: 8 }],
]);

test('hudWhipTemplate: three levels, the cue only for a real activity', () => {
  assert.equal(L.hudWhipTemplate(1, '修登录', '跑 npm'), '先停一下核对「修登录」的验收标准（当前卡在「跑 npm」），确认关键边界都查过了再继续下一步。');
  assert.equal(L.hudWhipTemplate(2, '', '继续处理'), '别在「当前任务」上继续绕圈了！立刻给出最小可验证改动并跑完实测，把验证结果直接贴出来。');
  assert.equal(L.hudWhipTemplate(3, '修登录', '修登录'), '停手！立刻收束「修登录」——别再空转或交半成品，按硬要求一次改干净并跑通完整验收，没拿到真实通过结果前别报完工！');
  const long = 'a'.repeat(60);
  assert.ok(L.hudWhipTemplate(1, 't', long).includes(`「${'a'.repeat(44)}」）`));
});

table('hudMeal', L.hudMeal, [
  [[2, 2, 2], { dismissed: 2, show: false }],
  [[2, 2, 3], { dismissed: 0, show: true }],
  [[3, 2, 0], { dismissed: 0, show: false }],
  [[3, 3, 1], { dismissed: 3, show: true }],
  [[0, 0, 4], { dismissed: 0, show: true }],
]);

table('hudDailyPending', L.hudDailyPending, [
  [[{ pending_count: 4, meal_return: { pending_count: 9, latest_case_id: 'c9' } }], { count: 4, caseId: 'c9' }],
  [[{ meal_return: { pending_count: 2 } }], { count: 2, caseId: '' }],
  [[{ counts: { pending: 5 } }], { count: 5, caseId: '' }],
  [[{ encounters: [{ status: 'done', id: 'a' }, { user_decision: 'pending', case_id: 'b' }, { status: 'unreviewed', id: 'c' }] }], { count: 2, caseId: 'b' }],
  [[null], { count: 0, caseId: '' }],
]);

test('the tone table is the one the page plays', () => {
  assert.deepEqual(Object.keys(L.HUD_TONES), ['charge1', 'charge2', 'charge3', 'whip1', 'whip2', 'whip3']);
  assert.deepEqual(L.HUD_TONES.whip3[0], ['snap', 2600, 0, 62, 0.105]);
  assert.deepEqual(L.HUD_TONES.whip1[2], ['sine', 640, 25, 60, 0.038]);
});

test('audioKeeper: the context sleeps once its last sound has ended and wakes for the next, a sleep not yet taken included', async () => {
  const calls = [];
  // Like a real context, its state changes a moment after it is asked to.
  const ctx = {
    state: 'running',
    suspend() { calls.push('suspend'); return Promise.resolve().then(() => { this.state = 'suspended'; }); },
    resume() { calls.push('resume'); return Promise.resolve().then(() => { this.state = 'running'; }); },
  };
  let made = 0;
  const keeper = L.audioKeeper(() => { made++; return ctx; });
  const [a, b, c] = [{}, {}, {}];
  assert.equal(keeper.wake(), ctx);
  keeper.ends(a);
  keeper.ends(b);
  a.onended();
  assert.deepEqual(calls, [], 'one sound still plays');
  b.onended();
  assert.deepEqual(calls, ['suspend']);
  // The next sound comes before the sleep took hold: it wakes the context.
  assert.equal(keeper.wake(), ctx);
  assert.deepEqual(calls, ['suspend', 'resume']);
  await new Promise((r) => setImmediate(r));
  assert.equal(ctx.state, 'running');
  // A loop holds it awake between its notes.
  keeper.ends(c);
  const release = keeper.hold();
  c.onended();
  assert.deepEqual(calls, ['suspend', 'resume']);
  release();
  release();
  assert.deepEqual(calls, ['suspend', 'resume', 'suspend'], 'one sleep for one release');
  assert.equal(made, 1, 'one context for every sound');
  assert.equal(L.audioKeeper(() => { throw new Error('no device'); }).wake(), null);
  assert.equal(L.audioKeeper(null).wake(), null);
});
