// Field guide rules: case normalisation, relative times and seeds, the atlas
// merge with its medals and filters, the trace merge and session badges,
// the run progress, settings, the idle rule, evidence and rich text, safe
// links, toasts, particles and the twelve sprites.
'use strict';
process.env.TZ = 'Asia/Shanghai';
const test = require('node:test');
const assert = require('node:assert/strict');
const { L, table, at } = require('./harness.js');

const NOW = at('2026-12-28T10:00:00Z');
const M = 60000;
const H = 3600000;
const D = 86400000;

table('fgWhenLabel', (ms) => L.fgWhenLabel(ms, NOW), [
  [[null], '近期'], [['x'], '近期'], [[0], '近期'],
  [[NOW - 89 * 1000], '刚刚'], [[NOW - 90 * 1000], '2 分钟前'], [[NOW - 59 * M], '59 分钟前'],
  [[NOW - H], '1 小时前'], [[NOW - 23 * H], '23 小时前'], [[NOW - 36 * H], '2 天前'], [[NOW - 7 * D], '7 天前'],
  [[at('2026-12-01T23:30:00Z')], '12-01'],
]);

// The seed, computed here in BigInt arithmetic so a slip between signed and
// unsigned 32-bit steps in the module shows.
function seedByBigInt(text) {
  let h = 2166136261n;
  for (let i = 0; i < text.length; i++) h = ((h ^ BigInt(text.charCodeAt(i))) * 16777619n) & 0xffffffffn;
  const signed = h >= 0x80000000n ? h - 0x100000000n : h;
  const r = signed % 997n;
  return Number(r < 0n ? -r : r) + 7;
}
test('fgSeed is the FNV-1a hash of case id and species, folded into 7..1003', () => {
  for (const [id, key] of [['a', 'ladybug'], ['fx/slash', 'littleowl'], ['', ''], ['案例-7', 'hoopoe'], ['x'.repeat(300), 'magpie']]) {
    const s = L.fgSeed(id, key);
    assert.equal(s, seedByBigInt(id + key), id);
    assert.ok(s >= 7 && s <= 1003);
  }
});

table('fgStatus', L.fgStatus, [
  [['keep'], 'keep'], [['kept'], 'keep'], [['confirmed'], 'keep'], [['bound'], 'keep'], [[' KEEP '], 'keep'],
  [['skip'], 'skip'], [['skipped'], 'skip'], [['released'], 'skip'], [['pending'], 'pending'], [['collect'], 'pending'], [[null], 'pending'],
]);

test('fgNormalize fills every field from what the engine sent, with the catalogue behind it', () => {
  const e = L.fgNormalize({ case_id: 'c/1', species_key: 'nope', biome: 'volcano', agent: 'CODEX', session_id: 'claude:0123456789abcdef' }, NOW);
  assert.equal(e.species_key, 'ladybug');
  assert.equal(e.biome, 'meadow', 'an unknown biome takes the species');
  assert.equal(e.size_val, 8.6, 'the midpoint of 7.4-9.8 mm');
  assert.equal(e.session_ref, 'claude:01234');
  assert.equal(e.agent, 'codex');
  assert.equal(e.agent_name, 'Codex');
  assert.equal(e.task_title, '近期协作任务');
  assert.equal(e.status, 'pending');
  assert.equal(e.user_decision, '');
  assert.equal(e.revealed, false);
  assert.equal(e.when_label, '刚刚', 'created defaults to now');
  assert.equal(e.outcome_label, '待验证');
  assert.equal(e.seed, L.fgSeed('c/1', 'ladybug'));

  const k = L.fgNormalize({
    id: 'old', species_key: 'hoopoe', biome: 'creek', agent: 'mystery', size_val: '27.5', user_decision: 'kept', status: 'pending',
    species: { key: 'hoopoe', zh_name: '戴胜', order_zh: '犀鸟目', family_zh: '戴胜科', seed_hint: '冠羽如扇', plate_book: 'B' },
    caught_at_ms: NOW - 2 * H, created_at_ms: NOW - 3 * H, evidence_kind: 'user_quote', slots: { when: 'a', do: 'b', avoid: '', except: 'c' },
  }, NOW);
  assert.equal(k.case_id, 'old');
  assert.equal(k.biome, 'creek');
  assert.equal(k.agent_name, 'mystery');
  assert.equal(k.size_val, 27.5);
  assert.equal(k.status, 'keep', 'user_decision wins over status');
  assert.equal(k.revealed, true, 'a decided case is revealed');
  assert.equal(k.species_bio, '戴胜（犀鸟目戴胜科），冠羽如扇。');
  assert.equal(k.species.plate_book, 'B');
  assert.equal(k.species.plate_local, '/assets/fieldguide/hoopoe-plate.jpg');
  assert.equal(k.when_label, '2 小时前', 'the catch time first');
  assert.equal(k.updated_at_ms, NOW - 3 * H);
  assert.equal(k.evidence_kind, 'user_quote');
  assert.equal(k.slots.except, 'c');
  assert.equal(L.fgNormalize({}, 5).case_id, 'case_5');
  assert.equal(L.fgNormalize({ session_ref: '', session_id: '' }).session_ref, 'local-trace');
  // The engine's seed never replaces our sprite.
  assert.deepEqual(L.fgSpeciesDef('oriole', { key: 'oriole', rows: ['x'], palette: {} }).rows, L.FG_SPECIES.find((s) => s.key === 'oriole').rows);
});

