// The review run end to end: a transcript of a recovered thread read by the
// engine's ingest, the fake claude on the engine's PATH answering the
// review, and the page running it from an empty notebook, revealing the new
// case and keeping it, after which the reminder is a memory card.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, openPage, screenshot } = require('./harness.js');
const { api, ingest } = require('./fixtures/transcripts.js');

const FAKE_CLAUDE = path.join(__dirname, '../../../core-miner/tests/fakes/fieldguide/claude');
const NOW = Date.now();

// What the fake claude answers to the review prompt: a recovered thread
// whose packet reads E1 the ask, E2 the first test run, E3 its failure, E4
// the fix, E5 the second run, E6 its pass, E7 the agent's words.
const ANSWER = JSON.stringify({
  worth_reviewing: true, skip_reason: '',
  case: {
    task_title: '修复登录按钮', decision: { text: '看到测试失败后改查登录逻辑', source: 'E3' }, open_goals: [],
    did_well: '改对登录逻辑', did_wrong: '先改错了样式文件', rule_summary: '改按钮前先跑失败的测试',
    slots: { when: '按钮失效', do: '先跑失败测试再改', avoid: '', except: '纯样式问题' },
    outcome: 'recovered', result: '登录测试通过', refs: { result: ['E6'], did_well: ['E4'], did_wrong: ['E3'], rule: ['E1'] },
    target_skill: '前端排错', skill_diff: '',
  },
  specimen_flavor: { species_bio: '', encounter_caption: '记下一次排错' },
});

// A Claude Code transcript of that thread, ended an hour ago.
function writeThread(home) {
  const id = 'fg-run-1';
  const cwd = '/work/app';
  let t = NOW - 3600000 - 60000;
  let n = 0;
  const lines = [];
  const base = (type) => ({ type, sessionId: id, cwd, timestamp: new Date((t += 1000)).toISOString() });
  const tool = (name, input, result, isError) => {
    const tid = 't' + ++n;
    lines.push(Object.assign(base('assistant'), { message: { id: 'm' + n, role: 'assistant', content: [{ type: 'tool_use', id: tid, name, input }] } }));
    lines.push(Object.assign(base('user'), { message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: tid, content: result, is_error: !!isError }] } }));
  };
  lines.push(Object.assign(base('user'), { message: { role: 'user', content: '请修复登录按钮' } }));
  tool('Bash', { command: 'npm test -- login' }, 'FAIL src/login.test.ts\nExit code: 1', true);
  tool('Edit', { file_path: '/work/app/src/login.ts', old_string: 'a', new_string: 'b' }, 'ok');
  tool('Bash', { command: 'npm test -- login' }, 'PASS src/login.test.ts\nExit code: 0');
  lines.push(Object.assign(base('assistant'), { message: { id: 'm' + ++n, role: 'assistant', content: [{ type: 'text', text: '已修复并跑通测试' }] } }));
  const folder = path.join(home, '.claude', 'projects', '-work-app');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, id + '.jsonl'), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

const env = setup({
  beforeStart: (home) => {
    fs.mkdirSync(path.join(home, 'bin'), { recursive: true });
    fs.copyFileSync(FAKE_CLAUDE, path.join(home, 'bin', 'claude'));
    fs.chmodSync(path.join(home, 'bin', 'claude'), 0o755);
    fs.writeFileSync(path.join(home, 'review-answer.txt'), '好的，复盘如下：\n' + ANSWER);
  },
  engineEnv: (home) => ({ PATH: `${home}/bin:/usr/bin:/bin`, FAKE_LOG: path.join(home, 'fake-log'), FAKE_REVIEW_ANSWER: path.join(home, 'review-answer.txt') }),
  prepare: async (e) => {
    writeThread(e.home);
    await ingest(e);
    await api(e, '/api/settings', { ai_provider: 'claude_cli', confirm_ai: true, ui: { first_week: { at: 1 } } });
  },
});

test('a user runs the daily review, keeps the new case and finds its reminder in memory', async (t) => {
  const page = await openPage(t, env, { clock: null, viewport: { width: 1440, height: 900 }, missingOk: ['/assets/fieldguide/'] });
  await page.click('.nav-item[data-view="fieldguide"]');
  await page.locator('.fg-empty').waitFor();
  assert.equal(await page.locator('.fg-empty h3').textContent(), '近 1 天暂无复盘线索');
  await screenshot(page, 'fieldguide-run-empty');
  await page.click('[data-fg-run-review]');
  await page.locator('.fg-queue-row').first().waitFor({ timeout: 60000 });
  await page.locator('#toast-msg', { hasText: '新增 1 条复盘' }).waitFor();
  assert.equal(await page.locator('.fg-queue-row').count(), 1);
  assert.equal(await page.locator('.fg-entry-title').textContent(), '修复登录按钮');
  assert.equal(await page.locator('.fg-main-sentence').textContent(), '改按钮前先跑失败的测试');
  // The citations of the review reach the details drawer.
  await page.click('[data-fg-toggle-evidence]');
  assert.ok(await page.locator('.fg-drawer .fg-cite').count() >= 1);
  assert.equal(await page.locator('.fg-drawer .tag').first().textContent(), '已修正');
  assert.equal(await page.locator('.fg-drawer .fg-field.is-good .fg-field-label').textContent(), '怎么修正');
  await screenshot(page, 'fieldguide-run-new-case');
  await page.click('.fg-foot [data-fg-reveal]');
  await page.locator('.fg-found').waitFor();
  await page.click('.fg-foot [data-fg-decide="keep"]');
  await page.locator('.fg-queue-state', { hasText: '已记着' }).waitFor();
  const cards = JSON.stringify(await api(env, '/api/playbooks'));
  assert.ok(cards.includes('改按钮前先跑失败的测试'), 'the kept reminder is a memory card');
  await screenshot(page, 'fieldguide-run-kept');
  await page.click('[data-fg-subview="atlas"]');
  await page.locator('.fg-card.is-collected').first().waitFor();
  assert.equal(await page.locator('.fg-card.is-collected').count(), 1);
  await screenshot(page, 'fieldguide-run-atlas');
});
