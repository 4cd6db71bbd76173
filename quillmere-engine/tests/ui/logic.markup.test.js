// The markup helpers: `html` escapes every value, `raw` passes trusted
// markup, `attrs` builds attributes; checked with the hostile strings the
// browser tests put into the page.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, HOSTILE, HOSTILE_STRINGS } = require('./harness.js');
const { html, raw, attrs } = L;

// No tag, no attribute and no entity may come out of a value: after the
// escaping, the only markup characters left are the template's own.
function assertInert(out, template) {
  const text = String(out);
  const stripped = text.replace(/&(amp|lt|gt|quot|#39);/g, '_');
  for (const c of ['<', '>', '"', "'"]) {
    assert.equal(stripped.split(c).length, template.split(c).length, `only the template's ${c} remain in ${text}`);
  }
}

test('html escapes every interpolated value, as text and in both kinds of quoted attribute', () => {
  for (const h of [...HOSTILE_STRINGS, HOSTILE]) {
    const out = html`<p title="${h}" data-x='${h}'>${h}</p>`;
    assertInert(out, `<p title="" data-x=''></p>`);
    assert.equal(String(out), `<p title="${L.escHtml(h)}" data-x='${L.escHtml(h)}'>${L.escHtml(h)}</p>`);
  }
  assert.equal(String(html`<b>${'&lt;'}</b>`), '<b>&amp;lt;</b>', 'an entity in a value is text, not an entity');
});

test('html nests its own results and lists, and puts nothing in for null, undefined and booleans', () => {
  const item = (t) => html`<li>${t}</li>`;
  const out = html`<ul>${[HOSTILE, 'b'].map(item)}</ul>${null}${undefined}${false}${true}${0}`;
  assert.equal(String(out), `<ul><li>${L.escHtml(HOSTILE)}</li><li>b</li></ul>0`);
  assert.equal(String(html`${[[html`<i></i>`, 'x'], '<']}`), '<i></i>x&lt;');
  assert.equal(`${html`<a>${1}</a>`}`, '<a>1</a>', 'a result turns into its text where a string is needed');
});

test('raw passes trusted markup once; a plain string stays escaped', () => {
  assert.equal(String(html`<div>${raw('<svg></svg>')}</div>`), '<div><svg></svg></div>');
  assert.equal(raw(raw('<i>')).toString(), '<i>');
  assert.equal(String(html`<div>${'<svg></svg>'}</div>`), '<div>&lt;svg&gt;&lt;/svg&gt;</div>');
  assert.equal(String(raw(null)), '');
  // Concatenating results makes a plain string, which is escaped again:
  // safe, and visible at once in a test.
  assert.equal(String(html`${html`<i></i>` + html`<b></b>`}`), '&lt;i&gt;&lt;/i&gt;&lt;b&gt;&lt;/b&gt;');
});

test('attrs quotes and escapes values, drops empty ones and names that are not attribute names', () => {
  for (const h of HOSTILE_STRINGS) {
    const out = attrs({ 'data-tip': h, title: h });
    assert.equal(String(out), ` data-tip="${L.escHtml(h)}" title="${L.escHtml(h)}"`);
    assertInert(html`<i${out}></i>`, '<i data-tip="" title=""></i>');
  }
  assert.equal(String(attrs({ hidden: true, disabled: false, 'data-a': null, 'data-b': undefined, 'data-n': 0, 'data-e': '' })), ' hidden data-n="0" data-e=""');
  assert.equal(String(attrs({ 'onclick="x"': 1, 'a b': 2, '><img': 3, ok: 4 })), ' ok="4"');
  assert.equal(String(attrs(null)), '');
});
