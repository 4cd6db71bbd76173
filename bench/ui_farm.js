#!/usr/bin/env node
// The farm home in headless chromium at 1440 × 900 against the real engine
// over a copy of the 50,000-session bench store (bench/store_corpus.hpp,
// built by store_bench). Prints, never failing on a timing:
//   1. the farm view rendered with its data (first plant on screen), and
//      the boot cover leaving (its fade starts, the farm shows through and
//      takes the pointer) and gone from the page, in ms after navigation
//      starts, over 10 fresh page loads;
//   2. the walkable field with 500 plants: frame interval and the page's
//      own work per frame, p50 / p95 / worst, pottering in the overview
//      camera and walking in the first-person view;
//   3. opening the drawer of a session of 5,000 events until its rows show,
//      over 10 opens.
// Usage:
//   node bench/ui_farm.js [engine=build/release/bin/quillmere-engine] [store=$QM_BENCH_STORE or /tmp/qm-bench-store-v1.sqlite3]
// QM_BENCH_PARTS=1 (or "1,3", …) runs only the parts named.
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
const corpus = process.argv[3] || process.env.QM_BENCH_STORE || path.join(os.tmpdir(), 'qm-bench-store-v1.sqlite3');
if (!fs.existsSync(engineBin)) { console.error('build the release engine first (make bench)'); process.exit(1); }
if (!fs.existsSync(corpus)) { console.error('build the store corpus first (run build/release/bench/store_bench)'); process.exit(1); }

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-farm-bench-'));
const db = path.join(home, 'quillmere.db');

const chosen = (process.env.QM_BENCH_PARTS || '1,2,3').split(',').map((x) => x.trim());
const runs = (n) => chosen.includes(String(n));

const start = () => startEngine(engineBin, home, db, { TZ: process.env.TZ || 'Asia/Shanghai' });

// Polls a page function: the engine's CSP forbids Playwright's string eval.
async function until(page, fn, ms = 60000) {
  for (const end = Date.now() + ms; Date.now() < end; await page.waitForTimeout(5)) if (await page.evaluate(fn)) return;
  throw new Error('timed out');
}
const line = (label, xs) => console.log(`${label.padEnd(34)} p50 ${q(xs, 0.5).toFixed(2)}  p95 ${q(xs, 0.95).toFixed(2)}  worst ${Math.max(...xs).toFixed(2)}  (n=${xs.length})`);

