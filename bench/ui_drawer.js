#!/usr/bin/env node
// The session drawer of a long session in headless chromium at 1440 × 900
// against the real engine: one Claude Code session of 1,200 lines the user
// said and about 5,000 events, read by the engine's own ingest into a fresh
// store (the drawer reads only its own session). Prints, never failing on a
// timing, over 10 opens each:
//   1. the trace's answer (GET /api/session/zivid), from the open;
//   2. the drawer opened: from the call until its rows are on screen;
//   3. every row drawn (the last row in the page);
//   4. the last row revealed from the opened drawer (a jump to its event).
// Usage:
//   node bench/ui_drawer.js [engine=build/release/bin/quillmere-engine]
// Needs `npm ci` in quillmere-engine/tests/ui (the browser tests' setup does it).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const root = path.join(__dirname, '..');
const { startEngine, q, shutdown } = require('./ui_support.js');
const { chromium } = require(path.join(root, 'quillmere-engine/tests/ui/node_modules/playwright-core'));
const { writeClaudeSession } = require(path.join(root, 'quillmere-engine/tests/ui/fixtures/transcripts.js'));

const engineBin = process.argv[2] || path.join(root, 'build/release/bin/quillmere-engine');
if (!fs.existsSync(engineBin)) { console.error('build the release engine first (make bench)'); process.exit(1); }

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-drawer-bench-'));
const db = path.join(home, 'quillmere.db');
const line = (label, xs) => console.log(`${label.padEnd(40)} p50 ${q(xs, 0.5).toFixed(1)}  p95 ${q(xs, 0.95).toFixed(1)}  worst ${Math.max(...xs).toFixed(1)}  (n=${xs.length})`);

// 1,200 turns: a line, one or two reads, the answer (4 or 6 events each).
const TURNS = 1200;
function steps() {
  const out = [];
  for (let i = 0; i < TURNS; i++) out.push(['user', `第 ${i + 1} 句：把第 ${i + 1} 个文件读一遍再说`], ['tools', 'Read', i % 12 === 0 ? 2 : 1], ['say', `第 ${i + 1} 个文件读完了`]);
  return out;
}

(async () => {
  const ID = 'bench-drawer-1200';
  writeClaudeSession(home, { id: ID, dir: '/Users/me/src/long', startMs: Date.now() - 3 * 3600000, steps: steps() });
  const { child, base, token } = await startEngine(engineBin, home, db, { TZ: process.env.TZ || 'Asia/Shanghai' });
  const call = async (p, body) => {
    const r = await fetch(base + p, body === undefined ? { headers: { 'x-quillmere-token': token } } : { method: 'POST', headers: { 'x-quillmere-token': token, 'content-type': 'application/json' }, body: JSON.stringify(body) });
    return r.json();
  };
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const ing = await call('/api/ingest', {});
    console.log(`ingest of the long session: ${ing.events_inserted} events in ${ing.elapsed_ms} ms`);
    await call('/api/settings', { ui: { first_week: { start_ms: Date.now(), read: [] } } });
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: 'Asia/Shanghai' });
    const page = await context.newPage();
    await page.goto(`${base}/#token=${token}`);
    await page.waitForSelector('#boot-splash', { state: 'detached', timeout: 60000 });
    const sid = 'claude:' + ID;
    const api = [];
    const shown = [];
    const all = [];
    const reveal = [];
    for (let i = 0; i < 10; i++) {
      const r = await page.evaluate(async (id) => {
        performance.clearResourceTimings();
        const t0 = performance.now();
        openSessionDrawer(id);
        let rows = 0;
        for (;;) {
          await new Promise((f) => requestAnimationFrame(f));
          const d = state.drawer;
          if (!rows && d && d.id === id && document.querySelector('#drawer-body .zv-rows .zv-row')) rows = performance.now() - t0;
          if (rows && d.trace && document.getElementById('zv-row-' + (d.trace.turns.length - 1))) break;
        }
        const done = performance.now() - t0;
        const res = performance.getEntriesByType('resource').find((e) => /\/api\/session\/zivid/.test(e.name));
        return { rows, done, api: res ? res.responseEnd - t0 : NaN, n: state.drawer.trace.turns.length };
      }, sid);
      api.push(r.api);
      shown.push(r.rows);
      all.push(r.done);
      if (i === 0) console.log(`session of ${r.n} rows`);
      await page.evaluate(() => closeDrawerAnimated());
      await page.waitForTimeout(400);
    }
    // A jump to the last line's event from a freshly opened drawer.
    for (let i = 0; i < 10; i++) {
      reveal.push(await page.evaluate(async (id) => {
        openSessionDrawer(id);
        for (;;) {
          await new Promise((f) => requestAnimationFrame(f));
          if (state.drawer && state.drawer.trace && document.querySelector('#drawer-body .zv-rows .zv-row')) break;
        }
        const turns = state.drawer.trace.turns;
        const t0 = performance.now();
        await drawerJumpToEvent(turns[turns.length - 1].ask.event_id);
        return performance.now() - t0;
      }, sid));
      await page.evaluate(() => closeDrawerAnimated());
      await page.waitForTimeout(400);
    }
    line('  GET /api/session/zivid answered (ms)', api);
    line('drawer opened, rows on screen (ms)', shown);
    line('  every row drawn (ms)', all);
    line('last row revealed after open (ms)', reveal);
    await context.close();
  } finally {
    await shutdown(browser, child, home);
  }
})().catch((err) => { console.error(err); process.exitCode = 1; });
