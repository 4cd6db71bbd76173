#!/usr/bin/env node
// The field guide in headless chromium at 1440 × 900 against the engine over
// an empty HOME, with the two field-guide answers made large: the daily
// review with 200 cases and the atlas with 2,000 encounters (traces, and the
// kept ones as the species' dossiers), the species seeds being the engine's
// own. Prints, never failing on a timing:
//   1. cold: navigation start → the notebook's queue on screen, the page
//      opened straight onto the field guide (10 fresh page loads), with
//      the parts: scripts run, the first field-guide answers in, the shell
//      switching to the view (after its own first loads), and the view's
//      own share from that switch to the painted queue;
//   2. warm: a click on the rail → the notebook drawn and a frame painted,
//      and a click on the atlas tab → the atlas grid drawn and painted
//      (20 each), the trace list likewise, renderView alone and a repaint
//      of the viewfinder with its sky rebuilt.
// Usage:
//   node bench/ui_fieldguide.js [engine=build/debug/bin/quillmere-engine]
// Needs `npm ci` in quillmere-engine/tests/ui (the browser tests' setup does it).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const root = path.join(__dirname, '..');
const { startEngine, q } = require('./ui_support.js');
const { chromium } = require(path.join(root, 'quillmere-engine/tests/ui/node_modules/playwright-core'));

const engineBin = process.argv[2] || path.join(root, 'build/debug/bin/quillmere-engine');
if (!fs.existsSync(engineBin)) { console.error('build the engine first'); process.exit(1); }
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-fg-bench-'));

const start = () => startEngine(engineBin, home, path.join(home, 'quillmere.db'), { TZ: 'Asia/Shanghai' });

const line = (label, xs) => console.log(`${label.padEnd(44)} p50 ${q(xs, 0.5).toFixed(1)}  p95 ${q(xs, 0.95).toFixed(1)}  worst ${Math.max(...xs).toFixed(1)}  (n=${xs.length})`);

// A case object as the engine sends it, with a few cited events.
function caseObject(i, species, now, decision) {
  const sid = `claude:bench-${i % 400}`;
  const t = now - i * 97000;
  return {
    agent: ['claude-code', 'codex', 'cursor'][i % 3], biome: species.biome, case_id: `bench-case-${i}`, created_at_ms: t, updated_at_ms: t, caught_at_ms: t,
    did_well: `第 ${i} 条：先跑 \`npm test\` 再交付`, did_wrong: i % 2 ? `第 ${i} 条：没看日志就改了配置` : '', evidence_kind: i % 4 ? 'behavior_zivid' : 'user_quote',
    evidence_text: `用户说：第 ${i} 次提醒先看日志，再动配置文件`, from_whip: i % 17 === 0, playbook_card_id: decision === 'keep' && i % 2 ? `card-${i}` : null,
    rule_summary: `遇到第 ${i} 类报错先读日志，确认后再改 \`config.toml\``, session_id: sid, session_ref: sid.slice(0, 12), severity: 2, skill_diff: i % 5 ? '' : '+ 先读日志',
    slots: { avoid: '', do: '先读日志', except: i % 3 ? '' : '日志为空时先问', when: '报错时' }, species: species, species_key: species.key, size_val: 10 + (i % 7),
    species_bio: '', status: decision, user_decision: decision, release_reason: decision === 'skip' ? 'occasional' : '', revealed: decision !== 'pending' || i % 3 === 0,
    target_skill: 'debugging', task_title: `排查第 ${i} 个构建失败`,
    facts: {
      outcome: ['success', 'recovered', 'failed', 'unverified'][i % 4], result: `第 ${i} 次构建最终通过`,
      evidence: [
        { session_id: sid, event_id: `e${i}-1`, event_seq: 1, ts_ms: t - 5000, role: 'user', text: '先看看为什么构建失败', claims: [] },
        { session_id: sid, event_id: `e${i}-2`, event_seq: 2, ts_ms: t - 4000, role: 'error', text: 'Error: missing key', claims: ['did_wrong'] },
        { session_id: sid, event_id: `e${i}-3`, event_seq: 3, ts_ms: t - 3000, role: 'passed', text: 'Build passed', claims: ['result'] },
      ],
      decision: { text: '以构建日志为准', evidence: { session_id: sid, event_id: `e${i}-2` } },
    },
  };
}

