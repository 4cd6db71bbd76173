// The farm: the home view. Every interactive session of the chosen window is
// a plant, every task (or folder) a field, the user's verdicts the harvest.
// This script draws the frame, the plant pictures, the overview of all
// fields over the meadow, live marks, the tidy dialog and the choice dialog,
// the right-hand panel with verdicts, the AI judge and the harvest deck, the
// walkable single field, the catch-up strip and sheet, the first-week
// letters, the contrast subview and the two today drawers. Its rules are the
// logic module's farm rules; its scenery comes from MereScene and its
// weather from FarmWeather.
//
// Every outside value (goals, quotes, titles, AI text, paths, agent names) is
// put in with the `html` tag (escaped) or set as text.
(function () {
  'use strict';

  const L = window.QuillmereLogic;
  const { html, raw, attrs } = L;
  const state = window.viewState('farm', {
    farm: {
      data: null, error: '', mode: 'task', win: 7, sort: 't', menu: false, view: 'all', focus: null, list: [], compact: false, anim: null,
      sel: null, popId: null, cuts: null, harvestIds: [], placing: false, undoBeds: null,
      liveSrc: null, live: {}, liveById: {}, liveSnap: null, workshop: '',
      deck: null, skipped: new Set(), letterDay: null, judging: false, judgingIds: new Set(), plantQueue: [], plantJudging: new Set(),
      plantNotes: {}, noteTimer: null, recall: {},
    },
    catchup: { brief: null, loading: false, answered: false, error: '', mode: 'strip', focusIdx: 0, awayMinutes: 0, token: 0 },
    todayContrastOpen: false,
    todayContrastPair: null,
    todayContrastLoading: false,
  });
  const F = state.farm;

  const $ = (id) => document.getElementById(id);
  const now = () => Date.now();
  // Asked on every frame for every sprite: the query list is kept.
  let motionQuery = null;
  const reduced = () => {
    if (!motionQuery && window.matchMedia) motionQuery = window.matchMedia('(prefers-reduced-motion: reduce)');
    return motionQuery ? motionQuery.matches : window.prefersReducedMotion();
  };
  const own = (o, k) => !!o && Object.prototype.hasOwnProperty.call(o, k);
  const pad2 = (n) => String(n).padStart(2, '0');
  const agentName = (id) => (own(window.AGENT_NAME, id) ? window.AGENT_NAME[id] : id || 'Agent');
  const OFFLINE = 'offline_heuristic';

  // ---------- plant pictures ----------

  const PAL = {
    green: ['#23483C', '#286449', '#41964C', '#84BE43', '#CAE763'],
    dry: ['#553C34', '#815336', '#A46F3D', '#C6994E', '#E6BD71'],
    gold: ['#85462A', '#C76121', '#F69D1F', '#FFDA38', '#FFF394'],
    tomato: ['#712D34', '#AC3431', '#E7472D', '#FF7945', '#FFE39D'],
    berry: ['#222E58', '#394599', '#5269DA', '#90B5FF', '#D7F9FF'],
    pink: ['#862846', '#C63555', '#F96067', '#FF9D81', '#FFE6A8'],
  };
  const SOIL = ['#3E2A1C', '#5C3D26', '#7A5334', '#9A6E45'];
  const WOOD = ['#5B3A1E', '#8B5A2B', '#B98650'];
  const WATER = ['#2F7FB8', '#4FB3E8', '#C9EEFF'];
  const PEST = ['#3A2540', '#734B8C', '#B48AD0'];
  // Stem heights by stage; the plant's top row is 50 − 2 × height.
  const TOT = [4, 8, 12, 16, 21];

  // Species by agent; every other agent borrows the tomato.
  const SPECIES = {
    antigravity: { key: 'ag', name: '向日葵' },
    'claude-code': { key: 'cc', name: '番茄' },
    codex: { key: 'cx', name: '蓝莓' },
    grok: { key: 'gk', name: '仙人掌' },
  };
  const speciesOf = (agent) => (own(SPECIES, agent) ? SPECIES[agent] : SPECIES['claude-code']);
  const AGENT_ORDER = ['antigravity', 'claude-code', 'codex', 'grok'];

  // A small pixel grid; runs of one colour in a row become one path each.
  // `px` holds each pixel's colour by index (row by row), none where clear.
  class Grid {
    constructor(w, h) { this.w = w; this.h = h; this.px = new Array(w * h); }
    set(x, y, c) {
      x = Math.round(x); y = Math.round(y);
      if (x >= 0 && y >= 0 && x < this.w && y < this.h && c) this.px[y * this.w + x] = c;
      return this;
    }
    rect(x, y, w, h, c) { for (let j = 0; j < h; j++) for (let i = 0; i < w; i++) this.set(x + i, y + j, c); return this; }
    // Rows of a pattern: one character per pixel, "." clear, digits index `colours`.
    stamp(x, y, rows, colours) {
      rows.forEach((row, j) => { for (let i = 0; i < row.length; i++) if (row[i] !== '.') this.set(x + i, y + j, colours[Number(row[i])]); });
      return this;
    }
    get(x, y) { return this.px[y * this.w + x]; }
    svg(cls) {
      return `<svg class="${cls}" viewBox="0 0 ${this.w} ${this.h}" width="${this.w}" height="${this.h}" shape-rendering="crispEdges" aria-hidden="true" focusable="false">${this.paths()}</svg>`;
    }
    paths() {
      const at = this.px;
      const byColour = new Map();
      for (let y = 0; y < this.h; y++) {
        let x = 0;
        const row = y * this.w;
        while (x < this.w) {
          const c = at[row + x];
          if (!c) { x++; continue; }
          let e = x + 1;
          while (e < this.w && at[row + e] === c) e++;
          byColour.set(c, (byColour.get(c) || '') + `M${x} ${y}h${e - x}v1h${x - e}z`);
          x = e;
        }
      }
      return [...byColour].map(([c, d]) => `<path fill="${c}" d="${d}"/>`).join('');
    }
  }

  function mound(g) {
    const rows = [[9, 18, 3], [7, 20, 2], [6, 21, 2], [5, 22, 1], [5, 22, 1], [6, 21, 0], [8, 19, 0]];
    rows.forEach(([a, b, s], j) => { for (let x = a; x <= b; x++) g.set(x, 49 + j, SOIL[(x + j) % 5 === 0 ? Math.max(0, s - 1) : s]); });
  }

  // A leaf growing from the stem at row y to one side; wilted leaves hang.
  function leaf(g, sx, y, side, p, wilt) {
    const d = side < 0 ? -1 : 1;
    if (wilt) {
      g.set(sx + d, y, p[1]).set(sx + 2 * d, y + 1, p[2]).set(sx + 3 * d, y + 2, p[2]).set(sx + 2 * d, y + 2, p[1]).set(sx + 3 * d, y + 3, p[1]);
      return;
    }
    g.set(sx + d, y, p[2]).set(sx + 2 * d, y, p[2]).set(sx + 3 * d, y - 1, p[3]).set(sx + 2 * d, y - 1, p[3]).set(sx + 4 * d, y - 1, p[4]).set(sx + 3 * d, y, p[1]);
  }

  function stem(g, x0, wide, from, to, p) {
    for (let y = from; y <= to; y++) {
      g.set(x0, y, p[2]);
      if (wide) g.set(x0 + 1, y, p[1]);
    }
  }

  function drawSunflower(g, stage, failed) {
    const h = TOT[stage];
    const top = 50 - 2 * h;
    const leafP = failed ? PAL.dry : PAL.green;
    const headH = stage >= 3 ? 17 : stage >= 1 ? 9 : 5;
    const cy = top + (headH - 1) / 2;
    const r = (headH - 1) / 2;
    const wide = stage >= 3;
    stem(g, 13, wide, Math.round(cy), 48, leafP);
    let side = -1;
    for (let y = 45; y > top + headH + 1; y -= 6) {
      if (!(failed && y < top + headH + 8)) leaf(g, wide ? (side < 0 ? 13 : 14) : 13, y, side, leafP, failed);
      side = -side;
    }
    const petal = failed ? PAL.dry : PAL.gold;
    const drop = failed ? 2 : 0;
    for (let y = top; y < top + headH; y++) {
      for (let x = 13 - r; x <= 14 + r; x++) {
        const dx = x - 13.5;
        const dy = y - cy;
        const d = Math.hypot(dx, dy);
        if (d > r + 0.3) continue;
        if (failed && d > r * 0.8) continue;
        let c;
        if (d <= r * 0.5) c = (x + y) % 2 ? PAL.dry[0] : PAL.dry[1];
        else c = petal[d > r * 0.85 ? 2 : (x + y) % 3 === 0 ? 4 : 3];
        g.set(x, y + drop, c);
      }
    }
    if (failed) g.set(6, 50, PAL.dry[3]).set(7, 51, PAL.dry[4]).set(21, 51, PAL.dry[3]);
  }

  function drawTomato(g, stage, failed) {
    const h = TOT[stage];
    const top = 50 - 2 * h;
    const p = failed ? PAL.dry : PAL.green;
    const wide = stage >= 3;
    stem(g, 13, wide, top + 1, 48, p);
    g.set(12, top, p[3]).set(13, top, p[4]).set(14, top, p[3]).set(11, top + 1, p[2]).set(15, top + 1, p[2]);
    const bare = failed ? top + Math.round(h * 0.8) : -1;
    for (let y = 44; y > top + 2; y -= 7) {
      if (y < bare) { g.set(12, y, p[1]).set(11, y - 1, p[1]).set(15, y, p[1]).set(16, y - 1, p[1]); continue; }
      leaf(g, 13, y, -1, p, failed);
      leaf(g, wide ? 14 : 13, y, 1, p, failed);
    }
    const n = Math.max(1, stage);
    const span = Math.max(4, 48 - top - 8);
    for (let i = 0; i < n; i++) {
      const left = i % 2 === 0;
      let x = left ? 9 : 16;
      let y = top + 4 + Math.round(((i + 0.5) * span) / n);
      if (failed) { x = left ? 4 + i : 20 - i; y = 51 + (i % 2); }
      if (stage >= 3) g.stamp(x, y, ['.0.', '242', '121'].map((r) => r.replace(/0/g, '5')), [PAL.tomato[0], PAL.tomato[1], PAL.tomato[2], PAL.tomato[3], PAL.tomato[4], p[3]]);
      else g.stamp(x, y, ['01', '12'], failed ? [PAL.dry[3], PAL.dry[2], PAL.dry[1]] : [PAL.gold[4], PAL.green[3], PAL.green[2]]);
    }
  }

  function drawBlueberry(g, stage, failed) {
    const h = TOT[stage];
    const top = 50 - 2 * h;
    const p = failed ? PAL.dry : PAL.green;
    const big = stage >= 3;
    const maxHalf = big ? 9 : 3 + stage * 2;
    const bare = failed ? top + Math.round(h * 0.7) : -1;
    for (let y = top; y <= 48; y++) {
      const t = (y - top) / Math.max(1, 48 - top);
      let half = Math.round(1.5 + t * maxHalf);
      if ((y - top) % 6 === 5) half -= 1;
      for (let x = 14 - half; x <= 13 + half; x++) {
        if (y < bare && (x + y) % 3) continue;
        const edge = x === 14 - half || x === 13 + half;
        const shade = edge ? 1 : (x + 2 * y) % 7 === 0 ? 4 : t < 0.35 ? 3 : (x * 3 + y) % 5 === 0 ? 1 : 2;
        g.set(x, y, p[shade]);
      }
    }
    if (failed) for (let x = 12; x <= 15; x++) g.set(x, top - 1 + (x % 2), PAL.dry[1]);
    let n = stage + 1 + (big ? 3 : 0);
    let seed = 7 + stage * 13;
    const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    for (let i = 0; i < n; i++) {
      if (failed) { g.set(5 + i * 2, 51 + (i % 2), PAL.berry[1]).set(6 + i * 2, 51 + (i % 2), PAL.berry[0]); continue; }
      const y = Math.round(top + 2 + rnd() * Math.max(1, 48 - top - 5));
      const t = (y - top) / Math.max(1, 48 - top);
      const half = Math.max(1, Math.round(1.5 + t * maxHalf) - 2);
      const x = Math.round(13.5 + (rnd() * 2 - 1) * half);
      g.stamp(x, y, ['21', '10'], [PAL.berry[1], PAL.berry[2], PAL.berry[4]]);
    }
    n = 0;
  }

  function drawCactus(g, stage, failed) {
    const h = TOT[stage];
    const top = 50 - 2 * h;
    const p = failed ? PAL.dry : PAL.green;
    const w = stage >= 3 ? 6 : stage >= 1 ? 4 : 3;
    const x0 = 14 - Math.ceil(w / 2);
    for (let y = top + 1; y <= 48; y++) {
      for (let i = 0; i < w; i++) {
        if (y === top + 1 && (i === 0 || i === w - 1)) continue;
        g.set(x0 + i, y, i === 0 ? p[3] : i === w - 1 ? p[1] : i % 2 ? p[1] : p[2]);
      }
    }
    if (stage >= 2) {
      const arm = (side, y, len) => {
        const ax = side < 0 ? x0 - 1 : x0 + w;
        for (let i = 0; i < 3; i++) g.set(ax + side * i, y, p[2]).set(ax + side * i, y + 1, p[1]);
        const tip = ax + side * 3;
        for (let j = 0; j < len; j++) {
          const yy = failed ? y + 1 + j : y + 1 - j;
          g.set(tip, yy, p[j % 2 ? 1 : 3]).set(tip - side, yy, p[2]);
        }
      };
      arm(-1, 48 - Math.round(h * 0.9), stage >= 3 ? 6 : 4);
      arm(1, 48 - Math.round(h * 1.3), stage >= 3 ? 5 : 3);
    }
    const fx = x0 + Math.floor(w / 2) - 1;
    if (failed) g.stamp(21, 51, ['12', '.0'], [PAL.pink[0], PAL.pink[1], PAL.pink[2]]);
    else g.stamp(fx, top - 1, ['.3.', '212', '.1.'], [PAL.pink[0], PAL.pink[1], PAL.pink[2], PAL.pink[4]]);
  }

  const DRAW = { ag: drawSunflower, cc: drawTomato, cx: drawBlueberry, gk: drawCactus };

  function markSide(g, stage, outcome) {
    const h = TOT[stage];
    const top = 50 - 2 * h;
    const y = Math.max(1, top - 1);
    if (outcome === 's') g.stamp(21, y, ['..1..', '.121.', '11211', '.111.', '.1.1.'], [PAL.gold[1], PAL.gold[3], PAL.gold[4]]);
    else if (outcome === 'o') g.stamp(22, y, ['.1.', '.1.', '121', '111', '.1.'], [WATER[0], WATER[1], WATER[2]]);
    else if (outcome === 'f') g.stamp(20, 45, ['0.0.', '.11.', '0120', '.11.'], [PEST[0], PEST[1], PEST[2]]);
    else if (outcome === 'r') {
      const sh = Math.max(11, Math.round(1.45 * h));
      for (let j = 0; j < sh; j++) g.set(18, 48 - j, j === sh - 1 ? WOOD[2] : WOOD[1]);
      g.set(17, 48 - Math.round(sh * 0.4), WOOD[2]).set(17, 48 - Math.round(sh * 0.75), WOOD[2]);
    }
  }

  const gridCache = new Map();
  const svgCache = new Map();
  const outcomeOf = (o) => ('sroful'.includes(o) && o ? o : 'u');
  function plantGrid(agent, stage, outcome) {
    const sp = speciesOf(agent);
    const st = Math.max(0, Math.min(4, Math.trunc(Number(stage)) || 0));
    const oc = outcomeOf(outcome);
    const key = `${sp.key}:${st}:${oc}`;
    if (gridCache.has(key)) return gridCache.get(key);
    const g = new Grid(28, 56);
    mound(g);
    DRAW[sp.key](g, st, oc === 'f');
    markSide(g, st, oc);
    gridCache.set(key, g);
    return g;
  }
  function plantSvg(agent, stage, outcome) {
    const key = `${speciesOf(agent).key}:${Math.max(0, Math.min(4, Math.trunc(Number(stage)) || 0))}:${outcomeOf(outcome)}`;
    if (!svgCache.has(key)) svgCache.set(key, plantGrid(agent, stage, outcome).svg('fm-art'));
    return svgCache.get(key);
  }

  // The overview draws hundreds of plants: each is a reference to one symbol
  // per species, stage and outcome, kept in a sheet of its own. New symbols
  // are written into the sheet together, in one parse (`flushSymbols`, before
  // the plants that use them go in; a microtask catches any other caller).
  const symbols = new Set();
  let newSymbols = [];
  function flushSymbols() {
    if (!newSymbols.length) return;
    let sheet = document.getElementById('fm-sprites');
    if (!sheet) {
      sheet = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      sheet.id = 'fm-sprites';
      sheet.setAttribute('aria-hidden', 'true');
      sheet.setAttribute('style', 'position:absolute;width:0;height:0;overflow:hidden');
      document.body.appendChild(sheet);
    }
    sheet.insertAdjacentHTML('beforeend', newSymbols.join(''));
    newSymbols = [];
  }
  function plantUse(agent, stage, outcome) {
    const st = Math.max(0, Math.min(4, Math.trunc(Number(stage)) || 0));
    const oc = outcomeOf(outcome);
    const id = `fmp-${speciesOf(agent).key}-${st}-${oc}`;
    if (!symbols.has(id)) {
      if (!newSymbols.length) queueMicrotask(flushSymbols);
      newSymbols.push(`<symbol id="${id}" viewBox="0 0 28 56">${plantGrid(agent, st, oc).paths()}</symbol>`);
      symbols.add(id);
    }
    return `<svg class="fm-art" viewBox="0 0 28 56" shape-rendering="crispEdges" aria-hidden="true" focusable="false"><use href="#${id}"/></svg>`;
  }

  // The 10 × 10 top view for counts and tallies.
  const TOP_R = [1.7, 2.5, 3.2, 3.9, 4.7];
  const topCache = new Map();
  function topSvg(agent, stage, outcome) {
    const sp = speciesOf(agent);
    const st = Math.max(0, Math.min(4, Math.trunc(Number(stage)) || 0));
    const oc = outcomeOf(outcome);
    const key = `${sp.key}:${st}:${oc}`;
    if (topCache.has(key)) return topCache.get(key);
    const g = new Grid(10, 10);
    const r = TOP_R[st];
    const dead = oc === 'f';
    const leafP = dead ? PAL.dry : PAL.green;
    for (let y = 0; y < 10; y++) {
      for (let x = 0; x < 10; x++) {
        const d = Math.hypot(x - 4.5, y - 4.5);
        if (d > r) continue;
        let c;
        if (sp.key === 'ag') c = d < r * 0.45 ? PAL.dry[1] : (dead ? PAL.dry : PAL.gold)[d > r * 0.8 ? 2 : 3];
        else if (sp.key === 'gk') c = leafP[(x + y) % 2 ? 1 : 2];
        else c = leafP[d > r * 0.75 ? 1 : (x + y) % 3 ? 2 : 3];
        g.set(x, y, c);
      }
    }
    if (sp.key === 'gk') g.set(4, 4, dead ? PAL.dry[3] : PAL.pink[2]).set(5, 5, dead ? PAL.dry[3] : PAL.pink[3]);
    if (sp.key === 'cc' || sp.key === 'cx') {
      const fruit = dead ? PAL.dry[3] : sp.key === 'cc' ? PAL.tomato[2] : PAL.berry[2];
      if (st >= 1) g.set(3, 4, fruit);
      if (st >= 2) g.set(6, 5, fruit);
      if (st >= 3) g.set(5, 2, fruit).set(3, 7, fruit);
    }
    if (oc === 's') g.stamp(7, 0, ['.1.', '121', '.1.'], [PAL.gold[1], PAL.gold[3], PAL.gold[4]]);
    else if (oc === 'o') g.stamp(8, 0, ['1', '2', '1'], [WATER[0], WATER[1], WATER[2]]);
    else if (oc === 'f') g.stamp(7, 7, ['1.', '21'], [PEST[0], PEST[1], PEST[2]]);
    else if (oc === 'r') g.rect(8, 1, 1, 4, WOOD[1]);
    const svg = g.svg('fm-top');
    topCache.set(key, svg);
    return svg;
  }

  function flame(lit, size = 16) {
    const g = new Grid(8, 10);
    const c = lit ? ['#C2410C', '#F69D1F', '#FFDA38', '#FFF394'] : ['#8E745B', '#A99A86', '#C9BBA8', '#E6DCCD'];
    g.stamp(0, 0, ['...0....', '...00...', '..010...', '..0110..', '.01210..', '.012210.', '0122210.', '0123210.', '.01210..', '..000...'], c);
    return g.svg('fm-flame').replace('width="8" height="10"', `width="${Math.round(size * 0.8)}" height="${size}"`);
  }

  const STAMP = (() => {
    const g = new Grid(10, 10);
    g.stamp(0, 0, ['..1111....', '.122221...', '12233221..', '12344321..', '12344321..', '12233221..', '.122221...', '..1111....', '..........', '..........'], ['', PAL.gold[1], PAL.gold[2], PAL.gold[3], PAL.gold[4]].slice(0));
    return g.svg('fm-stamp');
  })();

  const BOOT = (() => {
    const g = new Grid(12, 12);
    g.stamp(0, 0, ['....1111....', '....1221....', '....1221....', '....1221....', '....1221....', '....12211...', '...122221111', '..1222222221', '.12222222221', '.13333333331', '.11111111111', '............'], ['', '#3E2A1C', '#8B5A2B', '#5C3D26']);
    return g.svg('fm-boot');
  })();

  function mailbox(flagUp) {
    const g = new Grid(12, 12);
    g.stamp(0, 0, ['............', '..11111.....', '.1222221....', '.1233321.00.', '.1233321.0..', '.1222221.0..', '.11111111...', '....11......', '....11......', '....11......', '...1111.....', '............'], ['#B8421B', '#5B3A1E', '#2D7A36', '#22632A']);
    if (flagUp) g.rect(9, 1, 2, 2, '#E7472D').rect(9, 3, 1, 3, '#5B3A1E');
    else g.rect(9, 4, 2, 1, '#E7472D');
    return g.svg('fm-mail');
  }

  const FARM_ART = {
    plant: plantSvg,
    top: topSvg,
    flame,
    STAMP,
    TOT,
    BOOT,
    mailbox,
    grid: plantGrid,
    species: speciesOf,
  };

  const OUTCOME = {
    s: { label: '顺利', tone: 'good', verdict: 'smooth' },
    r: { label: '先错后对', tone: 'mid', verdict: 'recovered' },
    o: { label: '还在做', tone: 'wait', verdict: 'ongoing' },
    f: { label: '翻车', tone: 'bad', verdict: 'failed' },
    u: { label: '待判', tone: 'none', verdict: 'unknown' },
  };
  const outcomeLabel = (o) => (own(OUTCOME, o) ? OUTCOME[o].label : OUTCOME.u.label);
  const LABEL_OUTCOME = { smooth: 's', recovered: 'r', ongoing: 'o', failed: 'f' };

  // ---------- data ----------

  const METRIC_LABEL = { t: '句数', act: '时长', k: 'token' };
  const metricValue = (p, sort) => (sort === 'act' ? L.fmtSecs(p.act) : sort === 'k' ? `${L.fmtTokens(p.tokens)} token` : `${p.msgs} 句`);
  const metricNum = (p, sort) => (sort === 'act' ? p.act : sort === 'k' ? p.tokens : p.msgs);
  const goalText = (p) => (p && p.goal) || '（无明确起始指令）';

  // Replaces the arrangement: the given rows, or every known plant newest
  // first, through the user's placements and the live marks.
  function farmReplant(rows) {
    const d = F.data;
    if (!d) return;
    const all = rows || [...(d.sessions || []), ...(d.hidden || [])].sort((a, b) => b.endedAt - a.endedAt);
    const arr = L.farmArrange(all, d.baseTasks, d.places, F.live);
    d.sessions = arr.plants;
    d.hidden = arr.hidden;
    d.loose = arr.loose;
    d.moved = arr.moved;
    d.tasks = arr.tasks;
    d.byId = {};
    for (const p of d.sessions) d.byId[p.id] = p;
    for (const p of d.hidden) d.byId[p.id] = p;
  }

  // The first load takes the board api.js asked for ahead of the shell's
  // start-up loads (which queue for the browser's few connections).
  let early = typeof window.takeEarlyFarm === 'function' ? window.takeEarlyFarm() : null;

  async function loadFarm() {
    try {
      const ask = early || window.apiGet('/api/farm');
      early = null;
      const r = await ask;
      const rows = (Array.isArray(r && r.sessions) ? r.sessions : []).map(L.normalizeFarmSession).filter((p) => p.id);
      rows.sort((a, b) => b.endedAt - a.endedAt);
      const d = F.data || {};
      d.baseTasks = Array.isArray(r && r.tasks) ? r.tasks : [];
      d.places = r && r.places && typeof r.places === 'object' ? r.places : {};
      d.judgedAt = (Array.isArray(r && r.harvested_at_ms) ? r.harvested_at_ms : []).map(Number).filter(Number.isFinite);
      F.data = d;
      F.error = '';
      farmReplant(rows);
      // The farm shows as soon as its own data is here, not after every
      // other load of the page.
      if (state.view === 'today' && !state.todayContrastOpen && $('fm')) renderFarm();
    } catch (err) {
      F.error = err && err.message ? err.message : String(err);
      F.errorKind = err && err.tokenMissing ? 'token' : err && (err.status === 501 || err.status === 404) ? 'missing' : '';
    }
  }

  const winStart = () => L.farmWindowStart(now(), F.win);
  // The window's start read once per list, not once per plant.
  const windowed = (list) => { const start = winStart(); return (list || []).filter((p) => p.endedAt >= start); };
  const windowPlants = () => windowed(F.data && F.data.sessions);
  const spanWord = () => (F.win === 1 ? '今天' : `近 ${F.win} 天`);
  const allPlants = () => (F.data ? [...(F.data.sessions || []), ...(F.data.hidden || [])] : []);
  const plantById = (id) => (F.data && F.data.byId && F.data.byId[id]) || null;
  const taskById = (id) => ((F.data && F.data.tasks) || []).find((t) => t && t.task_id === id) || null;
  const stageOf = (p) => L.farmStage(p, F.sort, F.cuts || []);
  const liveMark = (id) => (own(F.live, id) ? F.live[id] : '');
  const plantTip = (p) => `${speciesOf(p.agent).name} · ${outcomeLabel(p.outcome)} · 「${goalText(p)}」 · ${metricValue(p, F.sort)}`;

  // The window's beds: the field and the mailbox's letter of one drawing of
  // the farm ask for the same ones, worked out once within that drawing.
  let plotsPass = null;
  function windowPlots(plants, mode) {
    const key = `${mode}\n${F.sort}\n${winStart()}\n${plants.length}`;
    if (plotsPass && plotsPass.has(key)) return plotsPass.get(key);
    const fields = L.farmPlots(plants, F.data.tasks, mode, F.sort);
    if (plotsPass) plotsPass.set(key, fields);
    return fields;
  }

  function computeDerived() {
    const t = now();
    const month = allPlants().filter((p) => p.endedAt >= t - 30 * L.FARM_DAY_MS);
    F.cuts = L.farmCuts(month, F.sort);
    F.harvestIds = L.farmHarvestList(allPlants(), t).map((p) => p.id);
  }

  // ---------- the frame ----------

  let resizeObs = null;
  let lastSize = '';
  let weather = null;

  function frameHtml() {
    return html`<div class="fm" id="fm">
<header class="fm-head" id="fm-head"><div class="fm-head-l" id="fm-head-l"></div><button type="button" class="fm-workshop" id="fm-workshop" hidden></button><div class="fm-head-r" id="fm-head-r"></div></header>
<div class="fm-resume" id="fm-resume"></div>
<div class="fm-body" id="fm-body">
<div class="fm-farm" id="fm-farm"><div class="fm-scroll" id="fm-scroll"><canvas class="fm-land" id="fm-land" aria-hidden="true"></canvas><div class="fm-stage" id="fm-stage"></div></div><div class="fm-vbar" id="fm-vbar"><div class="fm-vbar-main" id="fm-vbar-main"></div></div><div class="fm-judge" id="fm-judge" role="status" aria-live="polite" hidden></div></div>
<aside class="fm-panel" id="fm-panel" aria-label="收成与本月"></aside>
</div>
<div class="fm-spill" id="fm-spill" aria-live="polite"></div>
<div class="fm-modal" id="fm-modal" hidden></div>
<div class="fm-cu-overlay" id="fm-cu-overlay" hidden></div>
</div>`;
  }

  function mountWeather() {
    const root = $('fm-farm');
    if (!root || !window.FarmWeather || typeof window.FarmWeather.mount !== 'function') return;
    if (weather && typeof weather.sync === 'function' && root.querySelector('.fm-weather')) return;
    weather = window.FarmWeather.mount(root, {
      read: () => (state.ui && state.ui.visitors) || null,
      write: (journal) => {
        state.ui = Object.assign({}, state.ui, { visitors: journal });
        if (typeof window.saveUi === 'function') window.saveUi();
        meadowWake();
      },
      change: () => { meadowKey = ''; renderFarmField(); },
    });
  }

  function observeSize() {
    const root = $('view-today');
    if (resizeObs || !root || typeof ResizeObserver !== 'function') return;
    const sizeKey = () => {
      const r = root.getBoundingClientRect();
      return `${Math.round(r.width)}x${Math.round(r.height)}`;
    };
    resizeObs = new ResizeObserver(() => {
      const key = sizeKey();
      if (key === lastSize) return;
      lastSize = key;
      requestAnimationFrame(() => {
        if (state.view === 'today' && !state.todayContrastOpen && $('fm') && root.clientWidth > 0) renderFarm();
      });
    });
    // The farm is being drawn at this size: the observer's first report of
    // it asks for no second drawing.
    lastSize = sizeKey();
    resizeObs.observe(root);
  }

  function renderTodayView() {
    if (state.todayContrastOpen) { renderTodayContrast(); return; }
    renderFarm();
  }

  function renderFarm() {
    const root = $('view-today');
    if (!root) return;
    if (!$('fm')) {
      root.innerHTML = frameHtml();
      weather = null;
      meadowKey = '';
      // The signs scroll under the visitor, which steps aside from them.
      $('fm-scroll').addEventListener('scroll', () => { if (F.view === 'all' && meadow) fwRequest(); }, { passive: true });
    }
    mountWeather();
    observeSize();
    farmLiveStart();
    if (!root.clientWidth) return;
    const stageH = ($('stage') && $('stage').clientHeight) || window.innerHeight;
    F.compact = root.clientWidth < 960 || stageH < 680;
    $('fm').classList.toggle('is-compact', F.compact);
    F.sel = null;
    if (!F.data) {
      $('fm-head-l').innerHTML = headTitleHtml();
      $('fm-head-r').innerHTML = '';
      $('fm-vbar-main').innerHTML = '';
      // Before any data: one line, as the shell words it for a route that
      // is missing or a token that is not there.
      const line = !F.error ? '正在读取农场…' : F.errorKind === 'token' ? F.error : F.errorKind === 'missing' ? `农场暂时打不开：${F.error}` : `农场没读出来：${F.error}`;
      $('fm-stage').innerHTML = html`<div class="fm-empty view-placeholder" data-view-state="today"><p class="placeholder-line">${line}</p></div>`;
      $('fm-panel').innerHTML = '';
      renderCatchupUI();
      return;
    }
    computeDerived();
    plotsPass = new Map();
    try {
      renderFarmHead();
      renderFarmField();
    } finally {
      plotsPass = null;
    }
    renderFarmDeck();
    // The panel and the catch-up strip follow in the next task, so the
    // field with its plants is the first thing painted.
    clearTimeout(sideTimer);
    sideTimer = setTimeout(() => {
      if (state.view !== 'today' || !$('fm') || !F.data) return;
      renderCatchupUI();
      renderFarmPanel();
    }, 0);
  }
  let sideTimer = 0;

  // ---------- the header ----------

  const WEEKDAY = '日一二三四五六';
  function headTitleHtml() {
    const d = new Date(now());
    return html`<span class="fm-house">${window.SPRITES.farmhouse}</span><div class="fm-title-box"><h2 class="fm-title">我的农场 <span class="fm-date tnum">${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} 周${WEEKDAY[d.getDay()]}</span></h2><p class="fm-lead muted">这里是已种下的工作记录</p></div>`;
  }

  function agentMixHtml(plants) {
    const counts = new Map();
    for (const p of plants) counts.set(p.agent, (counts.get(p.agent) || 0) + 1);
    const order = (a) => { const i = AGENT_ORDER.indexOf(a); return i < 0 ? AGENT_ORDER.length : i; };
    const agents = [...counts.keys()].sort((a, b) => order(a) - order(b) || (a < b ? -1 : a > b ? 1 : 0));
    return agents.map((a) => html`<span class="fm-mx"${attrs({ 'data-tip': `${speciesOf(a).name}＝${agentName(a)} · ${counts.get(a)} 个会话` })}>${raw(plantSvg(a, 4, 's'))}<b class="tnum">${counts.get(a)}</b></span>`);
  }

  function tidyToolsHtml() {
    const d = F.data;
    const loose = windowed(d.loose);
    const hidden = windowed(d.hidden);
    const moved = windowed(d.moved);
    const out = [];
    if (loose.length) out.push(html`<button type="button" class="fm-tidy btn btn-xs btn-secondary" data-tidy="loose" title="管理当前时间范围内的散落会话">零散 ${loose.length}</button>`);
    else if (hidden.length) out.push(html`<button type="button" class="fm-tidy btn btn-xs btn-secondary" data-tidy="hidden">管理田地</button>`);
    else if (moved.length) out.push(html`<button type="button" class="fm-tidy btn btn-xs btn-secondary" data-tidy="moved">管理田地</button>`);
    if (loose.length) out.push(html`<button type="button" class="fm-kick btn btn-xs btn-secondary" data-tidy="kick" title="一脚踢飞这 ${loose.length} 条，只从农场隐藏，可撤销" aria-label="一脚踢飞 ${loose.length} 条零散会话">${raw(BOOT)}</button>`);
    if (F.undoBeds && F.undoBeds.length) out.push(html`<button type="button" class="fm-undo btn btn-xs btn-secondary" data-tidy="undo">撤销</button>`);
    return out;
  }

  let menuFresh = false;
  function viewMenuHtml() {
    if (!F.menu) return '';
    const seg = (k, items) => html`<div class="fm-seg" role="group">${items.map(([v, label]) => html`<button type="button" data-fm-k="${k}" data-fm-v="${v}" aria-pressed="${String(F[k]) === String(v) ? 'true' : 'false'}">${label}</button>`)}</div>`;
    const cls = menuFresh ? 'fm-menu is-in' : 'fm-menu';
    menuFresh = false;
    return html`<div class="${cls}" role="dialog" aria-label="视图"><div class="fm-menu-row"><span>地块按</span>${seg('mode', [['task', '任务'], ['folder', '文件夹']])}</div><div class="fm-menu-row"><span>高矮按</span>${seg('sort', [['t', '句数'], ['act', '时长'], ['k', 'token']])}</div></div>`;
  }

  function renderFarmHead() {
    const l = $('fm-head-l');
    const r = $('fm-head-r');
    if (!l || !r || !F.data) return;
    const plants = windowPlants();
    l.innerHTML = html`${headTitleHtml()}<div class="fm-mix">${agentMixHtml(plants)}</div>${mailboxHtml()}${F.error ? html`<span class="fm-stale tag tag-warn"${attrs({ 'data-tip': F.error })}>没刷新上</span>` : ''}`;
    const win = html`<div class="fm-seg" role="group" aria-label="时间">${[[1, '今天'], [7, '7 天'], [30, '30 天']].map(([v, label]) => html`<button type="button" data-fm-k="win" data-fm-v="${v}" aria-pressed="${F.win === v ? 'true' : 'false'}">${label}</button>`)}</div>`;
    const tip = `地块按${F.mode === 'folder' ? '文件夹' : '任务'}分，高矮按${METRIC_LABEL[F.sort]}`;
    r.innerHTML = html`${win}<span class="fm-tools">${tidyToolsHtml()}</span><span class="fm-menu-wrap"><button type="button" class="fm-viewbtn btn btn-xs btn-secondary" data-fm-menu aria-expanded="${F.menu ? 'true' : 'false'}"${attrs({ 'data-tip': tip })}>视图</button>${viewMenuHtml()}</span>`;
    updateWorkshopSign();
  }

  function updateWorkshopSign() {
    const el = $('fm-workshop');
    if (!el) return;
    const text = F.workshop || '';
    if (el.dataset.text === text) return;
    el.dataset.text = text;
    el.hidden = !text;
    el.innerHTML = text ? html`<span class="fm-ws-a">进工坊 ›</span><span class="fm-ws-b">${text}</span>` : '';
  }

  function farmMenu(open) {
    F.menu = open === undefined ? !F.menu : !!open;
    menuFresh = F.menu;
    renderFarmHead();
    return F.menu;
  }

  // ---------- the overview ----------

  const SIGN_W = (W, n) => Math.min(220, Math.floor((0.88 * W) / Math.max(1, Math.min(n, Math.round((0.88 * W) / 166)))) - 9);

  function emptyHtml() {
    const d = F.data;
    const hidden = windowed(d.hidden);
    if (hidden.length) return html`<div class="fm-empty"><p>这片地已清理。</p><button type="button" class="btn btn-sm btn-secondary" data-tidy="hidden">查看已清理的会话</button></div>`;
    if (state.busy || (state.welcome && state.welcome.scanning)) return html`<div class="fm-empty"><p>正在${L.WORDS.onMachine}找你和 AI 的会话…</p></div>`;
    const longer = [7, 30].find((w) => w > F.win && (d.sessions || []).some((p) => p.endedAt >= L.farmWindowStart(now(), w)));
    return html`<div class="fm-empty"><p>${spanWord()}还没种下东西。</p>${longer ? html`<button type="button" class="btn btn-sm btn-secondary" data-fm-k="win" data-fm-v="${longer}">看近 ${longer} 天</button>` : html`<p class="muted">用 Agent 干一件事，半小时内这里会长出第一棵苗。</p>`}</div>`;
  }

  function vbarHtml(fields) {
    const seg = html`<div class="fm-seg" role="group" aria-label="看法"><button type="button" data-fm-k="view" data-fm-v="all" aria-pressed="${F.view === 'all' ? 'true' : 'false'}">总览</button><button type="button" data-fm-k="view" data-fm-v="one" aria-pressed="${F.view === 'one' ? 'true' : 'false'}">逐块</button></div>`;
    if (F.view === 'all') return html`${seg}${fields.length ? html`<span class="fm-hint muted">${fields.length} 块地 · 点草地散步，点作物看会话</span>` : ''}`;
    return seg;
  }

  function renderFarmField() {
    const stage = $('fm-stage');
    if (!stage || !F.data) return;
    clearSpill();
    const fields = windowPlots(windowPlants(), F.mode);
    F.list = fields;
    if (F.view === 'one') {
      const field = fields.find((f) => f.key === F.focus) || fields[0] || null;
      if (!field) { F.view = 'all'; } else {
        F.focus = field.key;
        $('fm-farm').classList.add('is-one');
        $('fm').classList.toggle('is-one', !!farmBoardTask(field));
        farmRenderOne(field);
        if (weather) weather.sync($('fm-farm'));
        window.renderBreadcrumb();
        return;
      }
    }
    $('fm-farm').classList.remove('is-one', 'is-walk');
    $('fm').classList.remove('is-one');
    walkStop();
    $('fm-vbar-main').innerHTML = vbarHtml(fields);
    window.renderBreadcrumb();
    if (!fields.length) {
      guestSignsAre([]);
      const vbarH = $('fm-vbar').offsetHeight || 40;
      stage.style.top = `${vbarH}px`;
      stage.style.height = `${Math.max(60, $('fm-farm').clientHeight - vbarH)}px`;
      stage.innerHTML = emptyHtml();
      meadowSoon([], 0);
      return;
    }
    renderOverview(stage, fields);
  }

  let overviewToken = 0;
  function renderOverview(stage, fields) {
    const farm = $('fm-farm');
    const scroll = $('fm-scroll');
    // Signs are measured first: their sizes feed the packing. The sample
    // goes in before anything is read, so one layout serves every read.
    stage.innerHTML = html`<div class="fm-measure" aria-hidden="true"><span class="fm-sign"><span class="fm-sign-t">田</span><b class="tnum">0</b></span></div>`;
    const vbarH = $('fm-vbar').offsetHeight || 40;
    const W = scroll.clientWidth + (scroll.offsetWidth - scroll.clientWidth);
    const H = Math.max(60, farm.clientHeight - vbarH);
    const seen = scroll.scrollTop + H;
    const signW = SIGN_W(W, fields.length);
    const sizes = signSizes(stage, fields, signW);
    stage.style.top = `${vbarH}px`;
    const pack = L.farmPackBeds(fields.map((f, i) => ({ n: f.plants.length, labelWidth: sizes[i].w, labelHeight: sizes[i].h, pile: f.key === 't-rest' })), W, H, F.compact);
    if (!pack) {
      stage.style.height = '';
      stage.innerHTML = html`<div class="fm-index">${fields.map((f, i) => html`<button type="button" class="fm-plot fm-sign" data-fm-plot="${f.key}" aria-label="${f.name} · ${f.plants.length} 个会话">${sizes[i].name}<b class="tnum">${f.plants.length}</b></button>`)}</div>`;
      // The index is laid out by the page: its signs are read once.
      const box = farm.getBoundingClientRect();
      const top = scroll.scrollTop;
      guestSignsAre([...stage.querySelectorAll('.fm-index .fm-sign')].map((el) => {
        const r = el.getBoundingClientRect();
        return { x: r.left - box.left, y: r.top - box.top + top, w: r.width, h: r.height + 2 };
      }));
      meadowSoon([], 0);
      return;
    }
    const u = pack.scale;
    const cell = 14 * u;
    const pitch = 16 * u;
    const head = 11 * u;
    const border = 2 * u;
    const placed = pack.beds.filter(Boolean);
    const dy = placed.length ? Math.min(...placed.map((b) => b.y)) : 0;
    const offset = Math.floor(dy + Math.min(0.32 * dy, 0.05 * H)) - dy;
    const beds = [];
    const signs = [];
    // The beds of the first screen go in at once; those below it follow in
    // the next task, in the same order (the meadow has every bed from the
    // start).
    let cut = 0;
    const bedHtml = (f, i, markup) => {
      const b = pack.beds[i];
      if (!b) return '';
      const x = b.x;
      const y = b.y + offset;
      if (markup === false && y < seen) cut = i + 1;
      const capped = f.plants.length > b.n;
      const shown = capped ? f.plants.slice(0, b.n - 1) : f.plants;
      let k = 0;
      const rows = [];
      const cells = [];
      b.perRow.forEach((count, r) => {
        const rowW = count * b.step;
        const left = (b.w - rowW) / 2 + b.sway[r];
        const topY = border + head + (r + 1) * pitch - 28 * u;
        rows.push({ count, left: left + b.step / 2, y: b.signH + border + head + (r + 1) * pitch - 2 * u });
        if (!markup) return;
        for (let j = 0; j < count; j++, k++) {
          const lx = left + j * b.step + (b.step - cell) / 2;
          if (k < shown.length) cells.push(overviewPlant(shown[k], lx, topY, cell, 28 * u));
          else if (capped && k === b.n - 1) cells.push(html`<span class="fm-ovmore tnum" style="left:${lx.toFixed(1)}px;top:${(topY + 14 * u).toFixed(1)}px;width:${cell.toFixed(1)}px">+${f.plants.length - shown.length}</span>`);
        }
      });
      if (!markup) {
        beds.push({ x, y, w: b.w, signH: b.signH, h: b.h, step: b.step, pitch, fallow: !!b.pile, rows });
        // The sign stands centred on top of its plot (its shadow 2 px below).
        signs.push({ x: x + (b.w - sizes[i].w) / 2, y: vbarH + y, w: sizes[i].w, h: sizes[i].h + 2 });
        return '';
      }
      return html`<button type="button" class="fm-plot${b.pile ? ' is-rest' : ''}" data-fm-plot="${f.key}" aria-label="${f.name} · ${f.plants.length} 个会话" style="left:${x.toFixed(1)}px;top:${y.toFixed(1)}px;width:${b.w.toFixed(1)}px;height:${(b.signH + b.h).toFixed(1)}px"><span class="fm-sign" style="max-width:${signW}px">${sizes[i].name}<b class="tnum">${f.plants.length}</b></span><span class="fm-soil" style="top:${b.signH.toFixed(1)}px;height:${b.h.toFixed(1)}px">${cells}</span></button>`;
    };
    fields.forEach((f, i) => bedHtml(f, i, false));
    guestSignsAre(signs);
    cut = Math.max(1, cut);
    const plots = fields.slice(0, cut).map((f, i) => bedHtml(f, i, true));
    flushSymbols();
    stage.style.setProperty('--u', `${u}px`);
    stage.style.height = `${H + pack.extra}px`;
    stage.innerHTML = html`${plots}`;
    const token = ++overviewToken;
    const first = stage.firstElementChild;
    if (cut < fields.length) {
      setTimeout(() => {
        if (token !== overviewToken || !first || stage.firstElementChild !== first || F.view !== 'all') return;
        const more = fields.slice(cut).map((f, i) => bedHtml(f, cut + i, true));
        flushSymbols();
        stage.insertAdjacentHTML('beforeend', String(html`${more}`));
      }, 0);
    }
    meadowSoon(beds, pack.extra, offset + dy);
    F.anim = null;
  }

  // The signs' sizes feed the packing. One sample sign is laid out for the
  // box around the text; the texts themselves are measured on a canvas, as
  // laying out hundreds of signs would cost more than the rest of the farm.
  let textCtx = null;
  function signSizes(stage, fields, signW) {
    const sample = stage.querySelector('.fm-measure .fm-sign');
    const box = sample.getBoundingClientRect();
    const nameFont = getComputedStyle(sample.querySelector('.fm-sign-t')).font;
    const countFont = getComputedStyle(sample.querySelector('b')).font;
    if (!textCtx) textCtx = document.createElement('canvas').getContext('2d');
    // One font at a time (setting it is parsed each time), and each count once.
    textCtx.font = countFont;
    const counts = new Map();
    const countW = (n) => { let v = counts.get(n); if (v === undefined) { v = textCtx.measureText(String(n)).width; counts.set(n, v); } return v; };
    const zero = countW(0);
    const countsW = fields.map((f) => countW(f.plants.length));
    textCtx.font = nameFont;
    const base = box.width - textCtx.measureText('田').width - zero;
    // A name too long for its sign is cut at a character and ends in "…".
    // Each text is measured once: the fit's last try is the sign's text.
    const widths = new Map();
    const widthOf = (t) => { let v = widths.get(t); if (v === undefined) { v = textCtx.measureText(t).width; widths.set(t, v); } return v; };
    return fields.map((f, i) => {
      const name = L.fitText(f.name, signW - base - countsW[i] - 1, widthOf);
      return { w: Math.ceil(Math.min(signW, base + widthOf(name) + countsW[i])), h: Math.ceil(box.height), name };
    });
  }

  function overviewPlant(p, x, y, w, h) {
    const mark = liveMark(p.id);
    const cls = `fm-tl${mark ? ' ' + mark : ''}${F.sel === p.id ? ' is-sel' : ''}${F.popId === p.id ? ' pop-anim' : ''}`;
    const tip = plantTip(p) + (mark === 'run' ? ' · 正在跑' : mark === 'wait' ? ' · Agent 在等你' : '');
    const bubble = mark ? liveBubble(mark, stageOf(p)) : '';
    return html`<span class="${cls}" data-fm-sid="${p.id}"${attrs({ 'data-tip': tip })} style="left:${x.toFixed(1)}px;top:${y.toFixed(1)}px;width:${w.toFixed(1)}px;height:${h.toFixed(1)}px">${raw(plantUse(p.agent, stageOf(p), p.outcome))}${bubble}</span>`;
  }

  function liveBubble(mark, stage) {
    const top = Math.max(0, 19 - TOT[stage]);
    return html`<span class="fm-now" data-mark="${mark}" style="top:calc(var(--u) * ${top})">${mark === 'run' ? raw('<i></i><i></i><i></i>') : raw('<b>!</b>')}</span>`;
  }

  // ---------- the meadow ----------

  let meadow = null;
  let meadowKey = '';
  let meadowPx = 1;
  let mascotSprite = null;

  function mascotCanvas() {
    const kind = state.mascot || 'farmer';
    if (mascotSprite && mascotSprite.kind === kind) return mascotSprite.canvas;
    const px = L.mascotPixels[kind] || L.mascotPixels.farmer;
    const c = document.createElement('canvas');
    c.width = 20;
    c.height = 20;
    const ctx = c.getContext('2d');
    px.rows.forEach((row, y) => { for (let x = 0; x < row.length; x++) if (row[x] !== '.') { ctx.fillStyle = px.palette[row[x]]; ctx.fillRect(x, y, 1, 1); } });
    mascotSprite = { kind, canvas: c };
    return c;
  }

  // The meadow is painted right after the beds show, so the plants come
  // first on a large farm.
  let meadowArgs = null;
  function meadowSoon(beds, extra, firstTop) {
    const pending = meadowArgs;
    meadowArgs = [beds, extra, firstTop];
    if (pending) return;
    setTimeout(() => {
      const a = meadowArgs;
      meadowArgs = null;
      if (a && F.view === 'all' && $('fm-land')) drawMeadow(...a);
    }, 0);
  }

  function drawMeadow(beds, extra, firstTop) {
    const canvas = $('fm-land');
    const farm = $('fm-farm');
    if (!canvas || !farm) return;
    canvas.hidden = false;
    const w = farm.clientWidth;
    const h = farm.clientHeight + (extra || 0);
    const px = Math.max(1, Math.ceil(Math.max(w / 700, h / 600) * 2) / 2);
    const vbarH = $('fm-vbar').offsetHeight || 40;
    const top = firstTop === undefined ? h * 0.29 * px : vbarH + firstTop;
    const horizon = Math.max(1, Math.round(Math.min(0.29 * (h / px), (top - 8) / px)));
    farm.classList.toggle('tight', horizon * px < 62);
    farm.dataset.horizon = String(horizon * px);
    const sky = weather ? weather.sky : 'sunny';
    const bedsPx = (beds || []).map((b) => ({
      cx: (b.x + b.w / 2) / px,
      x: b.x / px,
      w: b.w / px,
      top: (vbarH + b.y) / px,
      y: (vbarH + b.y + b.signH) / px,
      h: b.h / px,
      step: b.step / px,
      pitch: b.pitch / px,
      fallow: b.fallow,
      rows: b.rows.map((r) => ({ count: r.count, left: (b.x + r.left) / px, y: (vbarH + b.y + r.y) / px })),
    }));
    const key = JSON.stringify([w, h, px, horizon, sky, bedsPx]);
    const usable = meadow && typeof meadow.healthy === 'function' && meadow.healthy(false);
    meadowPx = px;
    canvas.style.width = `${w}px`;
    canvas.style.height = `${h}px`;
    if (key === meadowKey && usable) { meadowWake(); return; }
    meadowKey = key;
    if (meadow && meadow.dispose) meadow.dispose();
    meadow = null;
    const scene = window.MereScene;
    if (!scene || typeof scene.meadow !== 'function') return;
    const target = scene.display ? scene.display(canvas) : canvas;
    target.width = Math.ceil(w / px);
    target.height = Math.ceil(h / px);
    target.style.width = `${w}px`;
    target.style.height = `${h}px`;
    meadow = scene.meadow(target, horizon, sky, bedsPx);
    meadowWake();
  }

  function meadowWake() {
    if (typeof fwRequest === 'function') fwRequest();
  }

  // ---------- live marks ----------

  let liveStream = null;
  let liveRetry = 0;
  function farmLiveStart() {
    if (F.liveSrc || typeof window.apiStream !== 'function') return;
    const open = () => {
      F.liveSrc = window.apiStream('/api/live/stream', {}, (name, data) => {
        if (name !== 'snapshot' || !data || typeof data !== 'object') return;
        liveRetry = 0;
        onSnapshot(data);
      }, (err) => {
        // A broken stream clears the sign and tells the workshop; either way
        // the stream opens again after a pause, as an EventSource would.
        if (err) {
          F.liveSnap = null;
          F.workshop = '';
          updateWorkshopSign();
          if (window.Kitchen && typeof window.Kitchen.disconnected === 'function') window.Kitchen.disconnected();
        }
        liveRetry = Math.min(30000, liveRetry ? liveRetry * 2 : 2000);
        setTimeout(open, liveRetry);
      });
      liveStream = F.liveSrc;
    };
    open();
  }

  function onSnapshot(snap) {
    // Kept for the workshop's script, which may come after the first ones.
    F.liveSnap = snap;
    const rows = Array.isArray(snap.sessions) ? snap.sessions : [];
    F.liveById = {};
    for (const r of rows) if (r && r.session_id) F.liveById[r.session_id] = r;
    const parts = [];
    if (Number(snap.working_count) > 0) parts.push(`${Number(snap.working_count)} 工作中`);
    if (Number(snap.needs_input_count) > 0) parts.push(`${Number(snap.needs_input_count)} 待接手`);
    if (Number(snap.done_count) > 0) parts.push(`${Number(snap.done_count)} 已完成`);
    F.workshop = parts.join(' · ');
    updateWorkshopSign();
    if (window.Kitchen && typeof window.Kitchen.snapshot === 'function') window.Kitchen.snapshot(snap);
    const marks = {};
    for (const [id, m] of Object.entries(L.farmLiveMarks(rows))) marks[id] = m === 'run' ? 'run' : 'wait';
    const before = F.live;
    F.live = marks;
    if (!F.data) return;
    const known = (m) => Object.keys(m).filter((id) => plantById(id)).sort().join('\n');
    const changedSet = known(before) !== known(marks);
    if (changedSet) {
      farmReplant();
      if (state.view === 'today' && $('fm') && !state.todayContrastOpen) {
        renderFarmHead();
        const hides = Object.values(F.data.places || {}).some((v) => v === 'hide');
        if (hides) { renderFarmField(); renderFarmPanel(); }
      }
    }
    paintLiveMarks(before);
  }

  function paintLiveMarks(before) {
    const stage = $('fm-stage');
    if (stage && F.view === 'all') {
      for (const el of stage.querySelectorAll('.fm-tl[data-fm-sid]')) {
        const id = el.dataset.fmSid;
        const mark = liveMark(id);
        if ((own(before, id) ? before[id] : '') === mark) continue;
        const p = plantById(id);
        el.classList.toggle('run', mark === 'run');
        el.classList.toggle('wait', mark === 'wait');
        const old = el.querySelector('.fm-now');
        if (old) old.remove();
        if (mark && p) el.insertAdjacentHTML('beforeend', String(liveBubble(mark, stageOf(p))));
        if (p) el.setAttribute('data-tip', plantTip(p) + (mark === 'run' ? ' · 正在跑' : mark === 'wait' ? ' · Agent 在等你' : ''));
      }
    }
    const open = state.drawerPlant;
    if (open && (own(before, open) ? before[open] : '') !== liveMark(open)) renderDrawerPlant();
  }

  function farmLiveJump(id, copied) {
    const row = F.liveById[id] || {};
    const p = plantById(id) || {};
    const agent = row.agent_label || agentName(row.agent_id || p.agent);
    const project = row.project_name || p.folderName || '';
    const took = window.postDesktopBridge('jumpSession', {
      session_id: id, agent_id: row.agent_id || p.agent || '', agent_label: agent, project_name: project, directory: row.directory || '',
    });
    if (copied) window.showToast(took ? '提醒已复制，请在原对话粘贴发送' : `提醒已复制，请切回 ${agent} 粘贴发送`);
    else window.showToast(took ? `正在切去 ${agent}…` : `请切回 ${agent} 继续 ${project}`);
  }

  // ---------- tidying ----------

  let tidy = null;

  function openTidy(tab) {
    closeTidy();
    const d = document.createElement('dialog');
    d.className = 'tidy-box';
    d.setAttribute('aria-label', '整理零散会话');
    tidy = { el: d, tab, query: '', picked: new Set(), field: -1, name: '' };
    d.addEventListener('keydown', (e) => { e.stopPropagation(); if (e.key === 'Escape') { e.preventDefault(); closeTidy(); } });
    d.addEventListener('click', onTidyClick);
    d.addEventListener('input', onTidyInput);
    d.addEventListener('cancel', (e) => { e.preventDefault(); closeTidy(); });
    document.body.appendChild(d);
    renderTidy();
    d.showModal();
  }

  function closeTidy() {
    if (!tidy) return;
    const el = tidy.el;
    tidy = null;
    if (el.open) el.close();
    el.remove();
  }

  function tidyRows(tab) {
    const d = F.data;
    const src = tab === 'loose' ? d.loose : tab === 'moved' ? d.moved : d.hidden;
    return windowed(src);
  }

  function tidyFields() {
    return (F.data.tasks || []).filter((t) => t && t.task_id && t.title);
  }

  function tidyMatch(p, q) {
    if (!q) return true;
    const task = taskById(p.taskId);
    const text = [goalText(p), agentName(p.agent), p.agent, p.folderName, task ? task.title : ''].join(' ').toLowerCase();
    return text.includes(q);
  }

  const mdhm = (ms) => { const d = new Date(ms); return `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`; };

  function renderTidy(note) {
    if (!tidy) return;
    const t = tidy;
    const rows = tidyRows(t.tab);
    const q = t.query.trim().toLowerCase();
    const visible = rows.filter((p) => tidyMatch(p, q));
    for (const id of [...t.picked]) if (!rows.some((p) => p.id === id)) t.picked.delete(id);
    const tab = (k, label) => html`<button type="button" class="tidy-tab" data-tidy-tab="${k}" aria-pressed="${t.tab === k ? 'true' : 'false'}">${label} <b class="tnum">${tidyRows(k).length}</b></button>`;
    const list = visible.length
      ? visible.map((p) => {
        const task = taskById(p.taskId);
        const line = [mdhm(p.endedAt), agentName(p.agent), p.folderName || '（没有文件夹）', t.tab === 'moved' && task ? task.title : ''].filter(Boolean).join(' · ');
        return html`<label class="tidy-row"><input type="checkbox" data-tidy-pick="${p.id}"${attrs({ checked: t.picked.has(p.id) })}><span class="tidy-goal">${goalText(p)}</span><span class="tidy-line muted">${line}</span></label>`;
      })
      : html`<p class="tidy-none muted">这里还没有会话</p>`;
    const fields = tidyFields();
    const picked = t.field >= 0 ? fields[t.field] : null;
    const pickLabel = picked ? `${L.trunc(picked.title, 28)} ▾` : '开垦新田 ▾';
    const canMove = t.picked.size > 0 && (t.tab !== 'loose' || picked || t.name.trim());
    const actions = t.tab === 'loose'
      ? html`<button type="button" class="btn btn-xs btn-secondary tidy-field" data-tidy-field>${pickLabel}</button>${picked ? '' : html`<input type="text" class="text-field tidy-name" maxlength="32" placeholder="为新田起名" value="${t.name}">`}<button type="button" class="btn btn-xs btn-secondary" data-tidy-do="hide"${attrs({ disabled: !t.picked.size || F.placing })}>踢飞所选</button><button type="button" class="btn btn-xs btn-primary" data-tidy-do="move"${attrs({ disabled: !canMove || F.placing })}>移入田地</button>`
      : html`<button type="button" class="btn btn-xs btn-primary" data-tidy-do="reset"${attrs({ disabled: !t.picked.size || F.placing })}>恢复原状</button>`;
    const all = visible.length && visible.every((p) => t.picked.has(p.id));
    const some = !all && visible.some((p) => t.picked.has(p.id));
    t.el.innerHTML = html`<header class="tidy-head"><h3>整理田地 · ${spanWord()}</h3><button type="button" class="btn btn-xs btn-secondary" data-tidy-close>关闭</button></header>
<p class="tidy-note muted">只调整农场显示，原会话和任务记录保留。运行中、等你和未读的会话会留下。</p>
<div class="tidy-tabs">${tab('loose', '零散')}${tab('moved', '已归田')}${tab('hidden', '已清理')}</div>
<div class="tidy-filter"><input type="search" class="text-field tidy-q" placeholder="按标题、工具或文件夹筛选" value="${t.query}"><label class="tidy-all"><input type="checkbox" data-tidy-all${attrs({ checked: !!all })}> 全选筛选结果</label></div>
<div class="tidy-list">${list}</div>
<footer class="tidy-foot"><span class="tidy-count muted">已选 ${t.picked.size} 条</span><span class="tidy-out warn-text" role="status">${note || ''}</span><span class="tidy-actions">${actions}</span></footer>`;
    const box = t.el.querySelector('[data-tidy-all]');
    if (box) box.indeterminate = some;
  }

  function onTidyInput(e) {
    if (!tidy) return;
    const el = e.target;
    if (el.classList.contains('tidy-q')) {
      tidy.query = el.value;
      const pos = el.selectionStart;
      renderTidy();
      const q = tidy.el.querySelector('.tidy-q');
      q.focus();
      try { q.setSelectionRange(pos, pos); } catch (_) { /* search inputs may refuse */ }
    } else if (el.classList.contains('tidy-name')) {
      tidy.name = el.value;
      const btn = tidy.el.querySelector('[data-tidy-do="move"]');
      if (btn) btn.disabled = !(tidy.picked.size > 0 && el.value.trim()) || F.placing;
    }
  }

  function onTidyClick(e) {
    e.stopPropagation();
    if (!tidy) return;
    const t = e.target;
    if (t === tidy.el) { closeTidy(); return; }
    const el = t.closest && t.closest('[data-tidy-tab], [data-tidy-pick], [data-tidy-all], [data-tidy-close], [data-tidy-field], [data-tidy-do]');
    if (!el) return;
    const d = el.dataset;
    if (d.tidyClose !== undefined) closeTidy();
    else if (d.tidyTab) { tidy.tab = d.tidyTab; tidy.picked.clear(); renderTidy(); } else if (d.tidyPick) {
      if (el.checked) tidy.picked.add(d.tidyPick); else tidy.picked.delete(d.tidyPick);
      renderTidy();
    } else if (d.tidyAll !== undefined) {
      const q = tidy.query.trim().toLowerCase();
      const visible = tidyRows(tidy.tab).filter((p) => tidyMatch(p, q));
      if (el.checked) for (const p of visible) tidy.picked.add(p.id); else for (const p of visible) tidy.picked.delete(p.id);
      renderTidy();
    } else if (d.tidyField !== undefined) {
      const fields = tidyFields();
      merePick(el, '选择田地', ['开垦新田', ...fields.map((f) => f.title)], tidy.field + 1, (i) => { if (tidy) { tidy.field = i - 1; renderTidy(); } });
    } else if (d.tidyDo) {
      const plants = [...tidy.picked].map(plantById).filter(Boolean);
      let place;
      if (d.tidyDo === 'hide') place = 'hide';
      else if (d.tidyDo === 'reset') place = 'reset';
      else {
        const f = tidy.field >= 0 ? tidyFields()[tidy.field] : null;
        place = f && !f.manual ? { task: f.task_id } : { bed: f ? f.title : tidy.name.trim() };
      }
      farmPlace(plants, place, tidy);
    }
  }

  async function farmPlace(plants, place, dialog) {
    if (F.placing || !F.data || !plants.length) return;
    F.placing = true;
    const say = (msg) => { if (dialog && tidy === dialog) renderTidy(msg); else window.showToast(msg); };
    const before = Object.assign({}, F.data.places);
    try {
      const r = await window.apiPost('/api/farm/arrange', { ids: plants.map((p) => p.id), place });
      const after = r && r.places && typeof r.places === 'object' ? r.places : {};
      const key = (v) => JSON.stringify(v === undefined ? null : v);
      const changed = plants.filter((p) => key(before[p.id]) !== key(after[p.id]));
      if (!changed.length) { F.placing = false; say('会话状态变了，已保留原状'); return; }
      closeTidy();
      if (place === 'hide' && !reduced()) await kickAnimation(changed);
      F.data.places = after;
      farmReplant();
      F.undoBeds = place === 'reset' ? null : changed.map((p) => p.id);
      if (place && typeof place === 'object') F.mode = 'task';
      F.view = 'all';
      F.anim = 'fade';
      F.placing = false;
      renderFarm();
      window.showToast(`${place === 'reset' ? '已恢复' : place === 'hide' ? '已从农场清理' : '已移入田地'} ${changed.length} 条会话`);
    } catch (err) {
      F.placing = false;
      say(err.message);
    }
  }

  function kickAnimation(plants) {
    return new Promise((resolve) => {
      const stage = $('fm-stage');
      const rest = stage && stage.querySelector('[data-fm-plot="t-rest"]');
      if (rest) {
        const boot = document.createElement('span');
        boot.className = 'kicking';
        boot.innerHTML = BOOT;
        rest.appendChild(boot);
      }
      plants.forEach((p, i) => {
        const el = stage && stage.querySelector(`.fm-tl[data-fm-sid="${CSS.escape(p.id)}"]`);
        if (!el) return;
        el.style.setProperty('--flight', `${30 + ((i * 71) % 155)}px`);
        el.classList.add('flying');
      });
      setTimeout(resolve, 410);
    });
  }

  // ---------- the choice dialog ----------

  function merePick(anchor, title, labels, selected, callback, scenes = false) {
    const d = document.createElement('dialog');
    d.className = 'mere-pick' + (scenes ? ' is-scenes' : '');
    d.setAttribute('aria-label', title);
    const items = (labels || []).map((label, i) => html`<button type="button" class="mere-pick-item" data-pick="${i}" aria-pressed="${i === selected ? 'true' : 'false'}"${scenes ? attrs({ style: `--scene:${(i * 12.5).toFixed(1)}%` }) : ''}>${scenes ? raw('<span class="mere-pick-thumb" aria-hidden="true"></span>') : ''}<span>${label}</span></button>`);
    d.innerHTML = html`<header class="mere-pick-head"><h3>${title}</h3><button type="button" class="modal-x" data-pick-close aria-label="关闭">×</button></header><div class="mere-pick-list">${items}</div>`;
    let chosen = null;
    const key = anchor && anchor.dataset ? anchor.dataset.kitchen : null;
    const finish = () => {
      d.remove();
      if (chosen !== null && typeof callback === 'function') callback(chosen);
      let back = anchor;
      if (key && (!anchor || !anchor.isConnected)) back = document.querySelector(`[data-kitchen="${CSS.escape(key)}"]`);
      if (back && back.isConnected && back.focus) back.focus();
    };
    d.addEventListener('close', finish, { once: true });
    d.addEventListener('click', (e) => {
      e.stopPropagation();
      if (e.target === d) { d.close(); return; }
      const b = e.target.closest && e.target.closest('[data-pick], [data-pick-close]');
      if (!b) return;
      if (b.dataset.pick !== undefined) chosen = Number(b.dataset.pick);
      d.close();
    });
    d.addEventListener('keydown', (e) => {
      e.stopPropagation();
      const btns = [...d.querySelectorAll('[data-pick]')];
      const i = btns.indexOf(document.activeElement);
      const row = scenes ? 3 : 1;
      const step = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -row, ArrowDown: row }[e.key];
      if (step && btns.length) {
        e.preventDefault();
        btns[Math.max(0, Math.min(btns.length - 1, (i < 0 ? 0 : i) + step))].focus();
      }
    });
    document.body.appendChild(d);
    d.showModal();
    const sel = d.querySelector(`[data-pick="${Number(selected)}"]`) || d.querySelector('[data-pick]');
    if (sel) sel.focus();
    return d;
  }

  // ---------- the panel ----------

  const harvestPlants = () => L.farmHarvestList(allPlants(), now());
  const mainTaskIds = () => {
    const b = state.board && state.board.data;
    const tasks = (b && Array.isArray(b.tasks)) ? b.tasks : [];
    return tasks.filter((t) => t && t.settings && t.settings.energy === 'main').map((t) => t.task_id);
  };
  const streak = () => L.farmStreak((F.data && F.data.judgedAt) || [], now());

  function chipsHtml(tally, agent, withWait) {
    const order = ['s', 'r', 'o', 'f', 'u'];
    return order.filter((o) => o !== 'o' || !withWait || tally.o > 0).filter((o) => withWait || o !== 'u' || tally.u > 0)
      .map((o) => html`<span class="fm-oc oc-${o}">${raw(topSvg(agent, 3, o))}<span>${outcomeLabel(o)}</span><b class="tnum">${tally[o] || 0}</b></span>`);
  }

  function harvestCardHtml() {
    const h = harvestPlants();
    const left = h.filter((p) => p.source !== 'human');
    const done = h.length - left.length;
    const st = streak();
    const tally = L.farmTally(h);
    const big = left.length ? html`<span class="fm-big tnum">${left.length}</span><span>棵等你收</span>` : html`<span class="fm-big tnum">${done}</span><span>棵都收了</span>`;
    const label = !h.length ? '昨天和今天没有要收的' : left.length ? `收 ${Math.min(3, left.length)} 棵` : '收完了';
    const pct = h.length ? Math.round((done / h.length) * 100) : 0;
    return html`<section class="fm-card fm-harvest"><header class="fm-card-h"><h3>今天收成</h3><span class="fm-streak${st.today ? ' is-lit' : ''}">${raw(flame(st.today))}连续 ${st.count} 天</span></header>
<div class="fm-big-row">${big}</div>
<div class="fm-ocs" data-tip="昨天和今天结束、你说了 3 句以上的会话">${chipsHtml(tally, 'antigravity', true)}</div>
<div class="fm-bar"><i style="width:${pct}%"></i></div>
<button type="button" class="btn btn-primary btn-sm fm-harvest-go" data-fm-harvest${attrs({ disabled: !left.length })}>${label}</button></section>`;
  }

  function monthCardHtml() {
    const cal = L.farmCalendar(allPlants(), (F.data && F.data.judgedAt) || [], now(), F.compact);
    const heads = '一二三四五六日'.split('').map((d) => html`<span class="fm-cal-h">${d}</span>`);
    const lead = Array.from({ length: cal.lead }, () => html`<span class="fm-cal-c lead"></span>`);
    const cells = cal.cells.map((c) => {
      const tip = c.future ? null : `${c.key.slice(5)} · ${c.count} 个会话${c.harvested ? ' · 收过' : ''}`;
      return html`<span class="fm-cal-c l${c.future ? 0 : c.shade}${c.future ? ' fut' : ''}${c.today ? ' today' : ''}"${attrs({ 'data-tip': tip })}>${c.harvested ? raw(STAMP) : ''}</span>`;
    });
    return html`<section class="fm-card fm-month"><header class="fm-card-h"><h3>${cal.month} 月</h3><span class="muted fm-key">绿：那天的会话 · 金：收过</span></header><div class="fm-cal">${heads}${lead}${cells}</div></section>`;
  }

  function rankCardHtml() {
    const n = F.compact ? 3 : 5;
    const top = windowPlants().slice().sort((a, b) => metricNum(b, F.sort) - metricNum(a, F.sort)).slice(0, n);
    const rows = top.length
      ? html`<ol class="fm-rank-list">${top.map((p) => html`<li><button type="button" class="fm-rank-row" data-fm-rank="${p.id}">${raw(plantSvg(p.agent, stageOf(p), p.outcome))}<span class="fm-rank-goal">「${goalText(p)}」</span><span class="tnum muted">${metricValue(p, F.sort)}</span></button></li>`)}</ol>`
      : html`<p class="muted">这段时间还没有会话</p>`;
    return html`<section class="fm-card fm-rank"><header class="fm-card-h"><h3>最高的 ${n} 棵</h3><span class="muted">按${METRIC_LABEL[F.sort]}</span></header>${rows}</section>`;
  }

  function fieldCardHtml(field) {
    const q = L.farmQuality(field.plants);
    const tally = L.farmTally(field.plants);
    const rate = L.farmRate(tally);
    const task = field.key.startsWith('t:') ? taskById(field.key.slice(2)) : null;
    const species = (() => {
      const c = new Map();
      for (const p of field.plants) c.set(p.agent, (c.get(p.agent) || 0) + 1);
      return [...c].sort((a, b) => b[1] - a[1])[0] ? [...c].sort((a, b) => b[1] - a[1])[0][0] : 'claude-code';
    })();
    let rateLine;
    if (rate) rateLine = html`<div class="fm-rate"><span class="fm-big tnum">${rate.pct}%</span><span>成功率 · 已判 ${rate.judged}</span></div><div class="fm-ocs">${chipsHtml(tally, species, true)}</div>`;
    else {
      let t = tally.o ? `${tally.o} 棵还在做${tally.u ? `，${tally.u} 棵待判` : ''}` : `${tally.u} 棵都还待判`;
      t += '，成功率先不算';
      rateLine = html`<p class="fm-rate-none">${t}</p>`;
    }
    const sums = field.plants.reduce((a, p) => ({ m: a.m + p.msgs, s: a.s + p.act, k: a.k + p.tokens }), { m: 0, s: 0, k: 0 });
    const summary = task && task.summary && !F.compact ? html`<p class="fm-summary">${L.writtenByAi(task.provider) ? raw('<span class="qm-ai-tag">AI</span> ') : ''}${task.summary}</p>` : '';
    const link = task && !task.manual ? html`<button type="button" class="ghost-link-btn" data-jump-task="${task.task_id}">看这个任务 →</button>`
      : field.key.startsWith('f:') ? html`<button type="button" class="ghost-link-btn" data-jump-folder="${field.key.slice(2)}">看这个文件夹 →</button>` : '';
    const pill = q ? html`<span class="ov-q ${q.key}" data-tip="每 10 句纠偏 + 打断 ${q.frictionPer10.toFixed(2)} 次（纠偏按关键词粗估）">${q.label}</span>` : '';
    return html`<section class="fm-card fm-field"><header class="fm-card-h"><h3>这块地</h3>${pill}</header>${summary}${rateLine}<p class="fm-sums muted tnum">${sums.m} 句 · ${L.fmtSecs(sums.s)} · ${L.fmtTokens(sums.k)} token</p>${link}</section>`;
  }

  function attentionCardHtml() {
    const rows = todayAttentionItemsHtml();
    return html`<section class="fm-card fm-att"><header class="fm-card-h"><h3>需要你看一眼</h3><span class="fm-att-links"><button type="button" class="ghost-link-btn" data-open-vitals>体检</button><button type="button" class="ghost-link-btn fm-att-more" data-open-attn-all hidden></button></span></header>${rows ? raw(rows) : html`<p class="muted">这周没有要特别看的。</p>`}</section>`;
  }

  function currentField() {
    return (F.list || []).find((f) => f.key === F.focus) || null;
  }

  // The board's record of a field's task, when the board knows it.
  function farmBoardTask(field) {
    if (!field || !field.key.startsWith('t:')) return null;
    const b = state.board && state.board.data;
    const id = field.key.slice(2);
    if (b && b.byId && b.byId[id]) return b.byId[id];
    const list = b && Array.isArray(b.tasks) ? b.tasks : [];
    return list.find((t) => t && t.task_id === id) || null;
  }

  function renderFarmPanel() {
    const el = $('fm-panel');
    if (!el || !F.data) return;
    const field = F.view === 'one' ? currentField() : null;
    const bt = field ? farmBoardTask(field) : null;
    if (bt) {
      const list = el.querySelector('.fm-days');
      const keep = list && el.dataset.task === bt.task_id ? list.scrollTop : 0;
      el.dataset.task = bt.task_id;
      el.innerHTML = html`${miniHarvestHtml()}${taskCardHtml(bt, field)}`;
      const after = el.querySelector('.fm-days');
      if (after) after.scrollTop = keep;
      return;
    }
    el.dataset.task = '';
    el.innerHTML = html`${harvestCardHtml()}${monthCardHtml()}${field ? fieldCardHtml(field) : rankCardHtml()}${attentionCardHtml()}`;
    farmFitPanel();
  }

  // While the panel overflows: attention rows go from the last, then the
  // attention card, then the month card.
  function farmFitPanel() {
    const el = $('fm-panel');
    if (!el || !el.clientHeight) return;
    const over = () => el.scrollHeight > el.clientHeight + 1;
    const rows = [...el.querySelectorAll('.fm-att .fm-att-row')];
    let hidden = 0;
    for (let i = rows.length - 1; i >= 0 && over(); i--) { rows[i].hidden = true; hidden++; }
    const more = el.querySelector('.fm-att-more');
    if (more && hidden) { more.hidden = false; more.textContent = `还有 ${hidden} 条`; }
    if (over()) { const a = el.querySelector('.fm-att'); if (a) a.hidden = true; }
    if (over()) { const m = el.querySelector('.fm-month'); if (m) m.hidden = true; }
  }

  function miniHarvestHtml() {
    const h = harvestPlants();
    const left = h.filter((p) => p.source !== 'human');
    const st = streak();
    const label = !h.length ? '没有要收的' : left.length ? `收 ${Math.min(3, left.length)} 棵` : '收完了';
    return html`<div class="fm-mini-harvest"><span>${left.length ? `${left.length} 棵等你收` : `${h.length - left.length} 棵都收了`}</span><span class="fm-streak${st.today ? ' is-lit' : ''}">${raw(flame(st.today, 13))}连续 ${st.count} 天</span><button type="button" class="btn btn-xs btn-primary" data-fm-harvest${attrs({ disabled: !left.length })}>${label}</button></div>`;
  }

  const QUESTION = { stage: '做到哪了', posture: '现在状态', energy: '今天的分量' };
  function taskCardHtml(bt, field) {
    const s = bt.settings || {};
    const tags = [];
    const stageRow = L.BOARD_STAGES.find((x) => x.key === s.stage);
    const postureRow = L.BOARD_POSTURES.find((x) => x.key === s.posture);
    const energyRow = L.BOARD_ENERGIES.find((x) => x.key === s.energy);
    if (stageRow) tags.push(html`<span class="tag"${attrs({ 'data-tip': `${QUESTION.stage}：${stageRow.label}` })}>${stageRow.label}</span>`);
    if (postureRow) tags.push(html`<span class="tag"${attrs({ 'data-tip': `${QUESTION.posture}：${postureRow.label}` })}>${postureRow.short}</span>`);
    if (energyRow) tags.push(html`<span class="tag"${attrs({ 'data-tip': `${QUESTION.energy}：${energyRow.short}` })}>${energyRow.short}</span>`);
    const today = L.farmDayKey(now());
    const strip = L.boardStrip(bt, today, 14).map((c) => html`<span class="fm-t-cell q-${c.quality}"${attrs({ 'data-tip': `${c.date} · ${c.label}` })}></span>`);
    const you = Number(bt.you_week_min) > 0 ? `这周你在场约 ${L.boardDuration(bt.you_week_min)}` : '这周还没动';
    const idle = bt.idle_days === null || bt.idle_days === undefined ? '' : Number(bt.idle_days) === 0 ? '，今天动过' : Number(bt.idle_days) === 1 ? '，昨天动过' : `，${Number(bt.idle_days)} 天没动了`;
    const rate = L.farmRate(L.farmTally(field.plants));
    const rateText = rate ? html`${F.win === 1 ? '今天' : `近 ${F.win} 天`}成功率 <b>${rate.pct}%</b>，已判 ${rate.judged} 棵。` : '';
    const entries = L.boardDayEntries(bt.days || []);
    const byDate = new Map((bt.days || []).map((d) => [d.date, d]));
    const days = entries.length ? entries.map((e) => dayRowHtml(e, byDate.get(e.date) || {}, today)) : html`<p class="muted">近两周没动。</p>`;
    const lessons = (bt.lessons || []).filter((x) => x && x.title);
    const summary = bt.summary ? html`<p class="fm-summary">${L.writtenByAi(bt.provider) ? raw('<span class="qm-ai-tag">AI</span> ') : ''}${bt.summary}</p>` : '';
    return html`<section class="fm-card fm-task"><div class="fm-t-scroll"><h3 class="fm-t-title">${bt.title || field.name}</h3><div class="fm-t-tags">${tags}</div>${summary}
<h4>近两周</h4><div class="fm-t-strip">${strip}</div><p class="fm-t-note">${you}${idle}。${rateText}</p>
<h4>每天</h4><div class="fm-days">${days}</div>
${lessons.length ? html`<h4>交接本里的经验</h4><ul class="fm-t-lessons">${lessons.map((x) => html`<li>${x.title}</li>`)}</ul>` : ''}
<button type="button" class="ghost-link-btn" data-jump-task="${bt.task_id}">看这个任务 →</button></div></section>`;
  }

  function dayRowHtml(e, day, today) {
    const parts = [`${Number(day.msgs) || 0} 句`];
    if (Number(day.corr) > 0) parts.push(`纠偏 ${day.corr}`);
    if (Number(day.intr) > 0) parts.push(`打断 ${day.intr}`);
    const q = Number(day.msgs) >= 10 ? L.taskQualityLabel(day.msgs, day.corr, day.intr) : null;
    const carriedList = (day.sessions || []).filter((s) => !(e.ended || []).includes(s));
    const ended = (e.ended || []).slice(0, 2).map((s) => {
      const p = plantById(s.session_id);
      return html`<button type="button" class="fm-day-s" data-fm-plant="${s.session_id}" data-tip="打开这个会话">${raw(topSvg(p ? p.agent : 'claude-code', p ? stageOf(p) : 2, p ? p.outcome : 'u'))}<span class="fm-day-goal">${p ? goalText(p) : s.title || s.session_id}</span>${p ? html`<span class="tnum muted">${p.msgs} 句</span>` : ''}${s.last_line ? html`<span class="fm-day-last muted">它最后说 ${s.last_line}</span>` : ''}</button>`;
    });
    const rest = (e.ended || []).length > 2 ? html`<span class="muted">还有 ${(e.ended || []).length - 2} 个会话</span>` : '';
    const carried = carriedList.length ? html`<span class="fm-day-carry">接着做 ${carriedList.map((s) => {
      const p = plantById(s.session_id);
      return html`<span${attrs({ 'data-tip': `「${L.trunc(p ? goalText(p) : '', 28)}」后来才收尾` })}>${raw(topSvg(p ? p.agent : 'claude-code', 1, 'u'))}</span>`;
    })}</span>` : '';
    return html`<div class="fm-day"><div class="fm-day-h"><span class="tnum">${String(e.date || '').slice(5)}</span><span>${L.boardDayWord(e.date, today)}</span><span class="muted">${parts.join(' · ')}</span>${q ? html`<span class="ov-q ${q.key}">${q.label}</span>` : html`<span class="muted">句少不判</span>`}</div>${ended}${rest}${carried}</div>`;
  }

  // ---------- a plant's row in the drawer ----------

  function farmOpenPlant(id) {
    const p = plantById(id);
    if (!p) { window.openSessionDrawer(id); return; }
    F.sel = id;
    document.querySelectorAll('.fm-tl.is-sel').forEach((el) => el.classList.remove('is-sel'));
    document.querySelectorAll(`.fm-tl[data-fm-sid="${CSS.escape(id)}"]`).forEach((el) => el.classList.add('is-sel'));
    window.openSessionDrawer(id, null, { plant: true });
    farmJudgePlant(id);
  }

  function sourceLabel(p) {
    if (p.source === 'human') return '你判';
    if (p.source === 'llm') return 'AI判';
    return p.outcome === 'u' ? '' : '规则判';
  }

  function renderDrawerPlant() {
    const el = $('drawer-plant');
    if (!el) return;
    const id = state.drawerPlant;
    const p = id ? plantById(id) : null;
    if (!p) { el.hidden = true; el.innerHTML = ''; return; }
    el.hidden = false;
    const mark = liveMark(id);
    const live = mark ? html`<div class="dp-live">${liveBubble(mark, 4)}<span>${mark === 'run' ? '正在跑' : 'Agent 在等你'}</span><button type="button" class="ghost-link-btn" data-plant-jump>切过去 →</button></div>` : '';
    const good = L.farmGoodVerdict(p);
    const pillLabel = p.source === 'llm' && p.outcome === 'u' ? '说不准' : outcomeLabel(p.outcome);
    const src = sourceLabel(p);
    const task = taskById(p.taskId);
    const where = F.mode === 'folder' ? p.folderName || '（没有文件夹）' : task ? task.title : '没归进任务';
    const userCall = p.source === 'human' ? p.outcome : '';
    const btn = (verdict, cls, label) => html`<button type="button" class="fm-pb ${cls}${userCall && LABEL_OUTCOME[verdict] === userCall ? ' on' : ''}" data-plant-judge="${verdict}">${label}</button>`;
    const facts = [`${p.msgs} 句`, L.fmtSecs(p.act), `${L.fmtTokens(p.tokens)} token`];
    if (p.queued) facts.push(`插话 ${p.queued}`);
    if (p.corr) facts.push(`纠偏 ${p.corr}`);
    if (p.esc) facts.push(`打断 ${p.esc}`);
    let below = '';
    if (p.source === 'llm' && (p.reason || p.quote)) {
      const quote = p.quote ? (p.event
        ? html`<button type="button" class="dp-quote" data-zv-jump="${p.event}" data-tip="它依据你说的这一句，点了跳到那里">「${p.quote}」</button>`
        : html`<span class="dp-quote">「${p.quote}」</span>`) : '';
      below = html`<div class="dp-ai"><span class="qm-ai-tag">AI</span> 替你看过这个会话${p.score !== null ? ` · 完成度 ${p.score}` : ''}<p>${p.reason}</p>${quote}</div>`;
    } else if (p.source !== 'human' && F.judgingIds.has(id)) {
      below = html`<div class="dp-ai dp-line is-busy"><span class="qm-ai-tag">AI</span> 正在看这个会话，判完写在这里</div>`;
    } else if (p.source !== 'human' && F.plantNotes[id]) {
      below = html`<div class="dp-line">${F.plantNotes[id]}</div>`;
    }
    el.innerHTML = html`${live}<div class="dp-hd"><span class="dp-art">${raw(plantSvg(p.agent, Math.max(2, stageOf(p)), p.outcome))}</span><div class="dp-who"><div><b>${agentName(p.agent)}</b> <span class="ov-q ${own(OUTCOME, p.outcome) ? OUTCOME[p.outcome].tone : 'none'}">${pillLabel}${src ? ` · ${src}` : ''}</span></div><div class="muted">${speciesOf(p.agent).name} · ${mdhm(p.endedAt)} · ${where}</div></div>
<div class="dp-btns">${btn('failed', 'bad', '翻车')}${btn('ongoing', 'wait', '还在做')}${btn(good, 'good', `成了 · ${outcomeLabel(LABEL_OUTCOME[good])}`)}</div></div>
<p class="dp-facts muted tnum">${facts.join(' · ')}</p>${below}`;
  }

  // ---------- the user's call ----------

  function refreshAfterCall() {
    renderDrawerPlant();
    // In the walk the plant that just changed bounces once.
    if (F.view === 'one' && F.popId) {
      const k = FW.ids.indexOf(F.popId);
      if (k >= 0) FW.bounce.set(k, performance.now());
    }
    if (state.view === 'today' && $('fm')) {
      if (F.view === 'one') fwDirty(); else renderFarmField();
      renderFarmPanel();
      renderFarmHead();
    }
  }

  function farmJudge(id, label) {
    if (!own(LABEL_OUTCOME, label)) return Promise.resolve(false);
    const p = plantById(id);
    if (!p) return Promise.resolve(false);
    const oc = LABEL_OUTCOME[label];
    if (p.source === 'human' && p.outcome === oc) return Promise.resolve(true);
    const prev = { outcome: p.outcome, source: p.source };
    const t = now();
    p.outcome = oc;
    p.source = 'human';
    F.popId = id;
    F.data.judgedAt.push(t);
    state.tasksStale = true;
    refreshAfterCall();
    return window.apiPost('/api/session/verdict', { session_id: id, label }).then(() => true, (err) => {
      if (p.source === 'human' && p.outcome === oc) { p.outcome = prev.outcome; p.source = prev.source; }
      const i = F.data.judgedAt.lastIndexOf(t);
      if (i >= 0) F.data.judgedAt.splice(i, 1);
      window.showToast('没记上：' + err.message);
      refreshAfterCall();
      return false;
    });
  }

  // ---------- the AI judge ----------

  function farmApplyVerdicts(verdicts) {
    for (const v of Array.isArray(verdicts) ? verdicts : []) {
      const p = v && plantById(v.session_id);
      if (!p || p.source === 'human') continue;
      p.outcome = own(LABEL_OUTCOME, v.label) ? LABEL_OUTCOME[v.label] : 'u';
      p.source = 'llm';
      p.reason = String(v.reason || '');
      p.score = v.score === null || v.score === undefined || !Number.isFinite(Number(v.score)) ? null : Number(v.score);
      p.quote = String(v.quote || '');
      p.event = String(v.event_id || '');
      delete F.plantNotes[p.id];
    }
    state.tasksStale = true;
  }

  const selectedAi = () => (typeof window.selectedProvider === 'function' ? window.selectedProvider() : OFFLINE);

  function farmJudgePlant(id) {
    const p = plantById(id);
    if (!p || p.source !== 'rule' || F.judgingIds.has(id)) return;
    if (selectedAi() === OFFLINE) {
      F.plantNotes[id] = '在 设置 › AI 订阅 选一个 AI，打开植物时它就会帮你判';
      renderDrawerPlant();
      return;
    }
    delete F.plantNotes[id];
    F.judgingIds.add(id);
    F.plantQueue.push(id);
    renderDrawerPlant();
    if (!F.plantJudging.size) judgeQueue();
  }

  async function judgeQueue() {
    while (F.plantQueue.length) {
      const ids = F.plantQueue.splice(0);
      const send = ids.filter((id) => { const p = plantById(id); return p && p.source === 'rule'; });
      for (const id of ids) F.plantJudging.add(id);
      if (send.length) {
        try {
          const r = await window.apiPost('/api/farm/judge', { provider: selectedAi(), session_ids: send });
          farmApplyVerdicts(r && r.verdicts);
          const got = new Set((Array.isArray(r && r.verdicts) ? r.verdicts : []).map((v) => v && v.session_id));
          const first = Array.isArray(r && r.errors) && r.errors.length ? r.errors[0] : '';
          for (const id of send) if (!got.has(id)) F.plantNotes[id] = 'AI 没判成' + (first ? `：${first}` : '');
        } catch (err) {
          for (const id of send) F.plantNotes[id] = `AI 没判成：${err.message}`;
        }
      }
      for (const id of ids) { F.judgingIds.delete(id); F.plantJudging.delete(id); }
      refreshAfterCall();
    }
  }

  function judgeNote(text, ms) {
    const el = $('fm-judge');
    if (!el) return;
    clearTimeout(F.noteTimer);
    el.textContent = text;
    el.hidden = !text;
    if (ms) F.noteTimer = setTimeout(() => { el.hidden = true; el.textContent = ''; }, ms);
  }

  async function farmJudgeRun(ids, what) {
    if (!ids.length || F.judging) return;
    F.judging = true;
    for (const id of ids) F.judgingIds.add(id);
    judgeNote(`AI 正在判${what}…`);
    const t0 = performance.now();
    try {
      const r = await window.apiPost('/api/farm/judge', { provider: selectedAi(), session_ids: ids });
      farmApplyVerdicts(r && r.verdicts);
      const secs = Math.max(1, Math.round((Number(r && r.elapsed_ms) || performance.now() - t0) / 1000));
      const errs = Array.isArray(r && r.errors) ? r.errors.length : 0;
      judgeNote(`AI 判完${what}：${L.farmJudgeSummary(r && r.verdicts) || '没给出判断'}（${secs} 秒${errs ? `，有 ${errs} 批没判成` : ''}）`, 8000);
    } catch (err) {
      judgeNote(`AI 没判成：${err.message}`, 8000);
    }
    F.judging = false;
    for (const id of ids) F.judgingIds.delete(id);
    refreshAfterCall();
  }

  async function farmJudgeField(field) {
    const f = field || currentField();
    if (!f || F.judging) return;
    const ids = L.farmJudgeIds(f.plants).filter((id) => !F.judgingIds.has(id));
    if (!ids.length) return;
    if (selectedAi() === OFFLINE) { judgeNote('在 设置 › AI 订阅 选一个 AI，它就能帮你判这块地', 5000); return; }
    await farmJudgeRun(ids, `「${f.name}」的 ${ids.length} 棵`);
    // Still walking, but in another field by now: that one is next.
    if (FW.mode === 'fp' && F.view === 'one' && F.focus !== f.key) farmJudgeField(currentField());
  }

  function farmJudgeNewest() {
    const ids = L.farmJudgeIds(windowPlants(), 10).filter((id) => !F.judgingIds.has(id));
    if (!ids.length || selectedAi() === OFFLINE) return Promise.resolve();
    return farmJudgeRun(ids, `最新的 ${ids.length} 棵`);
  }

  // ---------- recall strips (for the deck and the walk's scraps) ----------

  function farmRecallLoad(id) {
    const have = F.recall[id];
    if (have && !have.error && have.ready) return have.ready;
    const rec = { loading: true };
    rec.ready = window.apiGet('/api/session/strip', { id }).then((r) => {
      F.recall[id] = { strip: (r && r.strip) || {}, files: Array.isArray(r && r.files) ? r.files : [], ready: rec.ready };
    }, (err) => {
      F.recall[id] = { error: err.message, ready: rec.ready };
    }).then(() => {
      const d = F.deck;
      if (d && d.ids[d.k] === id && !d.anim) renderFarmDeck();
    });
    F.recall[id] = rec;
    return rec.ready;
  }

  // ---------- the harvest deck ----------

  function farmOpenDeck() {
    F.sel = null;
    const ids = L.farmHarvestRound(allPlants(), now(), { metric: F.sort, mainTaskIds: mainTaskIds(), skipped: F.skipped });
    if (F.deck) clearTimeout(F.deck.timer);
    if (!ids.length) { F.deck = null; renderFarmDeck(); renderFarmPanel(); return; }
    F.deck = { ids, k: 0, picks: [], writes: [], anim: null, timer: null, settled: false };
    for (const id of ids) farmRecallLoad(id);
    renderFarmDeck();
  }

  function closeDeck() {
    if (!F.deck) return;
    clearTimeout(F.deck.timer);
    F.deck = null;
    renderFarmDeck();
    renderFarmPanel();
  }

  const pinMoment = (pin) => String((pin && (pin.moment_kind || pin.kind)) || '');
  const isInterrupt = (pin) => pinMoment(pin) === 'interrupt' || (pin && pin.kind === 'I');

  function deckCardHtml(d) {
    const id = d.ids[d.k];
    const p = plantById(id);
    const left = harvestPlants().filter((x) => x.source !== 'human').length;
    const pips = d.ids.map((pid, i) => {
      const pick = d.picks[i];
      if (pick) return html`<span class="fm-pip done${pick.v === 'skip' ? ' skip' : ''}">${raw(topSvg(plantById(pid) ? plantById(pid).agent : 'claude-code', 2, pick.v === 'skip' ? 'u' : LABEL_OUTCOME[pick.label] || 'u'))}</span>`;
      return html`<span class="fm-pip${i === d.k ? ' now' : ''}"></span>`;
    });
    const task = taskById(p.taskId);
    const which = task
      ? html`<div class="fm-rc-task"><b>${task.title}</b>${task.summary ? html`<p>${L.writtenByAi(task.provider) ? raw('<span class="qm-ai-tag">AI</span> ') : ''}${task.summary}</p>` : ''}</div>`
      : html`<div class="fm-rc-task"><b>${p.folderName || '没归进任务'}</b><p class="muted">这个会话还没归进哪件事。顶上的「AI 整理」会把它归进去。</p></div>`;
    const rec = F.recall[id] || {};
    const strip = rec.strip || {};
    const when = L.farmWhen(strip.start_ms, Number(strip.end_ms) > 0 ? strip.end_ms : p.endedAt);
    const facts = [`你说了 ${p.msgs} 句`];
    if (p.queued) facts.push(`插话 ${p.queued}`);
    if (p.corr) facts.push(`纠偏 ${p.corr}`);
    if (p.esc) facts.push(`打断 ${p.esc}`);
    facts.push(`时长 ${L.fmtSecs(p.act)}`);
    const pins = Array.isArray(strip.pins) ? strip.pins : [];
    const hasFirst = pins.some((x) => pinMoment(x) === 'first');
    const lines = [];
    if (!hasFirst) lines.push(html`<li><button type="button" class="fm-rc-line" data-open-session="${id}"><span class="fm-rc-n">开头</span><span>${goalText(p)}</span></button></li>`);
    if (rec.strip) {
      pins.forEach((pin, i) => {
        const ai = p.event && pin.event_id === p.event;
        lines.push(html`<li><button type="button" class="fm-rc-line${ai ? ' ai' : ''}"${attrs({ 'data-open-session': id, 'data-open-event': pin.event_id || null, 'data-tip': ai ? 'AI 判的时候依据的是这一句 · 打开原对话' : '打开原对话的这一句' })}><span class="fm-rc-n">${i + 1}</span><span class="fm-rc-label">${pin.label || ''}</span>${isInterrupt(pin) ? '' : html`<span>${pin.quote || ''}</span>`}</button></li>`);
      });
    }
    const status = rec.error ? html`<p class="warn-text">别的几句没读出来：${rec.error}</p>` : !rec.strip ? html`<p class="muted">正在找这个会话里的关键几句…</p>` : '';
    let prev;
    if (p.source === 'llm') prev = `AI 判：${p.outcome === 'u' ? '说不准' : outcomeLabel(p.outcome)}${p.score !== null ? ` · 完成度 ${p.score}` : ''}`;
    else prev = p.outcome === 'u' ? '规则没判出来' : `规则判：${outcomeLabel(p.outcome)}`;
    if (p.reason) prev += `（${p.reason}）`;
    const good = L.farmGoodVerdict(p);
    const pick = d.picks[d.k];
    const bounce = pick && pick.v !== 'skip' ? LABEL_OUTCOME[pick.label] : p.outcome;
    const choice = (v, label, kbd) => html`<button type="button" class="choice ${v}" data-fm-pick="${v}"><span>${label}</span><span class="kbd">${kbd}</span></button>`;
    return html`<div class="fm-mc fm-rc" role="dialog" aria-modal="true" aria-label="收成：第 ${d.k + 1} 棵，共 ${d.ids.length} 棵">
<header class="fm-rc-top"><span class="fm-pips">${pips}</span><span class="tnum">第 ${d.k + 1} 棵 / ${d.ids.length}</span><span class="muted">今天还有 ${left} 棵没收</span><button type="button" class="modal-x" data-fm-close-deck aria-label="先不收了">×</button></header>
${which}
<div class="fm-rc-who"><span class="fm-rc-art${pick ? ' pop-anim' : ''}">${raw(plantSvg(p.agent, Math.max(2, stageOf(p)), bounce))}</span><div><b>${agentName(p.agent)}</b> <span class="muted">${when}</span><p class="fm-rc-facts muted">${facts.join(' · ')}${p.folderName ? html` · <span${attrs({ 'data-tip': strip.display_dir || p.folderName })}>${p.folderName}</span>` : ''}</p></div></div>
<h4>这个会话里你说的几句</h4>${rec.strip ? raw(window.renderSessionStripSvg(Object.assign({ session_id: id }, strip))) : ''}<ol class="fm-rc-lines">${lines}</ol>${status}
${p.last ? html`<h4>Agent 最后说</h4><p class="fm-rc-last">${p.last}</p>` : ''}
<footer class="fm-rc-foot"><span class="muted">${prev}</span><button type="button" class="ghost-link-btn" data-open-session="${id}">看原对话 →</button></footer>
<div class="fm-rc-choices">${choice('bad', '翻车', '←')}${choice('wait', '还在做', '↑')}${choice('skip', '跳过', '↓')}${choice('good', `成了 · ${outcomeLabel(LABEL_OUTCOME[good])}`, '→')}</div></div>`;
  }

  function deckEndHtml(d) {
    const kept = d.picks.filter((x) => x.v !== 'skip' && plantById(x.id) && plantById(x.id).source === 'human' && plantById(x.id).outcome === LABEL_OUTCOME[x.label]);
    const failedWrites = d.picks.filter((x) => x.v !== 'skip' && x.failed).length;
    const n = (v) => d.picks.filter((x) => x.v === v).length;
    const h = harvestPlants();
    const done = h.filter((x) => x.source === 'human').length;
    const left = h.length - done;
    const st = streak();
    let line = `成了 ${n('good')}`;
    if (n('wait')) line += ` · 还在做 ${n('wait')}`;
    line += ` · 翻车 ${n('bad')} · 跳过 ${n('skip')}`;
    if (failedWrites) line += ` · ${failedWrites} 棵没记上，再收一次`;
    const notes = [];
    if (kept.length) {
      const differs = (src) => kept.filter((x) => x.prev.source === src && x.prev.outcome !== 'u' && x.prev.outcome !== LABEL_OUTCOME[x.label]).length;
      const rule = differs('rule');
      const ai = differs('llm');
      const filled = kept.filter((x) => x.prev.outcome === 'u').length;
      if (rule) notes.push(`有 ${rule} 棵你判的跟规则不一样，以你的为准。`);
      if (ai) notes.push(`有 ${ai} 棵你判的跟 AI 不一样，以你的为准。`);
      if (filled) notes.push(`有 ${filled} 棵之前没判出来，你补上了。`);
      notes.push('你判过的会当成例子：下次让 AI 复盘时，它先看你判的，翻车的当反面，成了的当正面。');
    }
    const tasks = [...new Set(kept.map((x) => plantById(x.id).taskId).filter(Boolean))].map(taskById).filter((t) => t && !t.manual).slice(0, 3);
    const links = kept.length ? (tasks.length
      ? html`<div class="fm-re-links">${tasks.map((t) => html`<button type="button" class="ghost-link-btn" data-jump-task="${t.task_id}" data-jump-review>去复盘「${L.trunc(t.title, 14)}」→</button>`)}</div>`
      : html`<p class="muted">这几棵还没归进哪件事，先点顶上的「AI 整理」。</p>`) : '';
    const basket = d.ids.map((id) => {
      const p = plantById(id);
      const mine = kept.find((x) => x.id === id);
      return p ? html`<span class="fm-basket-p${mine ? '' : ' dim'}">${raw(plantSvg(p.agent, Math.max(2, stageOf(p)), mine ? p.outcome : 'u'))}</span>` : '';
    });
    return html`<div class="fm-mc fm-re" role="dialog" aria-modal="true" aria-label="这一轮收成"><header class="fm-rc-top"><span></span><button type="button" class="modal-x" data-fm-close-deck aria-label="回农场">×</button></header>
<div class="fm-basket">${basket}</div><h3>${kept.length ? `这一轮收了 ${kept.length} 棵` : '这一轮都没收'}</h3><p class="fm-re-line">${line}</p>
<p class="fm-re-streak"><span class="fm-streak${st.today ? ' is-lit' : ''}">${raw(flame(st.today))}连续 ${st.count} 天</span> · 收了 ${done} / ${h.length} 棵</p><div class="fm-bar"><i style="width:${h.length ? Math.round((done / h.length) * 100) : 0}%"></i></div>
${notes.map((x) => html`<p class="fm-re-note">${x}</p>`)}${links}
<div class="fm-re-foot">${left ? html`<button type="button" class="btn btn-secondary" data-fm-next-round>再收 ${Math.min(3, left)} 棵</button>` : ''}<button type="button" class="btn btn-primary" data-fm-close-deck>回农场</button></div></div>`;
  }

  function renderFarmDeck() {
    const el = $('fm-modal');
    if (!el) return;
    const d = F.deck;
    if (!d) { el.hidden = true; el.innerHTML = ''; return; }
    el.hidden = false;
    // A plant that vanished after a refresh is passed over.
    while (d.k < d.ids.length && !plantById(d.ids[d.k])) d.k++;
    if (d.k >= d.ids.length) {
      if (!d.settled) {
        el.innerHTML = html`<div class="fm-mc fm-re"><p class="fm-re-wait">正在记下…</p></div>`;
        Promise.allSettled(d.writes).then(() => { if (F.deck === d) { d.settled = true; renderFarmDeck(); renderFarmPanel(); } });
        return;
      }
      el.innerHTML = deckEndHtml(d);
      return;
    }
    el.innerHTML = deckCardHtml(d);
  }

  function farmPick(v) {
    const d = F.deck;
    if (!d || d.anim || d.k >= d.ids.length) return false;
    const id = d.ids[d.k];
    const p = plantById(id);
    if (!p) return false;
    const pick = { id, v, label: '', prev: { outcome: p.outcome, source: p.source } };
    if (v === 'skip') {
      F.skipped.add(id);
    } else {
      pick.label = v === 'bad' ? 'failed' : v === 'wait' ? 'ongoing' : L.farmGoodVerdict(p);
      d.writes.push(farmJudge(id, pick.label).then((ok) => { if (!ok) pick.failed = true; }));
    }
    d.picks[d.k] = pick;
    d.anim = v;
    if (v !== 'skip') renderFarmDeck();
    d.timer = setTimeout(() => {
      if (F.deck !== d) return;
      d.anim = null;
      d.k += 1;
      renderFarmDeck();
    }, v === 'skip' ? 100 : 420);
    return true;
  }

  const DECK_KEYS = { ArrowLeft: 'bad', ArrowUp: 'wait', ArrowDown: 'skip', ' ': 'skip', ArrowRight: 'good' };
  function deckKey(e) {
    if (e.key === 'Escape') { closeDeck(); return true; }
    if (!own(DECK_KEYS, e.key)) return false;
    if (e.repeat) return true;
    const d = F.deck;
    if (d && d.k >= d.ids.length) return e.key === ' ';
    farmPick(DECK_KEYS[e.key]);
    return true;
  }

  // ---------- the walkable field ----------
  //
  // One field as a small pixel landscape drawn into one low-resolution
  // canvas: the ground is cast row by row into a pixel buffer (only when the
  // camera moved), the sky and groves come from the scene, and plants, the
  // mascot, drops and props are sprites sorted back to front.

  const WALK = L.FARM_WALK;
  const FW = {
    key: '', mode: 'view', field: null, geo: null, ids: [], rest: false, n: -1,
    me: null, cam: null, view: null, tween: null, keys: new Set(), drops: [], bounce: new Map(), pour: -1e9, pourAim: -1,
    hover: -1, aim: -1, rects: [], props: [], canvas: null, ctx: null, ground: null, gctx: null, img: null, buf: null, groundKey: '',
    px: 1, w: 0, h: 0, top: 0, pano: null, panoKey: '', groves: [], raf: 0, last: 0, lastDraw: 0, lastProbe: 0, request: true, spilled: new Map(),
  };

  const hexRgb = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];
  const HAZE = hexRgb('#ACCF65');
  // Every ground colour in 32 fog steps toward the haze, as packed pixels.
  function fogRamp(hex) {
    const [r, g, b] = hexRgb(hex);
    const out = new Uint32Array(32);
    for (let i = 0; i < 32; i++) {
      const t = i / 34;
      const R = Math.round(r + (HAZE[0] - r) * t);
      const G = Math.round(g + (HAZE[1] - g) * t);
      const B = Math.round(b + (HAZE[2] - b) * t);
      out[i] = (255 << 24) | (B << 16) | (G << 8) | R;
    }
    return out;
  }
  const GROUND = {
    grass: '#7FB04B', patch: '#8DBC55', fleck: '#5F9541', shade: '#5A8A3A',
    aisle: '#7A5334', ridge: '#5F3E26', ridgeDark: '#4A301E', ridgeLight: '#8B6140', speckA: '#9A6E45', speckB: '#3E2A1C',
    paleAisle: '#A07E58', paleRidge: '#85633F', paleDark: '#6E5034', paleLight: '#B08C62',
    board: '#A0703E', edge: '#6B4423', joint: '#4E301A',
    front: '#7A4E28', right: '#6A4222', left: '#8A5A2E', back: '#5E3A1E', seam: '#4E301A', foot: '#3A2616',
  };
  const RAMP = Object.fromEntries(Object.entries(GROUND).map(([k, v]) => [k, fogRamp(v)]));

  // Speckles and patches come from a fixed table of noise looked up by the
  // position (cheaper than hashing every pixel of every frame).
  const NOISE = (() => {
    const t = new Float32Array(128 * 128);
    let s = 0x9E3779B9;
    for (let i = 0; i < t.length; i++) { s = (Math.imul(s, 1664525) + 1013904223) >>> 0; t[i] = s / 4294967296; }
    return t;
  })();

  function seeded(key) {
    let s = L.farmFieldSeed(key) || 1;
    return () => {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      return s / 4294967296;
    };
  }

  // Props round the bed: the same field always looks the same.
  function fwProps(key, geo) {
    const rnd = seeded(key);
    const b = geo.box;
    const bw = b.x1 - b.x0;
    const bd = b.z1 - b.z0;
    const n = 56 + Math.round(1.8 * (bw + bd));
    const out = [];
    for (let i = 0; i < n; i++) {
      let x, z;
      for (let tries = 0; tries < 8; tries++) {
        x = b.x0 - 7 + rnd() * (bw + 14);
        z = b.z0 - 7 + rnd() * (bd + 14);
        if (!(x > b.x0 - 0.3 && x < b.x1 + 0.3 && z > b.z0 - 0.3 && z < b.z1 + 0.3)) break;
      }
      if (x > b.x0 - 0.3 && x < b.x1 + 0.3 && z > b.z0 - 0.3 && z < b.z1 + 0.3) continue;
      const r = rnd();
      out.push({ kind: r < 0.45 ? 'tuft' : r < 0.8 ? 'flower' : 'stone', x, z, v: rnd(), c: Math.floor(rnd() * 4) });
    }
    // Groves stand beyond the walking box on every side, with gaps.
    const wb = { x0: b.x0 - 7, x1: b.x1 + 7, z0: b.z0 - 7, z1: b.z1 + 7 };
    const line = (x0, z0, x1, z1) => {
      const len = Math.hypot(x1 - x0, z1 - z0);
      for (let t = 0; t < len; t += 9 + rnd() * 5) {
        if (rnd() < 0.22) continue;
        out.push({ kind: 'grove', x: x0 + ((x1 - x0) * t) / len, z: z0 + ((z1 - z0) * t) / len, idx: Math.floor(rnd() * 3) });
      }
    };
    line(wb.x0 - 4, wb.z1 + 4, wb.x1 + 4, wb.z1 + 4);
    line(wb.x0 - 4, wb.z0 - 6, wb.x1 + 4, wb.z0 - 6);
    line(wb.x0 - 5, wb.z0 - 4, wb.x0 - 5, wb.z1 + 4);
    line(wb.x1 + 5, wb.z0 - 4, wb.x1 + 5, wb.z1 + 4);
    return out;
  }

  // ---------- sprites ----------

  const spriteCache = new Map();
  function spriteOf(key, make) {
    let s = spriteCache.get(key);
    if (s) return s;
    s = make();
    spriteCache.set(key, s);
    return s;
  }
  // A grid (of the plant art) as a canvas, its silhouette, and its pixels.
  function gridSprite(key, grid) {
    return spriteOf(key, () => {
      const c = document.createElement('canvas');
      c.width = grid.w;
      c.height = grid.h;
      const x = c.getContext('2d');
      const sil = document.createElement('canvas');
      sil.width = grid.w;
      sil.height = grid.h;
      const sx = sil.getContext('2d');
      sx.fillStyle = '#FFF59D';
      let probe = null;
      for (let i = 0; i < grid.px.length; i++) {
        const col = grid.px[i];
        if (!col) continue;
        const px = i % grid.w;
        const py = Math.floor(i / grid.w);
        x.fillStyle = col;
        x.fillRect(px, py, 1, 1);
        sx.fillRect(px, py, 1, 1);
        if (!probe) probe = [px, py];
      }
      return { canvas: c, ctx: x, sil, silCtx: sx, grid, probe };
    });
  }
  const plantSprite = (p, stage) => {
    const key = `p:${speciesOf(p.agent).key}:${stage}:${outcomeOf(p.outcome)}`;
    return spriteCache.get(key) || gridSprite(key, plantGrid(p.agent, stage, p.outcome));
  };
  function mascotSpriteOf() {
    const kind = state.mascot || 'farmer';
    const px = L.mascotPixels[kind] || L.mascotPixels.farmer;
    const g = new Grid(20, 20);
    px.rows.forEach((row, y) => { for (let x = 0; x < row.length; x++) if (row[x] !== '.') g.set(x, y, px.palette[row[x]]); });
    return gridSprite('m:' + kind, g);
  }
  const CAN = (() => {
    const g = new Grid(20, 16);
    g.stamp(0, 0, ['....................', '......1111..........', '.....1....1.........', '.....1....1.........', '...2222222222.......', '..23333333332.....44', '..23333333332....44.', '..23333333332...44..', '..233333333322244...', '..23333333332.......', '..23333333332.......', '..22222222222.......', '....................', '....................', '....................', '....................'], ['', '#5B6B7A', '#46606F', '#7FA6B8', '#46606F']);
    return g;
  })();

  // ---------- rendering a field ----------

  function farmRenderOne(field) {
    const stage = $('fm-stage');
    const farm = $('fm-farm');
    if (!stage || !farm || !field) return;
    const land = $('fm-land');
    if (land) land.hidden = true;
    const key = `${F.mode}|${field.key}`;
    if (key !== FW.key) {
      FW.key = key;
      FW.mode = 'view';
      FW.tween = null;
      FW.drops = [];
      FW.bounce.clear();
      FW.keys.clear();
      FW.field = null;
      FW.me = null;
      FW.n = -1;
      FW.groundKey = '';
    }
    FW.field = field;
    FW.ids = field.plants.map((p) => p.id);
    FW.rest = field.key === 't-rest' || field.key === 'f-other';
    if (FW.n !== field.plants.length || !FW.geo) {
      FW.n = field.plants.length;
      FW.geo = L.farmWalkField(FW.n);
      FW.props = fwProps(key, FW.geo);
      const b = FW.geo.box;
      FW.me = { x: b.x0 + 0.3 * (b.x1 - b.x0), z: b.z0 - 0.7, yaw: 0, face: 1, st: 'idle', t: 0.6, path: [], target: -1, side: 1, drip: 0, step: 0, prev: -1 };
      FW.groundKey = '';
    }
    if (!FW.me) {
      const b = FW.geo.box;
      FW.me = { x: b.x0 + 0.3 * (b.x1 - b.x0), z: b.z0 - 0.7, yaw: 0, face: 1, st: 'idle', t: 0.6, path: [], target: -1, side: 1, drip: 0, step: 0, prev: -1 };
    }
    const W = farm.clientWidth;
    const H = farm.clientHeight;
    const px = Math.max(1, Math.ceil(Math.max(W / 700, H / 600) * 2) / 2);
    const cw = Math.max(1, Math.ceil(W / px));
    const ch = Math.max(1, Math.ceil(H / px));
    const i = F.list.indexOf(field);
    const eye = FW.mode === 'fp';
    $('fm-vbar-main').innerHTML = html`${vbarHtml(F.list)}<span class="fm-steps"><button type="button" class="fm-step" data-fm-step="-1" aria-label="上一块"${attrs({ disabled: F.list.length < 2 })}>‹</button><span class="tnum">${i + 1} / ${F.list.length}</span><button type="button" class="fm-step" data-fm-step="1" aria-label="下一块"${attrs({ disabled: F.list.length < 2 })}>›</button></span><span class="fm-sign fm-one-sign">${field.name}<b class="tnum">${field.plants.length}</b></span><button type="button" class="btn btn-xs btn-secondary fm-eye" data-fm-eye aria-pressed="${eye ? 'true' : 'false'}" data-tip="按空格也能走进去；AI 会帮你判这块地还没判的会话">${eye ? '看全景' : '第一视角'}</button>`;
    const sign = $('fm-vbar-main').querySelector('.fm-one-sign');
    if (sign && sign.firstChild.nodeType === Node.TEXT_NODE && sign.scrollWidth > sign.clientWidth) {
      const name = sign.firstChild;
      const room = sign.clientWidth;
      name.data = L.fitText(field.name, room, (t) => { name.data = t; return sign.scrollWidth; });
    }
    $('fm-vbar').classList.toggle('wrap', !!(sign && sign.offsetHeight > 24));
    const hint = eye ? html`<p class="fm-walk-hint">${[['往前', 'W', '↑'], ['往后', 'S', '↓'], ['转身', 'A', 'D', '←', '→'], ['浇水', '空格'], ['看面前这棵', '回车'], ['出来', 'Esc']].map(([what, ...keys], j) => html`${j ? ' · ' : ''}${what} ${keys.map((k, n) => html`${n ? '、' : ''}<b>${k}</b>`)}`)}</p>` : '';
    let canvas = $('fm-walk');
    if (!canvas || canvas.width !== cw || canvas.height !== ch) {
      stage.style.top = '0px';
      stage.style.height = '';
      stage.innerHTML = html`<canvas class="fm-walk${F.anim === 'zin' && !reduced() ? ' zin' : ''}" id="fm-walk" width="${cw}" height="${ch}" aria-label="${field.name} · ${field.plants.length} 个会话"></canvas><div class="fm-walk-hint-box" id="fm-walk-hint">${hint}</div>`;
      canvas = $('fm-walk');
      // Zooming in from where the bed was clicked.
      if (F.zoomFrom) canvas.style.transformOrigin = `${Math.round(F.zoomFrom.x)}px ${Math.round(F.zoomFrom.y)}px`;
      F.zoomFrom = null;
      canvas.addEventListener('pointermove', onWalkPointer);
      canvas.addEventListener('pointerleave', () => { FW.hover = -1; canvas.classList.remove('on'); canvas.removeAttribute('data-tip'); });
      FW.groundKey = '';
    } else {
      canvas.setAttribute('aria-label', `${field.name} · ${field.plants.length} 个会话`);
      $('fm-walk-hint').innerHTML = hint;
    }
    F.anim = null;
    FW.canvas = canvas;
    FW.ctx = canvas.getContext('2d');
    FW.ctx.imageSmoothingEnabled = false;
    FW.px = px;
    FW.w = cw;
    FW.h = ch;
    FW.top = Math.round(($('fm-vbar').offsetHeight || 40) / px);
    FW.view = L.farmWalkView(FW.geo, cw, ch, FW.top);
    $('fm-farm').classList.toggle('is-walk', eye);
    fwRequest();
  }

  function fwEye() {
    const m = FW.me;
    return { x: m.x, z: m.z, h: 1.8, yaw: m.yaw, F: 0.62 * FW.w, cx: FW.w / 2, hY: FW.top + 0.42 * (FW.h - FW.top) };
  }

  const ease = (t) => (t < 0.5 ? 2 * t * t : 1 - Math.pow(-2 * t + 2, 2) / 2);
  function lerpCam(a, b, t) {
    let dy = b.yaw - a.yaw;
    while (dy > Math.PI) dy -= 2 * Math.PI;
    while (dy < -Math.PI) dy += 2 * Math.PI;
    const m = (k) => a[k] + (b[k] - a[k]) * t;
    return { x: m('x'), z: m('z'), h: m('h'), yaw: a.yaw + dy * t, F: m('F'), cx: m('cx'), hY: m('hY') };
  }

  function currentCam(t) {
    if (FW.tween) {
      const k = Math.min(1, (t - FW.tween.start) / 650);
      const to = FW.tween.to === 'fp' ? fwEye() : FW.view;
      const cam = lerpCam(FW.tween.from, to, ease(k));
      if (k >= 1) FW.tween = null;
      return cam;
    }
    return FW.mode === 'fp' ? fwEye() : FW.view;
  }

  function fwGo(mode) {
    if (!FW.field || mode === FW.mode) return;
    const from = currentCam(performance.now());
    if (mode === 'fp') {
      const b = FW.geo.box;
      FW.me.x = (b.x0 + b.x1) / 2;
      FW.me.z = b.z0 - 1.5;
      FW.me.yaw = 0;
      FW.me.st = 'idle';
      FW.me.path = [];
      F.sel = null;
    }
    FW.mode = mode;
    FW.tween = reduced() ? null : { from, to: mode, start: performance.now() };
    FW.keys.clear();
    farmRenderOne(FW.field);
    window.renderBreadcrumb();
    if (weather && weather.sync) weather.sync($('fm-farm'));
  }

  function farmWalkIn() {
    fwGo('fp');
    farmJudgeField(FW.field);
  }

  function farmFocus(key, from) {
    F.focus = key;
    F.view = 'one';
    F.anim = 'zin';
    F.zoomFrom = from || null;
    closeMenuIfOpen();
    renderFarmField();
    renderFarmPanel();
  }

  function farmStep(dir) {
    const n = F.list.length;
    if (n < 2) return;
    const i = Math.max(0, F.list.findIndex((f) => f.key === F.focus));
    F.focus = F.list[(i + dir + n) % n].key;
    renderFarmField();
    renderFarmPanel();
  }

  // ---------- the ground ----------

  // The side of the bed a ray lands on, by how far along it crossed the edge.
  const crossAt = (a0, a1, edgeV) => (a1 === a0 ? 0.5 : (edgeV - a0) / (a1 - a0));

  // Casts the ground for `cam` into FW.buf; false when the last cast holds.
  // Each row's colours (one fog step per row) are read before its pixels.
  function castGround(cam) {
    const w = FW.w;
    const h = FW.h;
    const key = [w, h, cam.x.toFixed(3), cam.z.toFixed(3), cam.h.toFixed(3), cam.yaw.toFixed(4), cam.F.toFixed(2), cam.cx.toFixed(2), cam.hY.toFixed(2), FW.rest ? 1 : 0].join(',');
    if (key === FW.groundKey && FW.ground) return false;
    FW.groundKey = key;
    if (!FW.ground || FW.ground.width !== w || FW.ground.height !== h) {
      FW.ground = document.createElement('canvas');
      FW.ground.width = w;
      FW.ground.height = h;
      FW.gctx = FW.ground.getContext('2d');
      FW.img = FW.gctx.createImageData(w, h);
      FW.buf = new Uint32Array(FW.img.data.buffer);
    }
    const buf = FW.buf;
    buf.fill(0);
    const b = FW.geo.box;
    const x0 = b.x0, x1 = b.x1, z0 = b.z0, z1 = b.z1;
    const shadeZ = z1 + 0.6, shadeX0 = x0 - 0.2, shadeX1 = x1 + 0.2;
    const rows = FW.geo.rows;
    const R = rows.length;
    const SZ = WALK.SZ;
    const half = (R - 1) / 2;
    const BED = WALK.BED;
    const sin = Math.sin(cam.yaw);
    const cos = Math.cos(cam.yaw);
    const y0 = Math.max(0, Math.floor(cam.hY) + 1);
    const soil = FW.rest
      ? { aisle: RAMP.paleAisle, ridge: RAMP.paleRidge, dark: RAMP.paleDark, light: RAMP.paleLight }
      : { aisle: RAMP.aisle, ridge: RAMP.ridge, dark: RAMP.ridgeDark, light: RAMP.ridgeLight };
    const fogOf = (d) => Math.min(31, Math.max(0, Math.floor(((d - 24) / 46) * 32)));
    for (let y = y0; y < h; y++) {
      const dy = y + 0.5 - cam.hY;
      if (dy <= 0) continue;
      const dB = ((cam.h - BED) * cam.F) / dy;
      const dG = (cam.h * cam.F) / dy;
      const latB = (0.5 - cam.cx) * dB / cam.F;
      const latG = (0.5 - cam.cx) * dG / cam.F;
      let bx = cam.x + dB * sin + latB * cos;
      let bz = cam.z + dB * cos - latB * sin;
      let gx = cam.x + dG * sin + latG * cos;
      let gz = cam.z + dG * cos - latG * sin;
      const sbx = (dB / cam.F) * cos;
      const sbz = (-dB / cam.F) * sin;
      const sgx = (dG / cam.F) * cos;
      const sgz = (-dG / cam.F) * sin;
      const fB = fogOf(dB);
      const fG = fogOf(dG);
      const speck = dB <= 14 ? 1 : dB >= 26 ? 0 : (26 - dB) / 12;
      const speckAt = 0.07 * speck, speckAAt = 0.035 * speck;
      const fleckAt = 0.05 * (dG < 30 ? 1 : 0.3);
      const cEdge = RAMP.edge[fB], cJoint = RAMP.joint[fB], cBoard = RAMP.board[fB];
      const cDark = soil.dark[fB], cLight = soil.light[fB], cRidge = soil.ridge[fB], cAisle = soil.aisle[fB];
      const cSpeckA = RAMP.speckA[fB], cSpeckB = RAMP.speckB[fB];
      const gFoot = RAMP.foot[fG], gSeam = RAMP.seam[fG];
      const gGrass = RAMP.grass[fG], gPatch = RAMP.patch[fG], gFleck = RAMP.fleck[fG], gShade = RAMP.shade[fG];
      let o = y * w;
      for (let x = 0; x < w; x++, o++, bx += sbx, bz += sbz, gx += sgx, gz += sgz) {
        if (bx >= x0 && bx <= x1 && bz >= z0 && bz <= z1) {
          const ex0 = bx - x0, ex1 = x1 - bx, ez0 = bz - z0, ez1 = z1 - bz;
          const edge = Math.min(ex0, ex1, ez0, ez1);
          if (edge < 0.17) {
            const along = edge === ex0 || edge === ex1 ? bz : bx;
            buf[o] = edge < 0.05 ? cEdge : ((along % 1.5) + 1.5) % 1.5 < 0.06 ? cJoint : cBoard;
            continue;
          }
          // Rows lie every SZ from the back one: the nearest is a division away.
          const rr = Math.round(half - bz / SZ);
          const ri = rr > R - 1 ? R - 1 : rr < 0 ? 0 : rr;
          const best = bz - rows[ri];
          let c;
          if (Math.abs(best) < 0.43) c = best < -0.31 ? cDark : best > 0.32 ? cLight : cRidge;
          else c = cAisle;
          if (speck > 0) {
            const hv = NOISE[((Math.floor(bx * 9) & 127) << 7) | (Math.floor(bz * 9) & 127)];
            if (hv < speckAt) c = hv < speckAAt ? cSpeckA : cSpeckB;
          }
          buf[o] = c;
          continue;
        }
        if (gx >= x0 && gx <= x1 && gz >= z0 && gz <= z1) {
          // The ray passed the bed's top outside and lands under it: a side.
          let side = 'front';
          let f = 0.5;
          if (bz < z0) { side = 'front'; f = 1 - crossAt(gz, bz, z0); } else if (bz > z1) { side = 'back'; f = 1 - crossAt(gz, bz, z1); } else if (bx > x1) { side = 'right'; f = 1 - crossAt(gx, bx, x1); } else { side = 'left'; f = 1 - crossAt(gx, bx, x0); }
          const hFrac = 1 - Math.min(1, Math.max(0, f));
          buf[o] = hFrac < 0.2 ? gFoot : Math.abs(hFrac - 0.5) < 0.07 ? gSeam : RAMP[side][fG];
          continue;
        }
        let c = NOISE[((Math.floor(gx * 0.7) & 127) << 7) | (Math.floor(gz * 0.7) & 127)] < 0.28 ? gPatch : gGrass;
        if (NOISE[((Math.floor(gx * 6) & 127) << 7) | (Math.floor(gz * 6) & 127)] < fleckAt) c = gFleck;
        if (gz > z1 && gz < shadeZ && gx > shadeX0 && gx < shadeX1) c = gShade;
        buf[o] = c;
      }
    }
    FW.groundPut = false;
    return true;
  }

  // ---------- sky ----------

  function skyOptions() {
    const sky = weather ? weather.sky : 'sunny';
    return { time: sky === 'night' ? 'night' : sky === 'dusk' ? 'dusk' : 'afternoon', weather: sky === 'rain' || sky === 'snow' ? sky : 'sunny', sky };
  }

  function ensurePano() {
    const scene = window.MereScene;
    if (!scene) return null;
    const o = skyOptions();
    const skyH = Math.max(40, Math.round(FW.view ? FW.view.hY : FW.h * 0.4));
    const key = `${FW.w}x${skyH}:${o.time}:${o.weather}`;
    if (FW.pano && FW.panoKey === key && (!FW.pano.healthy || FW.pano.healthy(false))) return FW.pano;
    if (FW.pano && FW.pano.dispose) FW.pano.dispose();
    FW.panoKey = key;
    FW.pano = scene.skyline(FW.w, skyH, { walk: true, time: o.time, weather: o.weather });
    FW.groves = [0, 1, 2].map((i) => scene.grove(i, o.sky));
    return FW.pano;
  }

  // ---------- a frame ----------

  function project(cam, x, y, z) { return L.farmWalkProject(cam, x, y, z); }

  function fwDraw(t) {
    const ctx = FW.ctx;
    if (!ctx || !FW.field || !FW.canvas.isConnected) return;
    const cam = currentCam(t);
    FW.cam = cam;
    // A fresh cast goes straight onto the canvas (it covers every pixel, as
    // clearing and drawing the ground did); an unchanged one is drawn from
    // the ground canvas, filled once.
    if (castGround(cam)) ctx.putImageData(FW.img, 0, 0);
    else {
      if (!FW.groundPut) { FW.gctx.putImageData(FW.img, 0, 0); FW.groundPut = true; }
      ctx.clearRect(0, 0, FW.w, FW.h);
      ctx.drawImage(FW.ground, 0, 0);
    }
    const sec = t / 1000;
    const pano = ensurePano();
    const o = skyOptions();
    const horizon = Math.max(0, Math.round(cam.hY));
    if (pano) pano(ctx, horizon, sec, cam.yaw);
    if (window.MereScene) window.MereScene.tint(ctx, FW.w, FW.h, horizon, o.sky);
    // Sprites back to front.
    const items = [];
    const plants = FW.geo.plants;
    const fpish = FW.mode === 'fp' || !!FW.tween;
    if (FW.harvestOf !== F.harvestIds) { FW.harvestOf = F.harvestIds; FW.harvest = new Set(F.harvestIds); }
    const harvest = FW.harvest;
    // Sprites wholly off the canvas are not drawn at all.
    const onCanvas = (pr, halfW) => pr.sx + halfW >= 0 && pr.sx - halfW <= FW.w;
    FW.field.plants.forEach((p, k) => {
      const g = plants[k];
      if (!g) return;
      const pr = project(cam, g.x, WALK.BED, g.z);
      if (pr.d <= 0.35 || !onCanvas(pr, (WALK.PW * cam.F) / pr.d)) return;
      items.push({ d: pr.d, kind: 'plant', k, p, pr });
    });
    if (FW.mode !== 'fp' || FW.tween) {
      const pr = project(cam, FW.me.x, 0, FW.me.z);
      if (pr.d > 0.8) items.push({ d: pr.d, kind: 'me', pr });
    }
    for (const prop of FW.props) {
      const pr = project(cam, prop.x, 0, prop.z);
      if (pr.d > 0.5 && onCanvas(pr, ((prop.kind === 'grove' ? 4.5 : 0.5) * cam.F) / pr.d)) items.push({ d: pr.d, kind: 'prop', prop, pr });
    }
    items.sort((a, b) => b.d - a.d);
    FW.rects = [];
    const focus = new Set([FW.hover, FW.mode === 'fp' ? FW.aim : -1]);
    const selK = F.sel ? FW.ids.indexOf(F.sel) : -1;
    focus.add(selK);
    ctx.imageSmoothingEnabled = false;
    for (const it of items) {
      if (it.kind === 'plant') drawPlant(ctx, cam, it, t, fpish, focus.has(it.k), harvest.has(it.p.id));
      else if (it.kind === 'me') drawMe(ctx, cam, it, t);
      else drawProp(ctx, cam, it, sec);
    }
    drawDrops(ctx, cam);
    if (window.MereScene) window.MereScene.air(ctx, FW.w, FW.h, horizon, sec, o.sky, !!(weather && weather.complete), FW.px);
    if (FW.mode === 'fp') drawCan(ctx, t);
  }

  // One soft shadow drawn once and scaled per sprite: hundreds of plants
  // cast theirs every frame.
  let shadowSprite = null;
  function shadow(ctx, x, y, w) {
    if (!shadowSprite) {
      shadowSprite = document.createElement('canvas');
      shadowSprite.width = 32;
      shadowSprite.height = 8;
      const s = shadowSprite.getContext('2d');
      s.fillStyle = 'rgba(30,40,10,0.22)';
      s.beginPath();
      s.ellipse(16, 4, 15, 3.6, 0, 0, Math.PI * 2);
      s.fill();
    }
    const hw = Math.max(1, w * 0.45);
    const hh = Math.max(0.6, w * 0.12);
    ctx.drawImage(shadowSprite, x - hw, y - hh, hw * 2, hh * 2);
  }

  function drawPlant(ctx, cam, it, t, fpish, lit, waiting) {
    const { p, pr, k } = it;
    const sp = plantSprite(p, stageOf(p));
    let w = (WALK.PW * cam.F) / pr.d;
    let h = (WALK.PH * cam.F) / pr.d;
    const b = FW.bounce.get(k);
    if (b !== undefined) {
      const q = (t - b) / 420;
      if (q >= 1) FW.bounce.delete(k);
      else { const s = Math.sin(q * Math.PI); h *= 1 + 0.16 * s; w *= 1 - 0.05 * s; }
    }
    let alpha = 1;
    if (fpish && pr.d < 2.0) alpha = Math.max(0, (pr.d - 1.2) / 0.8);
    if (alpha <= 0) return;
    const x = pr.sx - w / 2;
    const y = pr.sy - h;
    shadow(ctx, pr.sx, pr.sy, w);
    ctx.globalAlpha = alpha;
    if (lit) for (const [ox, oy] of [[-1, 0], [1, 0], [0, -1], [0, 1]]) ctx.drawImage(sp.sil, x + ox, y + oy, w, h);
    ctx.drawImage(sp.canvas, x, y, w, h);
    ctx.globalAlpha = 1;
    FW.rects.push({ k, x, y, w, h, sp, d: pr.d });
    if (waiting) {
      const bob = reduced() ? 0 : Math.floor(t / 380) % 2;
      const bw = Math.min(10, Math.max(3, w * 0.5));
      const bx = pr.sx - bw / 2;
      const by = y - bw - 2 - bob;
      ctx.fillStyle = '#FFFFFF';
      ctx.fillRect(Math.round(bx), Math.round(by), Math.round(bw), Math.round(bw * 0.7));
      ctx.fillRect(Math.round(bx + bw * 0.3), Math.round(by + bw * 0.7), Math.max(1, Math.round(bw * 0.2)), Math.max(1, Math.round(bw * 0.2)));
      ctx.fillStyle = '#B06F08';
      ctx.fillRect(Math.round(pr.sx - 0.5), Math.round(by + bw * 0.15), 1, Math.max(1, Math.round(bw * 0.4)));
    }
  }

  function drawMe(ctx, cam, it, t) {
    const sp = mascotSpriteOf();
    const me = FW.me;
    const size = (WALK.MASCOT * cam.F) / it.pr.d;
    const hop = me.st === 'walk' && !reduced() && Math.floor(me.step) % 2 ? size / 20 : 0;
    const x = it.pr.sx - size / 2;
    const y = it.pr.sy - size - hop;
    shadow(ctx, it.pr.sx, it.pr.sy, size);
    ctx.save();
    if (me.face < 0) { ctx.translate(it.pr.sx * 2, 0); ctx.scale(-1, 1); }
    ctx.drawImage(sp.canvas, x, y, size, size);
    if (me.st === 'water') {
      const cs = size * 0.55;
      ctx.drawImage(gridSprite('can', CAN).canvas, x + size * 0.7, y + size * 0.45, cs, cs * 0.8);
    }
    ctx.restore();
  }

  function drawProp(ctx, cam, it, sec) {
    const { prop, pr } = it;
    const u = cam.F / pr.d;
    if (prop.kind === 'grove') {
      const g = FW.groves[prop.idx];
      if (!g) return;
      const w = 9 * 0.88 * u;
      const h = w * (70 / 112);
      shadow(ctx, pr.sx, pr.sy, w * 0.6);
      ctx.drawImage(g, pr.sx - w / 2, pr.sy - h, w, h);
      return;
    }
    const s = Math.max(1, Math.round(u * 0.06));
    if (prop.kind === 'stone') {
      ctx.fillStyle = prop.c % 2 ? '#9AA39A' : '#878F86';
      ctx.fillRect(Math.round(pr.sx - 2 * s), Math.round(pr.sy - 2 * s), 4 * s, 2 * s);
      ctx.fillStyle = '#B7BFB6';
      ctx.fillRect(Math.round(pr.sx - s), Math.round(pr.sy - 2 * s), 2 * s, s);
      return;
    }
    const sway = reduced() ? 0 : Math.round(Math.sin(sec * 2 + prop.v * 6) * s);
    ctx.fillStyle = '#4F8A37';
    ctx.fillRect(Math.round(pr.sx), Math.round(pr.sy - 4 * s), s, 4 * s);
    ctx.fillRect(Math.round(pr.sx - s + sway), Math.round(pr.sy - 3 * s), s, 2 * s);
    ctx.fillRect(Math.round(pr.sx + s + sway), Math.round(pr.sy - 3 * s), s, 2 * s);
    if (prop.kind === 'flower') {
      ctx.fillStyle = ['#F96067', '#FFDA38', '#FFFFFF', '#90B5FF'][prop.c];
      ctx.fillRect(Math.round(pr.sx - s + sway), Math.round(pr.sy - 6 * s), 3 * s, 2 * s);
    }
  }

  function drawDrops(ctx, cam) {
    for (const d of FW.drops) {
      const pr = project(cam, d.x, d.y, d.z);
      if (pr.d <= 0.3) continue;
      const s = Math.max(1, Math.min(3, Math.round(cam.F / pr.d / 40)));
      ctx.fillStyle = '#4FB3E8';
      ctx.fillRect(Math.round(pr.sx), Math.round(pr.sy), s, s);
      ctx.fillStyle = '#C9EEFF';
      ctx.fillRect(Math.round(pr.sx), Math.round(pr.sy), 1, 1);
    }
  }

  function drawCan(ctx, t) {
    const n = Math.max(2, Math.round(FW.h / 128));
    const sp = gridSprite('can', CAN);
    const tip = t - FW.pour < 650 ? 0.35 : 0;
    const bob = FW.keys.size && !reduced() ? Math.round(Math.sin(t / 120) * n) : 0;
    ctx.save();
    ctx.translate(FW.w - 24 * n, FW.h - 14 * n + bob);
    ctx.rotate(tip);
    ctx.drawImage(sp.canvas, 0, 0, 20 * n, 16 * n);
    ctx.restore();
  }

  // ---------- motion ----------

  // `ambient`: the farmer's own watering, drawn at the field's idle pace.
  function throwDrop(from, to, time, ambient = false) {
    FW.drops.push({ x: from.x, y: from.y, z: from.z, vx: (to.x - from.x) / time + (Math.random() - 0.5) * 0.3, vz: (to.z - from.z) / time + (Math.random() - 0.5) * 0.3, vy: (to.y - from.y) / time + 3 * time, ground: to.ground, ambient });
  }

  function stepDrops(dt) {
    const b = FW.geo.box;
    FW.drops = FW.drops.filter((d) => {
      d.vy -= 6 * dt;
      d.x += d.vx * dt;
      d.y += d.vy * dt;
      d.z += d.vz * dt;
      const floor = d.x > b.x0 && d.x < b.x1 && d.z > b.z0 && d.z < b.z1 ? WALK.BED : 0;
      return d.y > floor;
    });
  }

  // The mascot pottering between the rows in the overview.
  function stepMascot(dt, t) {
    const me = FW.me;
    const plants = FW.geo.plants;
    if (reduced() || !plants.length) return;
    if (me.st === 'idle') {
      me.t -= dt;
      if (me.t > 0) return;
      let k = Math.floor(Math.random() * plants.length);
      if (plants.length > 1 && k === me.prev) k = (k + 1) % plants.length;
      me.target = k;
      me.side = Math.random() < 0.5 ? -1 : 1;
      me.path = L.farmWalkRoute(me, FW.geo, plants[k].k, me.side);
      me.st = 'walk';
      return;
    }
    if (me.st === 'walk') {
      const goal = me.path[0];
      if (!goal) { me.st = 'water'; me.t = 2; me.drip = 0; return; }
      const dx = goal.x - me.x;
      const dz = goal.z - me.z;
      const dist = Math.hypot(dx, dz);
      const stepLen = 1.7 * dt;
      if (Math.abs(dx) > 0.01) me.face = dx < 0 ? -1 : 1;
      me.step += stepLen * 3;
      if (dist <= stepLen) { me.x = goal.x; me.z = goal.z; me.path.shift(); } else { me.x += (dx / dist) * stepLen; me.z += (dz / dist) * stepLen; }
      return;
    }
    if (me.st === 'water') {
      me.t -= dt;
      me.drip -= dt;
      const g = plants[me.target];
      if (me.drip <= 0 && me.t > 0.3 && g) {
        me.drip = 0.08;
        me.face = g.x < me.x ? -1 : 1;
        throwDrop({ x: me.x + me.face * 0.4, y: 0.9, z: me.z }, { x: g.x, y: WALK.BED + 0.6, z: g.z }, 0.35, true);
      }
      if (me.t <= 0) {
        if (g) FW.bounce.set(me.target, t);
        me.prev = me.target;
        me.st = 'idle';
        me.t = 0.8 + Math.random() * 2.2;
      }
    }
  }

  function walkBox() {
    const b = FW.geo.box;
    return { x0: b.x0 - 7, x1: b.x1 + 7, z0: b.z0 - 7, z1: b.z1 + 7 };
  }

  function stepWalk(dt, t) {
    const me = FW.me;
    const k = FW.keys;
    const turn = (k.has('a') || k.has('arrowleft') ? -1 : 0) + (k.has('d') || k.has('arrowright') ? 1 : 0);
    me.yaw += turn * 2.1 * dt;
    const fwd = (k.has('w') || k.has('arrowup') ? 1 : 0) - (k.has('s') || k.has('arrowdown') ? 1 : 0);
    if (fwd) {
      const speed = fwd > 0 ? 2.6 : 1.5;
      const stepLen = speed * dt;
      const ahead = L.farmWalkAhead(me, me.yaw, FW.geo.plants, 1.2, 2.0 + stepLen);
      if (!(fwd > 0 && ahead >= 0)) {
        const next = L.farmWalkMove(me, Math.sin(me.yaw) * stepLen * fwd, Math.cos(me.yaw) * stepLen * fwd, FW.geo.plants, walkBox());
        me.x = next.x;
        me.z = next.z;
      }
      me.step += stepLen * 3;
    }
    FW.aim = L.farmWalkAhead(me, me.yaw, FW.geo.plants, 1.2, 2.8);
    if (t - FW.pour < 560) {
      FW.pourDrip = (FW.pourDrip || 0) - dt;
      if (FW.pourDrip <= 0) {
        FW.pourDrip = 0.045;
        const from = { x: me.x + Math.sin(me.yaw) * 0.5 + Math.cos(me.yaw) * 0.3, y: 1.2, z: me.z + Math.cos(me.yaw) * 0.5 - Math.sin(me.yaw) * 0.3 };
        const g = FW.pourAim >= 0 ? FW.geo.plants[FW.pourAim] : null;
        const to = g ? { x: g.x, y: WALK.BED + 0.5, z: g.z } : { x: me.x + Math.sin(me.yaw) * 1.5, y: 0, z: me.z + Math.cos(me.yaw) * 1.5 };
        throwDrop(from, to, 0.4);
      }
    }
    if (FW.pourAim >= 0 && t - FW.pour >= 420 && !FW.poured) {
      FW.poured = true;
      FW.bounce.set(FW.pourAim, t);
      const p = FW.field.plants[FW.pourAim];
      if (p) farmSpill(p.id);
    }
  }

  function pour() {
    FW.pour = performance.now();
    FW.pourAim = FW.aim;
    FW.poured = false;
    FW.pourDrip = 0;
    fwRequest();
  }

  // ---------- the frame scheduler ----------

  function fwRequest() {
    FW.request = true;
    if (!FW.raf) FW.raf = requestAnimationFrame(fwFrame);
  }

  function walkStop() {
    FW.tween = null;
    FW.keys.clear();
  }

  function fwFrame(t) {
    FW.raf = 0;
    if (state.view !== 'today' || document.hidden || !$('fm')) return;
    if (t - FW.lastProbe > 2500) { FW.lastProbe = t; fwProbe(); }
    const dt = Math.min(0.05, Math.max(0, (t - (FW.last || t)) / 1000));
    FW.last = t;
    if (F.view === 'one' && FW.field && FW.canvas && FW.canvas.isConnected) {
      const busy = FW.tween || FW.drops.some((d) => !d.ambient) || FW.bounce.size || FW.keys.size || t - FW.pour < 700;
      // Only the farmer pottering (watering included): the overview's pace
      // is enough, and he steps by the time since the last draw, whatever
      // the display's rate.
      const gap = busy ? 0 : FW.mode === 'fp' ? 80 : 45;
      if (FW.request || t - FW.lastDraw >= gap) {
        const step = FW.mode === 'view' ? Math.min(0.05, Math.max(0, (t - (FW.lastDraw || t)) / 1000)) : dt;
        if (FW.mode === 'fp' && !FW.tween) stepWalk(dt, t); else stepMascot(step, t);
        stepDrops(step);
        fwDraw(t);
        FW.lastDraw = t;
        FW.request = false;
      }
      const moving = busy || (FW.mode === 'view' && !reduced());
      // A request made during this frame (the probe, a spill) has already
      // booked the next one: a second booking would start a second loop,
      // and every loop draws the whole field again.
      if ((moving || FW.mode === 'fp') && !FW.raf) FW.raf = requestAnimationFrame(fwFrame);
      return;
    }
    if (F.view === 'all' && meadow) {
      if (FW.request || t - FW.lastDraw >= 45) {
        meadow.draw(t / 1000, mascotCanvas(), !!(weather && weather.complete));
        placeGuest(t);
        FW.lastDraw = t;
        FW.request = false;
      }
      if ((!reduced() || meadowBusy) && !FW.raf) FW.raf = requestAnimationFrame(fwFrame);
    }
  }
  let meadowBusy = false;

  // The overview's signs in the farm box's pixels with the field scrolled
  // to its top; the visitor's spot is worked out again only when the signs,
  // the farm's width, the line or the scroll position change.
  let guestSigns = [];
  let guestSpot = { key: '', at: null, size: null };
  function guestSignsAre(signs) {
    guestSigns = signs;
    guestSpot = { key: '', at: null, size: null };
  }

  function placeGuest(t) {
    const farm = $('fm-farm');
    const g = farm && farm.querySelector('.fm-guest');
    if (!g) return;
    const horizonPx = parseFloat(farm.dataset.horizon || '0');
    const bob = reduced() ? 0 : Math.round(Math.sin(t / 400) * 2);
    const line = Math.max(44, horizonPx - 30);
    const scroll = $('fm-scroll');
    const dy = scroll ? scroll.scrollTop : 0;
    const width = farm.clientWidth;
    // Measured once it has its picture (a hidden or empty button has no size).
    if (!guestSpot.size || !guestSpot.size.w) {
      guestSpot.size = { w: g.offsetWidth, h: g.offsetHeight };
      guestSpot.key = '';
    }
    const key = `${width} ${line} ${dy}`;
    if (guestSpot.key !== key) {
      const signs = dy ? guestSigns.map((q) => ({ x: q.x, y: q.y - dy, w: q.w, h: q.h })) : guestSigns;
      guestSpot.at = L.farmGuestSpot(width, line, guestSpot.size, signs, 2);
      guestSpot.key = key;
    }
    g.style.left = `${guestSpot.at.x}px`;
    g.style.top = `${Math.max(44, guestSpot.at.y + bob)}px`;
  }

  function fwProbe() {
    const scene = window.MereScene;
    if (!scene) return;
    for (const [k, s] of spriteCache) {
      if (s.probe && !(scene.intact(s.ctx, s.probe[0], s.probe[1], true) && scene.intact(s.silCtx, s.probe[0], s.probe[1], true))) spriteCache.delete(k);
    }
    if (F.view === 'one' && FW.canvas) {
      if (FW.ctx && scene.intact(FW.ctx, 0, 0, false)) {
        if (FW.pano && FW.pano.healthy && !FW.pano.healthy(true)) FW.panoKey = '';
        if (FW.groves.some((g) => !g || !g.getContext || !scene.intact(g.getContext('2d'), 56, 60, false))) FW.panoKey = '';
        if (FW.gctx && !scene.intact(FW.gctx, 0, FW.h - 1, false)) { FW.ground = null; FW.groundKey = ''; }
        fwRequest();
      } else {
        renderFarmField();
      }
    } else if (F.view === 'all' && meadow && meadow.healthy && !meadow.healthy(true)) {
      meadowKey = '';
      renderFarmField();
    }
  }

  function fwWake() {
    const fg = window.QuillmereFieldGuide;
    if (fg && typeof fg.recoverCanvases === 'function') fg.recoverCanvases();
    if (FW.raf) { cancelAnimationFrame(FW.raf); FW.raf = 0; }
    if (state.view !== 'today' || !$('fm')) return;
    if ((F.view === 'one' && !(FW.canvas && FW.canvas.isConnected)) || (F.view === 'all' && !meadow)) { renderFarmField(); return; }
    FW.lastProbe = 0;
    FW.keys.clear();
    fwRequest();
  }

  function fwDirty() {
    if (F.view === 'one') fwRequest();
  }

  // ---------- pointer and keys ----------

  function plantAt(e) {
    const c = FW.canvas;
    if (!c) return -1;
    const r = c.getBoundingClientRect();
    const x = ((e.clientX - r.left) / r.width) * FW.w;
    const y = ((e.clientY - r.top) / r.height) * FW.h;
    for (let i = FW.rects.length - 1; i >= 0; i--) {
      const q = FW.rects[i];
      if (x < q.x || x >= q.x + q.w || y < q.y || y >= q.y + q.h) continue;
      const gx = Math.floor(((x - q.x) / q.w) * q.sp.grid.w);
      const gy = Math.floor(((y - q.y) / q.h) * q.sp.grid.h);
      if (q.sp.grid.get(gx, gy)) return q.k;
    }
    return -1;
  }

  function onWalkPointer(e) {
    const k = plantAt(e);
    if (k === FW.hover) return;
    FW.hover = k;
    const p = k >= 0 ? FW.field.plants[k] : null;
    FW.canvas.classList.toggle('on', !!p);
    if (p) FW.canvas.setAttribute('data-tip', plantTip(p)); else FW.canvas.removeAttribute('data-tip');
    fwRequest();
  }

  function farmWalkRect(id) {
    const k = FW.ids.indexOf(id);
    const q = FW.rects.find((x) => x.k === k);
    if (!q || !FW.canvas) return null;
    const r = FW.canvas.getBoundingClientRect();
    const s = r.width / FW.w;
    return { left: r.left + q.x * s, top: r.top + q.y * s, width: q.w * s, height: q.h * s };
  }

  const WALK_KEYS = new Set(['w', 'a', 's', 'd', 'arrowup', 'arrowdown', 'arrowleft', 'arrowright']);
  const focusKeeps = () => { const a = document.activeElement; return !!(a && a.closest && a.closest('button, a, summary')); };

  function farmWalkKey(e) {
    const key = String(e.key || '').toLowerCase();
    if (FW.mode === 'view') {
      if (key === 'arrowup' || key === 'w' || (key === ' ' && !focusKeeps())) { farmWalkIn(); return true; }
      return false;
    }
    if (WALK_KEYS.has(key)) {
      if (!FW.keys.has(key)) F.sel = null;
      FW.keys.add(key);
      fwRequest();
      return true;
    }
    if (key === ' ') {
      if (focusKeeps()) return false;
      if (!e.repeat) pour();
      return true;
    }
    if (key === 'enter') {
      if (focusKeeps()) return false;
      if (!e.repeat && FW.aim >= 0) { const p = FW.field.plants[FW.aim]; if (p) farmOpenPlant(p.id); }
      return true;
    }
    return false;
  }

  window.addEventListener('keyup', (e) => {
    const key = String(e.key || '').toLowerCase();
    if (key === 'meta') FW.keys.clear();
    else FW.keys.delete(key);
  });
  window.addEventListener('blur', () => FW.keys.clear());
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) FW.keys.clear();
    else fwWake();
  });
  window.addEventListener('focus', () => fwWake());
  window.addEventListener('pageshow', () => fwWake());
  window.addEventListener('merecontextlost', () => fwWake());

  // ---------- watering: the scraps ----------

  let spillTimer = null;
  function clearSpill() {
    clearTimeout(spillTimer);
    const el = $('fm-spill');
    if (el) el.innerHTML = '';
  }

  function farmSpill(id) {
    const t = performance.now();
    const last = FW.spilled.get(id) || -1e9;
    if (t - last < 3000) return;
    FW.spilled.set(id, t);
    farmRecallLoad(id).then(() => setTimeout(() => showSpill(id), 380));
  }

  function showSpill(id) {
    if (F.view !== 'one') return;
    const rec = F.recall[id];
    const rect = farmWalkRect(id);
    const layer = $('fm-spill');
    const stageBox = $('fm-farm') && $('fm-farm').getBoundingClientRect();
    if (!rec || rec.error || !rect || !layer || !stageBox) return;
    const files = (rec.files || []).slice().reverse();
    const items = L.farmSpillItems(rec.strip, files);
    if (!items.length) return;
    const host = layer.getBoundingClientRect();
    const baseY = Math.min(rect.top + rect.height * 0.3, stageBox.bottom - 24);
    const lines = items.filter((x) => x.kind === 'line');
    const wrote = items.filter((x) => x.kind === 'file');
    const place = (row, j, count, dy) => {
      const gap = Math.min(190, (stageBox.width - 192) / Math.max(1, count));
      let cx = rect.left + rect.width / 2 + (j - (count - 1) / 2) * gap;
      cx = Math.min(stageBox.right - 96, Math.max(stageBox.left + 96, cx));
      return { left: cx - host.left, top: Math.min(baseY + dy, stageBox.bottom - 24) - host.top };
    };
    const scraps = [];
    let n = 0;
    const push = (x, j, count, dy) => {
      const pos = place(x, j, count, dy);
      const tilt = [-3, 0, 3][n % 3];
      const tip = x.kind === 'line' ? `你说的 · ${x.tip}` : `Agent 写过：${x.tip}`;
      scraps.push(html`<button type="button" class="fm-scrap ${x.kind}"${attrs({ 'data-open-session': id, 'data-open-event': x.event_id || null, 'data-tip': tip })} style="left:${pos.left.toFixed(0)}px;top:${pos.top.toFixed(0)}px;--tilt:${tilt}deg;animation-delay:${n * 70}ms">${x.text}</button>`);
      n++;
    };
    lines.forEach((x, j) => push(x, j, lines.length, 34));
    wrote.forEach((x, j) => push(x, j, wrote.length, 78));
    layer.innerHTML = html`${scraps}`;
    clearTimeout(spillTimer);
    spillTimer = setTimeout(clearSpill, 9000);
  }

  // ---------- catch-up: the strip and the sheet ----------

  const C = state.catchup;
  const CU_KIND = { decide: '拍板', resume: '续推', verify: '验收', followup: '延伸' };
  const LOGO_AGENTS = new Set(['claude-code', 'codex', 'antigravity', 'cursor', 'grok', 'opencode', 'workbuddy']);

  function cuLogo(item) {
    const id = String(item.agent_id || '').toLowerCase().replace(/_/g, '-');
    if (LOGO_AGENTS.has(id)) return html`<span class="ag-logo ag-${id}" aria-hidden="true"></span>`;
    const ch = Array.from(String(item.agent_label || item.agent_id || '?'))[0] || '?';
    return html`<span class="cu-letter" aria-hidden="true">${ch.toUpperCase()}</span>`;
  }
  const cuAgent = (item) => item.agent_label || agentName(item.agent_id);
  const cuItems = () => (C.brief && Array.isArray(C.brief.items) ? C.brief.items : []);
  // Until the first answer (start-up asks once the rest is loaded) nothing
  // is known: that is waiting, not "nothing unfinished".
  const cuWaiting = () => !C.brief && (C.loading || (!C.answered && !C.error));

  function renderCatchupUI() {
    renderCatchupStrip();
    renderCatchupSheet();
  }

  function renderCatchupStrip() {
    const el = $('fm-resume');
    if (!el) return;
    const mascot = window.MASCOTS[state.mascot] ? window.MASCOTS[state.mascot].svg : '';
    if (C.mode === 'collapsed') {
      el.innerHTML = html`<div class="cu-strip is-collapsed"><span class="cu-mascot">${mascot}</span><b>接着刚才干</b><span class="muted cu-head">${(C.brief && C.brief.headline) || '点开快速接上刚才做到一半或刚交付的任务'}</span><button type="button" class="btn btn-xs btn-secondary" data-cu-mode="strip">展开</button><button type="button" class="btn btn-xs btn-primary" data-cu-open>打开简报</button></div>`;
      return;
    }
    const items = cuItems();
    let body;
    if (cuWaiting()) body = html`<span class="cu-loading"><i></i><i></i><i></i></span><span class="muted">正在整理最近会话的断点与下一步建议…</span>`;
    else if (!C.brief && C.error) body = html`<span class="warn-text">${C.error}</span>`;
    else if (!items.length) body = html`<span class="muted">最近 48 小时暂无未收尾会话，开启 Coding Agent 后回来这里即可一键接续</span>`;
    else {
      body = items.slice(0, F.compact ? 2 : 3).map((it, i) => html`<button type="button" class="cu-pill" data-cu-focus="${i}"${attrs({ 'data-tip': it.where_you_left_off || null })}>${cuLogo(it)}<span class="cu-title">${it.title}</span><span class="cu-dot st-${it.state}"></span><span class="cu-state st-${it.state}">${it.state_label}</span></button>`);
    }
    const away = C.awayMinutes > 0 ? html`<span class="muted">离开 ${C.awayMinutes} 分钟</span>` : '';
    const busy = C.brief && C.loading ? html`<span class="cu-pulse muted">正在更新建议</span>` : '';
    el.innerHTML = html`<div class="cu-strip"><span class="cu-mascot">${mascot}</span><b>接着刚才干</b>${away}<span class="cu-body">${body}</span>${busy}<button type="button" class="btn btn-xs btn-secondary" data-cu-open>接续简报${items.length ? ` (${items.length})` : ''}</button><button type="button" class="modal-x" data-cu-mode="collapsed" aria-label="收起">×</button></div>`;
  }

  function agoText(min) {
    const m = Math.max(0, Number(min) || 0);
    if (m < 1) return '刚刚';
    if (m < 60) return `${Math.floor(m)} 分钟前`;
    if (m < 1440) return `${Math.floor(m / 60)} 小时前`;
    return `${Math.floor(m / 1440)} 天前`;
  }

  function renderCatchupSheet() {
    const el = $('fm-cu-overlay');
    if (!el) return;
    if (C.mode !== 'expanded') { el.hidden = true; el.innerHTML = ''; return; }
    el.hidden = false;
    const items = cuItems();
    const idx = Math.min(Math.max(0, C.focusIdx), Math.max(0, items.length - 1));
    let body;
    if (cuWaiting()) body = html`<p class="muted cu-wait">正在回看你刚才做到哪一步…</p>`;
    else if (!C.brief && C.error) body = html`<p class="warn-text">${C.error}</p><button type="button" class="btn btn-sm btn-secondary" data-cu-refresh>再试一次</button>`;
    else if (!items.length) body = html`<p class="muted">最近 48 小时没有检测到可接续的 Coding Agent 会话。</p>`;
    else body = items.map((it, i) => (i === idx ? cuFocusHtml(it, i) : cuDigestHtml(it, i)));
    const sub = (C.brief && C.brief.headline) || (C.loading ? '正在回看你刚才的对话断点与改动，整理下一步建议…' : '选一件顺手接上，或者点右上角回农场');
    const idle = L.idleMinutes(state.returnIdleMin);
    const foot = html`<div class="cu-foot">${C.brief ? html`<span class="muted">${C.brief.ai_powered ? `AI 整理 · ${C.brief.model || ''}` : '本机快速整理'}</span>` : html`<span></span>`}<span class="cu-idle">离开自动弹出：${[[5, '5分'], [10, '10分'], [15, '15分'], [0, '关闭']].map(([m, label]) => html`<button type="button" data-cu-idle="${m}" aria-pressed="${idle === m ? 'true' : 'false'}">${label}</button>`)}</span></div>`;
    el.innerHTML = html`<div class="cu-sheet" role="dialog" aria-modal="true" aria-label="回来接着干"><header class="cu-sheet-h"><div><h3>${C.awayMinutes > 0 ? html`欢迎回来 <span class="muted">离开约 ${C.awayMinutes} 分钟</span>` : '接着刚才干'}</h3><p class="muted">${sub}</p></div><span class="cu-sheet-act"><button type="button" class="btn btn-xs btn-secondary" data-cu-refresh>${C.loading ? raw('<span class="cu-pulse"></span>') : ''}刷新</button><button type="button" class="btn btn-xs btn-primary" data-cu-mode="strip">回农场</button></span></header><div class="cu-list">${body}</div>${foot}</div>`;
  }

  function cuMeta(it) {
    return [cuAgent(it), it.project_name, agoText(it.minutes_ago)].filter(Boolean).join(' · ');
  }

  function cuDigestHtml(it, i) {
    return html`<div class="cu-item is-digest"><button type="button" class="cu-digest" data-cu-focus="${i}">${cuLogo(it)}<span class="cu-title">${it.title}</span><span class="muted">${cuMeta(it)}</span><span class="cu-state st-${it.state}">${it.state_label}</span><span class="cu-where muted">${it.where_you_left_off}</span></button><button type="button" class="ghost-link-btn" data-cu-jump="${i}">切过去</button></div>`;
  }

  function cuFocusHtml(it, i) {
    const files = (Array.isArray(it.edited_files) ? it.edited_files : []).slice(0, 5);
    const sugg = (Array.isArray(it.suggestions) ? it.suggestions : []).slice(0, 3).map((s, j) => html`<button type="button" class="cu-sugg"${attrs({ 'data-cu-jump': i, 'data-cu-sugg': j, 'data-tip': `将复制给 ${cuAgent(it)}：「${s.prompt || ''}」` })}><span class="cu-kind">${own(CU_KIND, s.kind) ? CU_KIND[s.kind] : '建议'}</span><b>${s.label}</b><span class="muted">${s.why}</span><span class="cu-go">复制并切过去 →</span></button>`);
    return html`<div class="cu-item is-focus"><div class="cu-item-h">${cuLogo(it)}<b class="cu-title">${it.title}</b><span class="muted">${cuMeta(it)}</span><span class="cu-state st-${it.state}">${it.state_label}</span></div><p class="cu-where">${it.where_you_left_off}</p>${files.length ? html`<p class="cu-files"><span class="muted">涉及文件</span> ${files.join(' · ')}</p>` : ''}${it.memory_hint ? html`<p class="cu-hint"><span class="muted">经验提醒</span> ${it.memory_hint}</p>` : ''}<div class="cu-suggs">${sugg}</div><div class="cu-item-foot"><button type="button" class="ghost-link-btn" data-open-session="${it.session_id}">查看完整对话记录</button><button type="button" class="btn btn-xs btn-secondary" data-cu-jump="${i}">直接切去 ${cuAgent(it)}</button></div></div>`;
  }

  async function loadCatchupBrief(options) {
    const o = options || {};
    const token = ++C.token;
    if (Number(o.awayMinutes) > 0) C.awayMinutes = Number(o.awayMinutes);
    C.loading = true;
    renderCatchupUI();
    const provider = typeof window.selectedProvider === 'function' ? window.selectedProvider() : null;
    const body = { away_minutes: C.awayMinutes > 0 ? C.awayMinutes : 0, force: !!o.force };
    if (provider) body.provider = provider;
    try {
      const r = await window.apiPost('/api/catchup', body);
      if (token !== C.token) return;
      C.brief = (r && r.brief) || null;
      C.answered = true;
      C.error = '';
      if (C.focusIdx >= cuItems().length) C.focusIdx = 0;
    } catch (err) {
      if (token !== C.token) return;
      C.error = (err && err.message) || '暂时没生成出接续建议';
    }
    C.loading = false;
    renderCatchupUI();
  }

  async function catchupJumpToItem(i, j) {
    const it = cuItems()[i];
    if (!it) return;
    const s = j === undefined ? null : (it.suggestions || [])[j];
    const agent = cuAgent(it);
    if (s && s.prompt) {
      if (!(await window.copyText(s.prompt, ''))) return;
    }
    const took = window.postDesktopBridge('jumpSession', { session_id: it.session_id, agent_id: it.agent_id, agent_label: it.agent_label, project_name: it.project_name, directory: it.directory || '' });
    if (s && s.prompt) window.showToast(took ? `已复制下一步指令，正在切去 ${agent}…` : `已复制给 ${agent} 的下一步指令，粘贴即可继续`);
    else window.showToast(took ? `正在切去 ${agent}…` : `请切回 ${agent} 继续 ${it.project_name || ''}`);
  }

  function catchupToStrip() {
    C.mode = 'strip';
    C.awayMinutes = 0;
    window.postDesktopBridge('clearReturnBadge');
    renderCatchupUI();
  }

  function catchupClick(t) {
    const el = t.closest('[data-cu-mode], [data-cu-open], [data-cu-focus], [data-cu-jump], [data-cu-refresh], [data-cu-idle]');
    if (!el) {
      if (t.id === 'fm-cu-overlay') { catchupToStrip(); return true; }
      return false;
    }
    const d = el.dataset;
    if (d.cuMode === 'strip') catchupToStrip();
    else if (d.cuMode === 'collapsed') { C.mode = 'collapsed'; renderCatchupUI(); } else if (d.cuOpen !== undefined) {
      C.mode = 'expanded';
      window.postDesktopBridge('clearReturnBadge');
      renderCatchupUI();
      if (!C.brief && !C.loading) loadCatchupBrief({ force: false });
    } else if (d.cuJump !== undefined) catchupJumpToItem(Number(d.cuJump), d.cuSugg === undefined ? undefined : Number(d.cuSugg));
    else if (d.cuFocus !== undefined) {
      C.focusIdx = Number(d.cuFocus);
      if (C.mode !== 'expanded') { C.mode = 'expanded'; window.postDesktopBridge('clearReturnBadge'); }
      renderCatchupUI();
    } else if (d.cuRefresh !== undefined) loadCatchupBrief({ force: true });
    else if (d.cuIdle !== undefined && typeof window.setReturnIdleMinutes === 'function') window.setReturnIdleMinutes(Number(d.cuIdle));
    return true;
  }

  // ---------- first-week letters ----------

  const dayNumber = () => {
    const fw = state.ui && state.ui.first_week;
    return fw ? L.firstWeekDay(fw.start_ms, now()) : 0;
  };

  function farmLetterSource() {
    const t = now();
    const plants = windowPlants();
    const fields = windowPlots(plants, F.mode);
    const real = fields.filter((f) => f.key !== 't-rest' && f.key !== 'f-other');
    const h = harvestPlants();
    const td = state.todayData || {};
    const pres = td.presence || {};
    const y = new Date(t);
    y.setDate(y.getDate() - 1);
    const yKey = L.farmDayKey(y.getTime());
    const fg = window.QuillmereFieldGuide;
    const fgNum = (name) => (fg && typeof fg[name] === 'function' ? Number(fg[name]()) || 0 : 0);
    const taskFields = windowPlots(plants, 'task');
    const tallest = plants.slice().sort((a, b) => metricNum(b, F.sort) - metricNum(a, F.sort))[0];
    return {
      win: F.win,
      plants: plants.length,
      fields: fields.length,
      called: plants.filter((p) => p.source === 'human').length,
      harvest: h.filter((p) => p.source !== 'human').length,
      tallest: tallest ? tallest.id : '',
      biggest: real[0] ? { key: real[0].key, name: real[0].name } : null,
      tasks: taskFields.filter((f) => f.key !== 't-rest').length,
      rest: (taskFields.find((f) => f.key === 't-rest') || { plants: [] }).plants.length,
      tasksByAi: (F.data.tasks || []).some((x) => L.writtenByAi(x.provider)),
      ai: (typeof window.selectedProvider === 'function' ? window.selectedProvider() : OFFLINE) !== OFFLINE,
      facts: pres.facts || {},
      bars: Array.isArray(pres.daily_bars) ? pres.daily_bars : [],
      agents: (td.baseline_checkup && td.baseline_checkup.agent_cards) || [],
      contrast: td.featured_contrast || null,
      yesterday: { day: yKey.slice(5), plants: allPlants().filter((p) => L.farmDayKey(p.endedAt) === yKey).length },
      species: { got: fgNum('getCollectedCount'), all: fg ? 12 : 0, pending: fgNum('getPendingCount') },
      streak: streak().count,
      level: state.farmerLevel || 1,
    };
  }

  function mailboxHtml() {
    const day = dayNumber();
    if (!day || !F.data || state.busy || (state.welcome && state.welcome.scanning)) return '';
    const letter = L.firstWeekLetter(day, farmLetterSource());
    if (day > 7 && !letter) return '';
    const read = ((state.ui && state.ui.first_week && state.ui.first_week.read) || []).includes(day);
    const fresh = !!letter && !read;
    const label = day <= 7 ? (letter ? `第 ${day} 天的信` : `第 ${day} 天`) : '昨天的小报';
    const tip = fresh ? '有一封没拆的信' : day <= 7 ? '开荒七日：每天一封信' : '每天一张昨天的小报';
    return html`<span class="fm-mail-wrap"><button type="button" class="fm-mailbox${fresh ? ' is-new' : ''}" data-fm-mail data-tip="${tip}">${raw(mailbox(fresh))}<span>${label}</span></button>${F.letterDay ? raw(letterHtml(F.letterDay)) : ''}</span>`;
  }

  let letterFresh = false;
  function letterHtml(day) {
    const today = dayNumber();
    const letter = L.firstWeekLetter(day, farmLetterSource());
    const head = day <= 7 ? `第 ${day} 天` : '小报';
    const cls = letterFresh ? 'fw-letter is-in' : 'fw-letter';
    letterFresh = false;
    if (!letter) {
      return html`<div class="${cls}" role="dialog" aria-label="第 ${today} 天"><header><span class="fw-day">第 ${today} 天</span><b>今天没有新的信</b><button type="button" class="modal-x" data-fm-letter-close aria-label="收起">×</button></header>${stampsHtml(today)}</div>`;
    }
    const facts = letter.facts.length ? html`<div class="fw-facts">${letter.facts.map(([n, unit, what]) => html`<div class="fw-fact"><span class="fw-n tnum">${n}</span><span class="fw-unit">${unit}</span><span class="fw-what muted">${what}</span></div>`)}</div>` : '';
    let bars = '';
    if (letter.bars && letter.bars.length) {
      const max = Math.max(0.1, ...letter.bars.map((b) => Math.max(Number(b.you_h) || 0, Number(b.ai_h) || 0)));
      bars = html`<div class="fw-bars">${letter.bars.map((b) => html`<div class="fw-bar"${attrs({ 'data-tip': `${b.day} · 你在场 ${L.fmt1(b.you_h)} 小时 · AI 干了 ${L.fmt1(b.ai_h)} 小时` })}><span class="fw-b ai" style="height:${Math.round(((Number(b.ai_h) || 0) / max) * 100)}%"></span><span class="fw-b you" style="height:${Math.round(((Number(b.you_h) || 0) / max) * 100)}%"></span><span class="fw-bd tnum">${String(b.day || '').slice(-5)}</span></div>`)}</div><p class="fw-key muted"><span class="fw-k you"></span>你在场 <span class="fw-k ai"></span>AI 在干</p>`;
    }
    let legend = '';
    if (letter.legend) {
      const main = (() => { const c = new Map(); for (const p of windowPlants()) c.set(p.agent, (c.get(p.agent) || 0) + 1); return [...c].sort((a, b) => b[1] - a[1])[0]; })();
      const a = main ? main[0] : 'claude-code';
      legend = html`<div class="fw-legend"><span>${raw(plantSvg(a, 1, 'u'))}${raw(plantSvg(a, 4, 'u'))}越高，那次会话越长</span><span>${raw(plantSvg(a, 3, 's'))}${raw(plantSvg(a, 3, 'f'))}蔫了的是翻车</span></div>`;
    }
    const action = letter.action ? html`<button type="button" class="btn btn-xs btn-primary" data-fm-letter-go="${letter.action.go}">${letter.action.label}</button>` : '';
    return html`<div class="${cls}" role="dialog" aria-label="${letter.title}"><header><span class="fw-day">${head}</span><b>${letter.title}</b><button type="button" class="modal-x" data-fm-letter-close aria-label="收起">×</button></header>${facts}${bars}${legend}${letter.rows.map((r) => html`<p class="fw-row">${r}</p>`)}<footer><span class="muted fw-src">${letter.source}</span>${action}</footer>${day <= 7 ? stampsHtml(today) : ''}</div>`;
  }

  function stampsHtml(today) {
    const read = (state.ui && state.ui.first_week && state.ui.first_week.read) || [];
    return html`<div class="fw-stamps">${[1, 2, 3, 4, 5, 6, 7].map((d) => {
      if (d > today) {
        const wait = d - today;
        const when = wait === 1 ? '明天' : wait === 2 ? '后天' : `${wait} 天后`;
        return html`<button type="button" class="fw-stamp" disabled data-tip="第 ${d} 天 · ${L.FIRST_WEEK_TITLES[d - 1]} · ${when}送到">${d}</button>`;
      }
      return html`<button type="button" class="fw-stamp${read.includes(d) ? ' is-read' : ''}" data-fm-letter-day="${d}"${attrs({ 'aria-pressed': d === F.letterDay ? 'true' : 'false' })}>${read.includes(d) ? raw(STAMP) : d}</button>`;
    })}</div>`;
  }

  // Opens a day's letter (marking it read) or, with null, puts it away.
  // Putting the letter away removes only the letter: the shell does it on a
  // click outside before the farm sees that click, whose target must stay.
  let letterJustClosed = false;
  function farmLetterSet(day) {
    if (!day) {
      if (!F.letterDay) return;
      F.letterDay = null;
      letterJustClosed = true;
      setTimeout(() => { letterJustClosed = false; }, 0);
      document.querySelectorAll('.fw-letter').forEach((el) => el.remove());
      return;
    }
    F.letterDay = day;
    letterFresh = true;
    const fw = state.ui && state.ui.first_week;
    if (fw) {
      const read = L.firstWeekRead(fw.read, day);
      if (JSON.stringify(read) !== JSON.stringify(fw.read || [])) {
        state.ui = Object.assign({}, state.ui, { first_week: Object.assign({}, fw, { read }) });
        if (typeof window.saveUi === 'function') window.saveUi();
      }
    }
    if (state.view === 'today' && $('fm')) renderFarmHead();
  }

  function letterGo(go) {
    farmLetterSet(null);
    const g = String(go || '');
    if (g === 'deck') farmOpenDeck();
    else if (g === 'sync') window.triggerSync();
    else if (g.startsWith('plant:')) farmOpenPlant(g.slice(6));
    else if (g.startsWith('field:')) farmFocus(g.slice(6));
    else if (g === 'vitals') openTodayVitalsDrawer();
    else if (g === 'contrast') openTodayContrastPair();
    else if (g === 'organize') window.openOrganizeModal();
    else if (g.startsWith('view:')) window.switchView(g.slice(5));
  }

  // ---------- the contrast subview ----------

  async function openTodayContrastPair(badId, goodId) {
    state.todayContrastOpen = true;
    state.todayContrastPair = null;
    const featured = state.todayData && state.todayData.featured_contrast;
    if (badId && goodId) {
      state.todayContrastLoading = true;
      renderTodayView();
      window.renderBreadcrumb();
      try {
        const r = await window.apiGet('/api/today/review', { bad: badId, good: goodId, window_days: state.todayWindowDays || 7 });
        state.todayContrastPair = (r && (r.contrast || r.pair)) || featured || null;
      } catch (err) {
        state.todayContrastPair = featured || null;
        window.showToast('加载对照轨迹失败：' + err.message);
      }
      state.todayContrastLoading = false;
    } else {
      state.todayContrastPair = featured || null;
    }
    if (!state.todayContrastPair) state.todayContrastOpen = false;
    window.renderBreadcrumb();
    if (state.view === 'today') renderTodayView();
  }

  function renderTodayContrast() {
    const root = $('view-today');
    if (!root) return;
    if (state.todayContrastLoading) {
      root.innerHTML = html`<div class="fm-contrast">${raw(window.renderFarmMiniLoading('正在对齐两条会话的完整轨迹…', '从本机数据库实时读取时间分布与转折点'))}</div>`;
      return;
    }
    const pair = state.todayContrastPair;
    if (!pair) { state.todayContrastOpen = false; renderFarm(); return; }
    root.innerHTML = html`<div class="fm-contrast">${raw(window.renderContrastReviewHtml(pair, { back: true }))}</div>`;
    const stage = $('stage');
    if (stage) stage.scrollTop = 0;
  }

  // ---------- the attention rows and the two drawers ----------

  function todayAttentionItemsHtml() {
    const pres = (state.todayData && state.todayData.presence) || {};
    const items = (Array.isArray(pres.first3) ? pres.first3 : []).slice(0, 3);
    if (!items.length) return '';
    const icon = (k) => (k === 'review' ? window.SPRITES.pest : k === 'vital' ? window.SPRITES.crop : window.SPRITES.sprout);
    return String(html`${items.map((it) => {
      const link = String(it.link || '');
      const m = /^#review\/([^/]+)\/([^/]+)$/.exec(link);
      let btn = '';
      if (m) {
        let bad = m[1];
        let good = m[2];
        try { bad = decodeURIComponent(bad); good = decodeURIComponent(good); } catch (_) { /* raw ids as given */ }
        btn = html`<button type="button" class="btn btn-xs btn-secondary"${attrs({ 'data-open-contrast-bad': bad, 'data-open-contrast-good': good })}>看复盘</button>`;
      } else if (link === '#vitals') btn = html`<button type="button" class="btn btn-xs btn-secondary" data-open-vitals>看体检</button>`;
      const detail = String(it.detail || '').replace(/(\d{2}-\d{2})/g, '\u2060$1\u2060');
      return html`<div class="fm-att-row"><span class="fm-att-icon">${icon(it.kind)}</span><div class="fm-att-text"><b>${it.title}</b><p class="muted">${detail}</p></div>${btn}</div>`;
    })}`);
  }

  function resetDrawerState() {
    state.drawer = null;
    state.drawerToken += 1;
    state.drawerPlant = '';
    const row = $('drawer-plant');
    if (row) { row.hidden = true; row.innerHTML = ''; }
    if (typeof window.setDrawerLogo === 'function') window.setDrawerLogo(null);
    const panel = $('drawer-panel');
    if (panel) panel.classList.remove('is-zivid');
  }

  function showTodayDrawer(title, sub, bodyHtml) {
    if (typeof window.openDrawerAnimated !== 'function') return;
    window.openDrawerAnimated();
    resetDrawerState();
    $('drawer-title').textContent = title;
    $('drawer-sub').textContent = sub;
    $('drawer-body').innerHTML = bodyHtml;
    $('drawer-body').scrollTop = 0;
  }

  function openTodayAttentionDrawer() {
    const rows = todayAttentionItemsHtml();
    showTodayDrawer('需要你看一眼', '按固定规则挑出，最多 3 条', rows ? html`<div class="fm-att-drawer">${raw(rows)}</div>` : html`<p class="empty-box">这周没有要特别看的。</p>`);
  }

  function vitalRow(v, agent) {
    const decimals = Math.max(0, Math.min(4, Number(v.decimals) || 0));
    const val = Number(v.value);
    const value = `${val.toFixed(decimals)}${v.unit || ''}`;
    const meta = L.vitalFlagMeta(v.flag, v.worse_when || 'up');
    let track = '';
    const lo = Number(v.band_min);
    const hi = Number(v.band_max);
    if (v.band_min !== null && v.band_min !== undefined && v.band_max !== null && v.band_max !== undefined && Number.isFinite(lo) && Number.isFinite(hi)) {
      const scale = 1.3 * Math.max(val || 0, hi, 0.1);
      const pos = (x) => Math.min(97, Math.max(3, (x / scale) * 100));
      track = html`<div class="vt-track"${attrs({ 'data-tip': `${v.label}：本周 ${value}；${v.band_text || ''}` })}><span class="vt-band" style="left:${pos(lo).toFixed(1)}%;width:${Math.max(1, pos(hi) - pos(lo)).toFixed(1)}%"></span><span class="vt-dot" style="left:${pos(val).toFixed(1)}%"></span></div>`;
    }
    return html`<div class="vt-row"><div class="vt-label"><b>${v.label}</b><span class="muted">${v.subtitle || ''}</span></div><span class="vt-value tnum">${value}</span>${track}<span class="vt-band-text muted">${v.band_text || ''}</span><span class="vt-flag tone-${meta.tone}">${meta.label}</span></div>`;
  }

  function openTodayVitalsDrawer() {
    const cards = ((state.todayData && state.todayData.baseline_checkup && state.todayData.baseline_checkup.agent_cards) || []).filter(Boolean);
    const { active, lowSample } = L.partitionAgentCheckup(cards);
    let body;
    if (!active.length) body = html`<p class="empty-box">扫描到近 5 周的本机记录后，这里会按 Agent 和你自己的常态比。</p>`;
    else {
      const cols = active.map((c) => {
        const name = c.label || agentName(c.agent_id);
        const vitals = (Array.isArray(c.vitals) ? c.vitals : []).filter(Boolean);
        const measured = vitals.filter((v) => v.value !== null && v.value !== undefined && Number.isFinite(Number(v.value)));
        const missing = vitals.filter((v) => !measured.includes(v)).map((v) => v.label);
        const verdict = L.describeAiText(c.verdict);
        const color = own(window.AGENT_DOT_COLOR, c.agent_id) ? window.AGENT_DOT_COLOR[c.agent_id] : '#86705A';
        return html`<section class="vt-col"><header><span class="vt-swatch" style="background:${color}"></span><b>${name}</b><span class="muted tnum">${Number(c.sessions) || 0} 个会话 · ${Number(c.msgs) || 0} 句${Number(c.queued_msgs) ? `（插话 ${Number(c.queued_msgs)}）` : ''}</span></header>${verdict.isReady ? html`<p class="vt-verdict"><span class="qm-ai-tag">AI</span> ${verdict.text}</p>` : ''}${measured.map((v) => vitalRow(v, c))}${missing.length ? html`<p class="vt-missing muted">${name} 的日志不记录${missing.join('、')}，这里只列有实测依据的几项。</p>` : ''}</section>`;
      });
      const low = lowSample.length ? html`<p class="vt-low muted">样本少 · ${lowSample.map((c) => `${c.label || agentName(c.agent_id)}（本周 ${Number(c.sessions) || 0} 个会话、${Number(c.msgs ?? c.human_msgs) || 0} 句，不到 50 句先不判）`).join('；')}</p>` : '';
      body = html`<div class="vt-cols">${cols}</div>${low}<p class="vt-note muted">浅色区间是你过去 4 周的常态，圆点是本周。纠偏目前按关键词粗估，约一半是误中，所以只给数字，不和常态比，也不上色。</p>`;
    }
    showTodayDrawer('工具协作体检', '每个 Agent 看 4 项，和你自己过去 4 周比', body);
  }

  // ---------- levels ----------

  function closeMenuIfOpen() { if (F.menu) farmMenu(false); }

  function farmGoUp(target) {
    if (F.deck) closeDeck();
    F.sel = null;
    if (FW.mode === 'fp') { FW.mode = 'view'; FW.tween = null; FW.keys.clear(); }
    if (target === 'all') {
      F.view = 'all';
      F.anim = 'fade';
    }
    if ($('fm') && state.view === 'today') { renderFarmField(); renderFarmPanel(); }
    window.renderBreadcrumb();
  }

  // The innermost farm level goes away: the expanded sheet, the round, the
  // letter, then the walk, the single field.
  function farmEscape() {
    if (C.mode === 'expanded') { catchupToStrip(); return true; }
    if (F.deck) { closeDeck(); return true; }
    if (F.letterDay) { farmLetterSet(null); return true; }
    if (F.view === 'one' && FW.mode === 'fp') { fwGo('view'); return true; }
    if (F.view === 'one') { farmGoUp('all'); return true; }
    return false;
  }

  // ---------- clicks ----------

  function setSwitch(k, v) {
    if (k === 'win') { F.win = Number(v) === 1 ? 1 : Number(v) === 30 ? 30 : 7; renderFarm(); return; }
    if (k === 'mode') { F.mode = v === 'folder' ? 'folder' : 'task'; renderFarm(); return; }
    if (k === 'sort') { F.sort = v === 'act' || v === 'k' ? v : 't'; renderFarm(); return; }
    if (k === 'view') {
      if (v === 'all') { farmGoUp('all'); return; }
      if (!F.list.length) return;
      F.view = 'one';
      F.anim = 'zin';
      if (!F.focus || !F.list.some((f) => f.key === F.focus)) F.focus = F.list[0].key;
      renderFarmField();
      renderFarmPanel();
    }
  }

  function jumpTask(el) {
    if (F.deck) { clearTimeout(F.deck.timer); F.deck = null; renderFarmDeck(); }
    const id = el.dataset.jumpTask || el.dataset.jumpFolder;
    if (el.dataset.jumpReview !== undefined) state.tasksRightTab = 'review';
    window.switchView('tasks', id);
  }

  function grassClick(e) {
    if (F.view !== 'all' || !meadow || typeof meadow.visit !== 'function') return false;
    const c = $('fm-land');
    if (!c) return false;
    const r = c.getBoundingClientRect();
    meadow.visit((e.clientX - r.left) / meadowPx, (e.clientY - r.top) / meadowPx, performance.now() / 1000, reduced());
    meadowWake();
    return true;
  }

  function farmClick(e) {
    const t = e && e.target;
    if (!t || !t.closest || !t.closest('#fm')) return false;
    if (t.closest('#fm-cu-overlay, #fm-resume') && catchupClick(t)) return true;
    if (t.closest('#fm-workshop')) {
      if (window.Kitchen && typeof window.Kitchen.active === 'function') window.Kitchen.active(); else window.openLiveTasks();
      return true;
    }
    const tidyEl = t.closest('[data-tidy]');
    if (tidyEl) {
      const v = tidyEl.dataset.tidy;
      if (v === 'kick') farmPlace(windowed(F.data.loose), 'hide', null);
      else if (v === 'undo') { const ps = (F.undoBeds || []).map(plantById).filter(Boolean); farmPlace(ps, 'reset', null); } else openTidy(v);
      return true;
    }
    if (t.closest('#fm-farm') && !t.closest('button, a, input, .fm-vbar, .fm-judge, .fm-weather, .fm-guest') && t.id !== 'fm-walk') {
      if (grassClick(e)) return true;
    }
    if (t.closest('[data-fm-menu]')) { farmMenu(); return true; }
    if (t.closest('[data-fm-mail]')) {
      if (!letterJustClosed) farmLetterSet(F.letterDay ? null : Math.min(dayNumber(), 8));
      return true;
    }
    if (t.closest('[data-fm-letter-close]')) { farmLetterSet(null); return true; }
    const go = t.closest('[data-fm-letter-go]');
    if (go) { letterGo(go.dataset.fmLetterGo); return true; }
    const dayBtn = t.closest('[data-fm-letter-day]');
    if (dayBtn) { farmLetterSet(Number(dayBtn.dataset.fmLetterDay)); return true; }
    const sw = t.closest('[data-fm-k]');
    if (sw) { setSwitch(sw.dataset.fmK, sw.dataset.fmV); return true; }
    const step = t.closest('[data-fm-step]');
    if (step) { farmStep(Number(step.dataset.fmStep)); return true; }
    const eye = t.closest('[data-fm-eye]');
    if (eye) {
      if (FW.mode === 'fp') fwGo('view'); else farmWalkIn();
      const b = document.querySelector('[data-fm-eye]');
      if (b) b.blur();
      return true;
    }
    if (t.id === 'fm-walk') {
      const k = plantAt(e);
      if (k >= 0 && FW.field && FW.field.plants[k]) { farmOpenPlant(FW.field.plants[k].id); return true; }
      return false;
    }
    const plot = t.closest('[data-fm-plot]');
    if (plot) {
      const hit = t.closest('[data-fm-sid]');
      const r = $('fm-farm').getBoundingClientRect();
      farmFocus(plot.dataset.fmPlot, { x: e.clientX - r.left, y: e.clientY - r.top });
      if (hit) {
        const id = hit.dataset.fmSid;
        if (reduced()) farmOpenPlant(id); else setTimeout(() => farmOpenPlant(id), 320);
      }
      return true;
    }
    const plant = t.closest('[data-fm-plant], [data-fm-rank]');
    if (plant) { farmOpenPlant(plant.dataset.fmPlant || plant.dataset.fmRank); return true; }
    if (t.closest('[data-fm-harvest], [data-fm-next-round]')) { farmOpenDeck(); return true; }
    const pick = t.closest('[data-fm-pick]');
    if (pick) { farmPick(pick.dataset.fmPick); return true; }
    if (t.closest('[data-fm-close-deck]')) { closeDeck(); return true; }
    const jump = t.closest('[data-jump-task], [data-jump-folder]');
    if (jump) { jumpTask(jump); return true; }
    const zv = t.closest('#drawer-plant [data-zv-jump]');
    if (zv && typeof window.drawerJumpToEvent === 'function') { window.drawerJumpToEvent(zv.dataset.zvJump); return true; }
    F.sel = null;
    return false;
  }

  // ---------- keys ----------

  function farmKey(e) {
    if (!e || e.metaKey || e.ctrlKey || e.altKey || !F.data) return false;
    if (F.deck) return deckKey(e);
    if (F.view === 'one') {
      if (farmWalkKey(e)) return true;
      if (FW.mode !== 'fp' && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) { farmStep(e.key === 'ArrowLeft' ? -1 : 1); return true; }
    }
    return false;
  }

  // ---------- what the shell and the other views see ----------

  window.renderTodayView = renderTodayView;
  window.loadFarm = loadFarm;
  window.renderFarm = renderFarm;
  window.farmGoUp = farmGoUp;
  window.farmEscape = farmEscape;
  window.farmClick = farmClick;
  window.farmKey = farmKey;
  window.farmMenu = (open) => {
    if (open === false || (open === undefined && F.menu)) {
      F.menu = false;
      document.querySelectorAll('.fm-menu').forEach((el) => el.remove());
      const b = document.querySelector('[data-fm-menu]');
      if (b) b.setAttribute('aria-expanded', 'false');
      return false;
    }
    return farmMenu(true);
  };
  window.farmLetterSet = farmLetterSet;
  window.farmJudge = farmJudge;
  window.farmJudgeField = farmJudgeField;
  window.farmJudgeNewest = farmJudgeNewest;
  window.farmApplyVerdicts = farmApplyVerdicts;
  window.farmLiveStart = farmLiveStart;
  window.farmLiveJump = farmLiveJump;
  window.farmOpenPlant = farmOpenPlant;
  window.farmOpenDeck = farmOpenDeck;
  window.farmRecallLoad = farmRecallLoad;
  window.renderFarmPanel = renderFarmPanel;
  window.renderFarmDeck = renderFarmDeck;
  window.renderDrawerPlant = renderDrawerPlant;
  window.merePick = merePick;
  window.FARM_ART = FARM_ART;
  window.FW = FW;
  window.__ihOnDisplayWake = fwWake;
  window.loadCatchupBrief = loadCatchupBrief;
  window.renderCatchupUI = renderCatchupUI;
  window.openTodayContrastPair = openTodayContrastPair;
  window.openTodayVitalsDrawer = openTodayVitalsDrawer;
  window.openTodayAttentionDrawer = openTodayAttentionDrawer;
  window.todayAttentionItemsHtml = todayAttentionItemsHtml;
  window.resetDrawerState = resetDrawerState;
})();
