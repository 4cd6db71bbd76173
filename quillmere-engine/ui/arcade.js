// The arcade: seven small pixel games and the after-work camp that the user
// plays inside the task workshop while agents work, with its save
// (`MereState`) and its sounds (`MereAudio`). Published as `Arcade`,
// `MereState` and `MereAudio`; nothing else.
//
// The file has two halves. The first holds every game's rules as plain
// functions over a state record, with the random source, the save and an
// effect sink passed in (no page, no clock): under node the file exports
// them, so the tests drive the games frame by frame. The second half (only
// in a page) mounts the arcade over the workshop, runs the frame loop,
// routes input and draws each game on the canvas. Text from data is set as
// text: markup is built with the logic module's `html` tag, canvas text with
// fillText.
(function (root) {
  'use strict';

  // ==================== shared helpers ====================

  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
  const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const easeOutCubic = (u) => 1 - Math.pow(1 - clamp(u, 0, 1), 3);
  const pick = (rng, list) => list[Math.min(list.length - 1, Math.floor(rng() * list.length))];
  const uniform = (rng, lo, hi) => lo + rng() * (hi - lo);

  // A seeded random source (mulberry32), for tests and reproducible runs.
  function seeded(seed) {
    let a = seed >>> 0;
    return function () {
      a = (a + 0x6D2B79F5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  // The effect sink every game writes to: sounds, toasts, floating texts,
  // overlays. The page plays them; tests read them.
  function makeFx() {
    const list = [];
    return {
      list,
      sound: (name, ...args) => list.push({ kind: 'sound', name, args }),
      toast: (text) => list.push({ kind: 'toast', text: String(text) }),
      text: (text, x, y, color) => list.push({ kind: 'text', text: String(text), x, y, color }),
      overlay: (notice) => list.push({ kind: 'overlay', notice }),
      hideOverlay: () => list.push({ kind: 'hideOverlay' }),
      drain() { return list.splice(0, list.length); },
      has(kind, match) { return list.some((e) => e.kind === kind && (match === undefined || e.name === match || e.text === match)); },
    };
  }

  // ==================== the save ====================

  const SAVE_KEY = 'qm.arcade.v2';
  const MAX_KEYS = 100;
  const MAX_PENDING = 5;
  const MAX_GOLDEN = 5;
  const CAMP_TIMES = ['afternoon', 'dusk', 'night'];

  const SHOP = [
    { id: 'sharpKnife', group: 'upgrade', name: '锋利厨刀', desc: '厨房切菜速度快 45%', price: 35 },
    { id: 'castIronPot', group: 'upgrade', name: '厚底铸铁锅', desc: '过火宽容时间 +5 秒', price: 45 },
    { id: 'wideBobber', group: 'upgrade', name: '红木大浮标', desc: '钓鱼绿条加宽 25%', price: 40 },
    { id: 'steelPick', group: 'upgrade', name: '精钢矿镐', desc: '掘金耐久上限 +5', price: 45 },
    { id: 'lights', group: 'decor', name: '黄昏暖灯串', desc: '点亮营地上空灯串', price: 30 },
    { id: 'soupPot', group: 'decor', name: '夜宵热汤锅', desc: '动物们围坐喝汤聊天', price: 40 },
    { id: 'aquarium', group: 'decor', name: '溪畔生态鱼缸', desc: '游动展示你钓到的鱼', price: 50 },
    { id: 'gemStand', group: 'decor', name: '晶石陈列台', desc: '发光展示你挖出的宝石', price: 55 },
    { id: 'jukebox', group: 'decor', name: '暖木黑胶唱机', desc: '营地解锁八音盒旋律', price: 65 },
    { id: 'chefHat', group: 'decor', name: '主厨金冠', desc: '桌宠全场景佩戴金厨帽', price: 80 },
  ];

  const FISH = [
    { id: 'carp', name: '河塘鲫鱼', rarity: '常见', price: 10, cm: [14, 28], speed: 0.72, jitter: 0.28, color: '#E09A48' },
    { id: 'dace', name: '银鳞溪鱼', rarity: '常见', price: 12, cm: [12, 24], speed: 0.90, jitter: 0.36, color: '#8ECAE6' },
    { id: 'trout', name: '彩虹溪鳟', rarity: '少见', price: 20, cm: [24, 46], speed: 1.15, jitter: 0.48, color: '#F28482' },
    { id: 'catfish', name: '石底胡子鲶', rarity: '少见', price: 24, cm: [32, 62], speed: 1.05, jitter: 0.56, color: '#6D7D6A' },
    { id: 'perch', name: '枫叶鲈鱼', rarity: '稀有', price: 34, cm: [28, 52], speed: 1.38, jitter: 0.62, color: '#D96B27' },
    { id: 'koi', name: '月光锦鲤', rarity: '稀有', price: 48, cm: [38, 68], speed: 1.52, jitter: 0.72, color: '#FFF3D6' },
    { id: 'eel', name: '星溪鳗', rarity: '珍稀', price: 60, cm: [50, 92], speed: 1.72, jitter: 0.78, color: '#734B8C' },
    { id: 'dragon', name: 'mere金龙鱼', rarity: '传说', price: 95, cm: [72, 118], speed: 1.95, jitter: 0.88, color: '#FFD261' },
  ];

  const GEMS = [
    { id: 'copper', name: '赤铜矿', price: 8, color: '#D97B43' },
    { id: 'gold', name: 'mere金块', price: 18, color: '#F4C244' },
    { id: 'amethyst', name: '月光紫晶', price: 32, color: '#9C6ADE' },
    { id: 'amber', name: '松脂琥珀', price: 48, color: '#E88B28' },
    { id: 'starcore', name: '星核原石', price: 75, color: '#6BD4E8' },
  ];

  const NUMERIC_FIELDS = {
    coins: 40, totalCoins: 40, realHarvestToday: 0, bestKitchenShift: 0, bestKitchenEndless: 0, dishesServed: 0, maxCombo: 0,
    forgedCount: 0, bestForgeScore: 0, bestShaftFloor: 0, bestShaftScore: 0, bestJumpScore: 0, bestJumpStreak: 0,
    bestBlocksScore: 0, bestBlocksLines: 0, bestBlocksLevel: 0, workDropCount: 0, deepestFloor: 1,
  };
  const UPGRADE_IDS = SHOP.filter((i) => i.group === 'upgrade').map((i) => i.id);
  const DECOR_IDS = SHOP.filter((i) => i.group === 'decor').map((i) => i.id);

  function saveDefaults() {
    return Object.assign({}, NUMERIC_FIELDS, {
      fishAlmanac: {},
      gemAlmanac: {},
      upgrades: Object.fromEntries(UPGRADE_IDS.map((k) => [k, false])),
      decor: Object.fromEntries(DECOR_IDS.map((k) => [k, false])),
      campTime: 'dusk',
      workBuffs: { goldenIngredients: 0 },
      muted: false,
      acceptedKeys: [],
      pendingDrops: 0,
    });
  }

  const count = (v) => (isNum(v) && v >= 0 ? Math.floor(Math.min(v, Number.MAX_SAFE_INTEGER)) : null);

  // The stored text read over the defaults. A field of the wrong kind (a
  // hand edit, an older or newer layout) keeps its default; a text that is
  // no JSON object gives the defaults whole. Never throws.
  function readSave(text) {
    const out = saveDefaults();
    let stored;
    try { stored = JSON.parse(String(text)); } catch (_) { return out; }
    if (!isObj(stored)) return out;
    for (const k of Object.keys(NUMERIC_FIELDS)) {
      const v = count(stored[k]);
      if (v !== null) out[k] = v;
    }
    out.deepestFloor = Math.max(1, out.deepestFloor);
    for (const [group, ids] of [['upgrades', UPGRADE_IDS], ['decor', DECOR_IDS]]) {
      if (!isObj(stored[group])) continue;
      for (const id of ids) if (typeof stored[group][id] === 'boolean') out[group][id] = stored[group][id];
    }
    if (isObj(stored.workBuffs)) {
      const g = count(stored.workBuffs.goldenIngredients);
      if (g !== null) out.workBuffs.goldenIngredients = Math.min(MAX_GOLDEN, g);
    }
    if (isObj(stored.fishAlmanac)) {
      for (const f of FISH) {
        const e = stored.fishAlmanac[f.id];
        if (isObj(e) && count(e.count) !== null && count(e.count) > 0) out.fishAlmanac[f.id] = { count: count(e.count), maxCm: count(e.maxCm) || 0 };
      }
    }
    if (isObj(stored.gemAlmanac)) {
      for (const g of GEMS) {
        const n = count(stored.gemAlmanac[g.id]);
        if (n) out.gemAlmanac[g.id] = n;
      }
    }
    if (CAMP_TIMES.includes(stored.campTime)) out.campTime = stored.campTime;
    if (typeof stored.muted === 'boolean') out.muted = stored.muted;
    if (Array.isArray(stored.acceptedKeys)) out.acceptedKeys = stored.acceptedKeys.filter((k) => typeof k === 'string' && k).slice(-MAX_KEYS);
    const p = count(stored.pendingDrops);
    if (p !== null) out.pendingDrops = Math.min(MAX_PENDING, p);
    return out;
  }

  // The save over a storage (localStorage or a test's map). Every change
  // writes and tells the listeners; a storage that fails is ignored and the
  // save goes on in memory. `audio` (optional) hears the mute setting.
  function createSave(storage, audio) {
    let s = saveDefaults();
    const listeners = [];
    try { s = readSave(storage ? storage.getItem(SAVE_KEY) : null); } catch (_) { s = saveDefaults(); }
    if (audio) audio.setMuted(s.muted);
    function save() {
      try { if (storage) storage.setItem(SAVE_KEY, JSON.stringify(s)); } catch (_) { /* storage full or off */ }
      for (const f of listeners.slice()) { try { f(s); } catch (_) { /* a listener's fault stays its own */ } }
      return s;
    }
    const maxTo = (k, v) => { if (isNum(v) && v > s[k]) s[k] = Math.floor(v); };
    const api = {
      SAVE_KEY,
      get: () => s,
      save,
      onChange(f) { if (typeof f === 'function') listeners.push(f); },
      addCoins(n) {
        if (!(isNum(n) && n > 0)) return s.coins;
        const v = Math.round(n);
        s.coins = Math.min(Number.MAX_SAFE_INTEGER, s.coins + v);
        s.totalCoins = Math.min(Number.MAX_SAFE_INTEGER, s.totalCoins + v);
        save();
        return s.coins;
      },
      recordKitchen(score, served, combo, endless) {
        if (isNum(served) && served > 0) s.dishesServed += Math.floor(served);
        maxTo('maxCombo', combo);
        maxTo(endless ? 'bestKitchenEndless' : 'bestKitchenShift', score);
        save();
      },
      recordFish(id, cm) {
        const prev = s.fishAlmanac[id];
        const isNew = !prev;
        const size = isNum(cm) ? Math.floor(cm) : 0;
        const isRecord = !isNew && size > prev.maxCm;
        s.fishAlmanac[id] = { count: (prev ? prev.count : 0) + 1, maxCm: Math.max(prev ? prev.maxCm : 0, size) };
        save();
        return { isNew, isRecord };
      },
      recordGem(id, floor) {
        s.gemAlmanac[id] = (s.gemAlmanac[id] || 0) + 1;
        maxTo('deepestFloor', floor);
        save();
      },
      recordForge(score) { s.forgedCount += 1; maxTo('bestForgeScore', score); save(); },
      recordShaft(floor, score) { maxTo('bestShaftFloor', floor); maxTo('bestShaftScore', score); save(); },
      recordJump(score, streak) { maxTo('bestJumpScore', score); maxTo('bestJumpStreak', streak); save(); },
      recordBlocks(score, lines, level) { maxTo('bestBlocksScore', score); maxTo('bestBlocksLines', lines); maxTo('bestBlocksLevel', level); save(); },
      recordWorkDrop() { s.workDropCount += 1; save(); },
      recordRealHarvest() {
        s.realHarvestToday += 1;
        s.workBuffs.goldenIngredients = Math.min(MAX_GOLDEN, s.workBuffs.goldenIngredients + 1);
        save();
      },
      golden: () => s.workBuffs.goldenIngredients,
      consumeGolden() {
        if (s.workBuffs.goldenIngredients <= 0) return false;
        s.workBuffs.goldenIngredients -= 1;
        save();
        return true;
      },
      owns: (id) => !!(s.upgrades[id] || s.decor[id]),
      buyItem(id) {
        const item = SHOP.find((i) => i.id === id);
        if (!item) return { ok: false, reason: '未找到物品' };
        const group = item.group === 'upgrade' ? s.upgrades : s.decor;
        if (group[id]) return { ok: false, reason: '已经拥有了', item };
        if (s.coins < item.price) return { ok: false, reason: '铜币还不够', item };
        s.coins -= item.price;
        group[id] = true;
        save();
        return { ok: true, item };
      },
      setCampTime(t) { s.campTime = CAMP_TIMES.includes(t) ? t : 'dusk'; save(); },
      setMuted(m) { s.muted = !!m; if (audio) audio.setMuted(s.muted); save(); },
      markAcceptedKey(key) {
        const k = typeof key === 'string' ? key : '';
        if (!k || s.acceptedKeys.includes(k)) return false;
        s.acceptedKeys.push(k);
        if (s.acceptedKeys.length > MAX_KEYS) s.acceptedKeys = s.acceptedKeys.slice(-MAX_KEYS);
        save();
        return true;
      },
      addPendingDrop() { s.pendingDrops = Math.min(MAX_PENDING, s.pendingDrops + 1); save(); return s.pendingDrops; },
      takePendingDrop() {
        if (s.pendingDrops <= 0) return false;
        s.pendingDrops -= 1;
        save();
        return true;
      },
      resetAll() {
        const keep = { acceptedKeys: s.acceptedKeys, muted: s.muted };
        s = Object.assign(saveDefaults(), keep);
        save();
      },
    };
    return api;
  }

  // ==================== sounds ====================

  // Tones: [frequency Hz, duration s, wave, volume, delay s, slide target].
  const T = (f, d, w = 'triangle', v = 0.08, delay = 0, to = null) => ({ f, d, w, v, delay, to });
  const TONES = {
    dash: () => [T(240, 0.09, 'triangle', 0.06, 0, 520)],
    pickup: () => [T(420, 0.07, 'triangle', 0.07, 0, 580)],
    place: () => [T(310, 0.06, 'triangle', 0.06, 0, 220)],
    chop: () => [T(190, 0.05, 'square', 0.045, 0, 110)],
    throwItem: () => [T(360, 0.11, 'sine', 0.06, 0, 680)],
    sizzle: () => [T(520, 0.08, 'sawtooth', 0.025, 0, 320)],
    ding: () => [T(880, 0.18, 'sine', 0.08), T(1320, 0.24, 'sine', 0.06, 0.07)],
    alarm: () => [T(740, 0.08, 'square', 0.045), T(580, 0.08, 'square', 0.045, 0.09)],
    fire: () => [T(150, 0.16, 'sawtooth', 0.05, 0, 95)],
    extinguish: () => [T(440, 0.12, 'sine', 0.05, 0, 760), T(660, 0.15, 'triangle', 0.04, 0.06, 980)],
    wash: () => [T(330, 0.07, 'sine', 0.05, 0, 480)],
    serve: (combo) => {
      const c = isNum(combo) ? combo : 1;
      const base = 523.25 * Math.pow(1.06, Math.min(c - 1, 6));
      return [T(base, 0.12, 'triangle', 0.08), T(base * 1.25, 0.12, 'triangle', 0.08, 0.07), T(base * 1.5, 0.22, 'sine', 0.09, 0.14)];
    },
    trash: () => [T(200, 0.12, 'triangle', 0.06, 0, 120)],
    cast: () => [T(320, 0.16, 'sine', 0.06, 0, 720)],
    splash: () => [T(280, 0.12, 'triangle', 0.06, 0, 160), T(420, 0.09, 'sine', 0.05, 0.05, 240)],
    bite: () => [T(660, 0.08, 'square', 0.06), T(990, 0.12, 'square', 0.06, 0.07)],
    catchFish: () => [523, 659, 784, 1046].map((f, i) => T(f, 0.16, 'triangle', 0.08, 0.07 * i)),
    dig: () => [T(175, 0.06, 'square', 0.045, 0, 115)],
    ore: () => [T(698, 0.1, 'triangle', 0.08), T(1046, 0.18, 'sine', 0.08, 0.06)],
    cavein: () => [T(130, 0.22, 'sawtooth', 0.07, 0, 70), T(95, 0.24, 'square', 0.05, 0.08, 55)],
    coin: () => [T(987, 0.07, 'square', 0.045), T(1318, 0.16, 'triangle', 0.07, 0.06)],
    upgrade: () => [440, 554, 659, 880].map((f, i) => T(f, 0.14, 'triangle', 0.075, 0.06 * i)),
    bell: () => [T(784, 0.16, 'sine', 0.08), T(1174, 0.28, 'sine', 0.07, 0.09)],
    freeze: () => [T(520, 0.14, 'sine', 0.05, 0, 340)],
    unfreeze: () => [T(360, 0.14, 'sine', 0.05, 0, 580)],
    pet: () => [T(587, 0.09, 'sine', 0.06), T(880, 0.13, 'sine', 0.06, 0.07)],
  };
  // The tones of an effect, or [] for an unknown name.
  const tonesOf = (name, ...args) => (hasOwn(TONES, name) ? TONES[name](...args) : []);

  const JUKEBOX_NOTES = [392, 440, 523.25, 659.25, 587.33, 523.25, 440, 392, 329.63, 392, 440, 523.25, 440, 392, 329.63, 293.66];
  const JUKEBOX_STEP_MS = 520;
  // The tones of one jukebox step (the step counter runs on across restarts).
  function jukeboxStep(step) {
    const i = ((step % 16) + 16) % 16;
    const f = JUKEBOX_NOTES[i];
    const out = [T(f, 0.42, 'sine', 0.032)];
    if (i % 4 === 0) out.push(T(f / 2, 0.65, 'triangle', 0.022));
    return out;
  }

  // The synthesiser over an audio keeper (the logic module's audioKeeper
  // over the page's AudioContext; tests give it a recorder), which lets the
  // context sleep between sounds and while the jukebox is off. Every
  // failure is swallowed: sound is optional.
  function createAudio(keeper, timers) {
    let muted = false;
    let jukeTimer = null;
    let jukeHeld = null;
    let jukeStep = 0;
    const tm = timers || { setInterval: (f, ms) => setInterval(f, ms), clearInterval: (id) => clearInterval(id) };
    function tone(t) {
      const c = keeper ? keeper.wake() : null;
      if (!c) return;
      try {
        const start = c.currentTime + t.delay;
        const end = start + t.d;
        const osc = c.createOscillator();
        const gain = c.createGain();
        osc.type = t.w;
        osc.frequency.setValueAtTime(t.f, start);
        if (t.to) osc.frequency.exponentialRampToValueAtTime(t.to, end);
        gain.gain.setValueAtTime(0.0001, start);
        gain.gain.linearRampToValueAtTime(t.v, start + 0.01);
        gain.gain.exponentialRampToValueAtTime(0.0001, end);
        osc.connect(gain);
        gain.connect(c.destination);
        osc.start(start);
        osc.stop(end + 0.02);
        keeper.ends(osc);
      } catch (_) { /* audio errors are ignored */ }
    }
    const api = {
      play(name, ...args) {
        if (muted || !hasOwn(TONES, name)) return;
        for (const t of tonesOf(name, ...args)) tone(t);
      },
      setMuted(m) { muted = !!m; if (muted) api.stopJukebox(); },
      isMuted: () => muted,
      startJukebox() {
        api.stopJukebox();
        if (muted) return false;
        const step = () => { for (const t of jukeboxStep(jukeStep)) tone(t); jukeStep = (jukeStep + 1) % 16; };
        // Awake between its notes while it plays.
        jukeHeld = keeper ? keeper.hold() : null;
        step();
        jukeTimer = tm.setInterval(step, JUKEBOX_STEP_MS);
        return true;
      },
      stopJukebox() {
        if (jukeTimer !== null) tm.clearInterval(jukeTimer);
        jukeTimer = null;
        if (jukeHeld) jukeHeld();
        jukeHeld = null;
      },
      isJukeboxPlaying: () => jukeTimer !== null,
      jukeboxStepIndex: () => jukeStep,
    };
    return api;
  }

  // ==================== the shell's rules ====================

  const MODES = [
    ['shaft', '下100层'], ['jump', '跳箱子'], ['blocks', '方块'], ['kitchen', '厨房'],
    ['fishing', '垂钓'], ['mining', '掘金'], ['forge', '锻造'], ['camp', '营地'],
  ];
  const MODE_IDS = MODES.map((m) => m[0]);
  const PLAYABLE = MODE_IDS.filter((m) => m !== 'camp');
  const TAKES_DROPS = ['shaft', 'jump', 'blocks'];
  const REWARD_LABELS = {
    shaft: '护羽伞 + 6秒金罩', jump: '3跳瞄准 + 救生云', blocks: '清底3行雷 + 金长条', kitchen: '2秒熟黄金南瓜',
    forge: '星辉精工 (2x铜币)', fishing: '丰收星尘 x1', mining: '丰收星尘 x1',
  };
  const rewardLabel = (mode) => REWARD_LABELS[mode] || REWARD_LABELS.shaft;
  const DROP_DEFAULT = { agent: '工坊伙伴', pet: '伙伴', reason: 'done', title: '验收空投' };

  // The workshop's play-button text.
  function badgeText({ pendingDrops = 0, undelivered = false, armed = false, opened = false } = {}) {
    if (pendingDrops > 0 || undelivered || armed) return '空投!';
    return opened ? '继续' : '';
  }

  // The receipt bar's lines for an agent event while playing.
  function receiptLines(kind, animal, agent, mode) {
    const a = animal || '伙伴';
    const done = kind === 'done';
    return {
      title: done ? `${a} 完工了` : `${a} 等你拍板`,
      reward: (done ? '送 ' : '拍板送 ') + rewardLabel(mode),
      jump: `回到 ${agent || '原对话'}`,
      accept: done,
    };
  }

  const R = {
    clamp, seeded, makeFx, easeOutCubic,
    SAVE_KEY, SHOP, FISH, GEMS, CAMP_TIMES, saveDefaults, readSave, createSave,
    TONES, tonesOf, JUKEBOX_NOTES, jukeboxStep, createAudio,
    MODES, MODE_IDS, PLAYABLE, TAKES_DROPS, REWARD_LABELS, rewardLabel, DROP_DEFAULT, badgeText, receiptLines,
  };

  // ==================== down the shaft ====================

  const SHAFT = {
    left: 88, width: 484, right: 572, ceiling: 24, gap: 64, lives: 5, halfW: 13, height: 34, walk: 265,
    gravity: 790, maxFall: 460, ledgeH: 15, conveyor: 92, bottom: 432, cloudLife: 3.8, crack: 0.45, invuln: 0.85,
  };
  // The shield plaque on the left panel (x, y, w, h): a click there raises the shield.
  const SHAFT_PLAQUE = [10, 156, 68, 40];
  const SHAFT_MILESTONES = [[10, 12, '初探深井'], [25, 22, '铜脉行者'], [50, 38, '半百勇者'], [75, 55, '晶窟老手'], [100, 90, '百层传奇']];

  // The type of the ledge of floor n; `run` counts the non-solid ledges in
  // a row and whether the last one was a spike.
  function shaftLedgeType(n, run, r, r2) {
    if (n <= 2 || run.nonSolid >= 4) return 'solid';
    if (n <= 5) return r < 0.56 ? 'solid' : r < 0.78 ? 'spring' : 'fragile';
    const tier = Math.min(10, Math.floor(n / 10));
    const spike = run.lastSpike ? 0 : Math.min(0.22, 0.10 + 0.014 * tier);
    const conv = Math.min(0.24, 0.14 + 0.01 * tier);
    const frag = Math.min(0.21, 0.14 + 0.008 * tier);
    let a = spike;
    if (r < a) return 'spike';
    if (r < (a += conv)) return r2 < 0.5 ? 'conveyorL' : 'conveyorR';
    if (r < (a += frag)) return 'fragile';
    if (r < (a += 0.15)) return 'spring';
    return 'solid';
  }
  const shaftLedgeWidth = (n, type) => (type === 'cloud' ? 142 : Math.max(84, 110 - Math.min(22, 2 * Math.floor(n / 8))));

  // The centre of a new ledge: inside the walls, near the last reference.
  function shaftLedgeX(w, ref, rng) {
    const lo = Math.max(SHAFT.left + 14 + w / 2, ref - 190);
    const hi = Math.min(SHAFT.right - 14 - w / 2, ref + 190);
    let x = uniform(rng, lo, Math.max(lo, hi));
    if (Math.abs(x - ref) < 38 && rng() < 0.65) {
      const dir = ref < SHAFT.left + SHAFT.width / 2 ? 1 : -1;
      x = ref + dir * uniform(rng, 58, 122);
    }
    return clamp(x, SHAFT.left + 14 + w / 2, SHAFT.right - 14 - w / 2);
  }
  // The ledge of floor n; `gen` (non-solid run, last spike, reference centre) moves on.
  function shaftNextLedge(gen, n, rng) {
    const type = shaftLedgeType(n, gen, rng(), rng());
    const w = shaftLedgeWidth(n, type);
    const x = shaftLedgeX(w, gen.ref, rng);
    if (type === 'solid') gen.nonSolid = 0; else gen.nonSolid += 1;
    gen.lastSpike = type === 'spike';
    if (type !== 'spike') gen.ref = x;
    return { type, w, x };
  }
  const shaftSpeed = (floor, shielded) => {
    const deep = floor > 100 ? Math.min(20, 0.25 * (floor - 100)) : 0;
    return Math.min(142, 66 + 5.8 * Math.floor((floor - 1) / 10) + deep) * (shielded ? 0.78 : 1);
  };

  function makeLedge(n, type, x, y, w) {
    return { n, type, x, y, w, healed: false, damaged: false, cracking: false, crackT: 0, broken: false, squash: 0, life: type === 'cloud' ? SHAFT.cloudLife : 0 };
  }

  function createShaft(ctx) {
    const { rng, fx } = ctx;
    const g = { s: null, pageBest: { floor: 0, score: 0 } };

    // A new ledge enters one floor below the lowest, keeping the 64-unit steps.
    function addLedge(s) {
      const n = s.nextFloor++;
      const { type, w, x } = shaftNextLedge(s.gen, n, rng);
      const lowest = s.ledges.reduce((m, l) => (l.type === 'cloud' ? m : Math.max(m, l.y)), -Infinity);
      const y = Number.isFinite(lowest) ? lowest + SHAFT.gap : SHAFT.bottom;
      s.ledges.push(makeLedge(n, type, x, y, w));
    }

    function newRun(phase) {
      const mid = SHAFT.left + SHAFT.width / 2;
      const s = {
        phase, lives: SHAFT.lives, invuln: 0, shield: 0, para: 0, charges: 0, scroll: 0, spawnAcc: 0, floor: 1, score: 0, coins: 0,
        milestones: [], endless: [], lastBonus: 1, ledges: [], keys: { left: false, right: false }, pointer: null, nudge: { t: 0, dir: 0 },
        grace: 0, endLock: 0, reason: '', nextFloor: 7, gen: { nonSolid: 2, lastSpike: false, ref: mid }, rescue: null,
        player: { x: mid, y: 172, vy: 0, on: null, squash: 0 }, shake: 0, flash: 0, cheer: 0, bubble: '', time: 0,
      };
      const start = makeLedge(1, 'solid', mid, 172, shaftLedgeWidth(1, 'solid'));
      start.healed = true;
      s.ledges.push(start);
      ['solid', 'spring', 'solid', 'fragile', 'conveyorR'].forEach((type, i) => {
        const w = shaftLedgeWidth(i + 2, type);
        const x = shaftLedgeX(w, s.gen.ref, rng);
        s.ledges.push(makeLedge(i + 2, type, x, 172 + SHAFT.gap * (i + 1), w));
        if (type !== 'spike') s.gen.ref = x;
      });
      s.player.on = start;
      g.s = s;
      return s;
    }

    function best() {
      const sv = ctx.save.get();
      return Math.max(g.pageBest.floor, sv.bestShaftFloor, g.s ? g.s.floor : 0);
    }

    function earn(n, x, y) {
      const s = g.s;
      s.coins += n;
      ctx.save.addCoins(n);
      if (x !== undefined) fx.text(`+${n} 铜币`, x, y, '#F4C244');
    }

    function hit(knock) {
      const s = g.s;
      if (s.shield > 0) { fx.text('金罩抵挡!', s.player.x, s.player.y - 44, '#F4C244'); return; }
      if (s.invuln > 0) return;
      s.lives -= 1;
      s.invuln = SHAFT.invuln;
      s.shake = 0.25;
      s.flash = 0.3;
      fx.text('-1', s.player.x, s.player.y - 44, '#E0533A');
      if (s.lives === 1) s.bubble = '小心!';
      if (s.lives <= 0) end('lives');
      else if (knock) fx.sound('place');
    }

    function parachute() {
      const s = g.s;
      s.para -= 1;
      s.shield = Math.max(s.shield, 2.8);
      s.invuln = 1.2;
      for (const l of s.ledges) if (l.type === 'spike' && Math.abs(l.y - 232) <= 30) l.broken = true;
      const cloud = makeLedge(s.floor, 'cloud', clamp(s.player.x, SHAFT.left + 82, SHAFT.right - 82), 232, 142);
      s.ledges.push(cloud);
      s.player.on = null;
      s.player.vy = 0;
      s.player.x = cloud.x;
      s.rescue = { t: 0, from: 396, cloud };
      fx.text('安全伞救生!', cloud.x, 200, '#FFFFFF');
    }

    function end(reason) {
      const s = g.s;
      if (s.phase === 'ended') return;
      s.phase = 'ended';
      s.reason = reason;
      s.endLock = 0.3;
      s.score = Math.max(s.score, 15 * s.floor + 2 * s.coins);
      g.pageBest.floor = Math.max(g.pageBest.floor, s.floor);
      g.pageBest.score = Math.max(g.pageBest.score, s.score);
      ctx.save.recordShaft(s.floor, s.score);
      fx.sound('cavein');
      const deep = s.floor >= 100;
      fx.overlay({
        game: 'shaft',
        tag: (deep ? '百层传奇 · ' : '') + `第 ${s.floor} 层`,
        tone: deep ? 'gold' : s.floor >= 25 ? 'good' : 'warn',
        title: deep ? `征服第 ${s.floor} 层` : reason === 'fell' ? `止步第 ${s.floor} 层` : `体力耗尽 · 第 ${s.floor} 层`,
        text: deep ? '百层深井已破，随时可继续刷新无尽纪录。' : '右侧任务完工验收会送护羽安全伞与无敌金罩。',
        stats: [['深度', `${s.floor}F`], ['得分', String(s.score)], ['铜币', `+${s.coins}`]],
        buttons: [{ label: '再来一局 (空格)', act: 'shaft', value: 'restart' }, { label: '去营地', mode: 'camp' }],
      });
    }

    function start() {
      if (g.s.phase !== 'ready') return;
      g.s.phase = 'playing';
      fx.sound('pickup');
    }

    function restart() {
      fx.hideOverlay();
      newRun('playing');
    }

    function shield() {
      const s = g.s;
      if (s.charges <= 0) { fx.toast('暂无备用金罩，右侧 Agent 完工验收即可空投护羽安全伞与金罩！'); return false; }
      s.charges -= 1;
      s.shield = Math.max(s.shield, 5);
      fx.text('金罩 5s!', s.player.x, s.player.y - 44, '#F4C244');
      fx.sound('upgrade');
      return true;
    }

    function land(l) {
      const s = g.s;
      const p = s.player;
      p.y = l.y;
      p.vy = 0;
      p.on = l;
      l.squash = 0.85;
      if (l.type === 'spring') {
        p.on = null;
        p.vy = -(p.y < 110 ? 220 : 340);
        fx.sound('cast');
      } else if (l.type === 'solid') {
        if (!l.healed) {
          l.healed = true;
          if (s.lives < SHAFT.lives) { s.lives += 1; fx.text('+1 生命', p.x, p.y - 44, '#7FD46B'); }
        }
      } else if (l.type === 'fragile') {
        if (!l.cracking) { l.cracking = true; l.crackT = SHAFT.crack; }
      } else if (l.type === 'spike') {
        if (!l.damaged) { l.damaged = true; hit(false); }
      } else if (l.type === 'cloud') {
        fx.sound('pet');
      }
    }

    function depth() {
      const s = g.s;
      const floor = Math.floor(s.scroll / SHAFT.gap) + 1;
      if (floor <= s.floor) return;
      s.floor = floor;
      s.score = Math.max(s.score, 15 * floor + 2 * s.coins);
      if (floor - s.lastBonus >= 5) { s.lastBonus = floor; earn(3, s.player.x, s.player.y - 60); }
      for (const [mf, coins, title] of SHAFT_MILESTONES) {
        if (floor < mf || s.milestones.includes(mf)) continue;
        s.milestones.push(mf);
        earn(coins);
        s.score += 10 * mf;
        s.cheer = 2;
        ctx.save.recordShaft(floor, s.score);
        fx.toast(`突破第 ${mf} 层（${title}），+${coins} 铜币`);
        fx.sound('upgrade');
      }
      if (floor > 100 && floor % 25 === 0 && !s.endless.includes(floor)) {
        s.endless.push(floor);
        earn(45);
        s.score += 400;
        fx.text('无尽 +45 铜币 +400', s.player.x, s.player.y - 60, '#F4C244');
      }
    }

    function update(dt) {
      const s = g.s;
      s.time += dt;
      s.shake = Math.max(0, s.shake - dt);
      s.flash = Math.max(0, s.flash - dt);
      s.cheer = Math.max(0, s.cheer - dt);
      for (const l of s.ledges) l.squash = Math.max(0, l.squash - dt * 3);
      if (s.phase !== 'playing') { if (s.phase === 'ended') s.endLock = Math.max(0, s.endLock - dt); return; }
      if (s.grace > 0) { s.grace = Math.max(0, s.grace - dt); return; }
      s.invuln = Math.max(0, s.invuln - dt);
      s.shield = Math.max(0, s.shield - dt);
      s.nudge.t = Math.max(0, s.nudge.t - dt);
      const p = s.player;
      // 1. the shaft scrolls; new ledges enter at the bottom
      const dy = shaftSpeed(s.floor, s.shield > 0) * dt;
      for (const l of s.ledges) l.y -= dy;
      p.y -= dy;
      s.scroll += dy;
      s.spawnAcc += dy;
      while (s.spawnAcc >= SHAFT.gap) { s.spawnAcc -= SHAFT.gap; addLedge(s); }
      // 2. clouds and cracks run out; ledges above the top leave
      for (const l of s.ledges) {
        if (l.type === 'cloud' && !l.broken) { l.life -= dt; if (l.life <= 0) l.broken = true; }
        if (l.cracking && !l.broken) { l.crackT -= dt; if (l.crackT <= 0) { l.broken = true; fx.sound('chop'); } }
      }
      s.ledges = s.ledges.filter((l) => l.y > -30 && !(l.broken && l.type === 'cloud' && l !== p.on));
      if (p.on && (p.on.broken || !s.ledges.includes(p.on))) { p.on = null; p.vy = 0; }
      if (s.rescue) {
        const r = s.rescue;
        r.t += dt;
        const u = easeOutCubic(r.t / 0.72);
        p.x = r.cloud.x;
        p.y = r.from + (r.cloud.y - r.from) * u;
        if (r.t >= 0.72) { s.rescue = null; land(r.cloud); }
        depth();
        return;
      }
      // 3. walking
      let dir = (s.keys.right ? 1 : 0) - (s.keys.left ? 1 : 0);
      if (!dir && s.pointer && Math.abs(s.pointer.x - p.x) > 8) dir = Math.sign(s.pointer.x - p.x);
      if (!dir && s.nudge.t > 0) dir = s.nudge.dir;
      let vx = dir * SHAFT.walk;
      if (p.on && p.on.type === 'conveyorL') vx -= SHAFT.conveyor;
      if (p.on && p.on.type === 'conveyorR') vx += SHAFT.conveyor;
      p.x = clamp(p.x + vx * dt, SHAFT.left + SHAFT.halfW + 2, SHAFT.right - SHAFT.halfW - 2);
      // 4. standing or falling
      if (p.on) {
        p.y = p.on.y;
        if (Math.abs(p.x - p.on.x) > p.on.w / 2 + SHAFT.halfW) { p.on = null; p.vy = 0; }
      }
      if (!p.on) {
        const prevY = p.y;
        p.vy = Math.min(SHAFT.maxFall, p.vy + SHAFT.gravity * dt);
        p.y += p.vy * dt;
        if (p.vy > 0) {
          const l = s.ledges.find((q) => !q.broken && Math.abs(p.x - q.x) <= q.w / 2 + SHAFT.halfW && prevY <= q.y + 8 && p.y >= q.y - 2);
          if (l) land(l);
        }
      }
      // 6. the ceiling
      if (p.y - SHAFT.height <= SHAFT.ceiling) {
        p.y = SHAFT.ceiling + SHAFT.height + 1;
        p.on = null;
        p.vy = uniform(rng, 165, 190);
        hit(true);
        if (s.phase !== 'playing') return;
      }
      // 7. out of the bottom
      if (p.y > SHAFT.bottom) {
        if (s.para > 0) parachute();
        else { end('fell'); return; }
      }
      depth();
    }

    function workDrop(drop) {
      const s = g.s;
      s.lives = SHAFT.lives;
      s.para = Math.min(3, s.para + 1);
      s.charges = Math.min(3, s.charges + 1);
      s.shield = Math.max(s.shield, 6);
      s.cheer = 2;
      const who = (drop && (drop.pet || drop.agent)) || DROP_DEFAULT.pet;
      fx.text(`${who}空投: 满血+伞+金罩!`, s.player.x, s.player.y - 60, '#F4C244');
    }

    function key(k, down) {
      const s = g.s;
      const lk = k.length === 1 ? k.toLowerCase() : k;
      if (lk === 'ArrowLeft' || lk === 'a') { s.keys.left = down; if (down) start(); return true; }
      if (lk === 'ArrowRight' || lk === 'd') { s.keys.right = down; if (down) start(); return true; }
      if (!down) return false;
      if (lk === ' ' || lk === 'Enter') {
        if (s.phase === 'ready') start();
        else if (s.phase === 'ended' && s.endLock <= 0) restart();
        return true;
      }
      if (lk === 'r') { if (s.phase === 'playing') shield(); return true; }
      return false;
    }

    newRun('ready');
    return Object.assign(g, {
      newRun, start, restart, shield, update, workDrop, key, best, hit,
      pointerDown(x) { if (g.s.phase === 'ready') start(); g.s.pointer = { x }; },
      pointerMove(x) { if (g.s.pointer) g.s.pointer.x = x; },
      pointerUp() { g.s.pointer = null; },
      click(x, y) {
        const s = g.s;
        if (s.phase === 'ready') { start(); return; }
        if (s.phase !== 'playing') return;
        const [px, py, pw, ph] = SHAFT_PLAQUE;
        if (x >= px && x <= px + pw && y >= py && y <= py + ph) { shield(); return; }
        s.nudge = { t: 0.22, dir: x < s.player.x ? -1 : 1 };
      },
      resume() {
        const s = g.s;
        s.keys.left = s.keys.right = false;
        s.pointer = null;
        if (s.phase === 'playing') s.grace = 1.1;
      },
      action(a) {
        if (a === 'start') start();
        else if (a === 'restart') restart();
        else if (a === 'shield') shield();
      },
    });
  }

  Object.assign(R, { SHAFT, SHAFT_MILESTONES, shaftNextLedge, shaftLedgeType, shaftLedgeWidth, shaftLedgeX, shaftSpeed, createShaft });

  // ==================== pillar jump ====================

  const JUMP = { fullCharge: 1.35, musicStand: 0.9, camOffset: 154, canvasH: 420 };

  // Post i (≥ 1) after `prev`, from the random source.
  function jumpPost(i, prev, rng) {
    const d = Math.min(1, i / 24);
    const gap = i === 1 ? uniform(rng, 115, 148) : uniform(rng, 98, Math.round(172 + 78 * d));
    const top = Math.round(clamp(0.45 * prev.top + 0.55 * (278 + rng() * 44), 272, 326));
    let width = clamp(Math.round(84 - 22 * d + (rng() * 14 - 7)), 54, 92);
    const base = i % 2 === 0 ? 'wood' : 'stone';
    const post = { index: i, baseX: prev.baseX + gap, x: 0, top, width, kind: base, narrow: false, amp: 0, speed: 0, phase: 0, claimed: false, stood: 0 };
    const roll = rng();
    if (i >= 6 && prev.kind !== 'moving' && roll < 0.24 + 0.1 * d) {
      post.kind = 'moving';
      post.width = clamp(width + 4, 64, 82);
      post.amp = uniform(rng, 20, 34);
      post.speed = uniform(rng, 1.15, 1.6);
      post.phase = rng() * Math.PI * 2;
    } else if (i >= 2 && prev.kind !== 'music' && roll < 0.40) {
      post.kind = 'music';
      post.width = clamp(width, 68, 84);
    } else if (i >= 2 && prev.kind !== 'spring' && roll < 0.56) {
      post.kind = 'spring';
      post.width = clamp(width, 64, 80);
    } else if (i >= 3 && roll < 0.72) {
      post.narrow = true;
      post.width = Math.round(uniform(rng, 44, 54));
    }
    post.x = post.baseX;
    return post;
  }
  const jumpPostX = (p, t) => (p.kind === 'moving' ? p.baseX + Math.sin(t * p.speed + p.phase) * p.amp : p.baseX);

  // The jump a charge makes from the current post: where it lands and on what.
  function jumpPlan(charge, cur, next, startX, t) {
    const spring = cur.kind === 'spring';
    const dist = 52 + 252 * charge;
    const time = (spring ? 0.55 : 0.44) + 0.14 * charge;
    const arc = spring ? 114 + 52 * charge : 66 + 46 * charge;
    const landX = startX + dist;
    const nextX = jumpPostX(next, t + time);
    const curX = jumpPostX(cur, t + time);
    const eye = clamp(0.21 * next.width, 10, 15);
    let target = 'miss';
    if (Math.abs(landX - nextX) <= 0.54 * next.width) target = 'next';
    else if (Math.abs(landX - curX) <= 0.52 * cur.width) target = 'back';
    return { dist, time, arc, landX, target, bullseye: target === 'next' && Math.abs(landX - nextX) <= eye, offset: landX - (target === 'next' ? nextX : curX) };
  }

  function createJump(ctx) {
    const { rng, fx } = ctx;
    const g = { s: null, stock: { aims: 0, clouds: 0 }, pageBest: 0 };

    function ensurePosts(s) {
      while (s.posts.length - 1 - s.cur < 4) s.posts.push(jumpPost(s.posts.length, s.posts[s.posts.length - 1], rng));
    }

    function newRun() {
      const first = { index: 0, baseX: 150, x: 150, top: 306, width: 92, kind: 'wood', narrow: false, amp: 0, speed: 0, phase: 0, claimed: false, stood: 0 };
      const s = {
        posts: [first], cur: 0, cam: 0, camTarget: 0, score: 0, coins: 0, jumps: 0, streak: 0, maxStreak: 0,
        x: 150, y: 306, offset: 0, charge: 0, state: 'idle', flight: null, aims: g.stock.aims, clouds: g.stock.clouds,
        banner: 0, grace: 0, taken: 0, hint: '', hintT: 0, t: 0, fall: null, spin: 0,
      };
      g.stock = { aims: 0, clouds: 0 };
      ensurePosts(s);
      g.s = s;
      return s;
    }

    const cur = () => g.s.posts[g.s.cur];

    function press() {
      const s = g.s;
      if (s.state === 'ended') { restart(); return; }
      if (s.state !== 'idle' || s.grace > 0) return;
      s.state = 'charging';
      s.charge = 0.04;
      fx.sound('place');
    }

    function release() {
      const s = g.s;
      if (s.state !== 'charging') return;
      const c = cur();
      const next = s.posts[s.cur + 1];
      const plan = jumpPlan(s.charge, c, next, s.x, s.t);
      if (s.aims > 0) s.aims -= 1;
      s.state = 'jumping';
      s.flight = { t: 0, plan, startX: s.x, startY: c.top, endY: plan.target === 'back' ? c.top : next.top, charge: s.charge };
      s.charge = 0;
      s.hint = '';
    }

    function reward(next, plan) {
      const s = g.s;
      let points = 1;
      let coins = 2;
      let call = '';
      if (next.narrow) { points = 2; coins = 4; call = '窄桩 ×2!'; }
      if (plan.bullseye) {
        s.streak += 1;
        s.maxStreak = Math.max(s.maxStreak, s.streak);
        points += 2 * s.streak;
        coins += 3 + Math.min(8, s.streak);
        call = s.streak >= 2 ? `正中靶心 连击x${s.streak}! +${points}` : `正中靶心! +${points}`;
        fx.sound('serve', s.streak);
      } else {
        s.streak = 0;
      }
      if (next.kind === 'moving') {
        points += 3;
        coins += 3;
        if (!call) call = `稳落浮桩 +${points}`;
      }
      if (next.kind === 'spring') {
        points += 4;
        coins += 3;
        call = call ? call + ' · 弹性弹跳!' : `弹性桩起飞! +${points}`;
      }
      s.score += points;
      s.coins += coins;
      ctx.save.addCoins(coins);
      ctx.save.recordJump(s.score, s.maxStreak);
      fx.text(call || `+${points} 分 · +${coins} 币`, s.x, next.top - 50, plan.bullseye ? '#7FD46B' : '#FFE29A');
      return { points, coins, call };
    }

    function end() {
      const s = g.s;
      s.state = 'ended';
      const before = ctx.save.get().bestJumpScore;
      ctx.save.recordJump(s.score, s.maxStreak);
      g.pageBest = Math.max(g.pageBest, s.score);
      const record = s.score > 0 && s.score >= before;
      fx.sound('cavein');
      fx.overlay({
        game: 'jump',
        tag: record ? '跃木桩 · 个人新纪录!' : '跃木桩 · 本局结算',
        tone: record ? 'gold' : 'warn',
        title: `稳稳跃过 ${s.jumps} 座mere木桩`,
        text: (s.maxStreak >= 2 ? `最高打出了 ${s.maxStreak} 次正中靶心连击！` : '下次蓄力瞄准桩心，连续正中靶心分数会成倍上涨。') + '处理右侧任务还能空投瞄准镜与救生云。',
        stats: [['本局得分', String(s.score)], ['最高靶心连击', `x${s.maxStreak}`], ['收获铜币', `+${s.coins}`]],
        buttons: [{ label: '再来一局 (空格)', act: 'jump', value: 'restart' }, { label: '去营地逛逛', mode: 'camp' }],
      });
    }

    function restart() {
      fx.hideOverlay();
      newRun();
    }

    function finishFlight() {
      const s = g.s;
      const f = s.flight;
      const { plan } = f;
      s.flight = null;
      if (plan.target === 'next') {
        s.cur += 1;
        const next = cur();
        s.offset = plan.offset;
        s.x = jumpPostX(next, s.t) + s.offset;
        s.y = next.top;
        s.camTarget = next.baseX - JUMP.camOffset;
        s.jumps += 1;
        s.state = 'idle';
        reward(next, plan);
        ensurePosts(s);
      } else if (plan.target === 'back') {
        s.offset = plan.offset;
        s.y = cur().top;
        s.state = 'idle';
        s.streak = 0;
        s.hint = '蓄力再多按一点点';
        s.hintT = 1.6;
      } else if (s.clouds > 0) {
        s.clouds -= 1;
        s.streak = 0;
        s.state = 'cloud_rescue';
        s.flight = { t: 0, rescue: true, fromX: s.x, fromY: s.y };
        fx.toast('救生云生效！已把你稳稳托回木桩，继续起跳吧。');
      } else {
        s.state = 'falling';
        s.fall = { vy: 60 };
        s.streak = 0;
      }
    }

    function update(dt) {
      const s = g.s;
      s.t += dt;
      s.banner = Math.max(0, s.banner - dt);
      s.taken = Math.max(0, s.taken - dt);
      s.hintT = Math.max(0, s.hintT - dt);
      s.cam += (s.camTarget - s.cam) * Math.min(1, 6.5 * dt);
      for (const p of s.posts) p.x = jumpPostX(p, s.t);
      if (s.grace > 0) { s.grace = Math.max(0, s.grace - dt); return; }
      const c = cur();
      if (s.state === 'idle' || s.state === 'charging') {
        s.x = c.x + s.offset;
        s.y = c.top;
        if (s.state === 'charging') s.charge = Math.min(1, s.charge + dt / JUMP.fullCharge);
        if (c.kind === 'music' && !c.claimed) {
          c.stood += dt;
          if (c.stood >= JUMP.musicStand) {
            c.claimed = true;
            s.score += 20;
            s.coins += 15;
            ctx.save.addCoins(15);
            ctx.save.recordJump(s.score, s.maxStreak);
            fx.text('八音盒奖励! +15 铜币 +20 分', s.x, c.top - 60, '#FFE29A');
            fx.sound('bell');
          }
        }
      } else if (s.state === 'jumping') {
        const f = s.flight;
        f.t += dt;
        const u = Math.min(1, f.t / f.plan.time);
        s.x = f.startX + (f.plan.landX - f.startX) * u;
        s.y = f.startY + (f.endY - f.startY) * u - 4 * u * (1 - u) * f.plan.arc;
        if (u >= 1) finishFlight();
      } else if (s.state === 'cloud_rescue') {
        const f = s.flight;
        f.t += dt;
        const u = easeOutCubic(f.t / 0.72);
        const toX = c.x;
        s.x = f.fromX + (toX - f.fromX) * u;
        s.y = f.fromY + (c.top - f.fromY) * u - 56 * Math.sin(Math.PI * Math.min(1, f.t / 0.72));
        if (f.t >= 0.72) { s.flight = null; s.state = 'idle'; s.offset = 0; s.x = c.x; s.y = c.top; }
      } else if (s.state === 'falling') {
        s.fall.vy += 760 * dt;
        s.y += s.fall.vy * dt;
        s.spin += dt * 8;
        if (s.y > JUMP.canvasH + 48) end();
      }
    }

    function workDrop() {
      const s = g.s;
      if (s.state === 'ended') {
        g.stock.aims = Math.min(9, g.stock.aims + 3);
        g.stock.clouds = Math.min(3, g.stock.clouds + 1);
      } else {
        s.aims = Math.min(9, s.aims + 3);
        s.clouds = Math.min(3, s.clouds + 1);
      }
      s.banner = 2.6;
      fx.text('瞄准×3 · 云×1', s.x, s.y - 70, '#FFE29A');
    }

    function cancelCharge() {
      const s = g.s;
      if (s.state === 'charging') { s.state = 'idle'; s.charge = 0; }
    }

    const JUMP_KEYS = [' ', 'e', 'ArrowUp', 'w'];
    function key(k, down) {
      const lk = k.length === 1 ? k.toLowerCase() : k;
      if (g.s.state === 'ended') {
        if (down && (JUMP_KEYS.includes(lk) || lk === 'r')) { restart(); return true; }
        return false;
      }
      if (!JUMP_KEYS.includes(lk)) return false;
      if (down) press(); else release();
      return true;
    }

    newRun();
    return Object.assign(g, {
      newRun, press, release, update, workDrop, key, restart, cancelCharge,
      pointerDown() { press(); },
      pointerUp() { release(); },
      leave: cancelCharge,
      resume() {
        cancelCharge();
        if (g.s.state === 'idle') g.s.taken = 0.65;
      },
      action(a) { if (a === 'restart') restart(); },
      best: () => Math.max(g.pageBest, ctx.save.get().bestJumpScore, g.s.score),
    });
  }

  Object.assign(R, { JUMP, jumpPost, jumpPostX, jumpPlan, createJump });

  // ==================== falling blocks ====================

  const BLOCKS = {
    cols: 10, rows: 22, hidden: 2, cell: 19, left: 235, top: 20, lockDelay: 0.48, maxResets: 12, das: 0.145, arr: 0.042,
    soft: 0.045, rowsPerLevel: 8, maxBombs: 3, clearAnim: 0.22, bombAnim: 0.28,
  };
  const BLOCK_PANELS = {
    hold: [34, 20, 168, 92], stats: [34, 126, 168, 136], bomb: [34, 276, 168, 124], next: [458, 20, 168, 192],
    buddy: [458, 226, 168, 92], controls: [458, 332, 168, 68],
  };
  const BLOCK_BUTTONS = [['left', 464], ['rotate', 504], ['right', 544], ['drop', 584]];
  const c4 = (...xy) => { const out = []; for (let i = 0; i < xy.length; i += 2) out.push([xy[i], xy[i + 1]]); return out; };
  const PIECES = {
    I: [c4(0, 1, 1, 1, 2, 1, 3, 1), c4(2, 0, 2, 1, 2, 2, 2, 3), c4(0, 2, 1, 2, 2, 2, 3, 2), c4(1, 0, 1, 1, 1, 2, 1, 3)],
    O: [c4(1, 0, 2, 0, 1, 1, 2, 1), c4(1, 0, 2, 0, 1, 1, 2, 1), c4(1, 0, 2, 0, 1, 1, 2, 1), c4(1, 0, 2, 0, 1, 1, 2, 1)],
    T: [c4(1, 0, 0, 1, 1, 1, 2, 1), c4(1, 0, 1, 1, 2, 1, 1, 2), c4(0, 1, 1, 1, 2, 1, 1, 2), c4(1, 0, 0, 1, 1, 1, 1, 2)],
    S: [c4(1, 0, 2, 0, 0, 1, 1, 1), c4(1, 0, 1, 1, 2, 1, 2, 2), c4(1, 1, 2, 1, 0, 2, 1, 2), c4(0, 0, 0, 1, 1, 1, 1, 2)],
    Z: [c4(0, 0, 1, 0, 1, 1, 2, 1), c4(2, 0, 1, 1, 2, 1, 1, 2), c4(0, 1, 1, 1, 1, 2, 2, 2), c4(1, 0, 0, 1, 1, 1, 0, 2)],
    J: [c4(0, 0, 0, 1, 1, 1, 2, 1), c4(1, 0, 2, 0, 1, 1, 1, 2), c4(0, 1, 1, 1, 2, 1, 2, 2), c4(1, 0, 1, 1, 0, 2, 1, 2)],
    L: [c4(2, 0, 0, 1, 1, 1, 2, 1), c4(1, 0, 1, 1, 1, 2, 2, 2), c4(0, 1, 1, 1, 2, 1, 0, 2), c4(0, 0, 1, 0, 1, 1, 1, 2)],
  };
  const PIECE_TYPES = ['I', 'O', 'T', 'S', 'Z', 'J', 'L'];
  const KICKS = {
    '0>1': c4(0, 0, -1, 0, -1, -1, 0, 2, -1, 2), '2>1': c4(0, 0, -1, 0, -1, -1, 0, 2, -1, 2),
    '1>0': c4(0, 0, 1, 0, 1, 1, 0, -2, 1, -2), '1>2': c4(0, 0, 1, 0, 1, 1, 0, -2, 1, -2),
    '2>3': c4(0, 0, 1, 0, 1, -1, 0, 2, 1, 2), '0>3': c4(0, 0, 1, 0, 1, -1, 0, 2, 1, 2),
    '3>2': c4(0, 0, -1, 0, -1, 1, 0, -2, -1, -2), '3>0': c4(0, 0, -1, 0, -1, 1, 0, -2, -1, -2),
  };
  const KICKS_I = {
    '0>1': c4(0, 0, -2, 0, 1, 0, -2, 1, 1, -2), '3>2': c4(0, 0, -2, 0, 1, 0, -2, 1, 1, -2),
    '1>0': c4(0, 0, 2, 0, -1, 0, 2, -1, -1, 2), '2>3': c4(0, 0, 2, 0, -1, 0, 2, -1, -1, 2),
    '1>2': c4(0, 0, -1, 0, 2, 0, -1, -2, 2, 1), '0>3': c4(0, 0, -1, 0, 2, 0, -1, -2, 2, 1),
    '2>1': c4(0, 0, 1, 0, -2, 0, 1, 2, -2, -1), '3>0': c4(0, 0, 1, 0, -2, 0, 1, 2, -2, -1),
  };
  const PIECE_COLORS = { I: '#4BA3B5', O: '#E5A932', T: '#8C58A6', S: '#4B9C4E', Z: '#CF4E36', J: '#3B77A8', L: '#DE7C2A', golden: '#F7C434' };
  const BLOCK_THEMES = [
    { name: '朝露木坊', bg: '#2E4A3A', rim: '#8A6A45', well: '#1C2B22', sky: '#5E8C6A' },
    { name: '青草微风', bg: '#2F4F2A', rim: '#7C8F3A', well: '#1A2A17', sky: '#7DB35A' },
    { name: '麦浪黄昏', bg: '#5A4024', rim: '#C08A3A', well: '#2C1F12', sky: '#E2AF3C' },
    { name: '炉火薄暮', bg: '#4A2A22', rim: '#B8542E', well: '#24140F', sky: '#C8643A' },
    { name: '星辉谷仓', bg: '#1E2240', rim: '#6C6AB0', well: '#10122A', sky: '#3A3E7A' },
  ];
  const BUDDIES = [['白兔', '稳住!'], ['柴犬', '加油!'], ['浣熊', '叠高分'], ['花猫', '好节奏'], ['熊猫', '连消!'], ['小熊', '看预告']];
  const blockGravity = (level) => {
    const table = [0.78, 0.66, 0.55, 0.45, 0.36, 0.28, 0.22, 0.17, 0.13];
    return level <= 9 ? table[Math.max(1, level) - 1] : Math.max(0.065, 0.13 - 0.012 * (level - 9));
  };

  // The points and coins of a clear of n rows (before the level's gold bar).
  function blockClearScore(n, { level, combo, b2b, bomb, golden }) {
    const k = clamp(n, 1, 4) - 1;
    let points = [100, 300, 500, 800][k] * level;
    let coins = [4, 10, 18, 30][k];
    let nextB2b = b2b;
    if (!bomb) {
      if (n >= 4) {
        if (b2b) { points = Math.round(points * 1.5); coins += 10; }
        nextB2b = true;
      } else nextB2b = false;
    }
    if (combo >= 2) { points += 50 * (combo - 1) * level; coins += Math.min(12, 2 * combo); }
    if (!bomb && golden) { points += 200 * level; coins += 10; }
    return { points, coins, b2b: nextB2b };
  }

  const emptyBoard = () => Array.from({ length: BLOCKS.rows }, () => Array(BLOCKS.cols).fill(null));

  function blockCollides(board, type, rot, x, y) {
    for (const [cx, cy] of PIECES[type][rot]) {
      const bx = x + cx;
      const by = y + cy;
      if (bx < 0 || bx >= BLOCKS.cols || by >= BLOCKS.rows) return true;
      if (by >= 0 && board[by][bx]) return true;
    }
    return false;
  }

  // The three lowest rows holding any block (fewer when fewer exist).
  function blockBombRows(board) {
    const rows = [];
    for (let y = BLOCKS.rows - 1; y >= 0 && rows.length < 3; y--) if (board[y].some(Boolean)) rows.push(y);
    return rows;
  }

  function createBlocks(ctx) {
    const { rng, fx } = ctx;
    const g = { s: null, stock: { bombs: 0, golden: false }, buddy: 1 };

    function refill(s) {
      while (s.queue.length < 7) {
        if (!s.bag.length) {
          const bag = PIECE_TYPES.slice();
          for (let i = bag.length - 1; i > 0; i--) { const j = Math.floor(rng() * (i + 1)); [bag[i], bag[j]] = [bag[j], bag[i]]; }
          s.bag = bag;
        }
        s.queue.push({ t: s.bag.shift(), g: false });
      }
    }

    function say(text) { g.s.line = text; g.s.lineT = 2.4; }

    function newGame() {
      const s = {
        board: emptyBoard(), bag: [], queue: [], piece: null, hold: null, holdUsed: false, score: 0, lines: 0, level: 1, combo: 0, maxCombo: 0,
        b2b: false, coins: 0, bestAtStart: ctx.save.get().bestBlocksScore, bombs: g.stock.bombs, over: false, overT: 0,
        gravT: 0, lockT: 0, resets: 0, held: { left: false, right: false, soft: false }, lastDir: 0, dasT: 0, arrT: 0, softT: 0,
        clear: null, grace: 0, celebrate: false, banner: '', bannerT: 0, line: BUDDIES[g.buddy][1], lineT: 0, warn: false, flash: [],
      };
      if (g.stock.golden) s.queue.push({ t: 'I', g: true });
      g.stock = { bombs: 0, golden: false };
      g.s = s;
      refill(s);
      spawn();
      return s;
    }

    function spawn(item) {
      const s = g.s;
      const it = item || s.queue.shift();
      refill(s);
      let y = it.t === 'I' ? 1 : 2;
      if (blockCollides(s.board, it.t, 0, 3, y)) {
        y -= 1;
        if (blockCollides(s.board, it.t, 0, 3, y)) { s.piece = null; gameOver(); return; }
      }
      s.piece = { t: it.t, r: 0, x: 3, y, g: !!it.g };
      s.gravT = 0;
      s.lockT = 0;
      s.resets = 0;
      if (it.g) { s.banner = '金条登场!'; s.bannerT = 1.4; say('金条来了!'); }
    }

    const resting = () => { const p = g.s.piece; return !!p && blockCollides(g.s.board, p.t, p.r, p.x, p.y + 1); };
    function touchLock() {
      const s = g.s;
      if (resting() && s.resets < BLOCKS.maxResets) { s.lockT = 0; s.resets += 1; }
    }

    function move(dx) {
      const s = g.s;
      const p = s.piece;
      if (!p || s.over || s.clear) return false;
      if (blockCollides(s.board, p.t, p.r, p.x + dx, p.y)) return false;
      p.x += dx;
      touchLock();
      return true;
    }

    function rotate(dir) {
      const s = g.s;
      const p = s.piece;
      if (!p || s.over || s.clear) return false;
      fx.sound('place');
      if (p.t === 'O') return true;
      const to = (p.r + (dir > 0 ? 1 : 3)) % 4;
      const tests = (p.t === 'I' ? KICKS_I : KICKS)[`${p.r}>${to}`];
      for (const [ox, oy] of tests) {
        if (!blockCollides(s.board, p.t, to, p.x + ox, p.y + oy)) {
          p.x += ox;
          p.y += oy;
          p.r = to;
          touchLock();
          return true;
        }
      }
      return false;
    }

    function softStep() {
      const s = g.s;
      const p = s.piece;
      if (!p || blockCollides(s.board, p.t, p.r, p.x, p.y + 1)) return false;
      p.y += 1;
      s.score += 1;
      return true;
    }

    function hardDrop() {
      const s = g.s;
      const p = s.piece;
      if (!p || s.over || s.clear) return;
      let n = 0;
      while (!blockCollides(s.board, p.t, p.r, p.x, p.y + 1)) { p.y += 1; n += 1; }
      s.score += 2 * n;
      fx.sound('place');
      lock();
    }

    function hold() {
      const s = g.s;
      const p = s.piece;
      if (!p || s.holdUsed || s.over || s.clear) return false;
      const prev = s.hold;
      s.hold = { t: p.t, g: p.g };
      s.holdUsed = true;
      fx.sound('pickup');
      spawn(prev || undefined);
      return true;
    }

    function stackHeight() {
      const s = g.s;
      for (let y = 0; y < BLOCKS.rows; y++) if (s.board[y].some(Boolean)) return BLOCKS.rows - y;
      return 0;
    }

    function lock() {
      const s = g.s;
      const p = s.piece;
      const cells = PIECES[p.t][p.r].map(([cx, cy]) => [p.x + cx, p.y + cy]);
      for (const [x, y] of cells) if (y >= 0) s.board[y][x] = { t: p.t, g: p.g };
      s.piece = null;
      s.holdUsed = false;
      if (cells.every(([, y]) => y < BLOCKS.hidden)) { gameOver(); return; }
      const full = [];
      for (let y = 0; y < BLOCKS.rows; y++) if (s.board[y].every(Boolean)) full.push(y);
      s.warn = stackHeight() >= 15;
      if (s.warn) say(s.bombs > 0 ? '快按 R!' : '要到顶了!');
      if (full.length) { s.clear = { rows: full, t: BLOCKS.clearAnim, bomb: false, golden: p.g }; return; }
      s.combo = 0;
      ctx.save.recordBlocks(s.score, s.lines, s.level);
      spawn();
    }

    function finishClear() {
      const s = g.s;
      const { rows, bomb, golden: byGolden } = s.clear;
      s.clear = null;
      const n = rows.length;
      const golden = byGolden || rows.some((y) => s.board[y].some((c) => c && c.g));
      for (const y of rows.slice().sort((a, b) => a - b)) { s.board.splice(y, 1); s.board.unshift(Array(BLOCKS.cols).fill(null)); }
      s.combo += 1;
      s.maxCombo = Math.max(s.maxCombo, s.combo);
      const r = blockClearScore(n, { level: s.level, combo: s.combo, b2b: s.b2b, bomb, golden });
      s.b2b = r.b2b;
      s.score += r.points;
      s.lines += n;
      s.coins += r.coins;
      ctx.save.addCoins(r.coins);
      const level = Math.floor(s.lines / BLOCKS.rowsPerLevel) + 1;
      if (level > s.level) { s.level = level; s.banner = `Lv.${level}!`; s.bannerT = 1.4; fx.sound('upgrade'); }
      const ty = BLOCKS.top + 120;
      if (!bomb && golden) fx.text('金条 +10币', 330, ty - 26, '#F7C434');
      if (bomb) { fx.text(`清底 ${n} 行 +${r.coins}币`, 330, ty, '#FFE29A'); say('清底啦!'); }
      else if (n >= 4) { fx.text(`四行清屏! +${r.coins}币`, 330, ty, '#FFE29A'); say('四消太帅!'); }
      else if (n === 3) { fx.text(`三行消! +${r.coins}币`, 330, ty, '#FFE29A'); say('三行消!'); }
      else if (n === 2) { fx.text(`双行消! +${r.coins}币`, 330, ty, '#FFE29A'); say('双行漂亮!'); }
      else fx.text(`+${r.coins}币`, 330, ty, '#FFE29A');
      if (s.combo >= 2) fx.text(`连消 x${s.combo}!`, 330, ty + 24, '#FFB15E');
      if (bomb) { fx.sound('ore'); fx.sound('serve', 3); }
      else if (n >= 4) { fx.sound('upgrade'); fx.sound('serve', Math.max(4, s.combo + 1)); }
      else fx.sound('serve', Math.max(1, s.combo + 1));
      ctx.save.recordBlocks(s.score, s.lines, s.level);
      s.warn = stackHeight() >= 15;
      if (bomb && s.piece) {
        const p = s.piece;
        while (blockCollides(s.board, p.t, p.r, p.x, p.y) && p.y > -2) p.y -= 1;
        s.lockT = 0;
        s.resets = 0;
      } else if (!s.piece) spawn();
    }

    function bomb() {
      const s = g.s;
      if (s.over) return false;
      if (s.bombs <= 0) { fx.sound('place'); return false; }
      if (s.clear) finishClear();
      if (s.over) return false;
      const rows = blockBombRows(s.board);
      if (!rows.length) { fx.toast('底盘还是空的，堆高些再用 R 清底'); return false; }
      s.bombs -= 1;
      s.clear = { rows, t: BLOCKS.bombAnim, bomb: true, golden: false };
      return true;
    }

    function gameOver() {
      const s = g.s;
      if (s.over) return;
      s.over = true;
      s.overT = 0;
      ctx.save.recordBlocks(s.score, s.lines, s.level);
      const record = s.score > 0 && s.score > s.bestAtStart;
      fx.sound(record || s.lines >= 16 ? 'catchFish' : 'cavein');
      fx.overlay({
        game: 'blocks',
        tag: record ? `新纪录 · Lv.${s.level}` : `Lv.${s.level} 结算`,
        tone: record ? 'gold' : 'warn',
        title: record ? '刷新最高分！' : '木块叠满顶梁',
        text: '',
        stats: [['得分', String(s.score)], ['消行', String(s.lines)], ['铜币', `+${s.coins}`]],
        buttons: [{ label: '再来一局', act: 'blocks', value: 'restart' }, { label: '去营地', mode: 'camp' }],
      });
    }

    function restart(toast) {
      fx.hideOverlay();
      newGame();
      if (toast) fx.toast('已开新局');
    }

    function update(dt) {
      const s = g.s;
      s.bannerT = Math.max(0, s.bannerT - dt);
      s.lineT = Math.max(0, s.lineT - dt);
      if (s.over) { s.overT += dt; return; }
      if (s.grace > 0) { s.grace = Math.max(0, s.grace - dt); return; }
      if (s.clear) {
        s.clear.t -= dt;
        if (s.clear.t <= 0) finishClear();
        return;
      }
      if (!s.piece) return;
      // held sideways keys repeat after the delay
      const dir = s.lastDir;
      if (dir && (dir < 0 ? s.held.left : s.held.right)) {
        s.dasT += dt;
        if (s.dasT >= BLOCKS.das) {
          s.arrT += dt;
          while (s.arrT >= BLOCKS.arr) { s.arrT -= BLOCKS.arr; if (!move(dir)) break; }
        }
      }
      if (s.held.soft) {
        s.softT += dt;
        while (s.softT >= BLOCKS.soft) { s.softT -= BLOCKS.soft; softStep(); }
      }
      if (resting()) {
        s.lockT += dt;
        if (s.lockT >= BLOCKS.lockDelay) { lock(); return; }
      } else {
        s.gravT += dt;
        const every = blockGravity(s.level);
        while (s.gravT >= every) {
          s.gravT -= every;
          const p = s.piece;
          if (blockCollides(s.board, p.t, p.r, p.x, p.y + 1)) break;
          p.y += 1;
        }
      }
    }

    function pressDir(dir) {
      const s = g.s;
      if (dir < 0) s.held.left = true; else s.held.right = true;
      s.lastDir = dir;
      s.dasT = 0;
      s.arrT = 0;
      move(dir);
    }
    function releaseDir(dir) {
      const s = g.s;
      if (dir < 0) s.held.left = false; else s.held.right = false;
      if (s.lastDir === dir) {
        const other = dir < 0 ? s.held.right : s.held.left;
        s.lastDir = other ? -dir : 0;
        s.dasT = 0;
        s.arrT = 0;
      }
    }

    function celebrate() {
      const s = g.s;
      s.celebrate = false;
      s.banner = '空投到位!';
      s.bannerT = 2.2;
      fx.text('清底雷 +1 · 金条就绪', 330, 200, '#F7C434');
      say('空投到了!');
    }

    function workDrop(drop, frozen) {
      const s = g.s;
      const i = BUDDIES.findIndex(([name]) => drop && name === drop.pet);
      if (i >= 0) g.buddy = i;
      if (s.over) {
        g.stock.bombs = Math.min(BLOCKS.maxBombs, g.stock.bombs + 1);
        g.stock.golden = true;
        return;
      }
      s.bombs = Math.min(BLOCKS.maxBombs, s.bombs + 1);
      refill(s);
      s.queue[0] = { t: 'I', g: true };
      if (frozen) { s.celebrate = true; say('空投就绪!'); } else celebrate();
    }

    function key(k, down) {
      const s = g.s;
      const lk = k.length === 1 ? k.toLowerCase() : k;
      if (s.over) {
        if (down && (lk === 'Enter' || lk === 'r') && s.overT >= 0.45) { restart(false); return true; }
        return false;
      }
      if (lk === 'ArrowLeft' || lk === 'a') { if (down) { if (!s.held.left) pressDir(-1); } else releaseDir(-1); return true; }
      if (lk === 'ArrowRight' || lk === 'd') { if (down) { if (!s.held.right) pressDir(1); } else releaseDir(1); return true; }
      if (lk === 'ArrowDown' || lk === 's') { s.held.soft = down; if (down) { s.softT = 0; softStep(); } return true; }
      if (!down) return false;
      if (lk === 'ArrowUp' || lk === 'w' || lk === 'x') { rotate(1); return true; }
      if (lk === 'z') { rotate(-1); return true; }
      if (lk === ' ') { hardDrop(); return true; }
      if (lk === 'c') { hold(); return true; }
      if (lk === 'r') { bomb(); return true; }
      return false;
    }

    const inBox = (x, y, [bx, by, bw, bh]) => x >= bx && x <= bx + bw && y >= by && y <= by + bh;
    function click(x, y) {
      const s = g.s;
      if (s.over) return;
      if (inBox(x, y, BLOCK_PANELS.hold)) { hold(); return; }
      if (inBox(x, y, BLOCK_PANELS.bomb)) { bomb(); return; }
      if (inBox(x, y, BLOCK_PANELS.buddy)) { g.buddy = (g.buddy + 1) % BUDDIES.length; say(BUDDIES[g.buddy][1]); return; }
      for (const [act, bx] of BLOCK_BUTTONS) if (inBox(x, y, [bx, 342, 36, 48])) { action(act); return; }
      const wx = BLOCKS.left;
      const ww = BLOCKS.cols * BLOCKS.cell;
      if (inBox(x, y, [wx, BLOCKS.top, ww, (BLOCKS.rows - BLOCKS.hidden) * BLOCKS.cell])) {
        const u = (x - wx) / ww;
        if (u < 0.32) move(-1); else if (u > 0.68) move(1); else rotate(1);
      }
    }

    function action(a) {
      if (a === 'restart') restart(true);
      else if (a === 'left') move(-1);
      else if (a === 'right') move(1);
      else if (a === 'rotate') rotate(1);
      else if (a === 'soft') softStep();
      else if (a === 'drop') hardDrop();
      else if (a === 'hold') hold();
      else if (a === 'bomb') bomb();
    }

    newGame();
    return Object.assign(g, {
      newGame, spawn, move, rotate, hardDrop, hold, lock, bomb, update, workDrop, key, click, action, finishClear,
      resume() {
        const s = g.s;
        s.held = { left: false, right: false, soft: false };
        s.lastDir = 0;
        if (!s.over) { s.grace = 1; s.banner = '准备接手...'; s.bannerT = 1; }
        if (s.celebrate) celebrate();
      },
      ghostY() {
        const s = g.s;
        const p = s.piece;
        if (!p) return null;
        let y = p.y;
        while (!blockCollides(s.board, p.t, p.r, p.x, y + 1)) y += 1;
        return y;
      },
      goldAround() { const s = g.s; return !!((s.piece && s.piece.g) || (s.hold && s.hold.g) || s.queue.some((q) => q.g)); },
    });
  }

  Object.assign(R, { BLOCKS, BLOCK_PANELS, PIECES, PIECE_TYPES, KICKS, KICKS_I, PIECE_COLORS, BLOCK_THEMES, BUDDIES, blockGravity, blockClearScore, blockCollides, blockBombRows, emptyBoard, createBlocks });

  // ==================== kitchen ====================

  const KITCHEN = {
    cols: 11, rows: 6, tile: 58, left: 11, top: 68, walk: 4.25, dash: 9.5, dashTime: 0.16, dashCool: 0.85, radius: 0.28,
    rush: 90, maxOrders: 4, chop: 0.82, chopSharp: 1.25, wash: 0.85, ext: 1.05, returnDelay: 3.8, throwSpeed: 7.8, throwMax: 3.15,
  };
  const KITCHEN_STATIONS = [
    [1, 0, 'sink'], [2, 0, 'hatch'], [3, 0, 'stove', '左灶'], [4, 0, 'counter'], [5, 0, 'stove', '右灶'], [6, 0, 'basket'], [7, 0, 'ext'],
    [8, 0, 'plates'], [9, 0, 'window'],
    [3, 2, 'board'], [4, 2, 'counter'], [5, 2, 'board'], [6, 2, 'counter'], [7, 2, 'counter'],
    [1, 5, 'counter'], [2, 5, 'box', '南瓜', 'pumpkin_raw'], [3, 5, 'counter'], [4, 5, 'box', '番茄', 'tomato_raw'], [5, 5, 'counter'],
    [6, 5, 'box', '蘑菇', 'mushroom_raw'], [7, 5, 'counter'], [8, 5, 'box', '面包', 'bun'], [9, 5, 'trash'],
  ];
  const ITEM_NAMES = {
    pumpkin_raw: '生南瓜', pumpkin_chop: '切好南瓜', tomato_raw: '生番茄', tomato_chop: '切好番茄', mushroom_raw: '生蘑菇', mushroom_chop: '切好蘑菇',
    bun: '烤面包', golden_raw: '丰收金南瓜', extinguisher: '灭火器', dirty_plate: '脏盘子', cooked_mushroom: '熟蘑菇',
  };
  const CHOPPED = { pumpkin_raw: 'pumpkin_chop', tomato_raw: 'tomato_chop', mushroom_raw: 'mushroom_chop' };
  const POT_ING = { golden_raw: 'golden', pumpkin_chop: 'pumpkin', tomato_chop: 'tomato', mushroom_chop: 'mushroom' };
  const DISHES = {
    pumpkin_soup: { name: '南瓜浓汤', short: '南瓜汤', coins: 24, recipe: '切南瓜→煮', patience: 42 },
    mushroom_soup: { name: '番茄菌菇汤', short: '菌菇汤', coins: 36, recipe: '切番茄+切蘑菇→煮', patience: 52 },
    garden_burger: { name: '田园烤堡', short: '田园堡', coins: 46, recipe: '面包+切番茄+煎蘑菇', patience: 58 },
    golden_soup: { name: '丰收黄金汤', short: '黄金汤', coins: 60, recipe: '金南瓜直接下锅', patience: 0 },
  };
  const SOUPS = ['pumpkin_soup', 'mushroom_soup', 'golden_soup'];
  const BURGER_PARTS = ['bun', 'tomato_chop', 'cooked_mushroom'];

  const emptyPot = () => ({ ing: [], dish: null, t: 0, need: 5, over: 0, burning: false, ext: 0, alarmT: 0 });

  // Whether an ingredient (item kind) may go into the pot.
  function potAccepts(pot, kind) {
    const ing = POT_ING[kind];
    if (!ing || pot.burning) return false;
    if (pot.dish && pot.dish !== 'cooked_mushroom') return false;
    const empty = !pot.ing.length && !pot.dish;
    if (ing === 'golden' || ing === 'pumpkin') return empty;
    if (ing === 'tomato') return empty || (pot.ing.includes('mushroom') && !pot.ing.includes('tomato'));
    if (ing === 'mushroom') return empty || (pot.ing.includes('tomato') && !pot.ing.includes('mushroom'));
    return false;
  }
  function potTarget(pot) {
    const i = pot.ing;
    if (i.includes('golden')) return 'golden_soup';
    if (i.includes('pumpkin')) return 'pumpkin_soup';
    if (i.includes('tomato') && i.includes('mushroom')) return 'mushroom_soup';
    if (i.includes('mushroom')) return 'cooked_mushroom';
    return null;
  }
  function potAdd(pot, kind) {
    const ing = POT_ING[kind];
    if (ing === 'golden') { Object.assign(pot, emptyPot(), { ing: ['golden'], need: 2.2 }); return; }
    if (ing === 'tomato' && pot.dish === 'cooked_mushroom') {
      Object.assign(pot, emptyPot(), { ing: ['tomato', 'mushroom'], t: 2.0, need: 5.2 });
      return;
    }
    pot.ing.push(ing);
    if (pot.ing.includes('pumpkin')) pot.need = 4.8;
    else if (pot.ing.includes('tomato') && pot.ing.includes('mushroom')) { pot.need = 5.4; pot.t = Math.min(pot.t, 1.5); }
    else if (pot.ing.includes('mushroom')) pot.need = 3.8;
  }
  // Puts a dish or a part onto a plate; false when it does not fit.
  function plateAdd(plate, kind) {
    if (SOUPS.includes(kind)) {
      if (plate.dish || plate.parts.length) return false;
      plate.dish = kind;
      return true;
    }
    if (!BURGER_PARTS.includes(kind) || plate.dish || plate.parts.includes(kind)) return false;
    plate.parts.push(kind);
    if (BURGER_PARTS.every((p) => plate.parts.includes(p))) plate.dish = 'garden_burger';
    return true;
  }
  // The coins of a filled order.
  const kitchenOrderCoins = (dish, remaining, patience, combo) =>
    Math.round((DISHES[dish].coins + Math.round(12 * remaining / patience)) * (1 + 0.25 * Math.min(combo - 1, 4)));
  const kitchenPatience = (dish, endless, elapsed) =>
    (endless ? Math.round(DISHES[dish].patience * Math.max(0.62, 1 - 0.0018 * elapsed)) : DISHES[dish].patience);
  const kitchenSpawnEvery = (endless, elapsed) => (endless ? Math.max(6.5, 11.5 - 0.02 * elapsed) : 11.5);
  const kitchenStars = (endless, score, served) => {
    const [a, b, c] = endless ? [10, 6, 3] : [240, 140, 60];
    const v = endless ? served : score;
    return v >= a ? 3 : v >= b ? 2 : v >= c ? 1 : 0;
  };

  function createKitchen(ctx) {
    const { rng, fx } = ctx;
    const g = { s: null, mode: 'shift' };
    const up = (id) => ctx.save.owns(id);

    function newRound() {
      const stations = KITCHEN_STATIONS.map(([c, r, kind, label, ing]) => ({ c, r, kind, label: label || '', ing: ing || null, item: null, progress: 0, pot: kind === 'stove' ? emptyPot() : null }));
      const s = {
        stations, plates: 3, sinkDirty: 0, hatch: 0, extHere: true, returns: [], orders: [], nextOrderId: 1, spawnT: 2,
        x: 5.5, y: 3.45, fx: 0, fy: -1, hand: null, dash: 0, dashCool: 0, work: null, path: null, pathAct: null,
        keys: { up: false, down: false, left: false, right: false }, score: 0, combo: 0, maxCombo: 0, tips: 0, served: 0, misses: 0,
        elapsed: 0, over: false, grace: 0, flying: [], chopSound: 0, endless: g.mode === 'endless',
      };
      g.s = s;
      addOrder('pumpkin_soup');
      addOrder('mushroom_soup');
      return s;
    }

    const at = (c, r) => g.s.stations.find((st) => st.c === c && st.r === r) || null;
    const isFloor = (c, r) => c >= 1 && c <= 9 && r >= 1 && r <= 4 && !at(c, r);
    const free = (x, y) => {
      const rr = KITCHEN.radius;
      for (const [dx, dy] of [[-rr, -rr], [rr, -rr], [-rr, rr], [rr, rr]]) if (!isFloor(Math.floor(x + dx), Math.floor(y + dy))) return false;
      return true;
    };

    function addOrder(dish) {
      const s = g.s;
      if (s.orders.length >= KITCHEN.maxOrders) return;
      const d = dish || pick(rng, s.elapsed < 22 ? ['pumpkin_soup', 'pumpkin_soup', 'mushroom_soup'] : ['pumpkin_soup', 'mushroom_soup', 'garden_burger']);
      const patience = kitchenPatience(d, s.endless, s.elapsed);
      s.orders.push({ id: s.nextOrderId++, dish: d, patience, left: patience });
    }

    function faced() {
      const s = g.s;
      const n = Math.hypot(s.fx, s.fy) || 1;
      const ux = s.fx / n;
      const uy = s.fy / n;
      const c1 = Math.floor(s.x + ux * 0.68);
      const r1 = Math.floor(s.y + uy * 0.68);
      const st1 = at(c1, r1);
      if (st1) return st1;
      if (isFloor(c1, r1)) return at(Math.floor(s.x + ux * 0.96), Math.floor(s.y + uy * 0.96));
      return null;
    }

    const say = (text) => fx.text(text, g.s.x * KITCHEN.tile + KITCHEN.left, g.s.y * KITCHEN.tile + KITCHEN.top - 40, '#FFF3D6');
    const plate = () => ({ kind: 'plate', parts: [], dish: null });

    function combine(st) {
      const s = g.s;
      if (s.hand.kind === 'plate' && st.item.kind !== 'plate') {
        if (plateAdd(s.hand, st.item.kind)) { st.item = null; fx.sound('place'); if (s.hand.dish === 'garden_burger') say('田园烤堡完成!'); return true; }
      } else if (st.item.kind === 'plate' && s.hand.kind !== 'plate') {
        if (plateAdd(st.item, s.hand.kind)) { s.hand = null; fx.sound('place'); if (st.item.dish === 'garden_burger') say('田园烤堡完成!'); return true; }
      }
      fx.sound('place');
      return false;
    }

    function serve(dish) {
      const s = g.s;
      const golden = dish === 'golden_soup';
      const idx = golden ? (s.orders.length ? 0 : -1) : s.orders.findIndex((o) => o.dish === dish);
      s.served += 1;
      if (idx >= 0) {
        const [o] = s.orders.splice(idx, 1);
        s.combo = idx === 0 || golden ? s.combo + 1 : 1;
        s.maxCombo = Math.max(s.maxCombo, s.combo);
        const coins = kitchenOrderCoins(dish, o.left, o.patience, s.combo);
        s.score += 2 * coins;
        s.tips += coins;
        ctx.save.addCoins(coins);
        say(`+${coins} 铜币` + (s.combo >= 2 ? ` · 连击x${s.combo}` : ''));
        fx.sound('serve', s.combo);
        if (s.orders.length < 2) addOrder();
      } else {
        s.combo = 0;
        s.score += 10;
        s.tips += 8;
        ctx.save.addCoins(8);
        say('非当前订单 +8 铜币');
        fx.sound('coin');
      }
      s.returns.push(KITCHEN.returnDelay);
    }

    function stove(st) {
      const s = g.s;
      const pot = st.pot;
      const h = s.hand;
      if (pot.burning) {
        if (h && h.kind === 'extinguisher') { s.work = { st, kind: 'ext' }; return; }
        fx.toast('灶台着火了！快去右上角拿灭火器扑灭！');
        fx.sound('alarm');
        return;
      }
      if (!h) return;
      if (h.kind === 'plate') {
        if (!pot.dish) { fx.sound('place'); return; }
        if (plateAdd(h, pot.dish)) {
          Object.assign(pot, emptyPot());
          fx.sound('pickup');
          if (h.dish === 'garden_burger') say('田园烤堡完成!');
        } else fx.toast('这个盘子里已经有别的菜了。');
        return;
      }
      if (CHOPPED[h.kind]) { fx.toast('先放中间砧板切一下再下锅！'); return; }
      if (potAccepts(pot, h.kind)) { potAdd(pot, h.kind); s.hand = null; fx.sound('sizzle'); return; }
      if (h.kind !== 'extinguisher' && h.kind !== 'dirty_plate') fx.toast('这口锅现在放不下这个食材。');
    }

    function interact(st) {
      const s = g.s;
      if (!st || s.over) return;
      const h = s.hand;
      switch (st.kind) {
        case 'box':
          if (!h) { s.hand = { kind: st.ing }; fx.sound('pickup'); } else if (h.kind === 'plate' && st.ing === 'bun') { if (plateAdd(h, 'bun')) fx.sound('place'); } else if (h.kind === st.ing) { s.hand = null; fx.sound('place'); }
          break;
        case 'basket':
          if (h) break;
          if (ctx.save.consumeGolden()) { s.hand = { kind: 'golden_raw' }; say('取出丰收金南瓜!'); fx.sound('upgrade'); } else fx.toast('完成或验收右侧任务后会送来丰收金南瓜。');
          break;
        case 'trash':
          if (!h) break;
          if (h.kind === 'extinguisher') fx.toast('灭火器不能扔，放回上方架子吧。');
          else if (h.kind === 'plate') { h.parts = []; h.dish = null; fx.toast('已清空盘子'); fx.sound('trash'); } else { s.hand = null; fx.sound('trash'); }
          break;
        case 'plates':
          if (!h) {
            if (s.plates > 0) { s.plates -= 1; s.hand = plate(); fx.sound('pickup'); } else fx.toast('干净盘子用完了，快去左上角洗碗池洗脏盘！');
          } else if (h.kind === 'plate' && !h.dish && !h.parts.length) { s.plates += 1; s.hand = null; fx.sound('place'); }
          break;
        case 'hatch':
          if (!h && s.hatch > 0) { s.hatch -= 1; s.hand = { kind: 'dirty_plate' }; fx.sound('pickup'); }
          break;
        case 'sink':
          if (h && h.kind === 'dirty_plate') { s.sinkDirty += 1; s.hand = null; s.work = { st, kind: 'wash' }; fx.sound('wash'); } else if (!h && s.sinkDirty > 0) s.work = { st, kind: 'wash' };
          break;
        case 'ext':
          if (!h && s.extHere) { s.extHere = false; s.hand = { kind: 'extinguisher' }; fx.sound('pickup'); } else if (h && h.kind === 'extinguisher') { s.extHere = true; s.hand = null; fx.sound('place'); }
          break;
        case 'stove':
          stove(st);
          break;
        case 'window':
          if (h && h.kind === 'plate') {
            if (h.dish) { const d = h.dish; s.hand = null; serve(d); } else fx.toast('盘子里的菜还没凑齐，对照顶部订单看看！');
          }
          break;
        case 'board':
          if (!h) {
            if (!st.item) break;
            if (CHOPPED[st.item.kind]) s.work = { st, kind: 'chop' };
            else { s.hand = st.item; st.item = null; st.progress = 0; fx.sound('pickup'); }
          } else if (!st.item) {
            st.item = h;
            s.hand = null;
            st.progress = 0;
            fx.sound('place');
            if (CHOPPED[st.item.kind]) s.work = { st, kind: 'chop' };
          } else combine(st);
          break;
        case 'counter':
          if (!h && st.item) { s.hand = st.item; st.item = null; fx.sound('pickup'); } else if (h && !st.item) { st.item = h; s.hand = null; fx.sound('place'); } else if (h && st.item) combine(st);
          break;
        default:
          break;
      }
    }

    // The hint over the faced station.
    function hint() {
      const s = g.s;
      const st = faced();
      if (!st) return '';
      const h = s.hand;
      switch (st.kind) {
        case 'box': return h && h.kind === 'plate' && st.ing === 'bun' ? 'E 加面包' : `E 拿${st.label}`;
        case 'basket': return `E 拿金南瓜(${ctx.save.golden()})`;
        case 'plates': return s.plates > 0 ? 'E 拿干净盘' : '去洗碗池!';
        case 'hatch': return 'E 拿脏盘';
        case 'sink': return 'E 洗盘子';
        case 'ext': return h && h.kind === 'extinguisher' ? 'E 放回' : 'E 拿灭火器';
        case 'trash': return 'E 丢弃';
        case 'window': return 'E 立即上菜!';
        case 'stove':
          if (st.pot.burning) return h && h.kind === 'extinguisher' ? 'E 喷沫灭火!' : '快拿灭火器!';
          if (st.pot.dish) return 'E 盛出装盘';
          return 'E 下锅煮';
        case 'board':
          if (!h) return st.item ? (CHOPPED[st.item.kind] ? 'E 切菜' : 'E 拿走') : '';
          if (!st.item) return CHOPPED[h.kind] ? 'E 放下并切' : 'E 放下';
          return 'E 组合';
        case 'counter':
          if (!h) return st.item ? 'E 拿走' : '';
          return st.item ? 'E 组合' : 'E 放下';
        default: return '';
      }
    }

    function throwItem() {
      const s = g.s;
      const h = s.hand;
      if (!h || s.over) return;
      if (h.kind === 'plate' || h.kind === 'extinguisher' || h.kind === 'dirty_plate') { fx.toast('盘子和灭火器不能抛投，轻拿轻放！'); return; }
      const n = Math.hypot(s.fx, s.fy) || 1;
      s.flying.push({ item: h, x: s.x, y: s.y, dx: s.fx / n, dy: s.fy / n, dist: 0 });
      s.hand = null;
      fx.sound('throwItem');
    }

    function flyStep(f, dt) {
      const step = KITCHEN.throwSpeed * dt;
      f.dist += step;
      f.x += f.dx * step;
      f.y += f.dy * step;
      const c = Math.floor(f.x);
      const r = Math.floor(f.y);
      if (c < 0 || c >= KITCHEN.cols || r < 0 || r >= KITCHEN.rows) return 'lost';
      const st = at(c, r);
      if (st && st.kind === 'stove' && potAccepts(st.pot, f.item.kind)) {
        potAdd(st.pot, f.item.kind);
        fx.text('精准投锅!', c * KITCHEN.tile + KITCHEN.left + 29, r * KITCHEN.tile + KITCHEN.top, '#FFE29A');
        fx.sound('sizzle');
        return 'done';
      }
      const lands = st && (st.kind === 'board' || st.kind === 'counter') && !st.item;
      if (lands && f.dist >= 0.7) { st.item = f.item; st.progress = 0; fx.sound('place'); return 'done'; }
      if (f.dist >= KITCHEN.throwMax) return 'lost';
      return 'flying';
    }

    function endRound() {
      const s = g.s;
      if (s.over) return;
      s.over = true;
      s.keys = { up: false, down: false, left: false, right: false };
      ctx.save.recordKitchen(s.score, s.served, s.maxCombo, s.endless);
      const stars = kitchenStars(s.endless, s.score, s.served);
      fx.sound(stars >= 2 ? 'catchFish' : 'coin');
      fx.overlay({
        game: 'kitchen',
        tag: s.endless ? '无尽夜市结算' : `午市收摊 · ${stars} 星评价`,
        tone: stars >= 3 ? 'gold' : stars >= 1 ? 'good' : 'warn',
        title: stars >= 3 ? '厨房节奏拉满，大获丰收！' : stars >= 1 ? '热腾腾的一轮出餐！' : '火候还差一点，再来一局',
        text: s.endless ? '累计超时 3 单结束本轮。赚到的铜币已存进钱包，可以去收工营地升级厨刀或厚底锅。' : '赚到的铜币已存进钱包，可以在「收工营地」升级厨具或买摆件。',
        stats: [['出餐数', String(s.served)], ['最高连击', `x${Math.max(1, s.maxCombo)}`], ['本局小费', `+${s.tips}`]],
        buttons: [{ label: '再来一局', act: 'kitchen', value: 'restart' }, { label: '去收工营地花铜币', mode: 'camp' }],
      });
    }

    function tryMove(dx, dy) {
      const s = g.s;
      if (dx && free(s.x + dx, s.y)) s.x += dx;
      if (dy && free(s.x, s.y + dy)) s.y += dy;
    }

    function update(dt) {
      const s = g.s;
      if (s.over) return;
      if (s.grace > 0) { s.grace = Math.max(0, s.grace - dt); return; }
      s.elapsed += dt;
      s.dash = Math.max(0, s.dash - dt);
      s.dashCool = Math.max(0, s.dashCool - dt);
      // walking: keys first, else the click path
      let vx = (s.keys.right ? 1 : 0) - (s.keys.left ? 1 : 0);
      let vy = (s.keys.down ? 1 : 0) - (s.keys.up ? 1 : 0);
      const speed = s.dash > 0 ? KITCHEN.dash : KITCHEN.walk;
      if (vx || vy) {
        s.path = null;
        s.pathAct = null;
        s.work = null;
        const n = Math.hypot(vx, vy);
        vx /= n; vy /= n;
        s.fx = vx; s.fy = vy;
        tryMove(vx * speed * dt, vy * speed * dt);
      } else if (s.path && s.path.length) {
        const [tx, ty] = s.path[0];
        const ddx = tx - s.x;
        const ddy = ty - s.y;
        const d = Math.hypot(ddx, ddy);
        const step = speed * dt;
        if (d <= step) { s.x = tx; s.y = ty; s.path.shift(); } else { s.x += ddx / d * step; s.y += ddy / d * step; s.fx = ddx / d; s.fy = ddy / d; }
        if (!s.path.length) {
          s.path = null;
          const act = s.pathAct;
          s.pathAct = null;
          if (act) { s.fx = act.c + 0.5 - s.x; s.fy = act.r + 0.5 - s.y; interact(act); }
        }
      }
      // work at a station
      const w = s.work;
      if (w) {
        if (w.kind === 'chop') {
          const st = w.st;
          if (!st.item || !CHOPPED[st.item.kind]) s.work = null;
          else {
            st.progress += (up('sharpKnife') ? KITCHEN.chopSharp : KITCHEN.chop) * dt;
            s.chopSound -= dt;
            if (s.chopSound <= 0) { s.chopSound = 0.2; fx.sound('chop'); }
            if (st.progress >= 1) { st.item = { kind: CHOPPED[st.item.kind] }; st.progress = 0; s.work = null; }
          }
        } else if (w.kind === 'wash') {
          if (s.sinkDirty <= 0) s.work = null;
          else {
            w.st.progress += KITCHEN.wash * dt;
            if (w.st.progress >= 1) {
              w.st.progress = 0;
              s.sinkDirty -= 1;
              s.plates += 1;
              say('盘子洗净 +1');
              fx.sound('wash');
              if (s.sinkDirty <= 0) s.work = null;
            }
          }
        } else if (w.kind === 'ext') {
          const pot = w.st.pot;
          if (!pot.burning || !s.hand || s.hand.kind !== 'extinguisher') s.work = null;
          else {
            pot.ext += KITCHEN.ext * dt;
            if (pot.ext >= 1) { Object.assign(pot, emptyPot()); s.work = null; say('火已扑灭!'); fx.sound('extinguish'); }
          }
        }
      }
      // pots
      const limit = up('castIronPot') ? 13 : 8;
      for (const st of s.stations) {
        if (!st.pot) continue;
        const pot = st.pot;
        if (pot.burning) continue;
        const target = potTarget(pot);
        if (!pot.dish && target) {
          pot.t += dt;
          if (pot.t >= pot.need) { pot.dish = target; pot.over = 0; fx.text('熟了!', st.c * KITCHEN.tile + KITCHEN.left + 29, st.r * KITCHEN.tile + KITCHEN.top + 40, '#FFF3D6'); fx.sound('ding'); }
        } else if (pot.dish) {
          pot.over += dt;
          if (pot.over >= limit - 3.5) {
            pot.alarmT -= dt;
            if (pot.alarmT <= 0) { pot.alarmT = 1; fx.sound('alarm'); }
          }
          if (pot.over >= limit) {
            pot.burning = true;
            pot.ext = 0;
            fx.text('起火了! 快拿灭火器!', st.c * KITCHEN.tile + KITCHEN.left + 29, st.r * KITCHEN.tile + KITCHEN.top + 50, '#FF7A50');
            fx.sound('fire');
          }
        }
      }
      // thrown items
      s.flying = s.flying.filter((f) => flyStep(f, dt) === 'flying');
      // dirty plates come back
      for (let i = 0; i < s.returns.length; i++) s.returns[i] -= dt;
      while (s.returns.length && s.returns[0] <= 0) { s.returns.shift(); s.hatch += 1; }
      // orders
      for (const o of s.orders) o.left -= dt;
      const late = s.orders.filter((o) => o.left <= 0);
      if (late.length) {
        s.orders = s.orders.filter((o) => o.left > 0);
        for (let i = 0; i < late.length; i++) {
          s.combo = 0;
          s.misses += 1;
          fx.sound('alarm');
          fx.text('超时丢单! 连击中断', 330, 150, '#FF7A50');
        }
        if (!s.orders.length) addOrder();
        if (s.endless && s.misses >= 3) { endRound(); return; }
      }
      s.spawnT -= dt;
      if (s.spawnT <= 0) { addOrder(); s.spawnT = kitchenSpawnEvery(s.endless, s.elapsed); }
      if (!s.endless && s.elapsed >= KITCHEN.rush) endRound();
    }

    // Breadth-first search over floor tiles to a tile next to (c, r).
    function pathTo(c, r, toStation) {
      const s = g.s;
      const start = [Math.floor(s.x), Math.floor(s.y)];
      const goal = (x, y) => (toStation ? Math.abs(x - c) + Math.abs(y - r) === 1 : x === c && y === r);
      const key = (x, y) => y * KITCHEN.cols + x;
      const prev = new Map([[key(...start), null]]);
      const queue = [start];
      while (queue.length) {
        const [x, y] = queue.shift();
        if (goal(x, y)) {
          const path = [];
          let k = key(x, y);
          while (k !== null) { path.unshift([(k % KITCHEN.cols) + 0.5, Math.floor(k / KITCHEN.cols) + 0.5]); k = prev.get(k); }
          return path;
        }
        for (const [dx, dy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
          const nx = x + dx;
          const ny = y + dy;
          if (!isFloor(nx, ny) || prev.has(key(nx, ny))) continue;
          prev.set(key(nx, ny), key(x, y));
          queue.push([nx, ny]);
        }
      }
      return null;
    }

    function click(x, y) {
      const s = g.s;
      if (s.over) return;
      const c = Math.floor((x - KITCHEN.left) / KITCHEN.tile);
      const r = Math.floor((y - KITCHEN.top) / KITCHEN.tile);
      if (c < 0 || c >= KITCHEN.cols || r < 0 || r >= KITCHEN.rows) return;
      const st = at(c, r);
      s.work = null;
      if (st) {
        const path = pathTo(c, r, true);
        if (!path) return;
        path.shift();
        s.path = path;
        s.pathAct = st;
        if (!path.length) { s.path = null; s.pathAct = null; s.fx = c + 0.5 - s.x; s.fy = r + 0.5 - s.y; interact(st); }
      } else if (isFloor(c, r)) {
        const path = pathTo(c, r, false);
        if (path) { path.shift(); s.path = path.length ? path : null; s.pathAct = null; }
      }
    }

    const DIRS = { ArrowUp: 'up', w: 'up', ArrowDown: 'down', s: 'down', ArrowLeft: 'left', a: 'left', ArrowRight: 'right', d: 'right' };
    function key(k, down) {
      const s = g.s;
      const lk = k.length === 1 ? k.toLowerCase() : k;
      if (hasOwn(DIRS, lk)) { s.keys[DIRS[lk]] = down && !s.over; return true; }
      if (!down || s.over) return false;
      if (lk === 'Shift') {
        if (s.dashCool <= 0) { s.dash = KITCHEN.dashTime; s.dashCool = KITCHEN.dashCool; fx.sound('dash'); }
        return true;
      }
      if (lk === 'e' || lk === ' ') { interact(faced()); return true; }
      if (lk === 'f') { throwItem(); return true; }
      return false;
    }

    function setMode(m) {
      g.mode = m === 'endless' ? 'endless' : 'shift';
      fx.hideOverlay();
      newRound();
    }

    newRound();
    return Object.assign(g, {
      newRound, update, key, click, interact, faced, hint, at, serve, throwItem, setMode, endRound,
      action(a) {
        if (a === 'restart') { fx.hideOverlay(); newRound(); } else if (a === 'mode-shift') setMode('shift');
        else if (a === 'mode-endless') setMode('endless');
      },
      resume() { g.s.keys = { up: false, down: false, left: false, right: false }; if (!g.s.over) g.s.grace = 1; },
      handText() {
        const h = g.s.hand;
        if (!h) return '空手';
        if (h.kind === 'plate') {
          if (h.dish) return `成品：${DISHES[h.dish].name}`;
          return `盘子(${h.parts.length ? h.parts.map((p) => ITEM_NAMES[p]).join('+') : '空'})`;
        }
        return ITEM_NAMES[h.kind] || h.kind;
      },
    });
  }

  Object.assign(R, { KITCHEN, KITCHEN_STATIONS, ITEM_NAMES, DISHES, emptyPot, potAccepts, potTarget, potAdd, plateAdd, kitchenOrderCoins, kitchenPatience, kitchenSpawnEvery, kitchenStars, createKitchen });

  // ==================== creek fishing ====================

  const FISHING = { bite: 1.25, barH: 0.24, barWide: 0.31, up: 2.15, down: 1.85, vmax: 1.45, bounce: 0.32, gain: 0.29, loss: 0.21, chestGain: 0.48, chestCoins: 28, streakCoins: 8 };

  // The species index a strike picks from its roll (random + 0.34 × power).
  function fishIndex(roll) {
    const cuts = [[1.23, 7], [1.12, 6], [0.98, 5], [0.84, 4], [0.68, 3], [0.50, 2], [0.26, 1]];
    for (const [cut, i] of cuts) if (roll > cut) return i;
    return 0;
  }
  // The coins of a landed fish.
  const fishCoins = (fish, chest, streak) => fish.price + (chest ? FISHING.chestCoins : 0) + (streak >= 3 ? FISHING.streakCoins : 0);

  function createFishing(ctx) {
    const { rng, fx } = ctx;
    const g = { s: null };

    function idle() {
      const prevStreak = g.s ? g.s.streak : 0;
      g.s = {
        state: 'idle', power: 0.1, pdir: 1, bx: 0, by: 0, wait: 0, window: 0, bar: 0.25, barV: 0, fish: 0.45, target: 0.65, moveT: 0,
        progress: 0.3, chest: null, held: false, streak: prevStreak, catch: null, last: null, t: 0, splashT: -1,
      };
      return g.s;
    }

    const barH = () => (ctx.save.owns('wideBobber') ? FISHING.barWide : FISHING.barH);

    function press() {
      const s = g.s;
      s.held = true;
      if (s.state === 'idle') { s.state = 'charging'; s.power = 0.1; s.pdir = 1; return; }
      if (s.state === 'waiting') {
        s.state = 'idle';
        s.held = false;
        fx.toast('鱼还没咬钩，等水面冒出感叹号再提竿！');
        return;
      }
      if (s.state === 'bite') { strike(); return; }
      if (s.state === 'result') { fx.hideOverlay(); idle(); }
    }

    function release() {
      const s = g.s;
      s.held = false;
      if (s.state !== 'charging') return;
      s.state = 'waiting';
      s.bx = 240 + 270 * s.power;
      s.by = 215 + (rng() * 2 - 1) * 23;
      s.wait = uniform(rng, 1.1, 2.9);
      s.splashT = 0.14;
      fx.sound('cast');
    }

    function strike() {
      const s = g.s;
      const i = fishIndex(rng() + 0.34 * s.power);
      const f = FISH[i];
      s.catch = { index: i, cm: Math.floor(uniform(rng, f.cm[0], f.cm[1] + 1)) };
      s.catch.cm = clamp(s.catch.cm, f.cm[0], f.cm[1]);
      s.state = 'reeling';
      s.bar = 0.25;
      s.barV = 0;
      s.fish = 0.45;
      s.target = 0.65;
      s.moveT = 0.45;
      s.progress = 0.30;
      s.chest = rng() < 0.42 ? { pos: uniform(rng, 0.22, 0.80), progress: 0, caught: false } : null;
    }

    function land() {
      const s = g.s;
      const f = FISH[s.catch.index];
      s.streak += 1;
      const rec = ctx.save.recordFish(f.id, s.catch.cm);
      const chest = !!(s.chest && s.chest.caught);
      const coins = fishCoins(f, chest, s.streak);
      ctx.save.addCoins(coins);
      s.state = 'result';
      s.last = { fish: f, cm: s.catch.cm, coins, chest, rec };
      fx.sound('catchFish');
      fx.overlay({
        game: 'fishing',
        tag: f.rarity + (rec.isNew ? ' · 新图鉴!' : rec.isRecord ? ' · 体长新纪录!' : ''),
        tone: rec.isNew || rec.isRecord ? 'gold' : 'good',
        title: `钓上「${f.name}」`,
        text: chest ? '顺手捞起了沉底宝箱，额外收获 +28 铜币！' : '已收录进溪畔图鉴，去「收工营地」买鱼缸就能看它游动。',
        stats: [['体长', `${s.catch.cm} cm`], ['连续成功', `${s.streak} 竿`], ['卖鱼收获', `+${coins} 铜币`]],
        buttons: [{ label: '继续甩竿 (空格)', act: 'fish', value: 'next' }, { label: '去营地看鱼缸', mode: 'camp' }],
      });
    }

    function update(dt) {
      const s = g.s;
      s.t += dt;
      if (s.splashT > 0) { s.splashT -= dt; if (s.splashT <= 0) fx.sound('splash'); }
      if (s.state === 'charging') {
        s.power += s.pdir * 1.35 * dt;
        if (s.power >= 1) { s.power = 1 - (s.power - 1); s.pdir = -1; }
        if (s.power <= 0.08) { s.power = 0.08 + (0.08 - s.power); s.pdir = 1; }
        s.power = clamp(s.power, 0.08, 1);
      } else if (s.state === 'waiting') {
        s.wait -= dt;
        if (s.wait <= 0) { s.state = 'bite'; s.window = FISHING.bite; fx.sound('bite'); }
      } else if (s.state === 'bite') {
        s.window -= dt;
        if (s.window <= 0) {
          s.streak = 0;
          fx.toast('咬钩太久跑掉了，看到感叹号立刻按空格或点画面！');
          idle();
          g.s.streak = 0;
        }
      } else if (s.state === 'reeling') {
        const f = FISH[s.catch.index];
        s.barV += (s.held ? FISHING.up : -FISHING.down) * dt;
        s.barV = clamp(s.barV, -FISHING.vmax, FISHING.vmax);
        s.bar += s.barV * dt;
        const h = barH();
        if (s.bar < 0) { s.bar = 0; s.barV = -s.barV * FISHING.bounce; }
        if (s.bar > 1 - h) { s.bar = 1 - h; s.barV = 0; }
        s.moveT -= dt;
        if (s.moveT <= 0) {
          s.moveT = 0.45 + rng() * 1.2 / f.speed;
          s.target = clamp(s.fish + (rng() - 0.5) * (0.45 + 0.65 * f.jitter), 0.06, 0.94);
        }
        const step = 0.55 * f.speed * dt;
        const d = s.target - s.fish;
        s.fish += Math.abs(d) <= step ? d : Math.sign(d) * step;
        const inBar = s.fish >= s.bar - 0.02 && s.fish <= s.bar + h + 0.02;
        s.progress = clamp(s.progress + (inBar ? FISHING.gain : -FISHING.loss) * dt, 0, 1);
        if (s.chest && !s.chest.caught && s.chest.pos >= s.bar && s.chest.pos <= s.bar + h) {
          s.chest.progress += FISHING.chestGain * dt;
          if (s.chest.progress >= 1) { s.chest.caught = true; fx.toast('沉底宝箱到手！稳住把鱼拉上来！'); fx.sound('coin'); }
        }
        if (s.progress >= 1) land();
        else if (s.progress <= 0) {
          s.streak = 0;
          fx.toast(`${f.name} 挣脱游走了，按住空格再来一竿！`);
          idle();
          g.s.streak = 0;
        }
      }
    }

    function key(k, down) {
      const lk = k.length === 1 ? k.toLowerCase() : k;
      if (lk !== ' ' && lk !== 'e') return false;
      if (down) press(); else release();
      return true;
    }

    idle();
    return Object.assign(g, {
      idle, press, release, strike, update, key, barH,
      pointerDown: press,
      pointerUp: release,
      enter() { if (g.s.state === 'result') fx.hideOverlay(); if (g.s.state !== 'reeling' && g.s.state !== 'bite' && g.s.state !== 'waiting') idle(); },
      action(a) { if (a === 'next' || a === 'reset') { fx.hideOverlay(); idle(); } },
      statusText() {
        const s = g.s;
        return {
          idle: '准备抛竿', charging: '蓄力中...', waiting: '静待鱼讯...', bite: '咬钩了! 快提竿!',
          reeling: `搏斗中 · ${s.catch ? FISH[s.catch.index].name : ''}`, result: '丰收上钩',
        }[s.state];
      },
    });
  }

  Object.assign(R, { FISHING, fishIndex, fishCoins, createFishing });

  // ==================== mine digging ====================

  const MINE = { cols: 8, rows: 5, tile: 66, left: 66, top: 76, durability: 16, steel: 21, apples: 2, gems: 9 };
  const mineMultiplier = (floor) => (floor <= 1 ? 1 : floor === 2 ? 1.5 : floor === 3 ? 2.0 : 2.5);
  const mineHazards = (floor) => Math.min(9, 5 + floor);
  // The gem a roll (random + 0.22 × (floor − 1)) finds.
  function mineGem(roll) {
    if (roll > 1.25) return 'starcore';
    if (roll > 0.98) return 'amber';
    if (roll > 0.68) return 'amethyst';
    if (roll > 0.34) return 'gold';
    return 'copper';
  }
  const mineNeighbours = (i) => {
    const c = i % MINE.cols;
    const r = Math.floor(i / MINE.cols);
    const out = [];
    for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) {
      if (!dx && !dy) continue;
      const x = c + dx;
      const y = r + dy;
      if (x >= 0 && x < MINE.cols && y >= 0 && y < MINE.rows) out.push(y * MINE.cols + x);
    }
    return out;
  };

  // A new floor's tiles.
  function mineFloor(floor, rng) {
    const n = MINE.cols * MINE.rows;
    const tiles = Array.from({ length: n }, (_, i) => ({ c: i % MINE.cols, r: Math.floor(i / MINE.cols), revealed: false, flagged: false, kind: 'empty', gem: null, count: 0 }));
    tiles[0].kind = 'lift';
    tiles[0].revealed = true;
    const rest = [];
    for (let i = 1; i < n; i++) if (i !== 1 && i !== MINE.cols) rest.push(i);
    for (let i = rest.length - 1; i > 0; i--) { const j = Math.floor(rng() * (i + 1)); [rest[i], rest[j]] = [rest[j], rest[i]]; }
    let li = rest.findIndex((i) => tiles[i].c + tiles[i].r >= 6);
    if (li < 0) li = 0;
    const [ladder] = rest.splice(li, 1);
    tiles[ladder].kind = 'ladder';
    let k = 0;
    for (let h = 0; h < mineHazards(floor); h++) tiles[rest[k++]].kind = 'hazard';
    for (let a = 0; a < MINE.apples; a++) tiles[rest[k++]].kind = 'apple';
    for (let q = 0; q < MINE.gems; q++) {
      const t = tiles[rest[k++]];
      t.kind = 'gem';
      t.gem = mineGem(rng() + 0.22 * (floor - 1));
    }
    tiles.forEach((t, i) => { t.count = mineNeighbours(i).filter((j) => tiles[j].kind === 'hazard').length; });
    tiles[1].revealed = true;
    tiles[MINE.cols].revealed = true;
    return tiles;
  }

  function createMining(ctx) {
    const { rng, fx } = ctx;
    const g = { s: null };
    const maxDur = () => (ctx.save.owns('steelPick') ? MINE.steel : MINE.durability);

    function newRun() {
      const max = maxDur();
      g.s = { floor: 1, max, dur: max, satchel: [], status: 'exploring', tiles: mineFloor(1, rng), hover: -1, shake: 0, result: null };
      return g.s;
    }

    const value = () => g.s.satchel.reduce((a, x) => a + x.value, 0);
    const tileAt = (x, y) => {
      const c = Math.floor((x - MINE.left) / MINE.tile);
      const r = Math.floor((y - MINE.top) / MINE.tile);
      return c >= 0 && c < MINE.cols && r >= 0 && r < MINE.rows ? r * MINE.cols + c : -1;
    };
    const nextToOpen = (i) => {
      const c = i % MINE.cols;
      const r = Math.floor(i / MINE.cols);
      return [[1, 0], [-1, 0], [0, 1], [0, -1]].some(([dx, dy]) => {
        const x = c + dx;
        const y = r + dy;
        return x >= 0 && x < MINE.cols && y >= 0 && y < MINE.rows && g.s.tiles[y * MINE.cols + x].revealed;
      });
    };

    // `fromLift`: the lift itself takes the run out even with an empty satchel.
    function cashout(safe, fromLift) {
      const s = g.s;
      if (s.status !== 'exploring') return false;
      if (safe && !fromLift && !s.satchel.length) return false;
      const full = value();
      const coins = safe ? full : Math.floor(full / 2);
      s.status = 'ended';
      ctx.save.addCoins(coins);
      s.result = { coins, safe };
      fx.sound(safe ? 'coin' : 'cavein');
      fx.overlay({
        game: 'mining',
        tag: safe ? '安全升井 · 全额入袋' : '矿镐耗尽 · 紧急撤离',
        tone: safe ? 'good' : 'warn',
        title: safe ? `满载而归（抵达第 ${s.floor} 层）` : '矿镐崩口了，保住一半矿石',
        text: safe ? '见好就收是老矿工的智慧！收获已换算为铜币，稀有宝石也会在营地晶石台发光。' : '耐久归零前点左上角「运矿索道」可带走 100% 矿石。可以在营地升级精钢矿镐！',
        stats: [['抵达层数', `第 ${s.floor} 层`], ['挖出矿石', `${s.satchel.length} 块`], ['换得铜币', `+${coins}`]],
        buttons: [{ label: '再次下矿', act: 'mine', value: 'restart' }, { label: '去营地看晶石台', mode: 'camp' }],
      });
      return true;
    }

    function descend() {
      const s = g.s;
      s.floor += 1;
      s.dur = Math.min(s.max, s.dur + 3);
      s.tiles = mineFloor(s.floor, rng);
      fx.toast(`进入第 ${s.floor} 层晶脉！矿石价值提升至 ×${mineMultiplier(s.floor)}，顺路恢复 +3 耐久。`);
      fx.sound('upgrade');
    }

    function dig(i) {
      const s = g.s;
      if (s.status !== 'exploring' || i < 0) return;
      const t = s.tiles[i];
      const px = MINE.left + t.c * MINE.tile + 33;
      const py = MINE.top + t.r * MINE.tile + 20;
      if (t.revealed) {
        if (t.kind === 'lift') cashout(true, true);
        else if (t.kind === 'ladder') descend();
        return;
      }
      if (t.flagged) { fx.toast('这里已打木桩避险，右键可取消标记。'); return; }
      if (!nextToOpen(i)) { fx.toast('只能挖掘与已开通矿道相邻的岩块！'); return; }
      t.revealed = true;
      s.dur -= 1;
      if (t.kind === 'hazard') {
        s.dur -= 3;
        s.shake = 0.3;
        fx.text('落石塌方! 耐久 -3', px, py, '#FF7A50');
        fx.sound('cavein');
      } else if (t.kind === 'gem') {
        const gem = GEMS.find((x) => x.id === t.gem);
        const v = Math.round(gem.price * mineMultiplier(s.floor));
        s.satchel.push({ gem: gem.id, value: v });
        ctx.save.recordGem(gem.id, s.floor);
        fx.text(`${gem.name} +${v}`, px, py, gem.color);
        fx.sound('ore');
      } else if (t.kind === 'apple') {
        s.dur = Math.min(s.max, s.dur + 4);
        fx.text('矿工苹果 耐久+4', px, py, '#7FD46B');
        fx.sound('pickup');
      } else if (t.kind === 'ladder') {
        fx.text('发现深层矿梯!', px, py, '#FFE29A');
        fx.sound('bell');
      } else fx.sound('dig');
      s.dur = Math.max(0, s.dur);
      if (s.dur <= 0) cashout(false);
    }

    function flag(i) {
      const s = g.s;
      if (s.status !== 'exploring' || i < 0) return;
      const t = s.tiles[i];
      if (t.revealed) return;
      t.flagged = !t.flagged;
      fx.sound('place');
    }

    newRun();
    return Object.assign(g, {
      newRun, dig, flag, cashout, descend, value, tileAt,
      update(dt) { g.s.shake = Math.max(0, g.s.shake - dt); },
      click(x, y) { dig(tileAt(x, y)); },
      rightClick(x, y) { flag(tileAt(x, y)); },
      move(x, y) { g.s.hover = tileAt(x, y); },
      canCashout: () => g.s.status === 'exploring' && g.s.satchel.length > 0,
      action(a) {
        if (a === 'restart') { fx.hideOverlay(); newRun(); } else if (a === 'cashout') cashout(true);
      },
    });
  }

  Object.assign(R, { MINE, mineMultiplier, mineHazards, mineGem, mineFloor, mineNeighbours, createMining });

  // ==================== rhythm forge ====================

  const FORGE_ORDERS = [
    { id: 'sickle', name: '农用镰刀', sub: '田间秋收弯刃', strikes: 5, coins: 24, speed: 0.72, perfect: 0.068, good: 0.165 },
    { id: 'cleaver', name: '厨师菜刀', sub: '厨房厚背快刀', strikes: 6, coins: 32, speed: 0.84, perfect: 0.062, good: 0.155 },
    { id: 'pickaxe', name: '探矿鹤嘴锄', sub: '深层晶脉重镐', strikes: 6, coins: 36, speed: 0.92, perfect: 0.058, good: 0.148 },
    { id: 'chime', name: '星纹风铃', sub: '营地檐下铜铃', strikes: 7, coins: 46, speed: 1.00, perfect: 0.054, good: 0.140 },
  ];
  const FORGE = { cardW: 142, cardH: 48, cardY: 7, cardX: 14, cardGap: 10, anvil: [330, 232], barrel: [574, 214], bar: [84, 362, 492, 26], strikeGap: 0.095, quenchDelay: 0.28, quenchAnim: 0.72 };
  const forgeTier = (combo) => clamp(combo, 1, 4);

  // The perfect and good half widths of the zone.
  function forgeZones(order, imbued, quenching) {
    if (quenching) {
      return { perfect: Math.min(0.11, order.perfect * 1.15 * (imbued ? 1.45 : 1)), good: Math.min(0.24, order.good * 1.12 * (imbued ? 1.2 : 1)) };
    }
    return imbued ? { perfect: Math.min(0.105, order.perfect * 1.45), good: Math.min(0.23, order.good * 1.2) } : { perfect: order.perfect, good: order.good };
  }
  const forgeSpeed = (order, combo, quenching) => (order.speed + (combo >= 2 ? 0.095 * Math.min(3, combo - 1) : 0)) * (quenching ? 0.92 : 1);
  // How far the cursor travels from `pos` in direction `dir` to reach `c`, counting the bounce.
  const forgeTravel = (pos, dir, c) => (dir > 0 ? (c >= pos ? c - pos : (1 - pos) + (1 - c)) : (c <= pos ? pos - c : pos + c));
  function forgeNextZone(pos, dir, rng) {
    let best = null;
    for (let i = 0; i < 14; i++) {
      const c = uniform(rng, 0.24, 0.76);
      const d = forgeTravel(pos, dir, c);
      if (d >= 0.40 && d <= 0.78) return c;
      if (!best || Math.abs(d - 0.56) < Math.abs(best.d - 0.56)) best = { c, d };
    }
    return best.c;
  }
  // The grade of a finished piece.
  function forgeGrade(quality, strikes, misses) {
    const ratio = quality / (strikes * 100 + 140) - 0.065 * misses;
    if (ratio >= 0.86 && misses <= 1) return { grade: 'S', title: '神工名品', factor: 1.5 };
    if (ratio >= 0.62) return { grade: 'A', title: '精良佳作', factor: 1.18 };
    return { grade: 'B', title: '实用良品', factor: 1.0 };
  }
  // The next slot filling: the first order in the pool's cycle from `cursor` not on another slot.
  function forgeNextOrder(slots, active, cursor) {
    const others = slots.filter((_, i) => i !== active);
    for (let k = 0; k < FORGE_ORDERS.length; k++) {
      const i = (cursor + k) % FORGE_ORDERS.length;
      if (!others.includes(i)) return { order: i, cursor: (i + 1) % FORGE_ORDERS.length };
    }
    return { order: slots[active], cursor };
  }

  function createForge(ctx) {
    const { rng, fx } = ctx;
    const g = { slots: [0, 1, 2], active: 0, cursor: 3, made: 0, best: 0, s: null, bear: '', bearT: 0, imbued: false };
    const order = () => FORGE_ORDERS[g.slots[g.active]];
    const say = (t) => { g.bear = t; g.bearT = 2.6; };

    function billet() {
      g.s = {
        state: 'idle', strikes: 0, perfect: 0, good: 0, miss: 0, combo: 0, maxCombo: 0, quality: 0, heat: g.imbued ? 86 : 62,
        pos: 0.08, dir: 1, zone: 0.55, cool: 0, quenchT: 0, animT: 0, result: null, resultT: 0, grace: 0, label: '', labelT: 0,
      };
      return g.s;
    }

    function start() {
      const s = g.s;
      if (s.state === 'result') { next(); startForging(); return; }
      if (s.state !== 'idle') return;
      startForging();
    }
    function startForging() {
      billet();
      const s = g.s;
      s.state = 'forging';
      s.pos = 0.08;
      s.dir = 1;
      s.zone = 0.55;
      say(`开炉! 打一件${order().name}!`);
      fx.sound('place');
    }

    function label(t) { g.s.label = t; g.s.labelT = 0.9; }

    function strike() {
      const s = g.s;
      if (s.grace > 0 || s.cool > 0) return;
      if (s.state === 'quenching') { if (s.quenchT < FORGE.quenchDelay) return; quench(); return; }
      if (s.state !== 'forging') return;
      s.cool = FORGE.strikeGap;
      const o = order();
      const z = forgeZones(o, g.imbued, false);
      const d = Math.abs(s.pos - s.zone);
      if (d <= z.perfect) {
        s.strikes += 1;
        s.perfect += 1;
        s.combo += 1;
        s.maxCombo = Math.max(s.maxCombo, s.combo);
        const tier = forgeTier(s.combo);
        s.quality += 100 + 20 * (tier - 1);
        s.heat = Math.min(100, s.heat + 18);
        label(tier >= 2 ? `完美! 连击 x${tier}` : '完美!');
        say(['叮当! 火候正好!', '连击 x2! 节拍绝佳!', '连击 x3! 趁热打铁!', '连击 x4! 火星四溅!'][tier - 1]);
        fx.sound('dig');
        if (s.combo === 1) fx.sound('ore'); else if (s.combo === 2) fx.sound('ding'); else fx.sound('serve', s.combo);
      } else if (d <= z.good) {
        s.strikes += 1;
        s.good += 1;
        s.combo = 0;
        s.quality += 68;
        s.heat = Math.min(100, s.heat + 7);
        label('精准');
        if (s.strikes === 1) say('稳扎稳打!');
        fx.sound('dig');
      } else {
        s.miss += 1;
        s.combo = 0;
        s.heat = Math.max(22, s.heat - 15);
        label('偏了 · 炉温略降');
        say('莫慌，瞄准金绿区再敲!');
        fx.sound('place');
        return;
      }
      if (s.strikes >= o.strikes) {
        s.state = 'quenching';
        s.pos = 0.06;
        s.dir = 1;
        s.zone = 0.56;
        s.quenchT = 0;
        label('准备淬火!');
        say('成型啦! 最后一拍浸水淬火!');
      } else s.zone = forgeNextZone(s.pos, s.dir, rng);
    }

    function quench() {
      const s = g.s;
      const o = order();
      const z = forgeZones(o, g.imbued, true);
      const d = Math.abs(s.pos - s.zone);
      let ql;
      if (d <= z.perfect) { ql = '完美淬火'; s.quality += 140; } else if (d <= z.good) { ql = '稳妥淬火'; s.quality += 88; } else { ql = '仓促淬火'; s.quality += 30; }
      const gr = forgeGrade(s.quality, o.strikes, s.miss);
      const coins = Math.round(o.coins * gr.factor * (g.imbued ? 2 : 1));
      const score = Math.round(s.quality * (g.imbued ? 1.5 : 1) + 4 * coins);
      ctx.save.addCoins(coins);
      ctx.save.recordForge(score);
      g.made += 1;
      g.best = Math.max(g.best, score);
      say({ S: 'S 级神工! 铁匠铺之光!', A: 'A 级好铁! 光泽透亮!', B: '出炉啦! 结实耐用!' }[gr.grade]);
      s.result = { grade: gr, coins, score, ql, imbued: g.imbued, order: o };
      s.state = 'quench_anim';
      s.animT = FORGE.quenchAnim;
      label(ql + '!');
      fx.sound('extinguish');
    }

    function showResult() {
      const s = g.s;
      const r = s.result;
      s.state = 'result';
      s.resultT = 0;
      fx.sound(r.grade.grade === 'S' ? 'upgrade' : 'coin');
      if (!ctx.isActive || ctx.isActive()) {
        fx.overlay({
          game: 'forge',
          tag: `${r.grade.grade} 级 · ${r.grade.title}` + (r.imbued ? ' · 星辉精工 2x' : ''),
          tone: r.grade.grade === 'S' ? 'gold' : r.grade.grade === 'A' ? 'good' : 'warn',
          title: `锻成「${r.order.name}」`,
          text: `${r.ql}！完美击打 ${s.perfect}/${r.order.strikes} 锤，铜币已入账，可去收工营地升级工坊或添置摆件。`,
          stats: [['锻造评分', String(r.score)], ['最高连击', `x${forgeTier(s.maxCombo)}`], ['售出收获', `+${r.coins} 铜币`]],
          buttons: [{ label: '继续打铁 (空格)', act: 'forge', value: 'next' }, { label: '去营地逛商店', mode: 'camp' }],
        });
      }
    }

    // The finished (or dropped) piece's slot takes the next order.
    function next() {
      const n = forgeNextOrder(g.slots, g.active, g.cursor);
      g.slots[g.active] = n.order;
      g.cursor = n.cursor;
      g.active = (g.active + 1) % 3;
      g.imbued = false;
      fx.hideOverlay();
      billet();
    }

    function choose(i) {
      const s = g.s;
      if (s.state !== 'idle') { fx.toast('当前正在锻打中，打完这件或点「重开本件」即可换单。'); return; }
      if (i === g.active) { startForging(); return; }
      g.active = i;
      billet();
      label(`换单: ${order().name}`);
      fx.sound('place');
    }

    function spark() {
      const s = g.s;
      if (g.imbued) { fx.toast('当前铁胚已附魔「星辉精工」，直接开打即可！'); return false; }
      if (s.state === 'quench_anim' || s.state === 'result') { fx.toast('这件已经出炉啦，先领走再给下一件附魔！'); return false; }
      if (!ctx.save.consumeGolden()) { fx.toast('暂无丰收星尘，回复或验收右侧任务手账即可获得 1 颗！'); return false; }
      g.imbued = true;
      s.heat = Math.max(s.heat, 88);
      label('星辉精工! 2x 铜币 + 宽完美区');
      fx.toast('已消耗 1 颗丰收星尘，升级为「星辉精工」：完美区加宽且售出铜币 2 倍！');
      fx.sound('upgrade');
      return true;
    }

    function update(dt) {
      const s = g.s;
      g.bearT = Math.max(0, g.bearT - dt);
      s.labelT = Math.max(0, s.labelT - dt);
      s.cool = Math.max(0, s.cool - dt);
      if (s.grace > 0) { s.grace = Math.max(0, s.grace - dt); return; }
      if (s.state === 'forging' || s.state === 'quenching') {
        if (s.state === 'quenching') s.quenchT += dt;
        if (s.state === 'forging') s.heat = Math.max(22, s.heat - 2.1 * dt);
        s.pos += s.dir * forgeSpeed(order(), s.combo, s.state === 'quenching') * dt;
        if (s.pos >= 1) { s.pos = 2 - s.pos; s.dir = -1; }
        if (s.pos <= 0) { s.pos = -s.pos; s.dir = 1; }
        s.pos = clamp(s.pos, 0, 1);
      } else if (s.state === 'quench_anim') {
        s.animT -= dt;
        if (s.animT <= 0) showResult();
      } else if (s.state === 'result') s.resultT += dt;
    }

    function act() {
      const s = g.s;
      if (s.state === 'idle') start();
      else if (s.state === 'result') { if (s.resultT >= 0.28) { next(); } } else strike();
    }

    function key(k, down) {
      if (!down) return false;
      const lk = k.length === 1 ? k.toLowerCase() : k;
      if (lk === ' ' || lk === 'e') { act(); return true; }
      if (lk === '1' || lk === '2' || lk === '3') { choose(Number(lk) - 1); return true; }
      if (lk === 'g') { spark(); return true; }
      return false;
    }

    const cardAt = (x, y) => {
      for (let i = 0; i < 3; i++) {
        const cx = FORGE.cardX + i * (FORGE.cardW + FORGE.cardGap);
        if (x >= cx && x <= cx + FORGE.cardW && y >= FORGE.cardY && y <= FORGE.cardY + FORGE.cardH) return i;
      }
      return -1;
    };

    billet();
    return Object.assign(g, {
      billet, start, strike, spark, next, choose, update, key, order, cardAt,
      click(x, y) {
        const i = cardAt(x, y);
        if (i >= 0 && g.s.state === 'idle') { choose(i); return; }
        if (g.s.state === 'result') { next(); return; }
        act();
      },
      enter() { if (g.s.state === 'result' || g.s.state === 'quench_anim') next(); },
      resume() { if (g.s.state === 'forging' || g.s.state === 'quenching') g.s.grace = 0.65; },
      action(a) {
        if (a === 'start') start();
        else if (a === 'next') next();
        else if (a === 'reset') { billet(); fx.hideOverlay(); }
        else if (a === 'spark') spark();
        else if (/^slot-[0-2]$/.test(a)) choose(Number(a.slice(5)));
      },
      zones: () => forgeZones(order(), g.imbued, g.s.state === 'quenching'),
      forged: () => Math.max(g.made, ctx.save.get().forgedCount),
    });
  }

  Object.assign(R, { FORGE, FORGE_ORDERS, forgeTier, forgeZones, forgeSpeed, forgeTravel, forgeNextZone, forgeGrade, forgeNextOrder, createForge });

  // ==================== the after-work camp ====================

  const CAMP = {
    fire: [330, 262, 36], pot: [382, 252, 30], aquarium: [96, 282, 124, 86], gemStand: [564, 282, 124, 86], jukebox: [168, 196, 28],
    walk: 132, start: [330, 346], bounds: [38, 622, 182, 394], animalSpeed: 28,
  };
  const CAMP_ANIMALS = [
    ['白兔', 238, 224, 26, 'kitchen'], ['柴犬', 424, 224, 26, 'fishing'], ['浣熊', 206, 318, 28, 'mining'],
    ['花猫', 454, 316, 28, 'decor'], ['熊猫', 288, 202, 22, 'soup'], ['小熊', 374, 202, 22, 'forge'],
  ];
  const CAMP_AMBIENT = { afternoon: ['烤烤火吧', '午后风真软', '来歇会儿'], dusk: ['火正旺呢', '黄昏真舒服', '烤烤火吧'], night: ['星星真亮', '萤火好美', '晚风微凉'] };
  const campTime = (t) => (CAMP_TIMES.includes(t) ? t : 'dusk');

  // Where the character may stand: inside the clearing, off the fire and the owned props.
  function campClamp(x, y, decor) {
    let px = clamp(x, CAMP.bounds[0], CAMP.bounds[1]);
    let py = clamp(y, CAMP.bounds[2], CAMP.bounds[3]);
    const [fx0, fy0, fr] = CAMP.fire;
    const d = Math.hypot(px - fx0, py - fy0);
    if (d < fr) {
      const k = d > 0 ? fr / d : 1;
      px = fx0 + (d > 0 ? (px - fx0) * k : 0);
      py = fy0 + (d > 0 ? (py - fy0) * k : fr);
    }
    const box = (hit, pushes) => {
      if (!hit) return;
      const best = pushes.reduce((a, b) => (Math.abs(b[2]) < Math.abs(a[2]) ? b : a));
      if (best[0] === 'x') px += best[2]; else py += best[2];
    };
    if (decor.aquarium) box(px < 164 && py > 228 && py < 312, [['x', 0, 164 - px], ['y', 0, 228 - py], ['y', 0, 312 - py]]);
    if (decor.gemStand) box(px > 496 && py > 228 && py < 312, [['x', 0, 496 - px], ['y', 0, 228 - py], ['y', 0, 312 - py]]);
    if (decor.jukebox) {
      const [jx, jy, jr] = CAMP.jukebox;
      const dj = Math.hypot(px - jx, py - jy);
      if (dj < jr - 2 || dj < 26) {
        const k = dj > 0 ? 26 / dj : 1;
        px = jx + (dj > 0 ? (px - jx) * k : 26);
        py = jy + (dj > 0 ? (py - jy) * k : 0);
      }
    }
    return [px, py];
  }

  // A wander target for animal `i` (pushed off the fire).
  function campWanderTarget(i, rng, soupPot) {
    const [, hx, hy, roam] = CAMP_ANIMALS[i];
    let x;
    let y;
    if ((i === 4 || i === 5) && soupPot && rng() < 0.45) {
      const [cx, cy] = i === 4 ? [336, 212] : [418, 212];
      const a = rng() * Math.PI * 2;
      const dd = 8 + rng() * 10;
      x = cx + Math.cos(a) * dd;
      y = cy + Math.sin(a) * dd * 0.65;
    } else {
      const a = rng() * Math.PI * 2;
      const dd = 8 + rng() * roam;
      x = hx + Math.cos(a) * dd;
      y = hy + Math.sin(a) * dd * 0.65;
    }
    x = clamp(x, 178, 482);
    y = clamp(y, 188, 358);
    const [fx0, fy0] = CAMP.fire;
    const d = Math.hypot(x - fx0, y - fy0);
    if (d < 56) {
      const k = d > 0 ? 58 / d : 1;
      x = fx0 + (d > 0 ? (x - fx0) * k : 0);
      y = fy0 + (d > 0 ? (y - fy0) * k : -58);
    }
    return [x, y];
  }

  // The achievement lines a chat may pick from, for the save.
  function campAchievements(sv, jukeboxOn) {
    const fishKinds = Object.keys(sv.fishAlmanac).length;
    const gems = Object.keys(sv.gemAlmanac).length;
    const out = [];
    if (sv.dishesServed > 0) out.push(`出餐 ${sv.dishesServed} 份!`);
    if (sv.maxCombo >= 2) out.push(`连击 x${sv.maxCombo}!`);
    if (fishKinds) out.push(sv.decor.aquarium ? '鱼游得真欢' : `钓了 ${fishKinds} 种鱼`);
    if (gems) out.push(sv.decor.gemStand ? '晶石真亮!' : `挖到 ${sv.deepestFloor} 层!`);
    if (sv.forgedCount > 0) out.push(`打好 ${sv.forgedCount} 件!`);
    if (sv.realHarvestToday > 0) out.push(`收成 ${sv.realHarvestToday} 份!`);
    if (sv.decor.lights) out.push('灯串真暖');
    if (sv.decor.soupPot) out.push('热汤好香');
    if (jukeboxOn) out.push('旋律真好听');
    if (sv.decor.chefHat) out.push('金冠真神气');
    return out;
  }

  // The line animal `i` says.
  function campLine(i, sv, jukeboxOn, rng) {
    const theme = CAMP_ANIMALS[i][4];
    const fishKinds = Object.keys(sv.fishAlmanac).length;
    const gems = Object.keys(sv.gemAlmanac).length;
    const r = rng();
    if (theme === 'kitchen' && sv.dishesServed > 0 && r < 0.5) return `出餐 ${sv.dishesServed} 份!`;
    if (theme === 'fishing' && fishKinds && r < 0.5) return sv.decor.aquarium ? '鱼游得真欢' : `钓了 ${fishKinds} 种鱼`;
    if (theme === 'mining' && gems && r < 0.5) return sv.decor.gemStand ? '晶石真亮!' : `挖到 ${sv.deepestFloor} 层!`;
    if (theme === 'soup' && sv.decor.soupPot && r < 0.6) return '热汤好香';
    if (theme === 'forge' && sv.forgedCount > 0 && r < 0.55) return `打好 ${sv.forgedCount} 件!`;
    const ach = campAchievements(sv, jukeboxOn);
    if (ach.length && rng() < 0.72) return pick(rng, ach);
    return pick(rng, CAMP_AMBIENT[campTime(sv.campTime)]);
  }

  function createCamp(ctx) {
    const { rng, fx } = ctx;
    const sv = () => ctx.save.get();
    const g = {
      player: { x: CAMP.start[0], y: CAMP.start[1], face: 1, target: null, ring: null },
      animals: CAMP_ANIMALS.map(([name, x, y], i) => ({ i, name, x, y, tx: x, ty: y, face: 1, wait: 1.4 + 0.7 * i, happy: 0, moving: false })),
      fish: [], bubble: null, chatT: 0.8, chatTurn: 0, keys: { up: false, down: false, left: false, right: false },
      stir: 0, dart: 0, shine: 0, notes: [], noteT: 0, star: null, bursts: [], t: 0, hearts: [],
    };

    function refreshAquarium() {
      const [ax, ay] = CAMP.aquarium;
      g.fish = FISH.filter((f) => sv().fishAlmanac[f.id]).map((f, k) => ({
        id: f.id, name: f.name, color: f.color, rarity: f.rarity, speed: 14 + 10 * f.speed, dir: k % 2 ? -1 : 1,
        x: ax - 40 + rng() * 80, y: ay - 36 + rng() * 32, ty: ay - 36 + rng() * 32, dart: 0,
      }));
    }

    function bubble(i, text, time, priority) {
      g.bubble = { i, text, t: time, priority: !!priority };
    }

    function pet(a) {
      a.happy = 3.2;
      a.wait = Math.max(a.wait, 2.4);
      a.moving = false;
      a.face = g.player.x < a.x ? -1 : 1;
      fx.sound('pet');
      g.hearts.push({ x: a.x, y: a.y - 40, t: 1 });
      fx.text(`${a.name} 很开心`, a.x, a.y - 56, '#FFD6E0');
      const lines = ['好开心!', '摸摸真暖', '烤烤火吧'];
      const s = sv();
      if (s.decor.chefHat) lines.push('金冠真亮!');
      if (s.decor.soupPot) lines.push('热汤真香!');
      if (s.realHarvestToday > 0) lines.push(`收成 ${s.realHarvestToday} 份!`);
      bubble(a.i, pick(rng, lines), 4.0, true);
    }

    function stirSoup() {
      g.stir = 1.6;
      fx.sound('sizzle');
      fx.text('热汤香气四溢', CAMP.pot[0], CAMP.pot[1] - 40, '#FFE29A');
      for (const a of g.animals) if (Math.hypot(a.x - CAMP.pot[0], a.y - CAMP.pot[1]) <= 120) a.happy = Math.max(a.happy, 1.8);
      bubble(4, '热汤好香!', 4.0, true);
    }

    function tapAquarium() {
      for (const f of g.fish) { f.dart = 1.1; f.dir = -f.dir; }
      fx.sound('splash');
      const n = g.fish.length;
      fx.text(n ? `已展示 ${n}/${FISH.length} 种溪鱼` : '去溪畔钓鱼放入鱼缸', CAMP.aquarium[0], CAMP.aquarium[1] - 70, '#CDEBFF');
    }

    function polishStand() {
      g.shine = 1.8;
      fx.sound('ore');
      const n = Object.keys(sv().gemAlmanac).length;
      fx.text(n ? `晶石台已收藏 ${n}/${GEMS.length} 种` : '去矿道挖宝石来陈列', CAMP.gemStand[0], CAMP.gemStand[1] - 70, '#E7D6FF');
    }

    function toggleJukebox(inScene) {
      const audio = ctx.audio;
      if (!audio) return;
      if (audio.isJukeboxPlaying()) {
        audio.stopJukebox();
        fx.text('唱机已暂停', CAMP.jukebox[0], CAMP.jukebox[1] - 44, '#FFF3D6');
        if (!inScene) fx.toast('已暂停暖木黑胶唱机。');
        return;
      }
      if (audio.isMuted()) { fx.toast('右上角音效目前关闭，开启音效后即可收听八音盒旋律。'); return; }
      audio.startJukebox();
      fx.text('八音盒响起', CAMP.jukebox[0], CAMP.jukebox[1] - 44, '#FFF3D6');
      if (!inScene) fx.toast('暖木黑胶唱机开始播放八音盒旋律。');
    }

    function buy(id) {
      const r = ctx.save.buyItem(id);
      if (!r.ok) {
        fx.sound('place');
        fx.toast(r.reason === '铜币还不够' ? '铜币还不够，先去厨房、溪畔、矿道或铁匠铺赚点铜币吧。' : r.reason);
        return r;
      }
      const item = r.item;
      fx.sound('upgrade');
      g.bursts.push({ id, t: 1 });
      for (const a of g.animals) a.happy = Math.max(a.happy, 1.8);
      fx.text(`解锁「${item.name}」`, 330, 170, '#FFE29A');
      fx.toast(`已购入「${item.name}」：${item.desc}`);
      if (id === 'jukebox' && ctx.audio && !ctx.audio.isMuted()) ctx.audio.startJukebox();
      if (id === 'aquarium') refreshAquarium();
      return r;
    }

    function setTime(t) {
      ctx.save.setCampTime(t);
      fx.sound('place');
      g.bubble = null;
      g.chatT = 0.6;
    }

    const near = (x, y, px, py, r) => Math.hypot(x - px, y - py) <= r;
    const inProp = (x, y, [ax, ay]) => x >= ax - 62 && x <= ax + 62 && y >= ay - 58 && y <= ay + 26;

    function click(x, y) {
      const s = sv();
      const p = g.player;
      if (s.decor.jukebox && near(x, y, CAMP.jukebox[0], CAMP.jukebox[1] - 12, 32)) { toggleJukebox(true); return; }
      if (s.decor.soupPot && near(x, y, CAMP.pot[0], CAMP.pot[1] - 10, 28)) { stirSoup(); return; }
      if (s.decor.aquarium && inProp(x, y, CAMP.aquarium)) { tapAquarium(); return; }
      if (s.decor.gemStand && inProp(x, y, CAMP.gemStand)) { polishStand(); return; }
      const a = g.animals.find((q) => near(x, y, q.x, q.y - 18, 28));
      if (a) {
        if (near(p.x, p.y, a.x, a.y, 78)) pet(a);
        else { p.target = { animal: a }; p.ring = { x: a.x, y: a.y, t: 0.55 }; }
        return;
      }
      p.target = { x, y };
      p.ring = { x, y, t: 0.5 };
    }

    // What E would use now, with its label.
    function reach() {
      const s = sv();
      const p = g.player;
      const cands = [];
      for (const a of g.animals) cands.push([Math.hypot(p.x - a.x, p.y - a.y), 70, `E 摸摸${a.name}`, () => pet(a), a.x, a.y - 60]);
      if (s.decor.jukebox) cands.push([Math.hypot(p.x - CAMP.jukebox[0], p.y - CAMP.jukebox[1]), 66, ctx.audio && ctx.audio.isJukeboxPlaying() ? 'E 暂停唱机' : 'E 播放唱机', () => toggleJukebox(true), CAMP.jukebox[0], CAMP.jukebox[1] - 50]);
      if (s.decor.soupPot) cands.push([Math.hypot(p.x - CAMP.pot[0], p.y - CAMP.pot[1]), 64, 'E 搅动热汤', stirSoup, CAMP.pot[0], CAMP.pot[1] - 46]);
      if (s.decor.aquarium) cands.push([Math.hypot(p.x - CAMP.aquarium[0], p.y - (CAMP.aquarium[1] + 8)), 86, 'E 轻敲鱼缸', tapAquarium, CAMP.aquarium[0], CAMP.aquarium[1] - 70]);
      if (s.decor.gemStand) cands.push([Math.hypot(p.x - CAMP.gemStand[0], p.y - (CAMP.gemStand[1] + 8)), 86, 'E 擦亮晶石', polishStand, CAMP.gemStand[0], CAMP.gemStand[1] - 70]);
      const inReach = cands.filter((c) => c[0] <= c[1]).sort((a, b) => a[0] - b[0]);
      return inReach[0] || null;
    }

    function interact() {
      const r = reach();
      if (r) { r[3](); return; }
      const p = g.player;
      const a = g.animals.map((q) => [Math.hypot(p.x - q.x, p.y - q.y), q]).filter(([d]) => d <= 120).sort((x, y) => x[0] - y[0])[0];
      if (a) pet(a[1]);
      else fx.text('走近伙伴按 E 互动', p.x, p.y - 60, '#FFF3D6');
    }

    function update(dt) {
      const s = sv();
      const p = g.player;
      g.t += dt;
      // walking
      let vx = (g.keys.right ? 1 : 0) - (g.keys.left ? 1 : 0);
      let vy = (g.keys.down ? 1 : 0) - (g.keys.up ? 1 : 0);
      if (vx || vy) {
        p.target = null;
        const n = Math.hypot(vx, vy);
        vx /= n; vy /= n;
        if (vx) p.face = Math.sign(vx);
        [p.x, p.y] = campClamp(p.x + vx * CAMP.walk * dt, p.y + vy * CAMP.walk * dt, s.decor);
      } else if (p.target) {
        const tx = p.target.animal ? p.target.animal.x : p.target.x;
        const ty = p.target.animal ? p.target.animal.y : p.target.y;
        const dx = tx - p.x;
        const dy = ty - p.y;
        const d = Math.hypot(dx, dy);
        if (p.target.animal && d <= 44) { const a = p.target.animal; p.target = null; pet(a); } else if (d < 2) p.target = null;
        else {
          const step = Math.min(d, CAMP.walk * dt);
          const [nx, ny] = campClamp(p.x + dx / d * step, p.y + dy / d * step, s.decor);
          const moved = Math.hypot(nx - p.x, ny - p.y);
          if (dx) p.face = Math.sign(dx);
          p.x = nx;
          p.y = ny;
          if (moved < 0.22 * step) p.target = null;
        }
      }
      if (p.ring) { p.ring.t -= dt; if (p.ring.t <= 0) p.ring = null; }
      // animals
      for (const a of g.animals) {
        a.happy = Math.max(0, a.happy - dt);
        if (a.happy > 0) { a.moving = false; continue; }
        if (a.moving) {
          const dx = a.tx - a.x;
          const dy = a.ty - a.y;
          const d = Math.hypot(dx, dy);
          const step = CAMP.animalSpeed * dt;
          if (d <= step) {
            a.x = a.tx; a.y = a.ty; a.moving = false;
            a.face = CAMP.fire[0] < a.x ? -1 : 1;
            a.wait = uniform(rng, 2.6, 6.0);
          } else { a.x += dx / d * step; a.y += dy / d * step; a.face = Math.sign(dx) || a.face; }
        } else {
          a.wait -= dt;
          if (a.wait <= 0) { [a.tx, a.ty] = campWanderTarget(a.i, rng, s.decor.soupPot); a.moving = true; }
        }
      }
      // chat
      if (g.bubble) {
        g.bubble.t -= dt;
        if (g.bubble.t <= 0) { g.bubble = null; g.chatT = uniform(rng, 1.8, 3.2); }
      } else {
        g.chatT -= dt;
        if (g.chatT <= 0) {
          const i = g.chatTurn % CAMP_ANIMALS.length;
          g.chatTurn += 1;
          bubble(i, campLine(i, s, !!(ctx.audio && ctx.audio.isJukeboxPlaying()), rng), 4.8, false);
        }
      }
      // props
      g.stir = Math.max(0, g.stir - dt);
      g.shine = Math.max(0, g.shine - dt);
      const [ax, ay] = CAMP.aquarium;
      for (const f of g.fish) {
        f.dart = Math.max(0, f.dart - dt);
        f.x += f.dir * f.speed * (f.dart > 0 ? 2.1 : 1) * dt;
        if (f.x > ax + 48) { f.x = ax + 48; f.dir = -1; }
        if (f.x < ax - 48) { f.x = ax - 48; f.dir = 1; }
        if (Math.abs(f.y - f.ty) < 1) f.ty = ay - 44 + rng() * 48;
        f.y += Math.sign(f.ty - f.y) * Math.min(Math.abs(f.ty - f.y), 8 * dt);
      }
      const playing = ctx.audio && ctx.audio.isJukeboxPlaying();
      if (playing) {
        g.noteT -= dt;
        if (g.noteT <= 0) { g.noteT = 0.54; g.notes.push({ x: CAMP.jukebox[0] + (rng() * 16 - 8), y: CAMP.jukebox[1] - 30, t: 1.6 }); }
      }
      for (const n of g.notes) { n.t -= dt; n.y -= 22 * dt; }
      g.notes = g.notes.filter((n) => n.t > 0);
      for (const h of g.hearts) { h.t -= dt; h.y -= 18 * dt; }
      g.hearts = g.hearts.filter((h) => h.t > 0);
      for (const b of g.bursts) b.t -= dt;
      g.bursts = g.bursts.filter((b) => b.t > 0);
      if (campTime(s.campTime) === 'night') {
        if (g.star) { g.star.t -= dt; if (g.star.t <= 0) g.star = null; } else if (rng() < 0.14 * dt) g.star = { x: 80 + rng() * 420, y: 20 + rng() * 50, t: 0.55 };
      } else g.star = null;
    }

    const DIRS = { ArrowUp: 'up', w: 'up', ArrowDown: 'down', s: 'down', ArrowLeft: 'left', a: 'left', ArrowRight: 'right', d: 'right' };
    function key(k, down) {
      const lk = k.length === 1 ? k.toLowerCase() : k;
      if (hasOwn(DIRS, lk)) { g.keys[DIRS[lk]] = down; return true; }
      if (down && (lk === 'e' || lk === ' ')) { interact(); return true; }
      return false;
    }

    refreshAquarium();
    return Object.assign(g, {
      update, key, click, interact, reach, pet, buy, setTime, toggleJukebox, refreshAquarium, stirSoup, tapAquarium, polishStand,
      enter() {
        g.keys = { up: false, down: false, left: false, right: false };
        g.player.target = null;
        g.player.ring = null;
        refreshAquarium();
        g.bubble = null;
        g.chatT = 0.8;
        fx.hideOverlay();
      },
      leave() { if (ctx.audio) ctx.audio.stopJukebox(); },
      action(a) {
        if (a === 'time-afternoon' || a === 'time-dusk' || a === 'time-night') setTime(a.slice(5));
        else if (a === 'jukebox') toggleJukebox(false);
        else if (a === 'shop-decor' || a === 'shop-upgrade') g.shopTab = a.slice(5);
        else if (a.startsWith('buy-')) buy(a.slice(4));
      },
      shopTab: 'decor',
    });
  }

  Object.assign(R, { CAMP, CAMP_ANIMALS, CAMP_AMBIENT, campClamp, campWanderTarget, campAchievements, campLine, createCamp });


  if (typeof module === 'object' && module && module.exports) module.exports = R;
  if (!root || !root.document) return;

  // ==================== the page ====================

  const L = root.QuillmereLogic;
  const { html, attrs } = L;
  const doc = root.document;
  const CANVAS_W = 660;
  const CANVAS_H = 420;
  const TOAST_MS = 2600;

  // ---------- sounds, save and pictures ----------

  const AudioCtor = root.AudioContext || root.webkitAudioContext;
  const MereAudio = createAudio(L.audioKeeper(AudioCtor ? () => new AudioCtor() : null));
  let storage = null;
  try { storage = root.localStorage; } catch (_) { storage = null; }
  const MereState = createSave(storage, MereAudio);

  // The sheets are art files beside the engine; a sheet that is missing or
  // smaller than its layout leaves the games drawing their own shapes.
  const SHEETS = { kitchen: ['/assets/workshop/kitchen.webp', 4, 9], animals: ['/assets/workshop/animals.webp', 300, 2916] };
  const images = { kitchen: null, animals: null, player: null, playerHat: null };
  let assetsStarted = false;
  let mascotShown = '';
  function loadImage(src, ok) {
    try {
      const img = new root.Image();
      img.decoding = 'async';
      img.onload = () => ok(img);
      img.onerror = () => ok(null);
      img.src = src;
    } catch (_) { ok(null); }
  }
  function ensureAssets() {
    if (!assetsStarted) {
      assetsStarted = true;
      for (const [name, [src, minW, minH]] of Object.entries(SHEETS)) {
        loadImage(src, (img) => {
          images[name] = img && img.naturalWidth >= minW && img.naturalHeight >= minH ? img : null;
        });
      }
    }
    syncFarmerMascot();
  }
  // The player's character is the page's current mascot, enlarged.
  function syncFarmerMascot() {
    const kind = (root.state && root.state.mascot) || 'farmer';
    if (kind === mascotShown || !L.mascotSvg) return;
    mascotShown = kind;
    const svg = L.mascotSvg(kind).replace('<svg ', '<svg xmlns="http://www.w3.org/2000/svg" ').replace('width="28" height="28"', 'width="80" height="80"');
    loadImage('data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg), (img) => { if (mascotShown === kind) images.player = img; });
  }
  Object.assign(MereState, { images, ensureAssets, syncFarmerMascot });

  // ---------- the shell ----------

  const A = {
    open: false, mode: 'shaft', paused: false, almanac: false, split: false, receipt: null, overlay: false, opened: false,
    dom: null, raf: 0, last: 0, first: true, hudT: 0, cbs: {}, toastTimer: null, memo: null, confirmReset: false, press: false,
    carts: null, texts: [], hudText: '', headText: '', dockText: '',
  };
  const playable = (m) => PLAYABLE.includes(m);
  const cart = (m = A.mode) => (A.carts ? A.carts[m] : null);
  const tell = () => { try { if (typeof A.cbs.onStateChange === 'function') A.cbs.onStateChange(); } catch (_) { /* the workshop's fault */ } };

  const host = {
    toast: (text) => showToast(text),
    refreshChrome: () => { renderChrome(true); tell(); },
    showOverlay: (markup) => showOverlay(markup),
    hideOverlay: () => hideOverlay(),
    switchMode: (m) => switchMode(m),
    isFrozen: () => A.paused || A.almanac,
    esc: L.escHtml,
  };

  // What a game's effects do in the page.
  function fxFor(id) {
    return {
      sound: (name, ...args) => MereAudio.play(name, ...args),
      toast: (text) => { if (A.mode === id && A.open) showToast(text); },
      text: (text, x, y, color) => { if (A.mode === id) A.texts.push({ text: String(text), x: isNum(x) ? x : 330, y: isNum(y) ? y : 200, color: color || '#FFF3D6', t: 1.3 }); },
      overlay: (notice) => { if (A.mode === id && A.open) showOverlay(overlayHtml(notice)); },
      hideOverlay: () => { if (A.mode === id) hideOverlay(); },
    };
  }

  function initCarts() {
    if (A.carts) return;
    A.carts = {};
    for (const [id] of MODES) {
      const make = CARTRIDGES[id];
      try {
        const c = make();
        c.init(host);
        A.carts[id] = c;
      } catch (err) {
        console.warn('arcade cartridge failed', id, err);
      }
    }
  }

  function mount() {
    if (A.dom && A.dom.root.isConnected) return true;
    const left = doc.querySelector('#view-tasks .wk-left');
    if (!left) return false;
    const el = doc.createElement('section');
    el.className = 'arc-root';
    el.setAttribute('aria-label', 'mere街机');
    el.innerHTML = html`<div class="arc-hud"></div><div class="arc-head"></div><div class="arc-stage"><canvas class="arc-canvas" width="${CANVAS_W}" height="${CANVAS_H}"></canvas><div class="arc-overlay" hidden></div><div class="arc-almanac" hidden></div><div class="arc-toast" role="status" hidden></div></div><div class="arc-dock"></div><div class="arc-receipt" id="wk-arc-receipt" hidden></div>`;
    left.appendChild(el);
    const q = (s) => el.querySelector(s);
    A.dom = { root: el, hud: q('.arc-hud'), head: q('.arc-head'), stage: q('.arc-stage'), canvas: q('canvas'), overlay: q('.arc-overlay'), almanac: q('.arc-almanac'), toast: q('.arc-toast'), dock: q('.arc-dock'), receipt: q('.arc-receipt') };
    A.dom.g = A.dom.canvas.getContext('2d');
    A.hudText = A.headText = A.dockText = '';
    wireInput(el);
    return true;
  }

  function layout() {
    const wk = A.dom && A.dom.root.closest('.wk');
    if (A.dom) A.dom.root.hidden = !A.open;
    if (!wk) return;
    const review = A.open && (A.split || A.paused);
    wk.classList.toggle('arc-full', A.open && !review);
    wk.classList.toggle('arc-review', review);
  }

  function showToast(text) {
    if (!A.dom) return;
    const t = A.dom.toast;
    t.textContent = String(text);
    t.hidden = false;
    t.classList.remove('is-in');
    void t.offsetWidth;
    t.classList.add('is-in');
    clearTimeout(A.toastTimer);
    A.toastTimer = setTimeout(() => { t.hidden = true; }, TOAST_MS);
  }
  // Overlay markup is always made by the `html` tag; anything else is shown as text.
  function showOverlay(markup) {
    if (!A.dom) return;
    A.dom.overlay.innerHTML = html`<div class="arc-card">${markup}</div>`;
    A.dom.overlay.hidden = false;
    A.overlay = true;
  }
  function hideOverlay() {
    A.overlay = false;
    if (!A.dom) return;
    A.dom.overlay.hidden = true;
    A.dom.overlay.textContent = '';
  }

  const ACT_ATTR = { shaft: 'data-shaft-act', jump: 'data-jump-act', blocks: 'data-blocks-act', kitchen: 'data-kitchen-act', fish: 'data-fish-act', mine: 'data-mine-act', forge: 'data-forge-act', camp: 'data-camp-act' };
  function buttonHtml(b, cls) {
    const a = b.mode ? { 'data-switch-mode': b.mode } : { [ACT_ATTR[b.act]]: b.value };
    return html`<button type="button" class="${cls || 'arc-btn'}"${attrs(a)}>${b.label}</button>`;
  }
  function overlayHtml(notice) {
    return html`<span class="arc-tag arc-tone-${notice.tone || 'good'}">${notice.tag}</span><h3 class="arc-card-title">${notice.title}</h3>${notice.text ? html`<p class="arc-card-text">${notice.text}</p>` : ''}<dl class="arc-stats">${(notice.stats || []).map(([k, v]) => html`<div><dt>${k}</dt><dd>${v}</dd></div>`)}</dl><div class="arc-card-actions">${(notice.buttons || []).map((b, i) => buttonHtml(b, i ? 'arc-btn' : 'arc-btn is-primary'))}</div>`;
  }

  // ---------- work drops ----------

  function dropPayload() {
    const r = A.receipt;
    if (!r) return Object.assign({}, DROP_DEFAULT);
    return { agent: r.agent || DROP_DEFAULT.agent, pet: r.animal || DROP_DEFAULT.pet, reason: r.kind || DROP_DEFAULT.reason, title: DROP_DEFAULT.title };
  }
  const takesDrops = (m) => TAKES_DROPS.includes(m) && !!cart(m) && typeof cart(m).receiveWorkDrop === 'function';
  function give(m, payload) {
    try { cart(m).receiveWorkDrop(payload); } catch (err) { console.warn('arcade drop failed', err); }
  }

  function deliverWaiting() {
    const m = A.mode;
    if (!playable(m)) return;
    let delivered = false;
    while (takesDrops(m) && MereState.get().pendingDrops > 0) {
      MereState.takePendingDrop();
      give(m, Object.assign({}, DROP_DEFAULT));
      delivered = true;
    }
    if (A.memo && A.memo.to !== m && !A.memo.got.includes(m) && takesDrops(m)) {
      give(m, A.memo.payload);
      A.memo = null;
      delivered = true;
    }
    if (delivered) {
      MereAudio.play('upgrade');
      showToast(`空投已装填：${rewardLabel(m)}`);
    }
  }

  function onAccepted(sessionId, key) {
    const k = typeof key === 'string' ? key : '';
    if (!k || MereState.get().acceptedKeys.includes(k)) return false;
    MereState.markAcceptedKey(k);
    MereState.recordRealHarvest();
    MereState.recordWorkDrop();
    const payload = dropPayload();
    const m = A.mode;
    if (A.open && playable(m)) {
      if (takesDrops(m)) {
        give(m, payload);
        A.memo = { payload, to: m, got: [m] };
      } else A.memo = { payload, to: null, got: [] };
      MereAudio.play('upgrade');
      showToast(`道具已装填：${rewardLabel(m)}`);
    } else MereState.addPendingDrop();
    const r = A.receipt;
    if (r && (!sessionId || sessionId === r.sessionId || r.kind === 'done')) r.armed = true;
    renderReceipt();
    renderChrome(true);
    tell();
    return true;
  }

  function onAgentEvent(kind, session, animal) {
    if (!A.open || !session || typeof session !== 'object') return;
    A.paused = true;
    A.receipt = {
      kind: kind === 'done' ? 'done' : String(kind || ''), sessionId: session.session_id ? String(session.session_id) : '',
      agent: session.agent_label ? String(session.agent_label) : '', animal: animal ? String(animal) : '', armed: false,
    };
    A.press = false;
    layout();
    MereAudio.play('freeze');
    renderReceipt();
    renderChrome(true);
    tell();
  }

  function resume() {
    const wasPaused = A.paused;
    A.paused = false;
    A.receipt = null;
    if (A.memo && A.memo.to === A.mode) A.memo = null;
    layout();
    renderReceipt();
    if (wasPaused) {
      const c = cart();
      if (c && c.onResumeFromFreeze) c.onResumeFromFreeze();
      MereAudio.play('unfreeze');
    }
    renderChrome(true);
    tell();
  }

  function renderReceipt() {
    if (!A.dom) return;
    const el = A.dom.receipt;
    const r = A.receipt;
    el.hidden = !r;
    if (!r) { el.textContent = ''; el.classList.remove('is-armed'); return; }
    const lines = receiptLines(r.kind, r.animal, r.agent, A.mode);
    el.classList.toggle('is-armed', !!r.armed);
    el.innerHTML = r.armed
      ? html`<div class="arc-receipt-text"><b>道具已装填</b><span>${rewardLabel(A.mode)}</span></div><div class="arc-receipt-actions"><button type="button" class="arc-btn is-primary" data-arc="resume">带着继续 (Esc)</button></div>`
      : html`<div class="arc-receipt-text"><b>${lines.title}</b><span>${lines.reward}</span></div><div class="arc-receipt-actions"><button type="button" class="arc-btn" data-arc="jump-agent">${lines.jump}</button>${lines.accept ? html`<button type="button" class="arc-btn is-primary" data-arc="accept-agent">验收</button>` : ''}<button type="button" class="arc-btn" data-arc="resume">继续</button></div>`;
  }

  // ---------- open, close, switch ----------

  function open(mode) {
    ensureAssets();
    initCarts();
    const target = MODE_IDS.includes(mode) && cart(mode) ? mode : A.mode;
    if (!mount()) return false;
    const again = A.opened && target === A.mode && playable(target);
    A.open = true;
    A.paused = false;
    A.receipt = null;
    hideOverlay();
    A.mode = target;
    A.texts = [];
    layout();
    const c = cart();
    if (c && c.enter) c.enter();
    if (again && c && c.onResumeFromFreeze) c.onResumeFromFreeze();
    deliverWaiting();
    A.opened = true;
    renderChrome(true);
    renderReceipt();
    A.first = true;
    cancelAnimationFrame(A.raf);
    A.raf = requestAnimationFrame(frame);
    tell();
    return true;
  }

  function close() {
    if (!A.open) return;
    const c = cart();
    if (c && c.leave) c.leave();
    if (A.memo && A.memo.to === A.mode) A.memo = null;
    MereAudio.stopJukebox();
    A.open = false;
    A.paused = false;
    A.almanac = false;
    A.press = false;
    A.receipt = null;
    hideOverlay();
    if (A.dom) A.dom.almanac.hidden = true;
    renderReceipt();
    cancelAnimationFrame(A.raf);
    A.raf = 0;
    layout();
    tell();
  }

  function switchMode(m) {
    if (m === 'workshop') { close(); return; }
    if (!MODE_IDS.includes(m) || !cart(m) || !A.open) return;
    if (m === A.mode) return;
    const old = cart();
    if (old && old.leave) old.leave();
    A.mode = m;
    A.texts = [];
    A.press = false;
    hideOverlay();
    const c = cart();
    if (c && c.enter) c.enter();
    deliverWaiting();
    renderChrome(true);
    renderReceipt();
    tell();
  }

  // ---------- the frame loop ----------

  function frame(now) {
    if (!A.open) return;
    // The workshop re-rendered its column under us, or its view was left
    // without stopping us: nothing to draw on, so the arcade closes.
    if (!A.dom || !A.dom.root.isConnected || A.dom.root.closest('[hidden]')) { close(); return; }
    const dt = A.first ? 0.016 : Math.min(0.05, Math.max(0, (now - A.last) / 1000));
    A.first = false;
    A.last = now;
    syncFarmerMascot();
    const c = cart();
    const frozen = A.paused || A.almanac;
    if (c && !frozen) {
      try { c.update(dt); } catch (err) { console.warn('arcade update failed', err); }
      A.hudT += dt;
      if (A.hudT >= 0.2) { A.hudT = 0; renderChrome(false); }
    }
    for (const t of A.texts) { if (!frozen) { t.t -= dt; t.y -= 26 * dt; } }
    A.texts = A.texts.filter((t) => t.t > 0);
    draw(c);
    A.raf = requestAnimationFrame(frame);
  }

  function draw(c) {
    const g = A.dom.g;
    g.imageSmoothingEnabled = false;
    g.setTransform(1, 0, 0, 1, 0, 0);
    try { if (c) c.render(g); } catch (err) { console.warn('arcade render failed', err); }
    g.setTransform(1, 0, 0, 1, 0, 0);
    for (const t of A.texts) {
      g.globalAlpha = clamp(t.t / 0.5, 0, 1);
      txt(g, t.text, t.x, t.y, { size: 15, color: t.color, align: 'center', bold: true, outline: true });
    }
    g.globalAlpha = 1;
    if (A.paused) {
      g.fillStyle = 'rgba(20,14,8,0.35)';
      g.fillRect(0, 0, CANVAS_W, CANVAS_H);
      txt(g, '已暂停', CANVAS_W / 2, CANVAS_H / 2, { size: 22, color: '#FFF3D6', align: 'center', bold: true, outline: true });
    }
  }
  // ---------- the HUD, header, dock and almanac ----------

  function metricText(m, c) {
    const info = c && c.hud ? c.hud() : {};
    return info.metric || '';
  }

  function renderChrome(force) {
    if (!A.dom) return;
    const c = cart();
    const info = (c && c.hud && c.hud()) || {};
    const sv = MereState.get();
    const p = info.power;
    const restart = info.restart;
    const hud = html`<button type="button" class="arc-back" data-arc="close">‹ 厨房</button><span class="arc-metric">${metricText(A.mode, c)}</span><div class="arc-tabs" role="tablist">${MODES.map(([id, label]) => html`<button type="button" class="arc-tab" role="tab" data-arc="mode:${id}" aria-pressed="${id === A.mode ? 'true' : 'false'}">${label}</button>`)}</div><span class="arc-extra">${info.extras || ''}</span><span class="arc-coins" title="mere铜币">${sv.coins}</span>${p ? html`<button type="button" class="arc-power${p.armed ? ' is-armed' : ''}" data-arc="powerup" title="${p.tip}">${p.text}</button>` : ''}<button type="button" class="arc-tool${A.almanac ? ' is-on' : ''}" data-arc="almanac">图鉴</button><button type="button" class="arc-tool" data-arc="split">${A.split ? '全屏' : '分屏'}</button>${restart ? html`<button type="button" class="arc-tool" data-arc="restart">${restart.label}</button>` : ''}<button type="button" class="arc-tool" data-arc="mute">${sv.muted ? '静音' : '音效'}</button>`;
    const text = String(hud);
    if (force || text !== A.hudText) { A.hudText = text; A.dom.hud.innerHTML = hud; }
    const head = c && c.getHeaderHtml ? html`${c.getHeaderHtml()}` : html``;
    if (String(head) !== A.headText) { A.headText = String(head); A.dom.head.innerHTML = head; }
    const dock = c && c.getDockHtml ? html`${c.getDockHtml()}` : html``;
    if (String(dock) !== A.dockText) { A.dockText = String(dock); A.dom.dock.innerHTML = dock; }
    A.dom.root.dataset.mode = A.mode;
    if (A.almanac && force) renderAlmanac();
  }

  function renderAlmanac() {
    const sv = MereState.get();
    const caught = FISH.filter((f) => sv.fishAlmanac[f.id]).length;
    const rec = [
      ['今日收成', `${sv.realHarvestToday} 单`], ['协作空投', `${sv.workDropCount} 次`], ['下100层', `最深第 ${sv.bestShaftFloor} 层`],
      ['跳箱子', `最高 ${sv.bestJumpScore} 分`], ['俄罗斯方块', `${sv.bestBlocksScore} 分 · ${sv.bestBlocksLines} 行`],
      ['厨房 / 锻造', `${sv.dishesServed} 菜 · ${sv.forgedCount} 件`],
    ];
    const fish = FISH.map((f) => {
      const e = sv.fishAlmanac[f.id];
      return html`<li class="arc-tile${e ? '' : ' is-dim'}" style="--c:${f.color}"><b>${f.name}</b><span>${e ? `${e.count} 条 · ${e.maxCm} cm` : f.rarity}</span></li>`;
    });
    const gems = GEMS.map((g) => {
      const n = sv.gemAlmanac[g.id];
      return html`<li class="arc-tile${n ? '' : ' is-dim'}" style="--c:${g.color}"><b>${g.name}</b><span>${n ? `${n} 块` : '未发掘'}</span></li>`;
    });
    A.dom.almanac.innerHTML = html`<div class="arc-card arc-almanac-card"><h3 class="arc-card-title">mere图鉴</h3><h4>工作与街机纪录</h4><dl class="arc-stats arc-records">${rec.map(([k, v]) => html`<div><dt>${k}</dt><dd>${v}</dd></div>`)}</dl><h4>溪畔鱼类（${caught}/${FISH.length}）</h4><ul class="arc-tiles">${fish}</ul><h4>矿洞奇珍（第 ${sv.deepestFloor} 层）</h4><ul class="arc-tiles">${gems}</ul><div class="arc-card-actions"><button type="button" class="arc-btn is-warn" data-arc="reset-save">${A.confirmReset ? '再点确认清空' : '清空存档'}</button><button type="button" class="arc-btn is-primary" data-arc="close-almanac">继续玩 (Esc)</button></div></div>`;
  }

  function setAlmanac(on) {
    A.almanac = !!on;
    A.confirmReset = false;
    A.press = false;
    if (!A.dom) return;
    A.dom.almanac.hidden = !A.almanac;
    if (A.almanac) renderAlmanac(); else A.dom.almanac.textContent = '';
    renderChrome(true);
  }

  function resetSave() {
    if (!A.confirmReset) { A.confirmReset = true; renderAlmanac(); return; }
    MereState.resetAll();
    MereAudio.play('trash');
    A.confirmReset = false;
    setAlmanac(true);
    showToast('街机本地存档已清空');
  }

  // ---------- input ----------

  const routable = () => A.open && !A.paused && !A.almanac && !A.overlay;
  function toGame(member, ...args) {
    const c = cart();
    if (!c || typeof c[member] !== 'function') return undefined;
    try { return c[member](...args); } catch (err) { console.warn('arcade input failed', err); return undefined; }
  }

  function wireInput(el) {
    const cv = A.dom.canvas;
    // The canvas is fitted into its box (object-fit: contain): map through the drawn area.
    const pos = (e) => {
      const r = cv.getBoundingClientRect();
      const k = Math.min((r.width || CANVAS_W) / CANVAS_W, (r.height || CANVAS_H) / CANVAS_H) || 1;
      const ox = r.left + (r.width - CANVAS_W * k) / 2;
      const oy = r.top + (r.height - CANVAS_H * k) / 2;
      return [(e.clientX - ox) / k, (e.clientY - oy) / k];
    };
    cv.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || !routable()) return;
      A.press = true;
      toGame('onPointerDown', ...pos(e));
      renderChrome(false);
    });
    doc.addEventListener('pointermove', (e) => { if (A.press && A.open) toGame('handleMove', ...pos(e)); });
    doc.addEventListener('pointerup', (e) => {
      if (!A.press) return;
      A.press = false;
      if (A.open) { toGame('onPointerUp', ...pos(e)); renderChrome(false); }
    });
    cv.addEventListener('mousemove', (e) => { if (!e.buttons && routable()) toGame('handleMove', ...pos(e)); });
    cv.addEventListener('mouseleave', () => { if (routable()) toGame('handleMove', -100, -100); });
    cv.addEventListener('click', (e) => { if (routable()) { toGame('handleClick', ...pos(e)); renderChrome(false); } });
    cv.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      if (routable()) { toGame('handleRightClick', ...pos(e)); renderChrome(false); }
    });
    el.addEventListener('click', onRootClick);
  }

  const GAME_ACTS = [['shaftAct', 'shaft'], ['jumpAct', 'jump'], ['blocksAct', 'blocks'], ['kitchenAct', 'kitchen'], ['fishAct', 'fishing'], ['mineAct', 'mining'], ['forgeAct', 'forge'], ['campAct', 'camp']];
  const ARC_ACTIONS = {
    close: () => close(),
    split: () => {
      if (A.paused) { A.paused = false; A.receipt = null; resumeQuiet(); return; }
      A.split = !A.split;
      layout();
    },
    restart: () => { const c = cart(); const info = c && c.hud && c.hud(); if (info && info.restart) toGame('handleAction', info.restart.action); },
    mute: () => MereState.setMuted(!MereState.get().muted),
    almanac: () => setAlmanac(!A.almanac),
    'close-almanac': () => setAlmanac(false),
    'reset-save': resetSave,
    powerup: () => { if (!A.paused && !A.almanac) toGame('powerup'); },
    resume: () => resume(),
    'jump-agent': () => { const r = A.receipt; if (r && typeof A.cbs.onJump === 'function') A.cbs.onJump(r.sessionId); },
    'accept-agent': () => { const r = A.receipt; if (r && typeof A.cbs.onAccept === 'function') A.cbs.onAccept(r.sessionId); },
  };
  // The split button while paused resumes without the resume sound.
  function resumeQuiet() {
    if (A.memo && A.memo.to === A.mode) A.memo = null;
    layout();
    renderReceipt();
    toGame('onResumeFromFreeze');
    renderChrome(true);
    tell();
  }

  function onRootClick(e) {
    const t = e.target && e.target.closest ? e.target.closest('[data-arc], [data-switch-mode], [data-shaft-act], [data-jump-act], [data-blocks-act], [data-kitchen-act], [data-fish-act], [data-mine-act], [data-forge-act], [data-camp-act]') : null;
    if (!t || !A.open) return;
    const d = t.dataset;
    if (t.tagName === 'BUTTON') t.blur();
    if (d.arc) {
      if (d.arc.startsWith('mode:')) switchMode(d.arc.slice(5));
      else if (hasOwn(ARC_ACTIONS, d.arc)) ARC_ACTIONS[d.arc]();
    } else if (d.switchMode) switchMode(d.switchMode);
    else {
      for (const [key, m] of GAME_ACTS) {
        if (d[key] === undefined || !A.carts[m]) continue;
        try { A.carts[m].handleAction(d[key]); } catch (err) { console.warn('arcade action failed', err); }
        break;
      }
    }
    if (A.open) renderChrome(true);
  }

  function ignoredKey(e) {
    if (!A.open || e.metaKey || e.ctrlKey || e.altKey) return true;
    const t = e.target;
    if (!t || !t.closest) return false;
    if (t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName)) return true;
    return !!t.closest('.wk-book, [role="dialog"], dialog, .modal-backdrop');
  }
  function onKeyDown(e) {
    if (ignoredKey(e)) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      if (A.almanac) setAlmanac(false);
      else if (A.paused) resume();
      else close();
      return;
    }
    if (A.paused || A.almanac) return;
    if (toGame('handleKeyDown', e)) { e.preventDefault(); renderChrome(false); }
  }
  function onKeyUp(e) {
    if (ignoredKey(e) || A.paused || A.almanac) return;
    if (toGame('handleKeyUp', e)) { e.preventDefault(); renderChrome(false); }
  }
  doc.addEventListener('keydown', onKeyDown);
  doc.addEventListener('keyup', onKeyUp);

  // ---------- the public arcade ----------

  const Arcade = {
    init(callbacks) { A.cbs = callbacks && typeof callbacks === 'object' ? callbacks : {}; },
    isOpen: () => A.open,
    open,
    close,
    stop: close,
    // (kind, session, animal), or one object { kind, session, animal }.
    onAgentEvent(kind, session, animal) {
      if (kind && typeof kind === 'object') onAgentEvent(kind.kind, kind.session, kind.animal);
      else onAgentEvent(kind, session, animal);
    },
    onAccepted,
    badge() {
      const c = cart();
      const info = (A.carts && c && c.hud && c.hud()) || {};
      return badgeText({
        pendingDrops: MereState.get().pendingDrops,
        undelivered: !!(A.memo && A.memo.to === null),
        armed: !!(info.power && info.power.armed && TAKES_DROPS.includes(A.mode)),
        opened: A.opened,
      });
    },
  };
  MereState.onChange(() => { if (A.open) renderChrome(false); });

  // ---------- drawing helpers ----------

  function txt(g, s, x, y, o = {}) {
    g.font = `${o.bold ? '700 ' : ''}${o.size || 13}px ${o.font || 'system-ui, "PingFang SC", "Noto Sans CJK SC", sans-serif'}`;
    g.textAlign = o.align || 'left';
    g.textBaseline = o.baseline || 'middle';
    if (o.outline) {
      g.lineWidth = 3;
      g.strokeStyle = 'rgba(30,18,8,0.85)';
      g.strokeText(String(s), x, y);
    }
    g.fillStyle = o.color || '#FFF3D6';
    g.fillText(String(s), x, y);
  }
  function rect(g, x, y, w, h, fill) { g.fillStyle = fill; g.fillRect(Math.round(x), Math.round(y), Math.round(w), Math.round(h)); }
  function rrect(g, x, y, w, h, r, fill, stroke) {
    g.beginPath();
    if (g.roundRect) g.roundRect(x, y, w, h, r); else g.rect(x, y, w, h);
    if (fill) { g.fillStyle = fill; g.fill(); }
    if (stroke) { g.strokeStyle = stroke; g.lineWidth = 2; g.stroke(); }
  }
  function circle(g, x, y, r, fill, stroke) {
    g.beginPath();
    g.arc(x, y, Math.max(0, r), 0, Math.PI * 2);
    if (fill) { g.fillStyle = fill; g.fill(); }
    if (stroke) { g.strokeStyle = stroke; g.lineWidth = 2; g.stroke(); }
  }
  function panel(g, x, y, w, h, title) {
    rrect(g, x, y, w, h, 8, 'rgba(40,26,14,0.78)', 'rgba(226,175,60,0.55)');
    if (title) txt(g, title, x + 10, y + 14, { size: 12, color: '#E9C98B', bold: true });
  }
  // The player's character (the mascot picture, or a small figure), with the chef's hat once bought.
  function drawPlayer(g, x, y, size, face) {
    const img = images.player;
    g.save();
    g.translate(x, y);
    if (face < 0) g.scale(-1, 1);
    if (img) g.drawImage(img, -size / 2, -size, size, size);
    else {
      rect(g, -size * 0.3, -size * 0.75, size * 0.6, size * 0.6, '#E8C07A');
      rect(g, -size * 0.35, -size * 0.95, size * 0.7, size * 0.22, '#C84B24');
      rect(g, -size * 0.3, -size * 0.18, size * 0.6, size * 0.18, '#5E3A20');
    }
    if (MereState.get().decor.chefHat) {
      rect(g, -size * 0.22, -size * 1.12, size * 0.44, size * 0.2, '#F4C244');
      rect(g, -size * 0.28, -size * 0.96, size * 0.56, size * 0.08, '#D89A1E');
    }
    g.restore();
  }
  const ANIMAL_COLORS = ['#F5F0E6', '#E0A050', '#8C8C8C', '#E8B27A', '#FFFFFF', '#A0703E'];
  // One of the six workshop animals: its sheet frame when the sheet loaded, else a small drawn head.
  function drawAnimal(g, i, x, y, s, frame, face) {
    const sheet = images.animals;
    g.save();
    g.translate(x, y);
    if (face < 0) g.scale(-1, 1);
    if (sheet) {
      const row = 8 * 6 + i;
      g.drawImage(sheet, frame * 50, row * 54, 50, 54, -25 * s, -54 * s, 50 * s, 54 * s);
    } else {
      const c = ANIMAL_COLORS[i % 6];
      const ear = i === 0 ? [[-9, -40, 5, 16], [4, -40, 5, 16]] : i === 4 || i === 5 ? [[-13, -34, 8, 8], [5, -34, 8, 8]] : [[-13, -36, 7, 9], [6, -36, 7, 9]];
      g.scale(s, s);
      for (const [ex, ey, ew, eh] of ear) rect(g, ex, ey, ew, eh, i === 4 ? '#222' : c);
      rect(g, -14, -30, 28, 22, c);
      rect(g, -12, -8, 24, 8, c);
      if (i === 4) { rect(g, -10, -24, 7, 7, '#222'); rect(g, 3, -24, 7, 7, '#222'); }
      if (i === 2) rect(g, -14, -24, 28, 6, '#444');
      rect(g, -7, -22, 3, 3, '#1A1008');
      rect(g, 4, -22, 3, 3, '#1A1008');
      rect(g, -2, -16, 4, 3, '#7A3A2A');
    }
    g.restore();
  }
  function bubble(g, text, x, y) {
    g.font = '700 12px system-ui, "PingFang SC", sans-serif';
    const w = Math.max(40, g.measureText(text).width + 16);
    rrect(g, x - w / 2, y - 24, w, 22, 8, '#FFF8E8', '#8A6A45');
    txt(g, text, x, y - 13, { size: 12, color: '#3A2614', align: 'center', bold: true });
  }
  const pill = (label, value, hot) => html`<span class="arc-pill${hot ? ' is-hot' : ''}"><i>${label}</i><b>${value}</b></span>`;
  // ---------- cartridges ----------

  function cartridgeOf(id, create, view) {
    return () => {
      const c = { id, game: null, host: null };
      c.init = (h) => {
        c.host = h;
        c.game = create({ rng: Math.random, save: MereState, fx: fxFor(id), audio: MereAudio, isActive: () => A.open && A.mode === id });
      };
      c.enter = () => { if (c.game.enter) c.game.enter(); };
      c.leave = () => { if (c.game.leave) c.game.leave(); };
      c.onResumeFromFreeze = () => { if (c.game.resume) c.game.resume(); };
      c.update = (dt) => c.game.update(dt);
      c.render = (g) => view.render(g, c.game);
      c.handleClick = (x, y) => { if (c.game.click) c.game.click(x, y); };
      c.handleRightClick = (x, y) => { if (c.game.rightClick) c.game.rightClick(x, y); };
      c.handleMove = (x, y) => { if (c.game.move) c.game.move(x, y); else if (c.game.pointerMove) c.game.pointerMove(x, y); };
      c.onPointerDown = (x, y) => { if (c.game.pointerDown) c.game.pointerDown(x, y); };
      c.onPointerUp = (x, y) => { if (c.game.pointerUp) c.game.pointerUp(x, y); };
      c.handleKeyDown = (e) => !!(c.game.key && c.game.key(String(e.key), true));
      c.handleKeyUp = (e) => !!(c.game.key && c.game.key(String(e.key), false));
      c.handleAction = (a) => { if (c.game.action) c.game.action(String(a)); };
      c.getHeaderHtml = () => view.header(c.game);
      c.getDockHtml = () => view.dock(c.game);
      c.hud = () => view.hud(c.game);
      c.powerup = () => { if (view.powerup) view.powerup(c.game); };
      if (view.drop) c.receiveWorkDrop = (d) => view.drop(c.game, d);
      if (id === 'shaft') c.getPowerupCharges = () => c.game.s.charges;
      if (id === 'blocks') c.getCharges = () => c.game.s.bombs;
      return c;
    };
  }
  const keyTag = (k) => html`<kbd>${k}</kbd>`;
  const restartBtn = (act, value, label) => html`<button type="button" class="arc-btn"${attrs({ [ACT_ATTR[act]]: value })}>${label}</button>`;

  // ---------- down the shaft ----------

  const SHAFT_LEDGE_COLORS = { solid: '#8A5A32', spring: '#3C8C47', fragile: '#B08A5A', conveyorL: '#5A6A8A', conveyorR: '#5A6A8A', spike: '#7A3030', cloud: '#F4F4F4' };
  const SHAFT_VIEW = {
    hud(game) {
      const s = game.s;
      const p = s.para;
      const q = s.charges;
      const text = p > 0 && q > 0 ? `伞 ${p}·罩 ${q}` : p > 0 ? `伞 ${p}` : q > 0 ? `罩 ${q}` : '伞 0';
      return {
        metric: `${s.floor} 层`,
        power: { text, armed: p > 0 || q > 0 || s.shield > 0, tip: q > 0 ? '点击或按 R 开启 5 秒金罩' : '完工送护羽安全伞 + 6 秒金罩' },
        restart: { label: '重开', action: 'restart' },
      };
    },
    powerup(game) { if (game.s.phase === 'playing') game.shield(); else game.action('shield'); },
    drop(game, d) { game.workDrop(d); },
    header(game) {
      const s = game.s;
      return html`<b class="arc-title">下100层</b>${pill('', `${s.floor}F`)}${pill('', `生命 ${s.lives}/5`, s.lives <= 1 || s.shield > 0)}${pill('', `伞 ${s.para}`, s.para > 0)}${pill('', `最高 ${game.best()}`)}`;
    },
    dock(game) {
      const s = game.s;
      const shield = s.shield > 0 ? html`<span class="arc-tag arc-tone-gold">金罩 ${Math.ceil(s.shield)}s</span>` : s.charges > 0 ? restartBtn('shaft', 'shield', `金罩 (R) ×${s.charges}`) : '';
      return html`<span class="arc-help">${keyTag('←')}${keyTag('→')} 移动</span>${shield}${s.phase === 'ready' ? restartBtn('shaft', 'start', '开始') : restartBtn('shaft', 'restart', '重开')}`;
    },
    render(g, game) {
      const s = game.s;
      const zone = s.floor >= 100 ? ['#3A2A0A', '#6A4A12'] : s.floor >= 50 ? ['#241A3A', '#3E2C5E'] : s.floor >= 20 ? ['#12303A', '#1E4A54'] : ['#2A1C10', '#4A321C'];
      g.save();
      if (s.shake > 0) g.translate((Math.random() - 0.5) * 8, (Math.random() - 0.5) * 8);
      const grad = g.createLinearGradient(0, 0, 0, CANVAS_H);
      grad.addColorStop(0, zone[0]);
      grad.addColorStop(1, zone[1]);
      g.fillStyle = grad;
      g.fillRect(SHAFT.left, 0, SHAFT.width, CANVAS_H);
      // rock strata scrolling with the shaft
      for (let i = 0; i < 9; i++) {
        const y = ((i * 57 - s.scroll * 0.6) % 460 + 460) % 460 - 20;
        rect(g, SHAFT.left + ((i * 97) % 420), y, 30 + (i % 3) * 14, 3, 'rgba(255,255,255,0.05)');
      }
      for (const l of s.ledges) {
        if (l.broken && l.type !== 'cloud') continue;
        const x = l.x - l.w / 2;
        const sq = l.squash > 0 ? 2 : 0;
        if (l.type === 'cloud') {
          g.globalAlpha = clamp(l.life / 1.2, 0.3, 1);
          for (let k = 0; k < 5; k++) circle(g, x + 14 + k * 28, l.y + 6, 12, '#FAFAFA');
          g.globalAlpha = 1;
          continue;
        }
        rect(g, x, l.y + sq, l.w, SHAFT.ledgeH - sq, SHAFT_LEDGE_COLORS[l.type]);
        rect(g, x, l.y + SHAFT.ledgeH - 3, l.w, 3, 'rgba(0,0,0,0.3)');
        if (l.type === 'solid' && !l.healed) rect(g, x, l.y + sq, l.w, 4, '#7FD46B');
        if (l.type === 'spring') for (let k = 6; k < l.w - 6; k += 12) rect(g, x + k, l.y - 5 + sq, 6, 5, '#D8E8A0');
        if (l.type === 'fragile') { g.strokeStyle = '#5A3A1A'; g.lineWidth = 2; g.beginPath(); g.moveTo(x + l.w * 0.3, l.y); g.lineTo(x + l.w * 0.4, l.y + 14); g.moveTo(x + l.w * 0.7, l.y); g.lineTo(x + l.w * 0.6, l.y + 14); g.stroke(); if (l.cracking) rect(g, x, l.y, l.w, SHAFT.ledgeH, 'rgba(255,80,40,0.35)'); }
        if (l.type === 'conveyorL' || l.type === 'conveyorR') for (let k = 10; k < l.w - 6; k += 20) txt(g, l.type === 'conveyorL' ? '‹' : '›', x + k, l.y + 7, { size: 14, color: '#CFE0FF', bold: true });
        if (l.type === 'spike') for (let k = 0; k < l.w; k += 10) { g.fillStyle = '#D8D0C8'; g.beginPath(); g.moveTo(x + k, l.y); g.lineTo(x + k + 5, l.y - 9); g.lineTo(x + k + 10, l.y); g.fill(); }
      }
      // the player
      const p = s.player;
      if (s.invuln > 0 && Math.floor(s.time * 16) % 2) g.globalAlpha = 0.5;
      drawPlayer(g, p.x, p.y, 40, s.keys.left ? -1 : 1);
      g.globalAlpha = 1;
      if (s.shield > 0) circle(g, p.x, p.y - 18, 26, null, '#F4C244');
      if (s.rescue) { rect(g, p.x - 22, p.y - 70, 44, 6, '#F28482'); g.strokeStyle = '#FFF'; g.beginPath(); g.moveTo(p.x - 20, p.y - 64); g.lineTo(p.x, p.y - 36); g.lineTo(p.x + 20, p.y - 64); g.stroke(); }
      // ceiling spikes
      rect(g, SHAFT.left, 0, SHAFT.width, 8, '#3A3030');
      g.fillStyle = '#C8C0B8';
      for (let x = SHAFT.left; x < SHAFT.right; x += 16) { g.beginPath(); g.moveTo(x, 8); g.lineTo(x + 8, SHAFT.ceiling); g.lineTo(x + 16, 8); g.fill(); }
      g.restore();
      // walls and side panels
      rect(g, 0, 0, SHAFT.left, CANVAS_H, '#1E140C');
      rect(g, SHAFT.right, 0, CANVAS_W - SHAFT.right, CANVAS_H, '#1E140C');
      rect(g, SHAFT.left - 4, 0, 4, CANVAS_H, '#6B4423');
      rect(g, SHAFT.right, 0, 4, CANVAS_H, '#6B4423');
      txt(g, `${s.floor}F`, 44, 34, { size: 20, bold: true, align: 'center', color: '#FFE29A' });
      txt(g, s.floor >= 100 ? '无尽' : `第 ${s.floor} 层`, 44, 58, { size: 11, align: 'center', color: '#E9C98B' });
      for (let i = 0; i < SHAFT.lives; i++) rect(g, 16 + (i % 3) * 20, 82 + Math.floor(i / 3) * 18, 14, 12, i < s.lives ? '#E0533A' : '#4A3A30');
      txt(g, `伞 ${s.para}`, 44, 136, { size: 13, align: 'center', bold: true, color: s.para ? '#F28482' : '#8A7A6A' });
      rrect(g, ...SHAFT_PLAQUE, 6, s.shield > 0 ? 'rgba(244,194,68,0.35)' : 'rgba(255,255,255,0.06)', '#F4C244');
      txt(g, s.shield > 0 ? `${s.shield.toFixed(1)}s` : `罩 ${s.charges}`, 44, 176, { size: 13, align: 'center', bold: true, color: '#F4C244' });
      txt(g, '最高', 616, 30, { size: 11, align: 'center', color: '#E9C98B' });
      txt(g, `${game.best()}F`, 616, 50, { size: 16, bold: true, align: 'center', color: '#FFE29A' });
      const hop = s.cheer > 0 ? Math.abs(Math.sin(s.time * 10)) * 8 : 0;
      drawAnimal(g, 1, 616, 140 - hop, 0.9, s.cheer > 0 ? 5 : 0, -1);
      if (s.bubble || s.cheer > 0) bubble(g, s.cheer > 0 ? '好样的!' : s.bubble, 612, 84);
      txt(g, '铜币', 616, 176, { size: 11, align: 'center', color: '#E9C98B' });
      txt(g, `+${s.coins}`, 616, 196, { size: 15, bold: true, align: 'center', color: '#F4C244' });
      if (s.floor <= 2 && s.phase !== 'ended') { g.globalAlpha = clamp(1 - s.scroll / 128, 0, 1); txt(g, '← → 移动', 330, 220, { size: 18, bold: true, align: 'center', outline: true }); g.globalAlpha = 1; }
      if (s.phase === 'ready') txt(g, '按 ← → 、空格或点击画布开始', 330, 120, { size: 16, bold: true, align: 'center', outline: true, color: '#FFE29A' });
      if (s.grace > 0) txt(g, `准备接手 ${Math.ceil(s.grace)}`, 330, 160, { size: 20, bold: true, align: 'center', outline: true, color: '#FFE29A' });
      if (s.flash > 0) { g.fillStyle = `rgba(224,60,40,${s.flash})`; g.fillRect(0, 0, CANVAS_W, CANVAS_H); }
    },
  };

  // ---------- pillar jump ----------

  const JUMP_VIEW = {
    hud(game) {
      const s = game.s;
      return {
        metric: `${s.score} 分`,
        power: { text: s.aims > 0 ? `瞄 ${s.aims}` : `云 ${s.clouds}`, armed: s.aims > 0 || s.clouds > 0, tip: '完工送 3 跳瞄准器 + 救生云' },
        restart: { label: '重开', action: 'restart' },
      };
    },
    powerup() { showToast('蓄力自动瞄准 · 失足自动云托'); },
    drop(game, d) { game.workDrop(d); },
    header(game) {
      const s = game.s;
      const drop = s.aims > 0 || s.clouds > 0 ? pill('空投', `瞄准×${s.aims} · 云×${s.clouds}`, true) : pill('最高', String(game.best()));
      return html`<b class="arc-title">跃木桩 · 跳箱子</b><small class="arc-sub">单键蓄力跳桩 · 靶心连击翻倍 · 完工空投瞄准镜与救生云</small>${pill('得分', String(s.score))}${pill('跳数', String(s.jumps))}${pill('靶心连击', `x${s.streak}`, s.streak >= 2)}${drop}`;
    },
    dock(game) {
      const s = game.s;
      return html`<span class="arc-help">${keyTag('空格')} 或 <em>长按画布</em> 蓄力，松开起跳 · 八音盒停 0.9 秒领 +15 铜币</span>${s.aims > 0 ? html`<span class="arc-tag arc-tone-gold">抛物线瞄准器 ×${s.aims}</span>` : ''}${s.clouds > 0 ? html`<span class="arc-tag arc-tone-good">救生云 ×${s.clouds}</span>` : ''}${restartBtn('jump', 'restart', '重新起跳')}`;
    },
    render(g, game) {
      const s = game.s;
      const warm = clamp(s.jumps / 40, 0, 1);
      const sky = g.createLinearGradient(0, 0, 0, CANVAS_H);
      sky.addColorStop(0, `rgb(${Math.round(120 + 110 * warm)},${Math.round(180 - 40 * warm)},${Math.round(220 - 90 * warm)})`);
      sky.addColorStop(1, '#F8E4B8');
      g.fillStyle = sky;
      g.fillRect(0, 0, CANVAS_W, CANVAS_H);
      for (let i = 0; i < 4; i++) {
        const cx = ((i * 190 - s.t * (4.5 + i * 0.9) - s.cam * 0.1) % 800 + 800) % 800 - 80;
        for (let k = 0; k < 3; k++) circle(g, cx + k * 22, 60 + i * 26, 14, 'rgba(255,255,255,0.8)');
      }
      g.fillStyle = '#8CB86A';
      g.beginPath();
      g.moveTo(0, 330);
      for (let x = 0; x <= CANVAS_W; x += 30) g.lineTo(x, 320 - 22 * Math.sin((x + s.cam * 0.3) / 90));
      g.lineTo(CANVAS_W, CANVAS_H);
      g.lineTo(0, CANVAS_H);
      g.fill();
      rect(g, 0, 380, CANVAS_W, 40, '#4E7A3A');
      g.save();
      g.translate(-Math.round(s.cam), 0);
      for (const p of s.posts) {
        const x = p.x - p.width / 2;
        if (x - s.cam > CANVAS_W + 40 || x + p.width - s.cam < -40) continue;
        const col = p.kind === 'stone' ? '#8A8A8A' : p.kind === 'moving' ? '#5A8AB0' : p.kind === 'music' ? '#B06FC0' : p.kind === 'spring' ? '#4B9C4E' : '#9A6A3A';
        rect(g, x, p.top, p.width, CANVAS_H - p.top, col);
        rect(g, x, p.top, p.width, 8, 'rgba(255,255,255,0.28)');
        rect(g, x + p.width / 2 - 6, p.top, 12, 3, '#FFE29A');
        if (p.kind === 'music') txt(g, p.claimed ? '♪' : '♫', p.x, p.top + 24, { size: 18, bold: true, align: 'center', color: '#FFF3D6' });
        if (p.kind === 'spring') for (let k = 0; k < 3; k++) rect(g, x + 8, p.top + 12 + k * 8, p.width - 16, 3, '#D8E8A0');
        if (p.narrow) txt(g, '×2', p.x, p.top + 22, { size: 12, bold: true, align: 'center', color: '#FFE29A' });
      }
      if (s.state === 'charging' && s.aims > 0) {
        const c = s.posts[s.cur];
        const next = s.posts[s.cur + 1];
        const plan = jumpPlan(s.charge, c, next, s.x, s.t);
        const color = plan.bullseye ? '#4BD46B' : plan.target === 'next' ? '#F4C244' : '#F08A3A';
        const endY = plan.target === 'back' ? c.top : next.top;
        for (let k = 1; k <= 15; k++) {
          const u = k / 15;
          circle(g, s.x + (plan.landX - s.x) * u, c.top + (endY - c.top) * u - 4 * u * (1 - u) * plan.arc - 12, 2.5, color);
        }
        circle(g, plan.landX, endY, 9, null, color);
        if (plan.bullseye) txt(g, '正中!', plan.landX, endY - 22, { size: 13, bold: true, align: 'center', color, outline: true });
      }
      if (s.state === 'cloud_rescue') for (let k = 0; k < 3; k++) circle(g, s.x - 18 + k * 18, s.y + 6, 11, '#FAFAFA');
      g.save();
      g.translate(s.x, s.y);
      if (s.state === 'falling') g.rotate(s.spin);
      const squash = s.state === 'charging' ? 1 - s.charge * 0.25 : 1;
      g.scale(1, squash);
      drawPlayer(g, 0, 0, 40, 1);
      g.restore();
      g.restore();
      if (s.state === 'charging') {
        rrect(g, 230, 392, 200, 14, 7, 'rgba(0,0,0,0.35)');
        rrect(g, 230, 392, 200 * s.charge, 14, 7, '#F4C244');
      }
      if (!s.jumps && s.state === 'idle') txt(g, '按住空格跳', 330, 110, { size: 18, bold: true, align: 'center', outline: true });
      if (s.hintT > 0) txt(g, s.hint, 330, 140, { size: 16, bold: true, align: 'center', outline: true, color: '#FFE29A' });
      if (s.taken > 0) txt(g, '已接手', 330, 140, { size: 18, bold: true, align: 'center', outline: true, color: '#FFE29A' });
      if (s.banner > 0) { rrect(g, 190, 16, 280, 30, 10, 'rgba(176,111,8,0.9)'); txt(g, '空投 · 瞄准×3 + 救生云', 330, 31, { size: 15, bold: true, align: 'center' }); }
    },
  };
  // ---------- falling blocks ----------

  function shade(hex, k) {
    const n = parseInt(hex.slice(1), 16);
    const f = (v) => clamp(Math.round(k > 0 ? v + (255 - v) * k : v * (1 + k)), 0, 255);
    return `rgb(${f(n >> 16)},${f((n >> 8) & 255)},${f(n & 255)})`;
  }
  function blockCell(g, x, y, size, type, golden, ghost) {
    const base = golden ? PIECE_COLORS.golden : PIECE_COLORS[type];
    if (ghost) { g.globalAlpha = 0.28; rect(g, x + 1, y + 1, size - 2, size - 2, base); g.globalAlpha = 1; return; }
    rect(g, x, y, size, size, shade(base, -0.35));
    rect(g, x + 1, y + 1, size - 2, size - 2, base);
    rect(g, x + 1, y + 1, size - 2, 3, shade(base, 0.35));
    if (golden) rect(g, x + size / 2 - 2, y + size / 2 - 2, 4, 4, '#FFF6C8');
  }
  function miniPiece(g, item, cx, cy, size) {
    if (!item) return;
    const cells = PIECES[item.t][0];
    const xs = cells.map((c) => c[0]);
    const ys = cells.map((c) => c[1]);
    const w = (Math.max(...xs) - Math.min(...xs) + 1) * size;
    const h = (Math.max(...ys) - Math.min(...ys) + 1) * size;
    for (const [x, y] of cells) blockCell(g, cx - w / 2 + (x - Math.min(...xs)) * size, cy - h / 2 + (y - Math.min(...ys)) * size, size, item.t, item.g);
  }
  const BLOCKS_VIEW = {
    hud(game) {
      const s = game.s;
      return { metric: `${s.score} 分`, power: { text: `雷 ${s.bombs}`, armed: s.bombs > 0, tip: s.bombs > 0 ? '点击或按 R 引爆清底 3 行雷' : '完工送清底 3 行雷 + 金长条' }, restart: { label: '重开', action: 'restart' } };
    },
    powerup(game) { game.bomb(); },
    drop(game, d) { game.workDrop(d, A.paused || A.almanac); },
    header(game) {
      const s = game.s;
      return html`<b class="arc-title">俄罗斯方块</b>${pill('', `Lv.${s.level}`)}${pill('分数', String(s.score))}${pill('消行', String(s.lines))}${pill('', `清底雷 ${s.bombs}/3`, s.bombs > 0)}`;
    },
    dock(game) {
      const s = game.s;
      const b = (act, label) => restartBtn('blocks', act, label);
      return html`<span class="arc-help">${keyTag('←')}${keyTag('→')} 移动 ${keyTag('↑')} 旋转 ${keyTag('空格')} 硬降 ${keyTag('C')} 暂存</span>${b('left', '←')}${b('rotate', '旋转')}${b('right', '→')}${b('drop', '硬降')}${b('hold', '暂存')}${b('bomb', s.bombs > 0 ? `清底雷 x${s.bombs} (R)` : '清底雷 0/3')}${b('restart', '重开')}`;
    },
    render(g, game) {
      const s = game.s;
      const th = BLOCK_THEMES[Math.min(BLOCK_THEMES.length, s.level) - 1];
      rect(g, 0, 0, CANVAS_W, CANVAS_H, th.bg);
      const sky = g.createLinearGradient(0, 0, 0, 120);
      sky.addColorStop(0, th.sky);
      sky.addColorStop(1, th.bg);
      g.fillStyle = sky;
      g.fillRect(0, 0, CANVAS_W, 120);
      const C = BLOCKS.cell;
      const wx = BLOCKS.left;
      const wy = BLOCKS.top;
      const vis = BLOCKS.rows - BLOCKS.hidden;
      const blink = s.warn && Math.floor(performance.now() / 250) % 2;
      rect(g, wx - 6, wy - 6, BLOCKS.cols * C + 12, vis * C + 12, blink ? '#E0533A' : th.rim);
      rect(g, wx, wy, BLOCKS.cols * C, vis * C, th.well);
      for (let x = 1; x < BLOCKS.cols; x++) rect(g, wx + x * C, wy, 1, vis * C, 'rgba(255,255,255,0.04)');
      const clearing = s.clear ? new Set(s.clear.rows) : null;
      for (let y = BLOCKS.hidden; y < BLOCKS.rows; y++) {
        for (let x = 0; x < BLOCKS.cols; x++) {
          const c = s.board[y][x];
          if (c) blockCell(g, wx + x * C, wy + (y - BLOCKS.hidden) * C, C, c.t, c.g);
        }
        if (clearing && clearing.has(y)) {
          g.globalAlpha = 0.5 + 0.5 * Math.sin(performance.now() / 40);
          rect(g, wx, wy + (y - BLOCKS.hidden) * C, BLOCKS.cols * C, C, s.clear.bomb ? '#FFB15E' : '#FFFFFF');
          g.globalAlpha = 1;
        }
      }
      const p = s.piece;
      if (p && !s.over) {
        const gy = game.ghostY();
        for (const [cx, cy] of PIECES[p.t][p.r]) {
          if (gy !== null && gy + cy >= BLOCKS.hidden) blockCell(g, wx + (p.x + cx) * C, wy + (gy + cy - BLOCKS.hidden) * C, C, p.t, p.g, true);
        }
        for (const [cx, cy] of PIECES[p.t][p.r]) if (p.y + cy >= BLOCKS.hidden) blockCell(g, wx + (p.x + cx) * C, wy + (p.y + cy - BLOCKS.hidden) * C, C, p.t, p.g);
      }
      const P = BLOCK_PANELS;
      panel(g, ...P.hold, '暂存 (C)');
      if (s.hold && s.hold.g && !s.holdUsed) rrect(g, P.hold[0], P.hold[1], P.hold[2], P.hold[3], 8, null, '#F7C434');
      miniPiece(g, s.hold, P.hold[0] + 84, P.hold[1] + 56, 16);
      panel(g, ...P.stats, `Lv.${s.level} · ${th.name}`);
      [['分数', s.score], ['消行', s.lines], ['最高', Math.max(s.bestAtStart, s.score)], ['连消', `x${s.combo}`]].forEach(([k, v], i) => {
        txt(g, k, P.stats[0] + 12, P.stats[1] + 40 + i * 24, { size: 12, color: '#E9C98B' });
        txt(g, v, P.stats[0] + 156, P.stats[1] + 40 + i * 24, { size: 14, color: '#FFF3D6', bold: true, align: 'right' });
      });
      panel(g, ...P.bomb, '清底雷 (R)');
      const pulse = s.bombs > 0 ? 0.5 + 0.5 * Math.sin(performance.now() / 200) : 0;
      circle(g, P.bomb[0] + 50, P.bomb[1] + 62, 22, s.bombs > 0 ? `rgba(224,83,58,${0.6 + 0.4 * pulse})` : '#4A3A30');
      txt(g, `${s.bombs} / 3`, P.bomb[0] + 120, P.bomb[1] + 62, { size: 18, bold: true, align: 'center', color: '#FFE29A' });
      if (game.goldAround()) txt(g, '金条', P.bomb[0] + 120, P.bomb[1] + 38, { size: 12, bold: true, align: 'center', color: '#F7C434' });
      txt(g, '按 R 清底', P.bomb[0] + 84, P.bomb[1] + 106, { size: 11, align: 'center', color: '#E9C98B' });
      panel(g, ...P.next, '下一块');
      if (s.queue[0] && s.queue[0].g) txt(g, '金条', P.next[0] + 150, P.next[1] + 14, { size: 12, bold: true, align: 'right', color: '#F7C434' });
      for (let i = 0; i < 3; i++) miniPiece(g, s.queue[i], P.next[0] + 84, P.next[1] + 50 + i * 52, i ? 13 : 16);
      panel(g, ...P.buddy, BUDDIES[game.buddy][0]);
      drawAnimal(g, game.buddy, P.buddy[0] + 34, P.buddy[1] + 86, 1, s.lineT > 0 ? 5 : 0, 1);
      txt(g, s.line, P.buddy[0] + 110, P.buddy[1] + 52, { size: 14, bold: true, align: 'center', color: '#FFF3D6' });
      panel(g, ...P.controls);
      for (const [act, bx] of BLOCK_BUTTONS) {
        rrect(g, bx, 342, 36, 48, 6, 'rgba(255,255,255,0.12)', 'rgba(226,175,60,0.6)');
        txt(g, { left: '←', rotate: '⟳', right: '→', drop: '⤓' }[act], bx + 18, 366, { size: 18, bold: true, align: 'center' });
      }
      if (s.bannerT > 0) txt(g, s.banner, wx + BLOCKS.cols * C / 2, 160, { size: 22, bold: true, align: 'center', outline: true, color: '#FFE29A' });
    },
  };

  // ---------- kitchen ----------

  const STATION_LOOK = {
    sink: ['#6FA8C8', '洗碗池'], hatch: ['#8A7A6A', '回收口'], stove: ['#4A4A50', ''], counter: ['#C8A070', ''], basket: ['#E2AF3C', '金篮'],
    ext: ['#B8421B', '灭火器'], plates: ['#E8E0D0', '盘子'], window: ['#3C8C47', '出餐口'], board: ['#D8B888', '砧板'], box: ['#9A6A3A', ''], trash: ['#5A5A5A', '垃圾桶'],
  };
  const ITEM_COLORS = {
    pumpkin_raw: '#E8892A', pumpkin_chop: '#F0A850', tomato_raw: '#D8402A', tomato_chop: '#F06048', mushroom_raw: '#B89A7A', mushroom_chop: '#D8C0A0',
    bun: '#D8A050', golden_raw: '#F7C434', extinguisher: '#D83020', dirty_plate: '#9A9080', cooked_mushroom: '#8A5A3A',
  };
  function drawItem(g, item, x, y, size) {
    if (!item) return;
    if (item.kind === 'plate') {
      circle(g, x, y, size * 0.55, '#F8F4EC', '#B8B0A0');
      if (item.dish) circle(g, x, y, size * 0.38, item.dish === 'garden_burger' ? '#C8803A' : item.dish === 'golden_soup' ? '#F7C434' : item.dish === 'mushroom_soup' ? '#D8603A' : '#F0A850');
      else item.parts.forEach((p, i) => circle(g, x - size * 0.22 + i * size * 0.22, y, size * 0.13, ITEM_COLORS[p]));
      return;
    }
    if (item.kind === 'extinguisher') { rect(g, x - size * 0.18, y - size * 0.4, size * 0.36, size * 0.8, '#D83020'); rect(g, x - size * 0.1, y - size * 0.5, size * 0.2, size * 0.12, '#333'); return; }
    const chopped = /_chop$/.test(item.kind);
    if (chopped) for (let i = 0; i < 3; i++) rect(g, x - size * 0.35 + i * size * 0.25, y - size * 0.15, size * 0.2, size * 0.3, ITEM_COLORS[item.kind]);
    else circle(g, x, y, size * 0.32, ITEM_COLORS[item.kind] || '#CCC', 'rgba(0,0,0,0.3)');
  }
  const KITCHEN_VIEW = {
    hud(game) {
      const n = MereState.golden();
      return {
        metric: `${game.s.score} 分`,
        power: { text: `金 ${n}`, armed: n > 0, tip: '厨房顶部金篮取出金南瓜' },
        restart: { label: '重开', action: 'restart' },
        extras: html`<button type="button" class="arc-tool${game.mode === 'shift' ? ' is-on' : ''}" data-kitchen-act="mode-shift">午市</button><button type="button" class="arc-tool${game.mode === 'endless' ? ' is-on' : ''}" data-kitchen-act="mode-endless">无尽</button>`,
      };
    },
    powerup() { showToast('顶部金篮可取出 2 秒熟金南瓜'); },
    header(game) {
      const s = game.s;
      const left = Math.max(0, KITCHEN.rush - s.elapsed);
      const time = s.endless ? `已撑 ${Math.floor(s.elapsed)}s` : `${Math.floor(left / 60)}:${String(Math.floor(left % 60)).padStart(2, '0')}`;
      return html`<b class="arc-title">胡闹mere厨房</b><small class="arc-sub">${s.endless ? '无尽夜市 · 丢单 3 次收摊' : '90 秒午市冲刺 · 边等任务边炒菜'}</small>${pill('时间', time, !s.endless && left < 15)}${pill('得分', String(s.score))}${pill('连击', `x${Math.max(1, s.combo)}`, s.combo >= 2)}${pill('小费', String(s.tips))}`;
    },
    dock(game) {
      return html`<span class="arc-help">手持：<b>${game.handText()}</b> · ${keyTag('WASD')} 走 ${keyTag('Shift')} 冲刺 ${keyTag('E')} 互动 ${keyTag('F')} 抛投</span>${restartBtn('kitchen', 'mode-shift', '90秒午市')}${restartBtn('kitchen', 'mode-endless', '无尽夜市')}${restartBtn('kitchen', 'restart', '重开本局')}`;
    },
    render(g, game) {
      const s = game.s;
      const T = KITCHEN.tile;
      rect(g, 0, 0, CANVAS_W, CANVAS_H, '#3A2A1C');
      // the order rail
      if (!s.orders.length) txt(g, '等待新订单进入厨房...', 330, 34, { size: 14, align: 'center', color: '#E9C98B' });
      s.orders.forEach((o, i) => {
        const x = 12 + i * 160;
        const d = DISHES[o.dish];
        const f = clamp(o.left / o.patience, 0, 1);
        rrect(g, x, 6, 150, 54, 8, '#FFF8E8', i === 0 ? '#E2AF3C' : '#B8A080');
        txt(g, d.name + (i === 0 ? ' · 优先' : ''), x + 8, 20, { size: 13, bold: true, color: '#3A2614' });
        txt(g, d.recipe, x + 8, 38, { size: 11, color: '#6A5040' });
        rect(g, x + 8, 48, 134 * f, 6, f > 0.45 ? '#4B9C4E' : f > 0.22 ? '#E5A932' : '#CF4E36');
      });
      for (let r = 0; r < KITCHEN.rows; r++) {
        for (let c = 0; c < KITCHEN.cols; c++) {
          const x = KITCHEN.left + c * T;
          const y = KITCHEN.top + r * T;
          const st = game.at(c, r);
          if (st) {
            const [col, name] = STATION_LOOK[st.kind];
            rect(g, x, y, T, T, '#5A4030');
            rrect(g, x + 3, y + 3, T - 6, T - 6, 6, col);
            const label = st.kind === 'stove' ? st.label : st.kind === 'box' ? st.label : name;
            if (label) txt(g, label, x + T / 2, y + T - 10, { size: 10, bold: true, align: 'center', color: '#2A1A0E' });
            if (st.kind === 'plates') txt(g, `×${s.plates}`, x + T / 2, y + 20, { size: 13, bold: true, align: 'center', color: '#3A2614' });
            if (st.kind === 'hatch' && s.hatch) txt(g, `×${s.hatch}`, x + T / 2, y + 20, { size: 13, bold: true, align: 'center', color: '#FFF3D6' });
            if (st.kind === 'sink' && s.sinkDirty) txt(g, `×${s.sinkDirty}`, x + T / 2, y + 20, { size: 13, bold: true, align: 'center', color: '#FFF3D6' });
            if (st.kind === 'ext' && s.extHere) drawItem(g, { kind: 'extinguisher' }, x + T / 2, y + 24, 34);
            if (st.kind === 'basket') txt(g, `×${MereState.golden()}`, x + T / 2, y + 20, { size: 13, bold: true, align: 'center', color: '#3A2614' });
            if (st.kind === 'box') drawItem(g, { kind: st.ing }, x + T / 2, y + 22, 34);
            if (st.item) drawItem(g, st.item, x + T / 2, y + 24, 34);
            if (st.pot) {
              const pot = st.pot;
              circle(g, x + T / 2, y + 24, 16, pot.burning ? '#E0533A' : '#2A2A2E', '#888');
              if (pot.ing.length || pot.dish) circle(g, x + T / 2, y + 24, 11, pot.dish ? '#F0A850' : '#B8784A');
              if (pot.burning) for (let k = 0; k < 3; k++) { g.fillStyle = k === 1 ? '#FFD261' : '#FF7A30'; g.beginPath(); g.moveTo(x + 14 + k * 10, y + 22); g.lineTo(x + 19 + k * 10, y + 2 + (k === 1 ? -4 : 2)); g.lineTo(x + 24 + k * 10, y + 22); g.fill(); }
              const target = potTarget(pot);
              if (target && !pot.dish && !pot.burning) rect(g, x + 8, y + 4, (T - 16) * clamp(pot.t / pot.need, 0, 1), 5, '#7FD46B');
              if (pot.dish && !pot.burning) rect(g, x + 8, y + 4, (T - 16) * clamp(pot.over / (MereState.owns('castIronPot') ? 13 : 8), 0, 1), 5, '#E0533A');
              if (pot.burning && pot.ext > 0) rect(g, x + 8, y + 4, (T - 16) * pot.ext, 5, '#FFFFFF');
            }
            if ((st.kind === 'board' || st.kind === 'sink') && st.progress > 0) rect(g, x + 8, y + 4, (T - 16) * clamp(st.progress, 0, 1), 5, '#7FD46B');
          } else if (r === 0 || r === 5 || c === 0 || c === 10) {
            rect(g, x, y, T, T, '#5A4030');
            rect(g, x, y, T, 4, '#6B5040');
          } else {
            rect(g, x, y, T, T, (r + c) % 2 ? '#E8D7B5' : '#DCC8A0');
          }
        }
      }
      const st = game.faced();
      if (st) rrect(g, KITCHEN.left + st.c * T + 1, KITCHEN.top + st.r * T + 1, T - 2, T - 2, 6, null, '#FFE29A');
      for (const f of s.flying) drawItem(g, f.item, KITCHEN.left + f.x * T, KITCHEN.top + f.y * T - 10, 28);
      const px = KITCHEN.left + s.x * T;
      const py = KITCHEN.top + s.y * T;
      circle(g, px, py + 14, 14, 'rgba(0,0,0,0.2)');
      drawPlayer(g, px, py + 18, 44, s.fx < 0 ? -1 : 1);
      if (s.hand) drawItem(g, s.hand, px + s.fx * 16, py - 8 + s.fy * 10, 26);
      const hint = game.hint();
      if (hint && st) bubble(g, hint, px, py - 30);
      if (s.grace > 0) txt(g, '准备接手...', 330, 230, { size: 20, bold: true, align: 'center', outline: true, color: '#FFE29A' });
    },
  };
  // ---------- creek fishing ----------

  const METER = [600, 70, 26, 300];
  const FISHING_VIEW = {
    hud() {
      return { metric: `${Object.keys(MereState.get().fishAlmanac).length} 种`, restart: { label: '重抛', action: 'reset' } };
    },
    header(game) {
      const s = game.s;
      const caught = Object.keys(MereState.get().fishAlmanac).length;
      return html`<b class="arc-title">溪畔垂钓</b><small class="arc-sub">单手放空节拍 · 钓起的鱼会游进收工营地鱼缸</small>${pill('状态', game.statusText(), s.state === 'bite')}${pill('连中', `${s.streak} 竿`)}${pill('鱼类图鉴', `${caught} / ${FISH.length}`)}`;
    },
    dock() {
      return html`<span class="arc-help">${keyTag('空格')} / <em>长按画布</em> 蓄力抛竿 / 咬钩提竿 / 控条收线</span>${restartBtn('fish', 'reset', '收竿重抛')}`;
    },
    render(g, game) {
      const s = game.s;
      const sky = g.createLinearGradient(0, 0, 0, 170);
      sky.addColorStop(0, '#9ED0E6');
      sky.addColorStop(1, '#E8F4E0');
      g.fillStyle = sky;
      g.fillRect(0, 0, CANVAS_W, 170);
      g.fillStyle = '#5E9B4A';
      g.beginPath();
      g.moveTo(0, 170);
      for (let x = 0; x <= CANVAS_W; x += 40) g.lineTo(x, 150 - 18 * Math.sin(x / 70));
      g.lineTo(CANVAS_W, 180);
      g.lineTo(0, 180);
      g.fill();
      const water = g.createLinearGradient(0, 170, 0, CANVAS_H);
      water.addColorStop(0, '#4A90B0');
      water.addColorStop(1, '#1E4A66');
      g.fillStyle = water;
      g.fillRect(0, 170, CANVAS_W, CANVAS_H - 170);
      for (let i = 0; i < 12; i++) rect(g, ((i * 73 + s.t * 18) % 700) - 20, 190 + (i * 37) % 200, 26, 2, 'rgba(255,255,255,0.18)');
      rect(g, 0, 300, 170, 120, '#7A5A3A');
      rect(g, 0, 300, 170, 8, '#9A7A5A');
      const ax = 110;
      const ay = 300;
      drawPlayer(g, ax, ay, 56, 1);
      const tipX = ax + 70;
      const tipY = ay - 96;
      g.strokeStyle = '#6B4423';
      g.lineWidth = 3;
      g.beginPath();
      g.moveTo(ax + 10, ay - 30);
      g.lineTo(tipX, tipY);
      g.stroke();
      if (['waiting', 'bite', 'reeling'].includes(s.state)) {
        const bob = s.state === 'bite' ? Math.sin(s.t * 30) * 3 : Math.sin(s.t * 3) * 2;
        g.strokeStyle = 'rgba(255,255,255,0.7)';
        g.lineWidth = 1;
        g.beginPath();
        g.moveTo(tipX, tipY);
        g.quadraticCurveTo((tipX + s.bx) / 2, tipY + 40, s.bx, s.by + bob);
        g.stroke();
        circle(g, s.bx, s.by + bob, 6, '#E0533A', '#FFFFFF');
        if (s.state === 'waiting') circle(g, s.bx, s.by + 4, 10 + (s.t * 20) % 14, null, 'rgba(255,255,255,0.4)');
        if (s.state === 'bite') txt(g, '!', s.bx, s.by - 28, { size: 30, bold: true, align: 'center', color: '#FFE29A', outline: true });
      }
      if (s.state === 'idle') {
        txt(g, '按住 空格 或 长按画布蓄力抛竿', 400, 120, { size: 16, bold: true, align: 'center', outline: true });
        txt(g, '蓄力越满，抛得越远，越容易钓上稀奇鱼类', 400, 146, { size: 13, align: 'center', outline: true, color: '#FFF3D6' });
      }
      if (s.state === 'charging') {
        rrect(g, 220, 110, 300, 18, 9, 'rgba(0,0,0,0.4)');
        rrect(g, 220, 110, 300 * s.power, 18, 9, s.power > 0.8 ? '#F4C244' : '#7FD46B');
        txt(g, '松开抛竿 · 越远越稀有', 370, 92, { size: 14, bold: true, align: 'center', outline: true });
      }
      if (s.state === 'reeling') {
        const [mx, my, mw, mh] = METER;
        rrect(g, mx - 4, my - 4, mw + 8, mh + 8, 8, '#5A4030');
        rect(g, mx, my, mw, mh, '#1A3A4A');
        const h = game.barH();
        rect(g, mx + 2, my + mh * (1 - s.bar - h), mw - 4, mh * h, 'rgba(127,212,107,0.75)');
        const f = FISH[s.catch.index];
        rect(g, mx + 4, my + mh * (1 - s.fish) - 6, mw - 8, 12, f.color);
        if (s.chest && !s.chest.caught) rect(g, mx + 6, my + mh * (1 - s.chest.pos) - 6, mw - 12, 12, '#B8864A');
        rect(g, mx - 22, my, 10, mh, '#2A2A2A');
        const pc = s.progress;
        rect(g, mx - 22, my + mh * (1 - pc), 10, mh * pc, pc > 0.65 ? '#4BD46B' : pc > 0.3 ? '#F4C244' : '#E0533A');
        if (s.chest) { rect(g, mx - 40, my + mh - 30, 12, 30 * clamp(s.chest.progress, 0, 1), '#B8864A'); }
        txt(g, '按住 空格/鼠标 上浮 · 松开下沉', 330, 398, { size: 14, bold: true, align: 'center', outline: true });
        txt(g, f.name, mx + mw / 2, my - 16, { size: 12, bold: true, align: 'center', outline: true });
      }
    },
  };

  // ---------- mine digging ----------

  const MINING_VIEW = {
    hud(game) {
      return {
        metric: `${game.s.floor} 层`,
        restart: { label: '重开', action: 'restart' },
        extras: game.canCashout() ? html`<button type="button" class="arc-tool" data-mine-act="cashout">升井</button>` : '',
      };
    },
    header(game) {
      const s = game.s;
      return html`<b class="arc-title">矿道掘金</b><small class="arc-sub">无倒计时推理探矿 · 见好就收还是赌下一层？</small>${pill('当前', html`<b>第 ${s.floor} 层</b>`)}${pill('', `耐久 ${s.dur}/${s.max}`, s.dur <= 4)}${pill('', `矿车背包 ${game.value()} 铜币`)}`;
    },
    dock(game) {
      const v = game.value();
      return html`<span class="arc-help">${keyTag('左键')} 挖相邻岩块 · ${keyTag('右键')} 打木桩标记落石 · 左上角绿色「索道」带走全部</span><button type="button" class="arc-btn is-primary" data-mine-act="cashout"${attrs({ disabled: !game.canCashout() })}>立刻升井带走 (+${v})</button>${restartBtn('mine', 'restart', '新开矿道')}`;
    },
    render(g, game) {
      const s = game.s;
      rect(g, 0, 0, CANVAS_W, CANVAS_H, '#2A1E16');
      for (let i = 0; i < 30; i++) rect(g, (i * 131) % 660, (i * 71) % 420, 6, 4, 'rgba(255,255,255,0.04)');
      txt(g, `第 ${s.floor} 层晶脉（价值 ×${mineMultiplier(s.floor)}）`, MINE.left, 26, { size: 16, bold: true, color: '#FFE29A' });
      txt(g, '数字 = 周围 8 格落石数 · 左键开挖 · 右键打木桩标记落石', MINE.left, 50, { size: 11, color: '#E9C98B' });
      txt(g, `矿镐耐久 ${s.dur} / ${s.max}`, 594, 26, { size: 13, bold: true, align: 'right', color: s.dur <= 4 ? '#FF7A50' : '#FFF3D6' });
      rect(g, 444, 40, 150, 8, '#4A3A30');
      rect(g, 444, 40, 150 * s.dur / s.max, 8, s.dur <= 4 ? '#E0533A' : '#7FD46B');
      g.save();
      if (s.shake > 0) g.translate((Math.random() - 0.5) * 6, (Math.random() - 0.5) * 6);
      const T = MINE.tile;
      s.tiles.forEach((t, i) => {
        const x = MINE.left + t.c * T;
        const y = MINE.top + t.r * T;
        if (!t.revealed) {
          rrect(g, x + 2, y + 2, T - 4, T - 4, 5, i === s.hover ? '#7A6A5A' : '#5E4E40');
          rect(g, x + 8, y + 10, 12, 6, 'rgba(255,255,255,0.06)');
          if (t.flagged) { rect(g, x + T / 2 - 3, y + 14, 6, 34, '#9A6A3A'); txt(g, '险', x + T / 2, y + T - 10, { size: 12, bold: true, align: 'center', color: '#FF7A50' }); }
          return;
        }
        rrect(g, x + 2, y + 2, T - 4, T - 4, 5, t.kind === 'lift' ? '#3C8C47' : t.kind === 'hazard' ? '#6A2A20' : '#A8927A');
        if (t.kind === 'lift') { txt(g, '索道', x + T / 2, y + 24, { size: 13, bold: true, align: 'center' }); txt(g, '安全撤离', x + T / 2, y + 44, { size: 10, align: 'center' }); return; }
        if (t.kind === 'ladder') { for (let k = 0; k < 4; k++) rect(g, x + 20, y + 12 + k * 11, 26, 3, '#6B4423'); txt(g, '下深层', x + T / 2, y + T - 10, { size: 11, bold: true, align: 'center', color: '#2A1A0E' }); return; }
        if (t.kind === 'hazard') { circle(g, x + T / 2, y + 28, 14, '#8A7A6A'); txt(g, '落石', x + T / 2, y + T - 10, { size: 11, bold: true, align: 'center' }); return; }
        if (t.kind === 'gem') {
          const gem = GEMS.find((q) => q.id === t.gem);
          g.fillStyle = gem.color;
          g.beginPath(); g.moveTo(x + T / 2, y + 12); g.lineTo(x + T / 2 + 12, y + 26); g.lineTo(x + T / 2, y + 40); g.lineTo(x + T / 2 - 12, y + 26); g.fill();
          txt(g, gem.name, x + T / 2, y + T - 10, { size: 10, bold: true, align: 'center', color: '#2A1A0E' });
        }
        if (t.kind === 'apple') circle(g, x + T / 2, y + 26, 10, '#D8402A');
        if (t.count) txt(g, t.count, x + (t.kind === 'empty' ? T / 2 : 12), y + (t.kind === 'empty' ? T / 2 : 12), { size: t.kind === 'empty' ? 22 : 12, bold: true, align: 'center', color: t.count === 1 ? '#2D7A36' : t.count === 2 ? '#B06F08' : '#B8421B' });
      });
      g.restore();
      const sx = 620;
      txt(g, '矿车', sx, 90, { size: 12, align: 'center', color: '#E9C98B' });
      s.satchel.slice(-12).forEach((q, i) => {
        const gem = GEMS.find((x) => x.id === q.gem);
        circle(g, sx - 10 + (i % 2) * 20, 112 + Math.floor(i / 2) * 22, 8, gem.color);
      });
      txt(g, `${game.value()}`, sx, 262, { size: 16, bold: true, align: 'center', color: '#F4C244' });
    },
  };
  // ---------- rhythm forge ----------

  const FORGE_VIEW = {
    hud(game) {
      const n = MereState.golden();
      return {
        metric: `${game.forged()} 件`,
        power: { text: `星 ${n}`, armed: n > 0, tip: '点击或按 G 点亮星辉精工' },
        restart: { label: '换单', action: 'next' },
        extras: n > 0 ? html`<button type="button" class="arc-tool" data-forge-act="spark">星辉 (G)</button>` : '',
      };
    },
    powerup(game) { game.spark(); },
    header(game) {
      const s = game.s;
      const o = game.order();
      const step = s.state === 'quenching' ? '淬火时刻!' : s.state === 'result' || s.state === 'quench_anim' ? '已出炉' : `${s.strikes}/${o.strikes} 锤`;
      return html`<b class="arc-title">山脚铁匠铺</b><small class="arc-sub">节拍锻造工坊 · 趁 AI 干活打一件mere好物</small>${pill('当前', `${o.name} ${step}`, s.state === 'quenching')}${pill('连击', `x${forgeTier(s.combo)}`, s.combo >= 2)}${pill('已锻', `${game.forged()} 件`)}${pill('最高', String(Math.max(game.best, MereState.get().bestForgeScore)))}`;
    },
    dock(game) {
      const n = MereState.golden();
      const spark = game.imbued ? html`<span class="arc-tag arc-tone-gold">星辉精工已附魔 (2x 铜币)</span>`
        : n > 0 ? restartBtn('forge', 'spark', `星辉附魔 (G) · 余 ${n}`)
          : html`<button type="button" class="arc-btn" disabled title="回复或验收右侧任务可获丰收星尘">星辉附魔 (需星尘)</button>`;
      return html`${spark}${game.s.state === 'idle' ? restartBtn('forge', 'start', '开炉锻打') : restartBtn('forge', 'reset', '重开本件')}<span class="arc-help">${keyTag('空格')} ${keyTag('E')} 或 <em>点击画布</em> 开炉与击打节拍 · ${keyTag('1-3')} 选单 · ${keyTag('G')} 星辉附魔</span>`;
    },
    render(g, game) {
      const s = game.s;
      rect(g, 0, 0, CANVAS_W, CANVAS_H, '#2E1E14');
      rect(g, 0, 300, CANVAS_W, 120, '#3A2818');
      // order cards
      for (let i = 0; i < 3; i++) {
        const o = FORGE_ORDERS[game.slots[i]];
        const x = FORGE.cardX + i * (FORGE.cardW + FORGE.cardGap);
        rrect(g, x, FORGE.cardY, FORGE.cardW, FORGE.cardH, 8, i === game.active ? '#FFF1C8' : '#D8C4A0', i === game.active ? '#E2AF3C' : '#8A6A45');
        txt(g, `${i + 1}`, x + 14, FORGE.cardY + 24, { size: 16, bold: true, align: 'center', color: '#B06F08' });
        txt(g, o.name, x + 30, FORGE.cardY + 17, { size: 13, bold: true, color: '#3A2614' });
        txt(g, `${o.coins} 铜币 · ${o.strikes} 锤`, x + 30, FORGE.cardY + 35, { size: 11, color: '#6A5040' });
      }
      const tier = forgeTier(s.combo);
      rrect(g, 480, 8, 168, 46, 8, 'rgba(40,26,14,0.8)', '#E2AF3C');
      txt(g, '锻打连击', 500, 31, { size: 12, color: '#E9C98B' });
      txt(g, `x${tier}`, 620, 31, { size: 22, bold: true, align: 'center', color: s.combo >= 2 ? '#FFB15E' : '#FFF3D6' });
      // furnace
      rrect(g, 40, 120, 150, 170, 10, '#5A4A44', '#2A1A10');
      const heat = s.heat / 100;
      rrect(g, 70, 170, 90, 70, 8, `rgb(${Math.round(120 + 135 * heat)},${Math.round(50 + 90 * heat)},30)`);
      for (let k = 0; k < 6; k++) circle(g, 80 + k * 14, 236 - ((performance.now() / 9 + k * 37) % 40), 2, '#FFD261');
      txt(g, '炭火熔炉', 115, 138, { size: 12, bold: true, align: 'center' });
      txt(g, `炉温 ${Math.round(s.heat)}%`, 115, 272, { size: 12, bold: true, align: 'center', color: '#FFD261' });
      // anvil and piece
      const [axx, ayy] = FORGE.anvil;
      rect(g, axx - 70, ayy, 140, 22, '#4A4A52');
      rect(g, axx - 40, ayy + 22, 80, 40, '#3A3A40');
      rect(g, axx - 90, ayy - 4, 40, 10, '#4A4A52');
      const shape = Math.min(1, s.strikes / game.order().strikes);
      rect(g, axx - 36 - 10 * shape, ayy - 10, 72 + 20 * shape, 10, s.state === 'idle' ? '#8A8A92' : `rgb(255,${Math.round(140 + 80 * (1 - heat))},60)`);
      if (game.imbued) circle(g, axx, ayy - 5, 48, null, 'rgba(244,194,68,0.8)');
      // the bear smith
      drawAnimal(g, 5, axx + 110, ayy + 60, 1.3, s.labelT > 0 ? 5 : 0, -1);
      if (game.bearT > 0) bubble(g, game.bear, axx + 110, ayy - 20);
      // quench barrel
      const [bx, by] = FORGE.barrel;
      rrect(g, bx - 34, by, 68, 80, 8, '#7A5230', '#4A3018');
      rect(g, bx - 30, by + 6, 60, 10, s.state === 'quenching' ? '#8ED0F0' : '#4A90B0');
      txt(g, s.state === 'quenching' ? '淬火时刻' : '淬火水桶', bx, by + 96, { size: 12, bold: true, align: 'center', color: s.state === 'quenching' ? '#8ED0F0' : '#E9C98B' });
      if (s.state === 'quench_anim') for (let k = 0; k < 4; k++) circle(g, bx - 15 + k * 10, by - 10 - ((performance.now() / 6 + k * 20) % 40), 6, 'rgba(255,255,255,0.5)');
      // tempering bar
      const [rx, ry, rw, rh] = FORGE.bar;
      rrect(g, rx - 4, ry - 4, rw + 8, rh + 8, 6, '#1A120A');
      rect(g, rx, ry, rw, rh, '#3A3030');
      if (s.state === 'forging' || s.state === 'quenching') {
        const z = game.zones();
        rect(g, rx + rw * (s.zone - z.good), ry, rw * z.good * 2, rh, 'rgba(75,156,78,0.75)');
        rect(g, rx + rw * (s.zone - z.perfect), ry, rw * z.perfect * 2, rh, 'rgba(244,194,68,0.95)');
        txt(g, '完美', rx + rw * s.zone, ry - 10, { size: 11, bold: true, align: 'center', color: '#FFE29A' });
        txt(g, '精准', rx + rw * (s.zone - z.good) + 16, ry - 10, { size: 10, align: 'center', color: '#A8E0A0' });
        txt(g, '精准', rx + rw * (s.zone + z.good) - 16, ry - 10, { size: 10, align: 'center', color: '#A8E0A0' });
        rect(g, rx + rw * s.pos - 3, ry - 6, 6, rh + 12, '#FFFFFF');
      }
      if (s.labelT > 0) txt(g, s.label, axx, ayy - 70, { size: 20, bold: true, align: 'center', outline: true, color: '#FFE29A' });
      if (s.state === 'idle') {
        txt(g, '按 空格 / E 或点击画布 开炉锻打', 330, 310, { size: 16, bold: true, align: 'center', outline: true });
        txt(g, '瞄准金区连击加分 · 最后一拍浸水淬火', 330, 334, { size: 12, align: 'center', outline: true, color: '#FFF3D6' });
      }
      if (s.grace > 0) txt(g, '炉火接续中，准备继续敲击...', 330, 100, { size: 16, bold: true, align: 'center', outline: true, color: '#FFE29A' });
    },
  };

  // ---------- the after-work camp ----------

  const CAMP_SKY = { afternoon: ['#8EC8E8', '#F3E6C0'], dusk: ['#E8885A', '#F4C88A'], night: ['#101838', '#2A3460'] };
  const CAMP_VIEW = {
    hud() {
      const sv = MereState.get();
      const t = campTime(sv.campTime);
      const b = (id, label) => html`<button type="button" class="arc-tool${t === id ? ' is-on' : ''}" data-camp-act="time-${id}">${label}</button>`;
      return {
        metric: '营地',
        extras: html`${b('afternoon', '午后')}${b('dusk', '黄昏')}${b('night', '星空')}${sv.decor.jukebox ? html`<button type="button" class="arc-tool${MereAudio.isJukeboxPlaying() ? ' is-on' : ''}" data-camp-act="jukebox">唱机</button>` : ''}`,
      };
    },
    header() {
      const sv = MereState.get();
      const t = campTime(sv.campTime);
      const b = (id, label) => html`<button type="button" class="arc-btn${t === id ? ' is-primary' : ''}" data-camp-act="time-${id}">${label}</button>`;
      return html`<b class="arc-title">收工营地</b>${b('afternoon', '午后')}${b('dusk', '黄昏')}${b('night', '星空')}${sv.decor.jukebox ? html`<button type="button" class="arc-btn" data-camp-act="jukebox">${MereAudio.isJukeboxPlaying() ? '停唱机' : '唱机'}</button>` : ''}`;
    },
    dock(game) {
      const sv = MereState.get();
      const tab = game.shopTab === 'upgrade' ? 'upgrade' : 'decor';
      const items = SHOP.filter((i) => i.group === tab).map((i) => {
        const owned = MereState.owns(i.id);
        return html`<button type="button" class="arc-shop-item${owned ? ' is-owned' : ''}" data-camp-act="buy-${i.id}" title="${i.desc}"${attrs({ disabled: owned })}><b>${i.name}</b><span>${owned ? '已拥有' : `${i.price}币`}</span></button>`;
      });
      return html`<div class="arc-shop"><div class="arc-shop-tabs"><button type="button" class="arc-tab" data-camp-act="shop-decor" aria-pressed="${tab === 'decor' ? 'true' : 'false'}">摆件</button><button type="button" class="arc-tab" data-camp-act="shop-upgrade" aria-pressed="${tab === 'upgrade' ? 'true' : 'false'}">升级</button><span class="arc-coins" title="mere铜币">${sv.coins}</span></div><div class="arc-shop-items">${items}</div></div>`;
    },
    render(g, game) {
      const sv = MereState.get();
      const t = campTime(sv.campTime);
      const [top, bottom] = CAMP_SKY[t];
      const sky = g.createLinearGradient(0, 0, 0, 190);
      sky.addColorStop(0, top);
      sky.addColorStop(1, bottom);
      g.fillStyle = sky;
      g.fillRect(0, 0, CANVAS_W, 190);
      if (t === 'night') {
        for (let i = 0; i < 40; i++) rect(g, (i * 97) % 660, (i * 53) % 150, 2, 2, `rgba(255,255,230,${0.4 + 0.6 * Math.abs(Math.sin(game.t + i))})`);
        if (game.star) { const k = 1 - game.star.t / 0.55; g.strokeStyle = '#FFF'; g.lineWidth = 2; g.beginPath(); g.moveTo(game.star.x + k * 120, game.star.y + k * 40); g.lineTo(game.star.x + k * 120 - 30, game.star.y + k * 40 - 10); g.stroke(); }
      } else circle(g, 560, t === 'dusk' ? 150 : 60, 26, t === 'dusk' ? '#FF9A50' : '#FFE27A');
      for (let i = 0; i < 11; i++) {
        const x = i * 64 - 10;
        g.fillStyle = t === 'night' ? '#14301E' : '#2E5A34';
        g.beginPath(); g.moveTo(x, 196); g.lineTo(x + 30, 100 + (i % 3) * 16); g.lineTo(x + 60, 196); g.fill();
      }
      rect(g, 0, 180, CANVAS_W, 240, t === 'night' ? '#3A4A2E' : '#7DA04E');
      g.fillStyle = t === 'night' ? '#4A5438' : '#C8A870';
      g.beginPath(); g.ellipse(330, 290, 290, 110, 0, 0, Math.PI * 2); g.fill();
      if (sv.decor.lights) {
        g.strokeStyle = '#5A3A1A'; g.lineWidth = 1; g.beginPath(); g.moveTo(20, 40); g.quadraticCurveTo(330, 110, 640, 40); g.stroke();
        for (let i = 0; i <= 16; i++) { const u = i / 16; circle(g, 20 + 620 * u, 40 + 4 * u * (1 - u) * 70 * 0.5 * 2, 4, ['#FFD261', '#F28482', '#8ECAE6'][i % 3]); }
      }
      // benches
      rect(g, 250, 320, 70, 12, '#6B4423');
      rect(g, 350, 320, 70, 12, '#6B4423');
      // props
      if (sv.decor.aquarium) {
        const [ax, ay, aw, ah] = CAMP.aquarium;
        rrect(g, ax - aw / 2, ay - ah + 26, aw, ah, 6, 'rgba(120,190,230,0.55)', '#5A7A8A');
        rect(g, ax - aw / 2, ay + 26, aw, 8, '#6B4423');
        if (!game.fish.length) txt(g, '待放入溪畔钓获', ax, ay - 16, { size: 10, align: 'center', color: '#1A3A4A' });
        for (const f of game.fish) { g.fillStyle = f.color; g.beginPath(); g.ellipse(f.x, f.y, 8, 4, 0, 0, Math.PI * 2); g.fill(); g.beginPath(); g.moveTo(f.x - f.dir * 8, f.y); g.lineTo(f.x - f.dir * 13, f.y - 4); g.lineTo(f.x - f.dir * 13, f.y + 4); g.fill(); }
      }
      if (sv.decor.gemStand) {
        const [gx, gy, gw, gh] = CAMP.gemStand;
        rrect(g, gx - gw / 2, gy - gh + 26, gw, gh, 6, game.shine > 0 ? 'rgba(255,250,220,0.6)' : 'rgba(60,40,30,0.6)', '#8A6A45');
        GEMS.forEach((gem, i) => {
          const have = sv.gemAlmanac[gem.id];
          g.globalAlpha = have ? 1 : 0.25;
          g.fillStyle = gem.color;
          const x = gx - 48 + i * 24;
          g.beginPath(); g.moveTo(x, gy - 30); g.lineTo(x + 8, gy - 20); g.lineTo(x, gy - 10); g.lineTo(x - 8, gy - 20); g.fill();
          g.globalAlpha = 1;
        });
      }
      if (sv.decor.jukebox) {
        const [jx, jy] = CAMP.jukebox;
        rrect(g, jx - 20, jy - 36, 40, 44, 8, '#8A5A32', '#4A2A10');
        circle(g, jx, jy - 18, 10, '#222');
        for (const n of game.notes) { g.globalAlpha = clamp(n.t, 0, 1); txt(g, '♪', n.x, n.y, { size: 16, bold: true, align: 'center', color: '#FFE29A' }); g.globalAlpha = 1; }
      }
      // fire
      const [fx0, fy0] = CAMP.fire;
      for (let k = 0; k < 4; k++) rect(g, fx0 - 24 + k * 12, fy0 + 4, 10, 8, '#5A3A1A');
      const flick = Math.sin(game.t * 12) * 3;
      g.fillStyle = '#FF7A30'; g.beginPath(); g.moveTo(fx0 - 20, fy0 + 6); g.lineTo(fx0, fy0 - 34 + flick); g.lineTo(fx0 + 20, fy0 + 6); g.fill();
      g.fillStyle = '#FFD261'; g.beginPath(); g.moveTo(fx0 - 10, fy0 + 6); g.lineTo(fx0, fy0 - 18 - flick); g.lineTo(fx0 + 10, fy0 + 6); g.fill();
      if (t !== 'afternoon') { g.fillStyle = 'rgba(255,180,80,0.12)'; circle(g, fx0, fy0 - 6, 90, 'rgba(255,180,80,0.10)'); }
      if (sv.decor.soupPot) {
        const [px0, py0] = CAMP.pot;
        circle(g, px0, py0, 16, '#3A3A40', '#222');
        for (let k = 0; k < (game.stir > 0 ? 4 : 2); k++) circle(g, px0 - 6 + k * 5, py0 - 20 - ((game.t * (game.stir > 0 ? 60 : 25) + k * 9) % 24), 4, 'rgba(255,255,255,0.5)');
      }
      // animals and the character, back to front
      const actors = game.animals.map((a) => ({ y: a.y, draw: () => {
        const hop = a.happy > 0 ? Math.abs(Math.sin(game.t * 10)) * 6 : MereAudio.isJukeboxPlaying() ? Math.abs(Math.sin(game.t * 6 + a.i)) * 2 : 0;
        drawAnimal(g, a.i, a.x, a.y - hop, 0.9, a.happy > 0 ? 5 : a.moving ? Math.floor(game.t * 6) % 4 : 0, a.face);
      } }));
      const p = game.player;
      actors.push({ y: p.y, draw: () => drawPlayer(g, p.x, p.y, 44, p.face) });
      actors.sort((a, b) => a.y - b.y).forEach((a) => a.draw());
      for (const h of game.hearts) { g.globalAlpha = clamp(h.t, 0, 1); txt(g, '♥', h.x, h.y, { size: 16, bold: true, align: 'center', color: '#F28482' }); g.globalAlpha = 1; }
      if (p.ring) circle(g, p.ring.x, p.ring.y, 10 + (0.55 - p.ring.t) * 20, null, 'rgba(255,255,255,0.7)');
      if (game.bubble) { const a = game.animals[game.bubble.i]; bubble(g, game.bubble.text, a.x, a.y - 48); }
      const r = game.reach();
      if (r) txt(g, r[2], r[4], r[5], { size: 12, bold: true, align: 'center', outline: true, color: '#FFE29A' });
      for (const b of game.bursts) { g.globalAlpha = clamp(b.t, 0, 1); circle(g, 330, 200, 60 * (1 - b.t) + 10, null, '#FFE29A'); g.globalAlpha = 1; }
    },
  };

  const CARTRIDGES = {
    shaft: cartridgeOf('shaft', createShaft, SHAFT_VIEW),
    jump: cartridgeOf('jump', createJump, JUMP_VIEW),
    blocks: cartridgeOf('blocks', createBlocks, BLOCKS_VIEW),
    kitchen: cartridgeOf('kitchen', createKitchen, KITCHEN_VIEW),
    fishing: cartridgeOf('fishing', createFishing, FISHING_VIEW),
    mining: cartridgeOf('mining', createMining, MINING_VIEW),
    forge: cartridgeOf('forge', createForge, FORGE_VIEW),
    camp: cartridgeOf('camp', createCamp, CAMP_VIEW),
  };

  root.Arcade = Arcade;
  root.MereState = MereState;
  root.MereAudio = MereAudio;

})(typeof window !== 'undefined' ? window : null);
