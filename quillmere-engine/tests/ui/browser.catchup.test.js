// The home's catch-up strip and sheet (briefs are fixtures: an offline one
// written by the local rules, a failing route, a late answer), the
// attention rows, the contrast subview and the two today drawers.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { HOSTILE, HOSTILE_STRINGS, setup, openPage, screenshot, eventually } = require('./harness.js');
const { api } = require('./fixtures/transcripts.js');

const NOW = Date.now();
const env = setup({ prepare: async (e) => {
  await api(e, '/api/settings', { ui: { first_week: { start_ms: NOW, read: [] } } });
} });

const BRIEF = {
  generated_at_ms: NOW, away_minutes: 0, provider: 'offline_heuristic', model: '', ai_powered: false, fallback_reason: '没选 AI',
  headline: '两件事在等你 ' + HOSTILE_STRINGS[1],
  items: [
    { session_id: 'claude:a', agent_id: 'claude-code', agent_label: 'Claude Code', project_name: 'app', directory: '/work/app', title: '修登录页 ' + HOSTILE_STRINGS[2], state: 'waiting', state_label: '等你拍板', minutes_ago: 3, where_you_left_off: '问你要不要删旧接口', edited_files: ['a.ts', 'b.ts'], memory_hint: '上次删接口前先跑了迁移', suggestions: [{ kind: 'decide', label: '删掉旧接口', why: '它在等你', prompt: '删掉旧接口 ' + HOSTILE }, { kind: 'mystery', label: '别的', why: '', prompt: 'x' }] },
    { session_id: 'codex:b', agent_id: 'Work_Buddy', agent_label: 'WorkBuddy', project_name: 'lib', title: '重构设置页', state: 'ongoing', state_label: '还在推进', minutes_ago: 130, where_you_left_off: '改到第三个文件', edited_files: [], suggestions: [] },
    { session_id: 'x:c', agent_id: 'zed', agent_label: 'zed', project_name: 'z', title: '第三件', state: 'dropped', state_label: '停在半路', minutes_ago: 3000, where_you_left_off: '', edited_files: [], suggestions: [] },
    { session_id: 'x:d', agent_id: 'codex', agent_label: 'Codex', project_name: 'q', title: '第四件', state: 'finished', state_label: '刚才做完', minutes_ago: 0, where_you_left_off: '', edited_files: [], suggestions: [] },
  ],
};

function routes(log, { brief = BRIEF, delayFirst = null, today = null, review = null } = {}) {
  let n = 0;
  return async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const json = (body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
    if (url.pathname === '/api/catchup') {
      log.push(req.postDataJSON());
      n += 1;
      if (n === 1 && delayFirst) { await delayFirst; return json({ brief: Object.assign({}, brief, { headline: '旧的简报' }) }); }
      if (typeof brief === 'function') return brief(json, n);
      return json({ brief: Object.assign({}, brief, { headline: n > 1 ? `第 ${n} 份：${brief.headline}` : brief.headline }) });
    }
    if (url.pathname === '/api/today' && today) return json(today);
    if (url.pathname === '/api/today/review' && review) return review(json, url);
    return route.continue();
  };
}

