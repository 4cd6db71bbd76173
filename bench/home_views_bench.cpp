// Home-view and task-report figures on the large store corpus
// (store_corpus.hpp): the memory overview of a 30-day window, the home atlas,
// and the report of a task of about 500 sessions.
#include <benchmark/benchmark.h>

#include "core_store/home/atlas.hpp"
#include "core_store/home/memory.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/report.hpp"

#include <cstdio>
#include <unordered_map>
#include "store_corpus.hpp"

namespace {

void BM_MemoryOverview(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  std::size_t agents = 0;
  for (auto _ : state) {
    auto r = store.memory_overview(30, nlohmann::ordered_json::object());
    if (!r) state.SkipWithError(r.error().message().c_str());
    agents = r ? r->agent_performance.size() : 0;
  }
  state.counters["agents"] = static_cast<double>(agents);
}
BENCHMARK(BM_MemoryOverview)->Unit(benchmark::kMillisecond);

void BM_HomeAtlas(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  std::size_t roles = 0;
  for (auto _ : state) {
    auto r = store.home_atlas("/tmp/wiki");
    if (!r) state.SkipWithError(r.error().message().c_str());
    roles = r ? r->roles.size() : 0;
  }
  state.counters["roles"] = static_cast<double>(roles);
}
BENCHMARK(BM_HomeAtlas)->Unit(benchmark::kMillisecond);

// The largest folder task of the corpus, over all time.
std::string largest_task(core_store::Store& store) {
  auto all = store.list_all_sessions(std::nullopt, false);
  if (!all) std::abort();
  std::unordered_map<std::string, std::size_t> n;
  for (const auto& s : *all) ++n[core_store::tasks::text::derive_task_folder(s).folder_id];
  std::string best;
  for (const auto& [k, c] : n) {
    if (best.empty() || c > n[best]) best = k;
  }
  std::fprintf(stderr, "task %s: %zu sessions\n", best.c_str(), n[best]);
  return best;
}

void BM_TaskReport(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  const std::string task = largest_task(store);
  std::size_t sessions = 0;
  for (auto _ : state) {
    auto r = store.task_report(task, 0);
    if (!r) state.SkipWithError(r.error().message().c_str());
    sessions = r && *r ? (*r)->subtasks.size() : 0;
  }
  state.counters["sessions"] = static_cast<double>(sessions);
}
BENCHMARK(BM_TaskReport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
