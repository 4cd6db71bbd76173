// Farm board figures on the large store corpus (store_corpus.hpp): the whole
// farm of the current window (about a month of its year of sessions).
#include <benchmark/benchmark.h>

#include "core_store/analytics/helpers.hpp"
#include "core_store/analytics/window.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/tasks/board.hpp"
#include "core_store/tasks/farm.hpp"
#include "core_store/tasks/session_facts.hpp"
#include "store_corpus.hpp"

namespace {

void BM_FarmBoard(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  std::size_t plants = 0;
  for (auto _ : state) {
    auto r = store.farm_board();
    if (!r) state.SkipWithError(r.error().message().c_str());
    plants = r ? r->sessions.size() : 0;
  }
  state.counters["plants"] = static_cast<double>(plants);
}
BENCHMARK(BM_FarmBoard)->Unit(benchmark::kMillisecond);

// The parts of the farm: the window's sessions, and the plants' last
// summaries (one list read, as the farm reads them).
void BM_FarmSessions(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  const int64_t since = core_store::tasks::farm_since_ms(core_model::types::now_ms());
  for (auto _ : state) {
    auto r = store.list_all_sessions(since, false);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_FarmSessions)->Unit(benchmark::kMillisecond);

void BM_FarmSummaries(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  auto board = store.farm_board();
  if (!board) std::abort();
  std::vector<std::string> ids;
  for (const auto& p : board->sessions) ids.push_back(p.session_id);
  for (auto _ : state) benchmark::DoNotOptimize(core_store::tasks::last_clean_summaries_of(store, ids));
}
BENCHMARK(BM_FarmSummaries)->Unit(benchmark::kMillisecond);

// The same summaries one session at a time (the read the list replaces).
void BM_FarmSummariesOneByOne(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  auto board = store.farm_board();
  if (!board) std::abort();
  for (auto _ : state) {
    for (const auto& p : board->sessions) benchmark::DoNotOptimize(store.last_clean_assistant_summary(p.session_id));
  }
}
BENCHMARK(BM_FarmSummariesOneByOne)->Unit(benchmark::kMillisecond);

// The whole task board as the board route builds it.
void BM_TaskBoard(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  std::size_t tasks = 0;
  for (auto _ : state) {
    auto r = store.task_board();
    if (!r) state.SkipWithError(r.error().message().c_str());
    tasks = r ? r->tasks.size() : 0;
  }
  state.counters["tasks"] = static_cast<double>(tasks);
}
BENCHMARK(BM_TaskBoard)->Unit(benchmark::kMillisecond);

// The window analytics of the board (14 days over the six weeks of sessions
// the board hands them).
void BM_TaskBoardAnalytics(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  const int64_t now = core_model::types::now_ms();
  auto sessions = store.list_all_sessions(now - 42 * 86'400'000LL, false);
  auto taxonomy = store.list_role_taxonomy();
  if (!sessions || !taxonomy) std::abort();
  for (auto _ : state) {
    auto r = store.compute_window_analytics(14, *sessions, *taxonomy, now);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_TaskBoardAnalytics)->Unit(benchmark::kMillisecond);

// The task board without the window analytics: every input the store loads
// for it (cards, the window's and the cards' sessions, settings, reviews,
// lessons), a stand-in for
// the analytics (each session of the last 14 days active on its end day in
// three slots), and the assembly with its last-summary lookups.
void BM_TaskBoardAssembly(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  std::size_t tasks = 0;
  for (auto _ : state) {
    namespace tk = core_store::tasks;
    tk::TaskBoardInputs in;
    in.now_ms = core_model::types::now_ms();
    auto cards = store.list_ai_task_card_records();
    const int64_t from = in.now_ms - 14 * 86'400'000LL;
    auto sessions = store.list_all_sessions(from - 86'400'000LL, false);
    auto settings = store.list_task_settings();
    auto lessons = store.board_lessons();
    if (!cards || !sessions || !settings || !lessons) state.SkipWithError("load");
    auto reviews = store.board_reviews(*cards);
    if (!reviews) state.SkipWithError("reviews");
    in.cards = std::move(*cards);
    auto carded = tk::load_card_sessions(store, in.cards);
    if (!carded) state.SkipWithError(carded.error().message().c_str());
    in.sessions = std::move(*sessions);
    in.sessions.insert(in.sessions.end(), carded->begin(), carded->end());
    in.settings = std::move(*settings);
    in.lessons = std::move(*lessons);
    in.reviews = std::move(*reviews);
    for (const auto& s : in.sessions) {
      if (s.ended_at_ms < from) continue;
      const int64_t slot = s.ended_at_ms / 600'000;
      auto& act = in.activity[s.session_id];
      act.msgs = s.turn_count + s.queued_count;
      act.days[core_store::analytics::format_local_ymd(s.ended_at_ms)] = {s.turn_count, s.queued_count, 0, 0,
                                                                          {slot - 2, slot - 1, slot}};
    }
    auto board = tk::assemble_task_board(std::move(in), [&](std::string_view id) {
      return store.last_clean_assistant_summary(id);
    });
    if (!board) state.SkipWithError(board.error().message().c_str());
    tasks = board ? board->tasks.size() : 0;
  }
  state.counters["tasks"] = static_cast<double>(tasks);
}
BENCHMARK(BM_TaskBoardAssembly)->Unit(benchmark::kMillisecond);

// The plans of the board's and the farm's own statements (texts as in
// core-store/src/tasks; parameters left unbound).
void BM_PrintPlans(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  for (auto _ : state) {
  }
  for (const char* sql : {
           "SELECT session_id, agent_id, ended_at_ms, session_kind, turn_count, queued_count, verdict_label "
           "FROM sessions WHERE is_subagent = 0 AND ended_at_ms < ?2 "
           "AND session_id IN (SELECT value FROM json_each(?1))",
           "SELECT j.key, e.seq, e.short_summary FROM json_each(?1) j "
           "JOIN events_core e ON e.session_id = j.value AND e.kind IN ('assistant', 'agent_text') "
           "WHERE e.seq >= max(COALESCE((SELECT seq FROM events_core WHERE session_id = j.value AND kind = "
           "'assistant' ORDER BY seq DESC LIMIT 1 OFFSET ?2), -9223372036854775807 - 1), "
           "COALESCE((SELECT seq FROM events_core WHERE session_id = j.value AND kind = 'agent_text' "
           "ORDER BY seq DESC LIMIT 1 OFFSET ?2), -9223372036854775807 - 1))",
           "SELECT card_id, title, summary, role_id, status, source_folders_json, session_ids_json, "
           "latest_deliverable, provider, window_days, sort_order, updated_at_ms FROM ai_task_cards "
           "ORDER BY sort_order ASC, updated_at_ms DESC",
           "SELECT p.card_id, p.title, p.do_this, p.avoid, p.status, e.session_id "
           "FROM playbooks p JOIN playbook_evidence e ON e.card_id = p.card_id "
           "WHERE p.collection_id = 'local' AND p.status IN ('confirmed', 'proven') "
           "ORDER BY p.updated_at_ms DESC, p.card_id",
           "SELECT status FROM playbooks WHERE collection_id = 'local' AND scope_key = ?1 AND content_hash IN "
           "(?2, ?3) AND status NOT IN ('withdrawn', 'suspended') "
           "ORDER BY (status = 'archived') ASC, updated_at_ms DESC LIMIT 1",
           "SELECT task_id, review_json, updated_at_ms FROM task_review_cache ORDER BY updated_at_ms DESC",
           "SELECT target_id, note FROM scores WHERE target_type = 'session' AND source = 'local_llm' "
           "AND name = 'verdict' AND note IS NOT NULL ORDER BY created_at_ms",
           "SELECT created_at_ms FROM scores WHERE target_type = 'session' AND source = 'local_human' "
           "AND name = 'verdict' AND created_at_ms >= ?1 ORDER BY created_at_ms",
       })
    qm_bench::print_query_plan(store, sql);
}
BENCHMARK(BM_PrintPlans)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
