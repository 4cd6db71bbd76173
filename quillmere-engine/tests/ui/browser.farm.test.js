// The farm against the real engine over sessions written into the test's
// HOME: one plant per session with its species and tip, fields in both
// cuts, tidying with the placements the store then holds, the harvest deck
// writing the user's verdicts, the drawer's plant row, the AI judge of
// opened plants (its answers are fixtures: this machine has no AI), live
// marks, letters and the panel.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { HOSTILE, HOSTILE_STRINGS, setup, openPage, screenshot, until, eventually } = require('./harness.js');
const { api } = require('./fixtures/transcripts.js');
const { writeFarm } = require('./fixtures/farm.js');

const NOW = Date.now();
let ids = {};
const env = setup({ prepare: async (e) => {
  ids = await writeFarm(e, NOW);
  await api(e, '/api/settings', { ui: { first_week: { start_ms: NOW, read: [] } } });
} });

const opts = (extra) => Object.assign({ clock: new Date(NOW), viewport: { width: 1440, height: 900 } }, extra);
const farm = () => api(env, '/api/farm');
const rowOf = async (id) => (await farm()).sessions.find((s) => s.session_id === id);

// Rewrites the engine's farm answer on its way to the page.
function farmRewrite(edit) {
  return async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname !== '/api/farm') return route.continue();
    const res = await route.fetch();
    const body = await res.json();
    edit(body);
    return route.fulfill({ response: res, body: JSON.stringify(body) });
  };
}

async function ready(page) {
  await page.locator('#fm-stage .fm-plot, #fm-stage .fm-empty').first().waitFor();
}

test('one plant per session, by species, with its tip; fields in the task and the folder cut', async (t) => {
  const agents = { [ids.alpha]: 'codex', [ids.beta]: 'antigravity', [ids.gamma]: 'grok', [ids.delta]: 'cursor' };
  const page = await openPage(t, env, opts({ routes: farmRewrite((b) => { for (const s of b.sessions) if (agents[s.session_id]) s.agent_id = agents[s.session_id]; }) }));
  await ready(page);
  await page.click('[data-fm-k="win"][data-fm-v="30"]');
  const plants = page.locator('#fm-stage .fm-tl[data-fm-sid]');
  assert.equal(await plants.count(), 6 + 1, 'six fixture sessions and the hostile fixture log');
  // No task cards yet: every plant stands in 没归进任务.
  assert.deepEqual(await page.locator('#fm-stage .fm-plot .fm-sign').allTextContents(), ['没归进任务7']);
  const tip = await page.locator(`.fm-tl[data-fm-sid="${ids.gamma}"]`).getAttribute('data-tip');
  assert.ok(tip.startsWith(`仙人掌 · `), tip);
  assert.ok(tip.includes(`「标题 ${HOSTILE_STRINGS[1]}」`), tip);
  // Cursor has no species of its own: a tomato, under its own name in the mix.
  const mix = await page.locator('.fm-mx').evaluateAll((els) => els.map((e) => e.getAttribute('data-tip')));
  assert.deepEqual(mix, ['向日葵＝Antigravity · 1 个会话', '番茄＝Claude Code · 3 个会话', '蓝莓＝Codex · 1 个会话', '仙人掌＝Grok · 1 个会话', '番茄＝Cursor · 1 个会话']);
  // Only painted pixels take the pointer: the plant's own box is not a target.
  assert.equal(await page.locator(`.fm-tl[data-fm-sid="${ids.alpha}"]`).evaluate((el) => getComputedStyle(el).pointerEvents), 'none');
  await screenshot(page, 'farm-overview');
  await page.click('[data-fm-menu]');
  await page.locator('.fm-menu').waitFor();
  await page.click('[data-fm-k="mode"][data-fm-v="folder"]');
  const signs = await page.locator('#fm-stage .fm-plot .fm-sign').allTextContents();
  assert.equal(signs.length, 4);
  assert.ok(signs.includes('app2') && signs.includes('lib2') && signs.includes('docs2'), signs.join());
  assert.equal(await page.locator('[data-fm-menu]').getAttribute('data-tip'), '地块按文件夹分，高矮按句数');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.fm-menu').count(), 0, 'Esc closes the view panel first');
  await screenshot(page, 'farm-folders');
  // 今天 starts at local midnight.
  const midnight = await page.evaluate(() => QuillmereLogic.farmWindowStart(Date.now(), 1));
  const todays = (await farm()).sessions.filter((x) => x.ended_at_ms >= midnight).length;
  await page.click('[data-fm-k="win"][data-fm-v="1"]');
  assert.equal(await plants.count(), todays);
});

