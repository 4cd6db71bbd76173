// The words that name the user's machine, on a page that runs on Linux: the
// first run, the farm while it reads, settings in the desktop window, the
// task list and quick recall, with every tip and title, say nothing of a
// Mac; a page on macOS keeps the Mac's words. The Linux walk comes first:
// its first run reads the (empty) machine.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, openPage } = require('./harness.js');

const env = setup();

const MAC_WORDS = /Mac|⌘|访达|程序坞|应用程序/g;

// The page's whole text (hidden parts too) and its tips, titles and labels.
const pageWords = (page) => page.evaluate(() => {
  const out = [document.documentElement.textContent, document.title];
  for (const el of document.querySelectorAll('*')) {
    for (const a of ['title', 'data-tip', 'aria-label', 'placeholder', 'alt']) {
      const v = el.getAttribute(a);
      if (v) out.push(v);
    }
  }
  return out.join('\n');
});

// The Mac's own platform as a page on macOS reports it.
function onMac() {
  Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });
  Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => ({ platform: 'macOS', mobile: false, brands: [] }) });
}

test('on Linux no text or tip names a Mac, its keys, the Dock or Finder', async (t) => {
  let release;
  const held = new Promise((r) => { release = r; });
  // No AI on this machine, none by key either; the first read waits, so
  // the farm can be seen while it reads.
  const providers = [
    { kind: 'claude_cli', label: 'Claude Code', available: false, detail: '未检测到 claude' },
    { kind: 'open_ai_api', label: 'OpenAI API', available: false, detail: '' },
    { kind: 'offline_heuristic', label: '离线规则', available: true, detail: '' },
  ];
  const routes = async (route) => {
    const at = new URL(route.request().url()).pathname;
    if (at === '/api/providers') return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ providers }) });
    if (at === '/api/ingest') await held;
    return route.continue();
  };
  const page = await openPage(t, env, { routes, desktop: true, init: () => { window.__QM_NATIVE_MAC = true; } });
  const seen = [];
  const look = async () => seen.push(await pageWords(page));

  await page.locator('#welcome-modal .wl-scan').waitFor();
  await look();
  // Answered while it still reads: the farm says it is looking.
  await page.click('#welcome-go');
  await page.locator('#fm-stage .fm-empty', { hasText: '找你和 AI 的会话…' }).waitFor();
  await look();
  release();
  await page.locator('#fm-stage .fm-empty', { hasText: '正在' }).waitFor({ state: 'detached' });
  await look();

  await page.click('#btn-open-settings');
  for (const k of ['ai', 'mascot', 'fieldguide', 'agents', 'about']) {
    await page.click(`[data-st-pane="${k}"]`);
    await page.locator(`#settings-modal .st-pane[data-pane="${k}"]`).waitFor();
    await look();
  }
  await page.keyboard.press('Escape');
  await page.click('.nav-item[data-view="tasks"]');
  await page.locator('#view-tasks:not([hidden])').waitFor();
  await look();
  await page.click('#btn-open-recall');
  await page.locator('#recall-modal .recall-hint').waitFor();
  await look();
  await page.keyboard.press('Escape');
  await page.locator('#recall-modal').waitFor({ state: 'hidden' });
  await page.hover('#btn-win-close');
  await look();

  const all = seen.join('\n');
  const found = [...new Set(all.match(MAC_WORDS) || [])];
  const lines = all.split('\n').filter((l) => /Mac|⌘|访达|程序坞|应用程序/.test(l)).map((l) => l.trim().slice(0, 120));
  assert.deepEqual(found, [], [...new Set(lines)].join('\n'));
  // The walk reached each text, in the PC's words.
  for (const want of [
    '默认只在这台电脑上运行。', '在这台电脑上找到的', '这台电脑上没找到能用的 AI', '正在这台电脑上找你和 AI 的会话…',
    '从应用菜单打开 Quillmere 时读不到。', '按 Ctrl+W 收起主窗口。', '这些 Agent 的对话记录在这台电脑上。', '也可以按 Ctrl+R',
    '索引和记忆保存在这台电脑上', '从窗口顶部「Quillmere → 检查更新…」', '按 Ctrl + Enter 立即在本机检索',
    '收起为桌宠 (Ctrl+W)', '最小化 (Ctrl+M)', '查记忆（Ctrl+K）', '设置（Ctrl+,）',
  ]) assert.ok(all.includes(want), want);
  assert.equal(await page.locator('#ov-tip').textContent(), '收起为桌宠 (Ctrl+W)');
});

test('on macOS settings, the tips and quick recall keep the Mac words', async (t) => {
  const page = await openPage(t, env, { init: onMac, desktop: true });
  assert.equal(await page.locator('#btn-win-close').getAttribute('data-tip'), '收起为桌宠 (⌘W)');
  assert.equal(await page.locator('#btn-open-settings').getAttribute('data-tip'), '设置（⌘,）');
  await page.click('#btn-open-settings');
  await page.click('[data-st-pane="about"]');
  assert.match(await page.locator('#settings-modal .st-about').textContent(), /索引和记忆保存在这台 Mac 上 · /);
  await page.keyboard.press('Escape');
  await page.click('#btn-open-recall');
  assert.equal(await page.locator('#recall-modal .recall-hint b').textContent(), '按 ⌘/Ctrl + Enter 立即在本机检索');
});