test('the strip: three items at most, a click opens the sheet on that item', async (t) => {
  const log = [];
  const page = await openPage(t, env, { clock: new Date(NOW), viewport: { width: 1440, height: 900 }, routes: routes(log) });
  const strip = page.locator('#fm-resume .cu-strip');
  await strip.locator('.cu-pill').first().waitFor();
  assert.deepEqual(log[0], { away_minutes: 0, force: false, provider: 'offline_heuristic' });
  assert.equal(await strip.locator('.cu-pill').count(), 3);
  assert.equal(await strip.locator('.cu-pill').first().getAttribute('data-tip'), '问你要不要删旧接口');
  // Logos by agent id, lower-cased, "_" read as "-"; others by their first letter.
  assert.equal(await strip.locator('.cu-pill').nth(0).locator('.ag-logo.ag-claude-code').count(), 1);
  assert.equal(await strip.locator('.cu-pill').nth(1).locator('.cu-letter').textContent(), 'W', '"Work_Buddy" is not a known agent id');
  assert.equal(await strip.locator('.cu-pill').nth(2).locator('.cu-letter').textContent(), 'Z');
  assert.match(await strip.locator('[data-cu-open]').textContent(), /^接续简报 \(4\)$/);
  await screenshot(page, 'catchup-strip');
  await strip.locator('.cu-pill').nth(1).click();
  const sheet = page.locator('#fm-cu-overlay .cu-sheet');
  await sheet.waitFor();
  assert.equal(await sheet.locator('.cu-item.is-focus .cu-title').textContent(), '重构设置页');
  assert.match(await sheet.locator('.cu-item.is-focus').textContent(), /WorkBuddy · lib · 2 小时前/);
  assert.match(await sheet.locator('.cu-foot').textContent(), /本机快速整理/);
  // Esc goes back to the strip; × collapses it.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#fm-cu-overlay').isHidden(), true);
  await page.click('#fm-resume [data-cu-mode="collapsed"]');
  assert.match(await page.locator('#fm-resume .cu-strip.is-collapsed').textContent(), /两件事在等你/);
});