test('tidying: kick two, restore them, move two into a new bed, undo; the store holds each placement', async (t) => {
  const page = await openPage(t, env, opts());
  await ready(page);
  await page.click('[data-fm-k="win"][data-fm-v="30"]');
  assert.match(await page.locator('[data-tidy="loose"]').textContent(), /^零散 \d+$/);
  await page.click('[data-tidy="loose"]');
  const box = page.locator('dialog.tidy-box');
  await box.waitFor();
  assert.match(await box.locator('.tidy-head h3').textContent(), /整理田地 · 近 30 天/);
  // The filter hides what it does not match; 全选 ticks only what shows.
  await box.locator('.tidy-q').fill('DOCS');
  assert.equal(await box.locator('.tidy-row').count(), 2);
  await box.locator('[data-tidy-all]').check();
  assert.equal(await box.locator('.tidy-count').textContent(), '已选 2 条');
  await screenshot(page, 'farm-tidy');
  await box.locator('[data-tidy-do="hide"]').click();
  await box.waitFor({ state: 'detached' });
  await page.locator('#toast-msg', { hasText: '已从农场清理 2 条会话' }).waitFor();
  assert.deepEqual((await farm()).places, { [ids.old1]: 'hide', [ids.old2]: 'hide' });
  assert.equal(await page.locator(`.fm-tl[data-fm-sid="${ids.old1}"]`).count(), 0);
  // Restore from the 已清理 tab.
  await page.click('[data-tidy="loose"]');
  await box.locator('[data-tidy-tab="hidden"]').click();
  assert.equal(await box.locator('.tidy-row').count(), 2);
  await box.locator('[data-tidy-all]').check();
  await box.locator('[data-tidy-do="reset"]').click();
  await page.locator('#toast-msg', { hasText: '已恢复 2 条会话' }).waitFor();
  assert.deepEqual((await farm()).places, {});
  // Into a new bed named by the user.
  await page.click('[data-tidy="loose"]');
  await box.locator('.tidy-q').fill('/work/app');
  await box.locator('.tidy-q').fill('');
  await box.locator(`[data-tidy-pick="${ids.alpha}"]`).check();
  await box.locator(`[data-tidy-pick="${ids.beta}"]`).check();
  assert.equal(await box.locator('[data-tidy-do="move"]').isDisabled(), true, 'no field and no name');
  await box.locator('.tidy-name').fill('登录 <b>页</b>');
  assert.equal(await box.locator('[data-tidy-do="move"]').isDisabled(), false);
  await box.locator('[data-tidy-do="move"]').click();
  await page.locator('#toast-msg', { hasText: '已移入田地 2 条会话' }).waitFor();
  const places = (await farm()).places;
  assert.deepEqual(places, { [ids.alpha]: { bed: '登录 <b>页</b>' }, [ids.beta]: { bed: '登录 <b>页</b>' } });
  const signs = await page.locator('#fm-stage .fm-plot .fm-sign').allTextContents();
  assert.ok(signs.includes('登录 <b>页</b>2'), signs.join());
  await screenshot(page, 'farm-bed');
  await page.click('[data-tidy="undo"]');
  await page.locator('#toast-msg', { hasText: '已恢复 2 条会话' }).waitFor();
  assert.deepEqual((await farm()).places, {});
  assert.equal(await page.locator('[data-tidy="undo"]').count(), 0);
});

