#!/usr/bin/env node
// The task page and quick recall in headless chromium at 1440 × 900 against
// the real engine over a copy of the 50,000-session bench store
// (bench/store_corpus.hpp, built by store_bench). Prints, never failing on a
// timing:
//   1. the task list rendered (first row on screen) after navigation: from a
//      page load that asks for the task page (the list request included),
//      and from the in-page switch once the shell holds the list; 10 each;
//   2. the report card of a task of 500 sessions (the copy puts the newest
//      interactive sessions into one folder), from the click on
//      its row to the card on screen, over 10 opens;
//   3. quick recall, from the key press (⌘/Ctrl + Enter) to the results on
//      screen, over 10 queries.
// Usage:
//   node bench/ui_tasks.js [engine=build/release/bin/quillmere-engine] [store=$QM_BENCH_STORE or /tmp/qm-bench-store-v1.sqlite3]
// Needs `npm ci` in quillmere-engine/tests/ui (the browser tests' setup does it).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const root = path.join(__dirname, '..');
const { startEngine, q, shutdown } = require('./ui_support.js');
const { chromium } = require(path.join(root, 'quillmere-engine/tests/ui/node_modules/playwright-core'));

const engineBin = process.argv[2] || path.join(root, 'build/release/bin/quillmere-engine');
const corpus = process.argv[3] || process.env.QM_BENCH_STORE || path.join(os.tmpdir(), 'qm-bench-store-v1.sqlite3');
if (!fs.existsSync(engineBin)) { console.error('build the release engine first (make bench)'); process.exit(1); }
if (!fs.existsSync(corpus)) { console.error('build the store corpus first (run build/release/bench/store_bench)'); process.exit(1); }

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-tasks-bench-'));
const db = path.join(home, 'quillmere.db');

const start = () => startEngine(engineBin, home, db, { TZ: process.env.TZ || 'Asia/Shanghai' });

async function until(page, fn, arg, ms = 120000) {
  for (const end = Date.now() + ms; Date.now() < end; await page.waitForTimeout(5)) if (await page.evaluate(fn, arg)) return;
  throw new Error('timed out');
}
const line = (label, xs) => console.log(`${label.padEnd(44)} p50 ${q(xs, 0.5).toFixed(1)}  p95 ${q(xs, 0.95).toFixed(1)}  worst ${Math.max(...xs).toFixed(1)}  (n=${xs.length})`);

// Marks the first moment a selector matches, in page time.
function watchFor({ selector, key }) {
  new MutationObserver((_, obs) => {
    if (document.querySelector(selector)) { window[key] = performance.now(); obs.disconnect(); }
  }).observe(document, { childList: true, subtree: true });
}

