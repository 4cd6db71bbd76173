// The drawer's motion physics.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L } = require('./harness.js');

test('stepSpring settles at exactly the target', () => {
  let s = { value: 0, velocity: 0, settled: false };
  for (let i = 0; i < 400 && !s.settled; i++) s = L.stepSpring(s.value, s.velocity, 100);
  assert.deepEqual(s, { value: 100, velocity: 0, settled: true });
  assert.ok(Math.abs(L.projectMomentum(1000) - 499) < 1e-6);
  assert.equal(L.rubberband(0, 100), 0);
});