test('the choice dialog: arrows move the focus, a pick calls back, the backdrop closes it', async (t) => {
  const page = await openPage(t, env, opts());
  await ready(page);
  const picked = await page.evaluate(async () => {
    const anchor = document.querySelector('[data-fm-menu]');
    return new Promise((resolve) => {
      merePick(anchor, '选择田地', ['开垦新田', 'A', 'B'], 1, resolve);
      const d = document.querySelector('dialog.mere-pick');
      d.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
      document.activeElement.click();
    });
  });
  assert.equal(picked, 2);
  assert.equal(await page.locator('dialog.mere-pick').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.hasAttribute('data-fm-menu')), true, 'focus back on the anchor');
});

test('the harvest deck writes the user\'s calls, which the store then holds', async (t) => {
  const page = await openPage(t, env, opts());
  await ready(page);
  const left = Number(await page.locator('.fm-harvest .fm-big').textContent());
  assert.ok(left >= 3, `harvest of ${left}`);
  await page.click('.fm-harvest [data-fm-harvest]');
  const card = page.locator('.fm-mc.fm-rc');
  await card.waitFor();
  assert.match(await card.getAttribute('aria-label'), /^收成：第 1 棵，共 3 棵$/);
  await card.locator('.fm-rc-lines .fm-rc-line').nth(1).waitFor();
  await screenshot(page, 'farm-deck');
  const first = await page.evaluate(() => state.farm.deck.ids[0]);
  const good = await page.evaluate((id) => QuillmereLogic.farmGoodVerdict(state.farm.data.byId[id]), first);
  // A quick second key judges only the card on the table.
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowLeft');
  await page.locator('.fm-mc.fm-rc[aria-label="收成：第 2 棵，共 3 棵"]').waitFor();
  const second = await page.evaluate(() => state.farm.deck.ids[1]);
  await page.keyboard.press('ArrowLeft');
  await page.locator('.fm-mc.fm-rc[aria-label="收成：第 3 棵，共 3 棵"]').waitFor();
  const third = await page.evaluate(() => state.farm.deck.ids[2]);
  await page.keyboard.press('ArrowDown');
  const end = page.locator('.fm-mc.fm-re');
  await end.locator('h3').waitFor();
  assert.equal(await end.locator('h3').textContent(), '这一轮收了 2 棵');
  assert.match(await end.locator('.fm-re-line').textContent(), /^成了 1 · 翻车 1 · 跳过 1$/);
  assert.match(await end.textContent(), /这几棵还没归进哪件事，先点顶上的「AI 整理」。/);
  await screenshot(page, 'farm-deck-end');
  const [r1, r2, r3] = [await rowOf(first), await rowOf(second), await rowOf(third)];
  assert.deepEqual([r1.verdict, r1.verdict_source], [good, 'human']);
  assert.deepEqual([r2.verdict, r2.verdict_source], ['failed', 'human']);
  assert.notEqual(r3.verdict_source, 'human', 'skipped stays as it was');
  assert.equal((await farm()).harvested_at_ms.length, 2);
  // The next round: skipped plants come after the rest; judged ones never.
  await end.locator('[data-fm-next-round]').click();
  await card.waitFor();
  const round = await page.evaluate(() => state.farm.deck.ids);
  assert.ok(!round.includes(first) && !round.includes(second), round.join());
  assert.equal(round[round.length - 1], third);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#fm-modal').isHidden(), true);
  assert.match(await page.locator('.fm-harvest .fm-streak').textContent(), /连续 1 天/);
});

