// Window analytics and the today summary on the large store corpus
// (store_corpus.hpp): the 30-day analytics over all sessions (read once
// outside the loop) and the whole today summary. Also prints the query plans
// of the two event statements.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "core_store/analytics/window.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/home/today.hpp"
#include "store_corpus.hpp"

namespace {

void BM_WindowAnalytics30(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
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
  auto store = qm_bench::open_store_corpus();
  for (auto _ : state) {
    auto r = store.today_summary(30);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_TodaySummary30)->Unit(benchmark::kMillisecond);

// The two largest reads of the today summary besides the analytics.
void BM_TodayPartListAllSessions(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  for (auto _ : state) {
    auto r = store.list_all_sessions(std::nullopt, true);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_TodayPartListAllSessions)->Unit(benchmark::kMillisecond);

void BM_TodayPartAiTaskGroups(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  for (auto _ : state) {
    auto r = store.list_ai_task_groups_windowed(std::nullopt, 30, 12);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_TodayPartAiTaskGroups)->Unit(benchmark::kMillisecond);

// A store whose events lie inside the analytics' reach, which the shared
// corpus does not model: 10,000 sessions ending over the last 70 days, 100
// events each spread over the session's time (1 million events), built once
// and kept at $TMPDIR/qm-bench-window-v1.sqlite3.
std::filesystem::path window_store_path() {
  const auto path = std::filesystem::temp_directory_path() / "qm-bench-window-v1.sqlite3";
  if (std::filesystem::exists(path)) return path;
  namespace ct = core_model::types;
  const auto tmp = path.string() + ".building";
  std::filesystem::remove(tmp);
  {
    auto opened = core_store::Store::open(tmp);
    if (!opened) std::abort();
    auto& store = *opened;
    std::mt19937_64 rng(7);
    const int64_t now = ct::now_ms();
    static const char* kAgents[] = {"claude-code", "codex", "claude-code", "cursor"};
    std::vector<ct::SessionRecord> batch;
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> spans;
    for (int i = 0; i < 10'000; ++i) {
      ct::SessionRecord s;
      s.session_id = fmt::format("w-{:06d}", i);
      s.agent_id = kAgents[rng() % 4];
      s.source_path = "/logs/" + s.session_id + ".jsonl";
      s.directory = fmt::format("/Users/me/src/proj-{:03d}", rng() % 200);
      s.ended_at_ms = now - static_cast<int64_t>(rng() % (70ULL * 86'400'000ULL));
      s.started_at_ms = s.ended_at_ms - 600'000 - static_cast<int64_t>(rng() % 7'200'000);
      s.event_count = 100;
      s.turn_count = 25;
      s.queued_count = 2;
      s.session_kind = rng() % 10 == 0 ? "automated" : "interactive";
      if (s.session_kind == "automated") s.auto_kind = "exec";
      s.token_source = "none";
      s.verdict_label = "smooth";
      s.verdict_source = "rule";
      s.derive_version = 6;
      s.clean_goal = "修复 登录 页面 的按钮样式";
      s.updated_at_ms = s.ended_at_ms;
      spans.emplace_back(s.session_id, std::pair{s.started_at_ms, s.ended_at_ms});
      batch.push_back(std::move(s));
    }
    if (!store.upsert_ingest_batch({}, batch, {}, {})) std::abort();
    auto& conn = store.connection();
    if (!conn.exec("BEGIN")) std::abort();
    auto ins = conn.prepare(
        "INSERT INTO events_core (event_id, session_id, agent_id, "
        "dotted_order, seq, ts_ms, kind, "
        "tool_name, short_summary, source_path, user_origin) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '', ?10)");
    if (!ins) std::abort();
    static const char* kKinds[] = {"user", "assistant", "tool_call", "tool_result"};
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const auto& [sid, span] = spans[i];
      for (int k = 0; k < 100; ++k) {
        const int kind = k % 4;
        const int64_t ts = span.first + (span.second - span.first) * k / 99;
        std::string summary = kind == 0
                                  ? (k % 20 == 4 ? "不对，按钮颜色还是灰色的" : "继续把样式改好 " + std::to_string(k))
                                  : fmt::format("step {} of {}", k, sid);
        std::optional<std::string> origin;
        if (kind == 0 && k % 40 == 8) origin = "queued";
        if (!ins->run(fmt::format("{}@{}", sid, k), sid, batch[i].agent_id, fmt::format("{:07d}", k), int64_t{k}, ts,
                      kKinds[kind], kind == 2 ? std::optional<std::string>("Edit") : std::nullopt, summary, origin))
          std::abort();
      }
    }
    if (!conn.exec("COMMIT") || !conn.exec("ANALYZE")) std::abort();
  }
  std::filesystem::rename(tmp, path);
  return path;
}

void BM_WindowAnalytics30Dense(benchmark::State& state) {
  auto opened = core_store::Store::open(window_store_path());
  if (!opened) std::abort();
  auto& store = *opened;
  auto sessions = store.list_all_sessions(std::nullopt, true);
  if (!sessions) std::abort();
  uint64_t window_sessions = 0;
  for (auto _ : state) {
    auto r = store.compute_window_analytics(30, *sessions, {});
    if (!r) state.SkipWithError(r.error().message().c_str());
    window_sessions = r ? r->presence.interactive_sessions : 0;
  }
  state.counters["window_sessions"] = static_cast<double>(window_sessions);
}
BENCHMARK(BM_WindowAnalytics30Dense)->Unit(benchmark::kMillisecond);

void BM_TodaySummary30Dense(benchmark::State& state) {
  auto opened = core_store::Store::open(window_store_path());
  if (!opened) std::abort();
  for (auto _ : state) {
    auto r = opened->today_summary(30);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_TodaySummary30Dense)->Unit(benchmark::kMillisecond);

void BM_PrintPlans(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  for (auto _ : state) {
  }
  qm_bench::print_query_plan(store,
             "SELECT session_id, agent_id, ts_ms, seq, event_id, kind, "
             "short_summary, tool_name, user_origin "
             "FROM events_core WHERE agent_id = 'codex' AND ts_ms >= 0 "
             "AND ts_ms < 1 ORDER BY ts_ms");
  qm_bench::print_query_plan(store, "SELECT MIN(agent_id) FROM events_core WHERE agent_id > 'a'");
  qm_bench::print_query_plan(store,
             "SELECT agent_id, is_subagent, session_kind, turn_count > "
             "0, COUNT(*) FROM sessions GROUP BY 1, 2, 3, 4");
  qm_bench::print_query_plan(store,
             "SELECT s.session_id, (SELECT e.ts_ms FROM events_core e "
             "WHERE e.session_id = s.session_id AND e.kind = 'user' "
             "AND COALESCE(e.user_origin, 'typed') <> 'injected' AND "
             "e.ts_ms > 0 ORDER BY e.ts_ms LIMIT 1) FROM sessions s "
             "WHERE s.ended_at_ms >= 0 AND s.started_at_ms < 1 "
             "AND s.session_kind = 'interactive' AND s.is_subagent = "
             "0 AND s.auto_kind = ''");
}
BENCHMARK(BM_PrintPlans)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
