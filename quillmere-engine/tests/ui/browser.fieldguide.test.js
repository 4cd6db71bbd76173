// The field guide against the real engine over review cases written into
// its store: the notebook's queue, reveal, every decision and undo with what
// the store then holds, the atlas with its filters and a specimen modal
// (missing plates drawn as our placeholder), the trace list, the settings
// pane's round trip, and the same-question simulation through the fake
// claude on the engine's PATH.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { HOSTILE, setup, openPage, screenshot, until } = require('./harness.js');
const { api, writeClaudeSession, ingest } = require('./fixtures/transcripts.js');
const { writeCases, sqlite } = require('./fixtures/fieldguide.js');
const { AUDIO_INIT, audioSettles } = require('./fixtures/audio.js');

const FAKE_CLAUDE = path.join(__dirname, '../../../core-miner/tests/fakes/fieldguide/claude');
const NOW = Date.now();
const H = 3600000;

const CASES = [
  {
    case_id: 'fx-ladybug', species_key: 'ladybug', biome: 'meadow', task_title: '修好登录页的样式', session_id: 'claude:fg-alpha',
    rule_summary: '改完样式先跑 `npm test` 再交付', did_wrong: '没跑测试就说改好了', did_well: '最后补跑了测试',
    evidence_text: '用户说：先跑一下测试，再告诉我结果', created_at: NOW - 1 * H, size_val: 8.3,
  },
  {
    case_id: 'fx/slash', species_key: 'littleowl', biome: 'creek', task_title: `深夜排错 ${HOSTILE}`, agent: 'codex',
    rule_summary: `遇到报错先读日志 ${HOSTILE}`, did_wrong: HOSTILE, evidence_kind: 'user_quote', evidence_text: `「${HOSTILE}」`,
    slots: { except: '日志为空时直接问用户' }, created_at: NOW - 2 * H,
  },
  { case_id: 'fx-sparrow', species_key: 'sparrow', biome: 'canopy', task_title: '写周报', rule_summary: '先列提纲', created_at: NOW - 3 * H },
  { case_id: 'fx-unknown', species_key: 'no-such-species', biome: 'volcano', task_title: '未知物种', rule_summary: '', did_well: '', created_at: NOW - 4 * H, size_val: null },
  {
    case_id: 'fx-kept-old', species_key: 'kingfisher', biome: 'creek', task_title: '旧的长会话', rule_summary: '长会话每小时存一次档',
    user_decision: 'keep', created_at: NOW - 30 * H,
  },
  {
    case_id: 'fx-kept-beta', species_key: 'butterfly', biome: 'meadow', task_title: '给上传加重试', session_id: 'claude:fg-beta', rule_summary: '重试要有上限',
    user_decision: 'keep', created_at: NOW - 20 * H,
  },
];

const env = setup({
  beforeStart: (home) => {
    fs.mkdirSync(path.join(home, 'bin'), { recursive: true });
    fs.copyFileSync(FAKE_CLAUDE, path.join(home, 'bin', 'claude'));
    fs.chmodSync(path.join(home, 'bin', 'claude'), 0o755);
  },
  engineEnv: (home) => ({ PATH: `${home}/bin:/usr/bin:/bin`, FAKE_LOG: path.join(home, 'fake-log') }),
  prepare: async (e) => {
    writeClaudeSession(e.home, { id: 'fg-alpha', dir: '/work/app', startMs: NOW - 2 * H, steps: [['user', '修好登录页'], ['tools', 'Edit', 2], ['say', '改好了']] });
    writeClaudeSession(e.home, { id: 'fg-beta', dir: '/work/app', startMs: NOW - 21 * H, steps: [['user', '给上传加重试'], ['tools', 'Edit', 1], ['say', '加好了']] });
    await ingest(e);
    writeCases(e, CASES, NOW);
    await api(e, '/api/settings', { ui: { first_week: { at: 1 } } });
  },
});

