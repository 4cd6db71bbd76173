// The field guide (`QuillmereFieldGuide`): the daily review as a collecting
// game — today's encounters in the notebook with the viewfinder, reveal and
// the decisions with their sounds, the atlas of twelve species, the trace
// list, the specimen modal, the settings pane and the same-question
// simulation. The shell hosts the pane and hands over every click and key;
// this script keeps its own state and reaches the engine only through
// apiGet/apiPost. The rules live in the logic module (fg…).
(function () {
  'use strict';

  const L = window.QuillmereLogic;
  const { html, raw, attrs } = L;
  const byId = (id) => document.getElementById(id);
  const SETTINGS_KEY = 'qm_fieldguide_settings_v1';
  const SUB_VIEWS = ['notebook', 'atlas', 'traces'];
  const TIME_IDS = ['dawn', 'afternoon', 'dusk', 'night'];
  const WEATHER_IDS = ['sunny', 'rain', 'mist'];
  const BIOME = Object.fromEntries(L.FG_BIOMES.map((b) => [b.id, b]));
  const OVERLAYS = ['settings-modal', 'organize-modal', 'drawer', 'recall-modal', 'deploy-modal', 'redact-modal', 'welcome-modal'];

  function localTimeId(ms) {
    const h = new Date(ms).getHours();
    return h >= 5 && h < 10 ? 'dawn' : h >= 10 && h < 17 ? 'afternoon' : h >= 17 && h < 20 ? 'dusk' : 'night';
  }

  const S = {
    host: {}, loaded: false, loading: false, loadPromise: null, pendingRender: false,
    runningReview: false, savingSchedule: false, reviewStartedAtMs: 0, reviewElapsedMs: 0, reviewTimer: null,
    apiConnected: false, subView: 'notebook', atlasFilter: 'all', timeId: localTimeId(Date.now()), weatherId: 'sunny',
    pity: 0, pityMax: 3, lastRunAtMs: null, needsAiProvider: false, lastNotice: '',
    dailyEncounters: [], allTraces: [], atlasSpecies: [], speciesMap: new Map(), sessionBadgeMap: new Map(), atlasSeeds: null,
    selectedNotebookId: null, selectedZividId: null, modalSpeciesKey: null, expandedDossierId: null, expandedEvidenceIds: new Set(),
    editingId: null, xpPop: null, xpTimer: null,
    tick: 0, panOffset: 0, targetPan: 0, captureFlash: 0, lastHeroX: 0, lastHeroY: 0, particles: [],
    settings: Object.assign({}, L.FG_SETTINGS_DEFAULTS), animTimer: null, sky: null, skyKey: '',
  };

  // ---------- host, storage, small helpers ----------

  const host = (name, ...a) => (S.host && typeof S.host[name] === 'function' ? S.host[name](...a) : undefined);
  const toast = (text) => {
    if (S.host && typeof S.host.showToast === 'function') S.host.showToast(text);
    else if (typeof window.showToast === 'function') window.showToast(text);
  };
  const reducedMotion = () => !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  const days = () => L.fgReviewDays(S.settings);
  const runLabel = () => `复盘近 ${days()} 天`;
  const badge = () => host('onBadgeUpdate', getPendingCount(), getCollectedCount());
  const findCase = (id) => S.dailyEncounters.find((e) => e.case_id === id) || S.allTraces.find((e) => e.case_id === id) || null;
  const agentLogo = (id) => (typeof window.agentBadgeHtml === 'function' ? raw(window.agentBadgeHtml(id)) : html`<span class="ov-ag-badge">${id}</span>`);

  function loadSettings() {
    let text = null;
    try { text = localStorage.getItem(SETTINGS_KEY); } catch (_) { text = null; }
    S.settings = L.fgReadSettings(text);
  }
  function saveSettings() {
    try { localStorage.setItem(SETTINGS_KEY, JSON.stringify(S.settings)); } catch (_) { /* storage off */ }
    try {
      const ch = new BroadcastChannel('qm_settings');
      ch.postMessage({ type: 'fieldguide_settings', settings: Object.assign({}, S.settings) });
      ch.close();
    } catch (_) { /* no channel */ }
  }

  // ---------- pixel icons ----------

  const pxIcon = (w, h, body) => ({ w, h, body });
  const ICONS = {
    camera: pxIcon(14, 14, '<path fill="currentColor" d="M5 3h4v1h3v8H2V4h3zM6 6v4h2V6zM5 7h1v2H5zM8 7h1v2H8z"/>'),
    meadow: pxIcon(14, 14, '<path fill="#F2C94C" d="M6 2h2v2H6z"/><path fill="#E07A5F" d="M5 3h1v1H5zM8 3h1v1H8z"/><path fill="#5E9B4A" d="M6 5h1v6H6zM3 8h2v1H3zM8 7h2v1H8z"/><path fill="#7DB35A" d="M1 11h12v2H1z"/>'),
    timber: pxIcon(14, 14, '<path fill="#2F6B3E" d="M6 1h2v2h1v2h1v2h1v2H3V7h1V5h1V3h1z"/><path fill="#7A4A2A" d="M6 9h2v3H6z"/><path fill="#A0703E" d="M2 12h10v1H2z"/>'),
    canopy: pxIcon(14, 14, '<path fill="#5E9B4A" d="M2 3h5v3H2zM7 2h5v4H7z"/><path fill="#8C5A32" d="M1 7h12v1H1zM6 8h1v5H6z"/>'),
    creek: pxIcon(14, 14, '<path fill="#F5B35A" d="M9 2h3v3H9z"/><path fill="#3D6E8F" d="M1 8h12v5H1z"/><path fill="#9FD0E8" d="M3 9h3v1H3zM8 11h3v1H8z"/>'),
    bino: pxIcon(14, 14, '<path fill="currentColor" d="M2 4h4v2h2V4h4v7H9V8H5v3H2z"/><path fill="#9FD0E8" d="M3 8h2v2H3zM9 8h2v2H9z"/>'),
    whip: pxIcon(16, 16, '<path fill="#7A4A2A" d="M2 12h2v2H2zM4 10h2v2H4z"/><path fill="#C28B4E" d="M6 9h2v1H6zM8 7h2v1H8zM10 5h2v1h-2zM12 3h2v1h-2z"/><path fill="#E2AF3C" d="M13 2h1v1h-1z"/>'),
    shiba: pxIcon(18, 18, '<path fill="#4E2910" d="M3 2h2v2H3zM13 2h2v2h-2zM2 4h14v1H2zM1 5h1v8H1zM16 5h1v8h-1zM2 13h14v1H2z"/><path fill="#E59437" d="M2 5h14v8H2z"/><path fill="#FFF5DF" d="M5 9h8v4H5z"/><path fill="#261409" d="M5 7h1v1H5zM12 7h1v1h-1zM8 9h2v1H8z"/><path fill="#C94422" d="M4 14h10v2H4z"/>'),
    tuft: pxIcon(12, 10, '<path fill="#5E9B4A" d="M1 4h1v6H1zM4 1h1v9H4zM7 3h1v7H7zM10 5h1v5h-1z"/><path fill="#7DB35A" d="M2 6h2v4H2zM5 5h2v5H5zM8 6h2v4H8z"/>'),
  };
  function icon(name, width = 14) {
    const i = ICONS[name] || ICONS.tuft;
    const h = Math.round((width * i.h) / i.w);
    return raw(`<svg class="fg-icon" viewBox="0 0 ${i.w} ${i.h}" width="${width}" height="${h}" shape-rendering="crispEdges" aria-hidden="true" focusable="false">${i.body}</svg>`);
  }
  const sprite = (key, size, grey) => L.fgSpriteSvg(key, size, grey);

  // Plates are disk-only pictures. The picture sits over our own drawn
  // placeholder and shows only once it has loaded; a plate that fails is
  // remembered and not asked for again.
  const missingPlates = new Set();
  function plateSrc(def) {
    const p = String((def && def.plate_local) || '');
    return p.startsWith('/assets/fieldguide/') && !p.includes('..') ? p : `/assets/fieldguide/${def.key}-plate.jpg`;
  }
  function plateHtml(def, cls = '') {
    const src = plateSrc(def);
    const zoom = Number(def.plate_zoom);
    const style = `object-position:${String(def.plate_pos || 'center').replace(/[^a-z0-9% .-]/gi, '')}` + (Number.isFinite(zoom) && zoom > 0 && zoom !== 1 ? `;transform:scale(${zoom})` : '');
    const img = missingPlates.has(src) ? '' : html`<img class="fg-plate-img" alt="${def.zh_name}" src="${src}" style="${style}" loading="lazy" decoding="async">`;
    return html`<div class="fg-plate ${cls}"><div class="fg-plate-ph" aria-hidden="true">${sprite(def.key, 96)}</div>${img}</div>`;
  }
  function onPlateLoad(e) {
    const t = e.target;
    if (t && t.classList && t.classList.contains('fg-plate-img')) t.classList.add('is-loaded');
  }
  function onPlateError(e) {
    const t = e.target;
    if (!(t && t.classList && t.classList.contains('fg-plate-img'))) return;
    missingPlates.add(t.getAttribute('src'));
    t.remove();
  }

  // ---------- derived indexes ----------

  function rebuild() {
    S.allTraces = L.fgMergeTraces(S.dailyEncounters, S.atlasTraces || []);
    S.sessionBadgeMap = L.fgBadgeIndex(S.allTraces);
    S.atlasSpecies = L.fgAtlasEntries(S.allTraces, S.atlasSeeds || []);
    S.speciesMap = new Map(S.atlasSpecies.map((e) => [e.key, e]));
    const pick = (listed, id) => {
      if (id && listed.some((e) => e.case_id === id)) return id;
      const p = listed.find((e) => e.status === 'pending') || listed[0];
      return p ? p.case_id : null;
    };
    S.selectedNotebookId = pick(S.dailyEncounters, S.selectedNotebookId);
    S.selectedZividId = pick(S.allTraces, S.selectedZividId);
    if (S.modalSpeciesKey) {
      const e = S.speciesMap.get(S.modalSpeciesKey);
      if (!e || !e.plate_book) closeSpecimenModal();
    }
  }

  function replaceCase(enc) {
    const swap = (arr) => arr.map((e) => (e.case_id === enc.case_id ? enc : e));
    S.dailyEncounters = swap(S.dailyEncounters);
    S.atlasTraces = swap(S.atlasTraces || []);
    rebuild();
  }

  // ---------- loading ----------

  function loadData(options) {
    const o = options || {};
    if (!o.silent) S.pendingRender = true;
    if (S.loading && S.loadPromise) return S.loadPromise;
    S.loading = true;
    S.loadPromise = (async () => {
      try {
        const [daily, atlas] = await Promise.all([window.apiGet('/api/review/daily'), window.apiGet('/api/fieldguide/atlas')]);
        const d = daily || {};
        const a = atlas || {};
        S.apiConnected = true;
        if (TIME_IDS.includes(d.time_id)) S.timeId = d.time_id;
        if (WEATHER_IDS.includes(d.weather_id)) S.weatherId = d.weather_id;
        const n = (v) => (v !== null && v !== undefined && Number.isFinite(Number(v)) ? Number(v) : null);
        S.pity = n(d.pity) ?? n(a.pity) ?? 0;
        S.pityMax = n(d.pity_max) ?? n(a.pity_max) ?? 3;
        S.lastRunAtMs = n(d.last_run_at_ms);
        const sch = d.schedule;
        if (!S.savingSchedule && sch && typeof sch === 'object') {
          if (typeof sch.idleEnabled === 'boolean') S.settings.idleEnabled = sch.idleEnabled;
          if (sch.cadenceDays === 1 || sch.cadenceDays === 3) S.settings.cadenceDays = sch.cadenceDays;
        }
        const now = Date.now();
        S.dailyEncounters = (Array.isArray(d.encounters) ? d.encounters : []).map((c) => L.fgNormalize(c, now));
        S.atlasTraces = Array.isArray(a.traces) ? a.traces.map((c) => L.fgNormalize(c, now)) : S.dailyEncounters.slice();
        S.atlasSeeds = Array.isArray(a.species) ? a.species : [];
        rebuild();
        S.loaded = true;
        host('renderSettings');
      } catch (err) {
        S.apiConnected = false;
        S.lastNotice = '复盘记录暂时无法读取，请稍后重试。';
        if (!o.silent) toast(S.lastNotice + ' ' + (err && err.message ? err.message : ''));
      } finally {
        S.loading = false;
        S.loadPromise = null;
        badge();
        if (S.pendingRender) {
          S.pendingRender = false;
          renderView();
          if (S.modalSpeciesKey) renderSpecimenModal();
        }
      }
    })();
    return S.loadPromise;
  }

  // ---------- the review run ----------

  function updateRunClock() {
    S.reviewElapsedMs = Date.now() - S.reviewStartedAtMs;
    const p = L.fgRunProgress(S.reviewElapsedMs / 1000);
    for (const id of ['fg-run-btn-clock', 'fg-load-clock']) { const el = byId(id); if (el) el.textContent = p.clock; }
    const fill = byId('fg-load-fill');
    if (fill) fill.style.width = p.pct + '%';
    document.querySelectorAll('[data-fg-load-step]').forEach((el) => {
      const m = p.marks[Number(el.dataset.fgLoadStep)];
      if (!m) return;
      el.className = `fg-load-step is-${m.state}`;
      const mark = el.querySelector('[data-fg-step-mark]');
      if (mark) mark.textContent = m.mark;
    });
  }

  async function runRecentReview(options) {
    const trigger = options && options.trigger === 'idle' ? 'idle' : 'manual';
    if (S.runningReview) return;
    S.runningReview = true;
    S.reviewStartedAtMs = Date.now();
    S.reviewElapsedMs = 0;
    S.reviewTimer = setInterval(updateRunClock, 100);
    renderView();
    const d = days();
    try {
      const body = { days: d, cadence_days: d, window_days: d, time_id: S.timeId, weather_id: S.weatherId, max_cases: 4, trigger };
      const provider = host('selectedProvider');
      if (provider && provider !== 'offline_heuristic' && provider !== 'offline') body.provider = provider;
      const ans = (await window.apiPost('/api/review/run', body)) || {};
      S.apiConnected = true;
      S.needsAiProvider = !!ans.needs_ai_provider;
      S.lastNotice = String(ans.notice || '');
      if (ans.last_run_at_ms !== undefined) S.lastRunAtMs = ans.last_run_at_ms;
      await loadData({ silent: true });
      const listed = Array.isArray(ans.encounters) ? ans.encounters : [];
      if (listed.length) {
        const first = listed.find((c) => L.fgStatus(c && (c.user_decision || c.status)) === 'pending') || listed[0];
        const id = L.fgNormalize(first).case_id;
        if (S.dailyEncounters.some((e) => e.case_id === id)) S.selectedNotebookId = id;
      }
      if (trigger === 'manual') {
        S.subView = 'notebook';
        if (Number(ans.created_count) > 0) play('roll');
        toast(L.fgRunToast(ans, d, S.dailyEncounters.length));
      }
    } catch (err) {
      if (trigger === 'manual') toast('复盘失败，未生成新卡。' + (err && err.message ? err.message : ''));
    } finally {
      clearInterval(S.reviewTimer);
      S.reviewTimer = null;
      S.runningReview = false;
      badge();
      renderView();
    }
  }

  function isDueForAutoReview(nowMs) {
    return L.fgDue({
      settings: S.settings, connected: S.apiConnected, running: S.runningReview, saving: S.savingSchedule,
      lastRunAtMs: S.lastRunAtMs, nowMs: nowMs === undefined ? Date.now() : nowMs,
    });
  }

  // ---------- reveal and decisions ----------

  const casePath = (id, tail) => `/api/review/cases/${encodeURIComponent(id)}/${tail}`;

  async function revealCase(caseId) {
    const enc = findCase(caseId);
    if (!enc || enc.revealed) return;
    if (!S.apiConnected) { toast('连接中断，暂时无法定格。'); return; }
    replaceCase(Object.assign({}, enc, { revealed: true }));
    if (!reducedMotion()) {
      S.captureFlash = 1;
      S.particles = S.particles.concat(L.fgBurst(S.lastHeroX, S.lastHeroY, 22));
    }
    play('snap');
    renderView();
    try {
      const ans = await window.apiPost(casePath(caseId, 'reveal'), {});
      if (ans && ans.encounter) replaceCase(L.fgNormalize(ans.encounter));
    } catch (err) {
      const now = findCase(caseId);
      if (now) replaceCase(Object.assign({}, now, { revealed: false }));
      toast('定格同步失败。' + (err && err.message ? err.message : ''));
      renderView();
      return;
    }
    const sp = (findCase(caseId) || enc).species;
    toast(`定格成功！「${sp.zh_name} · ${sp.canonical_name}」已记录尺寸`);
    badge();
    renderView();
  }

  async function decideCase(caseId, decision, options) {
    const o = options || {};
    const enc = findCase(caseId);
    if (!enc) return;
    if (!S.apiConnected) { toast('连接中断，决定未保存。'); return; }
    const entry = S.speciesMap.get(enc.species_key);
    const isNew = !(entry && entry.collected);
    const edited = String(o.ruleSummary || '').trim();
    const status = decision === 'undo' ? 'pending' : decision === 'collect' || decision === 'keep' ? 'keep' : 'skip';
    const local = Object.assign({}, enc, {
      revealed: true, status, user_decision: status === 'pending' ? '' : status, release_reason: o.reason ? String(o.reason) : '',
    });
    if (edited) local.rule_summary = edited;
    S.editingId = null;
    replaceCase(local);
    renderView();
    const body = { decision };
    if (edited) body.rule_summary = edited;
    if (o.reason) body.reason = String(o.reason);
    try {
      const ans = (await window.apiPost(casePath(caseId, 'decision'), body)) || {};
      if (ans.pity !== undefined && Number.isFinite(Number(ans.pity))) S.pity = Number(ans.pity);
      if (ans.encounter) replaceCase(L.fgNormalize(ans.encounter));
    } catch (err) {
      toast('保存终审决定失败：' + (err && err.message ? err.message : ''));
      loadData();
      return;
    }
    loadData({ silent: true }).then(() => {
      renderView();
      if (S.modalSpeciesKey) renderSpecimenModal();
      if (decision === 'keep') host('onPlaybookChanged');
    });
    const out = L.fgDecisionOutcome(decision, findCase(caseId) || local, { isNew, pity: S.pity, pityMax: S.pityMax, reason: o.reason });
    if (out.pop) {
      S.xpPop = out.pop;
      clearTimeout(S.xpTimer);
      S.xpTimer = setTimeout(() => { S.xpPop = null; const el = document.querySelector('.fg-xp-pop'); if (el) el.remove(); }, 1150);
      if (!reducedMotion()) {
        S.captureFlash = 0.85;
        S.particles = S.particles.concat(L.fgBurst(S.lastHeroX, S.lastHeroY, 16));
      }
    }
    if (out.sound) play(out.sound);
    toast(out.toast);
    badge();
    renderView();
    if (S.modalSpeciesKey) renderSpecimenModal();
  }

  // ---------- sounds ----------

  // One context for the guide's sounds; it sleeps between them.
  const sounds = L.audioKeeper(() => new (window.AudioContext || window.webkitAudioContext)());
  function play(name) {
    if (!S.settings.soundOn) return;
    const notes = L.FG_SOUNDS[name];
    if (!notes || !(window.AudioContext || window.webkitAudioContext)) return;
    try {
      const audio = sounds.wake();
      if (!audio) return;
      const t0 = audio.currentTime;
      for (const [freq, start, dur, vol, wave] of notes) {
        const osc = audio.createOscillator();
        const gain = audio.createGain();
        osc.type = wave;
        osc.frequency.value = freq;
        const a = t0 + start;
        gain.gain.setValueAtTime(0.0001, a);
        gain.gain.exponentialRampToValueAtTime(vol, a + 0.015);
        gain.gain.exponentialRampToValueAtTime(0.0001, a + dur);
        osc.connect(gain).connect(audio.destination);
        osc.start(a);
        osc.stop(a + dur + 0.02);
        sounds.ends(osc);
      }
    } catch (_) { /* audio is a nicety */ }
  }

  // ---------- counts and sub-views ----------

  function getPendingCount() { return S.dailyEncounters.filter((e) => e.status === 'pending').length; }
  function getCollectedCount() { return S.atlasSpecies.filter((e) => e.collected).length; }
  function getSpeciesCount() { return S.atlasSpecies.length || L.FG_SPECIES.length; }
  function getSubView() { return S.subView; }
  function setSubView(v) {
    if (!SUB_VIEWS.includes(v)) return;
    S.subView = v;
    S.editingId = null;
    host('onSubViewChange', v);
    renderView();
  }
  function showHere() {
    if (S.host && typeof S.host.switchView === 'function') S.host.switchView('fieldguide');
    else renderView();
  }
  function openCaseInNotebook(caseId) {
    closeSpecimenModal();
    if (S.dailyEncounters.some((e) => e.case_id === caseId)) S.selectedNotebookId = caseId;
    S.subView = 'notebook';
    S.editingId = null;
    host('onSubViewChange', 'notebook');
    showHere();
    renderView();
  }
  function openZividInList(caseId) {
    closeSpecimenModal();
    if (S.allTraces.some((e) => e.case_id === caseId)) S.selectedZividId = caseId;
    S.subView = 'traces';
    S.editingId = null;
    host('onSubViewChange', 'traces');
    showHere();
    renderView();
  }

  // ---------- rendering: the frame ----------

  const spinner = raw('<span class="fg-spinner" aria-hidden="true"></span>');

  function headerHtml() {
    const pending = getPendingCount();
    const tab = (v, label, extra) => html`<button type="button" class="fg-tab" role="tab" data-fg-subview="${v}" aria-selected="${S.subView === v ? 'true' : 'false'}">${label}${extra}</button>`;
    const p = L.fgRunProgress(S.reviewElapsedMs / 1000);
    const run = S.runningReview
      ? html`<button type="button" class="btn btn-sm btn-primary fg-run-btn" data-fg-run-review disabled>${spinner}巡田中 <span class="tnum" id="fg-run-btn-clock">${p.clock}</span></button>`
      : html`<button type="button" class="btn btn-sm btn-primary fg-run-btn" data-fg-run-review>${runLabel()}</button>`;
    return html`<header class="mem-clean-header fg-head"><h2 class="fg-title">博物手账</h2><nav class="fg-tabs" role="tablist">${[
      tab('notebook', '随身手账', pending > 0 ? html` <span class="fg-tab-count tnum">${pending}</span>` : ''),
      tab('atlas', '生态图鉴', ''), tab('traces', '关联记录', ''),
    ]}</nav>${run}</header>`;
  }

  function loadingCardHtml(compact) {
    const p = L.fgRunProgress(S.reviewElapsedMs / 1000);
    const pills = p.marks.map((m, i) => html`<li class="fg-load-step is-${m.state}" data-fg-load-step="${i}"><span data-fg-step-mark>${m.mark}</span>${m.label}</li>`);
    return html`<section class="fg-load${compact ? ' is-compact' : ''}" aria-live="polite"><div class="fg-load-scene" aria-hidden="true"><span class="fg-load-cloud"></span><span class="fg-load-sun"></span><span class="fg-load-tuft">${icon('tuft', 24)}</span><span class="fg-load-shiba">${icon('shiba', 40)}</span><span class="fg-load-tuft is-b">${icon('tuft', 20)}</span></div>
<div class="fg-load-main"><h3 class="fg-load-title">柴犬正在巡田，顺手翻看最近 ${days()} 天的对话 <span class="tnum" id="fg-load-clock">${p.clock}</span></h3>
<div class="fg-load-bar"><div class="fg-load-fill" id="fg-load-fill" style="width:${p.pct}%"></div></div><ol class="fg-load-steps">${pills}</ol>
<p class="muted fg-load-note">可以切到别的页面继续干活，巡完会自动收进手账。</p></div></section>`;
  }

  function renderView() {
    const pane = byId('view-fieldguide');
    if (!pane) return;
    const queue = pane.querySelector('.fg-queue-list');
    const keep = queue ? queue.scrollTop : 0;
    const focusedRow = document.activeElement && document.activeElement.closest && document.activeElement.closest('.fg-queue-row');
    const emptyNotebook = S.subView === 'notebook' && !S.dailyEncounters.length;
    const notice = !S.apiConnected && S.lastNotice ? html`<div class="fg-offline" role="status">暂时无法连接复盘服务，请稍后重试。</div>` : '';
    const loadingCard = S.runningReview && !emptyNotebook ? loadingCardHtml(true) : '';
    let stage;
    if (S.subView === 'atlas') stage = atlasHtml();
    else stage = html`<div class="fg-stage-fill">${S.subView === 'traces' ? tracesHtml() : notebookHtml()}</div>`;
    pane.innerHTML = html`<div class="desktop-view-col fg-root" data-fg-sub="${S.subView}">${headerHtml()}${notice}${loadingCard}${stage}</div>`;
    if (S.subView !== 'notebook') return;
    const q = pane.querySelector('.fg-queue-list');
    if (q) q.scrollTop = keep;
    const sel = pane.querySelector('.fg-queue-row[aria-selected="true"]');
    if (sel) {
      if (sel.scrollIntoView) sel.scrollIntoView({ block: 'nearest' });
      if (focusedRow) sel.focus({ preventScroll: true });
    }
    paintViewfinder();
    requestAnimationFrame(paintViewfinder);
    if (!S.animTimer) S.animTimer = setInterval(animStep, 140);
  }

  // ---------- the notebook ----------

  const stateWord = (e) => L.fgStateWord(e);

  function notebookHtml() {
    if (S.runningReview && !S.dailyEncounters.length) return loadingCardHtml(false);
    if (!S.dailyEncounters.length) {
      const heading = S.needsAiProvider ? '先连接一个 AI 工具' : `近 ${days()} 天暂无复盘线索`;
      return html`<section class="fg-empty"><div class="fg-vf fg-vf-calm"><canvas id="fg-fpv-canvas" class="fg-fpv-canvas" width="720" height="352" data-fg-calm="1"></canvas><span class="fg-vf-caption">${icon('meadow')} 向阳花坡</span></div>
<div class="fg-empty-text">${icon('shiba', 36)}<h3>${heading}</h3><p class="muted">${S.lastNotice || '点右上角的复盘按钮，翻看最近的对话。'}</p>
<div class="fg-empty-actions">${S.needsAiProvider ? html`<button type="button" class="btn btn-sm btn-primary" data-fg-open-ai-settings>打开 AI 订阅设置</button>` : ''}<button type="button" class="btn btn-sm btn-secondary" data-fg-subview="atlas">浏览生态图鉴 · ${getCollectedCount()} / ${getSpeciesCount()}</button></div></div></section>`;
    }
    const pending = getPendingCount();
    const rows = S.dailyEncounters.map((e) => {
      const on = e.case_id === S.selectedNotebookId;
      return html`<button type="button" class="fg-queue-row" role="tab" data-fg-select-case="${e.case_id}" aria-selected="${on ? 'true' : 'false'}" tabindex="${on ? '0' : '-1'}"><span class="fg-queue-icon">${e.revealed ? sprite(e.species_key, 20) : icon('bino', 18)}</span><span class="fg-queue-title">${e.task_title}</span><span class="fg-queue-state is-${e.status}">${stateWord(e)}</span><span class="fg-queue-when muted">${e.when_label}</span></button>`;
    });
    const sel = findCase(S.selectedNotebookId) || S.dailyEncounters[0];
    return html`<div class="fg-notebook"><aside class="fg-queue"><div class="fg-queue-head"><h3>复盘线索</h3><span class="muted">${pending ? `待处理 ${pending} 条` : '已全部查看'}</span></div><div class="fg-queue-list" role="tablist" aria-orientation="vertical">${rows}</div></aside>${entryHtml(sel)}</div>`;
  }

  function entryHtml(e) {
    const i = S.dailyEncounters.findIndex((x) => x.case_id === e.case_id);
    const n = S.dailyEncounters.length;
    const b = BIOME[e.biome] || BIOME.meadow;
    const sp = e.species;
    const link = e.session_id
      ? html`<button type="button" class="ghost-link-btn" data-open-session="${e.session_id}">原对话</button>`
      : html`<button type="button" class="ghost-link-btn" data-fg-jump-zivid="${e.case_id}">关联记录</button>`;
    const pager = html`<div class="fg-pager"><button type="button" class="btn btn-xs btn-secondary" data-fg-step="-1" aria-label="上一条"${attrs({ disabled: n < 2 })}>‹</button><span class="tnum">${i + 1} / ${n}</span><button type="button" class="btn btn-xs btn-secondary" data-fg-step="1" aria-label="下一条"${attrs({ disabled: n < 2 })}>›</button></div>`;
    const vfLabel = e.revealed ? `翻看「${sp.zh_name}」的标本档案` : `定格${b.name}的身影`;
    const vfAttr = e.revealed ? attrs({ 'data-fg-open-species': e.species_key }) : attrs({ 'data-fg-reveal': e.case_id });
    const viewfinder = html`<button type="button" class="fg-vf${e.revealed ? ' is-revealed' : ''}" aria-label="${vfLabel}"${vfAttr}><canvas id="fg-fpv-canvas" class="fg-fpv-canvas" width="720" height="352"></canvas><span class="fg-vf-caption">${icon(b.icon)} ${b.name}</span>${S.xpPop ? html`<span class="fg-xp-pop">${S.xpPop}</span>` : ''}</button>`;
    let revealed = '';
    if (e.revealed) {
      const tag = e.status === 'keep' ? html`<span class="tag tag-good">${e.playbook_card_id ? '已记着' : '已收图鉴'}</span>`
        : e.status === 'skip' ? html`<span class="tag">已放飞</span>`
          : e.from_whip ? html`<span class="tag tag-gold">${icon('whip', 12)} 小鞭子线索</span>` : '';
      revealed = html`<section class="fg-found"><button type="button" class="fg-found-plate" data-fg-open-species="${e.species_key}" aria-label="标本档案">${plateHtml(sp, 'is-thumb')}</button><div><h3 class="fg-found-name">${sp.zh_name} <span class="fg-latin">${sp.canonical_name}</span></h3><p class="fg-found-meta"><span class="tnum">${L.fmt1(e.size_val)} ${sp.measure_unit}</span> ${tag}</p>${e.species_bio ? html`<p class="fg-bio muted">${e.species_bio}</p>` : ''}</div></section>`;
    }
    const main = L.fgMainSentence(e);
    const result = e.result && e.result !== main ? html`<section class="fg-block"><div class="fg-eyebrow">${e.outcome_label || '当前状态'}</div><p>${L.fgRichText(e.result)}</p></section>` : '';
    return html`<article class="fg-entry" data-fg-entry="${e.case_id}"><div class="fg-entry-top">${agentLogo(e.agent)}<span>${e.agent_name}</span><span class="muted">${e.when_label}</span>${e.from_whip ? icon('whip', 14) : ''}${link}${pager}</div>
<h3 class="fg-entry-title">${e.task_title}</h3>${viewfinder}${revealed}${result}${reminderHtml(e, 'notebook')}${footerHtml(e)}</article>`;
  }

  function reminderHtml(e, where) {
    const editing = where === 'notebook' && S.editingId === e.case_id;
    const open = S.expandedEvidenceIds.has(e.case_id);
    const drawer = drawerHtml(e, where);
    const toggle = drawer ? html`<button type="button" class="ghost-link-btn fg-toggle" data-fg-toggle-evidence="${e.case_id}" aria-expanded="${open ? 'true' : 'false'}">${open ? '收起详情' : '查看来龙去脉'}</button>` : '';
    const body = editing
      ? html`<textarea id="fg-next-edit-box" class="fg-edit-box" rows="3" maxlength="600">${L.fgMainSentence(e).replace(/`/g, '')}</textarea>`
      : html`<p class="fg-main-sentence">${L.fgRichText(L.fgMainSentence(e))}</p>`;
    return html`<section class="fg-block fg-reminder"><div class="fg-eyebrow">下次提醒</div>${body}${toggle}${open && drawer ? drawer : ''}</section>`;
  }

  function footerHtml(e) {
    const id = e.case_id;
    let buttons;
    if (e.status === 'pending' && S.editingId === id) {
      buttons = html`<button type="button" class="btn btn-sm btn-secondary" data-fg-cancel-edit>取消</button><button type="button" class="btn btn-sm btn-primary" data-fg-save-edit="${id}">保存并记着</button>`;
    } else if (e.status === 'pending' && !e.revealed) {
      buttons = html`<button type="button" class="btn btn-sm btn-secondary" data-fg-decide="skip" data-fg-case="${id}" data-fg-reason="occasional">不用</button><button type="button" class="btn btn-sm btn-primary" data-fg-reveal="${id}">${icon('camera')} 定格看看 <kbd>空格</kbd></button>`;
    } else if (e.status === 'pending') {
      buttons = html`<button type="button" class="btn btn-sm btn-secondary" data-fg-decide="skip" data-fg-case="${id}" data-fg-reason="occasional">不用</button><button type="button" class="btn btn-sm btn-secondary" data-fg-decide="collect" data-fg-case="${id}">只收图鉴</button><button type="button" class="btn btn-sm btn-primary" data-fg-decide="keep" data-fg-case="${id}">行，记着</button>`;
    } else {
      const more = S.dailyEncounters.some((x) => x.status === 'pending');
      buttons = html`<button type="button" class="btn btn-sm btn-secondary" data-fg-decide="undo" data-fg-case="${id}">撤回</button>${more ? html`<button type="button" class="btn btn-sm btn-primary" data-fg-next-pending>下一只</button>` : html`<button type="button" class="btn btn-sm btn-primary" data-fg-subview="atlas">生态图鉴</button>`}`;
    }
    return html`<footer class="fg-foot">${buttons}</footer>`;
  }

  // ---------- the details drawer (notebook and trace list) ----------

  function drawerHtml(e, where) {
    const nb = where === 'notebook';
    const canEdit = nb && e.status === 'pending' && e.revealed && S.editingId !== e.case_id;
    const canSim = S.apiConnected && !!e.rule_summary;
    const except = e.slots && e.slots.except ? String(e.slots.except) : '';
    const fixed = /已修正$/.test(e.outcome_label || '');
    const showEvidence = !e.citations.length && L.fgEvidenceShown(e.evidence_text, e.did_wrong);
    const has = canEdit || canSim || e.did_wrong || e.did_well || except || (!nb && e.result) || e.open_goals.length || e.decision || e.citations.length || showEvidence || (!nb && e.skill_diff);
    if (!has) return '';
    const field = (label, body, tone) => html`<div class="fg-field${tone ? ' is-' + tone : ''}"><div class="fg-field-label">${label}</div><div class="fg-field-body">${body}</div></div>`;
    const parts = [];
    if (canEdit || canSim || e.outcome_label || e.created_at_ms) {
      parts.push(html`<div class="fg-drawer-actions">${canEdit ? html`<button type="button" class="btn btn-xs btn-secondary" data-fg-start-edit="${e.case_id}">改一句</button>` : ''}${canSim ? html`<button type="button" class="btn btn-xs btn-secondary" data-fg-simulate="${e.case_id}">模拟对比</button>` : ''}${e.outcome_label ? html`<span class="tag ${L.fgOutcomeTone(e.outcome_label)}">${e.outcome_label}</span>` : ''}${e.target_skill ? html`<span class="tag fg-mono">${e.target_skill}</span>` : ''}<span class="muted fg-drawer-when">${e.when_label}</span></div>`);
    }
    if (e.did_wrong) parts.push(field('哪里走偏', L.fgRichText(e.did_wrong), 'bad'));
    if (e.did_well) parts.push(field(fixed ? '怎么修正' : '有效做法', L.fgRichText(e.did_well), 'good'));
    if (except) parts.push(field('例外', L.fgRichText(except)));
    if (!nb && e.result) parts.push(field('当前状态', L.fgRichText(e.result)));
    if (e.open_goals.length) parts.push(field('待确认', html`<ul>${e.open_goals.map((g) => html`<li>${L.fgRichText(g)}</li>`)}</ul>`, 'gold'));
    if (e.decision) parts.push(field('判断依据', L.fgRichText(e.decision)));
    if (e.citations.length) {
      parts.push(field('核对引用', html`${e.citations.map((c) => html`<div class="fg-cite"><button type="button" class="btn btn-xs btn-secondary" data-open-session="${c.session_id}" data-open-event="${c.event_id}">${c.label || '原对话'}</button><p>${L.fgRichText(c.text)}</p></div>`)}`));
    } else if (showEvidence) {
      parts.push(e.evidence_kind === 'user_quote' ? field('触发原话', L.fgRichText(e.evidence_text)) : field('行为轨迹', html`<span class="fg-mono">${e.evidence_text}</span>`));
    }
    if (!nb && e.skill_diff) parts.push(field('规则改动', html`<pre class="fg-diff">${e.skill_diff}</pre>`));
    return html`<div class="fg-drawer" id="fg-drawer-${e.case_id}">${parts}</div>`;
  }

  // ---------- the atlas ----------

  function atlasHtml() {
    const filters = [['all', '全部', '']].concat(L.FG_BIOMES.map((b) => [b.id, b.name, b.icon]), [['Aves', '鸟纲', ''], ['Insecta', '昆虫纲', '']]);
    const chips = filters.map(([id, label, ic]) => html`<button type="button" class="fg-chip" data-fg-atlas-filter="${id}" aria-pressed="${S.atlasFilter === id ? 'true' : 'false'}">${ic ? icon(ic) : ''}${label}</button>`);
    const entries = L.fgAtlasFilter(S.atlasSpecies.length ? S.atlasSpecies : L.fgAtlasEntries([], []), S.atlasFilter);
    const cards = entries.map((e) => {
      const b = BIOME[e.biome] || BIOME.meadow;
      if (!e.collected) {
        return html`<button type="button" class="fg-card is-locked" data-fg-subview="notebook" data-fg-species="${e.key}"><div class="fg-card-mat">${sprite(e.key, 44, true)}</div><span class="fg-chip is-static">${icon(b.icon)}${b.name}</span><h4>待发现</h4><p class="muted"><span class="tag">${e.class_zh}</span> ${b.taskKind}</p></button>`;
      }
      const latest = e.dossiers[0];
      return html`<button type="button" class="fg-card is-collected" data-fg-open-species="${e.key}" data-fg-species="${e.key}">${plateHtml(e)}<h4>${e.zh_name} <span class="tag ${e.medal === 'bronze' ? 'tag-good' : 'tag-gold'} ${e.medal_cls}">${e.medal_label}</span></h4><p class="muted">${latest ? `来自「${latest.task_title}」` : b.name}</p></button>`;
    });
    return html`<section class="fg-atlas"><div class="fg-atlas-bar"><div class="fg-chips">${chips}</div><span class="muted tnum">已收录 ${getCollectedCount()} / ${getSpeciesCount()}</span></div><div class="fg-grid">${cards}</div></section>`;
  }

  // ---------- the trace list ----------

  function tracesHtml() {
    if (!S.allTraces.length) {
      return html`<section class="empty-box fg-traces-empty"><h3>暂无关联的复盘记录</h3><p class="muted">点击右上角「${runLabel()}」扫描近期会话后，这里会列出每条复盘任务与对应的mere物种档案。</p><button type="button" class="btn btn-sm btn-secondary" data-fg-subview="notebook">返回随身手账</button></section>`;
    }
    const rows = S.allTraces.map((e) => {
      const on = e.case_id === S.selectedZividId;
      const what = e.status === 'keep' ? html`${sprite(e.species_key, 14)} ${e.species.zh_name}` : e.status === 'skip' ? '已放飞' : '待定格';
      return html`<button type="button" class="fg-trace-row" data-fg-select-zivid="${e.case_id}" aria-selected="${on ? 'true' : 'false'}">${agentLogo(e.agent)}<span class="fg-trace-title">${e.task_title}</span><span class="fg-trace-what">${what}</span><span class="muted">${e.when_label}</span></button>`;
    });
    const e = S.allTraces.find((x) => x.case_id === S.selectedZividId) || S.allTraces[0];
    const b = BIOME[e.biome] || BIOME.meadow;
    const shown = e.revealed || e.status === 'keep';
    const sp = e.species;
    const hero = shown
      ? html`<button type="button" class="fg-trace-hero" data-fg-open-species="${e.species_key}">${plateHtml(sp)}</button>`
      : html`<button type="button" class="fg-trace-hero is-hidden" data-fg-open-case="${e.case_id}"><span class="fg-shadow">${sprite(e.species_key, 64)}</span><span>待定格</span></button>`;
    const stateChip = e.status === 'keep' ? (e.playbook_card_id ? '已记着' : '图鉴') : e.status === 'skip' ? '已放飞' : '待定格';
    const canOpen = e.session_id && S.host && typeof S.host.openSessionDrawer === 'function';
    const detail = html`<article class="fg-trace-detail">${hero}<h3>${shown ? sp.zh_name : '待定格物种'}${shown ? html` <span class="fg-latin">${sp.canonical_name}</span>` : ''}</h3>
<p class="fg-chips"><span class="fg-chip is-static">${icon(b.icon)}${b.name}</span>${shown ? html`<span class="fg-chip is-static tnum">${L.fmt1(e.size_val)} ${sp.measure_unit}</span>` : ''}<span class="fg-chip is-static">${stateChip}</span></p>
<p class="muted">${shown ? e.species_bio : `栖息于${b.name}，回到随身手账点击草丛即可定格本次物种。`}</p>
${shown ? html`<button type="button" class="btn btn-xs btn-secondary" data-fg-open-species="${e.species_key}">标本档案</button>` : e.status === 'pending' ? html`<button type="button" class="btn btn-xs btn-primary" data-fg-open-case="${e.case_id}">去定格</button>` : ''}
<div class="fg-entry-top">${agentLogo(e.agent)}<span>${e.task_title}</span>${canOpen ? html`<button type="button" class="ghost-link-btn" data-open-session="${e.session_id}">原对话</button>` : html`<span class="muted fg-mono">${e.session_ref}</span>`}</div>
${reminderHtml(e, 'traces')}</article>`;
    return html`<div class="fg-traces"><aside class="fg-trace-list"><div class="fg-queue-head"><h3>全部关联记录</h3><span class="muted">${S.allTraces.length} 条</span></div>${rows}</aside>${detail}</div>`;
  }

  // ---------- the specimen modal ----------

  function openSpecimenModal(key) {
    const e = S.speciesMap.get(key);
    if (!e || !e.plate_book) { toast('标本资料尚未载入，请稍后重试。'); return; }
    S.modalSpeciesKey = key;
    S.expandedDossierId = null;
    renderSpecimenModal();
  }
  function closeSpecimenModal() {
    S.modalSpeciesKey = null;
    const m = byId('fg-specimen-modal');
    if (m) m.hidden = true;
  }

  function renderSpecimenModal() {
    const m = byId('fg-specimen-modal');
    const body = byId('fg-specimen-modal-body');
    const e = S.modalSpeciesKey && S.speciesMap.get(S.modalSpeciesKey);
    if (!m || !body || !e) return;
    const title = byId('fg-specimen-modal-title');
    if (title) title.textContent = e.zh_name;
    const b = BIOME[e.biome] || BIOME.meadow;
    const latest = e.dossiers[0];
    const gbif = L.fgSafeUrl(e.gbif_url);
    const source = L.fgSafeUrl(e.plate_source_url);
    const out = (href, label) => (href ? html`<a class="btn btn-xs btn-secondary" href="${href}" target="_blank" rel="noopener noreferrer">${label}</a>` : '');
    const left = html`<div class="fg-spread-left">${plateHtml(e, 'is-large')}${latest ? html`<p class="fg-label">采集签：${latest.task_title} · <span class="fg-mono">${latest.session_ref}</span> <button type="button" class="ghost-link-btn" data-fg-jump-zivid="${latest.case_id}">查看原对话</button></p>` : ''}
<p class="fg-label">图版典籍：${e.plate_book}</p><p class="fg-links"><span class="fg-chip is-static">图版为公有领域作品</span>${out(gbif, 'GBIF 物种页')}${out(source, '原始图版')}</p></div>`;
    const record = e.collected ? `${L.fmt1(e.best_size)} ${e.measure_unit}（${e.medal_label}）` : '尚未收录';
    const cells = [
      ['生态群落', b.name], ['纲 · 目 · 科', [e.class_zh, e.order_zh, e.family_zh].filter(Boolean).join(' · ')],
      ['官方编号', e.gbif_key ? `GBIF #${e.gbif_key}` : '—'], ['最大纪录', record],
    ].map(([k, v]) => html`<div class="fg-cell"><div class="fg-field-label">${k}</div><div>${v}</div></div>`);
    const dossiers = e.dossiers.map((d) => {
      const open = S.expandedDossierId === d.case_id;
      const line = d.rule_summary || d.did_well || d.result;
      let more = '';
      if (open) {
        const f = (label, v) => (v ? html`<div class="fg-field"><div class="fg-field-label">${label}</div><div class="fg-field-body">${L.fgRichText(v)}</div></div>` : '');
        const except = d.slots && d.slots.except ? String(d.slots.except) : '';
        const ev = d.citations.length
          ? html`${d.citations.map((c) => html`<div class="fg-cite"><button type="button" class="btn btn-xs btn-secondary" data-open-session="${c.session_id}" data-open-event="${c.event_id}">${c.label || '原对话'}</button><p>${L.fgRichText(c.text)}</p></div>`)}`
          : L.fgEvidenceShown(d.evidence_text, d.did_wrong) ? f(d.evidence_kind === 'user_quote' ? '触发原话' : '行为轨迹', d.evidence_text) : '';
        more = html`<div class="fg-dossier-more">${f('例外', except)}${f('哪里走偏', d.did_wrong)}${f(/已修正$/.test(d.outcome_label) ? '怎么修正' : '有效做法', d.did_well)}${f(d.outcome_label || '当前状态', d.result)}${d.open_goals.length ? html`<div class="fg-field"><div class="fg-field-label">待确认项</div><ul>${d.open_goals.map((g) => html`<li>${g}</li>`)}</ul></div>` : ''}${f('判断依据', d.decision)}${ev}${d.skill_diff ? html`<pre class="fg-diff">${d.skill_diff}</pre>` : ''}</div>`;
      }
      return html`<li class="fg-dossier"><div class="fg-dossier-head">${agentLogo(d.agent)}<strong>${d.task_title}</strong><span class="muted tnum">${d.when_label} · ${L.fmt1(d.size_val)} ${e.measure_unit}</span><button type="button" class="btn btn-xs btn-secondary" data-fg-toggle-dossier="${d.case_id}">${open ? '收起' : '详情'}</button><button type="button" class="btn btn-xs btn-secondary" data-fg-jump-zivid="${d.case_id}">原对话</button></div>${line ? html`<p>${L.fgRichText(line)}</p>` : ''}${more}</li>`;
    });
    const right = html`<div class="fg-spread-right"><div class="fg-spread-head"><span class="fg-tile">${sprite(e.key, 30)}</span><div><h3>${e.zh_name}</h3><p class="fg-latin">${e.scientific_name || e.canonical_name}</p></div><button type="button" class="btn btn-xs btn-secondary" data-fg-close-modal>关闭</button></div>
<div class="fg-cells">${cells}</div><p class="fg-bio">${(latest && latest.species_bio) || e.seed_hint || ''}</p>
<h4>一起记下的对话（${e.dossiers.length} 段）</h4>${e.dossiers.length ? html`<ul class="fg-dossiers">${dossiers}</ul>` : html`<p class="muted">尚未在手账中收录该物种。去「随身手账」定格对应群落的草丛即可点亮。</p>`}</div>`;
    body.innerHTML = html`<div class="fg-specimen-spread" id="fg-specimen-spread">${left}${right}</div>`;
    m.hidden = false;
  }

  // The small badge beside a session in the drawer and the task board.
  function renderSessionSpecimenBadge(sessionId) {
    const e = sessionId && S.sessionBadgeMap.get(String(sessionId));
    if (!e) return '';
    if (e.status === 'keep') {
      const n = e.species.zh_name;
      return String(html`<button type="button" class="fg-session-badge" data-fg-open-species="${e.species_key}" data-tip="${`已绑定标本：${n}（点击翻看双页博物志）`}">${sprite(e.species_key, 14)}${n}</button>`);
    }
    return String(html`<button type="button" class="fg-session-badge is-pending" data-fg-open-case="${e.case_id}" data-tip="待定格草丛（点击直达博物手账）">${sprite(e.species_key, 14, true)}待定格</button>`);
  }

  // ---------- the viewfinder ----------

  function skyFor(w, h) {
    const key = `${w}/${S.timeId}/${S.weatherId}`;
    const scene = window.MereScene;
    if (!scene || typeof scene.skyline !== 'function') return null;
    if (!S.sky || S.skyKey !== key || (S.tick % 18 === 0 && S.sky.healthy && !S.sky.healthy(true))) {
      if (S.sky && S.sky.dispose) S.sky.dispose();
      try { S.sky = scene.skyline(w * 2, h * 2, { time: S.timeId, weather: S.weatherId }); } catch (_) { S.sky = null; }
      S.skyKey = key;
    }
    return S.sky;
  }

  function paintViewfinder() {
    let canvas = byId('fg-fpv-canvas');
    if (!canvas || !canvas.isConnected) return;
    const scene = window.MereScene;
    if (scene && typeof scene.display === 'function') canvas = scene.display(canvas);
    const rect = canvas.getBoundingClientRect();
    const H = 176;
    const W = Math.max(120, Math.round(H * ((rect.width || 360) / (rect.height || 176))));
    if (canvas.width !== W * 2 || canvas.height !== H * 2) { canvas.width = W * 2; canvas.height = H * 2; }
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    const calm = canvas.dataset.fgCalm === '1';
    const e = calm ? null : findCase(S.selectedNotebookId);
    const night = S.timeId === 'night';
    const horizon = 89;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.imageSmoothingEnabled = false;
    const sky = skyFor(W, H);
    if (sky) sky(ctx, horizon * 2, S.tick * 0.14, (Math.PI * 2 * S.panOffset * 0.1) / W);
    else { ctx.fillStyle = night ? '#1b2540' : '#BFE3F2'; ctx.fillRect(0, 0, W * 2, horizon * 2); }
    ctx.setTransform(2, 0, 0, 2, 0, 0);
    const box = (x, y, w, h, c) => { ctx.fillStyle = c; ctx.fillRect(Math.round(x), Math.round(y), Math.round(w), Math.round(h)); };
    const rnd = L.fgLcg(7103 + (e ? e.seed : 41));
    const biome = BIOME[e ? e.biome : 'meadow'] || BIOME.meadow;
    box(0, horizon, W, H - horizon, night ? '#20423e' : '#8BBB53');
    const cx = W / 2;
    const perch = 127;
    if (biome.prop === 'twilight_creek') {
      box(0, horizon + 14, W, 40, night ? '#1c3550' : '#4F8FB5');
      for (let i = 0; i < 14; i++) {
        const gx = (rnd() * W + S.tick * (0.6 + i * 0.05)) % W;
        box(gx, horizon + 18 + rnd() * 32, 4, 1, '#CFEAF7');
      }
      if (S.weatherId === 'rain') for (let i = 0; i < 5; i++) { const rx = rnd() * W; const ry = horizon + 20 + rnd() * 28; ctx.strokeStyle = 'rgba(220,240,255,0.6)'; ctx.strokeRect(rx - (S.tick % 6), ry - 1, (S.tick % 6) * 2 + 2, 2); }
      box(W * 0.7, horizon + 16, 10, 3, 'rgba(255,220,140,0.45)');
    } else {
      for (let i = 0; i < 40; i++) box(rnd() * W, horizon + 4 + rnd() * (H - horizon - 10), 1, 3 + rnd() * 3, night ? '#2f5a4a' : '#6E9F3E');
      for (let x = 4; x < W; x += 14) { box(x, horizon - 2, 2, 12, '#C8A46A'); }
      box(0, horizon + 2, W, 2, '#B48B52');
    }
    for (const side of [0, 1]) {
      for (let i = 0; i < 3; i++) {
        const tx = side ? W - 10 - i * 16 - rnd() * 6 : 10 + i * 16 + rnd() * 6;
        const th = 34 + rnd() * 18;
        box(tx - 1, horizon + 18 - 6, 3, 10, '#5A3B22');
        for (let k = 0; k < th / 4; k++) box(tx - k * 0.7 - 2, horizon + 12 - th + k * 4, k * 1.4 + 5, 4, k % 2 ? '#2F6B3E' : '#3E7E4A');
      }
      box(side ? W - 40 : 0, H - 22, 40, 22, '#4E8A3A');
    }
    for (let i = 0; i < 10; i++) box(rnd() * W, 140 + rnd() * 30, 2, 2, ['#F2C94C', '#F29BB0', '#FFFFFF'][i % 3]);
    if (biome.prop === 'sunlit_flower') { box(cx - 1, perch, 2, H - perch, '#3E7E4A'); box(cx - 8, perch - 2, 16, 4, '#F2C94C'); box(cx - 3, perch - 3, 6, 6, '#B86B22'); }
    else if (biome.prop === 'meadow_branch') { box(cx - 30, perch, 60, 4, '#7A4A2A'); box(cx + 18, perch - 6, 8, 6, '#5E9B4A'); }
    else { box(cx - 14, perch, 28, H - perch, '#7A4A2A'); box(cx - 14, perch, 28, 3, '#C8A46A'); }
    if ((S.timeId === 'dusk' || night)) {
      const fr = L.fgLcg(99 + S.tick);
      for (let i = 0; i < 16; i++) {
        let fx = (rnd() * W);
        if (Math.abs(fx - cx) < 34) fx = fx < cx ? fx - 34 : fx + 34;
        box(fx, horizon - 30 + rnd() * 70, 2, 2, fr() < 0.5 ? 'rgba(240,255,140,0.9)' : 'rgba(240,255,140,0.35)');
      }
    }
    if (S.weatherId === 'rain' && window.MereScene && typeof window.MereScene.air === 'function') {
      try { window.MereScene.air(ctx, W, H, horizon, S.tick * 0.14, 'rain'); } catch (_) { /* decoration only */ }
    }
    if (e) drawAnimal(ctx, e, cx, perch - 18, box);
    for (const p of S.particles) { ctx.globalAlpha = Math.max(0, p.life); box(p.x, p.y, p.size, p.size, p.colour); }
    ctx.globalAlpha = 1;
    if (S.captureFlash > 0) {
      ctx.fillStyle = `rgba(255,250,230,${S.captureFlash * 0.46})`;
      ctx.fillRect(0, 0, W, H);
      ctx.strokeStyle = `rgba(255,255,255,${S.captureFlash})`;
      ctx.beginPath();
      ctx.arc(S.lastHeroX, S.lastHeroY, 24 + (1 - S.captureFlash) * 44, 0, Math.PI * 2);
      ctx.stroke();
    }
  }

  function drawAnimal(ctx, e, x0, y0, box) {
    const sp = e.species;
    const bob = Math.round(1.5 * Math.sin(S.tick * 0.36));
    const released = e.status === 'skip';
    const scale = released ? 2 : 3;
    const cx = released ? x0 + 60 : x0;
    const cy = released ? 49 : y0 + bob;
    const left = cx - 8 * scale;
    const top = cy - 8 * scale;
    S.lastHeroX = cx;
    S.lastHeroY = cy;
    const hidden = !e.revealed;
    const cell = (c, r) => sp.rows[r][c];
    const filled = (c, r) => r >= 0 && r < 16 && c >= 0 && c < 16 && Object.prototype.hasOwnProperty.call(sp.palette, cell(c, r));
    if (released) ctx.globalAlpha = 0.85;
    if (hidden) {
      for (let r = -1; r <= 16; r++) for (let c = -1; c <= 16; c++) {
        if (filled(c, r)) continue;
        let near = false;
        for (let dr = -1; dr <= 1 && !near; dr++) for (let dc = -1; dc <= 1; dc++) if (filled(c + dc, r + dr)) { near = true; break; }
        if (near) box(left + c * scale, top + r * scale, scale, scale, '#f4dc94');
      }
    }
    const eyes = sp.key === 'littleowl' ? L.FG_OWL_EYES : [];
    for (let r = 0; r < 16; r++) for (let c = 0; c < 16; c++) {
      if (!filled(c, r)) continue;
      const letter = cell(c, r);
      let colour = sp.palette[letter];
      if (hidden) colour = eyes.some(([er, ec]) => er === r && ec === c) ? '#ffdc66' : letter === 'K' ? '#11172c' : '#20283e';
      box(left + c * scale, top + r * scale, scale, scale, colour);
    }
    ctx.globalAlpha = 1;
    if (hidden) {
      const focused = document.activeElement && document.activeElement.classList && document.activeElement.classList.contains('fg-vf');
      const rad = focused ? 28 : 31;
      for (const [sx, sy] of [[-1, -1], [1, -1], [-1, 1], [1, 1]]) {
        box(cx + sx * rad - (sx > 0 ? 6 : 0), cy + sy * rad - (sy > 0 ? 1 : 0), 6, 1, '#FFFFFF');
        box(cx + sx * rad - (sx > 0 ? 1 : 0), cy + sy * rad - (sy > 0 ? 6 : 0), 1, 6, '#FFFFFF');
      }
      if (S.tick % 10 < 5) { box(cx - 20, cy - 22, 2, 2, '#FFFFFF'); box(cx + 22, cy + 16, 2, 2, '#FFFFFF'); }
    } else if (e.status === 'keep') {
      box(cx + 20, cy - 20, 2, 2, '#FFF4B0');
      box(cx - 22, cy - 12, 2, 2, '#FFF4B0');
    }
  }

  function animStep() {
    const pane = byId('view-fieldguide');
    if (!pane || pane.hidden || document.hidden || S.subView !== 'notebook' || reducedMotion()) return;
    S.tick += 1;
    S.panOffset += (S.targetPan - S.panOffset) / 4;
    S.captureFlash = Math.max(0, S.captureFlash - 0.14);
    S.particles = L.fgStepParticles(S.particles);
    paintViewfinder();
  }

  function recoverCanvas() { S.skyKey = ''; paintViewfinder(); }

  // ---------- settings pane ----------

  const ROWS = [
    ['idleEnabled', '自动空闲复盘', '主窗口隐藏时，每半小时检查一次，到期后调用所选 AI 复盘'],
    ['cadenceDays', '复盘频率', ''],
    ['mealReminder', '「干饭回来」桌宠气泡提醒', '仅当真正发现新待定格草丛时由桌宠气泡轻提示，无新发现零打扰'],
    ['autoCopyOnRelease', '小鞭子松手自动复制文案', '在暴躁模式下按住小鞭子蓄力，松手瞬间自动写入剪贴板，绝不自动发送'],
    ['soundOn', '柔和博物音效与鞭响', '举镜定格快门、盖章与蓄力鞭响提示音'],
  ];
  function renderSettingsPaneHtml() {
    const schedOff = S.savingSchedule || !S.loaded;
    const sw = (key, off) => html`<button type="button" class="fg-switch${S.settings[key] ? ' is-on' : ''}" role="switch" aria-checked="${S.settings[key] ? 'true' : 'false'}" data-fg-setting="${key}"${attrs({ disabled: !!off })}><span class="fg-knob"></span></button>`;
    const rows = ROWS.map(([key, title, sub]) => {
      const control = key === 'cadenceDays'
        ? html`<div class="fg-options">${[[1, '每天一次'], [3, '每 3 天一次']].map(([n, label]) => html`<button type="button" class="btn btn-xs btn-secondary" data-fg-cadence="${n}" aria-pressed="${S.settings.cadenceDays === n ? 'true' : 'false'}"${attrs({ disabled: schedOff })}>${label}</button>`)}</div>`
        : sw(key, key === 'idleEnabled' && schedOff);
      const text = key === 'cadenceDays' ? `空闲时自动静默复盘，不打断手头工作（当前：近 ${days()} 天窗口）` : sub;
      return html`<div class="fg-set-row"><div><div class="fg-set-title">${title}</div><div class="muted fg-set-sub">${text}</div></div>${control}</div>`;
    });
    return String(html`<h3 class="st-title">空闲复盘与小鞭子</h3><p class="st-sub muted">控制空闲时的自动复盘频率、桌宠气泡提醒，以及小鞭子蓄力松手行为。设置会实时同步到桌宠浮窗。</p><div class="fg-settings">${rows}</div><p class="fg-safety muted">安全边界：小鞭子只起草可编辑文案，绝不替你发送消息或批准命令；抽过的会话仅作为高优回看线索，不直接计入 AI 犯错统计。选择「仅收录标本」不会写入记忆。</p>`);
  }

  async function saveSchedule(idleEnabled, cadenceDays) {
    if (S.savingSchedule) return;
    S.savingSchedule = true;
    host('renderSettings');
    try {
      const ans = (await window.apiPost('/api/review/settings', { idleEnabled: !!idleEnabled, cadenceDays })) || {};
      if (typeof ans.idleEnabled === 'boolean') S.settings.idleEnabled = ans.idleEnabled;
      if (ans.cadenceDays === 1 || ans.cadenceDays === 3) S.settings.cadenceDays = ans.cadenceDays;
      saveSettings();
      renderView();
    } catch (err) {
      toast('复盘设置未保存。' + (err && err.message ? err.message : ''));
    } finally {
      S.savingSchedule = false;
      host('renderSettings');
    }
  }

  function handleSettingsClick(el) {
    const t = el && el.closest ? el.closest('[data-fg-setting], [data-fg-cadence]') : null;
    if (!t || t.disabled) return false;
    if (t.dataset.fgCadence) { saveSchedule(S.settings.idleEnabled, Number(t.dataset.fgCadence) === 3 ? 3 : 1); return true; }
    const key = t.dataset.fgSetting;
    if (key === 'idleEnabled') { saveSchedule(!S.settings.idleEnabled, days()); return true; }
    if (!['mealReminder', 'autoCopyOnRelease', 'soundOn'].includes(key)) return false;
    S.settings[key] = !S.settings[key];
    saveSettings();
    renderView();
    return true;
  }
  function getSettings() { return Object.assign({}, S.settings); }

  // ---------- the same-question simulation ----------

  const CHOICE_TAG = { inspect: '先核查', change: '先修改', ask: '先澄清', deliver: '直接交付', wait: '先等待' };

  function openSimulation(enc) {
    if (byId('fg-simulation') || !enc) return;
    const provider = host('selectedProvider');
    const src = provider && Object.prototype.hasOwnProperty.call(L.AI_SOURCES, provider) ? L.AI_SOURCES[provider] : null;
    if (!src || src.group === 'none') { toast('请先在设置中选择可用的 AI。'); return; }
    const box = S.editingId === enc.case_id ? byId('fg-next-edit-box') : null;
    const draft = box ? box.value.trim() : '';
    const before = draft && draft !== enc.rule_summary ? enc.rule_summary : '';
    const after = draft || enc.rule_summary;
    const wrap = document.createElement('div');
    wrap.className = 'modal-backdrop fg-sim';
    wrap.id = 'fg-simulation';
    wrap.innerHTML = html`<form class="modal-card fg-sim-card" role="dialog" aria-modal="true" aria-labelledby="fg-sim-title"><div class="modal-head"><div><h2 class="modal-title" id="fg-sim-title">同题模拟</h2><p class="muted">同一情境各跑一次独立决策，比较修改前后的第一步与验收条件</p></div><button type="button" class="btn btn-xs btn-secondary" data-fg-sim-close>关闭</button></div>
<div class="modal-body"><label class="fg-sim-field"><span>共同情境 <small class="muted">仅写当时已知事实，不透露后续结果</small></span><textarea name="scenario" rows="3" maxlength="2000" required placeholder="写下做决定前已知的情况，先别透露后来的结果。">${enc.scenario}</textarea></label>
<label class="fg-sim-field"><span>A · 原建议 <small class="muted">留空则对比「无建议」</small></span><textarea name="before" rows="4" maxlength="600" placeholder="留空时，第一次不提供建议。">${before}</textarea></label>
<label class="fg-sim-field"><span>B · 新建议</span><textarea name="after" rows="4" maxlength="600" required>${after}</textarea></label>
<p class="muted fg-sim-note">${src.label} 将分别读取情境和对应建议，消耗两次调用额度。<br>只模拟下一步，不执行任务，不写入记忆。</p>
<div class="fg-sim-result" hidden></div></div><div class="modal-foot"><button type="submit" class="btn btn-sm btn-primary fg-sim-go">运行两次</button></div></form>`;
    document.body.appendChild(wrap);
    const form = wrap.querySelector('form');
    const result = wrap.querySelector('.fg-sim-result');
    const go = wrap.querySelector('.fg-sim-go');
    const areas = [...wrap.querySelectorAll('textarea')];
    let running = false;
    let timer = null;
    const close = () => { clearInterval(timer); wrap.remove(); };
    wrap.addEventListener('keydown', (ev) => ev.stopPropagation());
    wrap.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (ev.target === wrap || (ev.target.closest && ev.target.closest('[data-fg-sim-close]'))) close();
    });
    form.addEventListener('input', () => { if (!running) { result.hidden = true; result.innerHTML = ''; } });
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      if (running) return;
      running = true;
      const vals = Object.fromEntries(areas.map((a) => [a.name, a.value]));
      const titleA = vals.before.trim() ? 'A · 原建议' : 'A · 无建议';
      const t0 = Date.now();
      const clock = () => `${((Date.now() - t0) / 1000).toFixed(1)}s`;
      const pulse = raw('<span class="fg-pulse"></span><span class="fg-pulse"></span><span class="fg-pulse"></span>');
      result.hidden = false;
      result.innerHTML = html`<p class="fg-sim-wait">${spinner}正在并发模拟 A / B 两次独立决策 <span class="tnum fg-sim-clock">${clock()}</span></p><div class="fg-sim-cards"><div class="fg-sim-arm"><h4>${titleA} <span class="tag">模拟中</span></h4>${pulse}</div><div class="fg-sim-arm"><h4>B · 新建议 <span class="tag">模拟中</span></h4>${pulse}</div></div>`;
      go.innerHTML = html`${spinner}模拟中 <span class="tnum fg-sim-clock">${clock()}</span>`;
      timer = setInterval(() => wrap.querySelectorAll('.fg-sim-clock').forEach((c) => { c.textContent = clock(); }), 100);
      areas.forEach((a) => { a.readOnly = true; });
      try {
        const ans = await window.apiPost('/api/review/simulate', { provider, scenario: vals.scenario, before: vals.before, after: vals.after });
        const summary = L.compareDecisions(ans);
        const differ = ans.before.choice !== ans.after.choice;
        const arm = (title, a, hi) => html`<div class="fg-sim-arm${hi ? ' is-changed' : ''}"><h4>${title} <span class="tag${hi ? ' tag-good' : ''}">${CHOICE_TAG[a.choice] || a.choice}</span></h4><div class="fg-field-label">下一步</div><p>${a.action}</p><div class="fg-field-label">验收条件</div><p>${a.check}</p></div>`;
        result.innerHTML = html`<p class="fg-sim-summary"><strong>${summary}</strong> <span class="ov-chip">${src.label} · 独立双次</span></p><div class="fg-sim-cards">${arm(titleA, ans.before, false)}${arm('B · 新建议', ans.after, differ)}</div><p class="muted">每种方案各试了一次。请对照原目标，看看新增了哪些检查，又是否遗漏了原有约束。</p>`;
      } catch (err) {
        result.innerHTML = html`<p class="fg-sim-error">未完成对照。${err && err.message ? err.message : ''}</p>`;
      } finally {
        clearInterval(timer);
        running = false;
        go.textContent = '运行两次';
        areas.forEach((a) => { a.readOnly = false; });
        if (wrap.isConnected && result.scrollIntoView) result.scrollIntoView({ block: 'nearest' });
      }
    });
    const first = areas[0];
    if (first) first.focus();
  }

  // ---------- clicks and keys ----------

  function step(delta) {
    const n = S.dailyEncounters.length;
    if (!n) return;
    const i = Math.max(0, S.dailyEncounters.findIndex((e) => e.case_id === S.selectedNotebookId));
    selectCase(S.dailyEncounters[(i + delta + n) % n].case_id);
  }
  function selectCase(id) {
    const i = S.dailyEncounters.findIndex((e) => e.case_id === id);
    if (i < 0) return;
    S.selectedNotebookId = id;
    S.editingId = null;
    S.targetPan = 62 * i;
    renderView();
  }
  function toggleEvidence(id) {
    if (S.expandedEvidenceIds.has(id)) S.expandedEvidenceIds.delete(id); else S.expandedEvidenceIds.add(id);
    renderView();
    const d = byId('fg-drawer-' + id);
    if (d && d.scrollIntoView) d.scrollIntoView({ block: 'nearest' });
  }

  const CLICKS = [
    ['fgOpenSpecies', (v) => openSpecimenModal(v)],
    ['fgOpenCase', (v) => openCaseInNotebook(v)],
    ['fgCloseModal', () => closeSpecimenModal()],
    ['fgToggleDossier', (v) => { S.expandedDossierId = S.expandedDossierId === v ? null : v; renderSpecimenModal(); }],
    ['fgToggleEvidence', (v) => toggleEvidence(v)],
    ['fgSelectZivid', (v) => { S.selectedZividId = v; renderView(); }],
    ['fgJumpZivid', (v) => openZividInList(v)],
    ['fgSubview', (v) => setSubView(v)],
    ['fgAtlasFilter', (v) => { S.atlasFilter = v; renderView(); }],
    ['fgRunReview', () => runRecentReview({ trigger: 'manual' })],
    ['fgOpenAiSettings', () => host('openSettings', 'ai')],
    ['fgStep', (v) => step(Number(v) < 0 ? -1 : 1)],
    ['fgSelectCase', (v) => selectCase(v)],
    ['fgReveal', (v) => revealCase(v)],
    ['fgStartEdit', (v) => { S.editingId = v; renderView(); const b = byId('fg-next-edit-box'); if (b) b.focus(); }],
    ['fgSimulate', (v) => openSimulation(findCase(v))],
    ['fgCancelEdit', () => { S.editingId = null; renderView(); }],
    ['fgSaveEdit', (v) => { const b = byId('fg-next-edit-box'); decideCase(v, 'keep', { ruleSummary: b ? b.value : '' }); }],
    ['fgDecide', (v, el) => decideCase(el.dataset.fgCase, v, el.dataset.fgReason ? { reason: el.dataset.fgReason } : {})],
    ['fgNextPending', () => { const p = S.dailyEncounters.find((e) => e.status === 'pending'); if (p) selectCase(p.case_id); }],
  ];

  function handleClick(e) {
    const t = e && e.target;
    if (!t || !t.closest) return false;
    if (t.closest('#fg-simulation')) return true;
    if (t.id === 'fg-specimen-modal') { closeSpecimenModal(); return true; }
    const btn = t.closest('button');
    if (btn) {
      for (const [key, act] of CLICKS) {
        if (btn.dataset[key] === undefined) continue;
        if (btn.disabled) return true;
        act(btn.dataset[key], btn);
        return true;
      }
    }
    const row = t.closest('[data-fg-select-zivid]');
    if (row) { S.selectedZividId = row.dataset.fgSelectZivid; renderView(); return true; }
    return false;
  }

  function handleKeydown(e) {
    if (!e) return false;
    const modal = byId('fg-specimen-modal');
    const modalOpen = !!(modal && !modal.hidden);
    if (e.key === 'Escape' && modalOpen) { closeSpecimenModal(); e.preventDefault(); return true; }
    if (byId('fg-simulation')) return false;
    if (OVERLAYS.some((id) => { const el = byId(id); return el && !el.hidden; })) return false;
    const pane = byId('view-fieldguide');
    if (!pane || pane.hidden || S.subView !== 'notebook' || S.editingId || modalOpen || e.metaKey || e.ctrlKey || e.altKey) return false;
    const t = e.target;
    const inQueue = t && t.closest && t.closest('.fg-queue-row');
    if (inQueue && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
      step(e.key === 'ArrowDown' ? 1 : -1);
      const sel = document.querySelector('.fg-queue-row[aria-selected="true"]');
      if (sel) sel.focus();
      e.preventDefault();
      return true;
    }
    if (t && t.closest && t.closest('input, textarea, select, button, a')) return false;
    const enc = findCase(S.selectedNotebookId);
    if (!enc) return false;
    if (e.key === ' ' && !enc.revealed) { revealCase(enc.case_id); e.preventDefault(); return true; }
    if (e.key === 'Enter' && enc.revealed && enc.status === 'pending') { decideCase(enc.case_id, 'collect'); e.preventDefault(); return true; }
    if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') { step(e.key === 'ArrowRight' ? 1 : -1); e.preventDefault(); return true; }
    return false;
  }

  // ---------- start ----------

  function init(hostCallbacks) {
    S.host = hostCallbacks || {};
    loadSettings();
    rebuild();
    window.addEventListener('resize', () => paintViewfinder());
    window.addEventListener('storage', (ev) => {
      if (ev.key !== SETTINGS_KEY) return;
      loadSettings();
      renderView();
    });
    document.addEventListener('load', onPlateLoad, true);
    document.addEventListener('error', onPlateError, true);
    loadData({ silent: true });
  }

  window.QuillmereFieldGuide = {
    SETTINGS_KEY, BIOMES: L.FG_BIOMES, SPECIES_CATALOG: L.FG_SPECIES,
    init, loadData, renderView, runRecentReview, isDueForAutoReview, revealCase, decideCase,
    openCaseInNotebook, openZividInList, setSubView, getSubView, getPendingCount, getCollectedCount, getSpeciesCount,
    openSpecimenModal, closeSpecimenModal, renderSessionSpecimenBadge,
    getSettings, renderSettingsPaneHtml, handleSettingsClick, openSimulation,
    handleClick, handleKeydown, recoverCanvas,
    // The names the session drawer and the farm call.
    specimenBadge: renderSessionSpecimenBadge, recoverCanvases: recoverCanvas,
    _state: S,
  };
})();
