// The scene of the day and the field's prop seed.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table, at } = require('./harness.js');

const t = (hm) => at(`2026-12-28T${hm}:00+08:00`);
const weather = (now, scene, choice) => L.mereToday(now, scene, choice, null).weather;

table('mereToday: the weather by the hour, the scene file and a manual choice', weather, [
  [[t('05:59'), {}, ''], 'night'],
  [[t('06:00'), {}, ''], 'sunny'],
  [[t('16:59'), {}, ''], 'sunny'],
  [[t('17:00'), {}, ''], 'dusk'],
  [[t('19:59'), {}, ''], 'dusk'],
  [[t('20:00'), {}, ''], 'night'],
  [[t('10:00'), { weather: 'rain' }, ''], 'rain'],
  [[t('10:00'), { weather: 'hail' }, ''], 'sunny'],
  [[t('10:00'), { weather: 'rain' }, 'snow'], 'snow'],
  [[t('10:00'), { weather: 'rain' }, 'toString'], 'rain'],
  [[t('10:00'), null, ''], 'sunny'],
]);

test('mereToday: the scene\'s visitor unless chosen by hand; today\'s journal in table order', () => {
  const rainFox = L.mereToday(t('10:00'), { weather: 'rain', visitor: 'fox' }, '', null);
  assert.deepEqual([rainFox.weather, rainFox.visitor, rainFox.manual], ['rain', 'fox', false]);
  const bySun = L.mereToday(t('10:00'), { weather: 'rain', visitor: 'fox' }, 'sunny', null);
  assert.deepEqual([bySun.weather, bySun.visitor, bySun.manual], ['sunny', 'butterfly', true]);
  assert.equal(L.mereToday(t('10:00'), { visitor: 'unicorn' }, '', null).visitor, 'butterfly');
  const j = { day: '2026-12-28', seen: ['firefly', 'butterfly', 'nobody', 'butterfly'] };
  assert.deepEqual(L.mereToday(t('10:00'), {}, '', j).seen, ['butterfly', 'firefly']);
  assert.deepEqual(L.mereToday(t('10:00'), {}, '', { day: '2026-12-27', seen: ['fox'] }).seen, [], 'yesterday\'s journal counts nothing');
  assert.deepEqual(L.mereToday(t('10:00'), {}, '', { day: '2026-12-28' }).seen, []);
  assert.equal(L.mereToday(t('00:30'), {}, '', null).day, '2026-12-28');
});

table('farmFieldSeed is the 32-bit FNV-1a hash of the key', L.farmFieldSeed, [
  [[''], 2166136261],
  [['a'], 0xE40C292C],
  [['foobar'], 0xBF9CF968],
]);

test('farmFieldSeed counts UTF-8 bytes', () => {
  assert.notEqual(L.farmFieldSeed('田'), L.farmFieldSeed('甲'));
  assert.equal(typeof L.farmFieldSeed('没归进任务'), 'number');
});