// Plates are disk-only pictures and this disk has none.
const opts = (extra) => Object.assign({ clock: new Date(NOW), viewport: { width: 1440, height: 900 }, missingOk: ['/assets/fieldguide/'] }, extra);
const row = (id) => sqlite(env, `SELECT c.user_decision, c.release_reason, c.playbook_card_id IS NOT NULL, e.revealed, e.status, c.rule_summary FROM review_cases c JOIN specimen_encounters e USING (case_id) WHERE case_id = '${id.replace(/'/g, "''")}';`).trim().split('|');

async function untilRow(id, want, ms = 30000) {
  let got;
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    got = row(id);
    if (want.every((w, i) => w === undefined || got[i] === w)) return got;
  }
  assert.fail(`store row of ${id}: ${got.join('|')}, wanted ${want.join('|')}`);
}

async function openGuide(page) {
  await page.click('.nav-item[data-view="fieldguide"]');
  await page.locator('#view-fieldguide .fg-root').waitFor();
  await page.locator('#view-fieldguide .fg-queue-row').first().waitFor();
}
const toast = (page) => page.locator('#toast-msg');
// Waits for the toast to say `text` (a toast replaces the one before).
const says = async (page, text) => {
  await toast(page).filter({ hasText: text }).waitFor();
  assert.equal(await toast(page).textContent(), text);
};
const select = (page, id) => page.click(`[data-fg-select-case="${id}"]`);
// The toast stands clear of the run button and every other primary control.
async function toastCoversNothing(page) {
  await page.locator('[data-fg-run-review]').waitFor();
  const hits = await page.evaluate(() => {
    const t = document.getElementById('toast').getBoundingClientRect();
    return [...document.querySelectorAll('.btn-primary, [data-fg-run-review]')].filter((el) => el.offsetParent && !el.closest('#toast')).map((el) => [el.textContent.trim(), el.getBoundingClientRect()])
      .filter(([, r]) => r.width && r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom).map(([name]) => name);
  });
  assert.deepEqual(hits, [], 'controls under the toast');
}

