// Recall figures on a large store: `Store::recall` with the strict route
// profile (2 cards, 6 sessions, thresholds 3 / 0.45 / 1.35 / 2) over 50,000
// sessions and 5,000 lesson cards, store open, prompts in Chinese and
// English. Prints the query plans of the two candidate queries and p50 / p99
// per call, each call with a prompt not seen before: once with the cache of
// matches kept between calls (a running engine) and once emptied before
// every call (a fresh process). Events are left out: recall never reads
// them.
//
// QM_RECALL_BENCH_SESSIONS / QM_RECALL_BENCH_CARDS override the sizes;
// QM_RECALL_BENCH_DB names a database file to reuse (generated when missing,
// kept afterwards); QM_RECALL_BENCH_ITERS the number of calls (1,000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core_model/types.hpp"
#include "core_store/db/playbooks.hpp"
#include "core_store/db/store.hpp"
#include "core_store/recall/recall.hpp"
#include "core_store/recall/scoring.hpp"
#include "core_model/tokenize.hpp"
#include "recall/rank.hpp"

namespace {

namespace fs = std::filesystem;
namespace ct = core_model::types;
namespace rc = core_store::recall;

// Unset, empty, non-numeric, zero and negative values all give the fallback. atoi stops at the
// first non-digit, so a size written 5,000 counts as 5.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

// Words of agent work, drawn with a Zipf-like skew (weight 1 / (rank + 20))
// so that a few are common and most are rare: the most common word is in
// about one session of five.
const std::vector<std::string>& vocabulary() {
  // The position in this list is the rank that sets a word's weight, so the order matters: sqlite,
  // the first, weighs 1/20, and the last of the 56 + 8 * 600 = 4,856 words weighs 1/4,875. Moving
  // a word changes how often it turns up in sessions, cards and prompts.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {
        "sqlite", "migration", "lock",   "timeout", "parser",  "redirect", "login", "cache", "token",  "upload",
        "retry",  "worker",    "deploy", "billing", "invoice", "schema",   "index", "query", "render", "layout",
        "column", "header",    "scroll", "modal",   "button",  "webhook",  "queue", "cron",  "backup", "restore",
        "数据库", "迁移",      "登录",   "页面",    "跳转",    "缓存",     "上传",  "重试",  "部署",   "账单",
        "索引",   "查询",      "布局",   "滚动",    "弹窗",    "按钮",     "队列",  "备份",  "恢复",   "日志",
        "报错",   "超时",      "接口",   "字段",    "样式",    "测试",
    };
    // Project and library names: the long tail.
    const char* stems[] = {"alpha", "bravo", "delta", "gamma", "kappa", "sigma", "omega", "zeta"};
    for (const char* s : stems)
      for (int i = 0; i < 600; ++i) w.push_back(std::string(s) + std::to_string(i));
    return w;
  }();
  return words;
}

// One generator feeds every draw, so the text depends on the seed and on the order of calls. The
// corpus uses seed 7 for the sessions first and the cards after them, the prompts use seed 99. An
// extra draw in make_session shifts all the text that follows.
struct Words {
  std::mt19937_64 rng;
  std::vector<double> weights;
  std::discrete_distribution<std::size_t> dist;
  explicit Words(uint64_t seed) : rng(seed) {
    for (std::size_t i = 0; i < vocabulary().size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 20));
    dist = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  std::string text(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += vocabulary()[dist(rng)];
    }
    return out;
  }
};

ct::SessionRecord make_session(int i, Words& w) {
  ct::SessionRecord s;
  s.session_id = "codex:" + ct::new_id();
  s.agent_id = i % 3 ? "codex" : "claude-code";
  s.source_path = "/Users/me/.codex/sessions/" + s.session_id.substr(6) + ".jsonl";
  s.directory = "/Users/me/src/project" + std::to_string(i % 17);
  // Widened before the multiplication: from session 35,792 on, i * 60,000 no longer fits a 32-bit
  // int (50,000 * 60,000 = 3,000,000,000).
  s.started_at_ms = 1'760'000'000'000 + int64_t{i} * 60'000;
  s.ended_at_ms = s.started_at_ms + 3'600'000;
  s.event_count = 100;
  s.turn_count = 5;
  s.triage_bucket = ct::TriageBucket::candidate;
  s.clean_goal = w.text(10);
  s.outcome = static_cast<ct::SessionOutcome>(i % 4);
  // Every second session has a digest, whose first text is the session's own goal. The others draw
  // fewer words from w, so this test also decides where the next session's words start.
  if (i % 2 == 0)
    s.digest = ct::SessionDigest{s.clean_goal, w.text(12), w.text(5), {{w.text(4), w.text(4), 12}}, "", 0, 1};
  s.updated_at_ms = s.ended_at_ms;
  s.session_kind = "interactive";
  s.token_source = "usage";
  s.verdict_label = "smooth";
  s.verdict_source = "rule";
  s.derive_version = 6;
  s.is_subagent = i % 10 == 0;
  return s;
}