test('a failed call restores the plant and says so; the end card counts it as not recorded', async (t) => {
  const page = await openPage(t, env, opts({ allowStatus: [500], routes: async (route) => {
    if (new URL(route.request().url()).pathname === '/api/session/verdict') return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: '写不进去 ' + HOSTILE }) });
    return route.continue();
  } }));
  await ready(page);
  await page.click('.fm-harvest [data-fm-harvest]');
  await page.locator('.fm-mc.fm-rc').waitFor();
  const [id, n] = await page.evaluate(() => [state.farm.deck.ids[0], state.farm.deck.ids.length]);
  const before = await page.evaluate((x) => state.farm.data.byId[x].outcome, id);
  await page.keyboard.press('ArrowUp');
  await page.locator('#toast-msg', { hasText: '没记上：写不进去 ' + HOSTILE }).waitFor();
  assert.equal(await page.evaluate((x) => state.farm.data.byId[x].outcome, id), before);
  for (let k = 2; k <= n; k++) {
    await page.locator(`.fm-mc.fm-rc[aria-label="收成：第 ${k} 棵，共 ${n} 棵"]`).waitFor();
    await page.keyboard.press('Space');
  }
  const end = page.locator('.fm-mc.fm-re h3');
  await end.waitFor();
  assert.equal(await end.textContent(), '这一轮都没收');
  assert.match(await page.locator('.fm-re-line').textContent(), /1 棵没记上，再收一次/);
});

test('the plant row in the drawer: the call, the facts, live marks and the jump', async (t) => {
  const target = (await farm()).sessions.find((x) => x.verdict_source === 'rule' && x.session_id.startsWith('claude:farm-')).session_id;
  const snapshot = { generated_at_ms: NOW, working_count: 1, needs_input_count: 0, done_count: 0, sessions: [{ session_id: target, agent_id: 'claude-code', agent_label: 'Claude Code', project_name: 'lib', directory: '/work/lib', status: 'working', unread: false }] };
  const page = await openPage(t, env, opts({ desktop: true, routes: async (route) => {
    if (new URL(route.request().url()).pathname === '/api/live/stream') return route.fulfill({ status: 200, contentType: 'text/event-stream', body: `event: snapshot\ndata: ${JSON.stringify(snapshot)}\n\n` });
    return route.continue();
  } }));
  await ready(page);
  await page.locator('#fm-workshop:not([hidden])').waitFor();
  assert.equal(await page.locator('#fm-workshop').textContent(), '进工坊 ›1 工作中');
  const live = page.locator(`.fm-tl.run[data-fm-sid="${target}"]`);
  await live.waitFor();
  assert.match(await live.getAttribute('data-tip'), / · 正在跑$/);
  assert.equal(await live.locator('.fm-now[data-mark="run"]').count(), 1);
  await page.evaluate((id) => farmOpenPlant(id), target);
  const row = page.locator('#drawer-plant');
  await row.locator('.dp-hd').waitFor();
  assert.match(await row.textContent(), /正在跑切过去 →/);
  assert.match(await row.locator('.dp-facts').textContent(), /^\d+ 句 · /);
  // The offline rules are picked: the judge only leaves a note.
  assert.match(await row.textContent(), /在 设置 › AI 订阅 选一个 AI，打开植物时它就会帮你判/);
  await screenshot(page, 'farm-drawer-plant');
  await row.locator('[data-plant-judge="ongoing"]').click();
  await row.locator('[data-plant-judge="ongoing"].on').waitFor();
  assert.match(await row.textContent(), /还在做 · 你判/);
  // The button turns on before the engine has stored the call: read the row once it has.
  let stored = null;
  for (const end = Date.now() + 10000; Date.now() < end; await page.waitForTimeout(50)) {
    stored = await rowOf(target);
    if (stored.verdict_source === 'human') break;
  }
  assert.deepEqual([stored.verdict, stored.verdict_source], ['ongoing', 'human']);
  await row.locator('[data-plant-jump]').click();
  const jumped = (await page.evaluate(() => window.__posted)).filter((m) => m.cmd === 'jumpSession').pop();
  assert.deepEqual(jumped, { cmd: 'jumpSession', session_id: target, agent_id: 'claude-code', agent_label: 'Claude Code', project_name: 'lib', directory: '/work/lib' });
  await page.locator('#toast-msg', { hasText: '正在切去 Claude Code…' }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => state.farm.sel), null, 'closing the drawer un-selects the plant');
});

