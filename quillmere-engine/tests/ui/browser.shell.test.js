// The page shell in the browser: boot and the access token, the views' one
// lines, counters, keys and the Esc ladder, the hand-offs to the views, the
// desktop bridge and navigation requests.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  HOSTILE, setup, makeHome, startEngine, openPage, fixtureRoutes, visiblePane, paneLine, currentView, screenshot, until, eventually,
} = require('./harness.js');
const fs = require('node:fs');

const env = setup();

const TITLES = { today: '农场', tasks: '任务', memory: '记忆', fieldguide: '博物手账', community: '社区' };
const VIEW_ROUTE = { today: '/api/farm', tasks: '/api/tasks', memory: '/api/memory/overview', fieldguide: '/api/review/daily' };
const TOKEN_HINT = '没有本机访问令牌：请打开引擎启动时打印的链接（http://127.0.0.1:端口/#token=…）。';

async function toastText(page) {
  return (await page.locator('#toast').isVisible()) ? page.locator('#toast-msg').textContent() : '';
}

test('boot takes the token from the address; each view shows one line about its own route', async (t) => {
  const page = await openPage(t, env);
  // A fresh store: the first-run window comes first and is answered.
  await page.locator('#welcome-modal').waitFor();
  await page.click('#welcome-go');
  await page.locator('#welcome-modal').waitFor({ state: 'hidden' });
  assert.equal(new URL(page.url()).hash, '', 'token removed from the address bar');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('qm_access_token')), env.token);
  assert.equal(await page.title(), 'Quillmere | 本地 AI 复盘与记忆');
  // Routes the engine does not build yet answer 501: no connection failure.
  assert.doesNotMatch(await toastText(page), /连接本地服务失败/);
  // The routes the shell loads first are all built: after a scan of the
  // fixture log their counters are filled from the real answers.
  const statuses = new Map();
  page.on('response', (r) => { const u = new URL(r.url()); if (u.pathname.startsWith('/api/')) statuses.set(u.pathname, r.status()); });
  // (The first run read the machine already: the log's one session is in.)
  assert.equal(await page.evaluate(() => apiPost('/api/ingest', {}).then(() => apiGet('/api/overview')).then((r) => r.total_sessions, (e) => e.message)), 1);
  assert.equal(await page.evaluate(() => loadAllData().then(() => 'ok', (e) => e.message)), 'ok');
  for (const path of ['/api/overview', '/api/home', '/api/today', '/api/tasks', '/api/farm', '/api/board']) assert.equal(statuses.get(path), 200, path);
  assert.deepEqual([...statuses].filter(([, status]) => status !== 200), [], 'no route of the first load fails');
  assert.match(await page.locator('#rail-db-size').textContent(), /^\d+(\.\d+)? (B|KB|MB)$/);
  for (const [view, title] of Object.entries(TITLES)) {
    await page.click(`.nav-item[data-view="${view}"]`);
    assert.equal(await page.locator(`.nav-item[data-view="${view}"]`).getAttribute('aria-current'), 'page');
    assert.equal(await visiblePane(page).count(), 1);
    assert.equal(await visiblePane(page).getAttribute('id'), 'view-' + view);
    if (view === 'tasks') {
      // The rail's item opens the live workshop.
      assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '任务›进行中');
      await page.locator('#view-tasks #wk').waitFor();
      await screenshot(page, `view-${view}`);
      continue;
    }
    if (view === 'memory') {
      // The memory view is built: its header and summary over its routes.
      await page.locator('#view-memory .mem-head').waitFor();
      assert.equal(await paneLine(page).count(), 0);
      assert.ok((await page.locator('#topbar-breadcrumb').textContent()).startsWith(title));
      await screenshot(page, `view-${view}`);
      continue;
    }
    if (view === 'today') {
      // The farm is built: it shows itself over its real route.
      await page.locator('#fm .fm-title').waitFor();
      assert.equal(await paneLine(page).count(), 0);
      assert.equal(await page.locator('#fm .fm-stale').count(), 0, 'the farm loaded');
      assert.ok((await page.locator('#topbar-breadcrumb').textContent()).startsWith(title));
      await screenshot(page, `view-${view}`);
      continue;
    }
    if (view === 'fieldguide') {
      // The field guide is built: an empty notebook over its real routes.
      await page.locator('#view-fieldguide .fg-root .fg-empty').waitFor();
      assert.equal(await paneLine(page).count(), 0);
      assert.ok((await page.locator('#topbar-breadcrumb').textContent()).startsWith(title));
      await screenshot(page, `view-${view}`);
      continue;
    }
    if (view === 'community') {
      // The community page is built.
      await page.locator('#view-community .cm').waitFor();
      assert.ok((await page.locator('#topbar-breadcrumb').textContent()).startsWith(title));
      await screenshot(page, `view-${view}`);
      continue;
    }
    assert.equal(await paneLine(page).count(), 1, view + ' shows one line');
    const line = await paneLine(page).textContent();
    if (view === 'community') assert.match(line, /以后上线/);
    else assert.ok(line === `${title}页面还在准备中。` || line.startsWith(`${title}暂时打不开：`), line);
    for (const [other, route] of Object.entries(VIEW_ROUTE)) if (other !== view) assert.ok(!line.includes(route), `${view} names ${route}: ${line}`);
    assert.ok(!line.includes('/api/overview'), line);
    assert.ok((await page.locator('#topbar-breadcrumb').textContent()).startsWith(title));
    await screenshot(page, `view-${view}`);
  }
});

