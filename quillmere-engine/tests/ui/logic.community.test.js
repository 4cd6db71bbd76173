// The community planets: the whole-word keyword rule, the scores, levels
// and reasons of the matching, and the emblem's geometry.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table } = require('./harness.js');

table('matchesPlanetKeyword', L.matchesPlanetKeyword, [
  [['my-ui-kit', 'ui'], true],
  [['guide', 'ui'], false],
  [['UI2', 'ui'], false],
  [['Build UI', 'ui'], true],
  [['langgraph demo', 'langgraph'], true],
  [['做财报分析', '财报'], true],
  [['', 'ui'], false],
]);

const planet = (list, id) => list.find((p) => p.id === id);

test('computeMatchedPlanets: scores, levels and reasons', () => {
  const role = L.computeMatchedPlanets([{ role_id: 'r1', role_title: '投研分析', session_count: 80 }], [], []);
  const research = planet(role, 'planet-research');
  assert.equal(research.matchScore, 60);
  assert.equal(research.matchLevel, 'high');
  assert.equal(research.matchReason, '命中你本机识别的工作领域「投研分析」');
  assert.equal(role[0].id, 'planet-research', 'highest score first');

  const one = planet(L.computeMatchedPlanets([], [{ task_id: 't1', task_name: 'my-ui-kit', interactive_count: 3 }], []), 'planet-product');
  assert.deepEqual([one.matchScore, one.matchLevel, one.matchReason], [18, 'related', '命中你的活跃任务 my-ui-kit']);
  const two = planet(L.computeMatchedPlanets([], [{ task_id: 'a', task_name: 'web shop', interactive_count: 1 }, { task_id: 'b', task_name: 'css fix', interactive_count: 5 }], []), 'planet-product');
  assert.deepEqual([two.matchScore, two.matchLevel, two.matchReason], [36, 'related', '命中你的活跃任务 css fix、web shop']);

  const both = planet(L.computeMatchedPlanets([{ role_id: 'x', role_title: 'AI', role_subtitle: 'agent 开发', session_count: 4 }], [{ task_id: 'c', task_name: 'mcp server', interactive_count: 2 }], ['planet-agent']), 'planet-agent');
  assert.equal(both.matchLevel, 'high');
  assert.equal(both.matchReason, '命中「AI」与 mcp server');
  assert.equal(both.joined, true);

  const none = L.computeMatchedPlanets([{ role_id: 'general', role_title: '投研' }], [{ task_name: 'ui', is_folderless: true }], new Set());
  assert.ok(none.every((p) => p.matchLevel === 'explore' && p.matchReason === '适合拓展同类 Agent 实战经验'));
  assert.deepEqual(none.map((p) => p.id), L.ZIVID_PLANETS.map((p) => p.id), 'equal scores keep the table order');
});

test('an AI card and a folder task of the same name count once; at most four tasks kept', () => {
  const shop = L.computeMatchedPlanets([], [{ task_id: 'ai-card:1', task_name: 'Shop', folder_path: '/w/web' }, { task_id: 'dir:/w/shop', task_name: 'Shop', folder_path: '/w/web' }], []);
  assert.equal(planet(shop, 'planet-product').matchedTasks.length, 1);
  const many = L.computeMatchedPlanets([], Array.from({ length: 6 }, (_, i) => ({ task_id: 't' + i, task_name: 'sql job ' + i, interactive_count: i })), []);
  const eng = planet(many, 'planet-eng');
  assert.deepEqual(eng.matchedTasks.map((t) => t.count), [5, 4, 3, 2]);
  assert.equal(eng.matchScore, 72);
});

test('planetEmblemSvg draws the planet, the tilted ring twice, highlight and moon', () => {
  const p = L.ZIVID_PLANETS[0];
  const svg = L.planetEmblemSvg(p, 64);
  assert.match(svg, /viewBox="0 0 40 40" width="64" height="64"/);
  assert.match(svg, /<circle cx="20" cy="20" r="11.5" fill="url\(#pg-planetresearch\)" stroke="#B87A19"/);
  assert.match(svg, /stop offset="0%" stop-color="#FFFDF6".*stop offset="32%" stop-color="#F2C66D".*stop offset="100%" stop-color="#B87A19"/);
  const rings = svg.match(/rx="17.2" ry="5.2" transform="rotate\(-20 20 20\)"/g);
  assert.equal(rings.length, 2);
  assert.match(svg, /stroke="#F2C66D" stroke-width="2.2"/);
  assert.match(svg, /stroke="#B87A19" stroke-width="0.9" stroke-opacity="0.5"/);
  assert.match(L.planetEmblemSvg(p), /width="38"/);
});
