// The arcade's save (reading, migration, the shop, drops and keys), its
// tone tables and jukebox, and the shell's badge and receipt rules.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table } = require('./harness.js');
const { A, memoryStorage } = require('./fixtures/arcade.js');

const read = (v) => A.readSave(typeof v === 'string' ? v : JSON.stringify(v));
const keys = (n) => Array.from({ length: n }, (_, i) => `k${i}`);

table('a stored save that does not read gives the defaults', (text) => A.readSave(text), [
  [['not json {'], A.saveDefaults()],
  [['null'], A.saveDefaults()],
  [['[1,2]'], A.saveDefaults()],
  [['42'], A.saveDefaults()],
  [['"qm.arcade.v1"'], A.saveDefaults()],
  [[undefined], A.saveDefaults()],
]);

table('each stored field of the wrong kind keeps its default; the rest is kept', (v, pickOut) => pickOut(read(v)), [
  [[{ coins: 'abc', totalCoins: 90 }, (s) => [s.coins, s.totalCoins]], [40, 90]],
  [[{ coins: -5 }, (s) => s.coins], 40],
  [[{ coins: 1e300 }, (s) => s.coins], Number.MAX_SAFE_INTEGER],
  [[{ coins: 12.7 }, (s) => s.coins], 12],
  [[{ pendingDrops: 9 }, (s) => s.pendingDrops], 5],
  [[{ pendingDrops: '3' }, (s) => s.pendingDrops], 0],
  [[{ acceptedKeys: keys(150) }, (s) => [s.acceptedKeys.length, s.acceptedKeys[0], s.acceptedKeys[99]]], [100, 'k50', 'k149']],
  [[{ acceptedKeys: 'k1' }, (s) => s.acceptedKeys], []],
  [[{ acceptedKeys: ['a', 3, '', 'b'] }, (s) => s.acceptedKeys], ['a', 'b']],
  [[{ campTime: 'noon' }, (s) => s.campTime], 'dusk'],
  [[{ campTime: 'night' }, (s) => s.campTime], 'night'],
  [[{ muted: 'yes' }, (s) => s.muted], false],
  [[{ muted: true }, (s) => s.muted], true],
  [[{ deepestFloor: 0 }, (s) => s.deepestFloor], 1],
  [[{ workBuffs: { goldenIngredients: 9 } }, (s) => s.workBuffs], { goldenIngredients: 5 }],
  [[{ workBuffs: [] }, (s) => s.workBuffs], { goldenIngredients: 0 }],
  [[{ upgrades: { sharpKnife: true, steelPick: 'x', laser: true } }, (s) => s.upgrades], { sharpKnife: true, castIronPot: false, wideBobber: false, steelPick: false }],
  [[{ decor: null }, (s) => s.decor.jukebox], false],
  [[{ fishAlmanac: { carp: { count: 2, maxCm: 20 }, koi: { count: 'x' }, whale: { count: 1, maxCm: 900 } } }, (s) => s.fishAlmanac], { carp: { count: 2, maxCm: 20 } }],
  [[{ gemAlmanac: { gold: 3, amber: -1, ruby: 4 } }, (s) => s.gemAlmanac], { gold: 3 }],
]);

test('the save survives a storage that throws, and writes every change under its key', () => {
  const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('full'); } };
  const s = A.createSave(broken);
  assert.equal(s.get().coins, 40);
  assert.equal(s.addCoins(5), 45, 'goes on in memory');
  const storage = memoryStorage(JSON.stringify({ coins: 7, muted: true }));
  const muted = [];
  const t = A.createSave(storage, { setMuted: (m) => muted.push(m) });
  assert.deepEqual(muted, [true], 'the stored mute reaches the sound module at load');
  t.addCoins(3);
  assert.equal(JSON.parse(storage.map.get('qm.arcade.v2')).coins, 10);
  assert.equal(A.SAVE_KEY, 'qm.arcade.v2');
});

