#!/usr/bin/env node
// CPU the farm costs with the page showing, in headless chromium at
// 1440 × 900 against the real engine: one field of $QM_BENCH_PLANTS
// sessions (default 40) and a few others, written and ingested into a
// temporary HOME. For the overview (总览), the single field (逐块) with the
// mascot pottering, and the first-person walk with W held, it prints the
// share of one core the browser's processes took over $QM_BENCH_SECONDS
// (default 20) by /proc/<pid>/stat, split by process type, the animation
// frames the page ran and how many of them drew the field. Motion is on
// (no reduced-motion preference). Runs each phase $QM_BENCH_RUNS times
// (default 2). Measures only, never fails on a figure.
// Usage:
//   node bench/ui_field_cpu.js [engine=build/release/bin/quillmere-engine]
// UI_DIR=<folder of the web UI> serves that copy instead of the embedded one
// (to compare two versions of the scripts with one engine).
// Needs `npm ci` in quillmere-engine/tests/ui (the browser tests' setup does it).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const root = path.join(__dirname, '..');
const { startEngine, shutdown } = require('./ui_support.js');
const { chromium } = require(path.join(root, 'quillmere-engine/tests/ui/node_modules/playwright-core'));
const { writeClaudeSession } = require(path.join(root, 'quillmere-engine/tests/ui/fixtures/transcripts.js'));

const engineBin = process.argv[2] || path.join(root, 'build/release/bin/quillmere-engine');
if (!fs.existsSync(engineBin)) { console.error('build the engine first (make bench)'); process.exit(1); }
const PLANTS = Math.max(1, Number(process.env.QM_BENCH_PLANTS) || 40);
const SECONDS = Math.max(2, Number(process.env.QM_BENCH_SECONDS) || 20);
const RUNS = Math.max(1, Number(process.env.QM_BENCH_RUNS) || 2);
const HZ = 100; // USER_HZ of /proc/<pid>/stat on Linux

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-field-bench-'));
const db = path.join(home, 'quillmere.db');

// Every process under `pid` (itself included) with its chromium type.
function tree(pid) {
  const kids = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(name));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p) => {
    let type = 'browser';
    try {
      const m = /--type=([a-z-]+)/.exec(fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').replace(/\0/g, ' '));
      if (m) type = m[1];
    } catch { return; }
    out.push({ pid: p, type });
    for (const k of kids.get(p) || []) walk(k);
  };
  walk(pid);
  return out;
}
const comm = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; } };
// utime + stime of one process in clock ticks (0 once it is gone).
function ticks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch { return 0; }
}

async function cpu(page, browserPid, seconds) {
  const procs = tree(browserPid);
  const t0 = new Map(procs.map((p) => [p.pid, ticks(p.pid)]));
  await page.evaluate(() => { window.__qmBench.frames = 0; window.__qmBench.draws = 0; });
  const w0 = Date.now();
  await page.waitForTimeout(seconds * 1000);
  const wall = (Date.now() - w0) / 1000;
  const counts = await page.evaluate(() => ({ frames: window.__qmBench.frames, draws: window.__qmBench.draws }));
  const by = {};
  let all = 0;
  for (const p of procs) {
    const d = ticks(p.pid) - t0.get(p.pid);
    by[p.type] = (by[p.type] || 0) + d;
    all += d;
  }
  const pct = (d) => ((100 * d) / HZ / wall).toFixed(1);
  const parts = Object.entries(by).sort((a, b) => b[1] - a[1]).map(([k, d]) => `${k} ${pct(d)}%`).join(', ');
  return `${pct(all)}% of one core over ${wall.toFixed(1)} s (${parts}); ${(counts.frames / wall).toFixed(1)} frames/s, ${(counts.draws / wall).toFixed(1)} field draws/s`;
}

