// What every test file of the web UI shares: the logic module with its table
// helper, and for the browser tests the real engine on port 0 over a
// temporary HOME holding the fixture log, Debian's chromium driven by
// playwright-core (loaded only when a browser is needed), a page with the
// watchers every test relies on, and the fixture answers of routes the
// engine does not build yet.
//
// A page fails its test on an uncaught page error, a console error that is
// not a non-2xx answer of the API, a security-policy violation, or a hostile
// value that ran (`window.__xss`).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { HOSTILE, HOSTILE_STRINGS } = require('./fixtures/hostile.js');

const ENGINE = process.env.QM_ENGINE_BIN;
const ARTIFACTS = process.env.QM_UI_ARTIFACTS || path.join(os.tmpdir(), 'qm-ui-artifacts');
const CHROMIUM = process.env.QM_CHROMIUM || '/usr/bin/chromium';
const FIXED_TIME = new Date('2026-12-28T10:00:00+08:00');
const FIXTURE_HOME = path.join(__dirname, 'fixtures', 'home');

function copyDir(from, to) {
  fs.mkdirSync(to, { recursive: true });
  for (const e of fs.readdirSync(from, { withFileTypes: true })) {
    const a = path.join(from, e.name);
    const b = path.join(to, e.name);
    if (e.isDirectory()) copyDir(a, b); else fs.copyFileSync(a, b);
  }
}

function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-ui-'));
  copyDir(FIXTURE_HOME, home);
  return home;
}

// Starts the engine over `home` (port 0 unless one is given) and resolves
// once it printed its link: { child, base, port, token, stop() }.
// `extraEnv` adds to (or replaces) the engine's environment, e.g. a PATH
// that starts with a folder of fake agent tools; `args` adds command-line
// options (the desktop's input pipe).
function startEngine(home, port = 0, extraEnv = {}, args = []) {
  assert.ok(ENGINE, 'QM_ENGINE_BIN names the engine');
  const env = Object.assign({ HOME: home, PATH: '/usr/bin:/bin', TZ: 'Asia/Shanghai' }, typeof extraEnv === 'function' ? extraEnv(home) : extraEnv);
  const child = spawn(ENGINE, ['--port', String(port), '--db', path.join(home, 'quillmere.db'), ...args], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  };
  return new Promise((resolve, reject) => {
    let err = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('engine did not start: ' + err)); }, 60000);
    child.stderr.on('data', (d) => {
      err += d;
      const m = /Open (http:\/\/127\.0\.0\.1:(\d+))\/#token=([0-9a-f]+) in a browser/.exec(err);
      if (m) { clearTimeout(timer); resolve({ child, base: m[1], port: Number(m[2]), token: m[3], stop }); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error('engine exited ' + code + ': ' + err)); });
  });
}

// One engine and (unless `browser` is false) one browser per test file;
// `env` is filled before the file's first test runs. `prepare` (env) runs
// once the engine is up, before any test (to write and ingest transcripts).
// `engineEnv` (an object, or a function of the HOME giving one) goes to
// startEngine with `engineArgs`; `beforeStart` (home) runs once the HOME
// exists.
function setup({ browser = true, prepare = null, engineEnv = {}, engineArgs = [], beforeStart = null } = {}) {
  const env = { engine: null, base: '', token: '', home: '', browser: null };
  test.before(async () => {
    env.home = makeHome();
    if (beforeStart) beforeStart(env.home);
    env.engine = await startEngine(env.home, 0, engineEnv, engineArgs);
    env.base = env.engine.base;
    env.token = env.engine.token;
    if (prepare) await prepare(env);
    if (!browser) return;
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const { chromium } = require('playwright-core');
    env.browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
  });
  test.after(async () => {
    if (env.browser) await env.browser.close();
    if (env.engine) await env.engine.stop();
    if (env.home) fs.rmSync(env.home, { recursive: true, force: true });
  });
  return env;
}

// Chromium logs every non-2xx answer of fetch as a console error. These
// are the routes not built yet and the 403 of a missing token, which the
// page shows itself; a test that makes a route fail otherwise names the
// status in `allowStatus`.
const API_STATUSES = [403, 404, 501];
const apiAnswer = (text, statuses) => {
  const m = /^Failed to load resource: the server responded with a status of (\d+)/.exec(text);
  return !!m && statuses.includes(Number(m[1]));
};

