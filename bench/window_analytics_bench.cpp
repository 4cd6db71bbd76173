// Window analytics and the today summary on the large store corpus
// (store_corpus.hpp): the 30-day analytics over all sessions (read once
// outside the loop) and the whole today summary. Also prints the query plans
// of the two event statements.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core_store/analytics/window.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/home/today.hpp"
#include "store_corpus.hpp"

namespace {

core_store::Store open_corpus() {
  const auto path = qm_bench::default_store_corpus_path();
  qm_bench::ensure_store_corpus(path);
  auto s = core_store::Store::open(path);
  if (!s) std::abort();
  return std::move(*s);
}

void print_plan(core_store::Store& store, const char* sql) {
  auto st = store.connection().prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
  if (!st) return;
  std::printf("plan of: %s\n", sql);
  while (auto row = st->step()) {
    if (!*row) break;
    std::printf("  %.*s\n", static_cast<int>(st->column_text(3).size()), st->column_text(3).data());
  }
}

void BM_WindowAnalytics30(benchmark::State& state) {
  auto store = open_corpus();
  auto sessions = store.list_all_sessions(std::nullopt, true);
  auto taxonomy = store.list_role_taxonomy();
  if (!sessions || !taxonomy) std::abort();
  uint64_t window_sessions = 0;
  for (auto _ : state) {
    auto r = store.compute_window_analytics(30, *sessions, *taxonomy);
    if (!r) state.SkipWithError(r.error().message().c_str());
    window_sessions = r ? r->presence.interactive_sessions : 0;
  }
  state.counters["window_sessions"] = static_cast<double>(window_sessions);
}
BENCHMARK(BM_WindowAnalytics30)->Unit(benchmark::kMillisecond);

void BM_TodaySummary30(benchmark::State& state) {
  auto store = open_corpus();
  for (auto _ : state) {
    auto r = store.today_summary(30);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_TodaySummary30)->Unit(benchmark::kMillisecond);

// The two largest reads of the today summary besides the analytics.
void BM_TodayPartListAllSessions(benchmark::State& state) {
  auto store = open_corpus();
  for (auto _ : state) {
    auto r = store.list_all_sessions(std::nullopt, true);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_TodayPartListAllSessions)->Unit(benchmark::kMillisecond);

void BM_TodayPartAiTaskGroups(benchmark::State& state) {
  auto store = open_corpus();
  for (auto _ : state) {
    auto r = store.list_ai_task_groups_windowed(std::nullopt, 30, 12);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_TodayPartAiTaskGroups)->Unit(benchmark::kMillisecond);

void BM_PrintPlans(benchmark::State& state) {
  auto store = open_corpus();
  for (auto _ : state) {
  }
  print_plan(store,
             "SELECT e.event_id, e.session_id, e.agent_id, e.ts_ms, e.kind, e.short_summary, e.tool_name, "
             "e.user_origin FROM events_core e JOIN sessions s ON s.session_id = e.session_id "
             "WHERE s.session_kind = 'interactive' AND s.is_subagent = 0 AND s.auto_kind = '' "
             "AND e.ts_ms >= 0 AND e.ts_ms < 1 ORDER BY e.ts_ms, s.started_at_ms, e.session_id, e.seq");
  print_plan(store,
             "SELECT e.session_id, MIN(e.ts_ms) FROM sessions s CROSS JOIN events_core e ON e.session_id = s.session_id "
             "WHERE s.ended_at_ms >= 0 AND s.started_at_ms < 1 "
             "AND s.session_kind = 'interactive' AND s.is_subagent = 0 AND s.auto_kind = '' AND e.kind = 'user' "
             "AND COALESCE(e.user_origin, 'typed') <> 'injected' AND e.ts_ms > 0 "
             "GROUP BY e.session_id");
}
BENCHMARK(BM_PrintPlans)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
