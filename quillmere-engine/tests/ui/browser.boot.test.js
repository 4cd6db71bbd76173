// Start-up on a throttled network with the other views' scripts held back:
// the boot cover leaves as soon as the farm is drawn with its data, and
// whatever the user clicks or presses from then on, before those scripts
// are in, is acted on once, in order, when they are.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage, currentView, screenshot, until } = require('./harness.js');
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
      window.__coverFarm = {
        plants: document.querySelectorAll('#fm-stage .fm-tl[data-fm-sid]').length,
        empty: document.querySelectorAll('#fm-stage .fm-empty:not(.view-placeholder)').length,
        rail: document.getElementById('rail-db-size').textContent,
      };
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] }));
  };
  const page = await openPage(t, env, { clock: new Date(NOW), viewport: { width: 1440, height: 900 }, boot: false, routes, before, init, waitUntil: 'commit' });
  t.after(() => { views.open(); for (const g of Object.values(held)) g.open(); });
  await until(page, () => !!window.__cover, null, 60000);
  return { page, views, cover: await page.evaluate(() => window.__cover), farm: await page.evaluate(() => window.__coverFarm) };
}

// Runs every case of a table, then fails naming each case that failed (a
// failing case does not hide the ones after it).
async function eachCase(cases, nameOf, run) {
  const failed = [];
  for (const c of cases) {
    try {
      await run(c);
    } catch (err) {
      failed.push(`${nameOf(c)}: ${String((err && err.message) || err).replace(/\s*\n\s*/g, ' ')}`);
    }
  }
  assert.deepEqual(failed, [], 'every case holds');
}

const scriptsIn = (page) => page.evaluate(() => typeof window.openSessionDrawer === 'function');
const booted = (page) => until(page, () => window.state.booted && !document.getElementById('boot-splash'));

test('the cover leaves as soon as the farm is drawn with its data; the rest of start-up goes on behind it', async (t) => {
  const cases = [
    { name: 'plants', farm: null, drawn: { plants: 7, empty: 0, rail: '--' } },
    { name: 'empty', farm: { sessions: [], tasks: [], places: {}, harvested_at_ms: [] }, drawn: { plants: 0, empty: 1, rail: '--' } },
  ];
  await eachCase(cases, (c) => c.name, async (c) => {
    const overview = gate();
    const { page, views, cover, farm } = await openHeld(t, { held: { '/api/overview': overview }, answers: c.farm ? { '/api/farm': c.farm } : {} });
    // The other loads and the other views' scripts are still coming.
    assert.deepEqual(cover, { view: 'today', scripts: false }, c.name);
    assert.deepEqual(farm, c.drawn, `${c.name}: the farm is drawn when the cover goes`);
    await screenshot(page, 'boot-cover-leaves-' + c.name);
    views.open();
    overview.open();
    await booted(page);
    assert.match(await page.locator('#rail-db-size').textContent(), /^\d/, c.name);
    assert.equal(await currentView(page), 'today', c.name);
  });
});

test('a navigation request to follow keeps the cover until it is followed', async (t) => {
  const { page, cover } = await openHeld(t, { holdViews: false, init: () => localStorage.setItem('qm_open_view', 'memory') });
  assert.deepEqual(cover, { view: 'memory', scripts: true }, 'the farm did not flash past under a leaving cover');
  await booted(page);
});

// A point on the plant's painted pixels (its box takes no pointer).
function plantPoint(page, id) {
  return page.evaluate((sid) => {
    const el = document.querySelector(`#fm-stage .fm-tl[data-fm-sid="${CSS.escape(sid)}"]`);
    const r = el.getBoundingClientRect();
    for (let y = r.bottom - 1; y > r.top; y -= 2) {
      for (let x = r.left + 1; x < r.right; x += 2) {
        const hit = document.elementFromPoint(x, y);
        if (hit && hit.closest('.fm-tl') === el) return [x, y];
      }
    }
    return null;
  }, id);
}

const workshopShown = () => document.getElementById('topbar-breadcrumb').textContent === '任务›进行中' && !!document.querySelector('#view-tasks #wk');
const recallOpen = () => !document.getElementById('recall-modal').hidden;

