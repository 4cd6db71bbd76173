// The long jobs in the browser: the scan through the real ingest, the AI
// organize run and role discovery over their event streams.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { HOSTILE, setup, openPage, fixtureRoutes, sse, screenshot } = require('./harness.js');

const env = setup();

test('a scan with its progress goes through the real ingest', async (t) => {
  let ingests = 0;
  const page = await openPage(t, env, {
    routes: fixtureRoutes(env, {
      '/api/ingest': async (route) => {
        ingests += 1;
        await new Promise((r) => setTimeout(r, 700));
        await route.continue();
      },
    }),
  });
  await page.keyboard.press('Control+r');
  await page.keyboard.press('Control+r');
  await page.waitForSelector('#live-stream-bar:not([hidden])');
  assert.equal(await page.locator('#live-stream-stage').textContent(), '正在扫描本机 Agent 轨迹…');
  assert.match(await page.locator('#live-stream-clock').textContent(), /^\d+\.\ds$/);
  await screenshot(page, 'scan-progress');
  await page.waitForSelector('#live-stream-bar', { state: 'hidden', timeout: 20000 });
  assert.equal(ingests, 1, 'pressing twice starts one scan');
  assert.match(await page.locator('#toast-msg').textContent(), /^扫描完成 \(\d+ ms\)：解析 1，写入 1 会话$/);
});

test('an organize run follows its stream; a dropped stream says so', async (t) => {
  let mode = 'error';
  const page = await openPage(t, env, {
    routes: fixtureRoutes(env, {
      '/api/tasks/organize/stream': async (route, url) => {
        // The dropped run answers after the window was closed, so it toasts.
        if (mode !== 'error') await new Promise((r) => setTimeout(r, 400));
        assert.equal(url.searchParams.get('provider'), 'offline_heuristic');
        assert.equal(url.searchParams.get('window'), '30');
        const body = mode === 'error'
          ? sse([['stage', { step: 'llm', label: HOSTILE, elapsed_ms: 1200 }], ['error', { error: '模型失败：' + HOSTILE }]])
          : sse([['stage', { step: 'collect', label: '读取中', elapsed_ms: 10 }], ['error', {}]]);
        return route.fulfill({ status: 200, contentType: 'text/event-stream; charset=utf-8', body });
      },
    }),
  });
  await page.click('#btn-ai-organize');
  await page.click('[data-org="start"]');
  await page.locator('#organize-modal-body', { hasText: '这次没整理成' }).waitFor();
  assert.ok((await page.locator('#organize-modal-body').textContent()).includes('模型失败：' + HOSTILE));
  await screenshot(page, 'organize-error');
  mode = 'dropped';
  await page.keyboard.press('Escape');
  await page.click('#btn-ai-organize');
  await page.click('[data-org="start"]');
  await page.keyboard.press('Escape');
  await page.locator('#toast-msg', { hasText: /^AI 整理任务中断$/ }).waitFor();
  assert.equal(await page.locator('#btn-ai-organize').textContent(), 'AI 整理');
});

test('a finished organize run toasts the reloaded count; role discovery cancels it first', async (t) => {
  let organizeBody = sse([['stage', { step: 'collect', elapsed_ms: 5 }], ['done', { report: { cards_count: 0, provider: 'offline_heuristic' } }]]);
  // The first run answers only once the modal is closed: a run that ends
  // while the modal is open reports there, not in a toast.
  let modalClosed;
  const closed = new Promise((r) => { modalClosed = r; });
  const page = await openPage(t, env, {
    routes: fixtureRoutes(env, {
      '/api/tasks/organize/stream': async (route) => {
        if (!organizeBody) { await new Promise((r) => setTimeout(r, 3000)); return route.fulfill({ status: 200, contentType: 'text/event-stream', body: '' }).catch(() => null); }
        const body = organizeBody;
        await closed;
        return route.fulfill({ status: 200, contentType: 'text/event-stream; charset=utf-8', body });
      },
      '/api/roles/discover/stream': (route) => route.fulfill({ status: 200, contentType: 'text/event-stream; charset=utf-8', body: sse([['stage', { step: 'llm', label: '梳理中' }], ['done', { report: { roles: [{}, {}] } }]]) }),
    }),
  });
  await page.click('#btn-ai-organize');
  await page.click('[data-org="start"]');
  await page.keyboard.press('Escape');
  modalClosed();
  await page.locator('#toast-msg', { hasText: /^已更新 1 张 AI 任务卡片（离线规则）$/ }).waitFor();
  // A run that hangs is cancelled by role discovery, which then finishes.
  organizeBody = null;
  await page.evaluate(() => triggerOrganizeTasksStream());
  assert.equal(await page.locator('#btn-ai-organize').textContent(), '整理中…');
  await page.evaluate(() => triggerDiscoverRolesStream());
  await page.locator('#toast-msg', { hasText: /^已梳理 2 个专属工作领域$/ }).waitFor();
  assert.equal(await page.locator('#btn-ai-organize').textContent(), 'AI 整理');
  assert.equal(await page.evaluate(() => state.liveJob), null);
});