const kept = (id, key, t, size = 10) => L.fgNormalize({ case_id: id, species_key: key, user_decision: 'keep', size_val: size, created_at_ms: t, updated_at_ms: t }, NOW);
const seedOf = (key, extra) => Object.assign({ key, plate_book: 'Book', gbif_url: 'https://www.gbif.org/species/1' }, extra);

test('fgAtlasEntries: twelve locked species before data; local kept cases count first; the engine fills the rest', () => {
  const empty = L.fgAtlasEntries([], []);
  assert.equal(empty.length, 12);
  assert.ok(empty.every((e) => !e.collected && e.medal === 'none' && e.medal_label === '' && !e.plate_book));

  const engine = [
    seedOf('ladybug', { count: 0, collected: false, medal: 'none', medal_label: '未收录', dossiers: [] }),
    seedOf('kingfisher', { count: 4, collected: true, medal: 'gold', medal_label: '金章', best_size: 17.1, dossiers: [{ case_id: 'k1', species_key: 'kingfisher', user_decision: 'keep' }] }),
    // Collected by the engine's word but without a dossier: not collected.
    seedOf('firefly', { count: 0, collected: true, dossiers: [] }),
  ];
  const traces = [kept('a', 'ladybug', NOW - H, 8.1), kept('b', 'ladybug', NOW, 9.4), L.fgNormalize({ case_id: 'p', species_key: 'ladybug' })];
  const by = Object.fromEntries(L.fgAtlasEntries(traces, engine, NOW).map((e) => [e.key, e]));
  // A kept case counts even though the engine still says zero.
  assert.equal(by.ladybug.count, 2);
  assert.equal(by.ladybug.collected, true);
  assert.equal(by.ladybug.best_size, 9.4);
  assert.deepEqual(by.ladybug.dossiers.map((d) => d.case_id), ['b', 'a']);
  assert.equal(by.ladybug.medal, 'silver');
  assert.equal(by.ladybug.medal_label, '未收录', 'the engine names the medal whenever it gives a label');
  assert.equal(by.ladybug.medal_cls, 'fg-medal-silver');
  assert.equal(by.kingfisher.count, 4);
  assert.equal(by.kingfisher.medal_label, '金章');
  assert.equal(by.kingfisher.medal_cls, 'fg-medal-gold');
  assert.equal(by.kingfisher.best_size, 17.1);
  assert.equal(by.firefly.collected, false);
  assert.equal(by.firefly.medal_label, '');
  assert.equal(by.butterfly.plate_book, undefined, 'no seed yet: the modal stays shut');

  // Collected then withdrawn: back to the engine's aggregates until a reload.
  const undone = [L.fgNormalize({ case_id: 'u', species_key: 'kingfisher', user_decision: 'pending', revealed: true })];
  const k = L.fgAtlasEntries(undone, engine, NOW).find((e) => e.key === 'kingfisher');
  assert.equal(k.count, 4);
  assert.deepEqual(k.dossiers.map((d) => d.case_id), ['k1']);
  const one = L.fgAtlasEntries([kept('z', 'sparrow', NOW)], [], NOW).find((e) => e.key === 'sparrow');
  assert.deepEqual([one.medal, one.medal_label, one.medal_cls], ['bronze', '铜章', 'fg-medal-bronze']);
});