test('the AI judge of opened plants: one call at a time, a later call takes the queue, the user\'s call wins', async (t) => {
  const calls = [];
  let release;
  const held = new Promise((r) => { release = r; });
  const providers = [{ kind: 'claude_cli', label: 'Claude Code', available: true, detail: '' }, { kind: 'offline_heuristic', label: '离线规则', available: true, detail: '' }];
  await api(env, '/api/settings', { ai_provider: 'claude_cli', confirm_ai: true });
  const page = await openPage(t, env, opts({ routes: async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/api/providers') return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ providers }) });
    if (url.pathname === '/api/farm/judge') {
      const body = route.request().postDataJSON();
      calls.push(body.session_ids);
      if (calls.length === 1) await held;
      const verdicts = body.session_ids.map((id) => ({ session_id: id, label: 'smooth', reason: '说做完了 ' + HOSTILE, score: 80, quote: '引用 ' + HOSTILE, event_id: '' }));
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ verdicts, errors: [], model: 'm', elapsed_ms: 1200 }) });
    }
    return route.continue();
  } }));
  await ready(page);
  await page.click('[data-fm-k="win"][data-fm-v="30"]');
  const rule = await page.evaluate(() => state.farm.data.sessions.filter((p) => p.source === 'rule').map((p) => p.id));
  assert.ok(rule.length >= 3, rule.join());
  const [a, b, c] = rule;
  await page.evaluate(([x, y, z]) => { farmOpenPlant(x); farmOpenPlant(y); farmOpenPlant(z); }, [a, b, c]);
  await eventually(() => calls.length, (n) => n >= 1);
  await page.waitForTimeout(200);  // time for a call too many to show
  assert.deepEqual(calls, [[a]]);
  // The user calls c while the judge still reads: c stays the user's.
  await page.evaluate((z) => farmJudge(z, 'failed'), c);
  release();
  await until(page, ([x, y]) => state.farm.data.byId[x].source === 'llm' && state.farm.data.byId[y].source === 'llm', [a, b]);
  assert.deepEqual(calls, [[a], [b]], 'the two waiting plants went together, minus the one the user called');
  assert.deepEqual(await page.evaluate((z) => [state.farm.data.byId[z].outcome, state.farm.data.byId[z].source], c), ['f', 'human']);
  await page.evaluate((y) => farmOpenPlant(y), b);
  const row = page.locator('#drawer-plant .dp-ai');
  await row.waitFor();
  assert.equal(await row.locator('p').textContent(), '说做完了 ' + HOSTILE);
  assert.match(await row.textContent(), /替你看过这个会话 · 完成度 80/);
  assert.equal(await row.locator('.dp-quote').textContent(), `「引用 ${HOSTILE}」`);
  await screenshot(page, 'farm-ai-row');
  await api(env, '/api/settings', { ai_provider: 'offline_heuristic', confirm_ai: false });
});

test('the mailbox: today\'s letter on demand, read days saved, a click outside puts it away', async (t) => {
  const page = await openPage(t, env, opts());
  await ready(page);
  const box = page.locator('[data-fm-mail]');
  assert.match(await box.textContent(), /^第 1 天的信$/);
  assert.match(await box.getAttribute('class'), /is-new/);
  await box.click();
  const letter = page.locator('.fw-letter');
  await letter.waitFor();
  assert.match(await letter.locator('header b').textContent(), /^开荒$/);
  assert.match(await letter.textContent(), /棵苗一棵是一次会话/);
  assert.match(await letter.locator('.fw-src').textContent(), /^数出来的 · 近 7 天$/);
  await screenshot(page, 'farm-letter');
  const read = await eventually(() => api(env, '/api/settings'), (s) => s.ui.first_week && s.ui.first_week.read.includes(1));
  assert.deepEqual(read.ui.first_week.read, [1]);
  await box.click();
  assert.equal(await letter.count(), 0, 'a click on the mailbox puts it away');
  await box.click();
  await letter.waitFor();
  await page.mouse.click(700, 600);
  assert.equal(await letter.count(), 0, 'a click elsewhere puts it away');
  // Its action goes to the harvest deck.
  await box.click();
  await page.click('.fw-letter [data-fm-letter-go="deck"]');
  await page.locator('.fm-mc.fm-rc').waitFor();
  await page.keyboard.press('Escape');
});

