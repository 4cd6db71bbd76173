// A large store for the store benchmarks: 50,000 sessions (300 project
// folders, a few folderless and Claude-project sessions, sub-agents and
// automated runs mixed in), 100 events each (5 million), 2,000 AI task cards
// across the folders and a six-role taxonomy. Deterministic for a seed;
// session end times are spread over the year before the build time.
//
// Building takes a while, so the file is kept and reused: `ensure_store_corpus`
// builds it only when `path` does not exist yet.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core_model/types.hpp"
#include "core_store/db/store.hpp"
#include "core_store/tasks/ai_cards.hpp"
#include "core_store/tasks/evidence.hpp"

namespace qm_bench {

struct StoreCorpusShape {
  int sessions = 50'000;
  int events_per_session = 100;
  int folders = 300;
  int cards = 2'000;
  int sessions_per_card = 10;
  uint64_t seed = 42;
};

inline std::string corpus_session_id(int i) { return fmt::format("codex:bench-{:06d}", i); }
inline std::string corpus_folder(int f) { return fmt::format("/Users/me/src/proj-{:03d}", f); }

namespace detail {

inline void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "store corpus: %s\n", what.c_str());
    std::abort();
  }
}

inline void build(const std::filesystem::path& path, const StoreCorpusShape& shape) {
  namespace ct = core_model::types;
  auto opened = core_store::Store::open(path);
  check(opened.has_value(), opened ? "" : opened.error().message());
  auto& store = *opened;
  std::mt19937_64 rng(shape.seed);
  const int64_t now = ct::now_ms();
  static const char* kAgents[] = {"codex", "claude-code", "cursor", "codex"};
  static const char* kVerdicts[] = {"smooth", "recovered", "failed", "smooth", "ongoing", "unknown"};
  static const char* kGoals[] = {"修复 登录 页面 的按钮样式并补上 css 测试", "Add retry logic to the upload worker",
                                 "调查 数据库 慢查询 and add an index to the sql", "整理 prompt 和 agent 工作流文档",
                                 "deploy the build and fix the ci pipeline"};
  std::vector<int> folder_of(shape.sessions);
  std::vector<ct::SessionRecord> batch;
  for (int i = 0; i < shape.sessions; ++i) {
    ct::SessionRecord s;
    s.session_id = corpus_session_id(i);
    s.agent_id = kAgents[rng() % 4];
    const int f = static_cast<int>(rng() % shape.folders);
    folder_of[i] = f;
    const uint64_t r = rng() % 100;
    if (r < 3) {
      s.source_path = fmt::format("/Users/me/.claude/projects/-Users-me-src-proj-{:03d}/{}.jsonl", f, i);
    } else if (r < 5) {
      s.source_path = fmt::format("/Users/me/logs/{}.jsonl", i);
      s.cluster_id = "debug-ops";
    } else {
      s.directory = corpus_folder(f);
      s.source_path = fmt::format("/Users/me/.codex/sessions/{}.jsonl", i);
    }
    s.ended_at_ms = now - static_cast<int64_t>(rng() % (365ULL * 86'400'000ULL));
    s.started_at_ms = s.ended_at_ms - static_cast<int64_t>(rng() % 7'200'000);
    s.event_count = shape.events_per_session;
    s.turn_count = static_cast<int64_t>(rng() % 30);
    s.queued_count = static_cast<int64_t>(rng() % 3);
    s.error_count = static_cast<int64_t>(rng() % 4);
    s.user_correction_count = static_cast<int64_t>(rng() % 3);
    s.is_subagent = rng() % 20 == 0;
    s.triage_score = 1.0;
    s.triage_bucket = static_cast<ct::TriageBucket>(rng() % 3);
    s.clean_goal = kGoals[rng() % 5];
    s.updated_at_ms = s.ended_at_ms;
    s.session_kind = rng() % 10 == 0 ? "automated" : "interactive";
    s.real_input_tokens = static_cast<int64_t>(rng() % 50'000);
    s.real_output_tokens = static_cast<int64_t>(rng() % 8'000);
    s.token_source = rng() % 2 ? "usage" : "estimated";
    s.active_duration_secs = static_cast<int64_t>(rng() % 3'000);
    s.verdict_label = kVerdicts[rng() % 6];
    s.verdict_source = "rule";
    s.derive_version = 6;
    batch.push_back(std::move(s));
    if (batch.size() == 5'000) {
      auto w = store.upsert_ingest_batch({}, batch, {}, {});
      check(w.has_value(), w ? "" : w.error().message());
      batch.clear();
    }
  }
  if (!batch.empty()) check(store.upsert_ingest_batch({}, batch, {}, {}).has_value(), "sessions");

  // Events straight into the table: the ingest path's full-text rows are not
  // what these benchmarks measure.
  auto& conn = store.connection();
  check(conn.exec("BEGIN").has_value(), "begin");
  auto ins = conn.prepare("INSERT INTO events_core (event_id, session_id, agent_id, dotted_order, seq, ts_ms, kind, "
                          "tool_name, is_error, short_summary, source_path, byte_offset, byte_len) "
                          "VALUES (?1, ?2, 'codex', ?3, ?4, ?5, ?6, ?7, ?8, ?9, '', ?10, 400)");
  check(ins.has_value(), "prepare events");
  static const char* kKinds[] = {"user", "assistant", "tool_call", "tool_result"};
  static const char* kTools[] = {"Edit", "Read", "Bash", "Write"};
  for (int i = 0; i < shape.sessions; ++i) {
    const std::string sid = corpus_session_id(i);
    for (int k = 0; k < shape.events_per_session; ++k) {
      const int kind = k % 4;
      std::string summary;
      if (kind == 0) summary = k == 0 ? "请帮我修复这个项目里登录页面的按钮样式" : "不对，按钮颜色还是灰色的，再看看";
      else if (kind == 1) summary = "已经修改了样式文件并跑通了测试 " + std::to_string(k);
      else if (kind == 2) summary = fmt::format("{} src/app/file{}.ts", kTools[k % 4], k % 7);
      else summary = "exit code 0";
      auto r = ins->run(fmt::format("{}@{}", sid, k * 400), sid, fmt::format("{:07d}", k), int64_t{k},
                        int64_t{k} * 1000, kKinds[kind],
                        kind == 2 ? std::optional<std::string>(kTools[k % 4]) : std::nullopt, int64_t{k % 37 == 0},
                        summary, int64_t{k} * 400);
      check(r.has_value(), "insert event");
    }
    if (i % 5'000 == 4'999) {
      check(conn.exec("COMMIT").has_value(), "commit");
      check(conn.exec("BEGIN").has_value(), "begin");
    }
  }
  check(conn.exec("COMMIT").has_value(), "commit");

  std::vector<std::vector<int>> by_folder(shape.folders);
  for (int i = 0; i < shape.sessions; ++i) by_folder[folder_of[i]].push_back(i);
  std::vector<core_store::tasks::AiTaskCardRecord> cards;
  static const char* kRoles[] = {"ui-design", "debug-ops", "data-backend", "agent-workflow", "research-writing", ""};
  for (int c = 0; c < shape.cards; ++c) {
    core_store::tasks::AiTaskCardRecord card;
    const int f = c % shape.folders;
    card.card_id = fmt::format("ai-card:{:05d}", c);
    card.title = fmt::format("项目 {} 的任务 {}", f, c);
    card.summary = c % 3 ? "围绕按钮样式和测试的修复" : "";
    card.role_id = kRoles[c % 6];
    card.status = "active";
    card.source_folders = {corpus_folder(f)};
    const auto& pool = by_folder[f];
    for (int k = 0; k < shape.sessions_per_card && !pool.empty(); ++k)
      card.session_ids.push_back(corpus_session_id(pool[rng() % pool.size()]));
    card.provider = "offline_heuristic";
    card.window_days = 30;
    card.updated_at_ms = now;
    cards.push_back(std::move(card));
  }
  check(store.save_ai_task_cards(cards).has_value(), "cards");
  check(conn.exec("INSERT INTO role_taxonomy (role_id, role_title, role_subtitle, plot_label, folder_keys_json, "
                  "keywords_json, sort_order, source, updated_at_ms) VALUES "
                  "('ui-design', '界面与体验设计', '', '设计田', '[\"proj-01\"]', '[\"css\",\"按钮\"]', 0, 'ai', 1),"
                  "('debug-ops', '工程构建与排错', '', '工程田', '[\"proj-02\"]', '[\"deploy\",\"ci\"]', 1, 'ai', 1),"
                  "('data-backend', '数据与脚本工具', '', '数据田', '[]', '[\"sql\",\"数据库\"]', 2, 'ai', 1),"
                  "('agent-workflow', 'AI 流程与自动化', '', '流程田', '[]', '[\"prompt\",\"agent\"]', 3, 'ai', 1),"
                  "('research-writing', '调研与内容写作', '', '写作田', '[]', '[\"文档\"]', 4, 'ai', 1),"
                  "('general', '综合探索与杂项', '', '探索田', '[]', '[]', 5, 'ai', 1)")
            .has_value(),
        "taxonomy");
  check(conn.exec("ANALYZE").has_value(), "analyze");
}

}  // namespace detail

// The corpus database at `path`, built first when the file is missing.
inline void ensure_store_corpus(const std::filesystem::path& path, const StoreCorpusShape& shape = {}) {
  if (std::filesystem::exists(path)) return;
  const auto tmp = path.string() + ".building";
  std::filesystem::remove(tmp);
  detail::build(tmp, shape);
  std::filesystem::rename(tmp, path);
}

// The default location: $QM_BENCH_STORE, else the system temporary folder.
inline std::filesystem::path default_store_corpus_path() {
  if (const char* p = std::getenv("QM_BENCH_STORE"); p && *p) return p;
  return std::filesystem::temp_directory_path() / "qm-bench-store-v1.sqlite3";
}

// The default corpus, built when missing, opened; the program stops when it
// cannot be opened.
inline core_store::Store open_store_corpus() {
  const auto path = default_store_corpus_path();
  ensure_store_corpus(path);
  auto s = core_store::Store::open(path);
  if (!s) {
    std::fprintf(stderr, "store corpus %s: %s\n", path.c_str(), s.error().message().c_str());
    std::abort();
  }
  return std::move(*s);
}

// Prints SQLite's plan of `sql` (one line per step) on standard output.
inline void print_query_plan(core_store::Store& store, const std::string& sql) {
  auto st = store.connection().prepare("EXPLAIN QUERY PLAN " + sql);
  if (!st) return;
  std::printf("plan of: %s\n", sql.c_str());
  while (auto row = st->step()) {
    if (!*row) break;
    const auto detail = st->column_text(3);
    std::printf("  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
}

}  // namespace qm_bench

