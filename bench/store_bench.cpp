// Store foundation figures: opening a current database, and the ingest
// batch write of a large run (1,000 sessions with 200,000 events, full-text
// rows included).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core_model/types.hpp"
#include "core_store/db/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace ct = core_model::types;

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qm-store-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct Batch {
  std::vector<ct::IngestCursor> cursors;
  std::vector<ct::SessionRecord> sessions;
  std::vector<ct::EventCore> events;
  std::vector<ct::ScoreRecord> scores;
};

// A run shaped like a real one: one source file per session, events with
// short summaries, goals and digests in mixed Chinese and English.
Batch make_batch(int sessions, int events_per_session) {
  static const char* kGoals[] = {
      "修复 登录 页面 的 跳转 问题 and refactor the session parser",
      "Add retry logic to the upload worker 上传 重试",
      "调查 内存 泄漏 in the indexing service after deploy",
      "Write migration for billing tables 账单 迁移",
  };
  std::mt19937_64 rng(42);
  Batch b;
  b.sessions.reserve(sessions);
  b.events.reserve(static_cast<std::size_t>(sessions) * events_per_session);
  for (int i = 0; i < sessions; ++i) {
    const std::string sid = "codex:" + ct::new_id();
    const std::string path = "/Users/me/.codex/sessions/2026/12/" + sid.substr(6) + ".jsonl";
    ct::SessionRecord s;
    s.session_id = sid;
    s.agent_id = "codex";
    s.source_path = path;
    s.directory = "/Users/me/src/project" + std::to_string(i % 17);
    s.started_at_ms = 1'760'000'000'000 + i * 60'000;
    s.ended_at_ms = s.started_at_ms + 3'600'000;
    s.event_count = events_per_session;
    s.turn_count = events_per_session / 20;
    s.triage_score = 1.5;
    s.triage_bucket = ct::TriageBucket::candidate;
    s.triage_reasons = {"long session", "recovered after errors"};
    s.cluster_id = "project" + std::to_string(i % 17);
    s.clean_goal = kGoals[i % 4];
    s.outcome = ct::SessionOutcome::recovered;
    s.digest = ct::SessionDigest{s.clean_goal, "修好了 the redirect loop by caching tokens", "first test run",
                                 {{"TypeError in parser", "guarded null input", 12}}, "auth", 1, 2};
    s.updated_at_ms = s.ended_at_ms;
    s.session_kind = "interactive";
    s.token_source = "usage";
    s.verdict_label = "recovered";
    s.verdict_source = "rule";
    s.derive_version = 6;
    s.auto_kind = "";
    b.cursors.push_back({path, "codex", rng(), static_cast<uint64_t>(events_per_session) * 700, 0,
                         static_cast<int64_t>(rng() >> 2), s.updated_at_ms});
    b.scores.push_back({"score-" + sid, "session", sid, ct::ScoreSource::local_rule, "triage", 1.5, std::nullopt,
                        std::nullopt, s.updated_at_ms});
    for (int k = 0; k < events_per_session; ++k) {
      ct::EventCore e;
      const uint64_t offset = static_cast<uint64_t>(k) * 700;
      e.event_id = sid + "@" + std::to_string(offset);
      e.session_id = sid;
      e.agent_id = "codex";
      e.dotted_order = std::to_string(1'000'000 + k);
      e.seq = k;
      e.ts_ms = s.started_at_ms + k * 1000;
      e.kind = static_cast<ct::EventKind>(k % 4);
      if (e.kind == ct::EventKind::tool_call) e.tool_name = "shell";
      e.is_error = k % 50 == 0;
      e.short_summary = "ran cargo test -p core --lib, 3 failures in parser::tests " + std::to_string(k);
      e.pointer = {path, offset, 650, std::nullopt};
      b.events.push_back(std::move(e));
    }
    b.sessions.push_back(std::move(s));
  }
  return b;
}

void BM_OpenCurrent(benchmark::State& state) {
  const fs::path dir = temp_dir();
  const fs::path file = dir / "engine.sqlite3";
  { auto s = core_store::Store::open(file); }
  for (auto _ : state) {
    auto s = core_store::Store::open(file);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenCurrent)->Unit(benchmark::kMicrosecond);

void BM_IngestBatch(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const int per = static_cast<int>(state.range(1));
  const Batch b = make_batch(sessions, per);
  int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = temp_dir();
    std::optional<core_store::Store> s;
    if (auto opened = core_store::Store::open(dir / "engine.sqlite3")) s.emplace(std::move(*opened));
    else std::abort();
    state.ResumeTiming();
    auto r = s->upsert_ingest_batch(b.cursors, b.sessions, b.events, b.scores);
    if (!r) state.SkipWithError(r.error().message().c_str());
    events += static_cast<int64_t>(b.events.size());
    state.PauseTiming();
    s.reset();  // closing checkpoints the log; not part of the write
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestBatch)->Args({1000, 200})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same batch delivered again into the filled database (every session
// re-delivered: events replaced, full-text rows rewritten).
void BM_ReingestBatch(benchmark::State& state) {
  const Batch b = make_batch(1000, 200);
  const fs::path dir = temp_dir();
  auto s = core_store::Store::open(dir / "engine.sqlite3");
  if (!s || !s->upsert_ingest_batch(b.cursors, b.sessions, b.events, b.scores)) std::abort();
  int64_t events = 0;
  for (auto _ : state) {
    auto r = s->upsert_ingest_batch(b.cursors, b.sessions, b.events, b.scores);
    if (!r) state.SkipWithError(r.error().message().c_str());
    events += static_cast<int64_t>(b.events.size());
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
BENCHMARK(BM_ReingestBatch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
