#!/usr/bin/env node
// The live pages in headless chromium against the real engine over a HOME
// with 20 Claude Code sessions that the live scan shows (some working, some
// finished). Prints, never failing on a timing:
//   1. the live HUD page (/live-hud.html) left idle in a plain browser, where
//      it polls the live snapshot every 2 s and ticks its running spans:
//      main-thread busy time over 30 s as a share of one core;
//   2. the task workshop with the 20 animals: frame interval p50 / p95 /
//      worst while the mascot walks across the groups with the arrow keys
//      (the interval cannot drop below the display's 16.7 ms), the long
//      tasks, and the main thread's busy time per frame.
// Usage:
//   node bench/ui_live.js [engine=build/release/bin/quillmere-engine]
// Needs `npm ci` in quillmere-engine/tests/ui (the browser tests' setup does it).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const root = path.join(__dirname, '..');
const { startEngine, q } = require('./ui_support.js');
const { chromium } = require(path.join(root, 'quillmere-engine/tests/ui/node_modules/playwright-core'));
const { writeClaudeSession } = require(path.join(root, 'quillmere-engine/tests/ui/fixtures/transcripts.js'));

const engineBin = process.argv[2] || path.join(root, 'build/release/bin/quillmere-engine');
if (!fs.existsSync(engineBin)) { console.error('build the engine first (make bench), or name it'); process.exit(1); }
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-live-bench-'));
const db = path.join(home, 'quillmere.db');

const start = () => startEngine(engineBin, home, db, { TZ: process.env.TZ || 'Asia/Shanghai', QM_TEST_LIVE_TICK_MS: '200' });

const line = (label, xs) => console.log(`${label.padEnd(34)} p50 ${q(xs, 0.5).toFixed(2)}  p95 ${q(xs, 0.95).toFixed(2)}  worst ${Math.max(...xs).toFixed(2)}  (n=${xs.length})`);
async function until(page, fn, ms = 60000) {
  for (const end = Date.now() + ms; Date.now() < end; await page.waitForTimeout(20)) if (await page.evaluate(fn)) return;
  throw new Error('timed out');
}

(async () => {
  const now = Date.now();
  for (let i = 0; i < 20; i++) {
    const id = `b0b0b0b0-0000-4000-8000-${String(i).padStart(12, '0')}`;
    const steps = [['user', `第 ${i + 1} 件事：把登录页的表单校验补全`], ['tools', 'Read', 3], ['say', '先看一下现有的校验。']];
    if (i % 3 === 0) steps.push(['say', '改好了，测试都过了。']); else steps.push(['user', '接着把错误提示也改成中文']);
    writeClaudeSession(home, { id, dir: `/w/project-${i % 7}`, startMs: now - 20000 - i * 200, steps });
  }
  const { child, base, token } = await start();
  const rows = async () => (await (await fetch(base + '/api/live/sessions', { headers: { 'x-quillmere-token': token } })).json()).sessions || [];
  for (let i = 0; i < 200 && (await rows()).length < 20; i++) await new Promise((r) => setTimeout(r, 100));
  console.log(`live sessions: ${(await rows()).length}`);
  await fetch(base + '/api/settings', { method: 'POST', headers: { 'x-quillmere-token': token, 'content-type': 'application/json' }, body: JSON.stringify({ ui: { first_week: { start_ms: Date.now(), read: [] } } }) });
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  try {
    // 1. The HUD left idle in a browser.
    {
      const context = await browser.newContext({ viewport: { width: 416, height: 640 } });
      const page = await context.newPage();
      await page.goto(base + '/live-hud.html#token=' + token);
      await until(page, () => document.querySelectorAll('.hud-row').length > 0);
      if (process.env.QM_HUD_CSS) await page.addStyleTag({ content: process.env.QM_HUD_CSS });
      await page.waitForTimeout(3000);
      const cdp = await context.newCDPSession(page);
      await cdp.send('Performance.enable');
      const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
      const a = await metric();
      const t0 = Date.now();
      await page.waitForTimeout(30000);
      const b = await metric();
      const secs = (Date.now() - t0) / 1000;
      const rowsShown = await page.evaluate(() => document.querySelectorAll('.hud-row').length);
      console.log(`HUD idle (${rowsShown} rows, polling): main thread busy ${((b.TaskDuration - a.TaskDuration) / secs * 100).toFixed(2)} % of one core (script ${((b.ScriptDuration - a.ScriptDuration) / secs * 100).toFixed(2)} %, layout ${((b.LayoutDuration - a.LayoutDuration) / secs * 100).toFixed(2)} %, style ${((b.RecalcStyleDuration - a.RecalcStyleDuration) / secs * 100).toFixed(2)} %) over ${secs.toFixed(0)} s`);
      await context.close();
    }
    if (process.env.QM_HUD_ONLY) return;
    // 2. The workshop with 20 animals, walked across its groups.
    {
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
      const page = await context.newPage();
      await page.goto(base + '/#token=' + token);
      await until(page, () => !document.getElementById('boot-splash'));
      await page.evaluate(() => { openLiveTasks(); Kitchen.mount(); });
      await until(page, () => Kitchen.state.ids.length >= 20 && document.querySelectorAll('#wk-animals .wk-animal').length > 0);
      await page.mouse.click(700, 400);
      await page.evaluate(() => {
        window.__frames = [];
        window.__work = [];
        let last = performance.now();
        const tick = (t) => { window.__frames.push(t - last); last = t; requestAnimationFrame(tick); };
        requestAnimationFrame(tick);
        new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__work.push(e.duration); }).observe({ type: 'longtask', buffered: false });
      });
      const cdp = await context.newCDPSession(page);
      await cdp.send('Performance.enable');
      const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
      const busy0 = await busy();
      for (const key of ['ArrowRight', 'ArrowLeft', 'ArrowRight']) {
        await page.keyboard.down(key);
        await page.waitForTimeout(3500);
        await page.keyboard.up(key);
      }
      const { frames, work, groups } = await page.evaluate(() => ({ frames: window.__frames.slice(5), work: window.__work, groups: Math.ceil(Kitchen.state.ids.length / 6) }));
      const busy1 = await busy();
      line(`workshop walk (20 animals, ${groups} groups) frame ms`, frames);
      console.log(`main thread busy per frame during the walk: ${(((busy1 - busy0) * 1000) / Math.max(1, frames.length)).toFixed(2)} ms on average`);
      console.log(`long tasks during the walk: ${work.length}${work.length ? ` (worst ${Math.max(...work).toFixed(1)} ms)` : ''}`);
      await context.close();
    }
  } finally {
    await browser.close();
    child.kill('SIGTERM');
    fs.rmSync(home, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
