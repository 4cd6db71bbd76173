// What the browser benchmarks share: starting the real engine on port 0 and
// reading its address and token off standard error, and percentiles.
'use strict';
const { spawn } = require('node:child_process');

// The engine `bin` on port 0 over `db` with HOME=`home` (and `env` added);
// resolves { child, base, token } once it prints its address.
function startEngine(bin, home, db, env = {}) {
  const child = spawn(bin, ['--port', '0', '--db', db], { env: { HOME: home, PATH: '/usr/bin:/bin', ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      const m = /Open (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]+)/.exec(err);
      if (m) resolve({ child, base: m[1], token: m[2] });
    });
    child.on('exit', (c) => reject(new Error('engine exited ' + c + ' ' + err)));
  });
}

// The `p` quantile (0..1) of `xs` by the nearest rank below; NaN when empty.
const q = (xs, p) => { const s = xs.slice().sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN; };

// Closes the browser, stops the engine and waits for it, removes its HOME.
async function shutdown(browser, child, home) {
  const fs = require('node:fs');
  await browser.close();
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  fs.rmSync(home, { recursive: true, force: true });
}

module.exports = { startEngine, q, shutdown };