ct::PlaybookCard make_card(int i, Words& w) {
  ct::PlaybookCard c;
  c.card_id = "card-" + std::to_string(i);
  static const ct::CardStatus kStatus[] = {ct::CardStatus::confirmed, ct::CardStatus::proven, ct::CardStatus::candidate,
                                           ct::CardStatus::confirmed};
  c.status = kStatus[i % 4];
  c.body = {w.text(4), w.text(8), w.text(10), w.text(6), i % 3 ? w.text(2) : ""};
  c.content_hash = c.body.content_hash();
  // One card in five is tied to a project. The number comes from the same i % 17 as in
  // make_session, so these scopes use the same 17 directory names as the sessions.
  c.scope_key = i % 5 == 0 ? "project:/Users/me/src/project" + std::to_string(i % 17) : "";
  c.evidence_count = 1;
  c.reuse_count = i % 7;
  // Never more than reuse_count: card 11 has 4 reuses and 1 without rework, while for card 9 the
  // value 4 exceeds its 2 reuses and becomes 0.
  c.no_rework_count = i % 5 < i % 7 ? i % 5 : 0;
  c.created_at_ms = c.updated_at_ms = 1'760'000'000'000 + i;
  return c;
}

// An empty dir means the file was named through the environment and has to stay; a dir that is set
// is deleted at exit, with the file in it.
struct Corpus {
  fs::path dir;
  fs::path file;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    const int sessions = env_int("QM_RECALL_BENCH_SESSIONS", 50'000);
    const int cards = env_int("QM_RECALL_BENCH_CARDS", 5'000);
    // An existing file is used as it is, so the two size variables have no effect on it. A missing
    // one is generated at that path further down, with dir left empty.
    if (const char* keep = std::getenv("QM_RECALL_BENCH_DB"); keep && *keep) {
      if (fs::exists(keep)) return Corpus{{}, keep};
    }
    Corpus out;
    if (const char* keep = std::getenv("QM_RECALL_BENCH_DB"); keep && *keep) {
      out.file = keep;
    } else {
      std::string tmpl = (fs::temp_directory_path() / "qm-recall-bench-XXXXXX").string();
      // mkdtemp writes the real name over the X's in place, so tmpl is the folder's path from here
      // on.
      if (!::mkdtemp(tmpl.data())) std::abort();
      out = Corpus{tmpl, fs::path(tmpl) / "engine.sqlite3"};
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto store = core_store::Store::open(out.file);
    if (!store) std::abort();
    Words w(7);
    for (int base = 0; base < sessions; base += 1000) {
      std::vector<ct::SessionRecord> batch;
      for (int i = base; i < std::min(sessions, base + 1000); ++i) batch.push_back(make_session(i, w));
      if (!store->upsert_ingest_batch({}, batch, {}, {})) std::abort();
    }
    // One transaction holds all the cards, so they are committed once instead of one by one, and
    // before the ANALYZE below gathers the planner's statistics over them.
    auto tx = core_store::db::sqlite::Transaction::begin(store->connection());
    if (!tx) std::abort();
    for (int i = 0; i < cards; ++i) {
      const auto card = make_card(i, w);
      if (!core_store::db::upsert_playbook_scoped_tx(store->connection(), card, card.scope_key, {})) std::abort();
    }
    if (!tx->commit()) std::abort();
    (void)store->connection().exec("ANALYZE; PRAGMA wal_checkpoint(TRUNCATE)");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "recall corpus: %d sessions, %d cards in %.1f s at %s\n", sessions, cards, secs,
                 out.file.c_str());
    return out;
  }();
  // Its destructor runs at normal exit, when the benchmarks are done with the file, and skips a
  // corpus that has no folder of its own. Statics are destroyed in reverse order, so this one goes
  // before c; it holds its own copy of the path.
  static const struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } remove{c.dir};
  return c;
}

rc::RecallQuery strict_route(std::string prompt) {
  rc::RecallQuery q;
  q.query = std::move(prompt);
  q.collections = {"local"};
  q.playbook_limit = 2;
  q.session_limit = 6;
  q.thresholds = {3, 0.45, 1.35, 2};
  return q;
}