test('the daily review: the queue, reveal, each decision and undo, and what the store holds', async (t) => {
  const page = await openPage(t, env, opts({ reducedMotion: 'no-preference' }));
  await openGuide(page);
  const rows = page.locator('.fg-queue-row');
  assert.equal(await rows.count(), 6);
  // Pending cases first, then the decided ones, newest first within each.
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.fgSelectCase)), ['fx-ladybug', 'fx/slash', 'fx-sparrow', 'fx-unknown', 'fx-kept-beta', 'fx-kept-old']);
  assert.equal(await page.locator('#nav-fieldguide-count').textContent(), '4');
  assert.equal(await page.locator('.fg-queue-head .muted').textContent(), '待处理 4 条');
  assert.deepEqual(await page.locator('.fg-queue-state').allTextContents(), ['待定格', '待定格', '待定格', '待定格', '已收录', '已收录']);
  // Hidden: binoculars in the queue, the capture button, the hidden caption.
  assert.equal(await page.locator('.fg-vf').getAttribute('aria-label'), '定格向阳花坡的身影');
  assert.equal(await page.locator('.fg-found').count(), 0);
  assert.equal(await page.locator('.fg-main-sentence code.fg-inline-code').textContent(), 'npm test');
  await page.waitForTimeout(300);
  await screenshot(page, 'fieldguide-notebook-hidden');

  // Reveal with the capture button: the store marks it at once.
  await page.click('.fg-foot [data-fg-reveal="fx-ladybug"]');
  await page.locator('.fg-found').waitFor();
  await says(page, '定格成功！「眼斑瓢虫 · Anatis ocellata」已记录尺寸');
  await toastCoversNothing(page);
  assert.equal((await untilRow('fx-ladybug', ['pending', '', '0', '1', 'pending']))[3], '1');
  assert.deepEqual(await page.locator('.fg-foot button').allTextContents(), ['不用', '只收图鉴', '行，记着']);
  // No plate on disk: the placeholder sprite stands, never a broken picture.
  await until(page, () => !document.querySelector('.fg-found .fg-plate-img'));
  assert.ok(await page.locator('.fg-found .fg-plate-ph svg').isVisible());
  await screenshot(page, 'fieldguide-notebook-revealed');

  // Keep with an edited reminder: a card, the edited rule, the score pop.
  await page.click('[data-fg-toggle-evidence="fx-ladybug"]');
  await page.click('[data-fg-start-edit="fx-ladybug"]');
  assert.equal(await page.locator('#fg-next-edit-box').inputValue(), '改完样式先跑 npm test 再交付');
  await page.locator('#fg-next-edit-box').fill('改完样式先跑 `npm test`，贴出结果再交付');
  await page.click('[data-fg-save-edit="fx-ladybug"]');
  await page.locator('.fg-xp-pop').waitFor();
  assert.equal(await page.locator('.fg-xp-pop').textContent(), '+30 博物值', 'a new species of rarity 1');
  await says(page, '盖章绑定！「眼斑瓢虫」⇄「修好登录页的样式」已收录');
  const kept = await untilRow('fx-ladybug', ['keep', '', '1', '1', 'keep']);
  assert.equal(kept[5], '改完样式先跑 `npm test`，贴出结果再交付');
  // The card is in memory.
  const cards = await api(env, '/api/playbooks');
  assert.ok(JSON.stringify(cards).includes('贴出结果再交付'), 'the kept reminder is a memory card');
  await page.locator('.fg-queue-row[data-fg-select-case="fx-ladybug"] .fg-queue-state', { hasText: '已记着' }).waitFor();
  await screenshot(page, 'fieldguide-notebook-kept');

  // Undo returns it to pending (still revealed) and drops the card's link.
  await page.click('.fg-foot [data-fg-decide="undo"]');
  await says(page, '已撤回本次决定，可重新定夺');
  await untilRow('fx-ladybug', ['pending', '', '0', '1', 'pending']);
  await page.locator('.fg-foot [data-fg-decide="collect"]').waitFor();

  // Enter collects a revealed pending case: kept without a card.
  await page.locator('.fg-entry-title').click();
  await page.keyboard.press('Enter');
  await untilRow('fx-ladybug', ['keep', '', '0', '1', 'keep']);
  await page.locator('.fg-queue-row[data-fg-select-case="fx-ladybug"] .fg-queue-state', { hasText: '已收录' }).waitFor();

  // A case id with a slash is encoded into the paths; a hidden case can be
  // let go directly, with the notebook's reason.
  await select(page, 'fx/slash');
  await page.click('.fg-foot [data-fg-decide="skip"]');
  await says(page, '已放飞「纵纹腹小鸮」（记为偶发情况）');
  await untilRow('fx/slash', ['skip', 'occasional', '0', '1', 'released']);
  await page.locator('.fg-queue-row[data-fg-select-case="fx/slash"] .fg-queue-state', { hasText: '已放飞' }).waitFor();
  assert.equal(await page.locator('.fg-vf').getAttribute('aria-label'), '翻看「纵纹腹小鸮」的标本档案');
  // Space reveals the selected hidden case.
  await select(page, 'fx-sparrow');
  await page.locator('.fg-entry-title').click();
  await page.keyboard.press(' ');
  await untilRow('fx-sparrow', ['pending', '', '0', '1', 'pending']);
  // ArrowRight steps forward and wraps at the end.
  const order = await rows.evaluateAll((els) => els.map((e) => e.dataset.fgSelectCase));
  const at = order.indexOf(await page.locator('.fg-queue-row[aria-selected="true"]').getAttribute('data-fg-select-case'));
  await page.locator('.fg-entry-title').click();
  for (let i = 0; i < order.length - 1; i++) await page.keyboard.press('ArrowRight');
  assert.equal(await page.locator('.fg-queue-row[aria-selected="true"]').getAttribute('data-fg-select-case'), order[(at + order.length - 1) % order.length]);
  assert.equal(await page.locator('#nav-fieldguide-count').textContent(), '2');
});