test('without the token every view says to open the printed link', async (t) => {
  const page = await openPage(t, env, { withToken: false });
  assert.equal(await paneLine(page).textContent(), TOKEN_HINT);
  assert.equal(await page.locator('#toast-msg').textContent(), '连接本地服务失败：' + TOKEN_HINT);
});

test('a required route answering 501 or 404 shows as its view\'s own notice, not as a connection failure', async (t) => {
  for (const status of [501, 404]) {
    const missing = (route, url, json) => json({ error: `${url.pathname} 还没有：${HOSTILE}` }, status);
    const page = await openPage(t, env, { routes: fixtureRoutes(env, { '/api/overview': missing, '/api/tasks': missing }) });
    assert.equal(await toastText(page), '', `no toast for ${status}`);
    assert.equal(await page.locator('#rail-db-size').textContent(), '--');
    assert.equal(await paneLine(page).textContent(), '农场暂时打不开：尚未实现：' + HOSTILE);
    await page.click('.nav-item[data-view="memory"]');
    await page.locator('#view-memory .mem-head').waitFor();
    assert.equal(await paneLine(page).count(), 0, 'memory loaded its own route');
    await page.evaluate(() => switchView('tasks', 'x'));
    assert.equal(await paneLine(page).textContent(), `任务暂时打不开：/api/tasks 还没有：${HOSTILE}`);
    await screenshot(page, `missing-route-${status}`);
  }
  // Any other failure of a required route still fails the load.
  const broken = (route, url, json) => json({ error: '坏了' }, 500);
  const page = await openPage(t, env, { routes: fixtureRoutes(env, { '/api/providers': broken }), allowStatus: [500] });
  assert.equal(await page.locator('#toast-msg').textContent(), '连接本地服务失败：坏了');
});

test('pasting a restarted engine\'s new link into the open tab works without a reload', async (t) => {
  const home = makeHome();
  let engine = await startEngine(home);
  // Stopped whatever the page's own checks find, so no engine outlives the file.
  t.after(async () => { await engine.stop(); fs.rmSync(home, { recursive: true, force: true }); });
  const own = { browser: env.browser, base: engine.base, token: engine.token };
  // A poll that meets the restart is cut off or refused.
  const page = await openPage(t, own, { restarts: true });
  const oldToken = engine.token;
  await page.evaluate(() => { window.__sameDocument = true; });
  assert.equal(await page.evaluate(() => loadAllData().then(() => 'ok', (e) => e.message)), 'ok');
  // The engine restarts on the same port with a new token: the kept one fails.
  await engine.stop();
  engine = await startEngine(home, engine.port);
  assert.notEqual(engine.token, oldToken);
  assert.equal(await page.evaluate(() => loadAllData().then(() => 'ok', (e) => e.message)), TOKEN_HINT);
  await page.evaluate(() => renderActiveView());
  // The farm keeps what it had and says in its header why it did not refresh.
  assert.equal(await page.locator('#fm .fm-stale').getAttribute('data-tip'), TOKEN_HINT);
  // Pasting the new link changes only the fragment.
  await page.evaluate((tok) => { location.hash = '#token=' + tok; }, engine.token);
  await page.locator('#fm .fm-stale').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'no reload');
  assert.equal(new URL(page.url()).hash, '', 'the new token left the address bar');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('qm_access_token')), engine.token);
  assert.equal(await page.evaluate(() => loadAllData().then(() => 'ok', (e) => e.message)), 'ok');
  await screenshot(page, 'new-token');
});