test('fgAtlasEntries: a collected species carries the engine\'s medal label when one is given, else the word of its count', () => {
  const cases = [
    // [engine seed, local kept cases, label]
    [{ count: 4, collected: true, medal: 'gold', medal_label: '金章·湖畔' }, 1, '金章·湖畔'],
    [{ count: 0, collected: false, medal_label: '未收录' }, 2, '未收录'],
    [{ count: 2, collected: true, medal: 'silver', medal_label: '银章', dossiers: [{ case_id: 'e' }] }, 0, '银章'],
    [{ count: 2, collected: true, medal: 'silver', medal_label: '' }, 3, '金章'],
    [{ count: 1, collected: true, dossiers: [{ case_id: 'e' }] }, 0, '铜章'],
    [{ count: 0, collected: false, medal_label: '未收录' }, 0, ''],
  ];
  for (const [seed, n, want] of cases) {
    const traces = Array.from({ length: n }, (_, i) => kept('c' + i, 'oriole', NOW - i));
    const e = L.fgAtlasEntries(traces, [seedOf('oriole', seed)], NOW).find((x) => x.key === 'oriole');
    assert.equal(e.medal_label, want, JSON.stringify([seed, n]));
  }
});

test('fgAtlasFilter: biomes and classes, collected species first, then by number', () => {
  const entries = L.fgAtlasEntries([kept('a', 'littleowl', NOW), kept('b', 'butterfly', NOW)], [], NOW);
  assert.equal(L.fgAtlasFilter(entries, 'Aves').length, 8);
  assert.equal(L.fgAtlasFilter(entries, 'Insecta').length, 4);
  assert.deepEqual(L.fgAtlasFilter(entries, 'creek').map((e) => e.key), ['littleowl', 'kingfisher', 'firefly']);
  assert.deepEqual(L.fgAtlasFilter(entries, 'all').slice(0, 3).map((e) => e.key), ['butterfly', 'littleowl', 'ladybug']);
});

test('fgMergeTraces keeps today\'s copy and sorts newest first; fgBadgeIndex skips released traces', () => {
  const a = L.fgNormalize({ case_id: 'a', session_id: 's1', session_ref: 'r1', updated_at_ms: 10, created_at_ms: 10 });
  const aToday = L.fgNormalize({ case_id: 'a', session_id: 's1', session_ref: 'r1', user_decision: 'keep', updated_at_ms: 30, created_at_ms: 10 });
  const b = L.fgNormalize({ case_id: 'b', session_id: 's2', user_decision: 'skip', updated_at_ms: 20, created_at_ms: 20 });
  const c = L.fgNormalize({ case_id: 'c', session_id: 's1', updated_at_ms: 5, created_at_ms: 5 });
  const merged = L.fgMergeTraces([aToday], [a, b, c]);
  assert.deepEqual(merged.map((e) => [e.case_id, e.status]), [['a', 'keep'], ['b', 'skip'], ['c', 'pending']]);
  const badges = L.fgBadgeIndex(merged);
  assert.equal(badges.get('s1').case_id, 'a');
  assert.equal(badges.get('r1').case_id, 'a');
  assert.equal(badges.has('s2'), false);
});

table('fgRunProgress', (s) => { const p = L.fgRunProgress(s); return [p.step, p.pct, p.clock, p.marks.map((m) => m.mark).join(' ')]; }, [
  [[0], [0, 14, '0.0s', '1. 2. 3.']], [[1.5], [0, 24, '1.5s', '1. 2. 3.']], [[3], [1, 34, '3.0s', '✓ 2. 3.']],
  [[7.5], [1, 51, '7.5s', '✓ 2. 3.']], [[12], [2, 68, '12.0s', '✓ ✓ 3.']], [[30], [2, 80, '30.0s', '✓ ✓ 3.']], [[600], [2, 92, '600.0s', '✓ ✓ 3.']],
]);

table('fgReadSettings', L.fgReadSettings, [
  [[null], L.FG_SETTINGS_DEFAULTS], [['{bad'], L.FG_SETTINGS_DEFAULTS], [['[1]'], L.FG_SETTINGS_DEFAULTS],
  [['{"cadenceDays":2,"soundOn":0}'], Object.assign({}, L.FG_SETTINGS_DEFAULTS, { cadenceDays: 1, soundOn: false })],
  [['{"cadenceDays":3,"idleEnabled":false,"mealReminder":"yes"}'], Object.assign({}, L.FG_SETTINGS_DEFAULTS, { cadenceDays: 3, idleEnabled: false })],
  [['{"cadenceDays":"3"}'], L.FG_SETTINGS_DEFAULTS],
]);

