// The edit keys a text field takes, as Chromium's field takes them: each
// case is text typed (the caret after it), then keys pressed, and the field
// Chromium left: [value, selection start, end, direction].
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L } = require('./harness.js');

// Presses `keys` ("Shift+Home" and the like) into a field holding `text`.
function press(text, keys, multiline) {
  let f = { value: text, start: text.length, end: text.length, direction: 'forward' };
  for (const k of keys) {
    const shift = k.startsWith('Shift+');
    const next = L.fieldKey(f, shift ? k.slice(6) : k, { shift, multiline });
    if (next) f = next;
  }
  return [f.value, f.start, f.end, f.direction];
}

// Both kinds of field alike: one line of text.
const ONE_LINE = [
  ['invoicx', ['Backspace'], ['invoic', 6, 6, 'forward']],
  ['nvoice', ['Home'], ['nvoice', 0, 0, 'forward']],
  ['hello', ['ArrowUp'], ['hello', 0, 0, 'forward']],
  ['hello', ['Home', 'ArrowDown'], ['hello', 5, 5, 'forward']],
  ['hello', ['ArrowLeft', 'ArrowLeft', 'ArrowUp'], ['hello', 0, 0, 'forward']],
  ['hello', ['Home', 'Backspace', 'End', 'Delete'], ['hello', 5, 5, 'forward']],
  ['hello', ['Home', 'ArrowRight', 'Delete'], ['hllo', 1, 1, 'forward']],
  ['hello', ['Shift+Home'], ['hello', 0, 5, 'backward']],
  ['hello', ['Shift+Home', 'ArrowLeft'], ['hello', 0, 0, 'forward']],
  ['hello', ['Shift+Home', 'ArrowRight'], ['hello', 5, 5, 'forward']],
  ['hello', ['Shift+Home', 'Shift+ArrowRight'], ['hello', 1, 5, 'backward']],
  ['hello', ['ArrowLeft', 'ArrowLeft', 'Shift+ArrowLeft', 'Shift+ArrowLeft', 'Backspace'], ['hlo', 1, 1, 'forward']],
  ['hello', ['Shift+Home', 'Delete'], ['', 0, 0, 'forward']],
  ['hello', ['Shift+ArrowUp'], ['hello', 0, 5, 'backward']],
  ['hello', ['Home', 'Shift+ArrowDown'], ['hello', 0, 5, 'forward']],
  // Characters beyond one UTF-16 unit, and an accent typed after its letter.
  ['a😀b', ['ArrowLeft', 'Backspace'], ['ab', 1, 1, 'forward']],
  ['a😀b', ['Home', 'ArrowRight', 'Delete'], ['ab', 1, 1, 'forward']],
  ['e\u0301x', ['ArrowLeft', 'Backspace'], ['ex', 1, 1, 'forward']],
  ['e\u0301x', ['Home', 'Delete'], ['x', 0, 0, 'forward']],
  ['👍🏽x', ['ArrowLeft', 'Backspace'], ['x', 0, 0, 'forward']],
  ['发票x', ['Backspace', 'Backspace', 'ArrowLeft', 'ArrowRight'], ['发', 1, 1, 'forward']],
];

// Lines of a textarea; an input takes the same text as one line.
const LINES = [
  ['ab\ncdef\ngh', ['ArrowUp'], ['ab\ncdef\ngh', 5, 5, 'forward'], 0],
  ['ab\ncdef\ngh', ['ArrowUp', 'ArrowUp'], ['ab\ncdef\ngh', 2, 2, 'forward'], 0],
  ['ab\ncdef\ngh', ['ArrowUp', 'ArrowUp', 'ArrowUp'], ['ab\ncdef\ngh', 0, 0, 'forward'], 0],
  ['abcd\nx', ['ArrowUp', 'End', 'ArrowDown'], ['abcd\nx', 6, 6, 'forward'], 6],
  ['ab\ncdef\ngh', ['Home'], ['ab\ncdef\ngh', 8, 8, 'forward'], 0],
  ['ab\ncdef\ngh', ['ArrowUp', 'End'], ['ab\ncdef\ngh', 7, 7, 'forward'], 10],
];

test('fieldKey: Backspace, Delete, the arrows, Home and End on one line', () => {
  for (const multiline of [false, true]) {
    for (const [text, keys, want] of ONE_LINE) assert.deepEqual(press(text, keys, multiline), want, `${multiline ? 'textarea' : 'input'} ${JSON.stringify(text)} ${keys}`);
  }
});

test('fieldKey: in a textarea Home, End and the vertical arrows keep to the line', () => {
  for (const [text, keys, want, inInput] of LINES) {
    assert.deepEqual(press(text, keys, true), want, `textarea ${JSON.stringify(text)} ${keys}`);
    assert.deepEqual(press(text, keys, false), [text, inInput, inInput, 'forward'], `input ${JSON.stringify(text)} ${keys}`);
  }
});

test('fieldKey: other keys are not its, and it keeps to the field it is given', () => {
  for (const k of ['Enter', 'Tab', 'PageUp', 'a', 'Escape']) assert.equal(L.fieldKey({ value: 'x', start: 1, end: 1 }, k), null, k);
  assert.equal(L.fieldKey({ value: 'x', start: 1, end: 1 }, 'Delete', { shift: true }), null, 'Shift+Delete cuts: not an edit here');
  assert.deepEqual(L.fieldKey({ value: 'abc', start: 9, end: -4 }, 'Backspace'), { value: '', start: 0, end: 0, direction: 'forward', cut: [0, 3] });
  assert.deepEqual(L.fieldKey({ value: 'abc', start: 1, end: 1 }, 'Backspace'), { value: 'bc', start: 0, end: 0, direction: 'forward', cut: [0, 1] });
  assert.deepEqual(L.fieldKey(null, 'End'), { value: '', start: 0, end: 0, direction: 'forward', cut: null });
});