// Each input made the moment the farm shows, while the other views'
// scripts are still held: [name, input, taken effect, once (requests seen)].
const INPUTS = [
  ['任务 in the rail', (page) => page.click('.nav-item[data-view="tasks"]'), workshopShown],
  ['Ctrl+2', (page) => page.keyboard.press('Control+2'), workshopShown],
  ['Ctrl+,', (page) => page.keyboard.press('Control+,'), () => !!document.querySelector('#settings-modal:not([hidden]) .modal-card.st-card')],
  ['Ctrl+K', (page) => page.keyboard.press('Control+k'), recallOpen],
  ['Ctrl+R', (page) => page.keyboard.press('Control+r'), () => !window.state.busy && !!window.state.lastIngestReport,
    (seen) => assert.equal(seen.filter((r) => r.method === 'POST' && r.path === '/api/ingest').length, 1, 'one scan')],
  ['a click on a plant', async (page) => {
    const at = await plantPoint(page, ids.alpha);
    assert.ok(at, 'the plant has a painted pixel on screen');
    await page.mouse.click(...at);
  }, (id) => !!(window.state.drawer && window.state.drawer.id === id) && !document.getElementById('drawer').hidden,
  (seen) => assert.equal(seen.filter((r) => r.path === '/api/session/zivid' && r.id === ids.alpha).length, 1, 'the drawer opened once')],
  // The field is drawn anew (as a live mark does) before the scripts are
  // in: the click goes to the same plant in the new drawing.
  ['a click on a plant drawn anew', async (page) => {
    const at = await plantPoint(page, ids.alpha);
    await page.mouse.click(...at);
    const gone = await page.evaluate(([x, y]) => {
      const old = document.elementFromPoint(x, y);
      window.renderFarm();
      return !old.isConnected;
    }, at);
    assert.ok(gone, 'the element clicked is gone from the page');
  }, (id) => !!(window.state.drawer && window.state.drawer.id === id) && !document.getElementById('drawer').hidden,
  (seen) => assert.equal(seen.filter((r) => r.path === '/api/session/zivid' && r.id === ids.alpha).length, 1, 'the drawer opened once')],
];

test('an input made as the farm shows, before the other views\' scripts are in, is acted on once when they are', async (t) => {
  await eachCase(INPUTS, ([name]) => name, async ([name, input, effect, once]) => {
    const { page, views, cover } = await openHeld(t);
    const seen = [];
    page.on('request', (r) => { const u = new URL(r.url()); seen.push({ method: r.method(), path: u.pathname, id: u.searchParams.get('id') }); });
    assert.deepEqual(cover, { view: 'today', scripts: false }, name);
    await input(page);
    assert.equal(await scriptsIn(page), false, `${name}: made before the scripts ran`);
    views.open();
    await until(page, effect, ids.alpha);
    await booted(page);
    assert.ok(await page.evaluate(effect, ids.alpha), `${name}: still in effect once start-up is done`);
    if (once) once(seen);
    await screenshot(page, `boot-input-${INPUTS.findIndex((x) => x[0] === name)}`);
  });
});

test('inputs made during start-up are played in order, each once, and later ones are handled as usual', async (t) => {
  const { page, views } = await openHeld(t);
  await page.click('.nav-item[data-view="tasks"]');
  await page.keyboard.press('Control+3');
  await page.keyboard.press('Control+k');
  assert.equal(await scriptsIn(page), false);
  views.open();
  await until(page, () => window.state.view === 'memory' && !document.getElementById('recall-modal').hidden);
  await booted(page);
  assert.equal(await currentView(page), 'memory', '任务 came before Ctrl+3');
  assert.equal(await page.evaluate(recallOpen), true, 'Ctrl+K toggled once');
  await page.keyboard.press('Control+k');
  await until(page, () => document.getElementById('recall-modal').hidden);
  await page.keyboard.press('Control+1');
  assert.equal(await currentView(page), 'today');
});

// A month of the farm: the fixture's plants, more that end today, and more
// that ended 10 to 21 days ago, so each window lays the plants out anew and
// another plant (or the bed) stands where one stood before.
async function monthFarm() {
  const farm = await api(env, '/api/farm');
  const like = farm.sessions.find((p) => p.session_id === ids.alpha);
  const more = (name, n, end) => Array.from({ length: n }, (_, i) => Object.assign({}, like, {
    session_id: `claude:farm-${name}-${i}`, goal: `${name} ${i}`, ended_at_ms: end(i),
    folder_id: ['dir:/work/app', 'dir:/work/site', 'dir:/work/tools'][i % 3], folder_name: ['app', 'site', 'tools'][i % 3],
  }));
  const today = more('today', 8, (i) => like.ended_at_ms + (i + 1) * 60000);
  const older = more('month', 12, (i) => NOW - (10 + i) * 86400000);
  return Object.assign({}, farm, { sessions: farm.sessions.concat(today, older) });
}

const drawerOn = (id) => !!(window.state.drawer && window.state.drawer.id === id) && !document.getElementById('drawer').hidden;
const zoomedIn = () => !!document.querySelector('[data-fm-k="view"][data-fm-v="one"][aria-pressed="true"]');

