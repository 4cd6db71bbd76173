// The web UI in Debian's chromium, driven by playwright-core, against the
// real engine on port 0 over a temporary HOME holding a fixture log.
//
// Every test fails on an uncaught page error, a console error that is not a
// network answer the test itself asked for, or a security-policy violation.
// Hostile values (<script>, "><img onerror=…>, javascript:) come from the
// fixture log and from the fixture answers of routes not built yet; nothing
// of them may run.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { chromium } = require('playwright-core');

const ENGINE = process.env.QM_ENGINE_BIN;
const ARTIFACTS = process.env.QM_UI_ARTIFACTS || path.join(os.tmpdir(), 'qm-ui-artifacts');
const CHROMIUM = process.env.QM_CHROMIUM || '/usr/bin/chromium';
const FIXED_TIME = new Date('2026-12-28T10:00:00+08:00');
const HOSTILE = '<script>window.__xss++</script>"><img src=x onerror=window.__xss++>javascript:window.__xss++';

let engine;
let base;
let token;
let browser;
let home;

function copyDir(from, to) {
  fs.mkdirSync(to, { recursive: true });
  for (const e of fs.readdirSync(from, { withFileTypes: true })) {
    const a = path.join(from, e.name);
    const b = path.join(to, e.name);
    if (e.isDirectory()) copyDir(a, b); else fs.copyFileSync(a, b);
  }
}

function startEngine() {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-ui-'));
  copyDir(path.join(__dirname, 'fixtures', 'home'), home);
  const env = { HOME: home, PATH: '/usr/bin:/bin', TZ: 'Asia/Shanghai' };
  const child = spawn(ENGINE, ['--port', '0', '--db', path.join(home, 'quillmere.db')], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let err = '';
    const timer = setTimeout(() => reject(new Error('engine did not start: ' + err)), 20000);
    child.stderr.on('data', (d) => {
      err += d;
      const m = /Open (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]+) in a browser/.exec(err);
      if (m) { clearTimeout(timer); resolve({ child, base: m[1], token: m[2] }); }
    });
    child.on('exit', (code) => reject(new Error('engine exited ' + code + ': ' + err)));
  });
}

test.before(async () => {
  assert.ok(ENGINE, 'QM_ENGINE_BIN names the engine');
  ({ child: engine, base, token } = await startEngine());
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
});