(async () => {
  const now = Date.now();
  for (let i = 0; i < PLANTS; i++) {
    writeClaudeSession(home, { id: `bench-field-${i}`, dir: '/work/bench-field', startMs: now - (2 + i * 0.5) * 3600000, steps: [['user', `第 ${i + 1} 件事`], ['tools', 'Read', 1 + (i % 3)], ['say', '好了']] });
  }
  for (let i = 0; i < 6; i++) {
    writeClaudeSession(home, { id: `bench-other-${i}`, dir: `/work/other-${i % 3}`, startMs: now - (3 + i) * 3600000, steps: [['user', '别的事'], ['say', '好了']] });
  }
  const env = { TZ: process.env.TZ || 'Asia/Shanghai' };
  if (process.env.UI_DIR) env.UI_DIR = path.resolve(process.env.UI_DIR);
  const { child, base, token } = await startEngine(engineBin, home, db, env);
  const call = async (p, body) => {
    const r = await fetch(base + p, { method: 'POST', headers: { 'x-quillmere-token': token, 'content-type': 'application/json' }, body: JSON.stringify(body) });
    return r.json();
  };
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  try {
    await call('/api/ingest', {});
    await call('/api/settings', { ui: { first_week: { start_ms: now, read: [] } } });
    // Chromium's processes: everything under this script but the engine.
    const browserPid = tree(process.pid).find((p) => p.pid !== process.pid && p.pid !== child.pid && /chrom/.test(comm(p.pid))).pid;
    console.log(`field of ${PLANTS} plants, ${SECONDS} s a phase, ${RUNS} runs${process.env.UI_DIR ? `, UI from ${env.UI_DIR}` : ''}`);
    for (let run = 1; run <= RUNS; run++) {
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: 'Asia/Shanghai', locale: 'zh-CN', reducedMotion: 'no-preference' });
      const page = await context.newPage();
      await page.addInitScript(() => {
        window.__qmBench = { frames: 0, draws: 0 };
        const raf = window.requestAnimationFrame.bind(window);
        window.requestAnimationFrame = (cb) => raf((t) => { window.__qmBench.frames++; cb(t); });
      });
      await page.goto(`${base}/#token=${token}`);
      await page.waitForSelector('#boot-splash', { state: 'detached', timeout: 60000 });
      await page.waitForSelector('#fm-stage .fm-plot', { timeout: 60000 });
      // Field draws: the page's own drawing function, wrapped once it exists.
      await page.evaluate(() => {
        const ctx = CanvasRenderingContext2D.prototype;
        const put = ctx.putImageData;
        const draw = ctx.drawImage;
        // A draw of the field starts with its ground going onto the canvas.
        ctx.putImageData = function (...a) { if (this.canvas.id === 'fm-walk') window.__qmBench.draws++; return put.apply(this, a); };
        ctx.drawImage = function (...a) { if (this.canvas.id === 'fm-walk' && a[0] && a[0].width === this.canvas.width && a[0].height === this.canvas.height && a.length === 3) window.__qmBench.draws++; return draw.apply(this, a); };
      });
      await page.waitForTimeout(3000);
      console.log(`run ${run}: overview (总览)       ${await cpu(page, browserPid, SECONDS)}`);
      await page.click('[data-fm-k="view"][data-fm-v="one"]');
      await page.waitForSelector('#fm-walk');
      await page.waitForTimeout(3000);
      const plants = await page.evaluate(() => FW.n);
      console.log(`run ${run}: field (逐块, ${plants} plants) ${await cpu(page, browserPid, SECONDS)}`);
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      await page.keyboard.press('Space');
      await page.waitForTimeout(1000);
      await page.keyboard.down('d');
      console.log(`run ${run}: first person, D held ${await cpu(page, browserPid, Math.min(SECONDS, 10))}`);
      await page.keyboard.up('d');
      await context.close();
    }
  } finally {
    await shutdown(browser, child, home);
  }
})().catch((err) => { console.error(err); process.exitCode = 1; });