(async () => {
  process.stdout.write('copying the bench store… ');
  fs.copyFileSync(corpus, db);
  // The corpus spreads its sessions over many folders; on the copy, the
  // newest interactive sessions move into one folder, the report card's task
  // (508 of them leave about 500 in the task once the store's filters ran).
  execFileSync('sqlite3', [db, "UPDATE sessions SET directory = '/Users/me/src/five-hundred' WHERE session_id IN (SELECT session_id FROM sessions WHERE session_kind = 'interactive' AND is_subagent = 0 ORDER BY ended_at_ms DESC LIMIT 508);"]);
  console.log('done');
  const { child, base, token } = await start();
  const call = async (p, body) => {
    const r = await fetch(base + p, body === undefined ? { headers: { 'x-quillmere-token': token } } : { method: 'POST', headers: { 'x-quillmere-token': token, 'content-type': 'application/json' }, body: JSON.stringify(body) });
    return r.json();
  };
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  try {
    await call('/api/settings', { ui: { first_week: { start_ms: Date.now(), read: [] } } });
    const list = await call('/api/tasks?limit=120&window=30&mode=folder');
    const big = list.tasks.slice().sort((a, b) => Math.abs(a.interactive_count - 500) - Math.abs(b.interactive_count - 500))[0];
    console.log(`task list: ${list.tasks.length} rows (30 days, folder cut); report card task: ${big.interactive_count} sessions`);
    const ctxOpts = { viewport: { width: 1440, height: 900 }, timezoneId: 'Asia/Shanghai' };

    // 1a. A page load asking for the task page.
    const cold = [];
    const coldParts = { dcl: [], list: [], last: [] };
    for (let i = 0; i < 10; i++) {
      const context = await browser.newContext(ctxOpts);
      const page = await context.newPage();
      await page.addInitScript(watchFor, { selector: '#view-tasks .tk-row', key: '__listAt' });
      await page.addInitScript(() => {
        // Open on the task page (not its live workshop), by folder, as soon as the scripts ran and before the shell's first
        // load: the rows appear when the list arrives.
        document.addEventListener('DOMContentLoaded', () => {
          state.tasksMode = 'folder';
          window.switchView('tasks');
        }, { once: true, capture: true });
      });
      await page.goto(`${base}/#token=${token}`);
      await until(page, () => window.__listAt > 0);
      cold.push(await page.evaluate(() => window.__listAt));
      const t = await page.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        const req = performance.getEntriesByType('resource').find((e) => /\/api\/tasks\?/.test(e.name));
        const all = performance.getEntriesByType('resource').filter((e) => /\/api\//.test(e.name)).map((e) => e.responseEnd);
        return { dcl: nav ? nav.domContentLoadedEventEnd : NaN, list: req ? req.responseEnd : NaN, last: Math.max(...all) };
      });
      coldParts.dcl.push(t.dcl);
      coldParts.list.push(t.list);
      coldParts.last.push(t.last);
      await context.close();
    }
    line('  scripts run (DOMContentLoaded)', coldParts.dcl);
    line('  GET /api/tasks answered', coldParts.list);
    line('  last request answered (by then)', coldParts.last);
    line('task list rendered after page load (ms)', cold);

    // 1b. The in-page switch from another view, the list already held.
    const context = await browser.newContext(ctxOpts);
    const page = await context.newPage();
    await page.goto(`${base}/#token=${token}`);
    await page.waitForSelector('#boot-splash', { state: 'detached', timeout: 120000 });
    await page.evaluate(async () => { state.tasksMode = 'folder'; await loadAllData({ silent: true }); });
    const warm = [];
    for (let i = 0; i < 10; i++) {
      warm.push(await page.evaluate(async () => {
        switchView('community');
        await new Promise((r) => setTimeout(r, 50));
        const t0 = performance.now();
        switchView('tasks');
        for (;;) {
          await new Promise((r) => requestAnimationFrame(r));
          if (document.querySelector('#view-tasks .tk-row')) return performance.now() - t0;
        }
      }));
    }
    line('task list rendered after switching (ms)', warm);

    // 2. The report card of the biggest task.
    const cards = [];
    for (let i = 0; i < 10; i++) {
      cards.push(await page.evaluate(async (id) => {
        state.selectedTaskId = null;
        state.activeTaskDetail = null;
        renderTasksView();
        const row = [...document.querySelectorAll('#view-tasks [data-open-task]')].find((b) => b.dataset.openTask === id);
        const t0 = performance.now();
        if (row) row.click(); else openTaskDetail(id);
        for (;;) {
          await new Promise((r) => requestAnimationFrame(r));
          if (state.activeTaskDetail && state.activeTaskDetail.task_id === id && !state.taskDetailLoading && document.querySelector('#view-tasks .tk-banner')) return performance.now() - t0;
        }
      }, big.task_id));
    }
    const sessions = await page.evaluate(() => state.activeTaskDetail.subtasks.length);
    line(`report card of ${sessions} sessions (ms)`, cards);

    // 3. Quick recall from the key press to the results.
    const queries = ['接口 503 超时', '部署环境变量覆盖', 'TypeError undefined', '列表统计口径不一致', '登录页 报错', '数据库 迁移 失败', '上传 重试', '测试 跑不过', 'build failed', '内存 泄漏'];
    await page.keyboard.press('Control+k');
    await page.waitForSelector('#recall-input');
    const recalls = [];
    for (const text of queries) {
      await page.fill('#recall-input', text);
      await page.evaluate(() => {
        window.__recallAt = 0;
        window.__keyAt = 0;
        if (!window.__keyWatch) {
          // Before the shell's handler sees the key (capture on the window).
          window.__keyWatch = true;
          window.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !window.__keyAt) window.__keyAt = performance.now(); }, { capture: true });
        }
        const before = state.recallResult;
        new MutationObserver((_, obs) => {
          if (state.recallResult !== before && document.querySelector('#recall-modal .recall-stats')) { window.__recallAt = performance.now(); obs.disconnect(); }
        }).observe(document.getElementById('recall-modal'), { childList: true, subtree: true });
      });
      await page.keyboard.press('Control+Enter');
      await until(page, () => window.__recallAt > 0);
      recalls.push(await page.evaluate(() => window.__recallAt - window.__keyAt));
    }
    const served = await page.evaluate(() => state.recallResult.elapsed_ms);
    line('quick recall, key press to results (ms)', recalls);
    console.log(`  (the engine's own elapsed_ms of the last query: ${served})`);
    await context.close();
  } finally {
    await shutdown(browser, child, home);
  }
})().catch((err) => { console.error(err); process.exitCode = 1; });