test.after(async () => {
  if (browser) await browser.close();
  if (engine) engine.kill('SIGTERM');
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// A page with the watchers every test relies on.
async function openPage(t, { withToken = true, routes = null, desktop = false } = {}) {
  const context = await browser.newContext({ timezoneId: 'Asia/Shanghai', locale: 'zh-CN', reducedMotion: 'reduce', viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // Chromium reports every non-2xx answer of fetch as a console line; those
    // are the routes not built yet (and the 403 of a missing token), which the
    // page shows itself. Anything else is a fault.
    if (/^Failed to load resource: the server responded with a status of (403|404|501)/.test(m.text()) && /\/api\//.test(m.location().url || '')) return;
    problems.push('console: ' + m.text());
  });
  await page.addInitScript(() => {
    window.__xss = 0;
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  if (desktop) {
    // The desktop app's message handler, recording what the page posts.
    await page.addInitScript(() => {
      window.__posted = [];
      window.webkit = { messageHandlers: { desktop: { postMessage: (m) => window.__posted.push(JSON.parse(JSON.stringify(m))) } } };
    });
  }
  await page.clock.setFixedTime(FIXED_TIME);
  if (routes) await page.route((url) => url.pathname.startsWith('/api/'), routes);
  await page.goto(base + '/' + (withToken ? '#token=' + token : ''));
  await page.waitForSelector('#boot-splash', { state: 'detached' });
  t.after(async () => {
    const csp = await page.evaluate(() => window.__csp).catch(() => []);
    const xss = await page.evaluate(() => window.__xss).catch(() => 0);
    await context.close();
    assert.deepEqual(csp, [], 'no security-policy violation');
    assert.equal(xss, 0, 'no hostile value ran');
    assert.deepEqual(problems, [], 'no page or console error');
  });
  return page;
}

const visiblePane = (page) => page.locator('.view-pane:not([hidden])');
const paneLine = (page) => visiblePane(page).locator('.placeholder-line');

test('asset headers and name checks over HTTP', async () => {
  const r = await fetch(base + '/');
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(r.headers.get('cache-control'), 'no-store');
  assert.match(r.headers.get('content-security-policy'), /default-src 'self'/);
  assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
  const html = await r.text();
  assert.ok(!/<script(?![^>]*\ssrc=)[^>]*>/i.test(html), 'no inline script');
  assert.ok(!/\son[a-z]+\s*=/i.test(html), 'no on…= attributes');
  const cases = [
    ['/logic.js', 200, 'application/javascript; charset=utf-8'],
    ['/app.js', 200, 'text/javascript; charset=utf-8'],
    ['/agent-logos.css', 200, 'text/css; charset=utf-8'],
    ['/assets/agents/claude-code.svg', 200, 'image/svg+xml'],
    ['/assets/agents/workbuddy.png', 200, 'image/png'],
    ['/index.html', 404, null, '未找到该路由'],
    ['/assets/fieldguide/a%2Fb.png', 400, null, '无效的图鉴资源文件名'],
    ['/assets/fieldguide/..%2Fsecret.json', 400, null, '无效的图鉴资源文件名'],
    ['/assets/fieldguide/bird.PNG', 404, null, '不支持的资源类型'],
    ['/assets/fieldguide/bird.png', 404, null, '未找到该图鉴资源'],
    ['/assets/workshop/kitchen.webp', 404, null, '找不到工坊插画'],
  ];
  for (const [p, status, type, error] of cases) {
    const a = await fetch(base + p);
    assert.equal(a.status, status, p);
    if (type) assert.equal(a.headers.get('content-type'), type, p);
    if (error) assert.equal((await a.json()).error, error, p);
    else await a.arrayBuffer();
  }
  assert.equal((await fetch(base + '/assets/agents/workbuddy.png')).headers.get('cache-control'), 'max-age=3600');
  assert.equal((await fetch(base + '/api/health')).status, 403, 'the API needs the token');
});

test('boot takes the token from the address and shows each view in one line', async (t) => {
  const page = await openPage(t);
  assert.equal(new URL(page.url()).hash, '', 'token removed from the address bar');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('qm_access_token')), token);
  assert.equal(await page.title(), 'Quillmere | 本地 AI 复盘与记忆');
  await assert.doesNotReject(page.waitForSelector('#toast:not([hidden])'));
  assert.match(await page.locator('#toast-msg').textContent(), /^连接本地服务失败：/);
  const expected = { today: '农场', tasks: '任务', memory: '记忆', fieldguide: '博物手账', community: '社区' };
  for (const [view, title] of Object.entries(expected)) {
    await page.click(`.nav-item[data-view="${view}"]`);
    assert.equal(await page.locator(`.nav-item[data-view="${view}"]`).getAttribute('aria-current'), 'page');
    assert.equal(await visiblePane(page).count(), 1);
    assert.equal(await visiblePane(page).getAttribute('id'), 'view-' + view);
    assert.equal(await paneLine(page).count(), 1, view + ' shows one line');
    const line = await paneLine(page).textContent();
    if (view === 'community') assert.match(line, /以后上线/);
    else assert.ok(line.startsWith(title + '暂时打不开：'), line);
    assert.ok((await page.locator('#topbar-breadcrumb').textContent()).startsWith(title));
    await page.screenshot({ path: path.join(ARTIFACTS, `view-${view}.png`) });
  }
  assert.equal(await page.locator('#rail-db-size').textContent(), '--');
});

test('without the token every view says to open the printed link', async (t) => {
  const page = await openPage(t, { withToken: false });
  const hint = await page.evaluate(() => window.QM_TOKEN_HINT);
  assert.equal(await paneLine(page).textContent(), hint);
  assert.match(hint, /请打开引擎启动时打印的链接/);
  assert.equal(await page.locator('#toast-msg').textContent(), '连接本地服务失败：' + hint);
});

// Fixture answers for the routes not built yet, with hostile texts wherever
// the shell shows a value.
function fixtureRoutes(overrides = {}) {
  return async (route) => {
    const url = new URL(route.request().url());
    const json = (body, status = 200) => route.fulfill({ status, contentType: 'application/json; charset=utf-8', body: JSON.stringify(body) });
    const sent = route.request().headers()['x-quillmere-token'];
    if (sent !== token) return json({ error: 'token missing in test' }, 418);
    if (overrides[url.pathname]) return overrides[url.pathname](route, url, json);
    switch (url.pathname) {
      case '/api/overview': return json({ db_size_bytes: 1536, total_sessions: 3, agent_counts: [[HOSTILE, 3]] });
      case '/api/home': return json({ roles: [{ role_id: 'r', role_title: HOSTILE }] });
      case '/api/today': return json({ ai_task_cards: [], weekly_harvest: { outcome_xp: 450 }, pending_review_count: null });
      case '/api/memory/overview': return json({ cards: [{ status: 'candidate', title: HOSTILE }, { status: 'candidate' }, { status: 'proven' }] });
      case '/api/tasks': return json({ tasks: [{ task_id: 'ai-card:1', task_name: HOSTILE, failed_count: 1 }, { task_id: 'dir:x', task_name: HOSTILE }, { task_id: 'dir:y', task_name: 'y' }, { task_id: 'dir:z', recovered_count: 2 }], mode: 'auto', ai_cards_count: 1, ai_cards_updated_at_ms: FIXED_TIME.getTime() - 3 * 3600000, ai_cards_provider: HOSTILE });
      case '/api/providers': return json({ providers: [{ kind: 'offline_heuristic', label: HOSTILE, available: true }] });
      case '/api/settings': return json({ ai_provider: null, ui: { first_week: { at: 1 } } });
      case '/api/farm': return json({ error: '尚未实现：' + HOSTILE }, 501);
      case '/api/board': return json({ error: '尚未实现：' + HOSTILE }, 501);
      default: return json({ error: '尚未实现' }, 501);
    }
  };
}

test('counters, the 501 state and hostile values from the fixture answers', async (t) => {
  const page = await openPage(t, { routes: fixtureRoutes() });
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
  await page.locator('#nav-task-count').hover();
  assert.equal(await page.locator('img, script:not([src]), svg[onload], [onerror]').count(), 0, 'nothing hostile was inserted as markup');
  await page.screenshot({ path: path.join(ARTIFACTS, 'fixture-counters.png') });
});

test('keys and the Esc ladder', async (t) => {
  const page = await openPage(t, { routes: fixtureRoutes() });
  const cur = () => page.locator('.nav-item[aria-current="page"]').getAttribute('data-view');
  for (const [k, v] of [['1', 'today'], ['3', 'memory'], ['4', 'fieldguide'], ['5', 'community'], ['2', 'tasks']]) {
    await page.keyboard.press('Control+' + k);
    assert.equal(await cur(), v, 'Ctrl+' + k);
  }
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '任务›进行中');
  await page.keyboard.press('Control+1');
  // "/" opens quick recall, Esc closes it.
  await page.keyboard.press('/');
  assert.equal(await page.locator('#recall-modal').isVisible(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#recall-modal').isHidden(), true);
  // Ctrl+K toggles it.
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

test('a scan with its progress goes through the real ingest', async (t) => {
  let ingests = 0;
  const page = await openPage(t, {
    routes: fixtureRoutes({
      '/api/ingest': async (route) => {
        ingests += 1;
        await new Promise((r) => setTimeout(r, 700));
        await route.continue();
      },
    }),
  });
  await page.keyboard.press('Control+r');
  await page.keyboard.press('Control+r');
  await page.waitForSelector('#live-stream-bar:not([hidden])');
  assert.equal(await page.locator('#live-stream-stage').textContent(), '正在扫描本机 Agent 轨迹…');
  assert.match(await page.locator('#live-stream-clock').textContent(), /^\d+\.\ds$/);
  await page.screenshot({ path: path.join(ARTIFACTS, 'scan-progress.png') });
  await page.waitForSelector('#live-stream-bar', { state: 'hidden', timeout: 20000 });
  assert.equal(ingests, 1, 'pressing twice starts one scan');
  assert.match(await page.locator('#toast-msg').textContent(), /^扫描完成 \(\d+ ms\)：解析 1，写入 1 会话$/);
});

test('an organize run follows its stream; a dropped stream says so', async (t) => {
  const sse = (events) => events.map(([n, d]) => `event: ${n}\ndata: ${JSON.stringify(d)}\n\n`).join('');
  let mode = 'error';
  const page = await openPage(t, {
    routes: fixtureRoutes({
      '/api/tasks/organize/stream': async (route, url) => {
        // The dropped run answers after the window was closed, so it toasts.
        if (mode !== 'error') await new Promise((r) => setTimeout(r, 400));
        assert.equal(url.searchParams.get('provider'), 'offline_heuristic');
        assert.equal(url.searchParams.get('window'), '30');
        const body = mode === 'error'
          ? sse([['stage', { step: 'llm', label: HOSTILE, elapsed_ms: 1200 }], ['error', { error: '模型失败：' + HOSTILE }]])
          : sse([['stage', { step: 'collect', label: '读取中', elapsed_ms: 10 }], ['error', {}]]);
        return route.fulfill({ status: 200, contentType: 'text/event-stream; charset=utf-8', body });
      },
    }),
  });
  await page.click('#btn-ai-organize');
  await page.click('[data-org="start"]');
  await page.locator('#organize-modal-body', { hasText: '这次没整理成' }).waitFor();
  assert.ok((await page.locator('#organize-modal-body').textContent()).includes('模型失败：' + HOSTILE));
  await page.screenshot({ path: path.join(ARTIFACTS, 'organize-error.png') });
  mode = 'dropped';
  await page.keyboard.press('Escape');
  await page.click('#btn-ai-organize');
  await page.click('[data-org="start"]');
  await page.keyboard.press('Escape');
  await page.locator('#toast-msg', { hasText: /^AI 整理任务中断$/ }).waitFor();
  assert.equal(await page.locator('#btn-ai-organize').textContent(), 'AI 整理');
});

test('desktop bridge: first frame, mascot, badge and the app hooks', async (t) => {
  const failing = [1, 2, 3, 4].map((i) => ({ task_id: 'dir:' + i, failed_count: 1 }));
  const page = await openPage(t, {
    desktop: true,
    routes: fixtureRoutes({
      '/api/memory/overview': (route, url, json) => json({ cards: [] }),
      '/api/tasks': (route, url, json) => json({ tasks: failing, mode: 'auto' }),
    }),
  });
  for (let i = 0; i < 50 && !(await page.evaluate(() => window.__posted.some((m) => m.cmd === 'firstFrame'))); i++) await page.waitForTimeout(50);
  let posted = await page.evaluate(() => window.__posted);
  assert.deepEqual(posted[0], { cmd: 'setMascot', mascot: 'farmer' });
  assert.ok(posted.some((m) => m.cmd === 'firstFrame'));
  assert.deepEqual(posted.filter((m) => m.cmd === 'setBadge').pop(), { cmd: 'setBadge', count: 3 }, 'no candidates: min(3, tasks to look at)');
  // Hooks the app calls.
  await page.evaluate(() => window.__ihDesktopAction('goto:memory'));
  assert.equal(await page.locator('.nav-item[aria-current="page"]').getAttribute('data-view'), 'memory');
  await page.evaluate(() => window.__ihDesktopAction('goto:tasks'));
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '任务›进行中');
  await page.evaluate(() => window.__ihSetMascot('cat'));
  assert.equal(await page.evaluate(() => localStorage.getItem('inkhollow-v2-mascot')), 'cat');
  posted = await page.evaluate(() => window.__posted);
  assert.ok(!posted.some((m) => m.cmd === 'setMascot' && m.mascot === 'cat'), 'a change from the app is not echoed back');
  await page.evaluate(() => window.__ihOnReturnedFromAway(0.2));
  assert.equal(await page.locator('.nav-item[aria-current="page"]').getAttribute('data-view'), 'today');
  await page.click('#btn-win-close');
  posted = await page.evaluate(() => window.__posted);
  assert.equal(posted.pop().cmd, 'hideToMascot');
  assert.equal(await page.locator('.app-shell').isVisible(), true, 'inside the app the frame stays; the app hides the window');
});

test('navigation requests from other windows are followed once', async (t) => {
  const page = await openPage(t, { routes: fixtureRoutes() });
  const cur = () => page.locator('.nav-item[aria-current="page"]').getAttribute('data-view');
  await page.evaluate(() => { localStorage.setItem('qm_open_view', 'community'); window.dispatchEvent(new Event('focus')); });
  assert.equal(await cur(), 'community');
  assert.equal(await page.evaluate(() => localStorage.getItem('qm_open_view')), null);
  await page.evaluate(() => { localStorage.setItem('qm_open_view', JSON.stringify({ view: 'memory' })); window.dispatchEvent(new Event('focus')); });
  assert.equal(await cur(), 'memory');
  await page.evaluate(() => { location.hash = '#fieldguide'; });
  await page.locator('.nav-item[data-view="fieldguide"][aria-current="page"]').waitFor();
  assert.equal(new URL(page.url()).hash, '');
  // The rail's item of the view already shown goes to its top; the crumb reads so.
  await page.click('.nav-item[data-view="fieldguide"]');
  assert.equal(await page.locator('#topbar-breadcrumb').textContent(), '博物手账');
});

test('a finished organize run toasts the reloaded count; role discovery cancels it first', async (t) => {
  const sse = (events) => events.map(([n, d]) => `event: ${n}\ndata: ${JSON.stringify(d)}\n\n`).join('');
  let organizeBody = sse([['stage', { step: 'collect', elapsed_ms: 5 }], ['done', { report: { cards_count: 0, provider: 'offline_heuristic' } }]]);
  const page = await openPage(t, {
    routes: fixtureRoutes({
      '/api/tasks/organize/stream': async (route) => {
        if (!organizeBody) { await new Promise((r) => setTimeout(r, 3000)); return route.fulfill({ status: 200, contentType: 'text/event-stream', body: '' }).catch(() => null); }
        return route.fulfill({ status: 200, contentType: 'text/event-stream; charset=utf-8', body: organizeBody });
      },
      '/api/roles/discover/stream': (route) => route.fulfill({ status: 200, contentType: 'text/event-stream; charset=utf-8', body: sse([['stage', { step: 'llm', label: '梳理中' }], ['done', { report: { roles: [{}, {}] } }]]) }),
    }),
  });
  await page.click('#btn-ai-organize');
  await page.click('[data-org="start"]');
  await page.keyboard.press('Escape');
  await page.locator('#toast-msg', { hasText: /^已更新 1 张 AI 任务卡片（离线规则）$/ }).waitFor();
  // A run that hangs is cancelled by role discovery, which then finishes.
  organizeBody = null;
  await page.evaluate(() => triggerOrganizeTasksStream());
  assert.equal(await page.locator('#btn-ai-organize').textContent(), '整理中…');
  await page.evaluate(() => triggerDiscoverRolesStream());
  await page.locator('#toast-msg', { hasText: /^已梳理 2 个专属工作领域$/ }).waitFor();
  assert.equal(await page.locator('#btn-ai-organize').textContent(), 'AI 整理');
  assert.equal(await page.evaluate(() => state.liveJob), null);
});

test('the contrast renderer shows hostile session values as text', async (t) => {
  const page = await openPage(t, { routes: fixtureRoutes() });
  await page.evaluate((h) => {
    const side = (q) => ({ session_id: h, title: h, quality_label: h, quality_class: '"><img src=x onerror=window.__xss++>', agent_id: h, start_label: h, end_label: h, display_dir: h, human_msgs: 1234, queued_msgs: 2, strip: 'UQCITEASx', pins: [{ kind: 'correction', msg_index: 3, label: h, quote: h, event_id: h }], span_hours: 50 });
    document.getElementById('view-today').innerHTML = renderContrastReviewHtml({ bad: side('bad'), good: side('good'), headline: h, subtitle: h, caveat: h, analysis: { status: 'ready', rows: [{ bad_text: h, dimension: h, good_text: h }], lessons: [{ title: h, detail: h, card: { title: h, status: 'proven' } }] } }, { back: true });
  }, HOSTILE);
  const text = await page.locator('#view-today').textContent();
  assert.ok(text.includes('1,234 句'));
  assert.ok(text.includes('2.1 天'));
  assert.ok(text.includes(`已在记忆库：${HOSTILE}（金星已证实）`));
  assert.equal(await page.locator('#view-today img, #view-today script').count(), 0);
  assert.equal(await page.locator('#view-today [data-open-event]').first().getAttribute('data-open-event'), HOSTILE);
});
