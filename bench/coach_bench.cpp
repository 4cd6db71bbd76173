// The local work of the farm judge, the catch-up brief and the evidence
// review on the store corpus (store_corpus.hpp, 50,000 sessions of 100
// events): what runs before and after the provider answers.
//   - judge preparation for 100 sessions: their digests (one session strip
//     and last summary each) and the prompts of their chunks of 10;
//   - the catch-up's local work: six live rows and the farm board into four
//     threads with digests and hints, the prompt, and the hydration of an
//     answer;
//   - the evidence review's input: a folder task's packet, its offline
//     review and the prompt.
// Then the judge and the catch-up end to end with a fake `claude` that
// answers at once (process start included).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core_miner/catchup/brief.hpp"
#include "core_miner/catchup/run.hpp"
#include "core_miner/coach/review.hpp"
#include "core_miner/judge/judge.hpp"
#include "core_miner/provider/paths.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/skill.hpp"
#include "store_corpus.hpp"

namespace {

namespace fs = std::filesystem;
namespace cu = core_miner::catchup;
namespace judge = core_miner::judge;

// Interactive, non-sub-agent sessions of the corpus, newest first.
std::vector<std::string> recent_ids(core_store::Store& store, std::size_t n) {
  core_store::db::SessionFilter filter;
  filter.limit = n;
  std::vector<std::string> ids;
  const auto sessions = store.list_sessions(filter).value();
  for (const auto& s : sessions) ids.push_back(s.session_id);
  return ids;
}

void BM_JudgePreparation100(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  const auto ids = recent_ids(store, 100);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto digests = store.judge_digests(ids).value();
    bytes = 0;
    for (std::size_t i = 0; i < digests.size(); i += judge::kChunkSize) {
      const std::span<const core_store::tasks::JudgeDigest> chunk(
          digests.data() + i, std::min(judge::kChunkSize, digests.size() - i));
      bytes += judge::judge_prompt(chunk).size();
    }
  }
  state.counters["sessions"] = static_cast<double>(ids.size());
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JudgePreparation100)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::vector<cu::CatchupCandidate> live_rows(core_store::Store& store) {
  std::vector<cu::CatchupCandidate> out;
  const char* statuses[] = {"working", "needs_input", "done", "idle", "done", "working"};
  int i = 0;
  for (const auto& id : recent_ids(store, 6)) {
    cu::CatchupCandidate c;
    c.session_id = id;
    c.agent_id = "codex";
    c.project_name = "proj";
    c.summary = "正在修改 /Users/me/src/proj-001/src/app/file3.ts 的按钮样式";
    c.recent_actions = {"跑 cd app && npm test", "Edit src/app/file3.ts", "跑 cargo build"};
    c.edited_files = {"/Users/me/src/proj-001/src/app/file3.ts", "src/app/file4.ts"};
    c.status = statuses[i];
    c.unread = i == 2;
    c.todo_done = 2;
    c.todo_total = 5;
    c.todo_step = "补测试";
    c.updated_at_ms = core_model::types::now_ms() - i * 60'000;
    out.push_back(std::move(c));
    ++i;
  }
  return out;
}

const std::string kCatchupAnswer =
    R"({"headline":"先看 S1","items":[{"s":"S1","title":"按钮样式","state":"ongoing","where_you_left_off":"正在补测试",)"
    R"("memory_hint":"","suggestions":[{"label":"看进度","why":"对齐","prompt":"同步一下进度","kind":"resume"}]},)"
    R"({"s":"S2","title":"等确认","state":"waiting","where_you_left_off":"","memory_hint":"先跑测试","suggestions":[]}]})";

