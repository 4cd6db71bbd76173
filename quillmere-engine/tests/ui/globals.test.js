// Every script of a page, loaded in the page's own order into one context
// with a small DOM stub: none may throw, none may replace a name an earlier
// script (or the browser) put there, and each may publish only the globals
// the scripts meet each other by. Lexical declarations (const, let, class)
// at the top of a script would share one scope across all scripts, so they
// count as globals too; the inspector reports them.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const inspector = require('node:inspector');

const UI = path.join(__dirname, '../../ui');

// The globals each script may publish. `complete` scripts must publish all
// of theirs; the others are still stubs and may publish fewer.
const CONTRACT = {
  'logic.js': { complete: true, globals: ['QuillmereLogic'] },
  'api.js': { complete: true, globals: ['requestJson', 'apiGet', 'apiPost', 'apiGetOptional', 'apiStream', 'takeEarlyFarm'] },
  'mere.js': { complete: true, globals: ['MereScene'] },
  'fieldguide.js': { complete: true, globals: ['QuillmereFieldGuide'] },
  'app.js': {
    complete: true,
    globals: [
      'state', 'viewState', 'MASCOTS', 'SPRITES', 'VERDICT_META', 'AGENT_NAME', 'AGENT_DOT_COLOR', 'WELCOME_SCENE_SVG',
      'byId', 'esc', 'fmtTime', 'prefersReducedMotion', 'openModalEl', 'closeModalEl', 'showToast', 'copyText', 'postDesktopBridge',
      'providerBadgeLabel', 'verdictSourceLabel', 'tokenSourceLabel', 'fmtShortRefId', 'agentBadgeHtml', 'getDailyReviewCount',
      'bumpDailyReviewCount', 'setMascot', 'switchView', 'renderActiveView', 'renderBreadcrumb', 'crumbGo', 'navUp', 'openLiveTasks',
      'updateChromeCounters', 'computeMemoryStages', 'loadAllData', 'renderRailAvatar',
      'renderSessionStripSvg', 'renderContrastReviewHtml', 'renderFarmLoadingScene', 'renderFarmMiniLoading', 'renderOrganizeLoadingPanel',
      'triggerSync', 'triggerOrganizeTasksStream', 'triggerDiscoverRolesStream', 'cancelLiveJob', 'updateLiveJobClock',
      'showLiveStreamBar', 'hideLiveStreamBar', 'openOrganizeModal', 'closeOrganizeModal', 'renderOrganizeModal',
      'organizeModalAction', 'syncOrganizeChrome',
      '__ihSetMascot', '__ihDesktopAction', '__ihOnReturnedFromAway', '__ihOpenCatchup',
    ],
  },
  'settings.js': {
    complete: true,
    globals: ['selectedProvider', 'syncAiTip', 'openSettings', 'closeSettings', 'renderSettings', 'saveAiProvider', 'testAiProvider',
      'redetectProviders', 'setReturnIdleMinutes', 'saveUi', 'openWelcome', 'closeWelcome', 'renderWelcome', 'finishWelcome', 'settingsClick'],
  },
  'memory.js': {
    complete: true,
    globals: ['loadDream', 'dreamAction', 'renderMemoryView', 'memoryClick', 'handleReview', 'openRecallModal', 'closeRecallModal',
      'renderRecallModal', 'runRecall', 'openRedactPreview', 'DREAM_ICONS'],
  },
  'deployment.js': { complete: true, globals: ['openDeployModal', 'fetchDeployPreview', 'applyDeployConfig', 'revertDeployConfig', 'renderDeployModal', 'renderDiffHtml'] },
  'sessions.js': {
    complete: true,
    globals: ['openSessionDrawer', 'openDrawerAnimated', 'closeDrawerAnimated', 'drawerMotion', 'setDrawerLogo', 'drawerJumpToEvent',
      'exportZividJson', 'sessionClick'],
  },
  'community.js': { complete: true, globals: ['renderCommunityView', 'computeMatchedPlanets', 'toggleJoinPlanet', 'renderPlanetEmblemSvg'] },
  'weather.js': { complete: true, globals: ['FarmWeather'] },
  'farm.js': {
    complete: true,
    globals: ['renderTodayView', 'loadFarm', 'renderFarm', 'farmGoUp', 'farmEscape', 'farmClick', 'farmKey', 'farmMenu', 'farmLetterSet',
      'farmJudge', 'farmJudgeField', 'farmJudgeNewest', 'farmApplyVerdicts', 'farmLiveStart', 'farmLiveJump', 'farmOpenPlant', 'farmOpenDeck',
      'farmRecallLoad', 'renderFarmPanel', 'renderFarmDeck', 'renderDrawerPlant', 'merePick', 'FARM_ART', 'FW', '__ihOnDisplayWake',
      'loadCatchupBrief', 'renderCatchupUI', 'openTodayContrastPair', 'openTodayVitalsDrawer', 'openTodayAttentionDrawer',
      'todayAttentionItemsHtml', 'resetDrawerState'],
  },
  'tasks.js': {
    complete: true,
    globals: ['renderTasksView', 'loadBoard', 'requestTaskList', 'applyTaskList', 'showTasks', 'refreshTaskView', 'openTaskDetail',
      'defaultTaskId', 'boardOn', 'boardDeckItems', 'boardTask', 'boardCloseDeck', 'boardClick', 'taskClick', 'submitHumanVerdict',
      'triggerTaskCaseReview', 'copyActiveSkillPack', 'installReviewSkill', 'downloadReviewSkillMd'],
  },
  'arcade.js': { globals: ['Arcade', 'MereState', 'MereAudio'] },
  'kitchen.js': { complete: true, globals: ['Kitchen', 'openTaskWorkshop'] },
  'mascot/mascot.js': { complete: true, globals: ['__qmApplyLivePayload', '__qmOpenDraft', '__qmEndDraft', '__qmLiveHud'] },
};

