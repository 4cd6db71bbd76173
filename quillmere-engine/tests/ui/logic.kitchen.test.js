// The workshop scene's rules: the filters, the ticket order and room, the
// slots, and the transcript text with hostile input.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table, HOSTILE_STRINGS } = require('./harness.js');

table('kitchenMatch', L.kitchenMatch, [
  [[{ status: 'working' }, '', null], true],
  [[{ status: 'needs_input' }, 'active', null], true],
  [[{ status: 'idle', phase: 'finished' }, 'active', { seen: false }], true],
  [[{ status: 'idle', phase: 'finished' }, 'active', { seen: true }], false],
  [[{ status: 'done' }, 'working', { seen: false, keep: true }], true],
  [[{ status: 'done' }, 'working', { seen: false, keep: false }], false],
  [[{ status: 'idle', phase: 'stopped' }, 'stopped', null], true],
  [[{ status: 'idle' }, 'idle', null], true],
]);

test('kitchenTickets: unseen completions newest first, then waiting, then finished ones to accept oldest first', () => {
  const rows = [
    { session_id: 'a', status: 'done', status_since_ms: 10 },
    { session_id: 'b', status: 'done', status_since_ms: 30 },
    { session_id: 'w1', status: 'needs_input', status_since_ms: 50 },
    { session_id: 'w0', status: 'needs_input', status_since_ms: 20 },
    { session_id: 'k2', status: 'done', status_since_ms: 9 },
    { session_id: 'k1', status: 'idle', phase: 'finished', status_since_ms: 5 },
    { session_id: 'k3', status: 'done', status_since_ms: 1 },
  ];
  const finished = { a: { seen: false }, b: { seen: false }, k2: { seen: true } };
  const checked = { k1: { key: 'x' }, k2: { key: 'y' }, k3: { key: 'z', accepted: 5 } };
  assert.deepEqual(L.kitchenTickets(rows, finished, checked).map(([k, r]) => k + ':' + r.session_id), ['fresh:b', 'fresh:a', 'ask:w0', 'ask:w1', 'accept:k1', 'accept:k2']);
  assert.deepEqual([L.kitchenTicketRoom(60), L.kitchenTicketRoom(196), L.kitchenTicketRoom(700)], [0, 1, 4]);
});

test('every scene has six slots in two rows of three inside the field', () => {
  assert.equal(L.KITCHEN_SLOTS.length, 9);
  assert.equal(L.KITCHEN_SCENES[L.KITCHEN_DEFAULT_SCENE], '协作厨房');
  for (const slots of L.KITCHEN_SLOTS) {
    assert.equal(slots.length, 6);
    for (const [i, s] of slots.entries()) {
      assert.ok(Math.abs(s.x - [17, 50, 83][i % 3]) <= 3 && Math.abs(s.y - (i < 3 ? 50 : 82)) <= 3, JSON.stringify(s));
    }
  }
});

test('workshopText escapes every hostile value before its inline transforms', () => {
  for (const h of HOSTILE_STRINGS) {
    for (const text of [h, `**${h}**`, `[${h}](${h})`, `![x](${h})`, `*${h}*`, `- ${h}`, `| ${h} | b |\n|---|---|\n| 1 | 2 |`]) {
      const out = L.workshopText({ role: 'assistant', text });
      assert.ok(!/<(?!\/?(?:p|br|strong|em|code|pre|ul|ol|li|h[3-6]|blockquote|hr|div|table|thead|tbody|tr|th|td)\b)/.test(out), `${text} → ${out}`);
      assert.ok(!/<(?!div class="wk-table">|ol start="\d+">)[a-z0-9]+\s[^>]*>/.test(out), `no tag carries an attribute: ${text} → ${out}`);
    }
  }
  assert.equal(L.workshopText({ role: 'assistant', text: '[a**b**](x)' }), '<p>a<strong>b</strong>（x）</p>');
});
