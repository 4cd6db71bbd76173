// The shared renderers and the logic module's `html` helper in the browser:
// hostile values from sessions and AI answers stay text, and the controls
// they draw reach their hand-offs.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { HOSTILE, HOSTILE_STRINGS, setup, openPage, fixtureRoutes, screenshot } = require('./harness.js');

const env = setup();

test('the html helper keeps every hostile string text, in both kinds of quoted attribute and through attrs', async (t) => {
  const page = await openPage(t, env, { routes: fixtureRoutes(env) });
  const back = await page.evaluate((list) => {
    const { html, attrs } = QuillmereLogic;
    const row = (h) => html`<li class="h" title="${h}" data-x='${h}'${attrs({ 'data-tip': h, hidden: false })}>${h}<b>${[h, h]}</b></li>`;
    const root = byId('view-today');
    root.innerHTML = html`<ul id="hostile">${list.map(row)}</ul>`;
    return [...root.querySelectorAll('li.h')].map((li) => [li.title, li.getAttribute('data-x'), li.getAttribute('data-tip'), li.firstChild.nodeValue, li.querySelector('b').textContent, li.attributes.length]);
  }, HOSTILE_STRINGS);
  assert.deepEqual(back, HOSTILE_STRINGS.map((h) => [h, h, h, h, h + h, 4]));
  assert.equal(await page.locator('#hostile img, #hostile script, #hostile svg').count(), 0);
});

test('the contrast renderer shows hostile session values as text; its back button closes the review', async (t) => {
  const page = await openPage(t, env, { routes: fixtureRoutes(env) });
  await page.evaluate((h) => {
    const side = (q) => ({ session_id: h, title: h, quality_label: h, quality_class: '"><img src=x onerror=window.__xss++>', agent_id: h, start_label: h, end_label: h, display_dir: h, human_msgs: 1234, queued_msgs: 2, strip: 'UQCITEASx', pins: [{ kind: 'correction', bin: 2, msg_index: 3, label: h, quote: h, event_id: h }], span_hours: 50 });
    state.todayContrastOpen = true;
    renderBreadcrumb();
    byId('view-today').innerHTML = renderContrastReviewHtml({ bad: side('bad'), good: side('good'), headline: h, subtitle: h, caveat: h, analysis: { status: 'ready', rows: [{ bad_text: h, dimension: h, good_text: h }], lessons: [{ title: h, detail: h, card: { title: h, status: 'proven' } }] } }, { back: true });
  }, HOSTILE);
  const text = await page.locator('#view-today').textContent();
  assert.ok(text.includes('1,234 句'));
  assert.ok(text.includes('2.1 天'));
  assert.ok(text.includes(`已在记忆库：${HOSTILE}（金星已证实）`));
  assert.equal(await page.locator('#view-today img, #view-today script').count(), 0);
  assert.equal(await page.locator('#view-today .cr-moment').first().getAttribute('data-open-event'), HOSTILE);
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '农场›轨迹对照复盘');
  await screenshot(page, 'contrast-review');
  await page.click('[data-close-today-contrast]');
  assert.equal(await page.evaluate(() => state.todayContrastOpen), false);
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '农场');
  assert.equal(await page.evaluate(() => renderContrastReviewHtml({ bad: {} })), '', 'nothing without both sides');
});

test('the wide strip carries its numbered pins; a pin opens the session at its line', async (t) => {
  const page = await openPage(t, env, { routes: fixtureRoutes(env) });
  await page.evaluate((h) => {
    const { html } = QuillmereLogic;
    window.__opened = [];
    window.openSessionDrawer = (id, ev) => window.__opened.push([id, ev]);
    const pins = [{ bin: 1, msg_index: 1, label: h, event_id: 'e1' }, { bin: 3, msg_index: 4, label: '纠偏', event_id: h }, { bin: 30, msg_index: 9, label: '', event_id: 'e9' }];
    byId('view-today').innerHTML = html`${[renderSessionStripSvg({ session_id: 's1', strip: 'U'.repeat(40), pins }), renderSessionStripSvg({ strip: 'UQx' }, { compact: true })]}`;
  }, HOSTILE);
  const pins = page.locator('#view-today .strip-pin');
  assert.equal(await pins.count(), 3);
  assert.deepEqual(await pins.evaluateAll((els) => els.map((e) => [e.textContent, e.dataset.row, e.getAttribute('data-tip')])), [
    ['1', '0', `第 1 句 · ${HOSTILE}`], ['2', '1', '第 4 句 · 纠偏'], ['3', '0', '第 9 句'],
  ]);
  assert.equal(await page.locator('#view-today svg.strip-svg').count(), 2);
  assert.equal(await page.locator('#view-today svg.is-compact rect').count(), 3);
  await pins.nth(1).click();
  await pins.nth(0).click();
  assert.deepEqual(await page.evaluate(() => window.__opened), [['s1', HOSTILE], ['s1', 'e1']]);
  await screenshot(page, 'strip-pins');
});

test('the loading scenes and the organize panel show their texts as text', async (t) => {
  const page = await openPage(t, env, { routes: fixtureRoutes(env) });
  const text = await page.evaluate((h) => {
    const { html } = QuillmereLogic;
    byId('view-today').innerHTML = html`${[
      renderFarmLoadingScene({ steps: [h, h, h], step: 1, stage: h, cancel: true, clockId: 'c"x' }),
      renderFarmMiniLoading(h, h),
      renderOrganizeLoadingPanel({ providerLabel: h, stepIdx: 2, stageLabel: h }),
    ]}`;
    return byId('view-today').textContent;
  }, HOSTILE);
  assert.ok(text.includes(`${HOSTILE} 按目标归组`));
  assert.equal(await page.locator('#view-today img, #view-today script').count(), 0);
  assert.equal(await page.locator('#view-today .ls-clock').first().getAttribute('id'), 'c"x');
  assert.equal(await page.locator('#view-today .ls-step.is-now').count(), 2);
});
