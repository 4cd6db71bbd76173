// Memory, organising and transcript figures on the large store corpus
// (store_corpus.hpp) with the miners' fake claude answering at once:
//   - the memory workspace load of the all-sessions scope;
//   - a whole consolidation run (4 extractions, 1 merge) and, apart, the
//     provider calls alone, so the run's own work is the difference;
//   - organising's brief building (30 days, at most 90 briefs);
//   - the review transcript of one 2,000-event session read from its log.
// The consolidation writes rollouts and an index into the corpus; they are
// removed again at the end, so the corpus stays as built.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "core_miner/memories/consolidate.hpp"
#include "core_miner/memories/prompts.hpp"
#include "core_miner/memories/workspace.hpp"
#include "core_miner/organize/organize.hpp"
#include "core_miner/provider/call.hpp"
#include "core_miner/provider/paths.hpp"
#include "core_miner/review_engine/transcript.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "store_corpus.hpp"

namespace {

namespace mem = core_miner::memories;
namespace ct = core_model::types;
using core_miner::provider::ProviderKind;

// The fake claude first on PATH, and no login-shell probe.
void use_fake_provider() {
  // Both benchmarks that start the provider call this. The first call does the setup and later
  // calls return at once, so PATH and the copied program stay the same whichever of them runs
  // first.
  static bool done = false;
  if (done) return;
  done = true;
  // Static so that it outlives this call: PATH goes on pointing into this folder for the rest of
  // the process.
  static core_model::testing::TempDir bin;
  const auto fake = bin.path() / "claude";
  // This overload throws when the source is missing, so a wrong QM_BENCH_DIR stops the program
  // here, before any provider call is timed.
  std::filesystem::copy_file(std::string(QM_BENCH_DIR) + "/../core-miner/tests/fakes/miner/claude", fake);
  ::setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
  ::unsetenv("FAKE_LOG");
  core_miner::provider::paths::set_shell_vars({});
}

// Runs before the timed loop, so that the first run finds no rollouts, and again after it. The
// LIKE pattern catches the index keys too, such as the memory.v2.index.all that
// BM_PrintMemoryPlans reads.
void cleanup_memory(core_store::Store& store) {
  (void)store.connection().exec("DELETE FROM memory_rollouts");
  (void)store.connection().exec("DELETE FROM meta WHERE key LIKE 'memory.v2.%'");
}

void BM_WorkspaceLoad(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  std::size_t sessions = 0;
  for (auto _ : state) {
    auto ws = mem::Workspace::load(store, "");
    if (!ws) state.SkipWithError(ws.error().message().c_str());
    sessions = ws ? ws->sessions.size() : 0;
  }
  state.counters["sessions"] = static_cast<double>(sessions);
}
BENCHMARK(BM_WorkspaceLoad)->Unit(benchmark::kMillisecond);

void BM_ConsolidationRun(benchmark::State& state) {
  use_fake_provider();
  auto store = qm_bench::open_store_corpus();
  cleanup_memory(store);
  core_miner::miner::MineContext ctx;
  ctx.db_path = qm_bench::default_store_corpus_path();
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  uint64_t indexed = 0;
  for (auto _ : state) {
    auto r = mem::consolidate(ctx, "", ProviderKind::ClaudeCli);
    if (!r) state.SkipWithError(r.error().message().c_str());
    indexed = r ? r->indexed : 0;
  }
  state.counters["indexed"] = static_cast<double>(indexed);
  // Written by hand, not measured: 4 extractions + 1 merge = 5. BM_ConsolidationProviderCallsOnly
  // makes the same split with 4 loop turns and 1 call, so the two must change together for the
  // difference of their times to keep its meaning.
  state.counters["provider_calls"] = 5;
  cleanup_memory(store);
}
BENCHMARK(BM_ConsolidationRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// The five provider calls of one run alone: four extraction prompts and one
// consolidation prompt of the same sizes.
void BM_ConsolidationProviderCallsOnly(benchmark::State& state) {
  use_fake_provider();
  auto s = qm_bench::corpus_session_id(7);
  ct::SessionRecord session;
  session.session_id = s;
  // Both prompts are built before the loop, so building them adds nothing to the figure. The text
  // is filler: 100 equal lines here and a 2,000-character string in the payload below.
  const std::string extraction = mem::extraction_prompt(session, std::vector<std::string>(100, "用户 · 修复登录页面"));
  const auto payload = mem::consolidation_payload(
      "", {{mem::token(s), "2026-12-01", std::string(2000, 'x'), "slug"}}, {}, false, {mem::token(s)});
  const std::string consolidation = mem::consolidation_prompt(payload);
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(core_miner::provider::call(ProviderKind::ClaudeCli, extraction, {}));
    benchmark::DoNotOptimize(core_miner::provider::call(ProviderKind::ClaudeCli, consolidation, {}));
  }
}
BENCHMARK(BM_ConsolidationProviderCallsOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OrganiseBriefs(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  std::size_t briefs = 0;
  for (auto _ : state) {
    auto b = core_miner::organize::collect_recent_session_briefs(store, 30, core_miner::organize::kBriefLimit);
    if (!b) state.SkipWithError(b.error().message().c_str());
    briefs = b ? b->size() : 0;
  }
  state.counters["briefs"] = static_cast<double>(briefs);
}
BENCHMARK(BM_OrganiseBriefs)->Unit(benchmark::kMillisecond);

// A 2,000-event session whose events point into one log file of JSON lines.
struct LongSession {
  LongSession() {
    session.session_id = "claude:long";
    session.agent_id = "claude-code";
    const auto log = dir.path() / "long.jsonl";
    // Binary mode keeps each newline one byte, which the offset sum below relies on.
    std::ofstream out(log, std::ios::binary);
    uint64_t offset = 0;
    for (int i = 0; i < 2000; ++i) {
      static const ct::EventKind kKinds[] = {ct::EventKind::user, ct::EventKind::assistant, ct::EventKind::tool_call,
                                             ct::EventKind::tool_result};
      ct::EventCore e;
      e.event_id = "e" + std::to_string(i);
      e.session_id = session.session_id;
      e.seq = i;
      e.kind = kKinds[i % 4];
      // Kinds repeat every 4 events and tool names every 8, so a call and its result share a name:
      // events 2 and 3 are Read, 6 and 7 are Bash, 10 and 11 are Read again.
      e.tool_name = e.kind == ct::EventKind::tool_call || e.kind == ct::EventKind::tool_result
                        ? std::optional<std::string>(i % 8 < 4 ? "Read" : "Bash")
                        : std::nullopt;
      e.short_summary = "step " + std::to_string(i) + " npm test";
      // Tool calls take the text shape too; only results get their own. The event number inside
      // the text makes line lengths differ (event 9 is one byte shorter than event 10), so offsets
      // have to be summed line by line.
      std::string line;
      if (e.kind == ct::EventKind::tool_result)
        line = R"({"message":{"content":[{"type":"tool_result","content":"PASS src/a.test.ts\nTests: 3 passed\nExit code: 0"}]}})";
      else
        line = R"({"message":{"content":[{"type":"text","text":"请修复登录页面的按钮样式，并在 /home/alice/app 下跑一遍测试 )" +
               std::to_string(i) + R"("}]}})";
      // The pointer covers the JSON alone, in bytes, without its newline; the offset then moves
      // one byte further to pass it. A 100-byte line at offset 0 puts the next event at 101.
      e.pointer = {log.string(), offset, static_cast<uint32_t>(line.size()), std::nullopt};
      out << line << '\n';
      offset += line.size() + 1;
      events.push_back(std::move(e));
    }
  }
  // Holds the log that the events' pointers name, so it has to live as long as they do. It is
  // ready when the constructor's body starts, since members are built first.
  core_model::testing::TempDir dir;
  ct::SessionRecord session;
  std::vector<ct::EventCore> events;
};