test('a name too long for its sign is cut at a character and ends with an ellipsis', async (t) => {
  const long = 'invoice-tool 推进与维护'.repeat(4) + '😀😀😀';
  const page = await openPage(t, env, opts({ routes: farmRewrite((b) => {
    b.tasks = [{ task_id: 't-long', title: long }];
    b.sessions.slice(0, 4).forEach((s) => { s.task_id = 't-long'; });
  }) }));
  await ready(page);
  await page.click('[data-fm-k="win"][data-fm-v="30"]');
  const check = async (sel) => {
    const sign = page.locator(sel).first();
    await sign.waitFor();
    const { text, count, fits } = await sign.evaluate((el) => ({ text: el.firstChild.data, count: el.querySelector('b').textContent, fits: el.scrollWidth <= el.clientWidth }));
    assert.equal(count, '4');
    assert.ok(text.endsWith('…') && text.length > 5, text);
    assert.ok(long.startsWith(text.slice(0, -1)), `a head of whole characters: ${text}`);
    assert.ok(!/[\uD800-\uDBFF]$/.test(text.slice(0, -1)), 'no half of a character');
    assert.ok(fits, `${sel}: the sign shows all of its text`);
  };
  await check('#fm-stage .fm-plot .fm-sign');
  assert.equal(await page.locator('#fm-stage .fm-plot').first().getAttribute('aria-label'), `${long} · 4 个会话`);
  await page.click('[data-fm-k="view"][data-fm-v="one"]');
  await check('.fm-one-sign');
});

test('the mailbox comes back once a manual scan is over', async (t) => {
  const page = await openPage(t, env, opts());
  await ready(page);
  const box = page.locator('[data-fm-mail]');
  await box.waitFor();
  await page.evaluate(() => window.triggerSync());
  await page.locator('.toast', { hasText: '扫描完成' }).waitFor();
  await box.waitFor();
  assert.match(await box.textContent(), /^第 1 天/);
});

// Every pair of visible controls of the farm that overlap (a control inside
// another is part of it; what a scrolling strip hides does not count).
const overlaps = (page) => page.evaluate(() => {
  const sel = 'button, a[href], summary, input, select, textarea, [role="button"], [tabindex]:not([tabindex="-1"])';
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    for (let p = el.parentElement; p; p = p.parentElement) {
      if (getComputedStyle(p).overflow === 'visible') continue;
      const c = p.getBoundingClientRect();
      box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top), right: Math.min(box.right, c.right), bottom: Math.min(box.bottom, c.bottom) };
    }
    return box;
  };
  const els = [...document.querySelectorAll('#view-today .fm')].flatMap((root) => [...root.querySelectorAll(sel)])
    .filter((el) => el.checkVisibility({ visibilityProperty: true })).map((el) => [el, shown(el)])
    .filter(([, b]) => b.right - b.left > 1 && b.bottom - b.top > 1);
  const name = (el) => (el.getAttribute('aria-label') || el.textContent || el.className).trim().slice(0, 24);
  const out = [];
  for (let i = 0; i < els.length; i++) {
    for (let j = i + 1; j < els.length; j++) {
      const [a, r] = els[i];
      const [b, q] = els[j];
      if (a.contains(b) || b.contains(a)) continue;
      const w = Math.min(r.right, q.right) - Math.max(r.left, q.left);
      const h = Math.min(r.bottom, q.bottom) - Math.max(r.top, q.top);
      if (w > 1 && h > 1) out.push(`${name(a)} × ${name(b)}`);
    }
  }
  return out;
});