// A page on the engine with the watchers every test relies on. Options:
// `withToken` (open the printed link, default true), `token` (another
// token), `routes` (a page.route handler for /api/), `desktop` (record what
// the page posts to the desktop app in window.__posted), `allowStatus`
// (further HTTP statuses the test's routes answer on purpose), `restarts`
// (the test stops the engine under the page: an API request it cut off or
// refused is expected), `clock` (the
// page's fixed time; `null` leaves the clock running), `viewport`,
// `reducedMotion` ('reduce' unless a test watches motion), `init` (a script
// run before the page's own), `missingOk` (path prefixes of pictures that
// may be missing on disk: their 404 is expected), `path` (another page of
// the engine, such as "/live-hud.html"), `boot` (wait for the main page's
// boot, cover gone and every step run, default true), `before` (an async
// function of the page run just before it opens, to route or throttle what
// is not under /api/), `waitUntil` (the moment the opening resolves, as
// Playwright names it).
async function openPage(t, env, {
  withToken = true, token = env.token, routes = null, desktop = false, allowStatus = [], restarts = false,
  clock = FIXED_TIME, viewport = { width: 1280, height: 800 }, reducedMotion = 'reduce', init = null, missingOk = [],
  path: pagePath = '/', boot = true, before = null, waitUntil = 'load',
} = {}) {
  const context = await env.browser.newContext({ timezoneId: 'Asia/Shanghai', locale: 'zh-CN', reducedMotion, viewport });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (apiAnswer(m.text(), [...API_STATUSES, ...allowStatus]) && /\/api\//.test(m.location().url || '')) return;
    if (restarts && /^Failed to load resource: net::ERR_(EMPTY_RESPONSE|CONNECTION_REFUSED|CONNECTION_RESET)$/.test(m.text()) &&
        /\/api\//.test(m.location().url || '')) return;
    if (apiAnswer(m.text(), [404]) && missingOk.some((p) => new URL(m.location().url || 'http://x/').pathname.startsWith(p))) return;
    // The workshop's sprite sheets live beside the engine, not in the
    // repository: without them the scene draws plain shapes.
    if (apiAnswer(m.text(), [404]) && /\/assets\/workshop\/(kitchen|animals)\.webp$/.test(m.location().url || '')) return;
    problems.push('console: ' + m.text());
  });
  await page.addInitScript(() => {
    window.__xss = 0;
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  if (desktop) {
    await page.addInitScript(() => {
      window.__posted = [];
      window.webkit = { messageHandlers: { desktop: { postMessage: (m) => window.__posted.push(JSON.parse(JSON.stringify(m))) } } };
    });
  }
  if (init) await page.addInitScript(init);
  if (clock !== null) await page.clock.setFixedTime(clock);
  if (routes) await page.route((url) => url.pathname.startsWith('/api/'), routes);
  if (before) await before(page);
  await page.goto(env.base + pagePath + (withToken ? '#token=' + token : ''), { waitUntil });
  if (boot) {
    // The cover goes once the farm is drawn; boot goes on behind it.
    await page.waitForSelector('#boot-splash', { state: 'detached' });
    await until(page, () => !!(window.state && window.state.booted));
  }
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

// Fixture answers for the routes the engine does not build yet, with hostile
// texts wherever the shell shows a value. `overrides` maps a path to a
// handler (route, url, json) that answers instead.
function fixtureRoutes(env, overrides = {}) {
  return async (route) => {
    const url = new URL(route.request().url());
    const json = (body, status = 200) => route.fulfill({ status, contentType: 'application/json; charset=utf-8', body: JSON.stringify(body) });
    if (route.request().headers()['x-quillmere-token'] !== env.token) return json({ error: 'token missing in test' }, 418);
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

// ---------- the logic module under node ----------

const L = require(path.join(__dirname, '../../ui/logic.js'));

// One test per rule: each case is [arguments, expected result].
function table(name, fn, cases) {
  test(name, () => {
    for (const [args, want] of cases) assert.deepEqual(fn(...args), want, `${name}(${JSON.stringify(args)})`);
  });
}

const at = (s) => new Date(s).getTime();

// An event-stream body of [name, data] events.
const sse = (events) => events.map(([n, d]) => `event: ${n}\ndata: ${JSON.stringify(d)}\n\n`).join('');

const visiblePane = (page) => page.locator('.view-pane:not([hidden])');
const paneLine = (page) => visiblePane(page).locator('.placeholder-line');
const currentView = (page) => page.locator('.nav-item[aria-current="page"]').getAttribute('data-view');
const screenshot = (page, name) => page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });

// Resolves with what `fn` (a page function of `arg`) gives once that is
// truthy, polled through page.evaluate with a deadline a busy machine stays
// within. Playwright's own waitForFunction sends its predicate as a string
// once a first check fails, and the page's CSP refuses to evaluate strings.
async function until(page, fn, arg, ms = 30000) {
  for (const end = Date.now() + ms; ; await page.waitForTimeout(50)) {
    const got = await page.evaluate(fn, arg);
    if (got) return got;
    if (Date.now() > end) throw new Error('timed out waiting for ' + fn);
  }
}

// What `read` (async) gives once `ok` holds for it, polled with a deadline a
// busy machine stays within; the last value read when it never does.
async function eventually(read, ok, ms = 30000) {
  let value = await read();
  for (const end = Date.now() + ms; !ok(value) && Date.now() < end;) {
    await new Promise((r) => setTimeout(r, 50));
    value = await read();
  }
  return value;
}

module.exports = {
  L, table, at,
  HOSTILE, HOSTILE_STRINGS, FIXED_TIME, ARTIFACTS,
  makeHome, startEngine, setup, openPage, fixtureRoutes, sse, visiblePane, paneLine, currentView, screenshot, until, eventually,
};
