// The views at phone width (390 × 844) over the real engine: the task
// workshop with live sessions, the catch-up sheet, settings and the field
// guide; and at 360, 390 and 768 px the catch-up sheet, the field guide's
// atlas, memory with its deploy window, the harvest deck, the mailbox's
// letter and the single field's toolbar. At those widths the scene keeps a
// usable width with the journal under it, every control's label stays on
// one line, and no control is cut off, runs past the window's edge or lies
// over another; tabs that do not fit take a second row or scroll sideways.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, screenshot, until } = require('./harness.js');
const { api } = require('./fixtures/transcripts.js');
const { SESSIONS, ENGINE, putTranscript, hook, waitRows, bridgeInit } = require('./fixtures/live.js');
const { writeCases } = require('./fixtures/fieldguide.js');
const { writeFarm } = require('./fixtures/farm.js');

const NOW = Date.now();
const H = 3600000;
const PHONE = { width: 390, height: 844 };
const NARROW = [{ width: 360, height: 740 }, PHONE, { width: 768, height: 1024 }];

const CASES = [
  { case_id: 'nw-ladybug', species_key: 'ladybug', biome: 'meadow', task_title: '修好登录页的样式', rule_summary: '改完样式先跑 `npm test` 再交付', did_wrong: '没跑测试就说改好了', created_at: NOW - 1 * H },
  { case_id: 'nw-sparrow', species_key: 'sparrow', biome: 'canopy', task_title: '写周报', rule_summary: '先列提纲', created_at: NOW - 3 * H },
  { case_id: 'nw-kept', species_key: 'butterfly', biome: 'meadow', task_title: '给上传加重试', rule_summary: '重试要有上限', user_decision: 'keep', created_at: NOW - 20 * H },
];

const env = setup({
  engineEnv: ENGINE.env,
  engineArgs: ENGINE.args,
  beforeStart: (home) => {
    putTranscript(home, SESSIONS.done, 5000);
    putTranscript(home, SESSIONS.working, 4000);
  },
  prepare: async (e) => {
    await waitRows(e, (rows) => rows.some((r) => r.session_id === 'claude:' + SESSIONS.done));
    hook(e, 'UserPromptSubmit', SESSIONS.working);
    hook(e, 'PreToolUse', SESSIONS.working);
    hook(e, 'PermissionRequest', SESSIONS.waiting);
    await waitRows(e, (rows) => rows.some((r) => r.session_id === 'claude:' + SESSIONS.waiting && r.status === 'needs_input'));
    writeCases(e, CASES, NOW);
    await writeFarm(e, NOW);
    await api(e, '/api/settings', { ui: { first_week: { start_ms: NOW, read: [] } } });
  },
});

const BRIEF = {
  generated_at_ms: NOW, away_minutes: 0, provider: 'offline_heuristic', model: '', ai_powered: false, fallback_reason: '没选 AI',
  headline: '两件事在等你：登录页要你拍板，设置页还在推进',
  items: [
    { session_id: 'claude:a', agent_id: 'claude-code', agent_label: 'Claude Code', project_name: 'invoice-tool', directory: '/work/invoice-tool', title: 'Clean up the build artifacts: delete the build/ directory.', state: 'waiting', state_label: '等你拍板', minutes_ago: 3, where_you_left_off: '问你要不要删掉旧的登录接口，还是先留着兼容', edited_files: ['src/login/page.tsx', 'src/login/api.ts'], memory_hint: '上次删接口前先跑了迁移', suggestions: [{ kind: 'decide', label: '删掉旧接口', why: '它在等你拍板', prompt: '删掉旧接口' }, { kind: 'mystery', label: '先跑一遍测试再说', why: '改动碰到了登录', prompt: '先跑测试' }] },
    { session_id: 'codex:b', agent_id: 'codex', agent_label: 'Codex', project_name: 'settings-lib', title: '重构设置页', state: 'ongoing', state_label: '还在推进', minutes_ago: 130, where_you_left_off: '改到第三个文件', edited_files: [], suggestions: [] },
    { session_id: 'x:c', agent_id: 'zed', agent_label: 'zed', project_name: 'z', title: 'scripts/build-artifacts-cleanup-and-the-old-build-directory.sh', state: 'dropped', state_label: '停在半路', minutes_ago: 3000, where_you_left_off: '', edited_files: [], suggestions: [] },
  ],
};
const catchupRoutes = (route) => {
  const url = new URL(route.request().url());
  if (url.pathname === '/api/catchup') return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ brief: BRIEF }) });
  return route.continue();
};

