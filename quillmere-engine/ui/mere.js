// The scenery of the farm and of the field-guide notebook, as pixel art on
// canvases (`MereScene`): a panoramic skyline strip the walk can turn round
// a full circle, the meadow under the farm's overview, small groves for the
// walk, and the weather in the air. Everything comes from fixed seeds, so
// the same size, time and weather always give the same picture; static
// pixel work is done once into offscreen layers and a frame only
// composites them and draws the few moving things. Canvas contexts that the
// browser drops are noticed and replaced.
(function () {
  'use strict';

  // ---------- numbers ----------

  // The scene's generator: next = 1664525 × seed + 1013904223 (mod 2³²).
  function random(seed) {
    let s = seed >>> 0;
    return () => {
      s = (Math.imul(1664525, s) + 1013904223) >>> 0;
      return s / 4294967296;
    };
  }

  const SKY = {
    night: ['#142048', '#3E5486', '#E4A297'],
    dusk: ['#715D9D', '#F48B76', '#FFDC8F'],
    dawn: ['#90AECE', '#FFD19B', '#FFF4CE'],
    snow: ['#7CA4BD', '#CDD9E9', '#E5F4F7'],
    rain: ['#6289A7', '#A4CBD1', '#FFE8BA'],
    day: ['#4EAFDE', '#99E0EF', '#FFF5C4'],
  };
  const TINT = { rain: '#17416862', snow: '#E9F7FF9E', frost: '#C8E0FF35', dusk: '#F568283D', night: '#111F52A5' };
  const WASH = { night: '#0B164973', dusk: '#F6753729', rain: '#387BA038', mist: '#FFF4D854' };
  const STRIP_H = 132;

  const hexA = (h) => {
    const r = parseInt(h.slice(1, 3), 16);
    const g = parseInt(h.slice(3, 5), 16);
    const b = parseInt(h.slice(5, 7), 16);
    const a = h.length > 7 ? parseInt(h.slice(7, 9), 16) / 255 : 1;
    return `rgba(${r},${g},${b},${a.toFixed(3)})`;
  };
  const mix = (a, b, t) => {
    const pa = [1, 3, 5].map((i) => parseInt(a.slice(i, i + 2), 16));
    const pb = [1, 3, 5].map((i) => parseInt(b.slice(i, i + 2), 16));
    return '#' + pa.map((v, i) => Math.round(v + (pb[i] - v) * t).toString(16).padStart(2, '0')).join('');
  };

  // ---------- canvases ----------

  const lost = new WeakSet();
  function watch(canvas) {
    if (!canvas || canvas.__mereWatched) return canvas;
    canvas.__mereWatched = true;
    canvas.addEventListener('contextlost', () => {
      if (canvas.width && canvas.height) lost.add(canvas);
      window.dispatchEvent(new Event('merecontextlost'));
    });
    return canvas;
  }

  function layer(w, h) {
    const c = watch(document.createElement('canvas'));
    c.width = Math.max(1, Math.ceil(w));
    c.height = Math.max(1, Math.ceil(h));
    const ctx = c.getContext('2d');
    ctx.imageSmoothingEnabled = false;
    return ctx;
  }

  function release(canvas) {
    if (!canvas) return;
    canvas.width = 0;
    canvas.height = 0;
  }

  function intact(ctx, x = 0, y = 0, probe = false) {
    if (!ctx || !ctx.canvas) return false;
    const c = ctx.canvas;
    if (lost.has(c)) return false;
    if (typeof ctx.isContextLost === 'function' && ctx.isContextLost()) return false;
    if (!(c.width > x && c.height > y)) return false;
    if (!probe) return true;
    try {
      return ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data[3] > 0;
    } catch (err) {
      return false;
    }
  }

  // A usable display canvas: the same one while its context works, else a
  // fresh copy put in its place (resizing a lost canvas can hand back the
  // same unusable context).
  function display(canvas) {
    watch(canvas);
    const ctx = canvas.getContext('2d');
    if (ctx && intact(ctx, 0, 0, false)) return canvas;
    const fresh = watch(canvas.cloneNode(false));
    if (canvas.parentNode) canvas.parentNode.replaceChild(fresh, canvas);
    lost.delete(canvas);
    release(canvas);
    return fresh;
  }

  // A brush: every coordinate rounded to whole pixels.
  function brush(ctx) {
    return {
      box(x, y, w, h, c) {
        const x0 = Math.round(x);
        const y0 = Math.round(y);
        const w0 = Math.round(x + w) - x0;
        const h0 = Math.round(y + h) - y0;
        if (w0 <= 0 || h0 <= 0) return;
        ctx.fillStyle = c;
        ctx.fillRect(x0, y0, w0, h0);
      },
      oval(x, y, rx, ry, c) {
        ctx.fillStyle = c;
        const r = Math.max(0.5, ry);
        for (let j = -Math.round(r); j <= Math.round(r); j++) {
          const half = rx * Math.sqrt(Math.max(0, 1 - (j * j) / (r * r)));
          const x0 = Math.round(x - half);
          const x1 = Math.round(x + half);
          if (x1 > x0) ctx.fillRect(x0, Math.round(y + j), x1 - x0, 1);
        }
      },
    };
  }

  function skyKey(time, weather) {
    if (time === 'night') return 'night';
    if (time === 'dusk') return 'dusk';
    if (time === 'dawn') return 'dawn';
    if (weather === 'snow') return 'snow';
    if (weather === 'rain') return 'rain';
    return 'day';
  }

  function gradient(ctx, x, y, w, h, cols) {
    const g = ctx.createLinearGradient(0, y, 0, y + h);
    g.addColorStop(0, cols[0]);
    g.addColorStop(0.55, cols[1]);
    g.addColorStop(1, cols[2]);
    ctx.fillStyle = g;
    ctx.fillRect(x, y, w, h);
  }

  // ---------- pieces of land ----------

  function pine(b, x, base, h, dark, light, snow) {
    const w = Math.max(2, Math.round(h * 0.42));
    for (let j = 0; j < h; j++) {
      const half = Math.max(0.5, ((j + 1) / h) * (w / 2));
      b.box(x - half, base - h + j, half * 2, 1, j % 3 === 0 ? light : dark);
    }
    b.box(x - 0.5, base, 1, 2, '#4A3020');
    if (snow) b.box(x - 1, base - h, 2, 1, '#F4FAFF');
  }

  function broadTree(b, x, base, h, autumn) {
    const leaf = autumn ? ['#B7561D', '#E08A2A', '#F5B94A'] : ['#2F6B36', '#3F8A3E', '#6CB34C'];
    b.box(x - 1, base - h * 0.45, 2, h * 0.45 + 1, '#5B3A1E');
    b.oval(x, base - h * 0.62, h * 0.38, h * 0.34, leaf[0]);
    b.oval(x - h * 0.08, base - h * 0.7, h * 0.28, h * 0.24, leaf[1]);
    b.oval(x - h * 0.14, base - h * 0.78, h * 0.14, h * 0.12, leaf[2]);
  }

  function cottage(b, x, base, lit) {
    b.box(x - 9, base - 10, 18, 10, '#E9D6B0');
    b.box(x - 9, base - 10, 18, 1, '#C9B48C');
    for (let j = 0; j < 7; j++) b.box(x - 11 + j, base - 11 - j, 22 - 2 * j, 1, j % 2 ? '#A8442A' : '#C0532F');
    b.box(x + 4, base - 18, 3, 6, '#7B5B4A');
    b.box(x - 2, base - 6, 4, 6, '#6B4423');
    const win = lit ? '#FFD36A' : '#6E8FA6';
    b.box(x - 7, base - 7, 3, 3, win);
    b.box(x + 4, base - 7, 3, 3, win);
  }

  function millBody(b, x, base) {
    for (let j = 0; j < 22; j++) {
      const half = 2 + (j / 22) * 3.5;
      b.box(x - half, base - 22 + j, half * 2, 1, j % 4 === 0 ? '#D9C7A3' : '#EADBBE');
    }
    b.box(x - 4, base - 26, 8, 4, '#8C4A2E');
    b.box(x - 1, base - 6, 2, 6, '#6B4423');
  }

  // ---------- the skyline ----------

  function skyline(width, height, options) {
    const o = options || {};
    const walk = !!o.walk;
    const time = o.time || 'afternoon';
    const weather = o.weather || 'sunny';
    const w = Math.max(1, Math.round(width));
    const h = Math.max(1, Math.round(height));
    const span = Math.max(325, Math.round((w / h) * STRIP_H));
    const count = walk ? 4 : 1;
    const LW = span * (count + 1);
    const sk = skyKey(time, weather);
    const cols = SKY[sk];
    const rnd = random(7861);
    const night = time === 'night';
    const dusky = time === 'dusk';

    // Sky: gradient, stars, sun or moon.
    const skyCtx = layer(LW, STRIP_H);
    const sb = brush(skyCtx);
    gradient(skyCtx, 0, 0, LW, 103, cols);
    skyCtx.fillStyle = cols[2];
    skyCtx.fillRect(0, 103, LW, STRIP_H - 103);
    if (night) {
      for (let x = 0; x < LW; x += 4) {
        const sx = x + Math.floor(rnd() * 4);
        const sy = Math.floor(rnd() * 70);
        sb.box(sx % LW, sy, 1, 1, rnd() < 0.2 ? '#FFF4CE' : '#DDE6FF');
      }
    }
    const sunX = span * (walk ? 0.49 : time === 'dawn' ? 0.29 : 0.66);
    for (let rep = 0; rep <= count; rep++) {
      const cx = sunX + rep * span;
      if (night) {
        sb.oval(cx, 36, 9, 9, '#F4F1D8');
        sb.oval(cx + 4, 33, 8, 8, cols[0]);
      } else {
        const veil = weather === 'rain' ? 0.35 : 1;
        for (let r = 36; r >= 12; r -= 4) {
          skyCtx.globalAlpha = 0.05 * veil;
          sb.oval(cx, 36, r, r, '#FFF7C8');
        }
        skyCtx.globalAlpha = veil;
        sb.oval(cx, 36, 10, 10, dusky ? '#FFB36B' : '#FFE98A');
        skyCtx.globalAlpha = 1;
      }
    }

    // Clouds, drifting at draw time.
    const cloudCtx = layer(LW, STRIP_H);
    const cb = brush(cloudCtx);
    const cc = night ? ['#3A4A7A', '#2A3866'] : dusky ? ['#FFD0B0', '#C98A8A'] : weather === 'rain' ? ['#C9D3DA', '#97A6B1'] : ['#FFFFFF', '#D6ECF5'];
    for (let x = 0; x < count * span; x += 111) {
      const cy = 17 + rnd() * 42;
      for (let k = 0; k < 8; k++) {
        const lx = x + k * 5 + rnd() * 4;
        const ly = cy + (rnd() - 0.5) * 6;
        const r = 4 + rnd() * 5;
        cb.oval(lx, ly + 1.5, r + 1, r * 0.55, cc[1]);
        cb.oval(lx, ly, r, r * 0.5, cc[0]);
      }
    }
    // The part beyond the repeats copies the start, so the strip wraps.
    cloudCtx.drawImage(cloudCtx.canvas, 0, 0, span, STRIP_H, count * span, 0, span, STRIP_H);

    // Land: periodic ridges, lake, trees, cottages, mills.
    const landCtx = layer(LW, STRIP_H);
    const lb = brush(landCtx);
    const period = count * span;
    const wave = (x, f, p) => Math.sin(((x / period) * Math.PI * 2) * f + p);
    const snowLine = (x) => 72 + wave(x, 7, 0.4) * 3;
    for (let x = 0; x < LW; x++) {
      const far = 78 + wave(x, 3, 0.2) * 8 + wave(x, 11, 1.1) * 3;
      lb.box(x, far, 1, STRIP_H - far, '#8FA7C7');
      const peak = 62 + wave(x, 5, 2.0) * 14 + Math.abs(wave(x, 17, 0.3)) * 6;
      // The peak's column is snow above the snow line and rock below it:
      // two runs of whole pixels, the same pixels as one box per pixel.
      const top = Math.round(peak);
      if (top < 96) {
        const litSide = wave(x + 2, 5, 2.0) < wave(x, 5, 2.0);
        const line = snowLine(x);
        let split = top;
        while (split < 96 && split < line) split++;
        if (split > top) lb.box(x, top, 1, split - top, litSide ? '#F4F8FF' : '#D3DDEC');
        if (split < 96) lb.box(x, split, 1, 96 - split, litSide ? '#A7A4A8' : '#7E7B86');
      }
      const near = 88 + wave(x, 4, 3.1) * 5 + wave(x, 13, 0.7) * 2;
      lb.box(x, near, 1, STRIP_H - near, '#5E86A8');
      const hill1 = 96 + wave(x, 6, 1.7) * 4;
      lb.box(x, hill1, 1, STRIP_H - hill1, '#6FA04A');
      const hill2 = 102 + wave(x, 9, 0.9) * 3;
      lb.box(x, hill2, 1, STRIP_H - hill2, '#5E9140');
    }
    lb.box(0, 109, LW, STRIP_H - 109, '#5C9CC2');
    const glint = random(7862);
    for (let i = 0; i < LW / 9; i++) lb.box(Math.floor(glint() * LW), 111 + Math.floor(glint() * 20), 2 + Math.floor(glint() * 4), 1, '#A9D6EE');
    for (let x = 0; x < LW; x += 3) pine(lb, x + (x % 5), 110, 4 + ((x * 7) % 4), '#2F5A3A', '#3E7049', weather === 'snow');
    const places = [[0.01, 'pines'], [0.07, 'broad'], [0.29, 'autumn'], [0.74, 'pines'], [0.94, 'autumn'], [0.99, 'broad']];
    for (let rep = 0; rep <= count; rep++) {
      for (const [f, kind] of places) {
        const x = (rep + f) * span;
        if (kind === 'pines') for (let k = 0; k < 4; k++) pine(lb, x + k * 5 - 8, 106 + (k % 2), 9 + (k % 3) * 2, '#28503A', '#3A6E4A', weather === 'snow');
        else broadTree(lb, x, 106, 16, kind === 'autumn');
      }
    }
    const lit = time === 'dusk' || time === 'night' || weather === 'rain';
    const cottages = [];
    const mills = [];
    for (let rep = 0; rep <= count; rep++) {
      cottages.push((rep + (walk ? 0.12 : 0.21)) * span);
      mills.push((rep + (walk ? 0.61 : 0.83)) * span);
    }
    if (walk) { cottages.push(1.44 * span); mills.push(2.34 * span); }
    for (const x of cottages) cottage(lb, x, 106, lit);
    for (const x of mills) millBody(lb, x, 104);
    if (weather === 'snow') { landCtx.fillStyle = hexA('#C3DCF557'); landCtx.fillRect(0, 0, LW, STRIP_H); }
    const wash = night ? WASH.night : dusky ? WASH.dusk : weather === 'rain' ? WASH.rain : weather === 'mist' ? WASH.mist : null;
    if (wash) {
      landCtx.globalCompositeOperation = 'source-atop';
      landCtx.fillStyle = hexA(wash);
      landCtx.fillRect(0, 0, LW, STRIP_H);
      landCtx.globalCompositeOperation = 'source-over';
      if (lit) for (const x of cottages) { brush(landCtx).box(x - 7, 99, 3, 3, '#FFD36A'); brush(landCtx).box(x + 4, 99, 3, 3, '#FFD36A'); }
    }

    const fixedStars = (() => {
      const r = random(7863);
      return Array.from({ length: 42 }, () => [r(), r()]);
    })();

    const layers = [skyCtx, cloudCtx, landCtx];
    function draw(ctx, horizon, seconds, yaw = 0) {
      const cw = ctx.canvas.width;
      const s = cw / span;
      const stripH = STRIP_H * s;
      const top = horizon - stripH;
      const turn = ((((yaw / (Math.PI * 2)) * period) % period) + period) % period;
      ctx.imageSmoothingEnabled = false;
      if (top > 0) {
        ctx.fillStyle = cols[0];
        ctx.fillRect(0, 0, cw, Math.ceil(top));
        if (night) {
          ctx.fillStyle = '#DDE6FF';
          for (const [fx, fy] of fixedStars) ctx.fillRect(Math.floor(fx * cw), Math.floor(fy * top), 1, 1);
        } else {
          ctx.globalAlpha = 0.42;
          ctx.drawImage(cloudCtx.canvas, turn, 0, span, 60, 0, top - 60 * s, cw, 60 * s);
          ctx.globalAlpha = 1;
        }
      }
      ctx.drawImage(skyCtx.canvas, turn, 0, span, STRIP_H, 0, top, cw, stripH);
      const drift = (seconds * 1.8) % period;
      const cx = (turn + drift) % period;
      ctx.globalAlpha = night ? 0.26 : 0.86;
      const first = Math.min(span, period + span - cx);
      ctx.drawImage(cloudCtx.canvas, cx, 0, first, STRIP_H, 0, top, first * s, stripH);
      if (first < span) ctx.drawImage(cloudCtx.canvas, 0, 0, span - first, STRIP_H, first * s, top, (span - first) * s, stripH);
      ctx.globalAlpha = 1;
      ctx.drawImage(landCtx.canvas, turn, 0, span, STRIP_H, 0, top, cw, stripH);
      // Moving things: sails, smoke, birds.
      const b = brush(ctx);
      const at = (x) => (x - turn) * s;
      for (const mx of mills) {
        const x = at(mx);
        if (x < -40 * s || x > cw + 40 * s) continue;
        const hubY = top + 82 * s;
        const a0 = seconds * 0.34;
        for (let k = 0; k < 4; k++) {
          const a = a0 + (k * Math.PI) / 2;
          for (let r = 2; r < 13; r++) b.box(x + Math.cos(a) * r * s, hubY + Math.sin(a) * r * s, Math.max(1, s), Math.max(1, s), r > 4 ? '#F3E9D2' : '#8C6A4A');
        }
      }
      for (const hx of cottages) {
        const x = at(hx) + 5.5 * s;
        if (x < -20 * s || x > cw + 20 * s) continue;
        for (let k = 0; k < 5; k++) {
          const phase = (seconds * 0.5 + k / 5) % 1;
          ctx.globalAlpha = 0.5 * (1 - phase);
          b.oval(x + Math.sin(phase * 6 + k) * 2 * s, top + (88 - phase * 16) * s, (1 + phase * 2) * s, (1 + phase * 1.5) * s, '#E8E8E8');
        }
        ctx.globalAlpha = 1;
      }
      if (!night) {
        for (let k = 0; k < 4; k++) {
          const t = (seconds * 0.03 + k * 0.27) % 1;
          const x = t * cw;
          const y = top + (30 + k * 7 + Math.sin(seconds + k) * 3) * s;
          const flap = Math.floor(seconds * 4 + k) % 2;
          b.box(x - 2 * s, y - flap * s, 2 * s, Math.max(1, s), '#3A3A4A');
          b.box(x, y, Math.max(1, s), Math.max(1, s), '#3A3A4A');
          b.box(x + s, y - flap * s, 2 * s, Math.max(1, s), '#3A3A4A');
        }
      }
    }
    draw.span = span;
    draw.healthy = (probe) => layers.every((c) => intact(c, 0, 0, false)) && (!probe || intact(skyCtx, 1, 1, true));
    draw.dispose = () => layers.forEach((c) => release(c.canvas));
    return draw;
  }

  // ---------- tint and air ----------

  function tint(ctx, w, h, line, weather) {
    const t = weather === 'snow' ? TINT.snow : weather === 'frost' ? TINT.frost : weather === 'rain' ? TINT.rain : weather === 'dusk' ? TINT.dusk : weather === 'night' ? TINT.night : null;
    if (!t) return;
    ctx.fillStyle = hexA(t);
    ctx.fillRect(0, 0, w, Math.max(0, Math.min(h, line)));
  }

  // A number of its own per particle, from the particle's index.
  const unit = (i, salt) => {
    let x = Math.imul((i + 1) ^ Math.imul(salt, 0x9E3779B1), 0x85EBCA6B) >>> 0;
    x = Math.imul(x ^ (x >>> 13), 0xC2B2AE35) >>> 0;
    return ((x ^ (x >>> 16)) >>> 0) / 4294967296;
  };

  function air(ctx, w, h, horizon, seconds, weather, complete = false, pixelSize = 1) {
    const b = brush(ctx);
    const px = Math.max(1, pixelSize);
    if (weather === 'rain') {
      const n = Math.min(150, Math.ceil((w * h * px * px) / 3700));
      const speeds = [103, 129, 155];
      for (let i = 0; i < n; i++) {
        const v = speeds[i % 3] / px;
        const lane = ((i + unit(i, 3)) / n) * (w + h * 0.25);
        const y = ((unit(i, 5) * h + seconds * v) % (h + 12)) - 6;
        const x = lane - y * 0.25;
        b.box(x, y, 1, 4, 'rgba(210,232,255,0.55)');
        if (y > horizon && y > h - 14 && unit(i, 7) < 0.5) b.box(x - 1, h - 2 - (i % 3), 3, 1, 'rgba(210,232,255,0.45)');
      }
    } else if (weather === 'snow') {
      const n = Math.round((w * h) / 1350);
      const speeds = [17, 26, 35];
      for (let i = 0; i < n; i++) {
        const v = speeds[i % 3] / px;
        const y = ((unit(i, 11) * h + seconds * v) % (h + 4)) - 2;
        const x = (unit(i, 13) * w + Math.sin(seconds * 0.8 + i) * 6) % w;
        b.box(x, y, i % 3 === 2 ? 2 : 1, i % 3 === 2 ? 2 : 1, 'rgba(255,255,255,0.9)');
      }
    } else if (weather === 'night') {
      for (let i = 0; i < 32; i++) {
        const glow = 0.5 + 0.5 * Math.sin(seconds * (1.3 + unit(i, 17)) + i);
        const x = unit(i, 19) * w + Math.sin(seconds * 0.4 + i) * 8;
        const y = horizon + unit(i, 23) * Math.max(8, h - horizon) * 0.8 - 10 + Math.cos(seconds * 0.5 + i) * 5;
        ctx.globalAlpha = 0.25 + 0.75 * glow;
        b.box(x, y, 1, 1, '#F8F08A');
      }
      ctx.globalAlpha = 1;
      if (complete) {
        for (let i = 0; i < 6; i++) {
          const cycle = 1.75;
          const t = ((seconds + (i * cycle) / 6) % cycle) / cycle;
          if (t > 0.38) continue;
          const k = t / 0.38;
          const sx = w * (0.55 + unit(i, 29) * 0.45) - k * w * 0.35;
          const sy = horizon * (0.05 + unit(i, 31) * 0.3) + k * horizon * 0.35;
          for (let j = 0; j < 8; j++) {
            ctx.globalAlpha = (1 - j / 8) * (1 - k * 0.5);
            b.box(sx + j * 2, sy - j, 1, 1, '#FFFDE8');
          }
        }
        ctx.globalAlpha = 1;
      }
    } else {
      for (let i = 0; i < 20; i++) {
        const x = ((unit(i, 37) * w + seconds * (8 + (i % 4) * 3)) % (w + 10)) - 5;
        const y = horizon * 0.6 + unit(i, 41) * Math.max(10, h - horizon * 0.6) * 0.7 + Math.sin(seconds * 1.5 + i) * 4;
        if (i % 7 === 0) {
          const flap = Math.floor(seconds * 6 + i) % 2;
          b.box(x - 1, y - flap, 1, 1, '#FFFFFF');
          b.box(x + 1, y - flap, 1, 1, '#FFFFFF');
          b.box(x, y, 1, 1, '#E08A2A');
        } else {
          b.box(x, y, 1, 1, 'rgba(255,253,240,0.85)');
        }
      }
    }
  }

  // ---------- groves ----------

  function grove(index, weather) {
    const ctx = layer(112, 70);
    const b = brush(ctx);
    const rnd = random(729 + index);
    const snow = weather === 'snow';
    if (index !== 2) for (let k = 0; k < 6; k++) pine(b, 8 + k * 18 + rnd() * 6, 62, 22 + rnd() * 16, '#28503A', '#3A6E4A', snow);
    if (index !== 2) broadTree(b, 56 + (rnd() - 0.5) * 20, 62, 34, index === 1);
    else for (let k = 0; k < 4; k++) broadTree(b, 14 + k * 27 + rnd() * 6, 62, 24 + rnd() * 14, rnd() < 0.3);
    for (let x = 2; x < 110; x += 9) { b.box(x, 57, 1, 8, '#8B5A2B'); }
    b.box(0, 59, 112, 1, '#A87A4A');
    b.box(0, 62, 112, 1, '#A87A4A');
    for (let k = 0; k < 14; k++) b.box(rnd() * 110, 64 + rnd() * 5, 2, 1, ['#F96067', '#FFDA38', '#FFFFFF'][k % 3]);
    b.box(0, 65, 112, 5, snow ? '#E6F0F8' : '#6FA04A');
    const t = weather === 'snow' ? 'frost' : weather;
    ctx.globalCompositeOperation = 'source-atop';
    tint(ctx, 112, 70, 70, t);
    ctx.globalCompositeOperation = 'source-over';
    return ctx.canvas;
  }

  // ---------- the meadow ----------

  function meadow(canvas, skyHeight, weather, beds) {
    const w = canvas.width;
    const h = canvas.height;
    const horizon = Math.max(1, Math.min(h - 2, Math.round(skyHeight)));
    const ctx = canvas.getContext('2d');
    watch(canvas);
    const sky = skyline(w, horizon, { walk: false, time: weather === 'night' || weather === 'dusk' ? weather : 'afternoon', weather });
    const rnd = random(124);
    const snow = weather === 'snow';
    const groundH = h - horizon;
    // The pond keeps off the beds (from the sign's top to the soil's foot);
    // with no room left it stays out of sight, far off the canvas.
    const spot = window.QuillmereLogic.meadowPond(w, h, horizon, (beds || []).map((b) => ({ x: b.x, w: b.w, top: b.top === undefined ? b.y : b.top, bottom: b.y + b.h })));
    const pond = spot || { x: -1e4, y: -1e4, r: 0 };
    const bedRows = [];
    for (const bed of beds || []) for (const r of bed.rows || []) bedRows.push({ x0: r.left, x1: r.left + Math.max(0, r.count - 1) * bed.step, y: r.y, bed });

    // The footpath: the cheapest of six curves around the planted rows.
    const curves = [];
    for (let i = 0; i < 6; i++) curves.push({ start: w * (0.3 + rnd() * 0.45), drift: (rnd() - 0.5) * w * 0.5, bend: (rnd() - 0.5) * w * 0.3 });
    const petStart = { x: w * 0.55, y: h - 8 };
    const pathX = (c, y) => {
      const d = (y - horizon) / Math.max(1, groundH);
      let x = c.start + c.drift * d + c.bend * Math.sin(d * Math.PI);
      if (y > petStart.y - groundH * 0.2) x += (petStart.x - x) * ((y - (petStart.y - groundH * 0.2)) / (groundH * 0.2));
      return x;
    };
    let best = curves[0];
    let bestCost = Infinity;
    for (const c of curves) {
      let cost = 0;
      for (const r of bedRows) {
        const d = (r.y - horizon) / Math.max(1, groundH);
        const half = (r.x1 - r.x0) / 2 + 7 + 14 * d;
        const mid = (r.x0 + r.x1) / 2;
        cost += Math.max(0, half - Math.abs(pathX(c, r.y) - mid));
      }
      const pd = Math.hypot(pathX(c, pond.y) - pond.x, 0);
      if (pd < pond.r) cost += 1000;
      if (cost < bestCost) { bestCost = cost; best = c; }
    }
    const path = best;
    const pathHalf = (y) => (5 + 15 * ((y - horizon) / Math.max(1, groundH))) / 2;

    // The ground layer.
    const g = layer(w, h);
    const gb = brush(g);
    gradient(g, 0, horizon, w, groundH, snow ? ['#C0D3E4', '#EDF7FF', '#ADD1E4'] : ['#91BE53', '#A6CA58', '#77AE4A']);
    for (let i = 0; i < (w * groundH) / 90; i++) {
      const x = rnd() * w;
      const y = horizon + rnd() * groundH;
      gb.box(x, y, 2, 1, snow ? '#DCE9F4' : rnd() < 0.5 ? '#86B64E' : '#9CC45A');
    }
    for (let y = horizon; y < h; y++) {
      const x = pathX(path, y);
      const half = pathHalf(y);
      gb.box(x - half, y, half * 2, 1, snow ? '#E4EAF0' : '#D9C28E');
      if (y % 3 === 0) gb.box(x - half + 1, y, 1, 1, snow ? '#CBD6E0' : '#C4A873');
    }
    const offPath = (x, y) => Math.abs(x - pathX(path, y)) > pathHalf(y) + 2;
    const tips = [];
    for (let i = 0; i < (w * groundH) / 260; i++) {
      const x = rnd() * w;
      const y = horizon + 4 + rnd() * (groundH - 4);
      if (!offPath(x, y) || Math.hypot(x - pond.x, (y - pond.y) * 2) < pond.r + 4) continue;
      const tall = 2 + Math.round(((y - horizon) / groundH) * 3);
      gb.box(x, y - tall, 1, tall, snow ? '#B7C9D8' : '#5E9440');
      if (rnd() < 0.3) tips.push({ x, y: y - tall, phase: rnd() * 6 });
      if (rnd() < 0.06) { const c = ['#F96067', '#FFDA38', '#FFFFFF', '#90B5FF'][Math.floor(rnd() * 4)]; gb.box(x - 1, y - tall - 1, 2, 1, c); gb.box(x + 2, y - tall, 2, 1, c); }
    }
    // Hillside over the horizon and the back fence with its gaps.
    for (let x = 0; x < w; x++) gb.box(x, horizon - 2 - Math.sin(x / 37) * 1.5, 1, 3, snow ? '#D7E6F2' : '#84B24E');
    const fenceY = horizon + Math.min(20, h * 0.05);
    for (let x = 2; x < w; x += 8) {
      const f = x / w;
      if (f > 0.31 && f < 0.76) continue;
      if (Math.abs(x - pathX(path, fenceY)) < pathHalf(fenceY) + 6) continue;
      gb.box(x, fenceY - 6, 1, 7, '#8B5A2B');
      gb.box(x, fenceY - 4, 8, 1, '#A87A4A');
      gb.box(x, fenceY - 1, 8, 1, '#A87A4A');
    }
    // The pond.
    gb.oval(pond.x, pond.y, pond.r + 3, (pond.r + 3) * 0.38, snow ? '#B9CADB' : '#6E9E45');
    gb.oval(pond.x, pond.y, pond.r, pond.r * 0.36, snow ? '#9FC3DC' : '#4F93BF');
    gb.oval(pond.x - pond.r * 0.1, pond.y - pond.r * 0.05, pond.r * 0.8, pond.r * 0.26, snow ? '#B7D6EA' : '#5FA6CF');
    for (let k = 0; k < 5; k++) {
      const a = rnd() * Math.PI * 2;
      const lx = pond.x + Math.cos(a) * pond.r * 0.6;
      const ly = pond.y + Math.sin(a) * pond.r * 0.2;
      gb.oval(lx, ly, 3, 1.4, '#3E8A3A');
      if (k % 2 === 0) gb.box(lx, ly - 1, 1, 1, '#F9A8C0');
    }
    // Trees at both sides.
    for (let k = 0; k < 3; k++) {
      broadTree(gb, 6 + k * 10, horizon + 10 + k * groundH * 0.25, 22 + k * 6, k === 1);
      broadTree(gb, w - 8 - k * 11, horizon + 14 + k * groundH * 0.22, 20 + k * 7, k === 2);
    }
    // The furrows of every bed.
    for (const bed of beds || []) {
      const fr = random(71 + (bed.rows || []).length);
      const soil = bed.fallow ? ['#B3936A', '#9E7E58', '#C6A97F'] : ['#6E4A2E', '#5A3B24', '#8A6240'];
      for (const r of bed.rows || []) {
        const x0 = r.left - bed.step * 0.55;
        const x1 = r.left + Math.max(0, r.count - 1) * bed.step + bed.step * 0.55;
        const y = r.y;
        gb.box(x0 - 1, y - 2, x1 - x0 + 2, 1, snow ? '#D9E5EE' : '#6FA04A');
        gb.box(x0, y - 1, x1 - x0, 2, soil[0]);
        gb.box(x0, y + 1, x1 - x0, 1, soil[1]);
        for (let x = x0; x < x1; x += 3) if (fr() < 0.3) gb.box(x, y - 1, 1, 1, soil[2]);
        gb.box(x0 - 1, y + 2, x1 - x0 + 2, 1, snow ? '#CAD8E4' : '#5E9440');
        g.fillStyle = 'rgba(40,24,10,0.22)';
        for (let k = 0; k < r.count; k++) g.fillRect(Math.round(r.left + k * bed.step - bed.step * 0.3), Math.round(y), Math.max(1, Math.round(bed.step * 0.6)), 1);
      }
    }
    g.globalCompositeOperation = 'source-atop';
    tint(g, w, h, h, snow ? 'frost' : weather);
    g.globalCompositeOperation = 'source-over';

    // The pet and the splash.
    const pet = { x: petStart.x, y: petStart.y, tx: petStart.x, ty: petStart.y, face: 1, moving: false, step: 0 };
    let splash = null;
    let lastT = null;
    const inPond = (x, y) => !!spot && ((x - pond.x) / pond.r) ** 2 + ((y - pond.y) / (pond.r * 0.36)) ** 2 <= 1;

    function visit(x, y, seconds, calm) {
      if (y <= horizon) return false;
      if (inPond(x, y)) { splash = { x, y, t0: seconds }; return true; }
      const tx = Math.min(w - 14, Math.max(14, x));
      const ty = Math.min(h - 3, Math.max(horizon + 20, y));
      pet.tx = tx;
      pet.ty = ty;
      if (calm) { pet.x = tx; pet.y = ty; pet.moving = false; return true; }
      pet.moving = true;
      return true;
    }

    function draw(seconds, sprite, complete) {
      if (!intact(ctx)) return;
      const dt = lastT === null ? 0 : Math.min(0.1, Math.max(0, seconds - lastT));
      lastT = seconds;
      ctx.imageSmoothingEnabled = false;
      ctx.clearRect(0, 0, w, h);
      sky(ctx, horizon, seconds, 0);
      ctx.drawImage(g.canvas, 0, horizon, w, groundH, 0, horizon, w, groundH);
      const b = brush(ctx);
      for (const t of tips) b.box(t.x + Math.round(Math.sin(seconds * 1.7 + t.phase)), t.y - 1, 1, 1, snow ? '#C9D8E4' : '#7DB352');
      for (let k = 0; k < 6; k++) {
        const phase = (seconds * 0.6 + k / 6) % 1;
        ctx.globalAlpha = Math.sin(phase * Math.PI) * 0.8;
        b.box(pond.x + Math.cos(k * 2.1) * pond.r * 0.55, pond.y + Math.sin(k * 1.7) * pond.r * 0.16, 3, 1, '#DFF3FF');
      }
      ctx.globalAlpha = 1;
      if (splash) {
        const age = seconds - splash.t0;
        if (age > 1.25 || age < 0) splash = null;
        else {
          for (let r = 0; r < 3; r++) {
            const rr = (age * 18 + r * 5) % 18;
            ctx.strokeStyle = `rgba(230,245,255,${(1 - rr / 18).toFixed(2)})`;
            ctx.beginPath();
            ctx.ellipse(Math.round(splash.x), Math.round(splash.y), rr + 1, (rr + 1) * 0.36, 0, 0, Math.PI * 2);
            ctx.stroke();
          }
          const jump = Math.sin(Math.min(1, age / 0.9) * Math.PI);
          b.box(splash.x - 2 + age * 6, splash.y - jump * 14, 5, 2, '#E07A3A');
          b.box(splash.x + 3 + age * 6, splash.y - jump * 14 - 1, 2, 1, '#E07A3A');
        }
      }
      air(ctx, w, h, horizon, seconds, weather, complete, 1);
      if (pet.moving) {
        const dx = pet.tx - pet.x;
        const dy = pet.ty - pet.y;
        const dist = Math.hypot(dx, dy);
        const stepLen = 148 * dt;
        if (Math.abs(dx) > 0.5) pet.face = dx < 0 ? -1 : 1;
        if (dist <= stepLen) { pet.x = pet.tx; pet.y = pet.ty; pet.moving = false; } else { pet.x += (dx / dist) * stepLen; pet.y += (dy / dist) * stepLen; pet.step += stepLen; }
        b.box(pet.tx - 2, pet.ty - 1, 5, 2, 'rgba(255,255,255,0.7)');
      }
      if (sprite) {
        const d = (pet.y - horizon) / Math.max(1, groundH);
        const size = Math.round(19 + 14 * Math.max(0, Math.min(1, d)));
        const hop = pet.moving && Math.floor(pet.step / 6) % 2 ? 2 : 0;
        ctx.fillStyle = 'rgba(30,40,10,0.25)';
        ctx.beginPath();
        ctx.ellipse(Math.round(pet.x), Math.round(pet.y), size * 0.35, size * 0.1, 0, 0, Math.PI * 2);
        ctx.fill();
        ctx.save();
        if (pet.face < 0) { ctx.translate(Math.round(pet.x) * 2, 0); ctx.scale(-1, 1); }
        ctx.drawImage(sprite, Math.round(pet.x - size / 2), Math.round(pet.y - size - hop), size, size);
        ctx.restore();
      }
    }

    return {
      draw,
      visit,
      healthy: (probe) => intact(ctx, 0, 0, false) && sky.healthy(probe) && intact(g, 0, h - 1, probe),
      dispose: () => { sky.dispose(); release(g.canvas); },
      pond: spot,
      get pet() { return { x: pet.x, y: pet.y, moving: pet.moving }; },
      get splashing() { return !!splash; },
    };
  }

  window.MereScene = { random, skyline, meadow, grove, air, tint, layer, release, intact, display };
})();
