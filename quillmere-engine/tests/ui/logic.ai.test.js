// The AI choice and the mascot sprites.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table } = require('./harness.js');

table('pickProvider', L.pickProvider, [
  [[[{ kind: 'codex_cli', available: false }], 'codex_cli'], 'offline_heuristic'],
  [[[{ kind: 'codex_cli', available: true }], 'codex_cli'], 'codex_cli'],
  [[[], 'claude_cli'], 'offline_heuristic'],
]);

table('writtenByAi', L.writtenByAi, [[['claude_cli'], true], [['gemini_api'], true], [['offline_heuristic'], false], [['made_up'], false], [['toString'], false]]);

test('mascotSvg draws one path per colour and caches', () => {
  const svg = L.mascotSvg('nope');
  assert.equal(svg, L.mascotSvg('farmer'));
  assert.equal((svg.match(/<path /g) || []).length, Object.keys(L.mascotPixels.farmer.palette).length);
  for (const k of Object.keys(L.mascotPixels)) {
    assert.equal(L.mascotPixels[k].rows.length, 20);
    for (const row of L.mascotPixels[k].rows) assert.equal(row.length, 20, k);
  }
});