test('the sheet after an absence: the focused item, suggestions copied before the jump, the away threshold', async (t) => {
  const log = [];
  const page = await openPage(t, env, { clock: new Date(NOW), viewport: { width: 1440, height: 900 }, desktop: true, routes: routes(log) });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.locator('#fm-resume .cu-pill').first().waitFor();
  await page.evaluate(() => window.__ihOnReturnedFromAway(12));
  const sheet = page.locator('#fm-cu-overlay .cu-sheet');
  await sheet.waitFor();
  await page.locator('#fm-cu-overlay .cu-sheet-h p', { hasText: '第 2 份' }).waitFor();
  assert.deepEqual(log[1], { away_minutes: 12, force: true, provider: 'offline_heuristic' });
  assert.match(await sheet.locator('h3').textContent(), /^欢迎回来 离开约 12 分钟$/);
  const focus = sheet.locator('.cu-item.is-focus');
  assert.match(await focus.textContent(), /Claude Code · app · 3 分钟前/);
  assert.match(await focus.locator('.cu-files').textContent(), /a\.ts · b\.ts/);
  assert.match(await focus.locator('.cu-hint').textContent(), /经验提醒 上次删接口前先跑了迁移/);
  assert.deepEqual(await focus.locator('.cu-kind').allTextContents(), ['拍板', '建议']);
  assert.equal(await sheet.locator('.cu-item.is-digest').count(), 3);
  assert.match(await sheet.locator('.cu-item.is-digest').nth(2).textContent(), /Codex · q · 刚刚/);
  assert.match(await sheet.locator('.cu-item.is-digest').nth(1).textContent(), /zed · z · 2 天前/);
  await screenshot(page, 'catchup-sheet');
  await focus.locator('[data-cu-sugg="0"]').click();
  await page.locator('#toast-msg', { hasText: '已复制下一步指令，正在切去 Claude Code…' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '删掉旧接口 ' + HOSTILE);
  const jump = (await page.evaluate(() => window.__posted)).filter((m) => m.cmd === 'jumpSession').pop();
  assert.deepEqual(jump, { cmd: 'jumpSession', session_id: 'claude:a', agent_id: 'claude-code', agent_label: 'Claude Code', project_name: 'app', directory: '/work/app' });
  // The away threshold from the sheet's foot.
  await sheet.locator('[data-cu-idle="15"]').click();
  assert.deepEqual((await page.evaluate(() => window.__posted)).filter((m) => m.cmd === 'setReturnIdleMinutes').pop(), { cmd: 'setReturnIdleMinutes', minutes: 15 });
  assert.equal(await sheet.locator('[data-cu-idle][aria-pressed="true"]').textContent(), '15分');
  // A click on the backdrop goes back to the strip and clears the badge.
  await page.mouse.click(10, 890);
  assert.equal(await page.locator('#fm-cu-overlay').isHidden(), true);
  assert.ok((await page.evaluate(() => window.__posted)).some((m) => m.cmd === 'clearReturnBadge'));
});

function gate() {
  let open;
  const shut = new Promise((r) => { open = r; });
  return { shut, open };
}

test('during start-up the strip waits for the first answer: the loading line, never "nothing unfinished"', async (t) => {
  const cases = [
    { name: 'items', brief: BRIEF, after: (strip) => strip.locator('.cu-pill').first().waitFor() },
    { name: 'none', brief: Object.assign({}, BRIEF, { items: [] }), after: (strip) => strip.locator('.cu-body', { hasText: '最近 48 小时暂无未收尾会话' }).waitFor() },
  ];
  const faults = [];
  for (const c of cases) {
    const log = [];
    const today = gate();
    const answer = gate();
    let asked = 0;
    t.after(() => { today.open(); answer.open(); });
    const inner = routes(log, { brief: c.brief });
    // The rest of start-up (and so the first ask) waits for /api/today; the
    // first answer waits for the test.
    const held = async (route) => {
      const at = new URL(route.request().url()).pathname;
      if (at === '/api/today') await today.shut;
      if (at === '/api/catchup') { asked += 1; await answer.shut; }
      return inner(route);
    };
    const page = await openPage(t, env, { clock: new Date(NOW), viewport: { width: 1440, height: 900 }, boot: false, routes: held });
    await page.waitForSelector('#boot-splash', { state: 'detached' });
    const strip = page.locator('#fm-resume .cu-strip');
    await strip.waitFor();
    const line = () => strip.locator('.cu-body').textContent();
    const shown = [['the farm shown, not asked yet', await line()]];
    await screenshot(page, `catchup-start-${c.name}`);
    today.open();
    assert.equal(await eventually(async () => asked, (n) => n >= 1), 1, `${c.name}: asked once start-up went on`);
    shown.push(['asked, no answer yet', await line()]);
    for (const [when, text] of shown) {
      if (!/正在整理最近会话的断点/.test(text)) faults.push(`${c.name}: ${when}: "${text}"`);
    }
    answer.open();
    await c.after(strip);
  }
  assert.deepEqual(faults, []);
});

test('a suggestion whose prompt cannot be copied does not jump', async (t) => {
  const log = [];
  const page = await openPage(t, env, { clock: new Date(NOW), desktop: true, routes: routes(log), init: () => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } });
  } });
  await page.locator('#fm-resume .cu-pill').first().click();
  await page.locator('#fm-cu-overlay .cu-item.is-focus [data-cu-sugg="0"]').click();
  await page.locator('#toast-msg', { hasText: '浏览器限制了剪贴板访问，请手动选中复制' }).waitFor();
  assert.equal((await page.evaluate(() => window.__posted)).filter((m) => m.cmd === 'jumpSession').length, 0);
});

test('two quick refreshes show only the later answer; a failing route shows its error and a retry', async (t) => {
  const log = [];
  let release;
  const held = new Promise((r) => { release = r; });
  const page = await openPage(t, env, { clock: new Date(NOW), routes: routes(log, { delayFirst: held }) });
  await page.evaluate(() => loadCatchupBrief({ force: true }));
  await page.locator('#fm-resume .cu-pill').first().waitFor();
  release();
  await page.waitForTimeout(300);
  await page.click('#fm-resume [data-cu-open]');
  assert.match(await page.locator('#fm-cu-overlay .cu-sheet-h p').textContent(), /^第 2 份/, 'the late first answer is dropped');
  // The engine without the route: its message, and "再试一次" asks again.
  const failing = [];
  const page2 = await openPage(t, env, { clock: new Date(NOW), routes: routes(failing, { brief: (json) => json({ error: '暂时打不开 ' + HOSTILE }, 501) }) });
  await page2.locator('#fm-resume .warn-text').waitFor();
  assert.equal(await page2.locator('#fm-resume .warn-text').textContent(), '暂时打不开 ' + HOSTILE);
  await page2.click('#fm-resume [data-cu-open]');
  await page2.locator('#fm-cu-overlay [data-cu-refresh]').last().click();
  await eventually(() => failing.length, (n) => n >= 3);
  await page2.waitForTimeout(300);  // time for a read too many to show
  assert.equal(failing.length, 3, 'boot, the sheet\'s opening read and the retry');
  assert.equal(failing[2].force, true);
  await screenshot(page2, 'catchup-error');
});

