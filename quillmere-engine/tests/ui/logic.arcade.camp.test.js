// The after-work camp: walking and blocking, wandering, chat lines, the shop
// and the decorations in use.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { table } = require('./harness.js');
const { A, game, run } = require('./fixtures/arcade.js');

const none = { aquarium: false, gemStand: false, jukebox: false };
table('where the character may stand', (x, y, d) => A.campClamp(x, y, Object.assign({}, none, d)).map((v) => Math.round(v)), [
  [[10, 500, {}], [38, 394]],
  [[330, 270, {}], [330, 298]],
  [[330, 262, {}], [330, 298]],
  [[150, 260, { aquarium: true }], [164, 260]],
  [[150, 260, {}], [150, 260]],
  [[560, 300, { gemStand: true }], [560, 312]],
  [[170, 200, { jukebox: true }], [180, 219]],
]);

test('an animal never settles within 56 of the fire, and keeps to its clearing', () => {
  const rng = A.seeded(11);
  for (let i = 0; i < 6; i++) {
    for (let k = 0; k < 300; k++) {
      const [x, y] = A.campWanderTarget(i, rng, k % 2 === 0);
      assert.ok(Math.hypot(x - 330, y - 262) >= 56 - 1e-9, `animal ${i}: ${x},${y}`);
      assert.ok(x >= 178 - 1e-9 && x <= 482 + 1e-9 && y >= 188 - 1e-9);
    }
  }
});

test('buying: twice is refused, too few coins names the games that pay; a new aquarium fills at once', () => {
  const { g, fx, save } = game(A.createCamp);
  assert.equal(g.buy('chefHat').ok, false);
  assert.ok(fx.has('toast', '铜币还不够，先去厨房、溪畔、矿道或铁匠铺赚点铜币吧。'));
  save.get().coins = 200;
  save.recordFish('koi', 50);
  assert.equal(g.buy('aquarium').ok, true);
  assert.ok(fx.has('toast', '已购入「溪畔生态鱼缸」：游动展示你钓到的鱼'));
  assert.ok(fx.has('text', '解锁「溪畔生态鱼缸」'));
  assert.deepEqual(g.fish.map((f) => f.id), ['koi']);
  assert.ok(g.animals.every((a) => a.happy >= 1.8));
  assert.equal(g.buy('aquarium').ok, false);
  assert.ok(fx.has('toast', '已经拥有了'));
  assert.equal(save.get().coins, 150);
});

test('an owned aquarium with no fish says where fish come from; the gem stand counts its gems', () => {
  const { g, fx, save } = game(A.createCamp);
  save.get().coins = 500;
  save.buyItem('aquarium');
  save.buyItem('gemStand');
  g.enter();
  g.tapAquarium();
  assert.ok(fx.has('text', '去溪畔钓鱼放入鱼缸'));
  g.polishStand();
  assert.ok(fx.has('text', '去矿道挖宝石来陈列'));
  save.recordGem('amber', 2);
  g.polishStand();
  assert.ok(fx.has('text', '晶石台已收藏 1/5 种'));
});

test('the jukebox: muted says so; muting while it plays stops it and it stays off; leaving the camp stops it', () => {
  let playing = false;
  let muted = false;
  const audio = { isJukeboxPlaying: () => playing, isMuted: () => muted, startJukebox: () => { playing = true; }, stopJukebox: () => { playing = false; }, setMuted: (m) => { muted = m; if (m) playing = false; } };
  const { g, fx, save } = game(A.createCamp, { audio });
  save.get().coins = 500;
  save.setMuted(true);
  g.buy('jukebox');
  assert.equal(playing, false, 'a new jukebox stays silent while muted');
  g.toggleJukebox(false);
  assert.ok(fx.has('toast', '右上角音效目前关闭，开启音效后即可收听八音盒旋律。'));
  save.setMuted(false);
  g.action('jukebox');
  assert.equal(playing, true);
  assert.ok(fx.has('toast', '暖木黑胶唱机开始播放八音盒旋律。'));
  save.setMuted(true);
  assert.equal(playing, false);
  save.setMuted(false);
  assert.equal(playing, false);
  g.toggleJukebox(true);
  g.leave();
  assert.equal(playing, false);
});

test('petting, E near nothing, and the chat that starts after entering', () => {
  const { g, fx } = game(A.createCamp);
  g.player.x = 40;
  g.player.y = 390;
  g.interact();
  assert.ok(fx.has('text', '走近伙伴按 E 互动'));
  const rabbit = g.animals[0];
  g.player.x = rabbit.x + 30;
  g.player.y = rabbit.y + 10;
  assert.equal(g.reach()[2], 'E 摸摸白兔');
  g.interact();
  assert.ok(rabbit.happy > 3);
  assert.ok(fx.has('text', '白兔 很开心'));
  assert.ok(g.bubble && g.bubble.priority && ['好开心!', '摸摸真暖', '烤烤火吧'].includes(g.bubble.text));
  g.enter();
  assert.equal(g.bubble, null);
  run(g, 0.9);
  assert.ok(g.bubble, 'a line 0.8 s after entering');
});

test('chat lines come from the records, else from the time of day', () => {
  const sv = A.saveDefaults();
  assert.deepEqual(A.campAchievements(sv, false), []);
  assert.ok(A.CAMP_AMBIENT.night.includes(A.campLine(0, Object.assign(A.saveDefaults(), { campTime: 'night' }), false, A.seeded(1))));
  assert.equal(A.campLine(0, Object.assign(A.saveDefaults(), { dishesServed: 7 }), false, () => 0.1), '出餐 7 份!');
  Object.assign(sv, { dishesServed: 3, maxCombo: 2, forgedCount: 1, realHarvestToday: 2, fishAlmanac: { carp: { count: 1, maxCm: 20 } } });
  sv.decor.lights = true;
  assert.deepEqual(A.campAchievements(sv, true), ['出餐 3 份!', '连击 x2!', '钓了 1 种鱼', '打好 1 件!', '收成 2 份!', '灯串真暖', '旋律真好听']);
});

test('the time of day is stored and restarts the chat', () => {
  const { g, save } = game(A.createCamp);
  g.action('time-night');
  assert.equal(save.get().campTime, 'night');
  assert.equal(g.chatT, 0.6);
  save.setCampTime('noon');
  assert.equal(save.get().campTime, 'dusk');
});