const due = (over) => L.fgDue(Object.assign({ settings: { idleEnabled: true, cadenceDays: 1 }, connected: true, running: false, saving: false, lastRunAtMs: NOW - D, nowMs: NOW }, over));
table('fgDue', due, [
  [[{}], true], [[{ lastRunAtMs: null }], true], [[{ lastRunAtMs: NOW - D + 1 }], false],
  [[{ settings: { idleEnabled: true, cadenceDays: 3 } }], false], [[{ settings: { idleEnabled: true, cadenceDays: 3 }, lastRunAtMs: NOW - 3 * D }], true],
  [[{ settings: { idleEnabled: false, cadenceDays: 1 } }], false], [[{ connected: false }], false], [[{ running: true }], false], [[{ saving: true }], false],
]);

table('fgEvidenceShown', L.fgEvidenceShown, [
  [['没跑测试', ''], true], [['', '没跑测试'], false],
  [['「没跑测试！」', '用户说：没跑 测试就交付了'], false],
  [['用户说：先跑测试再交付', '没跑测试'], true],
  [['没跑测试。', '他 没跑测试，就交付'], false],
  [['Ran `npm test` (failed).', 'ran npm test failed'], false],
  [['一二三四五六七八九十一二三四五六，后面还有新内容', '前面 一二三四五六七八九十一二三四五六 的重复'], false],
  [['一二三四五六七八九十一二三四五，后面还有新内容', '前面 一二三四五六七八九十一二三四五 的重复'], true],
]);

table('fgRichText', (s) => String(L.fgRichText(s)), [
  [['跑 `npm test` 再交付'], '跑 <code class="fg-inline-code">npm test</code> 再交付'],
  [['<b>"x"</b>'], '&lt;b&gt;&quot;x&quot;&lt;/b&gt;'],
  [['「引用」'], '<span class="fg-hang">「引用」</span>'],
  [['只有一个 ` 反引号'], '只有一个 ` 反引号'],
  [['`<img src=x>`'], '<code class="fg-inline-code">&lt;img src=x&gt;</code>'],
]);

table('fgSafeUrl', L.fgSafeUrl, [
  [['https://www.gbif.org/species/1'], 'https://www.gbif.org/species/1'], [[' https://x.org '], 'https://x.org'],
  [['http://x.org'], ''], [['javascript:alert(1)'], ''], [['data:text/html,x'], ''], [['//x.org'], ''], [['https:///x'], ''], [[null], ''],
]);

table('fgOutcomeTone', L.fgOutcomeTone, [[['未通过'], 'tag-warn'], [['待验证'], 'tag-gold'], [['局部已验证'], 'tag-good'], [['已修正'], 'tag-good'], [['别的'], '']]);
table('fgMainSentence', (e) => L.fgMainSentence(e), [
  [[{ rule_summary: 'R', did_well: 'W' }], 'R'], [[{ did_well: 'W', result: 'X' }], 'W'], [[{ result: 'X' }], 'X'], [[{}], '这一趟走得很顺，暂时没有需要额外留意的事项。'],
]);
table('fgStateWord', L.fgStateWord, [
  [[{ status: 'pending', revealed: false }], '待定格'], [[{ status: 'pending', revealed: true }], '待定夺'],
  [[{ status: 'keep', playbook_card_id: 'c' }], '已记着'], [[{ status: 'keep', playbook_card_id: null }], '已收录'], [[{ status: 'skip' }], '已放飞'],
]);

table('fgRunToast', L.fgRunToast, [
  [[{ notice: '先连接 AI', created_count: 3 }, 1, 0], '先连接 AI'],
  [[{ created_count: 3 }, 1, 0], '复盘完成：新发现 3 处草丛动静'],
  [[{ created_count: 2, consumed_whip_cues: 1 }, 3, 0], '复盘完成：新发现 2 处草丛动静（含 1 条小鞭子线索）'],
  [[{ created_count: 0 }, 3, 2], '近 3 天轨迹已是最新，今日草丛已就绪'],
  [[{}, 1, 0], '近 1 天没有新的复盘记录'],
]);