const TODAY = {
  ai_task_cards: [], weekly_harvest: { outcome_xp: 0 }, pending_review_count: 0, detected_agents: [],
  presence: {
    first3: [
      { kind: 'review', title: '一次坎坷 ' + HOSTILE_STRINGS[1], detail: '12-26 和 12-27 的两次会话', link: '#review/claude%3Abad/claude%3Agood' },
      { kind: 'vital', title: '纠偏变多了', detail: '这周每 10 句纠偏 1.2 次', link: '#vitals' },
      { kind: 'other', title: '别的', detail: '', link: '' },
      { kind: 'other', title: '第四条不显示', detail: '', link: '' },
    ],
    facts: { you_h: 3.2, human_msgs: 40, queued_msgs: 5, window_days: 7 },
    daily_bars: [],
  },
  baseline_checkup: {
    agent_cards: [
      { agent_id: 'claude-code', label: 'Claude Code', sessions: 12, msgs: 120, queued_msgs: 8, sample_sufficient: true, corr_count: 9, intr_count: 2, verdict: { status: 'ready', text: '这周顺手 ' + HOSTILE }, vitals: [
        { label: '纠偏', subtitle: '每 10 句', value: 0.75, unit: '', decimals: 2, band_min: 0.2, band_max: 0.9, band_text: '常态 0.2–0.9', flag: 'rough', worse_when: 'up' },
        { label: '插话', subtitle: '占比', value: 7, unit: '%', decimals: 0, band_min: 2, band_max: 6, band_text: '常态 2–6%', flag: 'high', worse_when: 'up' },
        { label: '打断', subtitle: '每 10 句', value: null, unit: '', decimals: 2, band_min: null, band_max: null, band_text: '', flag: 'not_recorded' },
      ] },
      { agent_id: 'codex', label: 'Codex', sessions: 2, msgs: 12, queued_msgs: 0, sample_sufficient: false, vitals: [] },
    ],
  },
  featured_contrast: null,
};

const side = (id, label) => ({ session_id: id, title: label + ' ' + HOSTILE_STRINGS[2], quality_class: label === '坎坷' ? 'bad' : 'good', quality_label: label, agent_id: 'claude-code', start_label: '12-26 10:00', end_label: '12-26 11:00', display_dir: '~/app', human_msgs: 30, queued_msgs: 2, corr_count: 4, intr_count: 1, tool_calls: 50, tool_errors: 3, span_hours: 1, strip: 'UUCTTA', pins: [] });
const PAIR = { headline: '对照 ' + HOSTILE_STRINGS[1], subtitle: '', caveat: '', bad: side('claude:bad', '坎坷'), good: side('claude:good', '较顺'), analysis: { status: 'not_generated' } };