test('an unknown species is the ladybug at its midpoint, in its own biome; a failed reveal hides it again', async (t) => {
  const routes = async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.endsWith('/reveal') && url.pathname.includes('fx-unknown')) return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: '磁盘满了' }) });
    return route.continue();
  };
  const page = await openPage(t, env, opts({ routes, allowStatus: [500] }));
  await openGuide(page);
  await select(page, 'fx-unknown');
  assert.equal(await page.locator('.fg-vf').getAttribute('aria-label'), '定格向阳花坡的身影');
  const enc = await page.evaluate(() => QuillmereFieldGuide._state.dailyEncounters.find((e) => e.case_id === 'fx-unknown'));
  assert.equal(enc.species_key, 'ladybug');
  assert.equal(enc.biome, 'meadow');
  await page.click('.fg-foot [data-fg-reveal="fx-unknown"]');
  await says(page, '定格同步失败。磁盘满了');
  await toastCoversNothing(page);
  await page.locator('.fg-foot [data-fg-reveal="fx-unknown"]').waitFor();
  assert.equal(await page.locator('.fg-found').count(), 0);
  assert.equal(row('fx-unknown')[3], '0');
});

test('the guide\'s sound context sleeps once a sound has ended and wakes for the next', async (t) => {
  // A reveal that fails plays its sound and changes nothing, so it can be made again.
  const routes = async (route) => {
    if (new URL(route.request().url()).pathname.endsWith('/reveal')) return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: '磁盘满了' }) });
    return route.continue();
  };
  const page = await openPage(t, env, opts({ routes, allowStatus: [500], init: AUDIO_INIT }));
  await openGuide(page);
  await select(page, 'fx-unknown');
  for (const want of ['running suspended', 'running suspended running suspended']) {
    await page.click('.fg-foot [data-fg-reveal="fx-unknown"]');
    await says(page, '定格同步失败。磁盘满了');
    await audioSettles(page, want);
  }
});

test('the atlas: twelve species, the filters, a collected card and its specimen modal with safe links', async (t) => {
  const page = await openPage(t, env, opts());
  await openGuide(page);
  await page.click('[data-fg-subview="atlas"]');
  const cards = page.locator('.fg-card');
  assert.equal(await cards.count(), 12);
  const collected = await page.locator('.fg-card.is-collected').evaluateAll((els) => els.map((e) => e.dataset.fgSpecies));
  const engineCollected = (await api(env, '/api/fieldguide/atlas')).species.filter((x) => x.collected).map((x) => x.key);
  assert.ok(collected.includes('kingfisher'), collected.join());
  assert.deepEqual(collected.slice().sort(), engineCollected.sort());
  // Collected first, then by number.
  const order = await cards.evaluateAll((els) => els.map((e) => e.classList.contains('is-collected')));
  assert.deepEqual(order, order.slice().sort((a, b) => b - a));
  assert.equal(await page.locator('.fg-atlas-bar > .muted').textContent(), `已收录 ${collected.length} / 12`);
  await page.click('[data-fg-atlas-filter="Aves"]');
  assert.equal(await cards.count(), 8);
  await page.click('[data-fg-atlas-filter="Insecta"]');
  assert.equal(await cards.count(), 4);
  await page.click('[data-fg-atlas-filter="creek"]');
  assert.equal(await cards.count(), 3);
  await page.click('[data-fg-atlas-filter="all"]');
  // Plates are missing on this disk: every collected card shows the sprite.
  await until(page, () => !document.querySelector('.fg-card .fg-plate-img'));
  assert.equal(await page.locator('.fg-card.is-collected .fg-plate-ph svg').count(), collected.length);
  await screenshot(page, 'fieldguide-atlas');
  // Three columns, two below 1040 px, one below 680 px.
  const columns = () => page.locator('.fg-grid').evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
  assert.equal(await columns(), 3);
  await page.setViewportSize({ width: 1000, height: 800 });
  assert.equal(await columns(), 2);
  await page.setViewportSize({ width: 660, height: 800 });
  assert.equal(await columns(), 1);
  await page.setViewportSize({ width: 1440, height: 900 });

  await page.click('.fg-card[data-fg-species="kingfisher"]');
  const modal = page.locator('#fg-specimen-modal');
  await modal.locator('#fg-specimen-spread').waitFor();
  assert.equal(await page.locator('#fg-specimen-modal-title').textContent(), '普通翠鸟');
  assert.match(await modal.locator('.fg-dossiers').textContent(), /旧的长会话/);
  assert.match(await modal.textContent(), /一起记下的对话（1 段）/);
  const links = await modal.locator('a[target="_blank"]').evaluateAll((els) => els.map((a) => [a.getAttribute('href'), a.getAttribute('rel')]));
  assert.ok(links.length >= 1);
  for (const [href, rel] of links) {
    assert.ok(href.startsWith('https://'), href);
    assert.equal(rel, 'noopener noreferrer');
  }
  await modal.locator('[data-fg-toggle-dossier]').click();
  assert.equal(await modal.locator('[data-fg-toggle-dossier]').textContent(), '收起');
  await until(page, () => !document.querySelector('#fg-specimen-modal .fg-plate-img'));
  assert.ok(await modal.locator('.fg-plate.is-large .fg-plate-ph svg').isVisible());
  await screenshot(page, 'fieldguide-specimen-modal');
  await page.keyboard.press('Escape');
  assert.equal(await modal.isHidden(), true);
  // The dossier's "原对话" opens the case in the trace list.
  await page.click('.fg-card[data-fg-species="kingfisher"]');
  await modal.locator('[data-fg-jump-zivid="fx-kept-old"]').first().click();
  assert.equal(await modal.isHidden(), true);
  await page.locator('.fg-trace-row[aria-selected="true"][data-fg-select-zivid="fx-kept-old"]').waitFor();
  // A locked card goes to the notebook.
  await page.click('[data-fg-subview="atlas"]');
  await page.click('.fg-card.is-locked >> nth=0');
  await page.locator('.fg-queue').waitFor();
});