// What is wrong with the layout of the controls under `root` (a selector),
// as lines a person can read. Controls are buttons, tabs, inputs and links
// that are shown; `skip` (a selector) leaves out controls placed freely on
// purpose, such as the animals of the scene; `lines` (a selector) names
// texts beside the controls that keep to one line as their labels do.
//  - wraps: a text of a control, or of an element under `lines`, breaks
//    over more than one line (a text under `prose`, a selector, is a
//    sentence quoted in a control: it may);
//  - cut: a label does not fit its box (its text is cut or ellipsised);
//  - clipped: part of it lies outside a box that hides its overflow, or
//    outside the window, with no scrolling box between that reaches it;
//  - overlaps: two controls, neither inside the other, share area.
function layoutFaults({ root, skip, prose, lines }) {
  const name = (el) => (el.getAttribute('aria-label') || el.textContent || el.className || el.tagName).trim().replace(/\s+/g, ' ').slice(0, 24);
  const shown = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden'; };
  const base = document.querySelector(root);
  if (!base) return ['no ' + root];
  const faults = [];
  const rb = base.getBoundingClientRect();
  if (rb.left < -1 || rb.right > innerWidth + 1) faults.push(`sideways: ${root} spans ${Math.round(rb.left)}..${Math.round(rb.right)} in a window ${innerWidth} wide`);
  if (base.scrollWidth > base.clientWidth + 1) faults.push(`sideways: ${root} holds ${base.scrollWidth} px in ${base.clientWidth}`);
  const controls = [...base.querySelectorAll('button, [role="tab"], input, select, a[href]')].filter((el) => shown(el) && !(skip && el.closest(skip)));
  // Each text of the element on one line.
  const wraps = (el) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.textContent.trim() || !shown(n.parentElement) || (prose && n.parentElement.closest(prose))) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (tops.size > 1) faults.push(`wraps: "${name(el)}" "${n.textContent.trim().slice(0, 16)}" on ${tops.size} lines`);
    }
  };
  if (lines) {
    const texts = [...base.querySelectorAll(lines)].filter(shown);
    if (!texts.length) faults.push('no ' + lines);
    texts.forEach(wraps);
  }
  for (const el of controls) {
    const who = `"${name(el)}"`;
    wraps(el);
    if (el.matches('button, [role="tab"]') && el.scrollWidth > el.clientWidth + 1) faults.push(`cut: ${who} needs ${el.scrollWidth} px, has ${el.clientWidth}`);
    // Inside every box that hides what overflows it, unless a scrolling box
    // between them brings it into view; the outermost box is the window.
    const r = el.getBoundingClientRect();
    let scrollX = false; let scrollY = false;
    for (let a = el.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      const box = a === document.documentElement ? { left: 0, top: 0, right: innerWidth, bottom: innerHeight } : a.getBoundingClientRect();
      const outX = r.left < box.left - 1 || r.right > box.right + 1;
      const outY = r.top < box.top - 1 || r.bottom > box.bottom + 1;
      const hides = (o) => o !== 'visible';
      const scrolls = (o, size, client) => (o === 'auto' || o === 'scroll') && size > client;
      if (scrolls(s.overflowX, a.scrollWidth, a.clientWidth)) scrollX = true;
      if (scrolls(s.overflowY, a.scrollHeight, a.clientHeight)) scrollY = true;
      if (outX && !scrollX && (hides(s.overflowX) || a === document.documentElement)) faults.push(`clipped: ${who} across the sides of ${a.className || a.tagName}`);
      if (outY && !scrollY && (hides(s.overflowY) || a === document.documentElement)) faults.push(`clipped: ${who} across the top or bottom of ${a.className || a.tagName}`);
      if ((outX && !scrollX && hides(s.overflowX)) || (outY && !scrollY && hides(s.overflowY))) break;
    }
  }
  for (let i = 0; i < controls.length; i++) {
    for (let j = i + 1; j < controls.length; j++) {
      const [a, b] = [controls[i], controls[j]];
      if (a.contains(b) || b.contains(a)) continue;
      const p = a.getBoundingClientRect(); const q = b.getBoundingClientRect();
      const w = Math.min(p.right, q.right) - Math.max(p.left, q.left);
      const h = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
      if (w > 1 && h > 1) faults.push(`overlaps: "${name(a)}" and "${name(b)}"`);
    }
  }
  return faults;
}