// `n` prompts, no two alike: four written ones, the rest drawn from the
// corpus's own word skew.
std::vector<std::string> prompts(int n = 64) {
  // The fixed seed makes a shorter list the start of a longer one: prompts(64) equals the first 64
  // entries of prompts(1064). recall_strict_route relies on this to skip the prompts check_ranking
  // has used.
  Words w(99);
  std::vector<std::string> out = {
      "sqlite migration lock timeout during deploy, please retry with busy_timeout",
      "登录 页面 跳转 报错，缓存 token 失效了怎么办",
      "fix the upload worker retry queue alpha12 webhook",
      "数据库 迁移 超时 索引 查询 很慢",
  };
  for (int i = 4; i < n; ++i) out.push_back(w.text(6 + i % 10));
  return out;
}

// bm25_rows is not one of SQLite's own functions, so the connection has to have it registered
// before these run. The docsize and data tables are the ones FTS5 keeps beside each index under
// the index's name, so renaming an index means changing all of its statements here.
const rc::FtsTable kTables[] = {
    {"sessions_fts", "SELECT bm25_rows(sessions_fts, ?2) FROM sessions_fts WHERE sessions_fts MATCH ?1 LIMIT 1",
     "SELECT sz FROM sessions_fts_docsize WHERE id = ?1", "SELECT session_id FROM sessions_fts WHERE rowid = ?1",
     "SELECT block FROM sessions_fts_data WHERE id IN (1, 10) ORDER BY id"},
    {"playbooks_fts", "SELECT bm25_rows(playbooks_fts, ?2) FROM playbooks_fts WHERE playbooks_fts MATCH ?1 LIMIT 1",
     "SELECT sz FROM playbooks_fts_docsize WHERE id = ?1", "SELECT card_id FROM playbooks_fts WHERE rowid = ?1",
     "SELECT block FROM playbooks_fts_data WHERE id IN (1, 10) ORDER BY id"},
};

void print_plan(core_store::Store& store, const std::string& sql) {
  auto st = store.connection().prepare("EXPLAIN QUERY PLAN " + sql);
  if (!st) return;
  std::fprintf(stderr, "plan of: %s\n", sql.c_str());
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail; the columns before it are numbers.
    std::fprintf(stderr, "  %s\n", std::string(st->column_text(3)).c_str());
  }
}

// The windowed ranking must give SQLite's bm25 order, ties included: both
// are compared for every prompt, both tables and a few windows.
void check_ranking(core_store::Store& store, const std::vector<std::string>& prompts) {
  struct Table {
    const char* name;
    rc::FtsTable fts;
  };
  const Table tables[] = {{"sessions_fts", kTables[0]}, {"playbooks_fts", kTables[1]}};
  int checked = 0, differ = 0;
  for (const auto& t : tables) {
    // The reference ranking: here SQLite scores and sorts by itself, and best_rows has to return
    // the same rowids in the same order.
    const std::string sql = std::string("SELECT rowid FROM ") + t.name + " WHERE " + t.name + " MATCH ?1 ORDER BY bm25(" +
                            t.name + ") LIMIT ?2";
    for (const auto& p : prompts) {
      const auto tokens = core_model::tokenize::tokenize_query(p).tokens;
      const auto match = rc::build_match_query(tokens);
      const auto phrases = rc::match_phrases(tokens);
      if (match.empty()) continue;
      // 128 and 160 are the limits of the two ranked queries whose plans recall_strict_route
      // prints. 1 is the smallest window, and 5,000 equals the default number of cards, so at that
      // size the playbook window can hold every match.
      for (int64_t limit : {1, 128, 160, 320, 5000}) {
        auto st = store.connection().prepare(sql);
        if (!st || !st->bind(1, match) || !st->bind(2, limit)) std::abort();
        std::vector<int64_t> want;
        for (;;) {
          auto row = st->step();
          if (!row || !*row) break;
          want.push_back(st->column_int64(0));
        }
        auto got = rc::best_rows(store.connection(), t.fts, phrases, limit);
        ++checked;
        // The comparison covers length and order, so the same rows in another order count as a
        // difference. The abort waits until all windows are done, so every difference gets
        // printed.
        if (!got || *got != want) {
          ++differ;
          std::fprintf(stderr, "ranking differs from bm25: %s, limit %lld, %s\n", t.name,
                       static_cast<long long>(limit), p.c_str());
        }
      }
    }
  }
  std::fprintf(stderr, "ranking check: %d windows, %d differ from bm25\n", checked, differ);
  if (differ) std::abort();
}