test('the trace list shows every trace; a pending one offers the way to the notebook', async (t) => {
  const page = await openPage(t, env, opts());
  await openGuide(page);
  await page.click('[data-fg-subview="traces"]');
  const rows = page.locator('.fg-trace-row');
  assert.equal(await rows.count(), 6);
  assert.equal(await page.locator('.fg-trace-list .fg-queue-head .muted').textContent(), '6 条');
  await page.click('[data-fg-select-zivid="fx-unknown"]');
  assert.equal(await page.locator('.fg-trace-detail h3').first().textContent(), '待定格物种');
  await screenshot(page, 'fieldguide-traces');
  await page.click('.fg-trace-detail button:has-text("去定格")');
  await page.locator('.fg-queue-row[aria-selected="true"][data-fg-select-case="fx-unknown"]').waitFor();
});

test('the session drawer shows the specimen badge of a kept session, which opens its specimen', async (t) => {
  const page = await openPage(t, env, opts());
  await openGuide(page);
  await select(page, 'fx-kept-beta');
  await page.click('.fg-entry-top [data-open-session="claude:fg-beta"]');
  const badge = page.locator('#drawer .fg-session-badge');
  await badge.waitFor();
  assert.equal(await badge.getAttribute('data-tip'), '已绑定标本：金凤蝶（点击翻看双页博物志）');
  await badge.click();
  await page.locator('#fg-specimen-modal #fg-specimen-spread').waitFor();
  assert.equal(await page.locator('#fg-specimen-modal-title').textContent(), '金凤蝶');
});

test('settings: the schedule goes to the engine and comes back; the browser switches stay in storage', async (t) => {
  const page = await openPage(t, env, opts());
  await openGuide(page);
  await page.evaluate(() => openSettings('fieldguide'));
  const pane = page.locator('#settings-modal .st-pane');
  await pane.locator('.fg-settings').waitFor();
  assert.equal(await pane.locator('[data-fg-cadence="1"]').getAttribute('aria-pressed'), 'true');
  await pane.locator('[data-fg-cadence="3"]').click();
  await pane.locator('[data-fg-cadence="3"][aria-pressed="true"]').waitFor();
  assert.deepEqual((await api(env, '/api/review/daily')).schedule, { cadenceDays: 3, idleEnabled: true });
  await pane.locator('[data-fg-setting="idleEnabled"]').click();
  await pane.locator('[data-fg-setting="idleEnabled"][aria-checked="false"]').waitFor();
  assert.deepEqual((await api(env, '/api/review/daily')).schedule, { cadenceDays: 3, idleEnabled: false });
  await pane.locator('[data-fg-setting="soundOn"]').click();
  await pane.locator('[data-fg-setting="soundOn"][aria-checked="false"]').waitFor();
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('qm_fieldguide_settings_v1')));
  assert.deepEqual(stored, { idleEnabled: false, cadenceDays: 3, mealReminder: true, autoCopyOnRelease: true, soundOn: false });
  await screenshot(page, 'fieldguide-settings');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.fg-run-btn').textContent(), '复盘近 3 天');
  // A fresh page reads the engine's schedule.
  await api(env, '/api/review/settings', { idleEnabled: true, cadenceDays: 1 });
  await page.reload();
  await openGuide(page);
  assert.equal(await page.locator('.fg-run-btn').textContent(), '复盘近 1 天');
});