// The scripts a page loads, in its order.
function pageScripts(page) {
  const text = fs.readFileSync(path.join(UI, page), 'utf8');
  return [...text.matchAll(/<script\b[^>]*\bsrc="\/([^"]+)"/g)].map((m) => m[1]);
}

// A document and window just large enough for the scripts' load-time code.
function domStub(context, hash) {
  const storage = () => {
    const m = new Map();
    return {
      getItem: (k) => (m.has(String(k)) ? m.get(String(k)) : null),
      setItem: (k, v) => { m.set(String(k), String(v)); },
      removeItem: (k) => { m.delete(String(k)); },
      clear: () => m.clear(),
    };
  };
  const events = new EventTarget();
  const location = { hash, pathname: '/', search: '', href: 'http://127.0.0.1/' + hash };
  const stubElement = () => ({ style: {}, classList: { add() {}, remove() {}, toggle() {}, contains: () => false }, setAttribute() {}, getAttribute: () => null, addEventListener() {} });
  const document = {
    readyState: 'loading',
    hidden: false,
    documentElement: stubElement(),
    body: stubElement(),
    addEventListener: (...a) => events.addEventListener(...a),
    removeEventListener: (...a) => events.removeEventListener(...a),
    getElementById: () => null,
    querySelector: () => null,
    querySelectorAll: () => [],
    createElement: stubElement,
  };
  Object.assign(context, {
    window: context,
    self: context,
    document,
    location,
    history: { replaceState: (s, t, url) => { location.hash = String(url).includes('#') ? String(url).slice(String(url).indexOf('#')) : ''; } },
    navigator: { userAgent: 'node', clipboard: { writeText: async () => {} } },
    localStorage: storage(),
    sessionStorage: storage(),
    matchMedia: () => ({ matches: false, addEventListener() {}, removeEventListener() {} }),
    addEventListener: (...a) => events.addEventListener(...a),
    removeEventListener: (...a) => events.removeEventListener(...a),
    dispatchEvent: (e) => events.dispatchEvent(e),
    Event, EventTarget, AbortController, TextDecoder, TextEncoder, URL, URLSearchParams,
    setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask,
    requestAnimationFrame: (f) => setTimeout(f, 0),
    cancelAnimationFrame: (id) => clearTimeout(id),
    performance,
    console,
    fetch: () => Promise.reject(new TypeError('no network in this test')),
  });
  return context;
}

// The context's global lexical names (top-level const, let and class).
function lexicalNames(session, contextId) {
  let names = null;
  session.post('Runtime.globalLexicalScopeNames', { executionContextId: contextId }, (err, r) => {
    if (err) throw err;
    names = r.names;
  });
  assert.ok(names, 'the inspector answers at once');
  return names;
}

