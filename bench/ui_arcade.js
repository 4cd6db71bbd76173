#!/usr/bin/env node
// Arcade frame times in headless chromium at 1440 × 900 against the real
// engine. For each game it plays a few seconds with keys held and prints the
// p50/p95/worst of the frame interval (requestAnimationFrame to
// requestAnimationFrame) and of the arcade's own work per frame (update and
// drawing). Never fails on a timing. Usage:
//   node bench/ui_arcade.js [engine=build/release/bin/quillmere-engine] [seconds per game=4]
// Needs `npm ci` in quillmere-engine/tests/ui (the browser tests' setup does it).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const root = path.join(__dirname, '..');
const { startEngine } = require('./ui_support.js');
const { chromium } = require(path.join(root, 'quillmere-engine/tests/ui/node_modules/playwright-core'));

const engineBin = process.argv[2] || path.join(root, 'build/release/bin/quillmere-engine');
const seconds = Number(process.argv[3]) || 4;
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-arcade-bench-'));

const start = () => startEngine(engineBin, home, path.join(home, 'quillmere.db'));

const pct = (xs, p) => { const s = xs.slice().sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN; };

// What each game's player does while measured: keys held down, keys tapped.
const PLAY = {
  shaft: { first: ['Space'], hold: ['ArrowRight', 'ArrowLeft'], tap: [] },
  jump: { first: [], hold: ['Space'], tap: [] },
  blocks: { first: [], hold: ['ArrowDown'], tap: ['ArrowLeft', 'ArrowUp', 'ArrowRight'] },
  kitchen: { first: [], hold: ['ArrowUp', 'ArrowLeft', 'ArrowDown', 'ArrowRight'], tap: ['e'] },
  fishing: { first: [], hold: ['Space'], tap: [] },
  mining: { first: [], hold: [], tap: [] },
  forge: { first: ['Space'], hold: [], tap: ['Space'] },
  camp: { first: [], hold: ['ArrowUp', 'ArrowRight', 'ArrowDown', 'ArrowLeft'], tap: [] },
};

(async () => {
  const { child, base, token } = await start();
  // Past the first run, so its welcome does not cover the games.
  await fetch(`${base}/api/settings`, { method: 'POST', headers: { 'content-type': 'application/json', 'x-quillmere-token': token }, body: JSON.stringify({ ui: { first_week: { at: 1 } } }) });
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    await page.addInitScript(() => {
      const raf = window.requestAnimationFrame.bind(window);
      window.__qmFrames = { at: [], work: [] };
      window.requestAnimationFrame = (cb) => raf((t) => {
        const a = performance.now();
        cb(t);
        window.__qmFrames.at.push(t);
        window.__qmFrames.work.push(performance.now() - a);
      });
    });
    await page.route((url) => url.pathname.startsWith('/assets/workshop/'), (r) => r.fulfill({ status: 404, body: '' }));
    await page.goto(`${base}/#token=${token}`);
    await page.waitForSelector('#boot-splash', { state: 'detached' });
    await page.evaluate(() => {
      openLiveTasks();
      const wk = document.createElement('div');
      wk.className = 'wk';
      wk.style.cssText = 'display:flex;gap:12px;height:calc(100vh - 70px);padding:8px';
      const left = document.createElement('div');
      left.className = 'wk-left';
      left.style.cssText = 'flex:1 1 62%;min-width:0';
      const book = document.createElement('div');
      book.className = 'wk-book';
      book.style.cssText = 'flex:1 1 38%';
      wk.append(left, book);
      byId('view-tasks').replaceChildren(wk);
      Arcade.init({});
      Arcade.open('shaft');
    });
    console.log(`== arcade frames at 1440x900, ${seconds} s per game (ms): interval p50 / p95 / worst · work p50 / p95 / worst`);
    let worstP95 = 0;
    for (const [mode, play] of Object.entries(PLAY)) {
      await page.locator(`.arc-tab[data-arc="mode:${mode}"]`).click();
      for (const k of play.first) await page.keyboard.press(k);
      await page.waitForTimeout(300);
      await page.evaluate(() => { window.__qmFrames.at = []; window.__qmFrames.work = []; });
      const t0 = Date.now();
      let i = 0;
      while (Date.now() - t0 < seconds * 1000) {
        const hold = play.hold.length ? play.hold[i % play.hold.length] : null;
        if (hold) await page.keyboard.down(hold);
        for (const k of play.tap) await page.keyboard.press(k);
        if (mode === 'mining') {
          const box = await page.locator('.arc-canvas').boundingBox();
          await page.mouse.move(box.x + box.width * (0.2 + 0.6 * Math.random()), box.y + box.height * (0.3 + 0.5 * Math.random()));
        }
        await page.waitForTimeout(400);
        if (hold) await page.keyboard.up(hold);
        i++;
      }
      const f = await page.evaluate(() => window.__qmFrames);
      const gaps = f.at.slice(1).map((t, k) => t - f.at[k]);
      const p95 = pct(gaps, 0.95);
      worstP95 = Math.max(worstP95, p95);
      console.log(`${mode.padEnd(8)} frames ${String(f.at.length).padStart(4)}  interval ${pct(gaps, 0.5).toFixed(2)} / ${p95.toFixed(2)} / ${Math.max(...gaps).toFixed(1)}  ·  work ${pct(f.work, 0.5).toFixed(2)} / ${pct(f.work, 0.95).toFixed(2)} / ${Math.max(...f.work).toFixed(2)}`);
      await page.evaluate(() => { for (const el of document.querySelectorAll('.arc-overlay')) el.hidden = true; });
      await page.keyboard.press('Escape').catch(() => null);
      await page.evaluate(() => { if (!Arcade.isOpen()) Arcade.open(); });
    }
    console.log(`worst p95 frame interval: ${worstP95.toFixed(2)} ms`);
  } finally {
    await browser.close();
    child.kill('SIGTERM');
    fs.rmSync(home, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