test('counters and hostile values from the fixture answers', async (t) => {
  const page = await openPage(t, env, { routes: fixtureRoutes(env) });
  assert.equal(await page.locator('#rail-db-size').textContent(), '2 KB');
  assert.equal(await page.locator('#nav-task-count').textContent(), '4');
  assert.equal(await page.locator('.nav-item[data-view="tasks"]').getAttribute('data-tip'), '一共 4 件事');
  assert.equal(await page.locator('#nav-queue-count').textContent(), '2');
  assert.equal(await page.locator('#nav-fieldguide-count').isHidden(), true);
  assert.equal(await page.locator('#btn-pick-mascot').getAttribute('data-tip'), '稻草帽农夫 · Lv.3');
  // The farm route answers 501: one line, its text shown as text.
  assert.equal(await paneLine(page).textContent(), '农场暂时打不开：尚未实现：' + HOSTILE);
  await page.click('#btn-ai-organize');
  assert.ok((await page.locator('#organize-modal-body').textContent()).includes(`上次整理是 3 小时前，用的 ${HOSTILE}，整理出 1 件事。`));
  await page.keyboard.press('Escape');
  // A task's name in the breadcrumb is text.
  await page.evaluate(() => switchView('tasks', 'ai-card:1'));
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '任务›' + HOSTILE);
  await page.locator('#nav-task-count').hover();
  assert.equal(await page.locator('img, script:not([src]), svg[onload], [onerror]').count(), 0, 'nothing hostile was inserted as markup');
  await screenshot(page, 'fixture-counters');
});