test('a held click goes to the element it was made on, found again in the drawing the clicks before it made, or nowhere', async (t) => {
  const farm = await monthFarm();
  // [name, the window the first click picks, the plant clicked next, the drawer opens on it]
  const cases = [
    ['30 天, then a plant of the week', 30, 'alpha', true],
    ['今天, then a plant gone from today', 1, 'delta', false],
  ];
  for (const [name, win, plant, opens] of cases) {
    const { page, views } = await openHeld(t, { answers: { '/api/farm': farm } });
    await page.click(`[data-fm-k="win"][data-fm-v="${win}"]`);
    const at = await plantPoint(page, ids[plant]);
    assert.ok(at, `${name}: the plant has a painted pixel on screen`);
    await page.mouse.click(...at);
    assert.equal(await scriptsIn(page), false, `${name}: made before the scripts ran`);
    views.open();
    await booted(page);
    assert.equal(await page.getAttribute(`[data-fm-k="win"][data-fm-v="${win}"]`, 'aria-pressed'), 'true', `${name}: the first click took`);
    if (opens) {
      await until(page, drawerOn, ids[plant]);
    } else {
      // The drawer would open a little after the click: give it the time.
      await page.waitForTimeout(1000);
      assert.equal(await page.evaluate(drawerOn, ids[plant]), false, `${name}: no drawer`);
    }
    assert.equal(await page.evaluate(zoomedIn), opens, `${name}: the farm zooms into a field only with the plant clicked`);
    await screenshot(page, `boot-held-click-${win}`);
  }
});

test('keys typed after Ctrl+K while the other views\' scripts are held go into the recall field', async (t) => {
  const { page, views } = await openHeld(t);
  await page.keyboard.press('Control+k');
  await page.keyboard.type('Invoice 42');
  assert.equal(await scriptsIn(page), false);
  views.open();
  await until(page, () => !document.getElementById('recall-modal').hidden && document.activeElement && document.activeElement.id === 'recall-input');
  await booted(page);
  assert.equal(await page.locator('#recall-input').inputValue(), 'Invoice 42');
  assert.equal(await page.evaluate(() => window.state.recallQuery), 'Invoice 42', 'the query follows the field');
  // Typing goes on where the held keys left off.
  await page.keyboard.type(' x');
  assert.equal(await page.locator('#recall-input').inputValue(), 'Invoice 42 x');
});

// Keys typed after Ctrl+K while the scripts are held, with the edit keys
// among them: [keys (a string is typed, else pressed), the field's value,
// its caret], as a started page's field ends.
const EDITS = [
  [['invoicx', 'Backspace', 'e'], 'invoice', 7],
  [['nvoice', 'Home', 'i'], 'invoice', 1],
  [['xinvoie', 'Home', 'Delete', 'End', 'ArrowLeft', 'c'], 'invoice', 6],
  [['draft', 'Shift+Home', 'nvoic', 'ArrowUp', 'i', 'ArrowDown', 'e'], 'invoice', 7],
];

test('edit keys held after Ctrl+K act on the recall field in order with the typed ones, as in a started page', async (t) => {
  await eachCase(EDITS, ([keys]) => keys.join(' '), async ([keys, want, at]) => {
    const { page, views } = await openHeld(t);
    await page.keyboard.press('Control+k');
    for (const k of keys) await (k.length > 1 && /^[A-Z]/.test(k) ? page.keyboard.press(k) : page.keyboard.type(k));
    assert.equal(await scriptsIn(page), false, 'typed before the scripts ran');
    views.open();
    await until(page, () => !document.getElementById('recall-modal').hidden && document.activeElement && document.activeElement.id === 'recall-input');
    await booted(page);
    const field = await page.evaluate(() => { const i = document.getElementById('recall-input'); return [i.value, i.selectionStart, i.selectionEnd, window.state.recallQuery]; });
    assert.deepEqual(field, [want, at, at, want]);
  });
});

// A click held on the harvest button, which is [name, made unusable
// (page function), opens the deck] by the time the scripts are in: a
// control that a real click could not use takes none.
const HARVEST = [
  ['still enabled', () => null, true],
  ['disabled', (el) => { el.disabled = true; }, false],
  ['aria-disabled', (el) => el.setAttribute('aria-disabled', 'true'), false],
];

test('a held click on a control disabled by the time it is played is dropped, as a real click would be', async (t) => {
  await eachCase(HARVEST, ([name]) => name, async ([name, spoil, opens]) => {
    const { page, views } = await openHeld(t);
    const go = page.locator('.fm-harvest [data-fm-harvest]');
    await go.click();
    await go.evaluate(spoil);
    assert.equal(await scriptsIn(page), false, 'clicked before the scripts ran');
    views.open();
    await booted(page);
    const deck = () => !document.getElementById('fm-modal').hidden;
    if (opens) {
      await until(page, deck);
    } else {
      // The deck would open at once with the scripts: give it the time.
      await page.waitForTimeout(1000);
      assert.equal(await page.evaluate(deck), false, 'no deck');
    }
  });
});