test('the shop: prices, refusals and payment', () => {
  assert.deepEqual(A.SHOP.map((i) => [i.id, i.price]), [
    ['sharpKnife', 35], ['castIronPot', 45], ['wideBobber', 40], ['steelPick', 45],
    ['lights', 30], ['soupPot', 40], ['aquarium', 50], ['gemStand', 55], ['jukebox', 65], ['chefHat', 80],
  ]);
  const s = A.createSave(memoryStorage());
  const cases = [
    ['laser', { ok: false, reason: '未找到物品' }, 40],
    ['jukebox', { ok: false, reason: '铜币还不够' }, 40],
    ['sharpKnife', { ok: true }, 5],
    ['sharpKnife', { ok: false, reason: '已经拥有了' }, 5],
  ];
  for (const [id, want, coins] of cases) {
    const r = s.buyItem(id);
    assert.equal(r.ok, want.ok, id);
    if (!want.ok) assert.equal(r.reason, want.reason, id);
    assert.equal(s.get().coins, coins, id);
  }
  assert.equal(s.get().upgrades.sharpKnife, true);
  assert.equal(s.get().totalCoins, 40, 'spending leaves the total earned');
});

test('drops, keys and golden ingredients stay in their bounds; the reset keeps mute and keys', () => {
  const s = A.createSave(memoryStorage());
  assert.equal(s.takePendingDrop(), false);
  for (let i = 0; i < 6; i++) { s.addPendingDrop(); s.recordRealHarvest(); }
  assert.equal(s.get().pendingDrops, 5);
  assert.equal(s.get().workBuffs.goldenIngredients, 5);
  assert.equal(s.get().realHarvestToday, 6);
  assert.equal(s.takePendingDrop(), true);
  assert.equal(s.get().pendingDrops, 4);
  assert.equal(s.markAcceptedKey(''), false);
  assert.equal(s.markAcceptedKey('a'), true);
  assert.equal(s.markAcceptedKey('a'), false);
  for (const k of keys(120)) s.markAcceptedKey(k);
  assert.equal(s.get().acceptedKeys.length, 100);
  assert.equal(s.get().acceptedKeys[99], 'k119');
  assert.equal(s.consumeGolden(), true);
  assert.equal(s.golden(), 4);
  s.setMuted(true);
  s.addCoins(100);
  s.resetAll();
  assert.equal(s.get().coins, 40);
  assert.equal(s.get().pendingDrops, 0);
  assert.equal(s.get().muted, true);
  assert.equal(s.get().acceptedKeys.length, 100);
});

test('records keep maxima and counts; fish and gems report what is new', () => {
  const s = A.createSave(memoryStorage());
  assert.deepEqual(s.recordFish('carp', 20), { isNew: true, isRecord: false });
  assert.deepEqual(s.recordFish('carp', 18), { isNew: false, isRecord: false });
  assert.deepEqual(s.recordFish('carp', 25), { isNew: false, isRecord: true });
  assert.deepEqual(s.get().fishAlmanac.carp, { count: 3, maxCm: 25 });
  s.recordGem('gold', 3);
  s.recordGem('gold', 2);
  assert.equal(s.get().gemAlmanac.gold, 2);
  assert.equal(s.get().deepestFloor, 3);
  s.recordShaft(12, 300);
  s.recordShaft(8, 'x');
  assert.deepEqual([s.get().bestShaftFloor, s.get().bestShaftScore], [12, 300]);
  s.recordKitchen(120, 3, 4, false);
  s.recordKitchen(80, 2, 2, true);
  assert.deepEqual([s.get().dishesServed, s.get().maxCombo, s.get().bestKitchenShift, s.get().bestKitchenEndless], [5, 4, 120, 80]);
  s.recordForge(400);
  s.recordForge(300);
  assert.deepEqual([s.get().forgedCount, s.get().bestForgeScore], [2, 400]);
});

