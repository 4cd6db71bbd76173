// QuillmereLogic: every rule of the web interface in one pure module — how
// numbers and times are worded, the `html` template every script builds its
// markup with, how server rows are normalised, verdicts and qualities, the AI
// pick, the board, workshop and farm rules, motion physics, the mascot
// sprites and when a sound context sleeps (over a context it is given). No
// page elements, no requests, no storage; the only clock is a `now` the
// caller may pass. Published as the page global `QuillmereLogic`
// and, under a module system, as its export (tests).
(function (factory) {
  const api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (typeof window !== 'undefined') window.QuillmereLogic = api;
})(function () {
  'use strict';

  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : Number.isFinite(Number(v)) && v !== null && v !== '' && typeof v !== 'boolean' ? Number(v) : 0);
  const nonNeg = (v) => Math.max(0, num(v));
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const list = (v) => (Array.isArray(v) ? v : []);
  const chars = (s) => Array.from(str(s));
  const pad2 = (n) => String(n).padStart(2, '0');
  // Half away from zero, as everywhere else in the system.
  const roundHalf = (x, d = 0) => {
    const f = Math.pow(10, d);
    const v = Math.abs(x) * f;
    const r = Math.round(v + 1e-9 * Math.max(1, v)) / f;
    return x < 0 ? -r : r;
  };

  // ---------- platform words ----------

  // The words that name the user's machine, its keys and how it starts
  // programs: macOS keeps its own, every other system gets the PC's. One row
  // is picked once per page from the platform it runs on (`WORDS`); texts
  // are built from it, never rewritten afterwards.
  const PLATFORM_WORDS = {
    mac: {
      onMachine: '这台 Mac 上', foldKey: '⌘W', minimizeKey: '⌘M', recallKey: '⌘K', settingsKey: '⌘,', syncKey: '⌘R',
      recallRunKey: '⌘/Ctrl + Enter', copyKey: '⌘ 回车', keyLaunch: '从程序坞或访达打开 Quillmere', menuPlace: '屏幕顶部',
    },
    other: {
      onMachine: '这台电脑上', foldKey: 'Ctrl+W', minimizeKey: 'Ctrl+M', recallKey: 'Ctrl+K', settingsKey: 'Ctrl+,', syncKey: 'Ctrl+R',
      recallRunKey: 'Ctrl + Enter', copyKey: 'Ctrl+回车', keyLaunch: '从应用菜单打开 Quillmere', menuPlace: '窗口顶部',
    },
  };

  // "mac" for a page on macOS (the client hint, else the platform, else the
  // user agent), "other" for anything else or nothing known.
  function platformKind(nav) {
    const n = nav || {};
    const hinted = str(n.userAgentData && n.userAgentData.platform) || str(n.platform);
    if (hinted) return /^mac/i.test(hinted) ? 'mac' : 'other';
    return /Macintosh|Mac OS X/.test(str(n.userAgent)) ? 'mac' : 'other';
  }

  const WORDS = PLATFORM_WORDS[platformKind(typeof navigator === 'undefined' ? null : navigator)];

  // ---------- formatting ----------

  function fmtBytes(bytes) {
    const b = num(bytes);
    if (!(b > 0)) return '0 KB';
    if (b < 1048576) return `${Math.round(b / 1024)} KB`;
    return `${(b / 1048576).toFixed(2)} MB`;
  }

  function fmtTokens(n) {
    const v = num(n);
    if (!(v > 0)) return '0';
    if (v >= 1e6) return `${(v / 1e6).toFixed(1)}M`;
    if (v >= 1e4) return `${Math.round(v / 1000)}k`;
    if (v >= 1000) return `${(v / 1000).toFixed(1)}k`;
    return String(Math.round(v));
  }

  function fmtSecs(sec) {
    const v = num(sec);
    if (!(v > 0)) return '--';
    const s = Math.round(v);
    if (s < 60) return `${s} 秒`;
    if (s < 3600) {
      const m = Math.floor(s / 60);
      const r = s % 60;
      return r > 0 && m < 10 ? `${m} 分 ${r} 秒` : `${m} 分`;
    }
    const mins = Math.round(s / 60);
    const h = Math.floor(mins / 60);
    const m = mins % 60;
    return m ? `${h} 时 ${m} 分` : `${h} 时`;
  }

  function fmtRelativeMins(tsMs, nowMs = Date.now()) {
    const t = num(tsMs);
    if (!(t > 0)) return '尚未刷新';
    const diff = Math.max(0, num(nowMs) - t);
    const m = Math.floor(diff / 60000);
    if (m < 1) return '刚刚';
    if (m < 60) return `${m} 分钟前`;
    const h = Math.floor(m / 60);
    if (h < 24) return `${h} 小时前`;
    return `${Math.floor(h / 24)} 天前`;
  }

  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function escHtml(text) {
    return str(text).replace(/[&<>"']/g, (c) => ESC[c]);
  }

  // ---------- markup ----------
  //
  // Page markup is built with the `html` tag: every interpolated value is
  // escaped (both quote kinds, so it is safe as text and inside either kind of
  // quoted attribute), except values that are already markup (made by `html`,
  // `raw` or `attrs`). A list is put in item by item; null, undefined and
  // booleans put in nothing, so `${cond && html`…`}` reads naturally. The
  // result is a SafeHtml, which becomes its text wherever a string is needed
  // (innerHTML, concatenation, String()). Unquoted attribute values are never
  // safe: quote them or use `attrs`.
  class SafeHtml {
    constructor(text) {
      this.text = text;
      Object.freeze(this);
    }

    toString() { return this.text; }
  }

  function markupOf(v) {
    if (v instanceof SafeHtml) return v.text;
    if (Array.isArray(v)) return v.map(markupOf).join('');
    if (v === undefined || v === null || typeof v === 'boolean') return '';
    return escHtml(v);
  }

  function html(strings, ...values) {
    let out = strings[0];
    for (let i = 0; i < values.length; i++) out += markupOf(values[i]) + strings[i + 1];
    return new SafeHtml(out);
  }

  // Trusted markup (our own constants, or text a rule already escaped).
  function raw(text) {
    return text instanceof SafeHtml ? text : new SafeHtml(str(text));
  }

  // Attributes from a record, each with a leading space: a value is escaped
  // and quoted; true gives the bare name; null, undefined and false leave the
  // attribute out, as does a name that is not a plain attribute name.
  const ATTR_NAME = /^[A-Za-z_:][-A-Za-z0-9_:.]*$/;
  function attrs(record) {
    let out = '';
    for (const [name, v] of Object.entries(record || {})) {
      if (!ATTR_NAME.test(name) || v === undefined || v === null || v === false) continue;
      out += v === true ? ` ${name}` : ` ${name}="${escHtml(v)}"`;
    }
    return new SafeHtml(out);
  }

  function fmt1(n) {
    const v = roundHalf(num(n), 1);
    return v.toFixed(1).replace(/\.0$/, '');
  }

  function fmtHours(h) {
    const v = Number(h);
    if (!Number.isFinite(v) || v <= 0) return '0 h';
    if (v < 0.1) return '<0.1 h';
    return `${fmt1(v)} h`;
  }

  function fmtSpan(h) {
    const v = num(h);
    return v >= 48 ? `${fmt1(v / 24)} 天` : fmtHours(v);
  }

  function trunc(text, n = 48) {
    const c = chars(str(text).trim());
    if (n <= 1) return c.slice(0, Math.max(0, n)).join('');
    if (c.length <= n) return c.join('');
    return c.slice(0, n - 1).join('') + '…';
  }

  // The longest head of `text` (whole code points) that fits `maxWidth` as
  // measured by `widthOf`, ending in "…" when anything was cut. Widths grow
  // with the head; the search starts at the share of the text that fits and
  // widens from there, so a name costs three or four measurements, not a
  // halving of its whole length.
  function fitText(text, maxWidth, widthOf) {
    const t = str(text);
    const full = widthOf(t);
    if (full <= maxWidth) return t;
    const c = chars(t);
    const fits = (k) => widthOf(c.slice(0, k).join('') + '…') <= maxWidth;
    // The head of `lo` characters fits (none always does); the longest
    // fitting one has at most `hi`.
    let lo = 0;
    let hi = c.length - 1;
    const guess = Math.max(0, Math.min(hi, Math.floor((c.length * (maxWidth - widthOf('…'))) / Math.max(1, full))));
    if (guess > 0 && fits(guess)) {
      lo = guess;
      for (let step = 1; lo < hi; step *= 2) {
        const k = Math.min(hi, lo + step);
        if (!fits(k)) { hi = k - 1; break; }
        lo = k;
      }
    } else if (guess > 0) {
      hi = guess - 1;
      for (let step = 1; hi > lo; step *= 2) {
        const k = Math.max(lo + 1, hi - step + 1);
        if (fits(k)) { lo = k; break; }
        hi = k - 1;
      }
    }
    while (lo < hi) {
      const mid = Math.ceil((lo + hi) / 2);
      if (fits(mid)) lo = mid; else hi = mid - 1;
    }
    return c.slice(0, lo).join('') + '…';
  }

  // One placeholder form, the one the system's own prompt templates use:
  // "{{key}}" or "{{ key }}". Single braces are left alone, since code, JSON
  // and shell text in an AI answer carry them for their own reasons.
  function fillPlaceholders(text, facts) {
    if (!facts || typeof facts !== 'object') return str(text);
    return str(text).replace(/\{\{\s*([A-Za-z0-9_.-]+)\s*\}\}/g, (m, key) => {
      if (Object.prototype.hasOwnProperty.call(facts, key) && facts[key] !== null && facts[key] !== undefined) return String(facts[key]);
      return m;
    });
  }

  // ---------- labels and classification ----------

  function vitalFlagMeta(flag, worseWhen = 'up') {
    const neutral = worseWhen === 'neutral';
    switch (flag) {
      case 'high': case 'above': return { tone: neutral ? 'gold' : 'warn', label: '高于常态' };
      case 'above_neutral': return { tone: 'gold', label: '高于常态' };
      case 'slightly_high': case 'slightly_above': return { tone: 'muted', label: '略高于常态' };
      case 'normal': return { tone: 'muted', label: '在常态内' };
      case 'slightly_low': case 'slightly_below': return { tone: 'muted', label: '略低于常态' };
      case 'low': case 'below': case 'below_good': return { tone: neutral ? 'muted' : 'good', label: '低于常态' };
      case 'low_sample': case 'sample_small': return { tone: 'muted', label: '样本少，不判' };
      case 'no_baseline': return { tone: 'muted', label: '参考不足' };
      case 'not_recorded': return { tone: 'muted', label: '不记录' };
      case 'rough': return { tone: 'muted', label: '粗估' };
      default: return { tone: 'muted', label: str(flag) || '—' };
    }
  }

  function taskQualityLabel(humanMsgs, corrCount, intrCount) {
    const msgs = Number(humanMsgs);
    if (!Number.isFinite(msgs) || msgs < 10) return null;
    const friction = ((nonNeg(corrCount) + nonNeg(intrCount)) / msgs) * 10;
    const frictionPer10 = roundHalf(friction, 2);
    if (friction < 0.5) return { key: 'good', label: '较顺', frictionPer10 };
    if (friction <= 1.0) return { key: 'mid', label: '一般', frictionPer10 };
    return { key: 'bad', label: '坎坷', frictionPer10 };
  }

  // How each letter of the session strip is drawn.
  const STRIP_KIND_LOOK = {
    U: { height: 24, fill: 'var(--you)', opacity: 1, tip: '你打字' },
    Q: { height: 24, fill: 'var(--you)', opacity: 0.45, tip: '插话（Agent 干活时你打的）' },
    C: { height: 40, fill: 'var(--corr)', opacity: 1, tip: '纠偏（关键词识别）' },
    I: { height: 40, fill: 'var(--intr)', opacity: 1, tip: '打断（Esc）' },
    T: { height: 9, fill: 'var(--act)', opacity: 1, tip: 'Agent 在调工具' },
    E: { height: 12, fill: 'var(--warn)', opacity: 0.72, tip: '工具报错' },
    A: { height: 9, fill: 'var(--act)', opacity: 1, tip: 'Agent 在说话' },
    S: { height: 9, fill: 'var(--act)', opacity: 1, tip: '系统消息' },
  };
  const STRIP_IDLE = { height: 2, fill: 'var(--idle)', opacity: 1, tip: '空闲' };

  function mapStripBins(strip) {
    return chars(strip).map((kind) => {
      const look = STRIP_KIND_LOOK[kind];
      return Object.assign({ kind, isIdle: !look }, look || STRIP_IDLE);
    });
  }

  // Where the numbered pins of a wide strip of n bins sit: two rows, each pin
  // at least 7 bins right of the last pin of its row. A pin's bin is kept in
  // [3, n − 4]; it takes row 0 when that row has room, else row 1, else the
  // row whose last pin lies further left (row 0 on a tie), moved to 7 bins
  // past that pin. `leftPct` is its left edge in percent of the strip.
  const PIN_GAP = 7;
  function stripPinPlaces(pins, n) {
    const bins = Math.max(0, Math.floor(num(n)));
    if (!bins) return [];
    const last = [-Infinity, -Infinity];
    return list(pins)
      .filter((p) => p && typeof p === 'object')
      .map((p, i) => ({ p, i }))
      .sort((a, b) => num(a.p.bin) - num(b.p.bin) || a.i - b.i)
      .map(({ p }) => {
        let bin = Math.min(bins - 4, Math.max(3, Math.round(num(p.bin))));
        let row;
        if (bin - last[0] >= PIN_GAP) row = 0;
        else if (bin - last[1] >= PIN_GAP) row = 1;
        else {
          row = last[1] < last[0] ? 1 : 0;
          bin = last[row] + PIN_GAP;
        }
        last[row] = bin;
        const at = Math.max(0, Math.min(bin, bins - 1));
        return { row, bin, leftPct: roundHalf(((at + 0.5) / bins) * 100, 3), msg_index: num(p.msg_index), label: str(p.label), event_id: p.event_id ?? null, kind: str(p.kind) };
      });
  }

  function describeAiText(aiObj, facts = null) {
    if (typeof aiObj === 'string') {
      if (aiObj.trim()) return { status: 'ready', text: fillPlaceholders(aiObj, facts), isReady: true, error: null, provider: null };
      return { status: 'not_generated', text: '', isReady: false, error: null, provider: null };
    }
    if (!aiObj || typeof aiObj !== 'object') return { status: 'not_generated', text: '', isReady: false, error: null, provider: null };
    const status = str(aiObj.status) || 'not_generated';
    const text = aiObj.text ? fillPlaceholders(aiObj.text, facts) : '';
    return {
      status,
      text,
      isReady: (status === 'ready' || status === 'stale') && text.trim() !== '',
      error: aiObj.error === undefined ? null : aiObj.error,
      provider: aiObj.provider === undefined ? null : aiObj.provider,
    };
  }

  function normalizeVerdict(raw) {
    switch (str(raw).toLowerCase()) {
      case 'smooth': case 'good': case 'success': return 'smooth';
      case 'recovered': case 'neutral': return 'recovered';
      case 'failed': case 'bad': case 'unresolved': return 'failed';
      default: return 'unknown';
    }
  }

  const pick = (...vals) => { for (const v of vals) if (v !== undefined && v !== null) return v; return undefined; };

  function normalizeTaskSummary(raw) {
    if (!raw || typeof raw !== 'object') return null;
    const smooth = nonNeg(pick(raw.smooth_count, raw.good_count));
    const recovered = nonNeg(pick(raw.recovered_count, raw.neutral_count));
    const failed = nonNeg(pick(raw.failed_count, raw.bad_count));
    const unknown = nonNeg(raw.unknown_count);
    const judged = pick(raw.judged_count) !== undefined ? nonNeg(raw.judged_count) : smooth + recovered + failed;
    const id = str(raw.task_id || raw.id);
    const isAi = raw.is_ai_card !== undefined && raw.is_ai_card !== null ? !!raw.is_ai_card : id.startsWith('ai-card:');
    let rate = null;
    if (raw.success_rate_pct !== undefined && raw.success_rate_pct !== null) rate = raw.success_rate_pct;
    else if (judged > 0) rate = Math.round(((smooth + recovered) / judged) * 100);
    const folderPath = raw.folder_path ? raw.folder_path : null;
    return Object.assign({}, raw, {
      smooth_count: smooth,
      recovered_count: recovered,
      failed_count: failed,
      unknown_count: unknown,
      interactive_count: pick(raw.interactive_count, raw.subtask_count) !== undefined ? nonNeg(pick(raw.interactive_count, raw.subtask_count)) : smooth + recovered + failed + unknown,
      judged_count: judged,
      excluded_count: nonNeg(pick(raw.excluded_non_interactive_count, raw.excluded_count, raw.non_interactive_count)),
      success_rate_pct: rate,
      task_name: str(raw.task_name) || '未命名任务',
      folder_path: folderPath,
      is_ai_card: isAi,
      is_folderless: raw.is_ai_card ? false : (raw.is_folderless !== undefined && raw.is_folderless !== null ? !!raw.is_folderless : !folderPath && id.startsWith('role:')),
      card_status: str(raw.card_status),
      card_provider: str(raw.card_provider),
      source_folders: list(raw.source_folders),
      feature_comparisons: list(raw.feature_comparisons),
      wilson_low_pct: pick(raw.success_ci_low_pct, raw.wilson_low_pct) ?? null,
      wilson_high_pct: pick(raw.success_ci_high_pct, raw.wilson_high_pct) ?? null,
      trend_delta_pt: pick(raw.prev_window_delta_pct, raw.prev_delta_pct, raw.trend_delta_pt) ?? null,
      turns_median: nonNeg(pick(raw.turns_median, raw.avg_turns)),
      turns_p90: pick(raw.turns_p90) ?? null,
      total_turns: nonNeg(raw.total_turns),
      total_queued: nonNeg(raw.total_queued),
      active_secs_median: pick(raw.active_secs_median, raw.avg_duration_secs) ?? null,
      active_secs_p90: pick(raw.active_secs_p90) ?? null,
      active_secs_total: pick(raw.active_secs_total) ?? null,
      tokens_median: pick(raw.output_tokens_median, raw.tokens_median) ?? null,
      tokens_p90: pick(raw.output_tokens_p90, raw.tokens_p90) ?? null,
      tokens_total: nonNeg(pick(raw.output_tokens_total, raw.tokens_total, raw.est_output_tokens)),
      input_tokens_total: nonNeg(raw.input_tokens_total),
      cache_tokens_total: nonNeg(raw.cache_tokens_total),
      token_source: raw.token_source ? raw.token_source : (num(raw.output_tokens_total) > 0 ? 'usage' : 'estimated'),
    });
  }

  function normalizeSubtask(sub) {
    const s = sub && typeof sub === 'object' ? sub : {};
    const dur = pick(s.active_duration_secs, s.duration_secs);
    return Object.assign({}, s, {
      verdict_label: normalizeVerdict(pick(s.verdict_label, s.case_verdict)),
      verdict_source: str(s.verdict_source) || 'rule',
      verdict_reason: str(s.verdict_reason || s.case_reason),
      turning_quote: str(s.turning_point_quote || s.turning_quote || s.key_turning_point),
      display_tokens: nonNeg(s.real_output_tokens || s.output_tokens || s.est_output_tokens),
      queued_count: nonNeg(s.queued_count),
      token_source: s.token_source ? s.token_source : (num(s.real_output_tokens) > 0 ? 'usage' : 'estimated'),
      active_duration_secs: dur === undefined ? null : dur,
    });
  }

  const normText = (t) => str(t).replace(/[\s\p{P}\p{S}]/gu, '').toLowerCase();
  function isDistinctTurningQuote(quote, goal) {
    if (!str(quote).trim()) return false;
    if (!str(goal).trim()) return true;
    const q = chars(normText(quote));
    if (!q.length) return false;
    const probe = q.slice(0, 14).join('');
    if (Array.from(probe).length >= 6 && normText(goal).includes(probe)) return false;
    return true;
  }

  function partitionAgentCheckup(agentCards) {
    const cards = list(agentCards);
    const sufficient = (c) => (typeof (c && c.sample_sufficient) === 'boolean' ? c.sample_sufficient : nonNeg(pick(c && c.msgs, c && c.human_msgs)) >= 50);
    const active = cards.filter(sufficient);
    if (!active.length) return { active: cards.slice(), lowSample: [] };
    return { active, lowSample: cards.filter((c) => !sufficient(c)) };
  }

  // ---------- AI choice ----------

  const AI_SOURCES = {
    codex_cli: { group: 'sub', name: 'ChatGPT', label: 'Codex CLI', missing: '未找到 Codex，请安装 ChatGPT 桌面版或 Codex CLI' },
    antigravity_cli: { group: 'sub', name: 'Gemini 个人版', label: 'Antigravity CLI', missing: '请安装 Antigravity CLI，在终端运行 agy login' },
    gemini_cli: { group: 'sub', name: 'Gemini CLI', label: 'Gemini CLI', missing: '未找到 gemini，个人订阅请用上方的 Antigravity CLI' },
    claude_cli: { group: 'sub', name: 'Claude', label: 'Claude Code', missing: '未找到 Claude Code' },
    open_ai_api: { group: 'key', name: 'OpenAI API', label: 'OpenAI API', keyVar: 'OPENAI_API_KEY' },
    anthropic_api: { group: 'key', name: 'Anthropic API', label: 'Anthropic API', keyVar: 'ANTHROPIC_API_KEY' },
    gemini_api: { group: 'key', name: 'Gemini API', label: 'Gemini API', keyVar: 'GEMINI_API_KEY' },
    offline_heuristic: { group: 'none', name: '离线规则', label: '离线规则' },
  };
  const AI_GROUPS = [
    { key: 'sub', title: '本机工具与订阅' },
    { key: 'key', title: '用 API Key（按用量另付费）' },
    { key: 'none', title: '不用 AI' },
  ];
  const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  function aiSourceGroups(providers) {
    const rows = list(providers);
    return AI_GROUPS.map((g) => ({
      key: g.key,
      title: g.title,
      rows: rows
        .filter((p) => (hasOwn(AI_SOURCES, p && p.kind) ? AI_SOURCES[p.kind].group : 'key') === g.key)
        .map((p) => {
          const src = hasOwn(AI_SOURCES, p.kind) ? AI_SOURCES[p.kind] : {};
          return Object.assign({}, p, { name: src.name || p.label || p.kind, src });
        }),
    })).filter((g) => g.rows.length);
  }

  function cliStatus(provider, check) {
    const p = provider || {};
    const src = hasOwn(AI_SOURCES, p.kind) ? AI_SOURCES[p.kind] : null;
    if (!p.available) return (src && src.missing) || '未找到命令行工具';
    if (p.kind === 'gemini_cli') return '已找到 · 适用于 Code Assist 单位账号或 API Key';
    const name = p.kind === 'codex_cli' && str(p.binary_path).includes('.app/Contents/Resources/') ? '桌面版内置 Codex' : (src ? src.label : str(p.label || p.kind));
    return `${name} · ${check || '已找到，登录待确认'}`;
  }

  function pickProvider(providers, saved) {
    const hit = list(providers).find((p) => p && p.kind === saved);
    return hit && hit.available ? saved : 'offline_heuristic';
  }

  function writtenByAi(provider) {
    return hasOwn(AI_SOURCES, provider) && (AI_SOURCES[provider].group === 'sub' || AI_SOURCES[provider].group === 'key');
  }

  // ---------- settings ----------

  const IDLE_CHOICES = [0, 5, 10, 15];
  // The away threshold: 0 (off), 5, 10 or 15 minutes; anything else is 10.
  function idleMinutes(v) {
    const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
    return IDLE_CHOICES.includes(n) ? n : 10;
  }

  // A provider's detail for the "Key 已设好" line. The engine sends the model
  // name there; anything in it shaped like a secret is masked, so the page
  // never shows a key even when a variable holds one by mistake.
  const SECRET_SHAPE = /(?:sk-|AIza)[A-Za-z0-9_-]+|[A-Za-z0-9]{24,}/g;
  function keyDetail(detail) {
    return str(detail).replace(SECRET_SHAPE, (m) => (/^(sk-|AIza)/.test(m) || (/[A-Za-z]/.test(m) && /\d/.test(m)) ? '••••' : m));
  }

  // A finished provider test as the settings row keeps it.
  function aiTestResult(answer, failure) {
    if (failure !== undefined && failure !== null) return { ok: false, reply: '', error: trunc(str(failure).split(/\r?\n/)[0], 120), ms: 0 };
    const a = answer || {};
    return {
      ok: !!a.ok,
      reply: trunc(a.reply, 20),
      error: a.ok ? '' : trunc(str(a.error).split(/\r?\n/)[0], 120),
      ms: nonNeg(a.elapsed_ms),
    };
  }

  // The agents found on this machine, most sessions first: the today data's
  // `detected_agents` (pairs or records), else the overview's `agent_counts`.
  function detectedAgents(today, overview) {
    const norm = (x) => {
      if (Array.isArray(x)) return { id: str(x[0]), label: '', n: nonNeg(x[1]) };
      const o = x || {};
      return { id: str(o.agent_id), label: str(o.label || o.name), n: nonNeg(o.sessions ?? o.session_count ?? o.count) };
    };
    const d = list(today && today.detected_agents);
    const src = d.length ? d : list(overview && overview.agent_counts);
    return src.map(norm).filter((a) => a.id || a.label).sort((a, b) => b.n - a.n);
  }

  // ---------- memory and review display ----------

  function memoryResult(data, task) {
    const d = data || {};
    if (str(d.task_id) !== str(task)) throw new Error('记忆范围已变化，请刷新。');
    const whole = (v) => Number.isInteger(v) && v >= 0;
    if (typeof d.memory_summary !== 'string' || !Array.isArray(d.tasks) || !Array.isArray(d.sources) ||
        !['total', 'idle', 'indexed', 'empty', 'pending', 'next_batch'].every((k) => whole(d[k]))) {
      throw new Error('记忆数据不完整，请重试。');
    }
    return d;
  }

  function memoryScope(scopeKey) {
    const k = str(scopeKey);
    const i = k.indexOf(':');
    const kind = i < 0 ? k : k.slice(0, i);
    const dir = i < 0 ? '' : k.slice(i + 1);
    let folder = '';
    if (kind === 'project' || kind === 'shared') {
      const segs = dir.split(/[\\/]/).filter(Boolean);
      folder = segs.length ? segs[segs.length - 1] : '';
    }
    return { folder, shared: kind === 'shared' && folder !== '' };
  }

  function memoryProgress(m) {
    const d = m || {};
    const processed = nonNeg(d.indexed) + nonNeg(d.empty);
    const total = nonNeg(d.total);
    const pct = total > 0 ? Math.min(100, Math.round((processed / total) * 100)) : 0;
    let notice = '';
    if (d.scope_changed) notice = '记忆范围已变化，已隐藏包含移出会话的旧摘要。请按当前范围重新整理。';
    else if (d.stale) notice = '部分对话有更新。这里显示上次整理的摘要，新内容会在对话空闲后参与整理。';
    return { processed, pct, notice };
  }

  function memoryReachLabel(deploy) {
    const d = deploy || {};
    const reached = [];
    if (d.claude_md_installed || d.hook_mode === 'on') reached.push('Claude Code');
    if (d.agents_md_installed) reached.push('Codex');
    return reached.length ? '已同步给 ' + reached.join('、') : '存在本机，还没同步给 Agent';
  }

  const DECISION_WORDS = { inspect: '核查', change: '修改', ask: '澄清', deliver: '交付', wait: '等待' };
  function compareDecisions(pair) {
    const p = pair || {};
    const ok = (a) => a && hasOwn(DECISION_WORDS, a.choice) && str(a.action).trim() && str(a.check).trim();
    if (!ok(p.before) || !ok(p.after)) throw new Error('缺少完整的两次决策，请重试。');
    const a = DECISION_WORDS[p.before.choice];
    const b = DECISION_WORDS[p.after.choice];
    return a === b ? `两次都选择先${a}` : `第一步从「${a}」变为「${b}」`;
  }

  // ---------- field guide rules ----------

  const fgPal = (s) => Object.fromEntries(s.split(' ').map((e) => [e[0], e.slice(1)]));
  // The twelve species: 16 rows of 16 letters each; K is always the dark
  // outline and a letter outside the palette is transparent.
  const FG_SPRITES = {
    ladybug: {
      palette: fgPal('K#1E1A1A R#D8322A r#A8221E Y#F6D55C W#FFFFFF'),
      rows: [
        '................', '.....K....K.....', '......K..K......', '.....KKKKKK.....',
        '....KWKKKKWK....', '...KKKKKKKKKK...', '..KRRRRKKRRRRK..', '.KRYYRRKKRRYYRK.',
        '.KRYKYRKKRYKYRK.', '.KRRYRRKKRRYRRK.', '.KRRRRYKKYRRRRK.', '.KrRRYKYYKYRRrK.',
        '..KrRRYYYYRRrK..', '...KKrrrrrrKK...', '....K.KKKK.K....', '................',
      ],
    },
    butterfly: {
      palette: fgPal('K#1F1A14 Y#F3C73A y#D9A21F B#3C6FB5 R#D8452C W#FFF4D0'),
      rows: [
        '................', '..K..........K..', '...K...KK...K...', '.KKKK..KK..KKKK.',
        'KYYYYK.KK.KYYYYK', 'KYKKYYKKKKYYKKYK', 'KYYYKYYKKYYKYYYK', 'KYYYYYYKKYYYYYYK',
        '.KyYYYYKKYYYYyK.', '..KKKyYKKYyKKK..', '..KBWByKKyBWBK..', '..KBBRKKKKRBBK..',
        '...KKK.KK.KKK...', '.......KK.......', '................', '................',
      ],
    },
    longtailtit: {
      palette: fgPal('K#2A2326 W#F7F4EE P#E7B9C0 G#6B6368 B#3A3236 A#2A2326'),
      rows: [
        '................', '................', '................', '....KKKK........',
        '...KWWWWK.......', '..KWKWWWWK......', '.AKWWWWBBWK.....', '..KPWWWBBBBK....',
        '..KPPWGGBBBBK...', '...KPPGGGBBBKKK.', '....KPPGGGBBBBBK', '.....KKPPGKKKBBK',
        '......KKKKK..KK.', '.......K.K......', '......KK.KK.....', '................',
      ],
    },
    stagbeetle: {
      palette: fgPal('K#1B130E M#7A3B1E m#5A2A14 L#A65A2C'),
      rows: [
        '..K..........K..', '.KMK........KMK.', '.KMMK......KMMK.', '..KMMK....KMMK..',
        '...KMKK..KKMK...', '....KKmmmmKK....', '.....KmmmmK.....', '...KKKKKKKKKK...',
        '..KMLMMMKMMMLMK.', '..KMLMMMKMMMLMK.', '.KKMMMMMKMMMMMKK', '..KMMMMMKMMMMMK.',
        '.KKmMMMMKMMMMmKK', '...KmmmMKMmmmK..', '....KKKKKKKKK...', '...K..K...K..K..',
      ],
    },
    woodpecker: {
      palette: fgPal('K#151515 W#F5F3EE R#D43A2F A#3A3A3A B#1F1F1F'),
      rows: [
        '................', '................', '.....KKKK.......', '....KBBBRK......',
        '...KWKWBBRK.....', '.AAKWWWWBBK.....', '...KWWBBBBBK....', '...KWWWBBWBBK...',
        '...KWWWBWBWBBK..', '....KWWBBWBBBBK.', '....KWWWBBWBBBK.', '.....KRRWBBBKBBK',
        '......KRRKKKK.KK', '.......K..K.....', '......KK.KK.....', '................',
      ],
    },
    hoopoe: {
      palette: fgPal('K#1E1812 O#E59A4A o#C97A33 B#1E1E1E W#F5EFE2 A#3B2A20'),
      rows: [
        '.....K.K.K......', '....KOKOKOK.....', '....KOOOOOOK....', '.....KOOOOOOK...',
        '....KoOOOOK.....', '...KOKOOOOK.....', 'AAAKOOOOOOK.....', '...KOOOOOOOKK...',
        '...KoOOOBWBWBK..', '....KoOOWBWBWBK.', '....KoOOBWBWBBK.', '.....KoOOBBBKBBK',
        '......KKKKKK..KK', '.......K..K.....', '......KK.KK.....', '................',
      ],
    },
    sparrow: {
      palette: fgPal('K#231A12 C#8A4B2A W#F1EBDD D#1F1A16 B#9B7048 b#6E4C2E A#3A2E22'),
      rows: [
        '................', '................', '................', '.....KKKK.......',
        '....KCCCCK......', '...KCKCCCCK.....', '..AKWWWCCCK.....', '...KDWDWWBBKK...',
        '...KWWWBbBbBBK..', '....KWWWBbBbBBK.', '....KWWWWBBbBBBK', '.....KWWWWBBBKKK',
        '......KKKKKKK...', '.......K..K.....', '......KK.KK.....', '................',
      ],
    },
    magpie: {
      palette: fgPal('K#111111 B#2E6FB8 b#1F4F8A W#F3F3F3 R#D7352C'),
      rows: [
        '................', '................', '....KKKK........', '...KKKKKK.......',
        '..KKWKKKKK......', 'RRKKKKKKKK......', '..KKKKKBBBK.....', '...KWWBBBBBK....',
        '...KWWWBBbBBKK..', '....KWWBBbBBBBK.', '....KWWWBBbBBWBK', '.....KKWWBBBWBBK',
        '......KKKK.KBWBK', '.......K.K..KBBK', '......KK.KK..KK.', '................',
      ],
    },
    oriole: {
      palette: fgPal('K#1A1408 Y#F2C81E y#D8A912 B#1E1A14 R#D45563 W#FFF6C8'),
      rows: [
        '................', '................', '................', '.....KKKK.......',
        '....KYYYYK......', '...KBKYYYYK.....', '.RRKBYYYYYK.....', '...KYYYYYBBKK...',
        '...KYYYYBBYBBK..', '....KYYYBYBBBBK.', '....KyYYYBBYBBBK', '.....KyYYYBBBKYK',
        '......KKKKKKK.KK', '.......K..K.....', '......KK.KK.....', '................',
      ],
    },
    kingfisher: {
      palette: fgPal('K#14161C B#2C8FC9 b#1C6B9E C#E57A2C W#F5F0E6 A#1A1A1A'),
      rows: [
        '................', '................', '.....KKKK.......', '....KBBBBK......',
        '...KBKBbBBK.....', 'AAAKCCBBBBK.....', '...KWWCBBBK.....', '...KCCCCBBBK....',
        '...KCCCCBBbBK...', '....KCCCBBbBBK..', '....KCCCCBBbBK..', '.....KCCCBBBBK..',
        '......KKKKKBBK..', '.......K.K.KK...', '......KK.KK.....', '................',
      ],
    },
    firefly: {
      palette: fgPal('K#1C1812 B#4A3C2A O#E08A3C G#E9F27A g#C8D94E W#DDE8F2'),
      rows: [
        '................', '.....K....K.....', '......K..K......', '.....KKKKKK.....',
        '.....KOOOOK.....', '....KKKKKKKK....', '..KWWKBBBBKWWK..', '.KWWWKBBBBKWWWK.',
        '.KWWKBBBBBBKWWK.', '..KKKBBBBBBKKK..', '....KBBBBBBK....', '....KgggggggK...',
        '....KGGGGGGK....', '.....KGGGGK.....', '......KKKK......', '................',
      ],
    },
    littleowl: {
      palette: fgPal('K#231A12 B#8C6A48 b#6B4E33 W#F4EEDF Y#F2D13B A#C9B06A'),
      rows: [
        '................', '................', '....KKKKKKKK....', '...KBBWBBWBBK...',
        '..KBWYKWWKYWBK..', '..KBWWWAAWWWBK..', '..KBBWWAAWWBBK..', '..KBbWBBBBWbBK..',
        '..KBWBWWWWBWBK..', '..KbBWBWWBWBbK..', '..KBWBWBBWBWBK..', '...KbBWWWWBbK...',
        '....KBBBBBBK....', '.....KAKKAK.....', '.....KK..KK.....', '................',
      ],
    },
  };

  // Biomes in the order of the atlas filters.
  const FG_BIOMES = [
    { id: 'meadow', name: '向阳花坡', taskKind: 'UI / 样式 / 视觉', icon: 'meadow', prop: 'sunlit_flower' },
    { id: 'timber', name: '松林木桩', taskKind: '脚本 / Git / 运维', icon: 'timber', prop: 'pine_post' },
    { id: 'canopy', name: 'mere枝头', taskKind: '写作 / 播客 / 调研', icon: 'canopy', prop: 'meadow_branch' },
    { id: 'creek', name: '暮色溪畔', taskKind: '深夜排错 / 长会话', icon: 'creek', prop: 'twilight_creek' },
  ];
  const FG_BIOME_BY_ID = Object.fromEntries(FG_BIOMES.map((b) => [b.id, b]));

  // key, no, biome, rarity, zh_name, canonical_name, class, unit, range.
  const FG_SPECIES_ROWS = [
    ['ladybug', 'No.001', 'meadow', 1, '眼斑瓢虫', 'Anatis ocellata', 'Insecta', 'mm', [7.4, 9.8]],
    ['butterfly', 'No.002', 'meadow', 2, '金凤蝶', 'Papilio machaon', 'Insecta', 'mm', [64, 86]],
    ['longtailtit', 'No.003', 'meadow', 3, '银喉长尾山雀', 'Aegithalos caudatus', 'Aves', 'cm', [13.0, 15.6]],
    ['stagbeetle', 'No.004', 'timber', 1, '鹿角锹甲', 'Lucanus cervus', 'Insecta', 'mm', [42, 76]],
    ['woodpecker', 'No.005', 'timber', 2, '大斑啄木鸟', 'Dendrocopos major', 'Aves', 'cm', [21.5, 25.8]],
    ['hoopoe', 'No.006', 'timber', 3, '戴胜', 'Upupa epops', 'Aves', 'cm', [25.5, 30.2]],
    ['sparrow', 'No.007', 'canopy', 1, '树麻雀', 'Passer montanus', 'Aves', 'cm', [12.8, 14.9]],
    ['magpie', 'No.008', 'canopy', 2, '红嘴蓝鹊', 'Urocissa erythroryncha', 'Aves', 'cm', [56, 68]],
    ['oriole', 'No.009', 'canopy', 3, '金黄鹂', 'Oriolus oriolus', 'Aves', 'cm', [22.0, 25.5]],
    ['kingfisher', 'No.010', 'creek', 1, '普通翠鸟', 'Alcedo atthis', 'Aves', 'cm', [15.5, 17.8]],
    ['firefly', 'No.011', 'creek', 2, '大萤火虫', 'Lampyris noctiluca', 'Insecta', 'mm', [11.5, 18.2]],
    ['littleowl', 'No.012', 'creek', 3, '纵纹腹小鸮', 'Athene noctua', 'Aves', 'cm', [20.5, 24.0]],
  ];
  const FG_CLASS_ZH = { Insecta: '昆虫纲', Aves: '鸟纲' };
  const FG_SPECIES = FG_SPECIES_ROWS.map(([key, no, biome, rarity, zh, latin, cls, unit, range]) => ({
    key, no, biome, rarity, zh_name: zh, canonical_name: latin, class_key: cls, class_zh: FG_CLASS_ZH[cls],
    measure_unit: unit, measure_range: range, palette: FG_SPRITES[key].palette, rows: FG_SPRITES[key].rows,
  }));
  const FG_SPECIES_BY_KEY = Object.fromEntries(FG_SPECIES.map((s) => [s.key, s]));
  const FG_OWL_EYES = [[4, 5], [4, 10]];
  const FG_AGENT_NAMES = { 'claude-code': 'Claude Code', codex: 'Codex', antigravity: 'Antigravity', cursor: 'Cursor', grok: 'Grok', opencode: 'OpenCode', workbuddy: 'WorkBuddy' };

  // The local species overlaid with the engine's seed; the sprite stays ours.
  function fgSpeciesDef(key, seedRec) {
    const local = FG_SPECIES_BY_KEY[str(key)] || FG_SPECIES_BY_KEY.ladybug;
    const s = seedRec && typeof seedRec === 'object' ? seedRec : {};
    const d = Object.assign({}, local, s);
    d.key = str(s.key) || local.key;
    d.zh_name = str(s.zh_name) || local.zh_name;
    d.canonical_name = str(s.canonical_name) || local.canonical_name;
    d.plate_local = str(s.plate_local) || `/assets/fieldguide/${d.key}-plate.jpg`;
    d.plate_pos = str(s.plate_pos) || 'center';
    d.palette = local.palette;
    d.rows = local.rows;
    return d;
  }

  // "近期", "刚刚", minutes, hours, days up to a week, then the UTC MM-DD.
  function fgWhenLabel(ms, nowMs = Date.now()) {
    const t = Number(ms);
    if (ms === null || ms === undefined || ms === '' || !Number.isFinite(t) || t <= 0) return '近期';
    const diff = Math.max(0, num(nowMs) - t);
    if (diff < 90000) return '刚刚';
    if (diff < 3600000) return `${Math.max(1, Math.round(diff / 60000))} 分钟前`;
    if (diff < 86400000) return `${Math.round(diff / 3600000)} 小时前`;
    const days = Math.round(diff / 86400000);
    if (days <= 7) return `${days} 天前`;
    const d = new Date(t);
    return `${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`;
  }

  // 7..1003 from the FNV-1a hash of case id + species key, so one encounter
  // always shows the same scenery.
  function fgSeed(caseId, speciesKey) {
    const text = str(caseId) + str(speciesKey);
    let h = 2166136261 | 0;
    for (let i = 0; i < text.length; i++) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 16777619);
    }
    return Math.abs(h % 997) + 7;
  }

  const FG_KEEP = new Set(['keep', 'kept', 'confirmed', 'bound']);
  const FG_SKIP = new Set(['skip', 'skipped', 'released']);
  function fgStatus(v) {
    const s = str(v).trim().toLowerCase();
    return FG_KEEP.has(s) ? 'keep' : FG_SKIP.has(s) ? 'skip' : 'pending';
  }

  // One case object of the engine as every field-guide view reads it.
  function fgNormalize(c, nowMs = Date.now()) {
    const r = c && typeof c === 'object' ? c : {};
    const caseId = str(r.case_id || r.id || r.encounter_id) || `case_${num(nowMs)}`;
    const sessionId = str(r.session_id);
    const agent = str(r.agent).toLowerCase() || 'claude-code';
    const seedRec = r.species && typeof r.species === 'object' ? r.species : null;
    const key = hasOwn(FG_SPECIES_BY_KEY, str(r.species_key)) ? str(r.species_key)
      : seedRec && hasOwn(FG_SPECIES_BY_KEY, str(seedRec.key)) ? str(seedRec.key) : 'ladybug';
    const species = fgSpeciesDef(key, seedRec && str(seedRec.key) === key ? seedRec : null);
    const status = fgStatus(r.user_decision || r.status);
    const range = list(species.measure_range);
    const size = r.size_val !== null && r.size_val !== undefined && r.size_val !== '' && Number.isFinite(Number(r.size_val))
      ? Number(r.size_val) : roundHalf((num(range[0]) + num(range[1])) / 2, 1);
    let bio = str(r.species_bio);
    if (!bio && species.seed_hint) bio = `${species.zh_name}（${str(species.order_zh)}${str(species.family_zh)}），${species.seed_hint}。`;
    const created = num(r.created_at_ms) > 0 ? num(r.created_at_ms) : num(nowMs);
    const updated = num(r.updated_at_ms) > 0 ? num(r.updated_at_ms) : created;
    const caught = num(r.caught_at_ms) > 0 ? num(r.caught_at_ms) : null;
    const slots = r.slots && typeof r.slots === 'object' && !Array.isArray(r.slots) ? r.slots : null;
    return Object.assign({
      case_id: caseId,
      session_id: sessionId,
      session_ref: str(r.session_ref) || (sessionId ? Array.from(sessionId).slice(0, 12).join('') : 'local-trace'),
      agent,
      agent_name: FG_AGENT_NAMES[agent] || agent,
      task_title: str(r.task_title) || '近期协作任务',
      biome: hasOwn(FG_BIOME_BY_ID, str(r.biome)) ? str(r.biome) : species.biome,
    }, reviewFields(r), {
      evidence_kind: r.evidence_kind === 'user_quote' ? 'user_quote' : 'behavior_zivid',
      slots,
      from_whip: !!r.from_whip && r.from_whip !== 'false' && r.from_whip !== '0',
      status,
      user_decision: status === 'pending' ? '' : status,
      release_reason: str(r.release_reason),
      species_key: key,
      species,
      size_val: size,
      species_bio: bio,
      revealed: !!r.revealed || status !== 'pending',
      caught_at_ms: caught,
      created_at_ms: created,
      updated_at_ms: updated,
      when_label: fgWhenLabel(caught || created, nowMs),
      seed: fgSeed(caseId, key),
    });
  }

  // Today's encounters and the atlas traces by case id (today's copy wins),
  // newest first.
  function fgMergeTraces(daily, traces) {
    const byId = new Map();
    for (const e of list(traces)) if (e) byId.set(e.case_id, e);
    for (const e of list(daily)) if (e) byId.set(e.case_id, e);
    const at = (e) => num(e.updated_at_ms) || num(e.created_at_ms);
    return [...byId.values()].sort((a, b) => at(b) - at(a));
  }

  // The first non-skipped encounter per session id and per session ref.
  function fgBadgeIndex(traces) {
    const out = new Map();
    for (const e of list(traces)) {
      if (!e || e.status === 'skip') continue;
      for (const k of [e.session_id, e.session_ref]) if (k && !out.has(k)) out.set(k, e);
    }
    return out;
  }

  const fgMedalOf = (n) => (n >= 3 ? 'gold' : n === 2 ? 'silver' : 'bronze');
  const FG_MEDAL_WORD = { gold: '金章', silver: '银章', bronze: '铜章' };

  // One atlas entry per catalogue species: the engine's aggregates, unless
  // the encounters known here say more (kept ones count first).
  function fgAtlasEntries(traces, speciesList, nowMs = Date.now()) {
    const seeds = new Map(list(speciesList).filter((s) => s && s.key).map((s) => [str(s.key), s]));
    const kept = new Map();
    for (const e of list(traces)) {
      if (!e || e.status !== 'keep') continue;
      if (!kept.has(e.species_key)) kept.set(e.species_key, []);
      kept.get(e.species_key).push(e);
    }
    return FG_SPECIES.map((local) => {
      const seedRec = seeds.get(local.key) || null;
      const def = fgSpeciesDef(local.key, seedRec);
      const mine = kept.get(local.key) || [];
      const eng = seedRec || {};
      const engDossiers = list(eng.dossiers).map((d) => fgNormalize(d, nowMs));
      const count = mine.length ? mine.length : num(eng.count) > 0 ? num(eng.count) : engDossiers.length;
      const best = mine.length ? Math.max(...mine.map((e) => num(e.size_val))) : num(eng.best_size);
      const dossiers = mine.length ? mine.slice().sort((a, b) => (num(b.updated_at_ms) || num(b.created_at_ms)) - (num(a.updated_at_ms) || num(a.created_at_ms))) : engDossiers;
      const collected = count > 0 || (!!eng.collected && dossiers.length > 0);
      const medal = collected ? fgMedalOf(count) : 'none';
      const medalLabel = collected ? str(eng.medal_label) || FG_MEDAL_WORD[fgMedalOf(count)] : '';
      const cls = eng.medal === 'gold' || count >= 3 ? 'fg-medal-gold' : eng.medal === 'silver' || count === 2 ? 'fg-medal-silver' : 'fg-medal-bronze';
      return Object.assign(def, { count, best_size: best, dossiers, collected, medal, medal_label: medalLabel, medal_cls: cls, has_seed: !!seedRec });
    });
  }

  // The atlas filter: all, a biome id, or a class key.
  function fgAtlasFilter(entries, filter) {
    const f = str(filter) || 'all';
    const kept = list(entries).filter((e) => f === 'all' || e.biome === f || e.class_key === f);
    return kept.sort((a, b) => (b.collected ? 1 : 0) - (a.collected ? 1 : 0) || (a.no < b.no ? -1 : a.no > b.no ? 1 : 0));
  }

  // The progress card of a running review after `seconds`.
  const FG_RUN_STEPS = ['翻看最近对话', '挑出值得留意的', '草丛里找小动物'];
  function fgRunProgress(seconds) {
    const s = Math.max(0, num(seconds));
    const step = s < 3 ? 0 : s < 12 ? 1 : 2;
    const pct = s < 3 ? 14 + (20 * s) / 3 : s < 12 ? 34 + (34 * (s - 3)) / 9 : 68 + Math.min(24, (24 * (s - 12)) / 36);
    return {
      step, pct: Math.round(pct), clock: `${s.toFixed(1)}s`,
      marks: FG_RUN_STEPS.map((label, i) => ({ label, mark: i < step ? '✓' : `${i + 1}.`, state: i < step ? 'done' : i === step ? 'now' : 'todo' })),
    };
  }

  const FG_SETTINGS_DEFAULTS = { idleEnabled: true, cadenceDays: 1, mealReminder: true, autoCopyOnRelease: true, soundOn: true };
  // The stored settings text: defaults for anything missing or unreadable.
  function fgReadSettings(text) {
    let v = null;
    try { v = JSON.parse(str(text)); } catch (_) { v = null; }
    const out = Object.assign({}, FG_SETTINGS_DEFAULTS);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
    for (const k of ['idleEnabled', 'mealReminder', 'autoCopyOnRelease', 'soundOn']) if (hasOwn(v, k)) out[k] = !!v[k];
    out.cadenceDays = v.cadenceDays === 3 ? 3 : 1;
    return out;
  }
  const fgReviewDays = (settings) => (settings && settings.cadenceDays === 3 ? 3 : 1);

  // Whether an idle review is due now.
  function fgDue(o) {
    const s = o || {};
    if (!(s.settings && s.settings.idleEnabled) || !s.connected || s.running || s.saving) return false;
    const last = s.lastRunAtMs;
    if (last === null || last === undefined || !Number.isFinite(Number(last))) return true;
    return num(s.nowMs) - Number(last) >= fgReviewDays(s.settings) * 86400000;
  }

  // The evidence is worth showing only when it says more than the wrong turn.
  const FG_NOISE = /[\s「」『』"'“”‘’`.,，。！？!?：:；;（）()[\]]/g;
  function fgEvidenceShown(evidence, wrong) {
    const e = str(evidence).replace(FG_NOISE, '').toLowerCase();
    if (!e) return false;
    const w = str(wrong).replace(FG_NOISE, '').toLowerCase();
    if (!w) return true;
    if (w.includes(e)) return false;
    const head = Array.from(e);
    return !(head.length >= 16 && w.includes(head.slice(0, 16).join('')));
  }

  // Case text: escaped, back-quoted spans as inline code, a leading 「 hung.
  function fgRichText(text) {
    const s = str(text);
    const hang = s.startsWith('「');
    const parts = s.split('`');
    let out = '';
    parts.forEach((p, i) => {
      const odd = i % 2 === 1 && i < parts.length - 1;
      out += odd ? `<code class="fg-inline-code">${escHtml(p)}</code>` : escHtml(i % 2 === 1 ? '`' + p : p);
    });
    return raw(hang ? `<span class="fg-hang">${out}</span>` : out);
  }

  // The notebook's main sentence of a case.
  const fgMainSentence = (e) => str(e && (e.rule_summary || e.did_well || e.result)) || '这一趟走得很顺，暂时没有需要额外留意的事项。';

  // The outcome tag's tone class.
  function fgOutcomeTone(label) {
    const l = str(label);
    if (l.includes('未通过')) return 'tag-warn';
    if (l.includes('待验证')) return 'tag-gold';
    if (l.includes('已验证') || l.includes('已修正')) return 'tag-good';
    return '';
  }

  // Only https links leave the page.
  function fgSafeUrl(url) {
    const u = str(url).trim();
    return /^https:\/\/[^\s/]/i.test(u) ? u : '';
  }

  // The toast after a manual run.
  function fgRunToast(answer, days, queueLength) {
    const a = answer || {};
    if (str(a.notice)) return str(a.notice);
    const created = nonNeg(a.created_count);
    if (created > 0) {
      const whip = nonNeg(a.consumed_whip_cues);
      return `复盘完成：新发现 ${created} 处草丛动静` + (whip > 0 ? `（含 ${whip} 条小鞭子线索）` : '');
    }
    return queueLength > 0 ? `近 ${days} 天轨迹已是最新，今日草丛已就绪` : `近 ${days} 天没有新的复盘记录`;
  }

  // The toast and score of a finished decision.
  function fgDecisionOutcome(decision, enc, o) {
    const x = o || {};
    const sp = (enc && enc.species) || FG_SPECIES_BY_KEY.ladybug;
    if (decision === 'collect' || decision === 'keep') {
      const gain = x.isNew ? 30 * nonNeg(sp.rarity) : 35;
      const toast = x.isNew ? `盖章绑定！「${sp.zh_name}」⇄「${str(enc && enc.task_title)}」已收录`
        : `已追加 Zozoz 至「${sp.zh_name}」名下，稀客保底 ${nonNeg(x.pity)}/${nonNeg(x.pityMax)}`;
      return { sound: 'stamp', gain, pop: `+${gain} 博物值`, toast };
    }
    if (decision === 'skip') {
      return { sound: 'release', gain: 0, pop: null, toast: x.reason === 'changed_mind' ? `已放飞「${sp.zh_name}」（记为改主意，退出纠错统计）` : `已放飞「${sp.zh_name}」（记为偶发情况）` };
    }
    return { sound: null, gain: 0, pop: null, toast: '已撤回本次决定，可重新定夺' };
  }

  // The queue's state word of a case.
  function fgStateWord(e) {
    if (!e) return '';
    if (e.status === 'keep') return e.playbook_card_id ? '已记着' : '已收录';
    if (e.status === 'skip') return '已放飞';
    return e.revealed ? '待定夺' : '待定格';
  }

  // The sounds: [frequency, start, duration, volume, wave] per note.
  const FG_SOUNDS = {
    snap: [[523.25, 0, 0.09, 0.065, 'sine'], [659.25, 0.06, 0.14, 0.065, 'triangle'], [783.99, 0.13, 0.22, 0.065, 'triangle']],
    stamp: [[160, 0, 0.08, 0.085, 'sine'], [587.33, 0.07, 0.12, 0.07, 'triangle'], [880, 0.15, 0.24, 0.07, 'triangle']],
    release: [[659.25, 0, 0.11, 0.05, 'sine'], [523.25, 0.08, 0.16, 0.05, 'sine']],
    roll: [[440, 0, 0.07, 0.05, 'triangle'], [554.37, 0.06, 0.10, 0.055, 'triangle']],
  };

  // The scenery's generator: a 32-bit linear congruential sequence in [0, 1).
  function fgLcg(seed) {
    let s = num(seed) >>> 0;
    return () => {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      return s / 4294967296;
    };
  }

  // A burst of `n` particles from (x, y); `rnd` gives [0, 1).
  const FG_PARTICLE_COLOURS = ['#FFE27A', '#FFFFFF', '#9BE7FF', '#FFB3C7', '#B8F28A'];
  function fgBurst(x, y, n = 18, rnd = Math.random) {
    const out = [];
    for (let i = 0; i < n; i++) {
      const a = (Math.PI * 2 * i) / n + rnd() * 0.4;
      const v = 2.2 + rnd() * 4.5;
      out.push({ x, y, vx: Math.cos(a) * v, vy: Math.sin(a) * v - 1.5, life: 1, colour: FG_PARTICLE_COLOURS[i % 5], size: i % 3 === 0 ? 3 : 2 });
    }
    return out;
  }

  // One animation step of the particles.
  function fgStepParticles(parts) {
    const out = [];
    for (const p of list(parts)) {
      const q = { x: p.x + p.vx, y: p.y + p.vy, vx: p.vx, vy: p.vy + 0.22, life: p.life - 0.08, colour: p.colour, size: p.size };
      if (q.life > 0) out.push(q);
    }
    return out;
  }

  // A sprite as SVG markup at `size` px; `grey` draws it washed out.
  const fgSpriteCache = new Map();
  function fgSpriteSvg(key, size = 24, grey = false) {
    const sp = FG_SPECIES_BY_KEY[str(key)] || FG_SPECIES_BY_KEY.ladybug;
    const ck = sp.key;
    if (!fgSpriteCache.has(ck)) {
      let body = '';
      for (const [letter, colour] of Object.entries(sp.palette)) {
        let d = '';
        sp.rows.forEach((row, y) => {
          for (let x = 0; x < row.length; x++) {
            if (row[x] !== letter) continue;
            let e = x;
            while (e < row.length && row[e] === letter) e++;
            d += `M${x} ${y}h${e - x}v1h${x - e}z`;
            x = e - 1;
          }
        });
        if (d) body += `<path fill="${colour}" d="${d}"/>`;
      }
      fgSpriteCache.set(ck, body);
    }
    const n = Math.max(1, Math.round(num(size)) || 24);
    return raw(`<svg class="fg-sprite${grey ? ' is-grey' : ''}" viewBox="0 0 16 16" width="${n}" height="${n}" shape-rendering="crispEdges" aria-hidden="true" focusable="false">${fgSpriteCache.get(ck)}</svg>`);
  }

  // ---------- board rules ----------

  const BOARD_STAGES = [
    { key: 'starting', label: '刚起步', pct: 20, desc: '刚理出头绪，还在搭架子或找资料' },
    { key: 'halfway', label: '雏形已通', pct: 55, desc: '主干跑通了，正在定关键方案和体验' },
    { key: 'finishing', label: '快收尾了', pct: 85, desc: '主体做完了，就差细节或最后验收' },
    { key: 'done', label: '已收官', pct: 100, desc: '收进已收官，不再出现在这周的事里' },
  ];
  const BOARD_POSTURES = [
    { key: 'exploring', short: '想方向', label: '还在想方向', cue: '先给方案对比和盲区提醒，不急着大改代码' },
    { key: 'building', short: '闷头干', label: '正在闷头推进', cue: '少发散，按定好的方案推进，每一步都实际跑一遍' },
    { key: 'polishing', short: '收口打磨', label: '收口打磨中', cue: '只修细节和验收，别顺手加需求或大改' },
    { key: 'stuck', short: '破局', label: '卡住了，帮我破局', cue: '先别打补丁，只读排查前提，给最小的破局选项' },
  ];
  const BOARD_ENERGIES = [
    { key: 'main', short: '主菜', desc: '眼下最重要的事，最多挑 3 件' },
    { key: 'side', short: '顺手', desc: '顺手做，做没做完都不要紧' },
    { key: 'fridge', short: '搁置', desc: '先放着，不占今天的注意力' },
  ];
  const BOARD_MAIN_CAP = 3;
  const BOARD_IDLE_FRIDGE = 4;
  const settingsOf = (t) => (t && t.settings && typeof t.settings === 'object' ? t.settings : {});

  function boardDuration(minutes) {
    const m = Math.max(0, Math.round(num(minutes)));
    if (m < 60) return `${m} 分钟`;
    const h = m / 60;
    return `${h >= 10 ? Math.round(h) : fmt1(h)} 小时`;
  }

  function boardSuggest(task) {
    const t = task || {};
    const out = {};
    if (t.ai_status === 'done') out.stage = { key: 'done', reason: 'AI 整理时标成了做完' };
    const idle = t.idle_days;
    if (idle === null || idle === undefined || !Number.isFinite(Number(idle))) out.energy = { key: 'fridge', reason: '最近没动' };
    else if (Number(idle) >= BOARD_IDLE_FRIDGE) out.energy = { key: 'fridge', reason: `${Number(idle)} 天没动了` };
    else out.energy = { key: 'side', reason: `这周你在场约 ${boardDuration(t.you_week_min)}` };
    const lj = list(t.last_judged);
    if (lj.length >= 2 && normalizeVerdict(lj[0]) === 'failed' && normalizeVerdict(lj[1]) === 'failed') {
      out.posture = { key: 'stuck', reason: '最近两个判过的会话都翻车了' };
    }
    return out;
  }

  function boardConflictSig(task, suggestion) {
    const s = settingsOf(task);
    const sug = suggestion || boardSuggest(task);
    const entries = [];
    for (const f of ['stage', 'posture']) {
      if (s[f] && sug[f] && sug[f].key !== s[f]) entries.push(`${f}:${sug[f].key}`);
    }
    return entries.sort().join('|');
  }

  function boardAsk(task, suggestion) {
    const s = settingsOf(task);
    if (s.energy !== 'main' || s.stage === 'done') return false;
    if (!s.stage || !s.posture) return true;
    const sig = boardConflictSig(task, suggestion);
    return sig !== '' && sig !== str(s.ack_sig);
  }

  const byPresence = (a, b) => nonNeg(b && b.you_week_min) - nonNeg(a && a.you_week_min);

  function boardGroups(tasks) {
    const order = ['main', 'side', 'fridge', 'done'];
    const groups = { main: [], side: [], fridge: [], done: [] };
    for (const t of list(tasks)) {
      const s = settingsOf(t);
      let key;
      if (s.stage === 'done') key = 'done';
      else if (s.energy && hasOwn(groups, s.energy) && s.energy !== 'done') key = s.energy;
      else key = boardSuggest(t).energy.key;
      groups[key].push(t);
    }
    return order.filter((k) => groups[k].length).map((k) => ({ key: k, tasks: groups[k].slice().sort(byPresence) }));
  }

  function boardPickList(tasks) {
    return list(tasks).filter((t) => settingsOf(t).stage !== 'done').sort(byPresence);
  }

  function boardDeck(tasks, pickDue) {
    const pickList = boardPickList(tasks);
    const deck = [];
    if (pickDue && pickList.length) deck.push({ kind: 'pick' });
    for (const t of pickList) if (boardAsk(t)) deck.push({ kind: 'align', task_id: t.task_id });
    for (const t of pickList) {
      list(t.review && t.review.cards).forEach((c, i) => {
        if (!(c && c.saved)) deck.push({ kind: 'lesson', task_id: t.task_id, index: i });
      });
    }
    return deck;
  }

  function boardPickWrites(tasks, pickedIds) {
    const picked = new Set(list(pickedIds));
    const out = [];
    for (const t of list(tasks)) {
      const cur = str(settingsOf(t).energy);
      let next = cur;
      if (picked.has(t.task_id)) next = 'main';
      else if (cur === 'main') next = '';
      if (next !== cur) out.push({ task_id: t.task_id, energy: next });
    }
    return out;
  }

  function parseDayKey(key) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(str(key));
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12, 0, 0, 0) : null;
  }

  function boardShiftDay(dayKey, n) {
    const d = parseDayKey(dayKey);
    if (!d) return str(dayKey);
    d.setDate(d.getDate() + Math.trunc(num(n)));
    return farmDayKey(d.getTime());
  }

  function boardDayWord(date, today) {
    if (date === today) return '今天';
    if (date === boardShiftDay(today, -1)) return '昨天';
    const d = parseDayKey(date);
    return d ? '周' + '日一二三四五六'[d.getDay()] : '';
  }

  function boardStrip(task, today, n = 14) {
    const byDay = new Map(list(task && task.days).map((d) => [d.date, d]));
    const cells = [];
    for (let i = n - 1; i >= 0; i--) {
      const date = boardShiftDay(today, -i);
      const d = byDay.get(date);
      if (!d) { cells.push({ date, quality: 'none', label: '没动', msgs: 0 }); continue; }
      const msgs = nonNeg(d.msgs);
      if (msgs < 10) { cells.push({ date, quality: 'few', label: '句少不判', msgs }); continue; }
      const q = taskQualityLabel(msgs, d.corr, d.intr);
      cells.push({ date, quality: q.key, label: q.label, msgs });
    }
    return cells;
  }

  function boardDayEntries(days) {
    const ds = list(days);
    const lastDay = new Map();
    ds.forEach((d, i) => list(d.sessions).forEach((s) => lastDay.set(s.session_id, i)));
    const out = [];
    ds.forEach((d, i) => {
      const ended = [];
      let carried = 0;
      for (const s of list(d.sessions)) {
        if (lastDay.get(s.session_id) === i) ended.push(s);
        else carried += 1;
      }
      out.push({ date: d.date, ended, carried });
    });
    return out.reverse();
  }

  function boardHandoff(task, organizedDay) {
    const t = task || {};
    const s = settingsOf(t);
    const lines = [`# 交接本：${str(t.title)}`];
    const stage = BOARD_STAGES.find((x) => x.key === s.stage);
    const posture = BOARD_POSTURES.find((x) => x.key === s.posture);
    if (stage) lines.push(`做到哪了：${stage.label}`);
    if (posture) lines.push(`现在：${posture.label}。请${posture.cue}。`);
    if (s.stage !== 'done') {
      if (s.energy === 'main') lines.push(`这是我眼下最重要的 ${BOARD_MAIN_CAP} 件事之一。`);
      else if (s.energy === 'side') lines.push('这件事是顺手做的：别扩大范围。');
      else if (s.energy === 'fridge') lines.push('这件事先放着：别主动扩大范围，只做我明说的。');
    }
    const facts = [];
    if (str(t.summary)) facts.push(`现在到哪了${organizedDay ? `（${organizedDay} 整理）` : ''}：${t.summary}`);
    if (str(t.latest_deliverable)) facts.push(`最近交付：${t.latest_deliverable}`);
    if (facts.length) lines.push('', ...facts);
    const said = [];
    for (const d of list(t.days)) for (const ss of list(d.sessions)) if (str(ss.last_line)) said.push(`- ${str(d.date).slice(5)}：${ss.last_line}`);
    if (said.length) lines.push('', '## 最近 Agent 交代的', ...said.slice(-2).reverse());
    const lessons = list(t.lessons);
    if (lessons.length) {
      lines.push('', '## 这件事的经验');
      for (const l of lessons) lines.push(`- ${str(l.title)}：${str(l.do_this)}${str(l.avoid) ? `（别这样：${l.avoid}）` : ''}`);
    }
    const folders = list(t.folders).map(str).filter(Boolean);
    if (folders.length) lines.push('', '常在这些目录：' + folders.join('、'));
    return lines.join('\n');
  }

  // ---------- workshop rules ----------

  const WORKSHOP_W = 345;
  const WORKSHOP_H = 397;
  const WORKSHOP_MARGIN = 20;
  const workshopField = { w: WORKSHOP_W, h: WORKSHOP_H, margin: WORKSHOP_MARGIN };

  function workshopStatus(session) {
    const s = session || {};
    if (s.status === 'idle' && s.phase === 'finished') return 'done';
    if (s.status === 'idle' && s.phase === 'stopped') return 'stopped';
    return str(s.status);
  }

  const WORKSHOP_VAGUE = ['已收到任务', '继续处理', '更新任务计划'];
  function workshopActivity(session, connected) {
    if (!connected) return { active: false, label: '连接中断，等待更新' };
    const s = session || {};
    const active = s.status === 'working';
    let label = str(s.summary).trim();
    if (active && (!label || WORKSHOP_VAGUE.includes(label))) label = str(s.todo_step).trim() || '正在处理';
    if (label.startsWith('跑 ') || label.startsWith('执行终端命令')) label = '正在运行命令';
    else if (label.startsWith('修改代码文件')) label = '正在修改代码';
    else if (label.startsWith('读 ')) label = '正在读取 ' + label.slice(2);
    else if (label.startsWith('改 ')) label = '正在修改 ' + label.slice(2);
    else if (label.startsWith('搜 ')) label = '正在搜索 ' + label.slice(2);
    return { active, label: label || '最近动作' };
  }

  function workshopPlan(session) {
    const s = session || {};
    const total = s.todo_total;
    const done = s.todo_done;
    if (!Number.isInteger(total) || total <= 0 || !Number.isInteger(done) || done < 0 || done > total) return null;
    return { done, total };
  }

  function span(label, start, end) {
    if (!(start > 0) || start > end) return '';
    const secs = Math.floor((end - start) / 1000);
    return label + (secs < 1 ? '不到 1 秒' : fmtSecs(secs));
  }

  function workshopTiming(session, connected, now = Date.now()) {
    const s = session || {};
    const st = workshopStatus(s);
    const turn = num(s.turn_started_ms);
    const since = num(s.status_since_ms);
    const upd = num(s.updated_at_ms);
    if (connected && st === 'working') return turn > 0 ? span('本轮 ', turn, now) : span('已工作至少 ', since, now);
    if (connected && st === 'needs_input') return span('已等 ', since, now);
    if ((st === 'done' || st === 'stopped') && turn > 0 && turn < upd) return span('用时 ', turn, upd);
    return upd > 0 ? fmtRelativeMins(upd, now) + '更新' : '';
  }

  function workshopLayout(w, h, dpr) {
    const W = nonNeg(w);
    const H = nonNeg(h);
    const r = Math.max(1, num(dpr) || 1);
    const scale = Math.max(W / WORKSHOP_W, H / WORKSHOP_H);
    const unit = Math.max(1, Math.floor(Math.min(W / WORKSHOP_W, H / WORKSHOP_H) * r)) / r;
    return { scale, width: WORKSHOP_W * scale, height: WORKSHOP_H * scale, unit };
  }

  function workshopEdge(x, group, groups, locked = false) {
    const lo = WORKSHOP_MARGIN;
    const hi = WORKSHOP_W - WORKSHOP_MARGIN;
    const g = Math.trunc(num(group));
    const n = Math.trunc(num(groups));
    if (!locked && x <= lo && g > 0) return { x: hi, group: g - 1 };
    if (!locked && x >= hi && g < n - 1) return { x: lo, group: g + 1 };
    return { x: Math.min(hi, Math.max(lo, num(x))), group: g };
  }

  function workshopMerge(older, newer) {
    const out = [];
    const at = new Map();
    for (const row of [...list(older), ...list(newer)]) {
      const k = row && row.message_key;
      if (at.has(k)) out[at.get(k)] = row;
      else { at.set(k, out.length); out.push(row); }
    }
    return out;
  }

  function workshopCanNudge(session, turn) {
    const s = session || {};
    return s.status === 'working' && num(s.turn_started_ms) === num(turn) && str(s.summary) !== '快完成了…';
  }

  function workshopDraft(session) {
    const s = session || {};
    if (str(s.todo_step).trim()) return '先简单说一下手上这一步做到了哪里、还差什么，再接着完成原任务。';
    if (s.phase === 'editing') return '这次改动进展如何？请说一下已经改了什么、接下来怎么验证，然后继续。';
    if (s.phase === 'testing') return '刚才的运行结果怎么样？有失败先说第一个卡点和下一步，再继续验证。';
    return '现在进展如何？请用两句话说清楚已确认的事实和下一步，接着做原任务。';
  }

  // Inline Markdown of an assistant line: code spans apart, the rest escaped
  // before any transform, then bold, italics, and links and images as plain
  // text with their address in full-width parentheses, never clickable.
  function inlineMd(text) {
    const parts = str(text).split(/(`[^`]*`)/);
    return parts.map((p) => {
      if (p.length >= 2 && p.startsWith('`') && p.endsWith('`')) return `<code>${escHtml(p.slice(1, -1))}</code>`;
      // Escaped first: the transforms below only ever see inert text.
      let t = escHtml(p);
      t = t.replace(/!?\[([^\]]*)\]\(((?:[^()\s]|\([^()\s]*\))*)[^)]*\)/g, (m, label, url) => `${label}（${url}）`);
      t = t.replace(/\*\*([^*]+)\*\*|__([^_]+)__/g, (m, a, b) => `<strong>${a || b}</strong>`);
      t = t.replace(/\*([^*\s][^*]*)\*/g, '<em>$1</em>');
      return t;
    }).join('');
  }

  function workshopText(message) {
    const m = message || {};
    if (m.role !== 'assistant') return escHtml(m.text);
    const lines = str(m.text).replace(/\r\n?/g, '\n').split('\n');
    const out = [];
    let para = [];
    const flush = () => { if (para.length) { out.push(`<p>${para.map(inlineMd).join('<br>')}</p>`); para = []; } };
    const isSep = (l) => /\|/.test(l) && l.replace(/^\s*\|/, '').replace(/\|\s*$/, '').split('|').every((c) => /^\s*:?-{3,}:?\s*$/.test(c));
    const cells = (l) => l.trim().replace(/^\|/, '').replace(/\|$/, '').split('|').map((c) => c.trim());
    const listRe = /^\s*(?:([-+*•])|(\d{1,9})[.)])\s+(.*)$/;
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      const fence = /^\s*(`{3,}|~{3,})/.exec(line);
      if (fence) {
        flush();
        const body = [];
        i++;
        while (i < lines.length && !lines[i].trimStart().startsWith(fence[1])) body.push(lines[i++]);
        out.push(`<pre><code>${escHtml(body.join('\n'))}</code></pre>`);
        continue;
      }
      const h = /^\s*(#{1,6})\s+(.*)$/.exec(line);
      if (h) { flush(); const lv = Math.min(6, h[1].length + 2); out.push(`<h${lv}>${inlineMd(h[2])}</h${lv}>`); continue; }
      if (line.includes('|') && i + 1 < lines.length && isSep(lines[i + 1])) {
        flush();
        let t = `<div class="wk-table"><table><thead><tr>${cells(line).map((c) => `<th>${inlineMd(c)}</th>`).join('')}</tr></thead><tbody>`;
        i += 2;
        while (i < lines.length && lines[i].includes('|')) { t += `<tr>${cells(lines[i]).map((c) => `<td>${inlineMd(c)}</td>`).join('')}</tr>`; i++; }
        i--;
        out.push(t + '</tbody></table></div>');
        continue;
      }
      const li = listRe.exec(line);
      if (li) {
        flush();
        const ordered = !!li[2];
        const items = [];
        const first = ordered ? Number(li[2]) : 1;
        while (i < lines.length) {
          const x = listRe.exec(lines[i]);
          if (!x || !!x[2] !== ordered) break;
          items.push(`<li>${inlineMd(x[3])}</li>`);
          i++;
        }
        i--;
        out.push(ordered ? `<ol${first !== 1 ? ` start="${first}"` : ''}>${items.join('')}</ol>` : `<ul>${items.join('')}</ul>`);
        continue;
      }
      if (/^\s*>/.test(line)) { flush(); out.push(`<blockquote>${inlineMd(line.replace(/^\s*>\s?/, ''))}</blockquote>`); continue; }
      if (/^\s*(-{3,}|\*{3,})\s*$/.test(line)) { flush(); out.push('<hr>'); continue; }
      if (!line.trim()) { flush(); continue; }
      para.push(line);
    }
    flush();
    return out.join('');
  }

  // ---------- farm rules ----------

  const FARM_OUTCOME = { smooth: 's', recovered: 'r', ongoing: 'o', failed: 'f' };
  const FARM_METRIC = { t: '句数', act: '时长', k: 'Token' };
  const FARM_DAY_MS = 86400000;
  const FARM_ROUND = 3;
  const FARM_WALK = { PW: 0.875, PH: 1.75, BED: 0.25, SX: 1.75, SZ: 3, MX: 1.1, MZ: 1.3, MASCOT: 1.25 };
  const FIRST_WEEK_TITLES = ['开荒', '这一周', '你怎么跟 AI 说话', '一条坎坷，一条较顺', '一件一件的事', '草丛里有动静', '第一周'];

  function farmDayKey(ms) {
    const d = new Date(num(ms));
    return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
  }

  function localMidnight(ms) {
    const d = new Date(num(ms));
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  }

  function farmWindowStart(now, days) {
    const d = num(days);
    return d > 1 ? num(now) - d * FARM_DAY_MS : localMidnight(now);
  }

  function normalizeFarmSession(row) {
    const r = row || {};
    const src = r.verdict_source === 'human' || r.verdict_source === 'llm' ? r.verdict_source : 'rule';
    const score = r.ai_score === undefined || r.ai_score === null || !Number.isFinite(Number(r.ai_score)) ? null : Number(r.ai_score);
    return {
      id: str(r.session_id),
      agent: str(r.agent_id),
      endedAt: nonNeg(r.ended_at_ms),
      act: nonNeg(r.active_secs),
      msgs: nonNeg(r.turns) + nonNeg(r.queued),
      queued: nonNeg(r.queued),
      esc: nonNeg(r.interrupts),
      corr: nonNeg(r.corrections),
      tokens: nonNeg(r.tokens),
      goal: str(r.goal),
      last: str(r.deliverable),
      folderId: str(r.folder_id),
      folderName: str(r.folder_name),
      taskId: str(r.task_id),
      outcome: hasOwn(FARM_OUTCOME, r.verdict) ? FARM_OUTCOME[r.verdict] : 'u',
      source: src,
      reason: str(r.verdict_reason),
      score,
      quote: str(r.ai_quote),
      event: str(r.ai_event),
    };
  }

  const metricOf = (p, metric) => (metric === 'act' ? nonNeg(p.act) : metric === 'k' ? nonNeg(p.tokens) : nonNeg(p.msgs));

  function farmCuts(sessions, metric) {
    const v = list(sessions).map((s) => metricOf(s, metric)).sort((a, b) => a - b);
    if (!v.length) return [];
    return [0.2, 0.4, 0.6, 0.8].map((p) => v[Math.floor(v.length * p)]);
  }

  function farmStage(session, metric, cuts) {
    const v = metricOf(session || {}, metric);
    return list(cuts).filter((c) => v >= c).length;
  }

  function farmTally(sessions) {
    const t = { s: 0, r: 0, o: 0, f: 0, u: 0 };
    for (const s of list(sessions)) t[hasOwn(t, s.outcome) ? s.outcome : 'u'] += 1;
    return t;
  }

  function farmRate(tally) {
    const t = tally || {};
    const judged = nonNeg(t.s) + nonNeg(t.r) + nonNeg(t.f);
    if (!judged) return null;
    return { pct: Math.round(((nonNeg(t.s) + nonNeg(t.r)) / judged) * 100), judged };
  }

  function farmQuality(sessions) {
    let m = 0, c = 0, e = 0;
    for (const s of list(sessions)) { m += nonNeg(s.msgs); c += nonNeg(s.corr); e += nonNeg(s.esc); }
    return taskQualityLabel(m, c, e);
  }

  function farmGoodVerdict(plant) {
    const p = plant || {};
    return nonNeg(p.corr) > 0 || nonNeg(p.esc) > 0 ? 'recovered' : 'smooth';
  }

  function farmLiveMarks(sessions) {
    const out = {};
    for (const s of list(sessions)) {
      if (!s) continue;
      if (s.status === 'working') out[s.session_id] = 'run';
      else if (s.status === 'needs_input') out[s.session_id] = 'wait';
      else if (s.status === 'done' && s.unread) out[s.session_id] = 'done';
    }
    return out;
  }

  function farmJudgeIds(plants, max = 40) {
    return list(plants).filter((p) => p.source === 'rule').sort((a, b) => nonNeg(b.endedAt) - nonNeg(a.endedAt)).slice(0, max).map((p) => p.id);
  }

  function farmJudgeSummary(verdicts) {
    const n = { ok: 0, on: 0, bad: 0, unk: 0 };
    for (const v of list(verdicts)) {
      const l = v && v.label;
      if (l === 'smooth' || l === 'recovered') n.ok++;
      else if (l === 'ongoing') n.on++;
      else if (l === 'failed') n.bad++;
      else n.unk++;
    }
    return [['成了', n.ok], ['还在做', n.on], ['翻车', n.bad], ['说不准', n.unk]].filter(([, c]) => c > 0).map(([w, c]) => `${w} ${c}`).join(' · ');
  }

  function farmHarvestList(plants, now) {
    const start = localMidnight(num(now)) ;
    const y = new Date(start);
    y.setDate(y.getDate() - 1);
    const since = y.getTime();
    return list(plants).filter((p) => nonNeg(p.endedAt) >= since && nonNeg(p.msgs) >= 3);
  }

  function farmHarvestRound(plants, now, options) {
    const o = options || {};
    const main = new Set(list(o.mainTaskIds));
    const skipped = o.skipped instanceof Set ? o.skipped : new Set(list(o.skipped));
    const rank = (p) => (skipped.has(p.id) ? 2 : 0) + (main.has(p.taskId) ? 0 : 1);
    return farmHarvestList(plants, now)
      .filter((p) => p.source !== 'human')
      .map((p, i) => ({ p, i, r: rank(p), m: metricOf(p, o.metric) }))
      .sort((a, b) => a.r - b.r || b.m - a.m || a.i - b.i)
      .slice(0, FARM_ROUND)
      .map((x) => x.p.id);
  }

  function farmStreak(judgedAtMs, now) {
    const days = new Set(list(judgedAtMs).map(farmDayKey));
    const today = farmDayKey(now);
    const includesToday = days.has(today);
    let key = includesToday ? today : boardShiftDay(today, -1);
    let count = 0;
    while (days.has(key)) { count++; key = boardShiftDay(key, -1); }
    return { count, today: includesToday };
  }

  function farmPlots(plants, tasks, mode, metric) {
    const byMetric = (a, b) => metricOf(b, metric) - metricOf(a, metric);
    const fields = [];
    if (mode === 'folder') {
      const map = new Map();
      for (const p of list(plants)) {
        const key = 'f:' + p.folderId;
        if (!map.has(key)) map.set(key, { key, name: p.folderName || '（没有文件夹）', plants: [] });
        map.get(key).plants.push(p);
      }
      let all = [...map.values()].sort((a, b) => b.plants.length - a.plants.length);
      if (all.length > 16) {
        const rest = all.slice(15);
        all = all.slice(0, 15);
        all.push({ key: 'f-other', name: `其他 ${rest.length} 个文件夹`, plants: rest.flatMap((f) => f.plants) });
      }
      fields.push(...all);
    } else {
      const map = new Map();
      for (const t of list(tasks)) map.set(t.task_id, { key: 't:' + t.task_id, name: str(t.title), plants: [] });
      const rest = { key: 't-rest', name: '没归进任务', plants: [] };
      for (const p of list(plants)) (map.get(p.taskId) || rest).plants.push(p);
      fields.push(...map.values(), rest);
    }
    return fields
      .filter((f) => f.plants.length)
      .map((f, i) => ({ f, i }))
      .sort((a, b) => b.f.plants.length - a.f.plants.length || a.i - b.i)
      .map(({ f }) => Object.assign(f, { plants: f.plants.slice().sort(byMetric) }));
  }

  function firstWeekDay(startMs, now) {
    if (!(num(startMs) > 0)) return 0;
    const noon = (ms) => { const d = new Date(num(ms)); d.setHours(12, 0, 0, 0); return d.getTime(); };
    return Math.max(1, Math.round((noon(now) - noon(startMs)) / FARM_DAY_MS) + 1);
  }

  // The first-week record that makes today day `day` (8 for "after").
  function firstWeekJump(day, now) {
    const d = Math.min(8, Math.max(1, Math.trunc(num(day)) || 1));
    return { start_ms: num(now) - (d - 1) * FARM_DAY_MS, read: [d] };
  }

  // The read list after opening day `day`: days up to 7 stay, of later days
  // only the newest, so the list never grows past eight entries.
  function firstWeekRead(read, day) {
    const d = Math.trunc(num(day));
    const all = [...new Set(list(read).map((x) => Math.trunc(num(x))).filter((x) => x >= 1).concat(d >= 1 ? [d] : []))];
    const early = all.filter((x) => x <= 7).sort((a, b) => a - b);
    const late = all.filter((x) => x > 7);
    return late.length ? early.concat([Math.max(...late)]) : early;
  }

  // What the first run found: the window that holds plants (7 days, else 30,
  // else 7), its plants and the plants per agent, most first.
  function welcomeFound(plants, now) {
    const ps = list(plants);
    const inWin = (days) => ps.filter((p) => nonNeg(p.endedAt) >= farmWindowStart(now, days));
    let win = 7;
    if (!inWin(7).length && inWin(30).length) win = 30;
    const shown = inWin(win);
    const counts = new Map();
    for (const p of shown) counts.set(p.agent, (counts.get(p.agent) || 0) + 1);
    const agents = [...counts].map(([agent, n]) => ({ agent, n })).sort((a, b) => b.n - a.n || (a.agent < b.agent ? -1 : a.agent > b.agent ? 1 : 0));
    return { win, plants: shown, agents };
  }


  function farmWhen(startMs, endMs) {
    const e = new Date(num(endMs));
    const date = (d) => `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
    const time = (d) => `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
    const st = num(startMs);
    if (!(st > 0) || st > num(endMs)) return `${date(e)} ${time(e)} 结束`;
    const sd = new Date(st);
    if (farmDayKey(st) === farmDayKey(num(endMs))) return `${date(sd)} ${time(sd)}–${time(e)}`;
    return `${date(sd)} 开始，${date(e)} ${time(e)} 结束`;
  }

  // A pin's moment: the strip record names it in `moment_kind` and gives its
  // strip letter in `kind` ("I" an interruption, "C" a correction).
  const pinMoment = (p) => str(p && (p.moment_kind || p.kind));
  const isInterruptPin = (p) => /^(interrupt|intr|esc)/.test(pinMoment(p)) || str(p && p.kind) === 'I';
  const isCorrectionPin = (p) => /^(correction|corr)/.test(pinMoment(p)) || str(p && p.kind) === 'C';

  function farmSpillItems(strip, files, max = 5) {
    let lines = list(strip && strip.pins).filter((p) => p && !isInterruptPin(p) && str(p.quote).trim());
    if (lines.length > 3) {
      const first = lines[0];
      const turn = lines.slice(1).find(isCorrectionPin) || lines[1];
      const last = lines[lines.length - 1];
      lines = [first, turn, last].filter((p, i, a) => a.indexOf(p) === i);
    }
    const items = lines.map((p) => ({ kind: 'line', text: str(p.quote), tip: str(p.label), event_id: p.event_id ?? null }));
    for (const f of list(files)) {
      const full = str(f && f.path);
      const segs = full.split(/[\\/]/).filter(Boolean);
      items.push({ kind: 'file', text: segs.length ? segs[segs.length - 1] : full, tip: full, event_id: f && f.event_id !== undefined ? f.event_id : null });
    }
    return items.slice(0, Math.max(0, max));
  }

  function farmArrange(plants, tasks, places, live) {
    const taskList = list(tasks).slice();
    const known = new Set(taskList.map((t) => t.task_id));
    const liveSet = live instanceof Set ? live : new Set(Array.isArray(live) ? live : Object.keys(live || {}));
    const pl = places && typeof places === 'object' ? places : {};
    const visible = [], hidden = [], loose = [], moved = [];
    for (const raw of list(plants)) {
      // A spread copy: thousands of plants, and much faster than Object.assign.
      const p = { ...raw };
      if (p.fromTask !== undefined) { p.taskId = p.fromTask; delete p.fromTask; }
      const place = hasOwn(pl, p.id) ? pl[p.id] : null;
      if (place === 'hide' && !liveSet.has(p.id)) { hidden.push(p); continue; }
      let target = null;
      if (place && typeof place === 'object' && typeof place.bed === 'string' && place.bed) {
        target = 'bed:' + place.bed;
        if (!known.has(target)) { known.add(target); taskList.push({ task_id: target, title: place.bed, manual: true }); }
      } else if (place && typeof place === 'object' && typeof place.task === 'string' && known.has(place.task)) {
        target = place.task;
      }
      if (target !== null && target !== p.taskId) { p.fromTask = p.taskId; p.taskId = target; moved.push(p); }
      if (!p.taskId && !liveSet.has(p.id)) loose.push(p);
      visible.push(p);
    }
    return { plants: visible, hidden, loose, moved, tasks: taskList };
  }

  function farmCalendar(plants, judgedAtMs, now, untilWeekEnd) {
    const today = new Date(num(now));
    const y = today.getFullYear();
    const m = today.getMonth();
    const daysIn = new Date(y, m + 1, 0).getDate();
    const lead = (new Date(y, m, 1).getDay() + 6) % 7;
    const counts = new Map();
    for (const p of list(plants)) { const k = farmDayKey(p.endedAt); counts.set(k, (counts.get(k) || 0) + 1); }
    const judged = new Set(list(judgedAtMs).map(farmDayKey));
    const todayKey = farmDayKey(num(now));
    let last = daysIn;
    if (untilWeekEnd) last = Math.min(daysIn, today.getDate() + (6 - ((today.getDay() + 6) % 7)));
    const cells = [];
    for (let d = 1; d <= last; d++) {
      const key = `${y}-${pad2(m + 1)}-${pad2(d)}`;
      const future = d > today.getDate();
      const n = future ? 0 : counts.get(key) || 0;
      const shade = n === 0 ? 0 : n <= 5 ? 1 : n <= 10 ? 2 : n <= 20 ? 3 : 4;
      cells.push({ day: d, key, count: n, shade, future, today: key === todayKey, harvested: judged.has(key) });
    }
    return { month: m + 1, lead, cells };
  }

  function farmWalkField(n) {
    const { SX, SZ, MX, MZ } = FARM_WALK;
    const count = Math.max(0, Math.trunc(num(n)));
    const R = Math.max(1, Math.round(Math.sqrt((count * SX) / SZ)));
    const C = Math.max(1, Math.ceil(count / R));
    const plants = [];
    const rows = [];
    let k = 0;
    for (let i = 0; i < R; i++) {
      const z = ((R - 1) / 2 - i) * SZ;
      rows.push(z);
      const inRow = i < R - 1 ? C : count - C * (R - 1);
      const offset = i < R - 1 ? 0 : Math.floor((C - inRow) / 2);
      for (let j = 0; j < inRow; j++) plants.push({ k: k++, x: (offset + j - (C - 1) / 2) * SX, z });
    }
    const hx = ((C - 1) / 2) * SX + MX;
    const hz = ((R - 1) / 2) * SZ + MZ;
    return { plants, rows, cols: C, box: { x0: -hx, x1: hx, z0: -hz, z1: hz }, SX, SZ };
  }

  function farmWalkProject(camera, x, y, z) {
    const c = camera || {};
    const dx = num(x) - num(c.x);
    const dz = num(z) - num(c.z);
    const s = Math.sin(num(c.yaw));
    const co = Math.cos(num(c.yaw));
    const d = dx * s + dz * co;
    return { sx: num(c.cx) + ((dx * co - dz * s) * num(c.F)) / d, sy: num(c.hY) + ((num(c.h) - num(y)) * num(c.F)) / d, d };
  }

  function farmWalkMove(position, dx, dz, plants, box, r = 0.22) {
    let x = num(position && position.x) + num(dx);
    let z = num(position && position.z) + num(dz);
    const min = r + 0.28;
    for (const p of list(plants)) {
      const ox = x - p.x;
      const oz = z - p.z;
      const dist = Math.hypot(ox, oz);
      if (dist >= min) continue;
      if (dist === 0) { z = p.z - min; continue; }
      x = p.x + (ox / dist) * min;
      z = p.z + (oz / dist) * min;
    }
    if (box) {
      x = Math.min(box.x1, Math.max(box.x0, x));
      z = Math.min(box.z1, Math.max(box.z0, z));
    }
    return { x, z };
  }

  function farmWalkAhead(position, yaw, plants, near, far, cone = 0.32) {
    const s = Math.sin(num(yaw));
    const c = Math.cos(num(yaw));
    let best = -1;
    let bestD = Infinity;
    list(plants).forEach((p, i) => {
      const dx = p.x - num(position && position.x);
      const dz = p.z - num(position && position.z);
      const d = dx * s + dz * c;
      const side = dx * c - dz * s;
      if (d > near && d < far && Math.abs(side) < cone * d && d < bestD) { bestD = d; best = i; }
    });
    return best;
  }


  // The seed of a field's props: a 32-bit FNV-1a hash of its key, so the
  // same field always looks the same.
  function farmFieldSeed(key) {
    let h = 2166136261;
    for (const ch of new TextEncoder().encode(str(key))) {
      h ^= ch;
      h = Math.imul(h, 16777619) >>> 0;
    }
    return h >>> 0;
  }

  // The mascot's way to water plant k from `from`, on the side `side` (±1).
  function farmWalkRoute(from, field, k, side) {
    const plant = list(field && field.plants).find((p) => p.k === k);
    if (!plant) return [];
    const sd = num(side) < 0 ? -1 : 1;
    const spot = { x: plant.x + 0.45 * sd, z: plant.z - 1.05 };
    const fx = num(from && from.x);
    const fz = num(from && from.z);
    if (Math.abs(fz - spot.z) <= 0.05) return [spot];
    const gapX = plant.x + (sd * FARM_WALK.SX) / 2;
    return [{ x: gapX, z: fz }, { x: gapX, z: spot.z }, spot];
  }


  // The overview camera of one field: off its front right, the whole bed in view.
  function farmWalkView(field, W, H, top) {
    const { BED, PH } = FARM_WALK;
    const f = field || farmWalkField(0);
    const box = f.box;
    const w = Math.max(1, num(W));
    const avail = Math.max(1, num(H) - num(top));
    const F = w;
    const yaw = -0.36;
    const tan = Math.min(0.42, (0.35 * avail) / F);
    const hY = num(top) + 0.6 * avail - F * tan;
    const centre = { x: (box.x0 + box.x1) / 2, z: (box.z0 + box.z1) / 2 };
    const cam = (D) => ({ x: centre.x - D * Math.sin(yaw), z: centre.z - D * Math.cos(yaw), h: BED + D * tan, yaw, F, cx: w / 2, hY });
    const corners = [[box.x0, box.z0], [box.x1, box.z0], [box.x0, box.z1], [box.x1, box.z1]];
    const fits = (D) => {
      const c = cam(D);
      const p = corners.map(([x, z]) => farmWalkProject(c, x, 0, z));
      if (p.some((q) => q.d < 0.5)) return false;
      const xs = p.map((q) => q.sx);
      return Math.max(...xs) - Math.min(...xs) < 0.88 * w && Math.max(...p.map((q) => q.sy)) < 0.96 * num(H);
    };
    let lo = 1, hi = 500;
    for (let i = 0; i < 40; i++) { const mid = (lo + hi) / 2; if (fits(mid)) hi = mid; else lo = mid; }
    let D = hi;
    const size = Math.max(28, 0.15 * Math.min(w, avail));
    D = Math.max(D, (PH * F) / size);
    const front = list(f.rows).length ? Math.min(...f.rows) : 0;
    D = Math.min(D, (PH * F) / (0.82 * size) - (front - centre.z) * Math.cos(yaw));
    const c = cam(D);
    const xs = corners.map(([x, z]) => farmWalkProject(c, x, 0, z).sx);
    c.cx += w / 2 - (Math.max(...xs) + Math.min(...xs)) / 2;
    return Object.assign(c, { D });
  }

  // Review-case display fields.
  const ROLE_WORDS = { user: '用户原话', assistant: '助手陈述', tool: '操作', observation: '工具返回', passed: '检查通过', error: '报错' };
  const CLAIM_WORDS = { result: '结果', did_wrong: '走偏', did_well: '做法', rule: '建议' };
  const OUTCOME_WORDS = { success: '已验证', recovered: '已修正', failed: '未通过', unverified: '待验证' };

  function reviewScenario(evidence) {
    const ev = list(evidence);
    const first = ev.find((e) => e && e.role === 'user' && str(e.text).trim());
    if (!first || !(num(first.ts_ms) > 0) || !Array.isArray(first.claims) || first.claims.includes('result')) return '';
    const others = ev.filter((e) => e && e.role !== 'user' && num(e.ts_ms) > 0);
    if (!others.length || !others.every((e) => num(e.ts_ms) > num(first.ts_ms))) return '';
    return str(first.text);
  }

  function reviewFields(raw) {
    const r = raw || {};
    const facts = r.facts && typeof r.facts === 'object' ? r.facts : {};
    const evidence = list(facts.evidence);
    const citations = [];
    const byKey = new Map();
    const keyOf = (e) => `${str(e.session_id)}\u0000${str(e.event_id)}`;
    const citeable = (e) => e && e.event_id !== undefined && e.event_id !== null && str(e.event_id) !== '' && str(e.session_id) !== '';
    for (const e of evidence) {
      if (!citeable(e) || byKey.has(keyOf(e))) continue;
      const claims = list(e.claims).map((c) => CLAIM_WORDS[c]).filter(Boolean).join('、');
      const label = [ROLE_WORDS[e.role] || '', claims].filter(Boolean).join(' · ');
      const c = { session_id: str(e.session_id), event_id: e.event_id, text: str(e.text), label };
      byKey.set(keyOf(e), c);
      citations.push(c);
    }
    const citeWith = (ref, extra) => {
      if (!citeable(ref)) return false;
      let c = byKey.get(keyOf(ref));
      if (!c) return false;
      const parts = c.label.split(/[、·]/).map((x) => x.trim());
      if (!parts.includes(extra)) c.label = c.label ? c.label + '、' + extra : extra;
      return true;
    };
    const evidenceRefs = (item) => list(item && item.evidence).concat(item && item.evidence && !Array.isArray(item.evidence) ? [item.evidence] : []);
    let decision = '';
    if (facts.decision && evidenceRefs(facts.decision).some((ref) => citeWith(ref, '判断依据'))) decision = str(facts.decision.text);
    const openGoals = [];
    for (const g of list(facts.open_goals)) {
      const refs = evidenceRefs(g).filter((ref) => {
        const src = evidence.find((e) => citeable(e) && citeable(ref) && keyOf(e) === keyOf(ref));
        return src && src.role === 'user';
      });
      if (refs.length && refs.some((ref) => citeWith(ref, '待确认'))) openGoals.push(str(g.text));
    }
    let outcome = OUTCOME_WORDS[facts.outcome] || OUTCOME_WORDS.unverified;
    if (openGoals.length && (facts.outcome === 'success' || facts.outcome === 'recovered')) outcome = '局部' + outcome;
    return {
      result: str(facts.result || r.result), scenario: reviewScenario(evidence), did_well: str(r.did_well), did_wrong: str(r.did_wrong),
      evidence_text: str(r.evidence_text), citations, decision, open_goals: openGoals, outcome_label: outcome,
      rule_summary: str(r.rule_summary), target_skill: str(r.target_skill), skill_diff: str(r.skill_diff), playbook_card_id: r.playbook_card_id || null,
    };
  }

  const MEMORY_HEADS = {
    '## User Profile': ['profile', '关于我'], '## User preferences': ['preferences', '协作偏好'],
    '## General Tips': ['tips', '实用经验'], "## What's in Memory": ['work', '记忆碎片'],
  };
  function memorySections(markdown) {
    const out = [];
    let cur = null;
    let title = '';
    let date = '';
    const cite = /^-\s*rollout_summaries\/([^\s/]+)\.md\s*(?:[-—:]\s*)?(.*?)\s*(?:[；;]\s*)?thread_id=(\S+)\s*$/;
    for (const raw of str(markdown).split(/\r?\n/)) {
      const t = raw.trim();
      if (hasOwn(MEMORY_HEADS, t)) { cur = { kind: MEMORY_HEADS[t][0], title: MEMORY_HEADS[t][1], lines: [] }; out.push(cur); title = ''; date = ''; continue; }
      if (!cur || !t) continue;
      const m = cite.exec(t);
      const citation = m && m[1] === m[3] ? { id: m[1], text: m[2].replace(/[；;]\s*$/, '') } : null;
      const text = t.replace(/^(####|###|-|\*)\s*/, '');
      const heading = t.startsWith('###');
      if (cur.kind !== 'work') { cur.lines.push(citation ? { citation } : { text, heading }); continue; }
      if (heading) {
        if (/^\d{4}[-/.]\d{1,2}([-/.]\d{1,2})?$/.test(text)) date = text;
        else { title = text === 'Older Memory Topics' ? '早期记忆' : text; date = ''; }
        continue;
      }
      const indented = /^\s+/.test(raw) && !citation;
      const prev = cur.lines[cur.lines.length - 1];
      if (indented && prev && prev.text !== undefined) { prev.text += '\n' + text; continue; }
      cur.lines.push(citation ? { citation, title, date } : { text, title, date });
    }
    return out.filter((sec) => sec.lines.length);
  }


  // The first-week letters: only counts the page already holds, never AI text.
  function firstWeekLetter(day, s) {
    const d = Math.trunc(num(day));
    if (d < 1) return null;
    const x = s || {};
    const facts = x.facts || {};
    const span = num(x.win) === 1 ? '今天' : `近 ${nonNeg(x.win)} 天`;
    const hours = (h) => (num(h) >= 10 ? String(Math.round(num(h))) : fmt1(h));
    const letter = (o) => Object.assign({ day: d, title: FIRST_WEEK_TITLES[d - 1] || '昨天', facts: [], rows: [], bars: null, legend: false, source: '数出来的', action: null }, o);
    const deck = (label) => (nonNeg(x.harvest) > 0 ? { label, go: 'deck' } : null);
    const bars = list(x.bars);
    const own = () => {
      switch (d) {
        case 1: {
          if (!(nonNeg(x.plants) > 0)) {
            return letter({ rows: [`${WORDS.onMachine}还没找到你和 AI 的会话。`, '用 Claude Code、Codex、Cursor 这些 Agent 干一件事，半小时内这里会长出第一棵苗。'], source: '', action: { label: '现在就读一次', go: 'sync' } });
          }
          const f = [[nonNeg(x.plants), '棵苗', '一棵是一次会话'], [nonNeg(x.fields), '块地', '一块是一件事']];
          if (num(facts.you_h) > 0) f.push([hours(facts.you_h), '小时', `近 ${nonNeg(facts.window_days)} 天你在场`]);
          return letter({ facts: f, legend: true, source: `数出来的 · ${span}`, action: deck('收第一棵') || { label: '点开最高的一棵', go: 'plant:' + str(x.tallest) } });
        }
        case 2: {
          const present = bars.filter((b) => num(b && b.you_h) > 0);
          if (!present.length) return null;
          const busiest = present.reduce((a, b) => (num(b.you_h) > num(a.you_h) ? b : a));
          const big = x.biggest;
          return letter({ bars, rows: [`最忙的是 ${str(busiest.day)}：你在场 ${hours(busiest.you_h)} 小时，AI 干了 ${hours(busiest.ai_h)} 小时`], source: '数出来的 · 近 7 天', action: big ? { label: `走进「${trunc(big.name, 10)}」`, go: 'field:' + str(big.key) } : null });
        }
        case 3: {
          if (!(nonNeg(facts.human_msgs) > 0)) return null;
          const rows = list(x.agents).filter((a) => a && a.sample_sufficient).slice(0, 2).map((a) => `${str(a.label)}：纠偏 ${nonNeg(a.corr_count)} 次 · 打断（Esc）${nonNeg(a.intr_count)} 次`);
          return letter({ facts: [[nonNeg(facts.human_msgs), '句', '你说的'], [nonNeg(facts.queued_msgs), '句', '是插话：Agent 还在干时说的']], rows, source: `数出来的 · 近 ${nonNeg(facts.window_days)} 天`, action: { label: '看体检', go: 'vitals' } });
        }
        case 4: {
          const c = x.contrast;
          if (!c || !c.bad || !c.good) return null;
          const row = (side, fallback) => `${str(side.quality_label) || fallback} · 「${trunc(side.title, 16)}」${nonNeg(side.human_msgs)} 句 · 纠偏 ${nonNeg(side.corr_count)} · 打断（Esc）${nonNeg(side.intr_count)}`;
          return letter({ rows: [row(c.bad, '坎坷'), row(c.good, '较顺')], source: '数出来的 · 挑出来的两次会话', action: { label: '对照着看', go: 'contrast' } });
        }
        case 5: {
          if (!(nonNeg(x.tasks) > 0)) return null;
          const rows = [x.tasksByAi ? 'AI 按内容归的，名字也是它起的。' : '先按文件夹和关键词粗分的，名字是规则起的。'];
          if (nonNeg(x.rest) > 0) rows.push(`还有 ${nonNeg(x.rest)} 棵没归进哪件事。`);
          return letter({ facts: [[nonNeg(x.tasks), '件事', `${span}的会话归成的`]], rows, source: `数出来的 · ${span}`, action: x.ai ? { label: '让 AI 重新归一遍', go: 'organize' } : { label: '去任务页看看', go: 'view:tasks' } });
        }
        case 6: {
          const sp = x.species || {};
          if (!(nonNeg(sp.all) > 0)) return null;
          let row;
          if (nonNeg(sp.pending) > 0) row = `有 ${nonNeg(sp.pending)} 处草丛待定格：点开才知道是哪种小动物，定格的收进图鉴。`;
          else if (x.ai) row = '让 AI 复盘最近的会话，值得记的地方会变成草丛里的动静；去定格，认出来的小动物收进图鉴。';
          else row = '复盘要用 AI：在 设置 › AI 订阅 选一个，它读过最近的会话，值得记的地方会变成草丛里的动静。';
          return letter({ facts: [[`${nonNeg(sp.got)}/${nonNeg(sp.all)}`, '', '图鉴里收到的']], rows: [row], action: { label: '去博物手账', go: 'view:fieldguide' } });
        }
        case 7: {
          const f = [];
          if (nonNeg(x.plants) > 0) f.push([nonNeg(x.plants), '棵苗', `${span}种下的`]);
          if (nonNeg(x.called) > 0) f.push([nonNeg(x.called), '棵', '你亲手收的']);
          if (nonNeg(x.streak) > 0) f.push([nonNeg(x.streak), '天', '连续收成']);
          if (nonNeg(x.level) > 0) f.push([`Lv.${nonNeg(x.level)}`, '', '农场主等级']);
          return letter({ facts: f, rows: ['七天的信到这封为止。以后每天一张昨天的小报。'], action: deck('收今天的') });
        }
        default: return null;
      }
    };
    const mine = d <= 7 ? own() : null;
    if (mine) return mine;
    const y = x.yesterday || {};
    const bar = bars.find((b) => b && y.day && str(b.day).endsWith(str(y.day)) && num(b.you_h) > 0);
    if (!(nonNeg(y.plants) > 0) && !bar) return null;
    return letter({
      title: '昨天',
      facts: nonNeg(y.plants) > 0 ? [[nonNeg(y.plants), '棵苗', '昨天长出来的']] : [],
      rows: bar ? [`你在场 ${hours(bar.you_h)} 小时，AI 干了 ${hours(bar.ai_h)} 小时`] : [],
      source: `数出来的 · ${str(y.day)}`,
      action: deck('收昨天的'),
    });
  }


  // Packs the fields' beds on the screen; see the tests for the invariants.
  function packFit(fields, w, h, u, cap, compact) {
    const cell = 14 * u, pitch = 16 * u, head = 11 * u, border = 2 * u, gap = Math.round(3 * u + 4);
    const order = fields.map((f, i) => ({
      f,
      i,
      n: Math.max(1, Math.min(nonNeg(f.n), cap)),
      labelW: nonNeg(f.labelWidth),
      signH: (num(f.labelHeight) || (compact ? 20 : 22)) + 3,
    })).sort((a, b) => (a.f.pile ? 1 : 0) - (b.f.pile ? 1 : 0) || a.i - b.i);
    const kMax = Math.min(fields.length, Math.floor((w + gap) / (Math.max(72, 3 * cell) + gap)));
    const STAGGER = [16, 0, 29, 7, 21];
    // The shallowest bed there is: one row of plants.
    const lowBed = head + 1 * pitch + 2 * border;
    // A bed standing in `span` columns takes span × (its height + gap) of
    // their total height, k × (h + gap) at most; when the least each field
    // can take is more than that, no placement in k columns exists and the
    // search below would only find so after trying them all.
    const roomFor = (k, stride) => {
      let need = 0;
      for (const { n, labelW, signH } of order) {
        let least = Infinity;
        for (let span = 1; span <= k; span++) {
          // Wider spans only cost more once even a one-row bed does.
          if (span * (signH + lowBed + gap) >= least) break;
          const room = span * stride - gap;
          if (room < labelW) continue;
          const capacity = Math.max(1, Math.floor((room - 2 * border) / cell));
          const rows = Math.ceil(n / Math.min(capacity, Math.ceil(Math.sqrt(3 * n))));
          const bedH = head + rows * pitch + 2 * border;
          if (span < k && bedH > 1.1 * room) continue;
          if (signH + bedH > h) continue;
          least = Math.min(least, span * (signH + bedH + gap));
        }
        if (least === Infinity) return false;
        need += least;
        if (need > k * (h + gap)) return false;
      }
      return true;
    };
    // Every field takes one column's one-row bed at the least: when even
    // that overfills the most columns there can be, no k will do.
    let leastNeed = 0;
    for (const { signH } of order) leastNeed += signH + lowBed + gap;
    if (leastNeed > kMax * (h + gap)) return null;
    let bestLayout = null;
    for (let k = 1; k <= kMax; k++) {
      const stride = (w + gap) / k;
      if (!roomFor(k, stride)) continue;
      const tops = Array.from({ length: k }, (_, c) => (k === 1 ? 0 : STAGGER[c % 5] * u));
      // The highest column top under each start of a span, grown a column
      // per span.
      const under = new Array(k);
      const beds = new Array(fields.length).fill(null);
      let lastTop = 0;
      let bottom = 0;
      let ok = true;
      for (let idx = 0; idx < order.length && ok; idx++) {
        const { f, i, n, labelW, signH } = order[idx];
        let pickd = null;
        for (let c = 0; c < k; c++) under[c] = tops[c];
        for (let span = 1; span <= k && !pickd; span++) {
          if (span > 1) for (let c = 0; c + span <= k; c++) if (tops[c + span - 1] > under[c]) under[c] = tops[c + span - 1];
          const room = span * stride - gap;
          if (room < labelW) continue;
          const capacity = Math.max(1, Math.floor((room - 2 * border) / cell));
          const rows = Math.ceil(n / Math.min(capacity, Math.ceil(Math.sqrt(3 * n))));
          let cols = Math.ceil(n / rows);
          if (rows >= 3 && cols >= 4 && n % rows === 0 && cols < capacity) cols += 1;
          const bedH = head + rows * pitch + 2 * border;
          if (span < k && bedH > 1.1 * room) continue;
          // The first start where the bed stands highest.
          let start = -1;
          let top = Infinity;
          for (let s = 0; s + span <= k; s++) {
            const t = f.pile ? Math.max(under[s], lastTop) : under[s];
            if (t + signH + bedH <= h && t < top) { top = t; start = s; }
          }
          if (start < 0) continue;
          const bedW = Math.max(labelW, cols * cell + 2 * border);
          const spare = Math.max(0, room - bedW);
          const sway = span < k ? Math.sin((idx + 1) * 2.4) * Math.min(18, spare * 0.32) : 0;
          const x = start * stride + spare / 2 + sway;
          pickd = { top, start, span, x, w: bedW, h: bedH, signH, rows, cols, n, step: Math.min(1.35 * cell, (bedW - 2 * border) / cols) };
        }
        if (!pickd) { ok = false; break; }
        const b = pickd.top + pickd.signH + pickd.h;
        for (let c = pickd.start; c < pickd.start + pickd.span; c++) tops[c] = b + gap;
        lastTop = pickd.top;
        bottom = Math.max(bottom, b);
        pickd.pile = !!f.pile;
        beds[i] = pickd;
        // Bottoms only grow: a layout already as deep as the best one loses.
        if (bestLayout && bottom >= bestLayout.bottom) ok = false;
      }
      if (ok && (!bestLayout || bottom < bestLayout.bottom)) bestLayout = { beds, bottom, pitch, cell, border };
    }
    return bestLayout;
  }

  function rowCounts(n, rows, cols) {
    const counts = Array.from({ length: rows }, () => Math.floor(n / rows));
    let rem = n - counts.reduce((a, b) => a + b, 0);
    const mid = Array.from({ length: rows }, (_, i) => i).sort((a, b) => Math.abs(a - (rows - 1) / 2) - Math.abs(b - (rows - 1) / 2) || a - b);
    for (let j = 0; rem > 0; j = (j + 1) % rows, rem--) counts[mid[j]] += 1;
    if (rows >= 3 && cols >= 4) {
      for (const edge of [rows - 1, 0]) {
        if (counts[edge] <= 1) continue;
        const target = counts.findIndex((c, i) => i > 0 && i < rows - 1 && c < cols);
        if (target >= 0) { counts[edge] -= 1; counts[target] += 1; }
      }
    }
    return counts;
  }

  function farmPackBeds(fields, W, H, compact) {
    const fs = list(fields);
    if (!fs.length || !(num(W) >= 68) || !(num(H) >= 55)) return null;
    const start = compact ? 2 : Math.max(3, Math.floor(Math.min(W / 139, H / 110))) / 2;
    const tries = [];
    for (let u = start; u >= 1; u -= 0.5) for (const m of [0.12, 0.075, 0.04]) tries.push({ u, w: W * (1 - m), h: H * (1 - 2 * m), cap: Infinity, mx: W * m / 2, my: H * m });
    for (const cap of [Infinity, 120, 60, 30, 15, 6, 2]) tries.push({ u: 1, w: W, h: H, cap, mx: 0, my: 0 });
    tries.push({ u: 1, w: W * 0.96, h: Infinity, cap: 120, mx: W * 0.02, my: 0 });
    for (const t of tries) {
      const lay = packFit(fs, t.w, t.h, t.u, t.cap, compact);
      if (!lay) continue;
      const { beds, pitch, border } = lay;
      // Sink beds into empty foreground, lowest first.
      const placed = beds.filter(Boolean).sort((a, b) => b.top - a.top);
      const lowestTop = Math.max(...placed.map((b) => b.top));
      // A bed stays within the columns it stands in, so only beds sharing
      // a column can share some of its width. Beds come lowest first and
      // only ever sink: those after this one stand no lower than it does,
      // and each column lists the beds gone through so far.
      const columns = [];
      for (const b of placed) {
        if (!(b.top <= 0 || b.pile)) {
          // The nearest bed below that shares some of its width.
          let below = Infinity;
          for (let c = b.start; c < b.start + b.span; c++) {
            for (const o of columns[c] || []) if (o.top > b.top && o.x < b.x + b.w && b.x < o.x + o.w && o.top < below) below = o.top;
          }
          const bottomOf = b.top + b.signH + b.h;
          const free = below < Infinity ? below - bottomOf : t.h - bottomOf;
          const down = Math.floor(Math.min(lowestTop - b.top, 2.5 * pitch, 0.45 * Math.max(0, free)));
          if (down > 0) b.top += down;
        }
        for (let c = b.start; c < b.start + b.span; c++) (columns[c] || (columns[c] = [])).push(b);
      }
      let bottom = 0;
      for (const b of placed) {
        b.perRow = rowCounts(b.n, b.rows, b.cols);
        b.sway = b.perRow.map((c, r) => Math.sin(2.5 * r + b.n) * Math.min(0.35 * b.step, 0.38 * Math.max(0, b.w - 2 * border - c * b.step)));
        bottom = Math.max(bottom, b.top + b.signH + b.h);
      }
      const offsetY = Number.isFinite(t.h) && bottom < H ? (H - bottom) / 2 : t.my;
      for (const b of placed) { b.x += t.mx; b.y = b.top + offsetY; }
      return { beds, scale: t.u, extra: bottom + offsetY > H ? bottom - H + 120 : 0 };
    }
    return null;
  }

  // Where the meadow's pond lies ({x, y, r}, its water an ellipse r × 0.36 r
  // with a rim of 3): the usual spot, else the first spot on the ground
  // whose rim clears every bed's box ({x, top, w, bottom}) by a margin,
  // smaller if need be; null when the beds leave no room.
  function meadowPond(w, h, horizon, beds) {
    const groundH = h - horizon;
    const full = Math.min(81, w * 0.15);
    const boxes = list(beds);
    const SPOTS = [[0.175, 0.62], [0.825, 0.62], [0.175, 0.85], [0.825, 0.85], [0.5, 0.85], [0.175, 0.4], [0.825, 0.4], [0.5, 0.62], [0.5, 0.4], [0.33, 0.75], [0.67, 0.75]];
    for (const scale of [1, 0.7, 0.45]) {
      const r = full * scale;
      const rx = r + 3 + 6;
      const ry = (r + 3) * 0.38 + 6;
      for (const [fx, fy] of SPOTS) {
        const x = w * fx;
        const y = horizon + groundH * fy;
        if (x - r < 0 || x + r > w || y - r * 0.36 < horizon || y + r * 0.36 > h) continue;
        if (boxes.every((b) => b.x >= x + rx || b.x + b.w <= x - rx || b.top >= y + ry || b.bottom <= y - ry)) return { x, y, r };
      }
    }
    return null;
  }

  // Where the day's visitor stands on the overview ({x: its centre, y: its
  // top}, in the farm box's pixels): on its line `top` at 72 % across while
  // no field sign ({x, y, w, h}) is there, else the nearest spot along the
  // line clear of every sign, else the same on lower lines down to three of
  // its heights below. `guest` is its box {w, h}, grown by `pad` on every
  // side (its bobbing); with no clear spot it keeps the first one.
  const GUEST_STEP = 4;
  function farmGuestSpot(width, top, guest, signs, pad = 0) {
    const w = Math.max(0, num(width));
    const gw = num(guest && guest.w) + 2 * pad;
    const gh = num(guest && guest.h) + 2 * pad;
    const lo = Math.min(gw / 2, w / 2);
    const hi = Math.max(lo, w - gw / 2);
    const first = Math.min(hi, Math.max(lo, 0.72 * w));
    const t0 = num(top);
    const near = list(signs).filter((s) => s && s.y < t0 + 4 * gh + pad && s.y + s.h > t0 - pad);
    const clear = (x, y) => near.every((s) => s.x >= x + gw / 2 || s.x + s.w <= x - gw / 2 || s.y >= y - pad + gh || s.y + s.h <= y - pad);
    for (let y = t0; y <= t0 + 3 * gh; y += gh / 2) {
      for (let d = 0; first - d >= lo || first + d <= hi; d += GUEST_STEP) {
        if (first + d <= hi && clear(first + d, y)) return { x: first + d, y };
        if (d > 0 && first - d >= lo && clear(first - d, y)) return { x: first - d, y };
      }
      if (!(gh > 0)) break;
    }
    return { x: first, y: t0 };
  }

  // ---------- the scene of the day ----------

  const MERE_WEATHER = [
    { key: 'sunny', label: '晴日', visitor: 'butterfly', name: '凤蝶' },
    { key: 'rain', label: '阵雨', visitor: 'frog', name: '树蛙' },
    { key: 'snow', label: '落雪', visitor: 'hare', name: '雪兔' },
    { key: 'dusk', label: '晚霞', visitor: 'fox', name: '赤狐' },
    { key: 'night', label: '星夜', visitor: 'firefly', name: '萤火虫' },
  ];
  const WEATHER_KEYS = MERE_WEATHER.map((w) => w.key);
  const VISITOR_KEYS = MERE_WEATHER.map((w) => w.visitor);

  // The scene of the moment: the weather by a manual choice, else the scene
  // file's, else the local hour; its visitor; and today's journal.
  function mereToday(now, scene = {}, choice = '', journal) {
    const t = num(now);
    const day = farmDayKey(t);
    const hour = new Date(t).getHours();
    const sc = scene && typeof scene === 'object' ? scene : {};
    const manual = WEATHER_KEYS.includes(choice);
    let weather;
    if (manual) weather = choice;
    else if (WEATHER_KEYS.includes(sc.weather)) weather = sc.weather;
    else weather = hour < 6 || hour >= 20 ? 'night' : hour >= 17 ? 'dusk' : 'sunny';
    const own = MERE_WEATHER.find((w) => w.key === weather).visitor;
    const visitor = !manual && VISITOR_KEYS.includes(sc.visitor) ? sc.visitor : own;
    const j = journal && typeof journal === 'object' ? journal : null;
    const seen = j && j.day === day && Array.isArray(j.seen) ? VISITOR_KEYS.filter((v) => j.seen.includes(v)) : [];
    return { day, weather, visitor, seen, manual };
  }

  // ---------- session trace (the drawer) ----------

  const ZIVID_KIND_LABEL = { read: '读文件', research: '搜索', edit: '改文件', run: '跑命令', verify: '跑测试', browser: '用浏览器', plan: '安排', other: '其他工具' };
  const ZIVID_ASK_TAG = { first: '开场', correction: '纠偏', queued: '插话' };
  const ZIVID_EVENT_WORD = { user: '你说', assistant: '它说', tool_call: '调用', tool_result: '结果', error: '出错', system: '系统' };
  const ZIVID_BREAK_MS = 3600000;
  const ZIVID_MIN_PCT = 0.8;
  const ZIVID_RECORDS_MAX = 400;

  // A work kind the table does not know reads as `other`.
  const zividKind = (k) => (hasOwn(ZIVID_KIND_LABEL, k) ? k : 'other');

  function zividGap(ms) {
    const m = Math.max(0, num(ms)) / 60000;
    if (m < 60) return `${Math.max(1, Math.round(m))} 分钟`;
    if (m < 1440) return `${Math.round(m / 60)} 小时`;
    return `${Math.round(m / 1440)} 天`;
  }

  function zividDayWord(ms) {
    const d = new Date(num(ms));
    return `${d.getMonth() + 1}/${d.getDate()} 周${'日一二三四五六'[d.getDay()]}`;
  }

  // A span [from, to] placed on an axis of `axis` ms, in percent.
  function zividPlace(from, to, origin, axis) {
    const a = Math.max(1, num(axis));
    const left = Math.min(99.2, Math.max(0, ((num(from) - num(origin)) / a) * 100));
    const width = Math.min(100 - left, Math.max(ZIVID_MIN_PCT, ((num(to) - num(from)) / a) * 100));
    return { left, width };
  }

  // Per turn: the separator line above it ('' for none) and its bar on the
  // session's time axis. The first dated turn needs no separator: the
  // drawer's head already names the session's day.
  function zividRows(trace) {
    const t = trace || {};
    const axis = Math.max(1, num(t.active_ms));
    let prevDay = null;
    let latestEnd = 0;
    return list(t.turns).map((turn) => {
      const start = num(turn && turn.start_ms);
      const parts = [];
      if (start > 0) {
        const day = farmDayKey(start);
        if (prevDay !== null && day !== prevDay) parts.push(zividDayWord(start));
        if (latestEnd > 0 && start - latestEnd >= ZIVID_BREAK_MS) parts.push('隔了 ' + zividGap(start - latestEnd));
        prevDay = day;
        latestEnd = Math.max(latestEnd, num(turn.end_ms) > 0 ? num(turn.end_ms) : start);
      }
      return Object.assign({ sep: parts.join(' · ') }, zividPlace(turn && turn.from, turn && turn.to, 0, axis));
    });
  }

  function zividItemSpan(turn, item) {
    const from = num(turn && turn.from);
    return zividPlace(item && item.from, item && item.to, from, num(turn && turn.to) - from);
  }

  function zividOverviewCols(bins) {
    const bs = list(bins);
    const busiest = Math.max(0, ...bs.map((b) => nonNeg(b && b.n)));
    return bs.map((b) => {
      const n = nonNeg(b && b.n);
      return { h: n > 0 && busiest > 0 ? Math.max(0.12, Math.sqrt(n / busiest)) : 0, n, kind: str(b && b.kind), said: nonNeg(b && b.said), corrections: nonNeg(b && b.corrections), errors: nonNeg(b && b.errors) };
    });
  }

  // Index of the turn running at point `at` of the axis; -1 without turns.
  function zividTurnAt(trace, at) {
    const turns = list(trace && trace.turns);
    const i = turns.findIndex((t) => num(t && t.to) >= num(at));
    return i >= 0 ? i : turns.length - 1;
  }

  function zividMoreFrom(turn) {
    const items = list(turn && turn.items);
    if (!items.length) return nonNeg(turn && turn.first_row) + 1;
    const last = items[items.length - 1];
    return nonNeg(last.first_row) + nonNeg(last.rows);
  }

  function zividLocate(trace, row) {
    const r = num(row);
    const turns = list(trace && trace.turns);
    const t = turns.findIndex((x) => r >= nonNeg(x && x.first_row) && r < nonNeg(x && x.first_row) + Math.max(1, nonNeg(x && x.rows)));
    if (t < 0) return { turn: -1, item: -1, tail: false };
    const turn = turns[t];
    const item = list(turn.items).findIndex((x) => r >= nonNeg(x && x.first_row) && r < nonNeg(x && x.first_row) + Math.max(1, nonNeg(x && x.rows)));
    const askRow = turn.ask ? nonNeg(turn.ask.row) : -1;
    const tail = item < 0 && r !== askRow && r >= zividMoreFrom(turn);
    return { turn: t, item, tail };
  }

  function zividRowOf(trace, eventId) {
    const id = str(eventId);
    if (!id) return null;
    for (const t of list(trace && trace.turns)) {
      if (t.ask && str(t.ask.event_id) === id) return nonNeg(t.ask.row);
      if (t.reply && str(t.reply.event_id) === id) return nonNeg(t.reply.row);
      const say = list(t.items).find((x) => x && x.kind === 'say' && str(x.event_id) === id);
      if (say) return nonNeg(say.first_row);
    }
    return null;
  }

  // The name an exported trace is saved under.
  function zividFileName(sessionId) {
    const id = chars(sessionId).slice(0, 24).join('').replace(/[^A-Za-z0-9_-]/g, '');
    return `zivid-${id || 'zivid'}.json`;
  }

  // ---------- motion physics ----------

  function projectMomentum(velocityPxPerSec, decelerationRate = 0.998) {
    const r = Math.min(0.9995, Math.max(0.5, num(decelerationRate)));
    return ((num(velocityPxPerSec) / 1000) * r) / (1 - r);
  }

  function rubberband(overshoot, dimension, constant = 0.55) {
    const d = Math.max(1, num(dimension));
    const c = Math.max(0.01, num(constant));
    const o = num(overshoot);
    return (o * d * c) / (d + c * Math.abs(o));
  }

  function stepSpring(value, velocity, target, dtSec, dampingRatio = 1.0, response = 0.34) {
    const dt = dtSec === undefined || dtSec === null || !Number.isFinite(Number(dtSec)) ? 0.016 : Math.min(0.05, Math.max(0.001, Number(dtSec)));
    const resp = Math.max(0.05, num(response) || 0.34);
    const ratio = Math.max(0.1, num(dampingRatio) || 1.0);
    const w = (2 * Math.PI) / resp;
    const k = w * w;
    const c = 2 * ratio * w;
    let x = num(value);
    let v = num(velocity);
    const t = num(target);
    const h = dt / 4;
    for (let i = 0; i < 4; i++) {
      v += (-k * (x - t) - c * v) * h;
      x += v * h;
    }
    if (Math.abs(t - x) < 0.35 && Math.abs(v) < 4) return { value: t, velocity: 0, settled: true };
    return { value: x, velocity: v, settled: false };
  }

  // What a released drag does: `samples` are the last pointer positions
  // ({x, t} in px and ms). Closes past 28 % of the width or on a fast flick
  // to the right; otherwise springs back, less damped after a fast release.
  function drawerRelease(offset, width, samples) {
    const w = Math.max(1, num(width));
    const s = list(samples);
    let v = 0;
    if (s.length >= 2) {
      const span = num(s[s.length - 1].t) - num(s[0].t);
      if (span >= 4 && span <= 280) v = ((num(s[s.length - 1].x) - num(s[0].x)) / span) * 1000;
    }
    const projected = num(offset) + projectMomentum(v, 0.996);
    if (projected > 0.28 * w || v > 680) return { close: true, velocity: Math.max(0, v) };
    return { close: false, velocity: v, damping: Math.abs(v) > 260 ? 0.86 : 1.0, response: 0.32 };
  }

  // ---------- mascots ----------

  const P = (s) => Object.fromEntries(s.split(' ').map((e) => [e[0], e.slice(1)]));
  const mascotPixels = {
    farmer: {
      palette: P('O#4A2A12 H#F8DA74 S#E2AF3C D#BA801F R#C84B24 r#993214 F#F8CFA2 f#E5B282 E#2B180B W#FFFFFF B#F2998D K#FFF5DE U#4176AD u#2D5885 L#5F96CC G#F9D562 T#5C3418'),
      rows: '.................... .....OOOOOOOOOO..... ....OHHHHHHHSSSO.... ...OHHSSSSSSSSSSO... ...ORRRRRRRRRRRRO... .OODDDDDDDDDDDDDDOO. OSSSSSSSSSSSSSSSSSSO .OODDDDDDDDDDDDDDOO. ...OFFFFFFFFFFFFO... ...OFFEWFFFFEWFFO... ...OFFEFFFFFFEFFO... ...OFBFFFFFFFFBFO... ....OfFFFrrFFFFO.... ....OOOKRRRRKOOO.... ...OKKOUrRRrUOKKO... ...OKKOGLLLLGOKKO... ....OOOUUUUUUOOO.... ....OuuUUUUUUuuO.... ....OTTO....OTTO.... .....OO......OO.....'.split(' '),
    },
    cat: {
      palette: P('O#171520 K#2B2838 S#413D54 P#F299A8 Y#FACC15 y#FEF08A W#FFFFFF B#E07A8B G#2D7A36 L#52AD52 D#1E5625 A#F8D254'),
      rows: '.................... ...OO..........OO... ..OKKO........OKKO.. ..OKPKO......OKPKO.. ..OKPKOOOOOOOOOKKO.. ..OKKKSSSSSSSSKKKO.. ..OKSSKKKKKKKKSSKO.. .OKKKKKKKKKKKKKKKKO. .OKKKYWKKKKKKYWKKKO. .OKKKyOKKKKKKyOKKKO. .OKKBKKKKPPKKKKBKKO. .OKKKKKKKOOKKKKKKKO. ..OKKKKKKKKKKKKKKO.. ...OOOKKKKKKKKOOO... ...OOGGLLLLLLGGOO... ..OGGGDDGAAGDDGGGO.. ..OKOGDDGAAGDDGOKO.. ...OOOGGGGGGGGOOO... ....OKKO....OKKO.... .....OO......OO.....'.split(' '),
    },
    bot: {
      palette: P('O#263242 A#FACC15 a#FEF08A M#566D87 H#7E97B3 D#3D4F65 V#172333 v#223349 C#5EEAD4 W#FFFFFF B#F49A8E G#4ADE80 E#D99A2E'),
      rows: '........OO.......... .......OAaO......... ........OO.......... ....OOOOOOOOOOOO.... ...OHHHHHHHHHHHHO... ..OHMMMMMMMMMMMMHO.. ..OMOVVVVVVVVVVOMO.. .OOMOVvVVVVVVvVOMOO. .OEOVVCCWVVCCWVVEO.. .OEOVVCCVVVCCVVVEO.. .OOMOVBVVVVVVBVMOO.. ..OMOVVVVvvVVVVOMO.. ..ODMMMMMMMMMMMMDO.. ...OODDDDDDDDDDOO... ...OOMMHHHHHHMMOO... ..OMMDMMGAAGMMDMDO.. ..OMMDMMGAGGMMDMDO.. ...OODDDDDDDDDDOO... ....ODDO....ODDO.... .....OO......OO.....'.split(' '),
    },
    shiba: {
      palette: P('O#4E2910 D#C67322 M#E59437 H#F5B559 P#F7B8A2 C#FFF5DF E#261409 W#FFFFFF B#F3988E R#C94422 r#9F2E14 G#FAD04B g#FFF6C2'),
      rows: '.................... ...OO..........OO... ..OMMO........OMMO.. ..OMPMO......OMPMO.. ..OMPMOOOOOOOOOMMO.. ..OMMMHHHHHHHHMMMO.. ..OMHHMMMMMMMMHHMO.. .OMMMMMMMCCMMMMMMMO. .OMMMCEMMMMMMECMMMO. .OMMMCEWMMMMCEWMMMO. .OMMBCCCCCCCCCCCMMO. .OCCBCCCCEECCCCBCCO. ..OCCCCCCOOCCCCCCO.. ...OCCCCCCCCCCCCO... ...OORRRRRRRRRROO... ..ORRRrrGGggrrRRRO.. ..OCORrrGGGGrrROCO.. ...OOORRRRRRRROOO... ....OCCO....OCCO.... .....OO......OO.....'.split(' '),
    },
  };
  const svgCache = {};
  function mascotSvg(kind) {
    const k = hasOwn(mascotPixels, kind) ? kind : 'farmer';
    if (svgCache[k]) return svgCache[k];
    const { palette, rows } = mascotPixels[k];
    const paths = Object.entries(palette).map(([letter, colour]) => {
      let d = '';
      rows.forEach((row, y) => {
        let x = 0;
        while (x < row.length) {
          if (row[x] !== letter) { x++; continue; }
          let e = x;
          while (e < row.length && row[e] === letter) e++;
          d += `M${x} ${y}h${e - x}v1h${x - e}z`;
          x = e;
        }
      });
      return d ? `<path fill="${colour}" d="${d}"/>` : '';
    }).join('');
    svgCache[k] = `<svg viewBox="0 0 20 20" width="28" height="28" shape-rendering="crispEdges" aria-hidden="true" focusable="false">${paths}</svg>`;
    return svgCache[k];
  }

  // ---------- sounds ----------

  // One audio context for a page's sounds, made by `makeContext` for the
  // first of them. A running context keeps the audio thread busy even in
  // silence, so it sleeps once no sound is left and wakes for the next.
  // wake() gives the context awake (null without one); ends(node) counts a
  // scheduled source as sounding until it has ended; hold() counts one
  // until the function it returns is called (a loop between its notes).
  // Errors are swallowed: sound is a nicety.
  function audioKeeper(makeContext) {
    let ctx = null;
    let sounding = 0;
    let sleeping = false;
    const settle = (p) => { if (p && typeof p.catch === 'function') p.catch(() => {}); };
    function sleep() {
      if (sounding || !ctx || ctx.state !== 'running' || typeof ctx.suspend !== 'function') return;
      sleeping = true;
      try { settle(ctx.suspend()); } catch (_) { /* it stays awake */ }
    }
    function hold() {
      sounding++;
      let held = true;
      return () => {
        if (!held) return;
        held = false;
        sounding = Math.max(0, sounding - 1);
        sleep();
      };
    }
    return {
      wake() {
        if (!ctx && makeContext) { try { ctx = makeContext() || null; } catch (_) { ctx = null; } }
        if (!ctx) return null;
        // A sleep asked for just now may not have taken hold yet: waking is
        // queued after it.
        if ((sleeping || ctx.state === 'suspended') && typeof ctx.resume === 'function') {
          sleeping = false;
          try { settle(ctx.resume()); } catch (_) { /* it wakes for a later sound */ }
        }
        return ctx;
      },
      ends(node) { if (node) node.onended = hold(); },
      hold,
    };
  }

  // ---------- live HUD, workshop scene and community rules ----------

  // Texts the HUD treats as saying nothing about the work.
  const HUD_FILLER = ['', '正在处理工具结果', '继续处理', '已收到任务', '收到指令，开始处理', '开始处理', '正在使用工具', '已结束', '快完成了…', '已完成，等你查看', '最近没有新进展', '已静默', '会话已结束'];
  const HUD_WHIP_LEVELS = { 1: '轻抽提醒', 2: '狠抽提速', 3: '满力重鞭' };
  const HUD_THEMES = { wheat: '麦田暖阳', pine: '松林苔绿', espresso: '琥珀夜灯' };
  const HUD_AGENT_LOGOS = ['claude-code', 'codex', 'antigravity', 'cursor', 'grok', 'opencode', 'workbuddy'];
  // Tones: [wave, Hz, start ms, length ms, volume]; a snap is ['snap', Hz, 0, ms, volume].
  const HUD_TONES = {
    charge1: [['sine', 290, 0, 45, 0.032]],
    charge2: [['triangle', 410, 0, 55, 0.048]],
    charge3: [['sawtooth', 560, 0, 75, 0.062]],
    whip1: [['snap', 1600, 0, 35, 0.065], ['triangle', 480, 0, 45, 0.045], ['sine', 640, 25, 60, 0.038]],
    whip2: [['snap', 2100, 0, 48, 0.085], ['sawtooth', 340, 0, 50, 0.062], ['triangle', 760, 30, 80, 0.052]],
    whip3: [['snap', 2600, 0, 62, 0.105], ['sawtooth', 220, 0, 40, 0.08], ['sawtooth', 920, 22, 95, 0.075], ['sine', 145, 45, 90, 0.068]],
  };
  const isFiller = (t) => HUD_FILLER.includes(str(t).trim());

  // The rows of a live snapshot by what the HUD shows of them.
  function hudSets(snapshot, recentSince, completionSeqs) {
    const rows = list(snapshot && snapshot.sessions).filter((r) => r && typeof r === 'object');
    const seqs = new Set(list(completionSeqs).map(Number));
    const waiting = rows.filter((r) => r.status === 'needs_input');
    const working = rows.filter((r) => r.status === 'working');
    const doneUnread = rows.filter((r) => r.status === 'done' && r.unread && num(r.status_since_ms) > num(recentSince));
    const justDone = doneUnread.filter((r) => seqs.has(num(r.notify_seq))).sort((a, b) => num(b.notify_seq) - num(a.notify_seq));
    const finished = rows.filter((r) => r.status === 'done' || r.status === 'idle');
    return { waiting, working, doneUnread, justDone, finished, all: [...waiting, ...working, ...doneUnread], active: [...waiting, ...working] };
  }

  const baseName = (p) => str(p).replace(/[\\/]+$/, '').split(/[\\/]/).pop();

  function hudHeadline(row) {
    const r = row || {};
    const detail = str(r.detail);
    const d = detail.startsWith('<LOCAL_PATH>') ? detail.split('<LOCAL_PATH>').join('').replace(/\s+/g, ' ').trim() : detail.trim();
    if (d) return d;
    if (str(r.project_name).trim()) return str(r.project_name).trim();
    const first = list(r.edited_files)[0];
    if (first && baseName(first)) return baseName(first);
    return str(r.agent_label).trim() || '本地会话';
  }

  // "跑 cd x && FOO=1 npm test" → "跑 npm".
  function hudShellShort(action) {
    const a = str(action);
    if (!a.startsWith('跑 ')) return a;
    let cmd = a.slice(2).trim().replace(/^cd\s+\S+\s*(?:&&|;)\s*/, '');
    const words = cmd.split(/\s+/).filter((w) => w && !w.includes('='));
    const prog = words.length ? baseName(words[0]) : '';
    return prog ? '跑 ' + prog : '跑命令';
  }

  function hudActivity(row) {
    const r = row || {};
    if (r.status === 'needs_input') return (str(r.summary).trim() || '需要你确认或输入') + (str(r.current_tool).trim() ? ' · ' + str(r.current_tool).trim() : '');
    if (str(r.todo_step).trim()) return str(r.todo_step).trim();
    const acts = list(r.recent_actions).map(str).filter((a) => !isFiller(a)).slice(-2).map(hudShellShort);
    if (acts.length) return acts.join(' › ');
    if (!isFiller(r.summary)) return str(r.summary).trim();
    return str(r.project_name).trim() || str(r.agent_label).trim();
  }

  function hudSubtitle(row) {
    const r = row || {};
    const head = hudHeadline(r);
    const parts = [str(r.agent_label).trim() || 'Coding Agent'];
    const project = str(r.project_name).trim();
    const act = hudActivity(r);
    if (project && project !== head) parts.push(project);
    if (act && act !== head) parts.push(act);
    return parts.filter((p, i) => p && parts.indexOf(p) === i).join(' · ');
  }

  // A stopwatch: "m:ss", from an hour on "h:mm:ss".
  function hudSpan(ms) {
    const s = Math.max(0, Math.floor(num(ms) / 1000));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    return h > 0 ? `${h}:${pad2(m)}:${pad2(s % 60)}` : `${m}:${pad2(s % 60)}`;
  }

  function hudTime(row, now = Date.now()) {
    const r = row || {};
    const turn = num(r.turn_started_ms);
    const since = num(r.status_since_ms);
    const upd = num(r.updated_at_ms);
    if (r.status === 'working') return turn > 0 ? '已跑 ' + hudSpan(now - turn) : '至少 ' + hudSpan(now - since);
    if (r.status === 'needs_input') return '等你 ' + hudSpan(now - since);
    if (turn > 0 && upd > turn) return '用时 ' + hudSpan(upd - turn);
    const mins = Math.floor(Math.max(0, now - upd) / 60000);
    if (mins < 1) return '刚刚';
    if (mins < 60) return `${mins} 分钟前`;
    return `${Math.floor(mins / 60)} 小时前`;
  }

  // The whip's charge after `elapsed` ms: fill percent, level and lit gauge segments.
  function hudCharge(elapsed) {
    const e = nonNeg(elapsed);
    const pct = Math.min(100, Math.max(8, Math.round((e / 1200) * 100)));
    const level = e < 400 ? 1 : e <= 1000 ? 2 : 3;
    let lit;
    if (e < 400) lit = Math.min(3, Math.max(1, Math.ceil((e / 400) * 3)));
    else if (e <= 1000) lit = 3 + Math.ceil(((e - 400) / 600) * 3);
    else lit = Math.min(8, 6 + Math.ceil(((e - 1000) / 200) * 2));
    return { pct, level, lit };
  }

  // The local nudge of a whip level, used until (or instead of) the AI's.
  function hudWhipTemplate(level, headline, activity) {
    const title = str(headline).trim() || '当前任务';
    const act = str(activity).trim();
    const cue = !isFiller(act) && act !== title ? `（当前卡在「${chars(act).slice(0, 44).join('')}」）` : '';
    if (num(level) >= 3) return `停手！立刻收束「${title}」${cue}——别再空转或交半成品，按硬要求一次改干净并跑通完整验收，没拿到真实通过结果前别报完工！`;
    if (num(level) === 2) return `别在「${title}」上继续绕圈了${cue}！立刻给出最小可验证改动并跑完实测，把验证结果直接贴出来。`;
    return `先停一下核对「${title}」的验收标准${cue}，确认关键边界都查过了再继续下一步。`;
  }

  // The meal reminder after a new pending count: the count the user
  // dismissed (reset when the count drops to 0 or changes above it) and
  // whether the bubble shows.
  function hudMeal(prevCount, dismissed, count) {
    const c = nonNeg(count);
    let d = nonNeg(dismissed);
    if (c === 0 || (c !== nonNeg(prevCount) && c > d)) d = 0;
    return { dismissed: d, show: c > 0 && c !== d };
  }

  // The pending count and case of the daily review answer.
  function hudDailyPending(data) {
    const d = data || {};
    const mr = d.meal_return || {};
    const pending = list(d.encounters).filter((e) => e && ['pending', 'unreviewed'].includes(str(e.user_decision || e.status)));
    let count;
    if (Number.isFinite(Number(d.pending_count)) && d.pending_count !== null) count = Number(d.pending_count);
    else if (Number.isFinite(Number(mr.pending_count)) && mr.pending_count !== null && mr.pending_count !== undefined) count = Number(mr.pending_count);
    else if (d.counts && Number.isFinite(Number(d.counts.pending)) && d.counts.pending !== null) count = Number(d.counts.pending);
    else count = pending.length;
    const caseId = str(mr.latest_case_id) || (pending[0] ? str(pending[0].case_id || pending[0].id) : '');
    return { count: nonNeg(count), caseId };
  }

  // The workshop's scenes, animals and slot positions (percent of the field).
  const KITCHEN_SCENES = ['高塔阁楼', '山脚铁匠铺', '远海渔船', '金矿坑道', '地下城堡', '林间树屋', '河畔磨坊', 'mere农场', '协作厨房'];
  const KITCHEN_DEFAULT_SCENE = 8;
  const KITCHEN_ANIMALS = ['白兔', '柴犬', '浣熊', '花猫', '熊猫', '小熊'];
  const SLOT_SHIFT = [[0, -2], [1, 0], [-1, 1], [0, 2], [2, -1], [-2, 0], [1, 2], [0, -1], [0, 0]];
  const KITCHEN_SLOTS = KITCHEN_SCENES.map((_, i) => {
    const [dx, dy] = SLOT_SHIFT[i];
    return [[17, 50], [50, 50], [83, 50], [17, 82], [50, 82], [83, 82]].map(([x, y], k) => ({ x: x + (k % 2 ? -dx : dx), y: y + dy }));
  });
  const KITCHEN_FILTERS = [['', '全部'], ['active', '进行中'], ['needs_input', '到我接手了'], ['working', '工作中'], ['done', '已完成'], ['stopped', '已中断'], ['idle', '暂无动作']];

  // Whether a live row shows under a filter; `notice` is its completion
  // notice ({ seen, keep }) or null.
  function kitchenMatch(row, key, notice) {
    const st = workshopStatus(row);
    const unseen = !!(notice && !notice.seen);
    if (!key) return true;
    if (key === 'active') return st === 'needs_input' || st === 'working' || unseen;
    if (key === 'working') return st === 'working' || !!(notice && notice.keep && !notice.seen);
    return st === key;
  }

  // The tickets along the top: unseen completions (newest first), waiting
  // sessions, finished ones waiting for acceptance (oldest first).
  function kitchenTickets(rows, finished, checked) {
    const f = finished || {};
    const c = checked || {};
    const rs = list(rows);
    const unseen = rs.filter((r) => f[r.session_id] && !f[r.session_id].seen).sort((a, b) => num(b.status_since_ms) - num(a.status_since_ms));
    const waiting = rs.filter((r) => r.status === 'needs_input' && !unseen.includes(r)).sort((a, b) => num(a.status_since_ms) - num(b.status_since_ms));
    const accept = rs.filter((r) => !unseen.includes(r) && workshopStatus(r) === 'done' && c[r.session_id] && c[r.session_id].key && !c[r.session_id].accepted)
      .sort((a, b) => num(a.status_since_ms) - num(b.status_since_ms));
    return [...unseen.map((r) => ['fresh', r]), ...waiting.map((r) => ['ask', r]), ...accept.map((r) => ['accept', r])];
  }

  // How many tickets fit in `width` px: one per 128 after 68 of room.
  const kitchenTicketRoom = (width) => Math.max(0, Math.floor((nonNeg(width) - 68) / 128));

  // ---------- community planets ----------

  const kw = (s) => s.split(', ');
  const sample = (kind, title, note) => ({ kind, title, note });
  const ZIVID_PLANETS = [
    {
      id: 'planet-research', name: '投研与深度分析星球', host: '基本面研究主理人（筹备中）', tagline: '聚焦财报拆解、纪要交叉验证与模型复盘，专治 AI 编数据、漏出处。',
      accent: '#B87A19', ring: '#F2C66D', core: '#E49B2A',
      keywords: kw('研究, 投研, 个股, 分析, 财报, 估值, 宏观, 券商, research, invest, stock, mkt, equity, finance, macro, bio'),
      topics: ['财报数据出处核验', '专家纪要交叉对比', '估值模型防幻觉'],
      samples: [
        sample('顺手模板', '要求 AI 先列数据出处和口径，再输出研报结论', '把「无出处数字一律标待核实」写进首轮约束，显著减少返工'),
        sample('避坑清单', '多份纪要冲突时禁止自动平均，必须单独列出分歧点', '防止模型把不同口径的数字悄悄揉在一起'),
        sample('Skill 方向', '财报与纪要核验包（上线后一键装进项目）', '附带脱敏 Zozoz 对照与反例说明'),
      ],
    },
    {
      id: 'planet-agent', name: 'AI 智能体开发星球', host: '智能体工程主理人（筹备中）', tagline: '聚焦多步工具链、上下文裁剪与评估回归，专治智能体跑偏、越修越乱。',
      accent: '#2D7A36', ring: '#8BD47E', core: '#3D9A48',
      keywords: kw('智能体, 大模型, agent, langgraph, mcp, codex, claude, cursor, llm, trace, workflow, skill, prompt, eval, rag, openai, gemini, swarm'),
      topics: ['多步工具排错', '上下文与记忆裁剪', '评估基准防回归'],
      samples: [
        sample('顺手模板', '让 AI 每次调用工具前先写一句预期结果', '工具链出错时能立刻对上是哪一步偏了'),
        sample('避坑清单', '改提示词前先跑一遍固定评估集，不凭感觉说变好了', '防止修一个用例、坏三个用例'),
        sample('Skill 方向', '智能体排错轨迹对照包（上线后一键装进项目）', '附带脱敏 Zozoz 对照与反例说明'),
      ],
    },
    {
      id: 'planet-product', name: '产品体验与界面打磨星球', host: '产品设计主理人（筹备中）', tagline: '聚焦界面细节、交互文案与多端排版，专治 AI 模板味和千篇一律。',
      accent: '#C14E1A', ring: '#F4A478', core: '#DF6A34',
      keywords: kw('产品, 设计, 体验, 界面, 交互, 原型, 视觉, 前端, ui, ux, design, frontend, ios, swift, app, web, css, html'),
      topics: ['消灭 AI 模板味', '桌面与移动端排版', '人话文案润色'],
      samples: [
        sample('顺手模板', '先给 AI 三张参考截图和一句气质描述，再让它改界面', '比空口描述「好看一点」少走很多弯路'),
        sample('避坑清单', '不许 AI 顺手换掉整套配色和字号', '防止一次小改动把整站风格带偏'),
        sample('Skill 方向', '界面走查清单包（上线后一键装进项目）', '附带脱敏 Zozoz 对照与反例说明'),
      ],
    },
    {
      id: 'planet-eng', name: '全栈工程与发布运维星球', host: '工程交付主理人（筹备中）', tagline: '聚焦根因排查、发布核对与重构守约，专治改一处坏一片。',
      accent: '#355C8C', ring: '#8DB6E6', core: '#4874AB',
      keywords: kw('开发与发布, 发布维护, 全栈, 发布, 维护, 工程, 后端, 运维, 数据库, 脚本, 架构, rust, deploy, db, database, sql, docker, cloud, server, cli, release, infra'),
      topics: ['根因排查路径', '环境漂移与发布核对', '重构不破契约'],
      samples: [
        sample('顺手模板', '报错先让 AI 只读排查，列出三个假设再动手', '少走「先打补丁再说」的弯路'),
        sample('避坑清单', '发布前核对环境变量和配置来源，别信本机能跑', '防止线上与本机的配置悄悄不一致'),
        sample('Skill 方向', '发布核对与回滚清单包（上线后一键装进项目）', '附带脱敏 Zozoz 对照与反例说明'),
      ],
    },
    {
      id: 'planet-content', name: '内容创作与传播星球', host: '内容主编（筹备中）', tagline: '聚焦选题提炼、大白话改写与多端导出，专治 AI 腔和空话套话。',
      accent: '#7D4A8C', ring: '#CFA5DC', core: '#9760A8',
      keywords: kw('内容, 编辑, 传播, 写作, 文章, 专栏, 图文, 小红书, 公众号, 文案, 精选, content, newsletter, article, copy, blog, daily, slide, deck, flyer'),
      topics: ['去 AI 腔大白话', '选题与素材提炼', '多端图文导出'],
      samples: [
        sample('顺手模板', '先让 AI 列出素材里的三个真实细节，再动笔', '文章有了具体的人和事，AI 腔自然少了'),
        sample('避坑清单', '禁止「总而言之」「赋能」这类空词开头', '防止通篇都是正确的废话'),
        sample('Skill 方向', '大白话改写对照包（上线后一键装进项目）', '附带脱敏 Zozoz 对照与反例说明'),
      ],
    },
    {
      id: 'planet-indie', name: '独立产品与商业化星球', host: '独立开发主理人（筹备中）', tagline: '聚焦需求验证、冷启动与定价实验，专治闷头做完没人用。',
      accent: '#28747A', ring: '#86CDD2', core: '#3A949B',
      keywords: kw('独立, 商业, 增长, 定价, 冷启动, 融资, 路演, startup, yc, saas, growth, launch, landing, pricing'),
      topics: ['需求验证访谈', '冷启动增长实验', '单人提效工作流'],
      samples: [
        sample('顺手模板', '上线前让 AI 先写一页落地页和三条访谈问题', '先验证有没有人要，再决定做多少'),
        sample('避坑清单', '别让 AI 一口气生成完整后台，先做最小闭环', '防止还没验证需求就陷进功能堆里'),
        sample('Skill 方向', '冷启动实验记录包（上线后一键装进项目）', '附带脱敏 Zozoz 对照与反例说明'),
      ],
    },
  ];

  // A keyword of 1–3 ASCII letters or digits matches only as a whole word.
  function matchesPlanetKeyword(text, keyword) {
    const t = str(text).toLowerCase();
    const k = str(keyword).toLowerCase();
    if (!k) return false;
    if (!/^[a-z0-9]{1,3}$/.test(k)) return t.includes(k);
    for (let i = t.indexOf(k); i >= 0; i = t.indexOf(k, i + 1)) {
      const before = i > 0 ? t[i - 1] : '';
      const after = t[i + k.length] || '';
      if (!/[a-z0-9]/.test(before) && !/[a-z0-9]/.test(after)) return true;
    }
    return false;
  }

  function computeMatchedPlanets(roles, tasks, joined) {
    const has = (set, id) => (set instanceof Set ? set.has(id) : list(set).includes(id));
    const rs = list(roles).filter((r) => r && r.role_id !== 'general' && r.role_id !== 'other');
    const ts = list(tasks).filter((t) => t && !t.is_folderless);
    const scored = ZIVID_PLANETS.map((p, order) => {
      const keys = p.keywords.map((k) => k.toLowerCase());
      const hit = (text) => keys.some((k) => matchesPlanetKeyword(text, k));
      const matchedRoles = [];
      let roleSessions = 0;
      for (const r of rs) {
        if (!hit(`${str(r.role_title)} ${str(r.role_subtitle)}`.toLowerCase())) continue;
        const n = nonNeg(r.session_count);
        matchedRoles.push({ name: str(r.role_title) || str(r.role_id), count: n });
        roleSessions += n;
      }
      const seen = new Set();
      let matchedTasks = [];
      for (const t of ts) {
        const text = [t.task_name, t.folder_path, t.task_summary, ...list(t.source_folders)].map(str).join(' ').toLowerCase();
        if (!hit(text)) continue;
        const idKey = str(t.task_id || t.task_name).toLowerCase();
        const nameKey = str(t.task_name).toLowerCase();
        if (seen.has(idKey) || (nameKey && seen.has(nameKey))) continue;
        seen.add(idKey);
        if (nameKey) seen.add(nameKey);
        matchedTasks.push({ id: str(t.task_id), name: str(t.task_name), count: nonNeg(t.interactive_count) });
      }
      matchedTasks = matchedTasks.map((t, i) => [t, i]).sort((a, b) => b[0].count - a[0].count || a[1] - b[1]).map(([t]) => t);
      const taskHits = matchedTasks.length;
      matchedTasks = matchedTasks.slice(0, 4);
      const matchScore = 45 * matchedRoles.length + 18 * Math.min(taskHits, 4) + 0.25 * Math.min(roleSessions, 60);
      const matchLevel = matchScore >= 45 || (matchedRoles.length && taskHits) ? 'high' : matchScore > 0 ? 'related' : 'explore';
      const two = (xs) => xs.slice(0, 2).map((x) => x.name).join('、');
      let matchReason = '适合拓展同类 Agent 实战经验';
      if (matchedRoles.length && taskHits) matchReason = `命中「${matchedRoles[0].name}」与 ${two(matchedTasks)}`;
      else if (matchedRoles.length) matchReason = `命中你本机识别的工作领域「${two(matchedRoles)}」`;
      else if (taskHits) matchReason = `命中你的活跃任务 ${two(matchedTasks)}`;
      return [Object.assign({}, p, { matchedRoles, matchedTasks, matchScore, matchLevel, matchReason, joined: has(joined, p.id) }), order];
    });
    return scored.sort((a, b) => b[0].matchScore - a[0].matchScore || a[1] - b[1]).map(([p]) => p);
  }

  // The planet emblem: a 40 × 40 drawing shown at `size` px.
  function planetEmblemSvg(planet, size = 38) {
    const p = planet || {};
    const gid = 'pg-' + str(p.id).replace(/[^A-Za-z0-9]/g, '');
    const s = nonNeg(size) || 38;
    return `<svg class="planet-emblem" viewBox="0 0 40 40" width="${s}" height="${s}" aria-hidden="true" focusable="false">`
      + `<defs><radialGradient id="${gid}" cx="34%" cy="30%" r="75%"><stop offset="0%" stop-color="#FFFDF6"/><stop offset="32%" stop-color="${escHtml(p.ring)}"/><stop offset="100%" stop-color="${escHtml(p.accent)}"/></radialGradient></defs>`
      + `<circle cx="20" cy="20" r="11.5" fill="url(#${gid})" stroke="${escHtml(p.accent)}" stroke-width="1"/>`
      + `<ellipse cx="20" cy="20" rx="17.2" ry="5.2" transform="rotate(-20 20 20)" fill="none" stroke="${escHtml(p.ring)}" stroke-width="2.2"/>`
      + `<ellipse cx="20" cy="20" rx="17.2" ry="5.2" transform="rotate(-20 20 20)" fill="none" stroke="${escHtml(p.accent)}" stroke-width="0.9" stroke-opacity="0.5"/>`
      + `<ellipse cx="16" cy="15.5" rx="3.2" ry="2" fill="#FFFDF6" fill-opacity="0.7"/>`
      + `<circle cx="33" cy="10" r="2.1" fill="${escHtml(p.ring)}"/></svg>`;
  }

  // ---------- task page, memory view and deploy window ----------

  // A review's prompt upgrade "before → after": both sides stripped of a
  // leading label and of surrounding quotes; null unless both remain.
  const UPGRADE_LABELS = ['以前这么说', '改成这么说', '别这么说', '不要说', '旧写法', '建议改成', '推荐说法', '新写法', '不如说', '反例', '原话', '改说', '正例', '改为'];
  const UPGRADE_QUOTES = /^[\s"'“”‘’「」『』]+|[\s"'“”‘’「」『』]+$/g;
  function parsePromptUpgrade(text) {
    const t = str(text).trim();
    const m = /(→|->|=>)/.exec(t);
    if (!m) return null;
    const side = (s) => {
      let v = s.trim();
      for (const l of UPGRADE_LABELS) {
        const re = new RegExp('^' + l + '\\s*[:：]\\s*');
        if (re.test(v)) { v = v.replace(re, ''); break; }
      }
      return v.replace(UPGRADE_QUOTES, '').trim();
    };
    const before = side(t.slice(0, m.index));
    const after = side(t.slice(m.index + m[1].length));
    return before && after ? { before, after } : null;
  }

  // A leading list marker: a number with "." "、" or ")" (also full-width),
  // or a dash, bullet or asterisk.
  function stripListMarker(text) {
    return str(text).trim().replace(/^(?:\d+\s*[.、)）]|[-•*])\s*/, '').trim();
  }

  function reviewTakeaways(review) {
    const r = review || {};
    const own = list(r.human_takeaways).map(stripListMarker).filter(Boolean);
    const items = own.length ? own : [r.good_summary, r.bad_summary, r.why_good_vs_bad].map(stripListMarker).filter(Boolean);
    return items.slice(0, 3);
  }

  // Evidence a card falls back to: the first `n` representative sessions,
  // else the first `n` sessions judged recovered or failed.
  function reviewEvidence(detail, n = 2) {
    const d = detail || {};
    const reps = list(d.representative_sessions).filter((x) => x && x.session_id);
    if (reps.length) return reps.slice(0, n).map((x) => ({ session_id: x.session_id, event_id: x.event_id ?? null, quote_excerpt: str(x.quote) }));
    return list(d.subtasks)
      .filter((s) => s && (normalizeVerdict(s.verdict_label) === 'recovered' || normalizeVerdict(s.verdict_label) === 'failed'))
      .slice(0, n)
      .map((s) => ({ session_id: s.session_id, event_id: s.turning_point_event_id ?? null, quote_excerpt: str(s.turning_quote || s.turning_point_quote || s.goal) }));
  }

  // The lesson cards a review proposes: its own list, else one card from the
  // single-card fields when it names a title.
  function reviewCandidateCards(review, detail, roleId) {
    const r = review || {};
    const own = list(r.candidate_cards).filter((c) => c && typeof c === 'object');
    if (own.length) return own;
    if (!str(r.playbook_title).trim()) return [];
    return [{
      title: str(r.playbook_title), when_to_use: str(r.playbook_when), do_this: str(r.playbook_do), avoid: str(r.playbook_avoid),
      dont_use_when: str(r.playbook_boundary), workstream: roleId || null, evidence: reviewEvidence(detail, 2),
    }];
  }

  const SKILL_TARGETS = [
    ['project_claude', '项目 .claude/skills'], ['project_codex', '项目 .agents/skills'], ['project_both', '项目双目录同时装'],
    ['global_claude', '全局 ~/.claude/skills'], ['global_codex', '全局 ~/.agents/skills'],
  ];
  // The install targets offered: project ones only for a task with a folder.
  function skillTargets(hasFolder) {
    return SKILL_TARGETS.filter(([k]) => hasFolder || k.startsWith('global_')).map(([key, label]) => ({ key, label }));
  }
  // What an install sends: a project target without a folder falls back to
  // the global Claude folder.
  function skillInstallPlan(target, folder) {
    let t = SKILL_TARGETS.some(([k]) => k === target) ? target : 'project_claude';
    if (t.startsWith('project_') && !str(folder)) t = 'global_claude';
    const agent = t.endsWith('both') ? 'both' : t.endsWith('codex') ? 'codex' : 'claude-code';
    const project = t.startsWith('project_');
    return { target: t, agent, scope: project ? 'project' : 'global', project_dir: project ? str(folder) : null };
  }
  const roughTokens = (text) => Math.ceil(chars(text).length / 3.2);

  // The plot sprite of a task row.
  function taskSprite(t) {
    const x = t || {};
    const good = nonNeg(x.smooth_count) + nonNeg(x.recovered_count);
    const rate = x.success_rate_pct;
    const known = rate !== null && rate !== undefined && Number.isFinite(Number(rate));
    if (known && Number(rate) >= 85 && good >= 2) return 'star';
    if (nonNeg(x.failed_count) > 0 && (!known || Number(rate) < 60)) return 'pest';
    if (good > 0) return 'crop';
    return 'sprout';
  }

  // The harvest bar: each verdict's share of the four counts, in percent.
  function harvestSegments(t) {
    const x = t || {};
    const parts = [['smooth', nonNeg(x.smooth_count)], ['recovered', nonNeg(x.recovered_count)], ['failed', nonNeg(x.failed_count)], ['unknown', nonNeg(x.unknown_count)]];
    const total = parts.reduce((a, [, n]) => a + n, 0);
    if (!total) return [];
    return parts.filter(([, n]) => n > 0).map(([key, n]) => ({ key, n, pct: roundHalf((n / total) * 100, 2) }));
  }

  const successTone = (rate) => (rate >= 80 ? 'good' : rate >= 50 ? 'mid' : 'bad');

  function boardCellHeight(msgs, large) {
    const m = nonNeg(msgs);
    if (!m) return 2;
    return Math.max(3, Math.min(large ? 26 : 16, Math.round(Math.sqrt(m) * (large ? 3 : 2))));
  }
  const boardDeckMinutes = (n) => Math.max(1, Math.round((nonNeg(n) * 12) / 60));

  // Memory cards by tab; an unknown filter is the confirmed tab.
  const MEMORY_TAB_STATUS = { active: ['confirmed', 'proven'], pending: ['candidate'], archived: ['archived', 'retired'] };
  const cardOf = (item) => (item && item.card && typeof item.card === 'object' ? item.card : item || {});
  const cardBody = (item) => { const c = cardOf(item); return c.body && typeof c.body === 'object' ? Object.assign({}, c, c.body) : c; };
  function memoryDeckCards(items, filter) {
    const want = MEMORY_TAB_STATUS[filter] || MEMORY_TAB_STATUS.active;
    return list(items).filter((x) => want.includes(str(cardOf(x).status)));
  }
  function memoryTabCounts(items) {
    const out = {};
    for (const k of Object.keys(MEMORY_TAB_STATUS)) out[k] = memoryDeckCards(items, k).length;
    return out;
  }
  // The short text a card gives an agent; the folder line only for a card
  // bound to a folder and not shared, and only when asked for.
  function memoryCardSnippet(item, withFolder) {
    const c = cardBody(item);
    const lines = [`【${str(c.title)}】`];
    if (str(c.when_to_use)) lines.push(`- 适用：${c.when_to_use}`);
    if (str(c.do_this)) lines.push(`- 做法：${c.do_this}`);
    if (str(c.avoid)) lines.push(`- 避坑：${c.avoid}`);
    if (str(c.dont_use_when)) lines.push(`- 别乱用：${c.dont_use_when}`);
    const scope = memoryScope(c.scope_key);
    if (withFolder && scope.folder && !scope.shared) lines.push(`- 只在：${scope.folder} 文件夹`);
    return lines.join('\n');
  }

  // The tag of a recall card hit and the terms its foot names.
  function recallHitTag(hit) {
    const g = (hit && hit.gate) || {};
    const score = fmt1(num(hit && hit.score));
    if (g.not_when_vetoed) return { label: '不适用', cls: 'tag-warn', score, foot: `排除条件：${list(g.not_when_matched).map(str).join('、')}` };
    const terms = list(g.matched_terms).map(str).slice(0, 5).join('、');
    return { label: g.passed ? '命中' : '弱相关', cls: g.passed ? 'tag-good' : 'tag-unknown', score, foot: terms ? `命中：${terms}` : '' };
  }

  // The body of every deploy request; the preview's hashes go along so that
  // apply writes only what was shown.
  function buildDeployBody(dm, profileMarkdown, preview) {
    const d = dm || {};
    const body = { target: d.target, scope: d.scope, project_dir: d.scope === 'project' && d.projectDir ? d.projectDir : null };
    if (d.target === 'claude_hook') body.mode = d.mode || 'shadow';
    if (str(profileMarkdown)) body.profile_markdown = str(profileMarkdown);
    if (preview && preview.base_sha !== undefined && preview.base_sha !== null) body.base_sha = preview.base_sha;
    if (preview && preview.after_sha !== undefined && preview.after_sha !== null) body.after_sha = preview.after_sha;
    return body;
  }

  function diffLineKind(line) {
    const l = str(line);
    if (l.startsWith('@@') || l.startsWith('---') || l.startsWith('+++')) return 'head';
    if (l.startsWith('+')) return 'add';
    if (l.startsWith('-')) return 'del';
    return 'ctx';
  }

  const TASK_PAGE_RULES = {
    parsePromptUpgrade, stripListMarker, reviewTakeaways, reviewEvidence, reviewCandidateCards, skillTargets, skillInstallPlan, roughTokens,
    taskSprite, harvestSegments, successTone, boardCellHeight, boardDeckMinutes,
    memoryDeckCards, memoryTabCounts, memoryCardSnippet, cardBody, recallHitTag, buildDeployBody, diffLineKind,
  };

  // ---------- text field keys ----------

  // What an edit key does to a text field, as Chromium's own field does it,
  // for keys the page must apply itself (held while the page starts). The
  // field is { value, start, end, direction } (its selection, in UTF-16
  // units as the DOM counts them); `shift` extends the selection, `multiline`
  // is a textarea, where Home, End and the vertical arrows keep to the line.
  // Gives { value, start, end, direction, cut } (`cut`: the range removed,
  // or null), or null for a key that is not Backspace, Delete, an arrow,
  // Home or End. Lines are the value's own: a textarea's soft wraps and the
  // column a run of vertical moves keeps are the browser's and not seen here.
  const FIELD_KEYS = ['Backspace', 'Delete', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End'];
  const graphemeSegmenter = typeof Intl === 'object' && typeof Intl.Segmenter === 'function' ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
  // Backspace takes an emoji sequence whole and anything else a code point
  // at a time (an accent before its letter); Delete and the arrows step
  // over whole characters.
  const WHOLE_ON_BACKSPACE = /\p{Extended_Pictographic}|\p{Regional_Indicator}/u;
  function fieldKey(field, key, { shift = false, multiline = false } = {}) {
    if (!FIELD_KEYS.includes(key)) return null;
    const value = str(field && field.value);
    const clamp = (i) => Math.min(value.length, Math.max(0, Math.trunc(num(i))));
    let start = clamp(field && field.start);
    let end = clamp(field && field.end);
    if (end < start) [start, end] = [end, start];
    const stops = [0];
    if (graphemeSegmenter) for (const g of graphemeSegmenter.segment(value)) stops.push(g.index + g.segment.length);
    else for (const c of value) stops.push(stops[stops.length - 1] + c.length);
    const before = (i) => { let b = 0; for (const x of stops) if (x < i) b = x; return b; };
    const after = (i) => stops.find((x) => x > i) ?? value.length;
    const onStop = (i) => stops.includes(i) ? i : before(i);
    const lineStart = (i) => (multiline ? value.lastIndexOf('\n', i - 1) + 1 : 0);
    const lineEnd = (i) => { const n = multiline ? value.indexOf('\n', i) : -1; return n < 0 ? value.length : n; };
    const caret = (at) => ({ value, start: at, end: at, direction: 'forward', cut: null });
    const cut = (a, b) => (a === b ? caret(a) : { value: value.slice(0, a) + value.slice(b), start: a, end: a, direction: 'forward', cut: [a, b] });
    if (key === 'Backspace') {
      if (start !== end) return cut(start, end);
      if (start === 0) return caret(0);
      const from = before(start);
      if (WHOLE_ON_BACKSPACE.test(value.slice(from, start))) return cut(from, start);
      return cut(start - (start >= 2 && /[\uDC00-\uDFFF]/.test(value[start - 1]) && /[\uD800-\uDBFF]/.test(value[start - 2]) ? 2 : 1), start);
    }
    if (key === 'Delete') {
      if (shift) return null;
      return start !== end ? cut(start, end) : cut(start, after(start));
    }
    const backward = field && field.direction === 'backward';
    const anchor = backward ? end : start;
    const from = shift ? (backward ? start : end) : (['ArrowLeft', 'ArrowUp', 'Home'].includes(key) ? start : end);
    let to;
    if (key === 'ArrowLeft') to = !shift && start !== end ? start : before(from);
    else if (key === 'ArrowRight') to = !shift && start !== end ? end : after(from);
    else if (key === 'Home') to = lineStart(from);
    else if (key === 'End') to = lineEnd(from);
    else if (key === 'ArrowUp') {
      const ls = lineStart(from);
      to = ls === 0 ? 0 : onStop(Math.min(lineStart(ls - 1) + (from - ls), ls - 1));
    } else {
      const le = lineEnd(from);
      to = le === value.length ? value.length : onStop(Math.min(le + 1 + (from - lineStart(from)), lineEnd(le + 1)));
    }
    if (!shift) return caret(to);
    return { value, start: Math.min(anchor, to), end: Math.max(anchor, to), direction: to < anchor ? 'backward' : 'forward', cut: null };
  }

  return {
    PLATFORM_WORDS, WORDS, platformKind,
    AI_SOURCES, AI_GROUPS, aiSourceGroups, mascotPixels, mascotSvg, cliStatus, pickProvider, writtenByAi,
    idleMinutes, keyDetail, aiTestResult, detectedAgents, firstWeekJump, firstWeekRead, welcomeFound,
    reviewFields, compareDecisions, memoryResult, memoryScope, memoryProgress, memorySections,
    FG_BIOMES, FG_SPECIES, FG_OWL_EYES, FG_AGENT_NAMES, FG_RUN_STEPS, FG_SETTINGS_DEFAULTS, FG_SOUNDS, fgSpeciesDef, fgWhenLabel, fgSeed, fgStatus, fgNormalize,
    fgMergeTraces, fgBadgeIndex, fgAtlasEntries, fgAtlasFilter, fgRunProgress, fgReadSettings, fgReviewDays, fgDue, fgEvidenceShown, fgRichText,
    fgMainSentence, fgOutcomeTone, fgSafeUrl, fgRunToast, fgDecisionOutcome, fgStateWord, fgLcg, fgBurst, fgStepParticles, fgSpriteSvg,
    html, raw, attrs,
    fmtBytes, fmtTokens, fmtSecs, fmtRelativeMins, escHtml, fmt1, fmtHours, fmtSpan, trunc, fitText, fillPlaceholders, vitalFlagMeta, taskQualityLabel,
    BOARD_STAGES, BOARD_POSTURES, BOARD_ENERGIES, BOARD_MAIN_CAP, BOARD_IDLE_FRIDGE,
    boardDuration, boardSuggest, boardAsk, boardGroups, boardPickList, boardDeck, boardPickWrites, boardShiftDay, boardStrip, boardDayWord, boardDayEntries, boardHandoff,
    mapStripBins, stripPinPlaces, describeAiText, partitionAgentCheckup,
    workshopField, workshopStatus, workshopActivity, workshopPlan, workshopTiming, workshopLayout, workshopEdge, workshopMerge, workshopCanNudge, workshopDraft, workshopText,
    FARM_OUTCOME, FARM_METRIC, FARM_DAY_MS, FARM_ROUND, FARM_WALK, FIRST_WEEK_TITLES,
    farmDayKey, farmWindowStart, normalizeFarmSession, farmCuts, farmStage, farmTally, farmRate, farmQuality, farmGoodVerdict, farmLiveMarks,
    farmJudgeIds, farmJudgeSummary, farmHarvestList, farmHarvestRound, farmStreak, farmPlots, farmPackBeds, firstWeekDay, firstWeekLetter, memoryReachLabel,
    MERE_WEATHER, mereToday, meadowPond, farmGuestSpot,
    farmWhen, farmSpillItems, farmArrange, farmCalendar, farmFieldSeed, farmWalkField, farmWalkProject, farmWalkMove, farmWalkAhead, farmWalkRoute, farmWalkView,
    normalizeVerdict, normalizeTaskSummary, normalizeSubtask, isDistinctTurningQuote,
    projectMomentum, rubberband, stepSpring, drawerRelease,
    ZIVID_KIND_LABEL, ZIVID_ASK_TAG, ZIVID_EVENT_WORD, ZIVID_BREAK_MS, ZIVID_MIN_PCT, ZIVID_RECORDS_MAX,
    zividKind, zividGap, zividDayWord, zividRows, zividItemSpan, zividOverviewCols, zividTurnAt, zividMoreFrom, zividLocate, zividRowOf, zividFileName,
    audioKeeper,
    HUD_FILLER, HUD_WHIP_LEVELS, HUD_THEMES, HUD_AGENT_LOGOS, HUD_TONES, hudSets, hudHeadline, hudShellShort, hudActivity, hudSubtitle, hudSpan, hudTime, hudCharge, hudWhipTemplate, hudMeal, hudDailyPending,
    KITCHEN_SCENES, KITCHEN_DEFAULT_SCENE, KITCHEN_ANIMALS, KITCHEN_SLOTS, KITCHEN_FILTERS, kitchenMatch, kitchenTickets, kitchenTicketRoom,
    ZIVID_PLANETS, matchesPlanetKeyword, computeMatchedPlanets, planetEmblemSvg,
    fieldKey,
    ...TASK_PAGE_RULES,
  };
});