test('the same-question simulation asks the chosen AI twice and compares the first steps', async (t) => {
  await api(env, '/api/settings', { ai_provider: 'claude_cli', confirm_ai: true });
  t.after(() => api(env, '/api/settings', { ai_provider: 'offline_heuristic' }).catch(() => null));
  const page = await openPage(t, env, opts());
  await openGuide(page);
  await select(page, 'fx-sparrow');
  await page.click('[data-fg-toggle-evidence="fx-sparrow"]');
  await page.click('[data-fg-simulate="fx-sparrow"]');
  const dlg = page.locator('#fg-simulation');
  await dlg.waitFor();
  assert.equal(await dlg.locator('textarea[name="after"]').inputValue(), '先列提纲');
  assert.equal(await dlg.locator('textarea[name="before"]').inputValue(), '');
  await dlg.locator('textarea[name="scenario"]').fill('用户要一份周报，只给了本周的提交记录。');
  await dlg.locator('.fg-sim-go').click();
  await dlg.locator('.fg-sim-summary').waitFor({ timeout: 20000 });
  assert.equal(await dlg.locator('.fg-sim-summary strong').textContent(), '两次都选择先核查');
  assert.deepEqual(await dlg.locator('.fg-sim-arm h4').allTextContents(), ['A · 无建议 先核查', 'B · 新建议 先核查']);
  assert.match(await dlg.locator('.fg-sim-arm >> nth=1').textContent(), /先列提纲/);
  await screenshot(page, 'fieldguide-simulation');
  // Editing hides the result; the backdrop closes the dialog.
  await dlg.locator('textarea[name="before"]').fill('先问清格式');
  assert.equal(await dlg.locator('.fg-sim-result').isHidden(), true);
  await dlg.click({ position: { x: 5, y: 5 } });
  assert.equal(await page.locator('#fg-simulation').count(), 0);
  // Nothing was decided.
  assert.equal(row('fx-sparrow')[0], 'pending');
});

test('with the offline rules chosen the simulation refuses', async (t) => {
  const page = await openPage(t, env, opts());
  await openGuide(page);
  await select(page, 'fx-sparrow');
  await page.click('[data-fg-toggle-evidence="fx-sparrow"]');
  await page.click('[data-fg-simulate="fx-sparrow"]');
  await says(page, '请先在设置中选择可用的 AI。');
  assert.equal(await page.locator('#fg-simulation').count(), 0);
});