test('keys, the Esc ladder and the close controls', async (t) => {
  const page = await openPage(t, env, { routes: fixtureRoutes(env) });
  for (const [k, v] of [['1', 'today'], ['3', 'memory'], ['4', 'fieldguide'], ['5', 'community'], ['2', 'tasks']]) {
    await page.keyboard.press('Control+' + k);
    assert.equal(await currentView(page), v, 'Ctrl+' + k);
  }
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '任务›进行中');
  await page.keyboard.press('Control+1');
  // "/" opens quick recall, Esc closes it; Ctrl+K toggles it.
  await page.keyboard.press('/');
  assert.equal(await page.locator('#recall-modal').isVisible(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#recall-modal').isHidden(), true);
  await page.keyboard.press('Control+k');
  assert.equal(await page.locator('#recall-modal').isVisible(), true);
  await page.keyboard.press('Control+k');
  assert.equal(await page.locator('#recall-modal').isHidden(), true);
  // Settings above AI 整理: Esc closes only the top layer.
  await page.click('#btn-ai-organize');
  await page.keyboard.press('Control+,');
  assert.equal(await page.locator('#settings-modal').isVisible(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#settings-modal').isHidden(), true);
  assert.equal(await page.locator('#organize-modal').isVisible(), true);
  // While AI 整理 is open, page keys such as "/" do nothing.
  await page.keyboard.press('/');
  assert.equal(await page.locator('#recall-modal').isHidden(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#organize-modal').isHidden(), true);
  // Settings has its own close control, like every sheet.
  await page.click('#btn-open-settings');
  assert.equal(await page.locator('#settings-modal').isVisible(), true);
  await page.click('#settings-close');
  assert.equal(await page.locator('#settings-modal').isHidden(), true);
  // Clicking the backdrop itself closes a window.
  await page.click('#btn-ai-organize');
  await page.mouse.click(10, 10);
  assert.equal(await page.locator('#organize-modal').isHidden(), true);
  // The red window button hides the frame behind the browser dock.
  await page.click('#btn-win-close');
  assert.equal(await page.locator('#web-mascot-dock').isVisible(), true);
  await page.click('#web-mascot-dock');
  assert.equal(await page.locator('.app-shell').isVisible(), true);
});

// A view that lands after boot: its globals are found when the event comes.
test('clicks, keys, changes, Esc and the breadcrumb reach the views\' functions at event time', async (t) => {
  const page = await openPage(t, env, { routes: fixtureRoutes(env) });
  await page.evaluate((h) => {
    const calls = (window.__calls = []);
    const rec = (name, ret) => (...a) => { calls.push([name, ...a.map((x) => (x && x.type ? x.type : x))]); return ret; };
    Object.assign(window, {
      openSessionDrawer: rec('openSessionDrawer'),
      openTodayContrastPair: rec('openTodayContrastPair'),
      openTodayVitalsDrawer: rec('openTodayVitalsDrawer'),
      toggleJoinPlanet: rec('toggleJoinPlanet'),
      saveAiProvider: rec('saveAiProvider'),
      fetchDeployPreview: rec('fetchDeployPreview'),
      closeSettings: () => { calls.push(['closeSettings']); closeModalEl(byId('settings-modal')); },
      renderMemoryView: () => { byId('view-memory').innerHTML = '<p id="memory-landed">记忆</p>'; },
      handleReview: rec('handleReview'),
      computeMatchedPlanets: () => [{ id: 'p0', name: 'P0', matchLevel: 'explore' }, { id: 'p1', name: h, matchLevel: 'high' }],
    });
    state.deployModal = { target: 'claude_md', scope: 'project', projectDir: '/p', mode: 'shadow' };
    // Outside the view panes, which the shell repaints.
    const box = document.createElement('div');
    document.body.append(box);
    box.innerHTML =
      '<button id="t-open" data-open-session="s1" data-open-event="e1">open</button>' +
      '<button id="t-contrast" data-open-contrast-bad="b1" data-open-contrast-good="g1">contrast</button>' +
      '<button id="t-vitals" data-open-vitals="week">vitals</button>' +
      '<button id="t-planet" data-toggle-planet="p1">planet</button>' +
      '<button id="t-target" data-deploy-target="claude_hook">hook</button>' +
      '<input type="radio" id="t-pick" data-ai-pick="claude_cli">' +
      '<select id="deploy-scope-sel"><option value="project">p</option><option value="global">g</option></select>';
  }, HOSTILE);
  const calls = () => page.evaluate(() => window.__calls.splice(0));
  await page.click('#t-open');
  await page.click('#t-contrast');
  await page.click('#t-vitals');
  await page.click('#t-planet');
  assert.deepEqual(await calls(), [['openSessionDrawer', 's1', 'e1'], ['openTodayContrastPair', 'b1', 'g1'], ['openTodayVitalsDrawer', 'week'], ['toggleJoinPlanet', 'p1']]);
  await page.click('#t-target');
  assert.deepEqual(await page.evaluate(() => [state.deployModal.target, state.deployModal.scope]), ['claude_hook', 'global']);
  await page.check('#t-pick');
  await page.selectOption('#deploy-scope-sel', 'global');
  assert.deepEqual(await calls(), [['fetchDeployPreview'], ['saveAiProvider', 'claude_cli'], ['fetchDeployPreview']]);
  // The settings' own close hook takes the Esc and the close control.
  await page.keyboard.press('Control+,');
  await page.keyboard.press('Escape');
  assert.deepEqual(await calls(), [['closeSettings']]);
  // A view render defined after boot is used; its keys too.
  await page.keyboard.press('Control+3');
  assert.equal(await page.locator('#memory-landed').count(), 1);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('y');
  assert.deepEqual(await calls(), [['handleReview', null, 'confirm']]);
  // The community crumb names the selected planet, else the first matched
  // one, as text; its link (not Esc) clears the selection.
  await page.keyboard.press('Control+5');
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), `社区›${HOSTILE} · 待上线`);
  await page.evaluate(() => { state.selectedPlanetId = 'p0'; renderBreadcrumb(); });
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '社区›P0 · 待上线');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => state.selectedPlanetId), 'p0');
  await page.click('[data-crumb="community"]');
  assert.equal(await page.evaluate(() => state.selectedPlanetId), null);
  // Esc on a memory tab goes back to the summary.
  await page.evaluate(() => { state.memoryDeckFilter = 'pending'; switchView('memory'); });
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '记忆›待确认');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '记忆');
});