// Every call a new prompt; with `cold`, the cache of matches is emptied
// before each call (a fresh process, as the prompt hook is).
void recall_strict_route(benchmark::State& state, bool cold) {
  auto store = core_store::Store::open(corpus().file);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  // The warm and cold variants share this flag, so the plans and the ranking check run once per
  // process, before any recall is timed.
  static bool planned = false;
  if (!planned) {
    planned = true;
    const char* plans[] = {
        "SELECT card_id FROM playbooks_fts WHERE playbooks_fts MATCH '\"sqlite\" OR \"lock\"' ORDER BY "
        "bm25(playbooks_fts) LIMIT 128",
        "SELECT session_id FROM sessions_fts WHERE sessions_fts MATCH '\"sqlite\" OR \"lock\"' ORDER BY "
        "bm25(sessions_fts) LIMIT 160",
        "SELECT * FROM playbooks WHERE card_id = 'x'",
        "SELECT * FROM sessions WHERE session_id = 'x'",
        "SELECT COUNT(*) FROM sessions",
        "SELECT * FROM playbook_evidence WHERE card_id = 'x' ORDER BY id ASC LIMIT 8",
    };
    for (const char* sql : plans) print_plan(*store, sql);
    check_ranking(*store, prompts());
  }
  // With 1,000 iterations the list has 1,064 prompts and i runs from 64 to 1,063, so the modulo
  // below never wraps and no entry is used twice in a run.
  const auto ps = prompts(static_cast<int>(state.max_iterations) + 64);
  // The warm variant needs this too: it starts from an empty cache whatever ran before it, and
  // fills it only with its own calls.
  rc::clear_match_cache();
  std::vector<double> ms;
  std::size_t i = 64;  // past the prompts the ranking check has seen
  uint64_t cards = 0, sessions = 0;
  for (auto _ : state) {
    // Done before t0, so p50 and p99 leave the clearing out; the library's own time per iteration
    // includes it.
    if (cold) rc::clear_match_cache();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = store->recall(strict_route(ps[i++ % ps.size()]));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    cards += r->playbooks.size();
    sessions += r->sessions.size();
    benchmark::DoNotOptimize(r);
  }
  std::sort(ms.begin(), ms.end());
  // Nearest rank on the sorted times, rounded by the added 0.5: with 1,000 samples p50 reads
  // ms[500] and p99 reads ms[989]. It needs at least one sample, which the loop has pushed by the
  // time this runs.
  auto pct = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = ms.back();
  state.counters["cards_per_call"] = static_cast<double>(cards) / static_cast<double>(ms.size());
  state.counters["sessions_per_call"] = static_cast<double>(sessions) / static_cast<double>(ms.size());
}

void BM_RecallStrictRoute(benchmark::State& state) { recall_strict_route(state, false); }
void BM_RecallStrictRouteCold(benchmark::State& state) { recall_strict_route(state, true); }

// The floor any exact bm25 window has on this store: the bare scan of the
// matching rows of both tables (a count, no ranking), per prompt.
void BM_MatchScanFloor(benchmark::State& state) {
  auto store = core_store::Store::open(corpus().file);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  std::vector<std::string> matches;
  for (const auto& p : prompts()) {
    auto m = rc::build_match_query(core_model::tokenize::tokenize_query(p).tokens);
    if (!m.empty()) matches.push_back(std::move(m));
  }
  const char* sqls[] = {"SELECT count(*) FROM sessions_fts WHERE sessions_fts MATCH ?1",
                        "SELECT count(*) FROM playbooks_fts WHERE playbooks_fts MATCH ?1"};
  std::vector<double> ms;
  std::size_t i = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const char* sql : sqls) {
      auto st = store->connection().cached(sql);
      if (!st || !(*st)->bind(1, matches[i % matches.size()])) std::abort();
      auto row = (*st)->step();
      // count(*) gives one row even when nothing matches, so a missing row can only mean an error.
      if (!row || !*row) std::abort();
      rows += static_cast<uint64_t>((*st)->column_int64(0));
    }
    // Moved on after both statements, so one sample is the scan of both tables for the same
    // prompt, and rows_per_call is the sum of their matches.
    ++i;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["rows_per_call"] = static_cast<double>(rows) / static_cast<double>(ms.size());
}
// The count is read while statics are initialised, before main, so the variable has to be in the
// environment when the program starts. Whichever benchmark runs first builds the corpus, outside
// its timed loop.
BENCHMARK(BM_MatchScanFloor)->Unit(benchmark::kMillisecond)->Iterations(env_int("QM_RECALL_BENCH_ITERS", 1000));

BENCHMARK(BM_RecallStrictRoute)->Unit(benchmark::kMillisecond)->Iterations(env_int("QM_RECALL_BENCH_ITERS", 1000));
BENCHMARK(BM_RecallStrictRouteCold)->Unit(benchmark::kMillisecond)->Iterations(env_int("QM_RECALL_BENCH_ITERS", 1000));

}  // namespace

BENCHMARK_MAIN();