(async () => {
  process.stdout.write('copying the bench store… ');
  fs.copyFileSync(corpus, db);
  console.log('done');
  // A session of 5,000 events for the drawer, read by the engine's own ingest.
  const BIG = 'bench-5000';
  writeClaudeSession(home, { id: BIG, dir: '/Users/me/src/big', startMs: Date.now() - 3600000, steps: [['user', '读完整个仓库'], ['tools', 'Read', 1249], ['user', '接着改'], ['tools', 'Edit', 1249, { file_path: '/Users/me/src/big/a.ts', old_string: 'a', new_string: 'b' }], ['say', '全部改完了']] });
  const { child, base, token } = await start();
  const call = async (p, body) => {
    const r = await fetch(base + p, body === undefined ? { headers: { 'x-quillmere-token': token } } : { method: 'POST', headers: { 'x-quillmere-token': token, 'content-type': 'application/json' }, body: JSON.stringify(body) });
    return r.json();
  };
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const ing = await call('/api/ingest', {});
    console.log(`ingest of the 5,000-event session: ${ing.events_inserted} events in ${ing.elapsed_ms} ms`);
    await call('/api/settings', { ui: { first_week: { start_ms: Date.now(), read: [] } } });
    const farm = await call('/api/farm');
    console.log(`farm board: ${farm.sessions.length} sessions, ${farm.tasks.length} tasks`);

    if (runs(1)) {
      // 1. The farm rendered with its data after navigation starts.
      const renders = [];
      const parts = { dcl: [], farm: [], leaves: [], gone: [] };
      for (let i = 0; i < 10; i++) {
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: 'Asia/Shanghai' });
        const page = await context.newPage();
        await page.addInitScript(() => {
          new MutationObserver((_, obs) => {
            if (document.querySelector('#fm-stage .fm-tl, #fm-stage .fm-index')) { window.__farmAt = performance.now(); obs.disconnect(); }
          }).observe(document, { childList: true, subtree: true });
          new MutationObserver((_, obs) => {
            const cover = document.getElementById('boot-splash');
            if (cover && cover.classList.contains('is-done') && !window.__coverAt) window.__coverAt = performance.now();
            if (!cover && window.__coverAt) { window.__coverGoneAt = performance.now(); obs.disconnect(); }
          }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
        });
        await page.goto(`${base}/#token=${token}`);
        await until(page, () => window.__farmAt > 0 && window.__coverGoneAt > 0);
        renders.push(await page.evaluate(() => window.__farmAt));
        const t = await page.evaluate(() => {
          const nav = performance.getEntriesByType('navigation')[0];
          const farmReq = performance.getEntriesByType('resource').find((e) => /\/api\/farm$/.test(e.name));
          return { dcl: nav ? nav.domContentLoadedEventEnd : NaN, farm: farmReq ? farmReq.responseEnd : NaN, leaves: window.__coverAt, gone: window.__coverGoneAt };
        });
        parts.dcl.push(t.dcl);
        parts.farm.push(t.farm);
        parts.leaves.push(t.leaves);
        parts.gone.push(t.gone);
        await context.close();
      }
      line('  scripts run (DOMContentLoaded)', parts.dcl);
      line('  GET /api/farm answered', parts.farm);
      line('farm rendered with data (ms)', renders);
      line('boot cover leaves (ms)', parts.leaves);
      line('  cover removed, 300 ms on (ms)', parts.gone);
    }

    if (runs(2)) {
      // 2. The walkable field with 500 plants.
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: 'Asia/Shanghai' });
      const page = await context.newPage();
      await page.route((url) => url.pathname === '/api/farm', async (route) => {
        const res = await route.fetch();
        const body = await res.json();
        body.tasks.push({ task_id: 'bench:500', title: '五百棵', summary: '', provider: 'offline_heuristic' });
        const week = Date.now() - 6 * 86400000;
        body.sessions.filter((s) => s.ended_at_ms >= week).slice(0, 500).forEach((s) => { s.task_id = 'bench:500'; });
        return route.fulfill({ response: res, body: JSON.stringify(body) });
      });
      await page.addInitScript(() => {
        const raf = window.requestAnimationFrame.bind(window);
        window.__qmFrames = { at: [], work: [], on: false };
        // Callbacks of one frame share its time: their work is summed.
        window.requestAnimationFrame = (cb) => raf((t) => {
          const a = performance.now();
          cb(t);
          const f = window.__qmFrames;
          if (!f.on) return;
          if (f.at[f.at.length - 1] === t) f.work[f.work.length - 1] += performance.now() - a;
          else { f.at.push(t); f.work.push(performance.now() - a); }
        });
      });
      await page.goto(`${base}/#token=${token}`);
      await page.waitForSelector('#fm-stage .fm-plot', { timeout: 60000 });
      await page.evaluate(() => { state.farm.view = 'one'; state.farm.focus = 't:bench:500'; renderFarm(); });
      await page.waitForSelector('#fm-walk');
      const plants = await page.evaluate(() => FW.n);
      const measure = async (ms) => {
        await page.evaluate(() => { window.__qmFrames.at = []; window.__qmFrames.work = []; window.__qmFrames.on = true; });
        await page.waitForTimeout(ms);
        const f = await page.evaluate(() => { window.__qmFrames.on = false; return window.__qmFrames; });
        const gaps = f.at.slice(1).map((t, i) => t - f.at[i]);
        return { gaps, work: f.work };
      };
      await page.waitForTimeout(500);
      const view = await measure(4000);
      line(`overview camera, ${plants} plants: interval`, view.gaps);
      line('  work per frame (ms)', view.work);
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      await page.keyboard.press('Space');
      await page.waitForTimeout(300);
      await page.keyboard.down('w');
      await page.keyboard.down('d');
      const walk = await measure(4000);
      await page.keyboard.up('d');
      await page.keyboard.up('w');
      line('first-person walk: interval', walk.gaps);
      line('  work per frame (ms)', walk.work);
      await context.close();
    }

    if (runs(3)) {
      // 3. The drawer of a 5,000-event session.
      const dctx = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: 'Asia/Shanghai' });
      const dpage = await dctx.newPage();
      await dpage.goto(`${base}/#token=${token}`);
      await dpage.waitForSelector('#boot-splash', { state: 'detached', timeout: 60000 });
      const opens = [];
      for (let i = 0; i < 10; i++) {
        opens.push(await dpage.evaluate(async (id) => {
          const t0 = performance.now();
          openSessionDrawer(id);
          for (;;) {
            await new Promise((r) => requestAnimationFrame(r));
            if (state.drawer && state.drawer.id === id && document.querySelector('#drawer-body .zv-rows')) return performance.now() - t0;
          }
        }, 'claude:' + BIG));
        await dpage.evaluate(() => closeDrawerAnimated());
        await dpage.waitForTimeout(400);
      }
      const rows = await dpage.evaluate(() => state.drawer.trace.rows);
      line(`drawer of ${rows} events: rows shown (ms)`, opens);
      await dctx.close();
    }
  } finally {
    await shutdown(browser, child, home);
  }
})().catch((err) => { console.error(err); process.exitCode = 1; });
