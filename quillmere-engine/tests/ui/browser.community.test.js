// The community page: planets matched against the user's work areas and
// tasks, the filters, the detail pane with its emblem, and a reservation
// that survives a reload and is forgotten with the browser's storage.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { HOSTILE, setup, openPage, fixtureRoutes, screenshot } = require('./harness.js');

const env = setup();

const routes = fixtureRoutes(env, {
  '/api/home': (route, url, json) => json({ roles: [{ role_id: 'r1', role_title: '投研分析', role_subtitle: HOSTILE, session_count: 80 }, { role_id: 'general', role_title: 'agent', session_count: 9 }] }),
  '/api/tasks': (route, url, json) => json({ tasks: [{ task_id: 'dir:/w/my-ui-kit', task_name: 'my-ui-kit', interactive_count: 4 }, { task_id: 'dir:/w/x', task_name: HOSTILE + ' ui', interactive_count: 2 }], mode: 'auto', ai_cards_count: 0 }),
});

async function community(t, page = null) {
  const p = page || await openPage(t, env, { routes, viewport: { width: 1440, height: 900 } });
  await p.click('.nav-item[data-view="community"]');
  await p.locator('.cm-card').first().waitFor();
  return p;
}

test('planets are matched to the user’s work; a reservation survives a reload and is gone with the storage', async (t) => {
  const page = await community(t);
  const ids = await page.locator('.cm-card').evaluateAll((els) => els.map((e) => e.dataset.cmPlanet));
  assert.equal(ids[0], 'planet-research', 'the best match first');
  assert.equal(ids.length, 6);
  assert.match(await page.locator('.cm-card').first().textContent(), /高度匹配/);
  assert.match(await page.locator('.cm-filter[data-community-filter="matched"]').textContent(), /^与我相关 \(2\)$/);
  assert.match(await page.locator('.crumb-here').textContent(), /投研与深度分析星球 · 待上线/);
  // The emblem: the planet, its ring twice, from the planet's colours.
  const emblem = page.locator('.cm-detail .planet-emblem');
  assert.equal(await emblem.getAttribute('width'), '76');
  assert.equal(await emblem.locator('ellipse[rx="17.2"]').count(), 2);
  assert.equal(await emblem.locator('circle[r="11.5"]').getAttribute('stroke'), '#B87A19');

  // The product planet: its reason names the task matched by the whole word ui.
  await page.click('.cm-card[data-cm-planet="planet-product"] .cm-card-main');
  await page.locator('.cm-detail', { hasText: '产品体验与界面打磨星球' }).waitFor();
  assert.match(await page.locator('.cm-detail').textContent(), /项目：my-ui-kit \(4\)/);

  await page.click('.cm-card[data-cm-planet="planet-product"] [data-toggle-planet]');
  assert.match(await page.locator('#toast').textContent(), /已预约加入「产品体验与界面打磨星球」，社区上线后将自动同步入口/);
  assert.equal(await page.locator('.cm-card[data-cm-planet="planet-product"] [data-toggle-planet]').textContent(), '已预约 ✓');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('qm_joined_planets_v1'))), ['planet-product']);
  await screenshot(page, 'community');

  await page.reload();
  await page.waitForSelector('#boot-splash', { state: 'detached' });
  await community(t, page);
  await page.click('[data-community-filter="joined"]');
  const joined = await page.locator('.cm-card').evaluateAll((els) => els.map((e) => e.dataset.cmPlanet));
  assert.deepEqual(joined, ['planet-product'], 'the reservation survived the reload');
  assert.equal(await page.locator('.cm-card [data-toggle-planet]').textContent(), '已预约 ✓');

  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.waitForSelector('#boot-splash', { state: 'detached' });
  await page.click('.nav-item[data-view="community"]');
  await page.click('[data-community-filter="joined"]');
  await page.locator('.cm-none', { hasText: '还没有预约加入星球' }).waitFor();
});