test('attention rows, the contrast they open (and its fallback), and the two drawers', async (t) => {
  let reviewFails = false;
  const page = await openPage(t, env, { clock: new Date(NOW), viewport: { width: 1440, height: 900 }, allowStatus: [500], routes: routes([], {
    today: Object.assign({}, TODAY, { featured_contrast: PAIR }),
    review: (json, url) => (reviewFails ? json({ error: '对照读不出 ' + HOSTILE }, 500) : json({ contrast: Object.assign({}, PAIR, { headline: `${url.searchParams.get('bad')} vs ${url.searchParams.get('good')}` }) })),
  }) });
  const att = page.locator('.fm-panel .fm-att');
  await att.locator('.fm-att-row').first().waitFor();
  assert.equal(await att.locator('.fm-att-row').count(), 3);
  const review = att.locator('[data-open-contrast-bad]');
  assert.deepEqual([await review.getAttribute('data-open-contrast-bad'), await review.getAttribute('data-open-contrast-good')], ['claude:bad', 'claude:good']);
  assert.equal(await att.locator('.fm-att-row').nth(1).locator('[data-open-vitals]').textContent(), '看体检');
  await review.click();
  await page.locator('#view-today .contrast-review').waitFor();
  assert.match(await page.locator('#view-today .contrast-review h3').textContent(), /^claude:bad vs claude:good/);
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '农场›轨迹对照复盘');
  await screenshot(page, 'today-contrast');
  await page.click('[data-close-today-contrast]');
  await att.locator('.fm-att-row').first().waitFor();
  // A failed read falls back to the featured pair, with a toast.
  reviewFails = true;
  await att.locator('[data-open-contrast-bad]').click();
  await page.locator('#toast-msg', { hasText: '加载对照轨迹失败：对照读不出 ' + HOSTILE }).waitFor();
  assert.match(await page.locator('#view-today .contrast-review h3').textContent(), /^对照 /);
  await page.keyboard.press('Escape');
  await att.locator('.fm-att-row').first().waitFor();
  // The checkup drawer.
  await att.locator('.fm-att-links [data-open-vitals]').click();
  const body = page.locator('#drawer-body');
  await body.locator('.vt-col').first().waitFor();
  assert.equal(await page.locator('#drawer-title').textContent(), '工具协作体检');
  assert.equal(await page.locator('#drawer-sub').textContent(), '每个 Agent 看 4 项，和你自己过去 4 周比');
  assert.equal(await body.locator('.vt-col').count(), 1, 'Codex has too few lines to judge');
  assert.match(await body.locator('.vt-col header').textContent(), /Claude Code12 个会话 · 120 句（插话 8）/);
  assert.equal(await body.locator('.vt-verdict').textContent(), 'AI 这周顺手 ' + HOSTILE);
  assert.deepEqual(await body.locator('.vt-value').allTextContents(), ['0.75', '7%']);
  assert.deepEqual(await body.locator('.vt-flag').allTextContents(), ['粗估', '高于常态']);
  assert.equal(await body.locator('.vt-track').first().getAttribute('data-tip'), '纠偏：本周 0.75；常态 0.2–0.9');
  assert.match(await body.locator('.vt-missing').textContent(), /Claude Code 的日志不记录打断，这里只列有实测依据的几项。/);
  assert.match(await body.locator('.vt-low').textContent(), /Codex（本周 2 个会话、12 句，不到 50 句先不判）/);
  await screenshot(page, 'today-vitals');
  await page.keyboard.press('Escape');
  await page.evaluate(() => openTodayAttentionDrawer());
  await page.locator('#drawer-body .fm-att-row').first().waitFor();
  assert.equal(await page.locator('#drawer-title').textContent(), '需要你看一眼');
  assert.equal(await page.locator('#drawer-sub').textContent(), '按固定规则挑出，最多 3 条');
});

test('a checkup where every agent has too few lines still shows every agent', async (t) => {
  const cards = TODAY.baseline_checkup.agent_cards.map((c) => Object.assign({}, c, { sample_sufficient: false }));
  const page = await openPage(t, env, { clock: new Date(NOW), routes: routes([], { today: Object.assign({}, TODAY, { baseline_checkup: { agent_cards: cards } }) }) });
  await page.locator('.fm-panel .fm-att').waitFor();
  await page.evaluate(() => openTodayVitalsDrawer());
  await page.locator('#drawer-body .vt-col').first().waitFor();
  assert.equal(await page.locator('#drawer-body .vt-col').count(), 2);
  assert.equal(await page.locator('#drawer-body .vt-low').count(), 0);
});