test('at phone width the field stands above the panel, at least 300 px wide, and no control covers another', async (t) => {
  const page = await openPage(t, env, opts({ viewport: { width: 390, height: 844 } }));
  await ready(page);
  await page.click('[data-fm-k="win"][data-fm-v="30"]');
  await page.locator('#fm-stage .fm-plot').first().waitFor();
  const box = (sel) => page.locator(sel).evaluate((el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width }; });
  const field = await box('#fm-farm');
  const panel = await box('#fm-panel');
  assert.ok(field.width >= 300, `the field is ${field.width} px wide`);
  assert.ok(panel.top >= field.bottom, 'the panel comes below the field');
  assert.ok(field.right <= 390 && panel.right <= 390, 'nothing runs off the screen');
  await screenshot(page, 'farm-phone');
  assert.deepEqual(await overlaps(page), []);
  await page.click('[data-fm-k="view"][data-fm-v="one"]');
  await page.locator('.fm-one-sign').waitFor();
  await screenshot(page, 'farm-phone-one');
  assert.deepEqual(await overlaps(page), []);
});

test('the farm is drawn again when the window changes size', async (t) => {
  const page = await openPage(t, env, opts());
  await ready(page);
  assert.equal(await page.locator('#fm.is-compact').count(), 0);
  await page.setViewportSize({ width: 900, height: 700 });
  await page.locator('#fm.is-compact #fm-stage .fm-plot').first().waitFor();
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.locator('#fm:not(.is-compact) #fm-stage .fm-plot').first().waitFor();
});

test('the panel: harvest card, month, rank, and a plant opened from the rank', async (t) => {
  const page = await openPage(t, env, opts());
  await ready(page);
  const month = page.locator('.fm-month');
  assert.match(await month.locator('h3').textContent(), /^\d{1,2} 月$/);
  assert.equal(await month.locator('.fm-cal-c.today').count(), 1);
  assert.ok((await month.locator('.fm-cal-c.today svg').count()) === 1, 'today carries the gold stamp: the user judged today');
  const rank = page.locator('.fm-rank');
  assert.match(await rank.locator('.fm-card-h').textContent(), /最高的 5 棵按句数/);
  await rank.locator('[data-fm-rank]').first().click();
  await page.locator('#drawer-plant .dp-hd').waitFor();
  assert.equal(await page.evaluate(() => state.drawerPlant !== ''), true);
});

test('on a farm of many fields the day\'s visitor stands clear of every field sign, also once the field is scrolled', async (t) => {
  // 150 task fields of 1 to 13 plants each, from copies of the fixture sessions.
  const page = await openPage(t, env, opts({ routes: farmRewrite((b) => {
    const base = b.sessions;
    b.tasks = [];
    b.sessions = [];
    for (let i = 0; i < 150; i++) {
      b.tasks.push({ task_id: `t-many-${i}`, title: `任务田 ${i}` });
      for (let j = 0; j <= (i * 7) % 13; j++) b.sessions.push(Object.assign({}, base[(i + j) % base.length], { session_id: `many-${i}-${j}`, task_id: `t-many-${i}` }));
    }
  }) }));
  await ready(page);
  await page.click('[data-fm-k="win"][data-fm-v="30"]');
  await page.locator('#fm-stage .fm-plot').nth(149).waitFor({ state: 'attached' });
  const onSigns = () => page.evaluate(() => {
    const g = document.querySelector('#fm-farm .fm-guest').getBoundingClientRect();
    return [...document.querySelectorAll('#fm-stage .fm-plot .fm-sign')].filter((el) => {
      const s = el.getBoundingClientRect();
      return s.left < g.right && g.left < s.right && s.top < g.bottom && g.top < s.bottom;
    }).map((el) => el.textContent);
  });
  const clear = async (when) => {
    let hit = [];
    for (const end = Date.now() + 10000; Date.now() < end; await page.waitForTimeout(100)) if (!(hit = await onSigns()).length) return;
    assert.fail(`${when}: the visitor stands on ${JSON.stringify(hit)}`);
  };
  await clear('at the top');
  await screenshot(page, 'farm-many-fields-visitor');
  await page.locator('#fm-scroll').evaluate((el) => { el.scrollTop = 173; });
  await clear('scrolled');
});