void BM_ReviewTranscript2000(benchmark::State& state) {
  // Built on the first call and kept: the library may call this function several times while it
  // settles on an iteration count, and each call would otherwise write the 2,000 log lines again.
  static LongSession s;
  std::size_t items = 0;
  for (auto _ : state) {
    const core_miner::review_engine::TranscriptPair pair{s.session, s.events};
    auto list = core_miner::review_engine::review_transcript(std::span(&pair, 1), 40'000);
    items = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_ReviewTranscript2000)->Unit(benchmark::kMillisecond);

// Prints rather than measures, so it is registered for a single iteration. NOT INDEXED in the
// first statement forbids SQLite any index on sessions, so its plan shows a table scan.
void BM_PrintMemoryPlans(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  for (auto _ : state) {
    for (const char* sql : {"SELECT session_id, agent_id, directory, ended_at_ms, event_count, turn_count, queued_count, "
                            "clean_goal, derive_version FROM sessions NOT INDEXED WHERE is_subagent = 0 "
                            "AND session_kind = 'interactive' AND turn_count + queued_count > 0 AND event_count > 0 "
                            "AND parent_session_id IS NULL",
                            "SELECT session_id, revision, rollout_summary, rollout_slug FROM memory_rollouts",
                            "SELECT value FROM meta WHERE key = 'memory.v2.index.all'"}) {
      std::printf("%s\n", sql);
      qm_bench::print_query_plan(store, sql);
    }
  }
}
BENCHMARK(BM_PrintMemoryPlans)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