async function assertFits(page, root, what, skip = null) {
  assert.deepEqual(await page.evaluate(layoutFaults, { root, skip }), [], what);
}

// The tabs of `list` (a selector): each label whole, and the row either fits
// or scrolls sideways to its last tab.
async function assertTabs(page, list, what) {
  const got = await page.evaluate((sel) => {
    const nav = document.querySelector(sel);
    const s = getComputedStyle(nav);
    const tabs = [...nav.children].map((el) => [el.textContent.trim(), el.scrollWidth <= el.clientWidth + 1]);
    const fits = nav.scrollWidth <= nav.clientWidth + 1;
    return { tabs, reach: fits || s.overflowX === 'auto' || s.overflowX === 'scroll' };
  }, list);
  assert.deepEqual(got.tabs.filter(([, whole]) => !whole), [], what + ': labels cut');
  assert.equal(got.reach, true, what + ': tabs beyond the edge cannot be reached');
}

test('the workshop at phone width: the scene wide, the journal under it, the toolbar on one line a button', async (t) => {
  const page = await openPage(t, env, { clock: null, desktop: true, init: bridgeInit(), viewport: PHONE });
  await page.route((url) => url.pathname.startsWith('/assets/workshop/'), (r) => r.fulfill({ status: 404, body: '' }));
  await page.evaluate(() => { openLiveTasks(); Kitchen.mount(); });
  await page.locator('#wk-animals .wk-animal').first().waitFor();
  await page.locator('#wk-animals .wk-animal[data-id="claude:' + SESSIONS.done + '"]').click();
  await page.locator('#wk-log .wk-msg').first().waitFor();
  await screenshot(page, 'narrow-workshop');
  const faults = await page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const [field, counter, book] = [box('wk-field'), box('wk-counter'), box('wk-book')];
    return [
      field.width < 300 && `the scene is ${Math.round(field.width)} px wide`,
      book.top < counter.bottom - 1 && 'the journal is beside the scene, not under it',
      book.width < 300 && `the journal is ${Math.round(book.width)} px wide`,
    ].filter(Boolean);
  });
  faults.push(...await page.evaluate(layoutFaults, { root: '#wk', skip: '.wk-actors' }));
  assert.deepEqual(faults, [], 'the workshop');
  // The journal scrolls into view in the page.
  await page.locator('#wk-book').scrollIntoViewIfNeeded();
  await screenshot(page, 'narrow-workshop-journal');
  await assertFits(page, '#wk-book', 'the journal');
});

// The faults of each width, by width, so that one run names them all.
async function atWidths(sizes, look) {
  const faults = [];
  for (const viewport of sizes) {
    for (const f of await look(viewport)) faults.push(`${viewport.width} px: ${f}`);
  }
  assert.deepEqual(faults, []);
}

test('the catch-up sheet at narrow widths fits the window, long titles too', async (t) => {
  await atWidths(NARROW, async (viewport) => {
    const page = await openPage(t, env, { clock: new Date(NOW), desktop: true, viewport, routes: catchupRoutes });
    await page.locator('#fm-resume .cu-pill').first().waitFor();
    await screenshot(page, `narrow-catchup-strip-${viewport.width}`);
    await page.evaluate(() => window.__ihOnReturnedFromAway(12));
    const sheet = page.locator('#fm-cu-overlay .cu-sheet');
    await sheet.locator('.cu-item.is-focus').waitFor();
    await screenshot(page, `narrow-catchup-sheet-${viewport.width}`);
    return page.evaluate(layoutFaults, { root: '#fm-cu-overlay .cu-sheet' });
  });
});

test('settings at phone width: whole tab labels, each pane fits', async (t) => {
  const page = await openPage(t, env, { viewport: PHONE });
  await page.keyboard.press('Control+,');
  await page.locator('#settings-modal .st-pane').waitFor();
  await screenshot(page, 'narrow-settings');
  await assertTabs(page, '#settings-modal .st-nav', 'settings');
  // Each pane with what it shows once its data is in.
  for (const [pane, body] of [['ai', '.st-row'], ['mascot', '.st-mascot'], ['fieldguide', '.st-title'], ['agents', '.st-foot'], ['about', '.st-about']]) {
    await page.locator(`[data-st-pane="${pane}"]`).click();
    await page.locator(`#settings-modal .st-pane[data-pane="${pane}"]`).locator(body).first().waitFor();
    await screenshot(page, 'narrow-settings-' + pane);
    await assertFits(page, '#settings-modal .modal-card', 'settings › ' + pane);
  }
});

