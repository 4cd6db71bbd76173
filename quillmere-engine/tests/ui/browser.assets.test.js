// The asset router over HTTP: headers of the served files and the refusals
// of names outside the table.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness.js');

const env = setup({ browser: false });

test('asset headers and name checks over HTTP', async () => {
  const r = await fetch(env.base + '/');
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(r.headers.get('cache-control'), 'no-store');
  assert.match(r.headers.get('content-security-policy'), /default-src 'self'/);
  assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
  const page = await r.text();
  assert.ok(!/<script(?![^>]*\ssrc=)[^>]*>/i.test(page), 'no inline script');
  assert.ok(!/\son[a-z]+\s*=/i.test(page), 'no on…= attributes');
  const cases = [
    ['/logic.js', 200, 'application/javascript; charset=utf-8'],
    ['/app.js', 200, 'text/javascript; charset=utf-8'],
    ['/agent-logos.css', 200, 'text/css; charset=utf-8'],
    ['/assets/agents/claude-code.svg', 200, 'image/svg+xml'],
    ['/assets/agents/workbuddy.png', 200, 'image/png'],
    ['/index.html', 404, null, '未找到该路由'],
    ['/assets/fieldguide/a%2Fb.png', 400, null, '无效的图鉴资源文件名'],
    ['/assets/fieldguide/..%2Fsecret.json', 400, null, '无效的图鉴资源文件名'],
    ['/assets/fieldguide/bird.PNG', 404, null, '不支持的资源类型'],
    ['/assets/fieldguide/bird.png', 404, null, '未找到该图鉴资源'],
    ['/assets/workshop/kitchen.webp', 404, null, '找不到工坊插画'],
  ];
  for (const [p, status, type, error] of cases) {
    const a = await fetch(env.base + p);
    assert.equal(a.status, status, p);
    if (type) assert.equal(a.headers.get('content-type'), type, p);
    if (error) assert.equal((await a.json()).error, error, p);
    else await a.arrayBuffer();
  }
  assert.equal((await fetch(env.base + '/assets/agents/workbuddy.png')).headers.get('cache-control'), 'max-age=3600');
  assert.equal((await fetch(env.base + '/api/health')).status, 403, 'the API needs the token');
});
