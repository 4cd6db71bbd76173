// Start-up on a throttled network with the other views' scripts held back:
// the boot cover leaves as soon as the farm is drawn with its data, and
// whatever the user clicks or presses from then on, before those scripts
// are in, is acted on once, in order, when they are.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, currentView, screenshot } = require('./harness.js');
const { api } = require('./fixtures/transcripts.js');
const { writeFarm } = require('./fixtures/farm.js');

const NOW = Date.now();
let ids = {};
let late = [];
const env = setup({ prepare: async (e) => {
  ids = await writeFarm(e, NOW);
  await api(e, '/api/settings', { ui: { first_week: { start_ms: NOW, read: [] } } });
  // The other views' scripts, as the page names them.
  const page = await (await fetch(e.base + '/')).text();
  late = [...page.matchAll(/<script type="text\/x-later" src="([^"]+)"/g)].map((m) => m[1]);
} });

// Polls a page function (the engine's CSP forbids Playwright's string eval).
async function until(page, fn, arg, ms = 30000) {
  for (const end = Date.now() + ms; Date.now() < end; await page.waitForTimeout(20)) if (await page.evaluate(fn, arg)) return;
  throw new Error('timed out waiting for ' + fn);
}

function gate() {
  let open;
  const shut = new Promise((r) => { open = r; });
  return { shut, open };
}

// Opens the page over a slow link with the other views' scripts held until
// `views.open()` (unless `holdViews` is false); `held` (pathname → gate)
// holds API answers too, `answers` (pathname → body) replaces them.
// Resolves once the cover has started to leave.
async function openHeld(t, { held = {}, answers = {}, init = null, holdViews = true } = {}) {
  const views = gate();
  if (!holdViews) views.open();
  const routes = async (route) => {
    const at = new URL(route.request().url()).pathname;
    if (held[at]) await held[at].shut;
    if (answers[at]) return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answers[at]) });
    return route.continue();
  };
  const before = async (page) => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 150, downloadThroughput: 1000000, uploadThroughput: 250000 });
    await page.route((url) => late.includes(url.pathname), async (route) => { await views.shut; return route.continue(); });
    // What the page holds at the moment the cover starts to leave.
    await page.addInitScript(() => new MutationObserver((_, obs) => {
      const cover = document.getElementById('boot-splash');
      if (!cover || !cover.classList.contains('is-done')) return;
      obs.disconnect();
      window.__cover = { view: window.state.view, scripts: typeof window.openSessionDrawer === 'function' };
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] }));
  };
  const page = await openPage(t, env, { clock: new Date(NOW), viewport: { width: 1440, height: 900 }, boot: false, routes, before, init, waitUntil: 'commit' });
  t.after(() => { views.open(); for (const g of Object.values(held)) g.open(); });
  await until(page, () => !!window.__cover, null, 60000);
  return { page, views, cover: await page.evaluate(() => window.__cover) };
}

const scriptsIn = (page) => page.evaluate(() => typeof window.openSessionDrawer === 'function');
const booted = (page) => until(page, () => window.state.booted && !document.getElementById('boot-splash'));

test('the cover leaves as soon as the farm is drawn with its data; the rest of start-up goes on behind it', async (t) => {
  const cases = [
    { name: 'plants', farm: null, drawn: '#fm-stage .fm-tl[data-fm-sid]' },
    { name: 'empty', farm: { sessions: [], tasks: [], places: {}, harvested_at_ms: [] }, drawn: '#fm-stage .fm-empty:not(.view-placeholder)' },
  ];
  for (const c of cases) {
    const overview = gate();
    const { page, views } = await openHeld(t, { held: { '/api/overview': overview }, answers: c.farm ? { '/api/farm': c.farm } : {} });
    assert.ok(await page.locator(c.drawn).count() > 0, `${c.name}: the farm is drawn when the cover goes`);
    assert.equal(await scriptsIn(page), false, `${c.name}: the other views' scripts are still coming`);
    assert.equal(await page.locator('#rail-db-size').textContent(), '--', `${c.name}: the other loads are still coming`);
    await screenshot(page, 'boot-cover-leaves-' + c.name);
    views.open();
    overview.open();
    await booted(page);
    assert.match(await page.locator('#rail-db-size').textContent(), /^\d/, c.name);
    assert.equal(await currentView(page), 'today', c.name);
  }
});

test('a navigation request to follow keeps the cover until it is followed', async (t) => {
  const { page, cover } = await openHeld(t, { holdViews: false, init: () => localStorage.setItem('qm_open_view', 'memory') });
  assert.deepEqual(cover, { view: 'memory', scripts: true }, 'the farm did not flash past under a leaving cover');
  await booted(page);
});