test('desktop bridge: first frame, mascot, badge and the app hooks', async (t) => {
  const failing = [1, 2, 3, 4].map((i) => ({ task_id: 'dir:' + i, failed_count: 1 }));
  const page = await openPage(t, env, {
    desktop: true,
    routes: fixtureRoutes(env, {
      '/api/memory/overview': (route, url, json) => json({ cards: [] }),
      '/api/tasks': (route, url, json) => json({ tasks: failing, mode: 'auto' }),
    }),
  });
  let posted = await eventually(() => page.evaluate(() => window.__posted), (all) => all.some((m) => m.cmd === 'firstFrame'));
  assert.deepEqual(posted[0], { cmd: 'setMascot', mascot: 'farmer' });
  assert.ok(posted.some((m) => m.cmd === 'firstFrame'));
  assert.deepEqual(posted.filter((m) => m.cmd === 'setBadge').pop(), { cmd: 'setBadge', count: 3 }, 'no candidates: min(3, tasks to look at)');
  await page.evaluate(() => window.__ihDesktopAction('goto:memory'));
  assert.equal(await currentView(page), 'memory');
  await page.evaluate(() => window.__ihDesktopAction('goto:tasks'));
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '任务›进行中');
  await page.evaluate(() => window.__ihSetMascot('cat'));
  assert.equal(await page.evaluate(() => localStorage.getItem('inkhollow-v2-mascot')), 'cat');
  posted = await page.evaluate(() => window.__posted);
  assert.ok(!posted.some((m) => m.cmd === 'setMascot' && m.mascot === 'cat'), 'a change from the app is not echoed back');
  await page.evaluate(() => window.__ihOnReturnedFromAway(0.2));
  assert.equal(await currentView(page), 'today');
  // The catch-up sheet opened for at least one minute away; Esc puts it back.
  assert.match(await page.locator('#fm-cu-overlay').textContent(), /欢迎回来 离开约 1 分钟/);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#fm-cu-overlay').isHidden(), true);
  assert.ok((await page.evaluate(() => window.__posted)).some((m) => m.cmd === 'clearReturnBadge'));
  await page.click('#btn-win-close');
  posted = await page.evaluate(() => window.__posted);
  assert.equal(posted.pop().cmd, 'hideToMascot');
  assert.equal(await page.locator('.app-shell').isVisible(), true, 'inside the app the frame stays; the app hides the window');
});

test('a desktop action that comes while the page opens waits for the other views\' scripts', async (t) => {
  // Sent as the scripts of the first screen have run, before the shell's
  // boot attaches the other views.
  const init = () => document.addEventListener('DOMContentLoaded', () => {
    window.__early = { memoryScript: typeof window.renderMemoryView === 'function' };
    window.__ihDesktopAction('goto:memory');
  });
  const page = await openPage(t, env, { desktop: true, init, routes: fixtureRoutes(env) });
  assert.deepEqual(await page.evaluate(() => window.__early), { memoryScript: false });
  assert.equal(await currentView(page), 'memory');
  await page.locator('#view-memory .mem-head').waitFor();
  assert.equal(await paneLine(page).count(), 0);
});

test('navigation requests from other windows are followed once', async (t) => {
  const page = await openPage(t, env, { routes: fixtureRoutes(env) });
  await page.evaluate(() => { localStorage.setItem('qm_open_view', 'community'); window.dispatchEvent(new Event('focus')); });
  assert.equal(await currentView(page), 'community');
  assert.equal(await page.evaluate(() => localStorage.getItem('qm_open_view')), null);
  await page.evaluate(() => { localStorage.setItem('qm_open_view', JSON.stringify({ view: 'memory' })); window.dispatchEvent(new Event('focus')); });
  assert.equal(await currentView(page), 'memory');
  await page.evaluate(() => { location.hash = '#fieldguide'; });
  await page.locator('.nav-item[data-view="fieldguide"][aria-current="page"]').waitFor();
  assert.equal(new URL(page.url()).hash, '');
  // The rail's item of the view already shown goes to its top.
  await page.click('.nav-item[data-view="fieldguide"]');
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '博物手账');
});

test('the harness waits under the page\'s CSP for what the page does later', async (t) => {
  const page = await openPage(t, env);
  await page.evaluate(() => { window.__later = 0; setTimeout(() => { window.__later = 7; }, 300); });
  assert.equal(await until(page, () => window.__later), 7);
});