test('fgDecisionOutcome: the score, the sound and the toast of each decision', () => {
  const enc = L.fgNormalize({ case_id: 'x', species_key: 'hoopoe', task_title: '修脚本' });
  assert.deepEqual(L.fgDecisionOutcome('keep', enc, { isNew: true }), { sound: 'stamp', gain: 90, pop: '+90 博物值', toast: '盖章绑定！「戴胜」⇄「修脚本」已收录' });
  assert.deepEqual(L.fgDecisionOutcome('collect', enc, { isNew: false, pity: 1, pityMax: 3 }), { sound: 'stamp', gain: 35, pop: '+35 博物值', toast: '已追加 Zozoz 至「戴胜」名下，稀客保底 1/3' });
  assert.equal(L.fgDecisionOutcome('skip', enc, { reason: 'occasional' }).toast, '已放飞「戴胜」（记为偶发情况）');
  assert.equal(L.fgDecisionOutcome('skip', enc, { reason: 'changed_mind' }).toast, '已放飞「戴胜」（记为改主意，退出纠错统计）');
  assert.deepEqual(L.fgDecisionOutcome('undo', enc, {}), { sound: null, gain: 0, pop: null, toast: '已撤回本次决定，可重新定夺' });
});

test('particles: the burst and one step of their fall', () => {
  const ps = L.fgBurst(10, 20, 18, () => 0);
  assert.equal(ps.length, 18);
  assert.deepEqual(ps.map((p) => p.size).slice(0, 6), [3, 2, 2, 3, 2, 2]);
  assert.equal(new Set(ps.map((p) => p.colour)).size, 5);
  assert.ok(Math.abs(ps[0].vx - 2.2) < 1e-9 && Math.abs(ps[0].vy + 1.5) < 1e-9);
  let next = L.fgStepParticles(ps);
  assert.ok(Math.abs(next[0].life - 0.92) < 1e-9 && Math.abs(next[0].vy - (-1.5 + 0.22)) < 1e-9);
  for (let i = 0; i < 12; i++) next = L.fgStepParticles(next);
  assert.equal(next.length, 0, 'gone once their life runs out');
  // The scenery's generator, checked against BigInt arithmetic.
  const r = L.fgLcg(7103 + 500);
  let big = 7603n;
  for (let i = 0; i < 5; i++) {
    big = (big * 1664525n + 1013904223n) % 4294967296n;
    assert.equal(r(), Number(big) / 4294967296);
  }
});

test('the twelve sprites are 16 × 16 with a dark outline; the little owl\'s eyes sit at row 4, columns 5 and 10', () => {
  assert.equal(L.FG_SPECIES.length, 12);
  for (const s of L.FG_SPECIES) {
    assert.equal(s.rows.length, 16, s.key);
    for (const row of s.rows) assert.equal(row.length, 16, `${s.key}: ${row}`);
    assert.ok(s.palette.K, `${s.key} outlines with K`);
    const used = new Set(s.rows.join('').replace(/\./g, ''));
    for (const letter of used) assert.ok(s.palette[letter], `${s.key} uses ${letter} without a colour`);
    assert.match(String(L.fgSpriteSvg(s.key, 14)), /^<svg class="fg-sprite" viewBox="0 0 16 16" width="14" height="14"/);
  }
  const owl = L.FG_SPECIES.find((s) => s.key === 'littleowl');
  const [[r1, c1], [r2, c2]] = L.FG_OWL_EYES;
  assert.deepEqual([r1, c1, r2, c2], [4, 5, 4, 10]);
  assert.equal(owl.rows[4][5], owl.rows[4][10]);
  assert.notEqual(owl.rows[4][5], 'K');
  assert.ok(owl.palette[owl.rows[4][5]]);
  // The catalogue's fixed facts.
  assert.deepEqual(L.FG_SPECIES.map((s) => s.no), Array.from({ length: 12 }, (_, i) => `No.${String(i + 1).padStart(3, '0')}`));
  assert.equal(L.FG_SPECIES.filter((s) => s.class_key === 'Aves').length, 8);
  assert.deepEqual(L.FG_BIOMES.map((b) => b.id), ['meadow', 'timber', 'canopy', 'creek']);
  assert.match(String(L.fgSpriteSvg('nope', 20, true)), /class="fg-sprite is-grey"/);
});
