#!/usr/bin/env node
// Web UI boot and asset timings in headless chromium against the real engine.
// Prints, for every embedded asset, the median and worst time of 50 GETs, and
// the time from navigation to the rendered shell (boot cover gone, counters
// drawn) over 10 fresh page loads. Never fails on a timing. Usage:
//   node bench/ui_boot.js [engine=build/release/bin/quillmere-engine] [db=<existing store>]
// Needs `npm ci` in quillmere-engine/tests/ui (the browser tests' setup does it).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const root = path.join(__dirname, '..');
const { startEngine } = require('./ui_support.js');
const { chromium } = require(path.join(root, 'quillmere-engine/tests/ui/node_modules/playwright-core'));

const engineBin = process.argv[2] || path.join(root, 'build/release/bin/quillmere-engine');
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-ui-bench-'));
const db = process.argv[3] || path.join(home, 'quillmere.db');

const start = () => startEngine(engineBin, home, db);

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  const { child, base, token } = await start();
  try {
    const manifest = fs.readFileSync(path.join(root, 'quillmere-engine/cmake/ui_assets.txt'), 'utf8').trim().split('\n').map((l) => l.split('|')[0]);
    console.log('== embedded assets, 50 GETs each (ms): median / worst');
    let worst = 0;
    for (const p of manifest) {
      const times = [];
      for (let i = 0; i < 50; i++) {
        const t0 = performance.now();
        const r = await fetch(base + p);
        await r.arrayBuffer();
        times.push(performance.now() - t0);
      }
      worst = Math.max(worst, median(times));
      console.log(`${p.padEnd(32)} ${median(times).toFixed(3)} / ${Math.max(...times).toFixed(3)}`);
    }
    console.log(`slowest median: ${worst.toFixed(3)} ms`);
    const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
    const boots = [];
    for (let i = 0; i < 10; i++) {
      const context = await browser.newContext({ reducedMotion: 'reduce' });
      const page = await context.newPage();
      const t0 = performance.now();
      await page.goto(`${base}/#token=${token}`);
      await page.waitForSelector('#boot-splash.is-done', { state: 'attached' });
      boots.push(performance.now() - t0);
      await context.close();
    }
    await browser.close();
    console.log(`== boot to rendered shell (ms), 10 loads: median ${median(boots).toFixed(1)}, worst ${Math.max(...boots).toFixed(1)}`);
  } finally {
    child.kill('SIGTERM');
    fs.rmSync(home, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