// Loads a page's scripts (with `override` replacing a file's text) and
// reports, per script, what it threw, what it added and what it replaced.
function loadPage(page, override = {}) {
  const session = new inspector.Session();
  session.connect();
  const created = [];
  session.on('Runtime.executionContextCreated', (m) => created.push(m.params.context.id));
  session.post('Runtime.enable');
  const context = vm.createContext({});
  const contextId = created[created.length - 1];
  domStub(context, '#token=abc');
  const report = [];
  try {
    for (const file of pageScripts(page)) {
      const before = new Map(Object.getOwnPropertyNames(context).map((k) => [k, Object.getOwnPropertyDescriptor(context, k)]));
      const lexicalBefore = new Set(lexicalNames(session, contextId));
      let threw = null;
      try {
        const src = override[file] ?? fs.readFileSync(path.join(UI, file), 'utf8');
        vm.runInContext(src, context, { filename: file });
      } catch (err) {
        threw = err;
      }
      const added = Object.getOwnPropertyNames(context).filter((k) => !before.has(k));
      const lexical = lexicalNames(session, contextId).filter((k) => !lexicalBefore.has(k));
      const replaced = [...before].filter(([k, d]) => {
        const now = Object.getOwnPropertyDescriptor(context, k);
        return !now || now.value !== d.value || now.get !== d.get || now.set !== d.set;
      }).map(([k]) => k);
      report.push({ file, threw, added, lexical, replaced });
    }
  } finally {
    session.disconnect();
  }
  return { report, context };
}

// Every fault a page's report shows, as readable lines.
function faults({ report }) {
  const out = [];
  for (const { file, threw, added, lexical, replaced } of report) {
    const c = CONTRACT[file];
    if (!c) { out.push(`${file}: not in the contract table`); continue; }
    if (threw) out.push(`${file}: threw ${threw && threw.message}`);
    for (const k of replaced) out.push(`${file}: replaces the global ${k}`);
    for (const k of lexical) out.push(`${file}: top-level declaration ${k} leaks into the shared scope`);
    for (const k of added) if (!c.globals.includes(k)) out.push(`${file}: publishes ${k}, which is outside its contract`);
    if (c.complete && !threw) for (const k of c.globals) if (!added.includes(k)) out.push(`${file}: does not publish ${k}`);
  }
  return out;
}

test('the main page: every script loads in page order and publishes only its contract', () => {
  const page = loadPage('index.html');
  // The shell's, the farm's and the task page's scripts, then the other
  // views' (attached in this order once the farm is drawn).
  assert.deepEqual(page.report.map((r) => r.file), [
    'logic.js', 'api.js', 'mere.js', 'app.js', 'weather.js', 'farm.js', 'tasks.js',
    'fieldguide.js', 'settings.js', 'memory.js', 'deployment.js', 'sessions.js', 'community.js', 'arcade.js', 'kitchen.js',
  ]);
  assert.deepEqual(faults(page), []);
  // The views' state defaults went into the shell's one `state`.
  const { state } = page.context;
  assert.equal(state.view, 'today');
  assert.equal(state.farm.win, 7);
  assert.equal(state.memoryDeckFilter, 'summary');
  assert.equal(vm.runInContext('state.installedSkills instanceof Set', page.context), true);
});

test('the live HUD page: every script loads and publishes only its contract', () => {
  const page = loadPage('mascot/index.html');
  assert.deepEqual(page.report.map((r) => r.file), ['api.js', 'logic.js', 'mascot/mascot.js']);
  assert.deepEqual(faults(page), []);
});

test('the check catches a leaked name, a replaced shell global, a throw and a shared state field', () => {
  const read = (f) => fs.readFileSync(path.join(UI, f), 'utf8');
  const cases = [
    [{ 'memory.js': 'const L = 1;\n' + read('memory.js') }, 'memory.js: top-level declaration L leaks into the shared scope'],
    [{ 'community.js': 'function switchView() {}\n' }, 'community.js: replaces the global switchView'],
    [{ 'farm.js': 'window.helper = 1;\n' }, 'farm.js: publishes helper, which is outside its contract'],
    [{ 'tasks.js': "window.viewState('tasks', { farm: null });\n" }, 'tasks.js: threw state.farm is declared by farm and by tasks'],
    [{ 'app.js': read('app.js').replace('window.navUp = navUp;', '') }, 'app.js: does not publish navUp'],
  ];
  for (const [override, fault] of cases) assert.ok(faults(loadPage('index.html', override)).includes(fault), fault);
});