table('tones of an effect', (...a) => A.tonesOf(...a).map((t) => [Math.round(t.f * 100) / 100, t.d, t.w, t.v, t.delay, t.to]), [
  [['dash'], [[240, 0.09, 'triangle', 0.06, 0, 520]]],
  [['ding'], [[880, 0.18, 'sine', 0.08, 0, null], [1320, 0.24, 'sine', 0.06, 0.07, null]]],
  [['serve'], [[523.25, 0.12, 'triangle', 0.08, 0, null], [654.06, 0.12, 'triangle', 0.08, 0.07, null], [784.88, 0.22, 'sine', 0.09, 0.14, null]]],
  [['serve', 9], [[742.24, 0.12, 'triangle', 0.08, 0, null], [927.8, 0.12, 'triangle', 0.08, 0.07, null], [1113.36, 0.22, 'sine', 0.09, 0.14, null]]],
  [['upgrade'], [[440, 0.14, 'triangle', 0.075, 0, null], [554, 0.14, 'triangle', 0.075, 0.06, null], [659, 0.14, 'triangle', 0.075, 0.12, null], [880, 0.14, 'triangle', 0.075, 0.18, null]]],
  [['nope'], []],
]);

test('the jukebox: a bass on every fourth note, one loop at a time, silent while muted', () => {
  assert.deepEqual([0, 1, 4, 15, 16].map((i) => A.jukeboxStep(i).length), [2, 1, 2, 1, 2]);
  assert.equal(A.jukeboxStep(0)[1].f, 196);
  const live = new Set();
  let id = 0;
  const timers = { setInterval: () => { live.add(++id); return id; }, clearInterval: (i) => live.delete(i) };
  const played = [];
  const ctx = () => ({ currentTime: 0, destination: {}, createOscillator: () => ({ frequency: { setValueAtTime: (f) => played.push(f), exponentialRampToValueAtTime() {} }, connect() {}, start() {}, stop() {} }), createGain: () => ({ gain: { setValueAtTime() {}, linearRampToValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect() {} }) });
  const audio = A.createAudio(L.audioKeeper(ctx), timers);
  audio.startJukebox();
  audio.startJukebox();
  assert.equal(live.size, 1, 'a restart stops the running loop first');
  assert.equal(audio.jukeboxStepIndex(), 2, 'the step counter runs on');
  const s = A.createSave(memoryStorage(), audio);
  s.setMuted(true);
  assert.equal(audio.isJukeboxPlaying(), false, 'muting stops it');
  s.setMuted(false);
  assert.equal(audio.isJukeboxPlaying(), false, 'and it does not come back on its own');
  s.setMuted(true);
  const before = played.length;
  audio.play('coin');
  assert.equal(audio.startJukebox(), false);
  assert.equal(played.length, before, 'nothing plays while muted');
  s.setMuted(false);
  audio.play('coin');
  audio.play('unknown');
  assert.deepEqual(played.slice(before), [987, 1318]);
});

table('the play button of the workshop', A.badgeText, [
  [[{}], ''],
  [[{ opened: true }], '继续'],
  [[{ opened: true, pendingDrops: 2 }], '空投!'],
  [[{ undelivered: true }], '空投!'],
  [[{ armed: true, opened: true }], '空投!'],
]);

table('the receipt of an agent event', A.receiptLines, [
  [['done', '柴犬', 'Codex', 'blocks'], { title: '柴犬 完工了', reward: '送 清底3行雷 + 金长条', jump: '回到 Codex', accept: true }],
  [['needs_input', '', '', 'camp'], { title: '伙伴 等你拍板', reward: '拍板送 护羽伞 + 6秒金罩', jump: '回到 原对话', accept: false }],
  [['done', '熊猫', 'x', 'fishing'], { title: '熊猫 完工了', reward: '送 丰收星尘 x1', jump: '回到 x', accept: true }],
]);