void BM_CatchupLocalWork(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  const auto rows = live_rows(store);
  std::size_t threads = 0;
  for (auto _ : state) {
    const int64_t now = core_model::types::now_ms();
    auto in = cu::gather_catchup_input(store, rows, now).value();
    benchmark::DoNotOptimize(cu::catchup_prompt(in.threads, in.hints, 30));
    auto brief = cu::hydrate_brief(in.threads, kCatchupAnswer, 30, core_miner::provider::ProviderKind::ClaudeCli, now);
    benchmark::DoNotOptimize(brief);
    threads = in.threads.size();
  }
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_CatchupLocalWork)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The folder task of the newest session that has a folder.
std::string folder_task(core_store::Store& store) {
  core_store::db::SessionFilter filter;
  filter.limit = 50;
  const auto sessions = store.list_sessions(filter).value();
  for (const auto& s : sessions)
    if (s.directory) return core_store::tasks::text::derive_task_folder(s).folder_id;
  return {};
}

void BM_EvidenceReviewInput(benchmark::State& state) {
  auto store = qm_bench::open_store_corpus();
  const std::string task = folder_task(store);
  std::size_t sessions = 0, bytes = 0;
  for (auto _ : state) {
    auto packet = store.build_task_evidence_packet(task, 30).value();
    if (!packet) {
      state.SkipWithError("no packet");
      break;
    }
    auto offline = core_store::tasks::skill::build_evidence_offline_review(*packet);
    benchmark::DoNotOptimize(offline);
    bytes = core_miner::coach::evidence_review_prompt(*packet).value().size();
    sessions = packet->sessions.size();
  }
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EvidenceReviewInput)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A fake `claude` first on PATH that answers at once: every judge digest
// "done", the catch-up with a fixed brief.
struct FastFake {
  FastFake() {
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin/claude")
        << "#!/bin/sh\np=$(cat)\n"
           "case \"$p\" in\n"
           "  你在帮*) keys=$(printf '%s' \"$p\" | grep -o '\"key\":\"S[0-9]*\"' | sed 's/\"key\":\"\\(S[0-9]*\\)\"/\\1/')\n"
           "    printf '{\"verdicts\":['; sep=''\n"
           "    for k in $keys; do printf '%s{\"s\":\"%s\",\"status\":\"done\"}' \"$sep\" \"$k\"; sep=','; done\n"
           "    printf ']}' ;;\n"
           "  *) printf '%s' '" << kCatchupAnswer << "' ;;\n"
           "esac\n";
    fs::permissions(dir / "bin/claude", fs::perms::owner_all);
    ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    core_miner::provider::paths::set_shell_vars({});
  }
  ~FastFake() { fs::remove_all(dir); }
  fs::path dir = fs::temp_directory_path() / fmt::format("qm-coach-bench-{}", ::getpid());
};

core_miner::miner::MineContext context() {
  core_miner::miner::MineContext ctx;
  ctx.db_path = qm_bench::default_store_corpus_path();
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  return ctx;
}

void BM_JudgeSessions40WithTheFake(benchmark::State& state) {
  FastFake fake;
  auto store = qm_bench::open_store_corpus();
  const auto ids = recent_ids(store, 40);
  const auto ctx = context();
  std::size_t verdicts = 0;
  for (auto _ : state) {
    auto r = judge::judge_sessions(ctx, ids, core_miner::provider::ProviderKind::ClaudeCli);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    verdicts = r->verdicts.size();
  }
  state.counters["verdicts"] = static_cast<double>(verdicts);
}
BENCHMARK(BM_JudgeSessions40WithTheFake)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CatchupBriefWithTheFake(benchmark::State& state) {
  FastFake fake;
  auto store = qm_bench::open_store_corpus();
  const auto rows = live_rows(store);
  const auto ctx = context();
  bool ai = false;
  for (auto _ : state) {
    auto r = cu::generate_catchup_brief(ctx, rows, 30, core_miner::provider::ProviderKind::ClaudeCli);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    ai = r->ai_powered;
  }
  state.counters["ai_powered"] = ai ? 1 : 0;
}
BENCHMARK(BM_CatchupBriefWithTheFake)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