test('the field guide at phone width: whole tab labels, each subview fits', async (t) => {
  const page = await openPage(t, env, { clock: new Date(NOW), viewport: PHONE, missingOk: ['/assets/fieldguide/'] });
  await page.evaluate(() => switchView('fieldguide'));
  await page.locator('#view-fieldguide .fg-queue-row').first().waitFor();
  await screenshot(page, 'narrow-fieldguide');
  await assertTabs(page, '#view-fieldguide .fg-tabs', 'the field guide');
  for (const [sub, body] of [['notebook', '.fg-notebook'], ['atlas', '.fg-atlas'], ['traces', '.fg-traces, .fg-traces-empty']]) {
    await page.locator(`[data-fg-subview="${sub}"]`).click();
    await page.locator(`[data-fg-subview="${sub}"][aria-selected="true"]`).waitFor();
    await page.locator('#view-fieldguide').locator(body).first().waitFor();
    await screenshot(page, 'narrow-fieldguide-' + sub);
    await assertFits(page, '#view-fieldguide', 'the field guide › ' + sub);
  }
});

test('the field guide\'s atlas at narrow widths: its chips and its count each on one line', async (t) => {
  await atWidths(NARROW, async (viewport) => {
    const page = await openPage(t, env, { clock: new Date(NOW), viewport, missingOk: ['/assets/fieldguide/'] });
    await page.evaluate(() => switchView('fieldguide'));
    await page.locator('[data-fg-subview="atlas"]').click();
    await page.locator('#view-fieldguide .fg-atlas .fg-card').first().waitFor();
    await screenshot(page, `narrow-atlas-${viewport.width}`);
    return page.evaluate(layoutFaults, { root: '#view-fieldguide .fg-atlas', lines: '.fg-atlas-bar > .tnum' });
  });
});

test('memory at narrow widths: its tabs and the deploy window, each label on one line', async (t) => {
  await atWidths(NARROW, async (viewport) => {
    const w = viewport.width;
    // The first task's folder is not on this machine: its preview answers 400.
    const page = await openPage(t, env, { clock: new Date(NOW), viewport, allowStatus: [400] });
    await page.evaluate(() => window.switchView('memory'));
    await page.locator('#view-memory .dream-bar').waitFor();
    await screenshot(page, `narrow-memory-${w}`);
    const faults = await page.evaluate(layoutFaults, { root: '#view-memory .mem-tabs' });
    await page.locator('#view-memory [data-mem-tab="active"]').click();
    await page.locator('#btn-open-deploy-portrait').click();
    await page.locator('#deploy-modal .dp-main').waitFor();
    await until(page, () => !state.deployModal.loading);
    await screenshot(page, `narrow-deploy-${w}`);
    for (const root of ['#deploy-modal .modal-card', '#deploy-modal .modal-body']) faults.push(...await page.evaluate(layoutFaults, { root }));
    return faults;
  });
});

test('the farm at narrow widths: the harvest deck, the letter, the single field\'s toolbar', async (t) => {
  await atWidths(NARROW, async (viewport) => {
    const w = viewport.width;
    const page = await openPage(t, env, { clock: new Date(NOW), viewport });
    await page.locator('#fm-stage .fm-plot').first().waitFor();
    await page.locator('.fm-harvest [data-fm-harvest]').click();
    const card = page.locator('.fm-mc.fm-rc');
    await card.locator('.fm-rc-lines .fm-rc-line').nth(1).waitFor();
    await screenshot(page, `narrow-deck-${w}`);
    // The lines of the session quoted in the deck wrap as sentences do.
    const faults = await page.evaluate(layoutFaults, { root: '#fm-modal', prose: '.fm-rc-line' });
    await page.keyboard.press('Escape');
    await page.locator('#fm-modal').waitFor({ state: 'hidden' });
    await page.locator('[data-fm-mail]').click();
    await page.locator('.fw-letter').waitFor();
    await screenshot(page, `narrow-letter-${w}`);
    faults.push(...await page.evaluate(layoutFaults, { root: '.fw-letter' }));
    await page.locator('[data-fm-mail]').click();
    await page.locator('[data-fm-k="view"][data-fm-v="one"]').click();
    await page.locator('.fm-one-sign').waitFor();
    await screenshot(page, `narrow-one-${w}`);
    faults.push(...await page.evaluate(layoutFaults, { root: '#fm-vbar' }));
    return faults;
  });
});
