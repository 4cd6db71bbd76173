// The farm's weather and the day's visitor journal (`FarmWeather`): a small
// optional game that knows the scene and one piece of saved page state, never
// sessions or providers. The weather follows the local hour unless the user
// picks one or the scene file (GET /api/mere) arranges one; each weather
// brings its visitor, and meeting it is written into today's journal.
(function () {
  'use strict';

  const L = window.QuillmereLogic;
  const { html, attrs, raw } = L;

  // The visitors' 11 × 9 icons: digits index the colours, "." is clear.
  const ICONS = {
    butterfly: { rows: ['2...1.1...2', '142..1..241', '13421212431', '13331113331', '.122111221.', '..1311131..', '.143111341.', '.112.1.211.', '..1.....1..'], colours: ['#302851', '#355BB3', '#54D7F0', '#FFFCCF'] },
    frog: { rows: ['..11...11..', '.144111441.', '.141333141.', '12333333321', '13223332231', '.142111241.', '.124444421.', '13221112231', '.11.....11.'], colours: ['#174C34', '#55A940', '#ACE44D', '#FFF5A2'] },
    hare: { rows: ['..11..11...', '.14311431..', '.14311431..', '..144441...', '..141141...', '..143441.11', '.1444444141', '.144424441.', '..1221221..'], colours: ['#4C425B', '#C0CDE5', '#F18989', '#FFFDDE'] },
    fox: { rows: ['.1.....1...', '.21...12...', '.1311131...', '.1333331..4', '13133313134', '14433344133', '.144144133.', '.12233221..', '.11...11...'], colours: ['#6D3231', '#C75A27', '#F8872F', '#FFF7DD'] },
    firefly: { rows: ['...1...1...', '....111....', '.44.111.44.', '44431113444', '.441222144.', '...13331...', '...34443...', '....343....', '.....3.....'], colours: ['#233540', '#E08F2A', '#FDE746', '#FFFFCD'] },
  };

  // One path per colour, each run of a row one rectangle.
  const iconCache = {};
  function icon(visitor, size = 22) {
    const key = `${visitor}:${size}`;
    if (iconCache[key]) return iconCache[key];
    const ic = ICONS[visitor] || ICONS.butterfly;
    const d = ['', '', '', ''];
    ic.rows.forEach((row, y) => {
      let x = 0;
      while (x < row.length) {
        const ch = row[x];
        if (ch === '.') { x++; continue; }
        let e = x + 1;
        while (e < row.length && row[e] === ch) e++;
        d[Number(ch) - 1] += `M${x} ${y}h${e - x}v1h${x - e}z`;
        x = e;
      }
    });
    const paths = d.map((p, i) => (p ? `<path fill="${ic.colours[i]}" d="${p}"/>` : '')).join('');
    iconCache[key] = `<svg class="wx-icon" viewBox="0 0 11 9" width="${size}" height="${Math.round((size * 9) / 11)}" shape-rendering="crispEdges" aria-hidden="true" focusable="false">${paths}</svg>`;
    return iconCache[key];
  }

  const byKey = (k) => L.MERE_WEATHER.find((w) => w.key === k) || L.MERE_WEATHER[0];
  const byVisitor = (v) => L.MERE_WEATHER.find((w) => w.visitor === v) || L.MERE_WEATHER[0];

  function mount(root, hooks) {
    const h = hooks || {};
    let scene = {};
    let choice = '';
    let failure = '';
    let reading = false;
    let lastWeather = null;
    let host = root;
    const handle = { sky: 'sunny', complete: false, sync: null, paint: null, icon };

    const menu = document.createElement('details');
    menu.className = 'fm-weather';
    const summary = document.createElement('summary');
    summary.className = 'wx-sum';
    summary.setAttribute('aria-label', '天气与今日访客');
    const panel = document.createElement('div');
    panel.className = 'wx-panel';
    menu.append(summary, panel);
    const guest = document.createElement('button');
    guest.type = 'button';
    guest.className = 'fm-guest';

    function place() {
      const bar = host.querySelector('.fm-vbar');
      if (bar && menu.parentNode !== bar) bar.appendChild(menu);
      if (guest.parentNode !== host) host.appendChild(guest);
    }

    function current() {
      return L.mereToday(Date.now(), scene, choice, typeof h.read === 'function' ? h.read() : null);
    }

    function paint(notify = true) {
      const s = current();
      const w = byKey(s.weather);
      const v = byVisitor(s.visitor);
      handle.sky = s.weather;
      handle.complete = s.seen.length === 5;
      host.setAttribute('data-weather', s.weather);
      const met = s.seen.includes(s.visitor);
      const walking = host.classList.contains('is-walk');
      let para;
      if (handle.complete) para = '今天的五位访客都来过了。';
      else if (walking) para = '回总览找今天的访客。';
      else if (met) para = `${v.name}已记下了。换个天气再找找？`;
      else para = `在农场找找${v.name}，点它记下这次相遇。`;
      const note = failure || (!s.manual && scene && scene.note ? `mere留言 · ${scene.note}` : '');
      const buttons = L.MERE_WEATHER.map((x) => html`<button type="button" class="wx-pick" data-wx="${x.key}" aria-pressed="${s.manual && s.weather === x.key ? 'true' : 'false'}"${attrs({ 'data-tip': x.name })}>${raw(icon(x.visitor, 18))}<span>${x.label}</span>${s.seen.includes(x.visitor) ? raw('<i class="wx-met" aria-label="今天见过"></i>') : ''}</button>`);
      // The summary stays the same element, so it keeps the focus.
      summary.innerHTML = html`${raw(icon(s.visitor, 20))}<span>${w.label}</span><span class="tnum muted">${s.seen.length}/5</span>`;
      panel.innerHTML = html`<div class="wx-head"><b>今日访客</b><button type="button" class="wx-auto" data-wx="auto" aria-pressed="${s.manual ? 'false' : 'true'}">自动</button></div><div class="wx-picks">${buttons}</div><p class="wx-para">${para}</p><p class="wx-note muted"${attrs({ hidden: !note })}>${note}</p>`;
      guest.innerHTML = icon(s.visitor, 26);
      guest.setAttribute('aria-label', met ? `已遇见${v.name}` : `观察${v.name}`);
      guest.dataset.visitor = s.visitor;
      guest.classList.toggle('is-met', met);
      const changed = lastWeather !== null && lastWeather !== s.weather;
      lastWeather = s.weather;
      if (changed && notify && typeof h.change === 'function') h.change();
    }

    async function readScene() {
      if (reading || !menu.isConnected) return;
      reading = true;
      try {
        const r = await window.apiGet('/api/mere');
        scene = r && typeof r === 'object' ? r : {};
        failure = '';
      } catch (err) {
        scene = {};
        failure = err.message;
      }
      reading = false;
      if (menu.isConnected) paint();
    }

    function choose(key, byKeyboard) {
      choice = key === 'auto' ? '' : key;
      menu.open = false;
      paint();
      if (byKeyboard) summary.focus();
    }

    function meet() {
      const s = current();
      const v = byVisitor(s.visitor);
      if (s.seen.includes(s.visitor)) { window.showToast(`${v.name}又来打招呼了。`); return; }
      const seen = L.MERE_WEATHER.map((x) => x.visitor).filter((x) => s.seen.includes(x) || x === s.visitor);
      if (typeof h.write === 'function') h.write({ day: s.day, seen });
      paint();
      window.showToast(seen.length === 5 ? '五位访客到齐了，今晚有流星雨。' : `遇见了${v.name}，记进今日访客。`);
    }

    menu.addEventListener('toggle', () => { if (menu.open) readScene(); });
    menu.addEventListener('click', (e) => {
      const b = e.target.closest && e.target.closest('[data-wx]');
      if (!b) return;
      e.preventDefault();
      choose(b.dataset.wx, e.detail === 0);
    });
    // While the menu is open, Esc closes it wherever the focus is, and Esc,
    // Enter, Space and the arrows in it never reach the page's keys.
    document.addEventListener('keydown', (e) => {
      if (!menu.open || !menu.isConnected) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        menu.open = false;
        summary.focus();
        return;
      }
      if (menu.contains(e.target) && ['Enter', ' ', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(e.key)) e.stopPropagation();
    }, true);
    guest.addEventListener('click', (e) => { e.preventDefault(); meet(); });
    document.addEventListener('pointerdown', (e) => {
      if (menu.open && !menu.contains(e.target)) menu.open = false;
    });
    window.addEventListener('focus', () => { if (menu.isConnected) readScene(); });

    handle.sync = (field) => {
      if (field) host = field;
      place();
      paint(false);
    };
    handle.paint = () => paint();
    place();
    paint(false);
    return handle;
  }

  window.FarmWeather = { mount, icon, ICONS };
})();
