// Farm board figures on the large store corpus (store_corpus.hpp): the whole
// farm of the current window (about a month of its year of sessions).
#include <benchmark/benchmark.h>

#include "core_store/tasks/farm.hpp"
#include "store_corpus.hpp"

namespace {

core_store::Store open_corpus() {
  const auto path = qm_bench::default_store_corpus_path();
  qm_bench::ensure_store_corpus(path);
  auto s = core_store::Store::open(path);
  if (!s) std::abort();
  return std::move(*s);
}

void BM_FarmBoard(benchmark::State& state) {
  auto store = open_corpus();
  std::size_t plants = 0;
  for (auto _ : state) {
    auto r = store.farm_board();
    if (!r) state.SkipWithError(r.error().message().c_str());
    plants = r ? r->sessions.size() : 0;
  }
  state.counters["plants"] = static_cast<double>(plants);
}
BENCHMARK(BM_FarmBoard)->Unit(benchmark::kMillisecond);

// The parts of the farm: the window's sessions, and one last-summary lookup
// per plant.
void BM_FarmSessions(benchmark::State& state) {
  auto store = open_corpus();
  const int64_t since = core_store::tasks::farm_since_ms(core_model::types::now_ms());
  for (auto _ : state) {
    auto r = store.list_all_sessions(since, false);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_FarmSessions)->Unit(benchmark::kMillisecond);

void BM_FarmSummaries(benchmark::State& state) {
  auto store = open_corpus();
  auto board = store.farm_board();
  if (!board) std::abort();
  for (auto _ : state) {
    for (const auto& p : board->sessions) benchmark::DoNotOptimize(store.last_clean_assistant_summary(p.session_id));
  }
}
BENCHMARK(BM_FarmSummaries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