(async () => {
  const { child, base, token } = await start();
  const call = async (p) => (await fetch(base + p, { headers: { 'x-quillmere-token': token } })).json();
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const now = Date.now();
    const seeds = (await call('/api/fieldguide/atlas')).species;
    const daily = await call('/api/review/daily');
    daily.encounters = Array.from({ length: 200 }, (_, i) => caseObject(i, seeds[i % 12], now, i < 120 ? 'pending' : i % 2 ? 'keep' : 'skip'));
    const traces = Array.from({ length: 2000 }, (_, i) => caseObject(1000 + i, seeds[i % 12], now, i % 3 === 0 ? 'pending' : i % 3 === 1 ? 'keep' : 'skip'));
    const atlas = await call('/api/fieldguide/atlas');
    atlas.traces = traces;
    for (const s of atlas.species) {
      const mine = traces.filter((t) => t.species_key === s.key && t.user_decision === 'keep');
      Object.assign(s, { collected: mine.length > 0, count: mine.length, best_size: 16, medal: 'gold', medal_label: '金章', dossiers: mine });
    }
    const dailyText = JSON.stringify(daily);
    const atlasText = JSON.stringify(atlas);
    console.log(`daily answer: ${daily.encounters.length} cases, ${(dailyText.length / 1024).toFixed(0)} KB; atlas answer: ${atlas.traces.length} encounters, ${(atlasText.length / 1024).toFixed(0)} KB`);

    const open = async (init) => {
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: 'Asia/Shanghai', reducedMotion: 'no-preference' });
      const page = await context.newPage();
      await page.route((url) => url.pathname === '/api/review/daily' || url.pathname === '/api/fieldguide/atlas', (route) => route.fulfill({
        status: 200, contentType: 'application/json; charset=utf-8', body: new URL(route.request().url()).pathname === '/api/review/daily' ? dailyText : atlasText,
      }));
      if (init) await page.addInitScript(init);
      await page.goto(`${base}/#token=${token}`);
      return { context, page };
    };

    // 1. Cold: the page opened onto the field guide.
    const cold = [];
    const parts = { dcl: [], fg: [], shell: [], shown: [] };
    for (let i = 0; i < 10; i++) {
      const { context, page } = await open(() => {
        localStorage.setItem('qm_open_view', 'fieldguide');
        new MutationObserver((_, obs) => {
          if (!window.__fgShownAt && document.querySelector('#view-fieldguide:not([hidden]) .fg-root')) window.__fgShownAt = performance.now();
          if (document.querySelector('#view-fieldguide .fg-queue-row')) { requestAnimationFrame(() => { window.__fgAt = performance.now(); }); obs.disconnect(); }
        }).observe(document, { childList: true, subtree: true });
      });
      await page.waitForFunction(() => window.__fgAt > 0, null, { timeout: 60000 }).catch(async () => {
        for (let k = 0; k < 600 && !(await page.evaluate(() => window.__fgAt > 0)); k++) await page.waitForTimeout(50);
      });
      cold.push(await page.evaluate(() => window.__fgAt));
      const t = await page.evaluate(() => {
        const res = performance.getEntriesByType('resource');
        const end = (re) => Math.max(0, ...res.filter((e) => re.test(e.name)).map((e) => e.responseEnd));
        const nav = performance.getEntriesByType('navigation')[0];
        const first = (re) => Math.min(...res.filter((e) => re.test(e.name)).map((e) => e.responseEnd));
        return { dcl: nav ? nav.domContentLoadedEventEnd : NaN, fg: first(/\/api\/fieldguide\/atlas$/), shell: end(/\/api\/(?!review\/daily|fieldguide\/atlas)/), shown: window.__fgShownAt || NaN };
      });
      parts.dcl.push(t.dcl);
      parts.fg.push(t.fg);
      parts.shell.push(t.shell);
      parts.shown.push(t.shown);
      await context.close();
    }
    line('  scripts run (DOMContentLoaded)', parts.dcl);
    line('  first field-guide answers in', parts.fg);
    line('  shell\'s own loads in (last)', parts.shell);
    line('  shell switched to the field guide', parts.shown);
    line('cold: navigation → queue painted (ms)', cold);
    line('cold: shell\'s switch → queue painted (ms)', cold.map((c, i) => c - parts.shown[i]));

    // 2. Warm: switching to the view and to the atlas.
    const { context, page } = await open(null);
    await page.waitForSelector('#boot-splash', { state: 'detached' });
    for (let k = 0; k < 200 && !(await page.evaluate(() => QuillmereFieldGuide._state.loaded)); k++) await page.waitForTimeout(50);
    const timed = (selector, click) => page.evaluate(([sel, clk]) => new Promise((resolve) => {
      const t0 = performance.now();
      document.querySelector(clk).click();
      const done = () => requestAnimationFrame(() => resolve(performance.now() - t0));
      if (document.querySelector(sel)) { done(); return; }
      const obs = new MutationObserver(() => { if (document.querySelector(sel)) { obs.disconnect(); done(); } });
      obs.observe(document.body, { childList: true, subtree: true });
    }), [selector, click]);
    const notebook = [];
    const atlasTimes = [];
    for (let i = 0; i < 20; i++) {
      await page.evaluate(() => { switchView('today'); document.getElementById('view-fieldguide').innerHTML = ''; });
      notebook.push(await timed('#view-fieldguide .fg-queue-row', '.nav-item[data-view="fieldguide"]'));
      await page.waitForTimeout(100);
      atlasTimes.push(await timed('#view-fieldguide .fg-grid .fg-card', '[data-fg-subview="atlas"]'));
      await page.evaluate(() => QuillmereFieldGuide.setSubView('notebook'));
      await page.waitForTimeout(100);
    }
    line('warm: rail click → notebook (200 cases) painted', notebook);
    line('warm: tab click → atlas (2,000 encounters)', atlasTimes);
    const traceTimes = [];
    for (let i = 0; i < 10; i++) {
      traceTimes.push(await timed('#view-fieldguide .fg-trace-row', '[data-fg-subview="traces"]'));
      await page.evaluate(() => QuillmereFieldGuide.setSubView('notebook'));
      await page.waitForTimeout(100);
    }
    line('warm: tab click → trace list (2,000) painted', traceTimes);
    const render = [];
    for (let i = 0; i < 20; i++) render.push(await page.evaluate(() => { const t0 = performance.now(); QuillmereFieldGuide.renderView(); return performance.now() - t0; }));
    line('notebook renderView alone (ms)', render);
    const atlasRender = await page.evaluate(() => {
      QuillmereFieldGuide.setSubView('atlas');
      const xs = [];
      for (let i = 0; i < 20; i++) { const t0 = performance.now(); QuillmereFieldGuide.renderView(); void document.body.offsetHeight; xs.push(performance.now() - t0); }
      QuillmereFieldGuide.setSubView('notebook');
      return xs;
    });
    line('atlas renderView with layout (ms)', atlasRender);
    const paint = await page.evaluate(() => {
      const xs = [];
      for (let i = 0; i < 50; i++) { const t0 = performance.now(); QuillmereFieldGuide.recoverCanvas(); xs.push(performance.now() - t0); }
      return xs;
    });
    line('viewfinder repaint, sky rebuilt (ms)', paint);
    await context.close();
  } finally {
    await browser.close();
    child.kill('SIGTERM');
    fs.rmSync(home, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
