// The formatting rules: bytes, tokens, durations, relative times, escaping,
// truncation and placeholders.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table } = require('./harness.js');

table('fmtBytes', L.fmtBytes, [[[0], '0 KB'], [[undefined], '0 KB'], [[-5], '0 KB'], [[1536], '2 KB'], [[1048576], '1.00 MB'], [[5 * 1048576 + 1], '5.00 MB']]);

table('fmtTokens', L.fmtTokens, [[[0], '0'], [[999], '999'], [[1000], '1.0k'], [[9999], '10.0k'], [[10000], '10k'], [[1500000], '1.5M']]);

table('fmtSecs', L.fmtSecs, [[[0], '--'], [[null], '--'], [[59.4], '59 秒'], [[59.6], '1 分'], [[90], '1 分 30 秒'], [[660], '11 分'], [[119.6], '2 分'], [[3660], '1 时 1 分'], [[7199], '2 时'], [[3599.6], '1 时']]);

table('fmtRelativeMins', L.fmtRelativeMins, [[[0, 1e6], '尚未刷新'], [[2e6, 1e6], '刚刚'], [[1e6, 1e6 + 59999], '刚刚'], [[1e6, 1e6 + 60000 * 59], '59 分钟前'], [[1e6, 1e6 + 3600000 * 23.9], '23 小时前'], [[1e6, 1e6 + 86400000 * 3], '3 天前']]);

table('escHtml covers both quote kinds', L.escHtml, [[[`<a href="x" title='y'>&`], '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;'], [[null], ''], [[undefined], '']]);

table('fmt1', L.fmt1, [[[2.0], '2'], [[2.25], '2.3'], [[-2.25], '-2.3'], [[0.04], '0']]);

table('fmtHours and fmtSpan', (h, span) => (span ? L.fmtSpan(h) : L.fmtHours(h)), [[[NaN], '0 h'], [[0.05], '<0.1 h'], [[1.25], '1.3 h'], [[47.9, true], '47.9 h'], [[48, true], '2 天']]);

table('trunc counts characters', L.trunc, [[['  abcdef  ', 4], 'abc…'], [['abcd', 4], 'abcd'], [['😀😀😀😀😀', 3], '😀😀…'], [['abc', 1], 'a'], [['abc', 0], '']]);

// One unit a code point, two for CJK; the ellipsis one.
const units = (t) => Array.from(t).reduce((w, c) => w + (/[\u4e00-\u9fff]/.test(c) ? 2 : 1), 0);
table('fitText cuts whole code points and ends with an ellipsis', (t, w) => L.fitText(t, w, units), [
  [['invoice-tool 推进与维护', 30], 'invoice-tool 推进与维护'],
  [['invoice-tool 推进与维护', 20], 'invoice-tool 推进与…'],
  [['invoice-tool 推进与维护', 19], 'invoice-tool 推进…'],
  [['a😀😀😀b', 4], 'a😀😀…'],
  [['😀😀', 1], '…'],
  [['推进', 0], '…'],
  [['', 0], ''],
]);

// The search that starts at a guess gives the plain halving's answer for
// any widths that grow with the text, however far off the guess is.
test('fitText agrees with a halving search over the whole length', () => {
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const alphabet = ['a', 'W', ' ', '1', '推', '进', '😀', '…'];
  for (let n = 0; n < 400; n++) {
    const text = Array.from({ length: 1 + Math.floor(rnd() * 30) }, () => alphabet[Math.floor(rnd() * alphabet.length)]).join('');
    const size = new Map(alphabet.map((ch) => [ch, 1 + Math.floor(rnd() * 9)]));
    const widthOf = (t) => Array.from(t).reduce((w, ch) => w + size.get(ch), 0);
    const max = Math.floor(rnd() * (widthOf(text) + 5));
    const c = Array.from(text);
    let want = text;
    if (widthOf(text) > max) {
      let lo = 0;
      let hi = c.length - 1;
      while (lo < hi) { const mid = Math.ceil((lo + hi) / 2); if (widthOf(c.slice(0, mid).join('') + '…') <= max) lo = mid; else hi = mid - 1; }
      want = c.slice(0, lo).join('') + '…';
    }
    assert.equal(L.fitText(text, max, widthOf), want, `${text} in ${max}`);
  }
});

// One form, the double braces of the system's own prompt templates (inner
// spaces allowed); single braces in an AI answer (code, JSON) stay as written.
table('fillPlaceholders', L.fillPlaceholders, [
  [['{{n}} 次 {{ m }}', { n: 3, m: 'x' }], '3 次 x'], [['{{n}} 次 {{m}}', { n: 3 }], '3 次 {{m}}'], [['{n} 与 {"a":1}', { n: 3 }], '{n} 与 {"a":1}'],
  [['{{a.b-c_1}}', { 'a.b-c_1': 0 }], '0'], [['{{n}}', null], '{{n}}'], [['{{n}}', { n: null }], '{{n}}'], [['{{toString}}', {}], '{{toString}}'],
]);
