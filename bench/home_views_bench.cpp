// Home-view and task-report figures on the large store corpus
// (store_corpus.hpp): the memory overview of a 30-day window, the home atlas,
// and task reports: the largest folder task, the folder task nearest 500
// sessions, and a window of the largest task holding 500 sessions.
#include <benchmark/benchmark.h>

#include "core_store/home/atlas.hpp"
#include "core_store/home/memory.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/report.hpp"
#include "core_store/tasks/verdicts.hpp"

#include <algorithm>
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

// The folder tasks of the corpus, over all time: each task's main sessions
// and the end times of those a report counts, newest first.
struct CorpusTask {
  std::string id;
  std::size_t sessions = 0;
  std::vector<int64_t> counted_ends;
};

const std::vector<CorpusTask>& corpus_tasks(core_store::Store& store) {
  static const std::vector<CorpusTask> tasks = [&] {
    auto all = store.list_all_sessions(std::nullopt, false);
    if (!all) std::abort();
    std::unordered_map<std::string, CorpusTask> by_id;
    for (const auto& s : *all) {
      if (s.is_subagent || s.session_kind == "subagent") continue;
      auto& t = by_id[core_store::tasks::text::derive_task_folder(s).folder_id];
      ++t.sessions;
      if (core_store::tasks::text::is_counted_session(s)) t.counted_ends.push_back(s.ended_at_ms);
    }
    std::vector<CorpusTask> out;
    for (auto& [id, t] : by_id) {
      t.id = id;
      std::sort(t.counted_ends.rbegin(), t.counted_ends.rend());
      out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.sessions != b.sessions ? a.sessions > b.sessions : a.id < b.id;
    });
    return out;
  }();
  return tasks;
}

void run_task_report(benchmark::State& state, const std::string& task, int64_t window_days) {
  auto store = qm_bench::open_store_corpus();
  std::size_t sessions = 0;
  for (auto _ : state) {
    auto r = store.task_report(task, window_days);
    if (!r) state.SkipWithError(r.error().message().c_str());
    sessions = r && *r ? (*r)->subtasks.size() : 0;
  }
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["window_days"] = static_cast<double>(window_days);
}

// The largest folder task, over all time.
void BM_TaskReportLargest(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  const auto& t = corpus_tasks(store).front();
  std::fprintf(stderr, "largest task %s: %zu sessions\n", t.id.c_str(), t.sessions);
  run_task_report(state, t.id, 0);
}
BENCHMARK(BM_TaskReportLargest)->Unit(benchmark::kMillisecond);

// The folder task whose size is nearest 500 sessions, over all time.
void BM_TaskReportNearest500(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  const auto& tasks = corpus_tasks(store);
  const auto gap = [](const CorpusTask& t) { return t.sessions > 500 ? t.sessions - 500 : 500 - t.sessions; };
  const auto* best = &tasks.front();
  for (const auto& t : tasks) {
    if (gap(t) < gap(*best)) best = &t;
  }
  std::fprintf(stderr, "task nearest 500 %s: %zu sessions\n", best->id.c_str(), best->sessions);
  run_task_report(state, best->id, 0);
}
BENCHMARK(BM_TaskReportNearest500)->Unit(benchmark::kMillisecond);

// The largest folder task over the fewest days whose window holds at least
// 500 counted sessions (the corpus has no folder task of about 500 sessions
// over all time): a report of 500 subtasks.
void BM_TaskReport500(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  const auto& t = corpus_tasks(store).front();
  if (t.counted_ends.size() < 500) std::abort();
  const int64_t age = core_model::types::now_ms() - t.counted_ends[499];
  const int64_t days = age / 86'400'000 + 1;
  std::fprintf(stderr, "task %s over %lld days\n", t.id.c_str(), static_cast<long long>(days));
  run_task_report(state, t.id, days);
}
BENCHMARK(BM_TaskReport500)->Unit(benchmark::kMillisecond);

// The plans of the task report's own list reads (texts as in
// core-store/src/tasks; parameters left unbound).
void BM_PrintReportPlans(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  for (auto _ : state) {
  }
  for (const char* sql : {
           "SELECT session_id, directory, source_path, cluster_id FROM sessions WHERE is_subagent = 0 AND "
           "session_kind != 'subagent' AND ended_at_ms >= ?1 AND (cluster_id = ?2 OR (cluster_id IS NULL AND "
           "?2 = 'general')) AND (directory IS NULL OR typeof(directory) != 'text' OR directory NOT GLOB "
           "'*[A-Za-z0-9]' OR directory GLOB '*Users') ORDER BY ended_at_ms DESC",
           "SELECT session_id, directory, source_path, cluster_id FROM sessions WHERE is_subagent = 0 AND "
           "session_kind != 'subagent' AND ended_at_ms >= ?1 AND (instr(CAST(directory AS BLOB), CAST(?2 AS "
           "BLOB)) > 0 OR instr(CAST(source_path AS BLOB), CAST('/.grok/sessions/' AS BLOB)) > 0) "
           "ORDER BY ended_at_ms DESC",
           "SELECT j.value, (SELECT tool_name FROM events_core WHERE session_id = j.value AND kind = "
           "'tool_call' AND tool_name IS NOT NULL ORDER BY seq LIMIT 1) FROM json_each(?1) j",
           "SELECT j.key, e.event_id, e.dotted_order, e.seq, e.kind, e.tool_name, e.is_error, e.short_summary "
           "FROM json_each(?1) j JOIN sessions s ON s.session_id = j.value "
           "JOIN events_core e ON e.session_id = j.value WHERE e.dotted_order <= COALESCE("
           "(SELECT dotted_order FROM events_core WHERE session_id = j.value ORDER BY dotted_order LIMIT 1 "
           "OFFSET ?2), (SELECT max(dotted_order) FROM events_core WHERE session_id = j.value))",
           "SELECT j.key, e.seq, e.tool_name, e.rowid FROM json_each(?1) j "
           "JOIN events_core e ON e.session_id = j.value AND e.kind = 'tool_call' "
           "WHERE e.seq >= COALESCE((SELECT seq FROM events_core WHERE session_id = j.value AND kind = "
           "'tool_call' ORDER BY seq DESC LIMIT 1 OFFSET ?2), -9223372036854775807 - 1)",
           "SELECT e.rowid, e.short_summary FROM json_each(?1) j JOIN events_core e ON e.rowid = j.value",
       })
    qm_bench::print_query_plan(store, sql);
}
BENCHMARK(BM_PrintReportPlans)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