test('a review run: the progress card while it runs, the new case selected, the run\'s toast', async (t) => {
  // The run's answer is a fixture here: it writes one more case into the
  // store first, as a finished run does, and answers after a pause.
  const sent = [];
  const routes = async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname !== '/api/review/run') return route.continue();
    sent.push(route.request().postDataJSON());
    await new Promise((r) => setTimeout(r, 1500));
    writeCases(env, [{ case_id: 'fx-run-new', species_key: 'hoopoe', biome: 'timber', task_title: '刚复盘出的脚本任务', rule_summary: '改脚本前先备份', created_at: Date.now() }]);
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ created_count: 1, consumed_whip_cues: 0, needs_ai_provider: false, notice: '', last_run_at_ms: Date.now(), encounters: [{ case_id: 'fx-run-new', user_decision: 'pending' }] }) });
  };
  // The progress clock needs time to pass.
  const page = await openPage(t, env, opts({ routes, clock: null }));
  await openGuide(page);
  await page.click('[data-fg-run-review]');
  await page.locator('.fg-run-btn[disabled]', { hasText: '巡田中' }).waitFor();
  await page.locator('.fg-load.is-compact').waitFor();
  assert.deepEqual(await page.locator('.fg-load-step').allTextContents(), ['1.翻看最近对话', '2.挑出值得留意的', '3.草丛里找小动物']);
  await until(page, () => parseFloat((document.getElementById('fg-load-clock') || {}).textContent) >= 0.5);
  assert.match(await page.locator('#fg-run-btn-clock').textContent(), /^\d+\.\ds$/);
  await screenshot(page, 'fieldguide-running');
  await says(page, '复盘完成：新发现 1 处草丛动静');
  assert.equal(await page.locator('.fg-load').count(), 0);
  assert.equal(await page.locator('.fg-queue-row[aria-selected="true"]').getAttribute('data-fg-select-case'), 'fx-run-new');
  assert.equal(await page.locator('.fg-run-btn').textContent(), '复盘近 1 天');
  assert.deepEqual(sent, [{ days: 1, cadence_days: 1, window_days: 1, time_id: sent[0].time_id, weather_id: sent[0].weather_id, max_cases: 4, trigger: 'manual' }]);
  assert.ok(['dawn', 'afternoon', 'dusk', 'night'].includes(sent[0].time_id));
});

test('a failed decision says so and shows the engine\'s state again', async (t) => {
  const routes = async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.endsWith('/decision')) return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: '数据库忙' }) });
    return route.continue();
  };
  const page = await openPage(t, env, opts({ routes, allowStatus: [500] }));
  await openGuide(page);
  await select(page, 'fx-unknown');
  await page.click('.fg-foot [data-fg-decide="skip"]');
  await says(page, '保存终审决定失败：数据库忙');
  await page.locator('.fg-queue-row[data-fg-select-case="fx-unknown"] .fg-queue-state', { hasText: '待定格' }).waitFor();
  assert.equal(row('fx-unknown')[0], 'pending');
});

// An AudioContext that records the notes it is asked to play.
function recordNotes() {
  window.__notes = [];
  class Param { setValueAtTime(v) { this.v = v; } exponentialRampToValueAtTime() {} }
  window.AudioContext = class {
    constructor() { this.currentTime = 0; this.state = 'running'; this.destination = {}; }
    createOscillator() {
      const o = { frequency: { value: 0 }, type: '', connect: (g) => g, start: () => window.__notes.push([o.frequency.value, o.type]), stop() {} };
      return o;
    }
    createGain() { return { gain: new Param(), connect: (d) => d }; }
    resume() { return Promise.resolve(); }
  };
}

test('the sounds are the tone tables, and the sound switch silences them', async (t) => {
  const page = await openPage(t, env, opts({ init: recordNotes }));
  await page.evaluate(() => localStorage.removeItem('qm_fieldguide_settings_v1'));
  await page.reload();
  await openGuide(page);
  await select(page, 'fx-unknown');
  await page.click('.fg-foot [data-fg-reveal="fx-unknown"]');
  await page.locator('.fg-found').waitFor();
  await page.click('.fg-foot [data-fg-decide="skip"]');
  await says(page, '已放飞「眼斑瓢虫」（记为偶发情况）');
  assert.deepEqual(await page.evaluate(() => window.__notes), [[523.25, 'sine'], [659.25, 'triangle'], [783.99, 'triangle'], [659.25, 'sine'], [523.25, 'sine']]);
  await page.click('.fg-foot [data-fg-decide="undo"]');
  await says(page, '已撤回本次决定，可重新定夺');
  await page.evaluate(() => localStorage.setItem('qm_fieldguide_settings_v1', JSON.stringify({ soundOn: false })));
  await page.reload();
  await openGuide(page);
  await select(page, 'fx-unknown');
  await page.click('.fg-foot [data-fg-decide="collect"]');
  await page.locator('.fg-queue-row[data-fg-select-case="fx-unknown"] .fg-queue-state', { hasText: '已收录' }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__notes), []);
});
