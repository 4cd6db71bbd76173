// Task board figures on the large store corpus (store_corpus.hpp): the folder
// and AI task listings of a 30-day window with 80 rows, and re-classifying
// 5,000 sessions with the saved taxonomy. Also prints the query plans of the
// listings' statements.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core_store/db/sessions.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/tasks/groups.hpp"
#include "store_corpus.hpp"

namespace {

void BM_ListTaskGroupsWindowed(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = store.list_task_groups_windowed(std::nullopt, 30, 80);
    if (!r) state.SkipWithError(r.error().message().c_str());
    rows = r ? r->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListTaskGroupsWindowed)->Unit(benchmark::kMillisecond);

void BM_ListAiTaskGroupsWindowed(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = store.list_ai_task_groups_windowed(std::nullopt, 30, static_cast<uint64_t>(state.range(0)));
    if (!r) state.SkipWithError(r.error().message().c_str());
    rows = r ? r->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListAiTaskGroupsWindowed)->Arg(80)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ReclassifySessions(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  uint64_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!store.connection().exec("UPDATE sessions SET cluster_id = NULL WHERE cluster_id IS NOT NULL AND "
                                 "is_subagent = 0")) state.SkipWithError("reset");
    state.ResumeTiming();
    auto r = store.reclassify_with_saved_taxonomy();
    if (!r) state.SkipWithError(r.error().message().c_str());
    changed = r ? *r : 0;
  }
  state.counters["sessions"] = static_cast<double>(changed);
}
BENCHMARK(BM_ReclassifySessions)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ApplyRoleTaxonomy(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  auto roles = store.list_role_taxonomy();
  if (!roles) std::abort();
  uint64_t n = 0;
  for (auto _ : state) {
    auto r = store.apply_role_taxonomy(*roles);
    if (!r) state.SkipWithError(r.error().message().c_str());
    n = r ? r->sessions_reclassified : 0;
  }
  state.counters["sessions"] = static_cast<double>(n);
}
BENCHMARK(BM_ApplyRoleTaxonomy)->Unit(benchmark::kMillisecond)->Iterations(5);

void print_plans() {
  auto store = qm_bench::open_store_corpus();
  const std::string cols = core_store::db::kSessionColumns;
  const char* plans[][2] = {
      {"all sessions since", "SELECT session_id FROM sessions WHERE is_subagent = 0 AND ended_at_ms >= ?1 "
                             "ORDER BY ended_at_ms DESC"},
      {"sessions by id", "SELECT session_id FROM sessions WHERE is_subagent = 0 AND session_id IN (?, ?, ?)"},
      {"reclassify candidates", "SELECT session_id FROM sessions WHERE 1=1 AND is_subagent = 0 ORDER BY CASE "
                                "triage_bucket WHEN 'high_value' THEN 0 WHEN 'candidate' THEN 1 ELSE 2 END, "
                                "ended_at_ms DESC LIMIT ?"},
      {"assistant summaries", "SELECT short_summary FROM events_core WHERE session_id = ?1 AND kind IN "
                              "('assistant', 'agent_text') ORDER BY seq DESC"},
      {"tool calls", "SELECT tool_name, short_summary FROM events_core WHERE session_id = ?1 AND kind = "
                     "'tool_call' ORDER BY seq DESC LIMIT ?2"},
      {"cards", "SELECT card_id FROM ai_task_cards ORDER BY sort_order ASC, updated_at_ms DESC"},
      {"update role", "UPDATE sessions SET cluster_id = ?2 WHERE session_id = ?1"},
  };
  for (const auto& [name, sql] : plans) qm_bench::print_query_plan(store, sql);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  print_plans();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
