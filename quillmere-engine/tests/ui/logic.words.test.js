// The platform words: which row a page picks, and that the row for every
// system but macOS names nothing of a Mac.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table } = require('./harness.js');

const MAC_WORDS = /Mac|⌘|访达|程序坞|应用程序/;

table('platformKind', L.platformKind, [
  [[{ userAgentData: { platform: 'macOS' }, platform: 'Linux x86_64' }], 'mac'],
  [[{ userAgentData: { platform: 'Linux' }, platform: 'MacIntel' }], 'other'],
  [[{ platform: 'MacIntel' }], 'mac'],
  [[{ platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)' }], 'other'],
  [[{ platform: '', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15' }], 'mac'],
  [[{ platform: 'Win32' }], 'other'],
  // The desktop app's WebKitGTK on Linux: no client hints.
  [[{ platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15' }], 'other'],
  [[{}], 'other'], [[null], 'other'],
]);

test('the platform rows: the same words on both, none of a Mac off macOS', () => {
  const { mac, other } = L.PLATFORM_WORDS;
  assert.deepEqual(Object.keys(other).sort(), Object.keys(mac).sort());
  for (const [k, v] of Object.entries(other)) assert.doesNotMatch(v, MAC_WORDS, k);
  assert.equal(mac.onMachine, '这台 Mac 上');
  assert.equal(other.onMachine, '这台电脑上');
  assert.deepEqual([other.foldKey, other.minimizeKey, other.syncKey, other.recallRunKey], ['Ctrl+W', 'Ctrl+M', 'Ctrl+R', 'Ctrl + Enter']);
  // Under node on Linux (no navigator, or a Linux one) the row is the PC's.
  assert.equal(L.WORDS, other);
});

test('the first letter with no plants names this machine in its words', () => {
  const letter = L.firstWeekLetter(1, { plants: 0, win: 1 });
  assert.equal(letter.rows[0], '这台电脑上还没找到你和 AI 的会话。');
});
