// `quillmere-ctl live-hook` end to end with a running engine: process start
// to exit, the real Claude Code hook inputs (every event of the hook logs in
// turn) on standard input, each posted to the engine's live intake. The
// engine is the real one, started on port 0 with a temporary HOME and data
// folder. Prints p50 / p99 per run; fails when an event was not acknowledged.
//
// QM_CTL / QM_ENGINE name the programs (default: the ones built with this
// bench); QM_LIVE_HOOK_BENCH_ITERS the number of runs (500).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "spawn_timing.hpp"

namespace {

namespace fs = std::filesystem;
using qm_bench::env_int;
using qm_bench::env_or;

struct HookInput {
  std::string event;
  fs::path file;
};

// One input file per real hook line, with the event its log is named after.
std::vector<HookInput> inputs(const fs::path& dir) {
  const fs::path logs = QM_BENCH_DIR "/../testdata/agents/claude-code/home/hook-logs";
  std::vector<HookInput> out;
  for (const char* event : {"UserPromptSubmit", "PreToolUse", "PostToolUse", "PermissionRequest", "Notification",
                            "Stop"}) {
    std::ifstream in(logs / (std::string(event) + ".jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      out.push_back({event, dir / ("in" + std::to_string(out.size()) + ".json")});
      std::ofstream(out.back().file) << line << "\n";
    }
  }
  if (out.empty()) std::abort();
  // Interleave the events as an agent's turn would, not one kind after another.
  std::vector<HookInput> mixed;
  for (std::size_t step = 0; mixed.size() < out.size(); ++step)
    for (std::size_t i = step; i < out.size(); i += 7) mixed.push_back(out[i]);
  return mixed;
}

void BM_LiveHookEndToEnd(benchmark::State& state) {
  const std::string ctl = env_or("QM_CTL", QM_CTL_BIN);
  const std::string engine_bin = env_or("QM_ENGINE", QM_ENGINE_BIN);
  const fs::path home = qm_bench::make_temp_dir("qm-live-hook-bench");
  const fs::path db = home / "data" / "engine.sqlite3";
  fs::create_directories(db.parent_path());
  const auto ins = inputs(home);
  const fs::path err = home / "ctl.err";
  std::vector<double> ms;
  {
    qm_bench::EngineChild engine(engine_bin, home, db, home / "engine.err");
    if (!engine.ready() || !fs::exists(db.parent_path() / "live.port") ||
        !fs::exists(db.parent_path() / "live.token")) {
      state.SkipWithError("the engine did not start (see engine.err in its HOME)");
      return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
      const HookInput& in = ins[i++ % ins.size()];
      const std::vector<std::string> args = {ctl, "live-hook", "--event", in.event, "--db", db.string()};
      int rc = -1;
      ms.push_back(qm_bench::time_ms([&] { rc = qm_bench::run_program(args, in.file, &err); }));
      if (rc != 0) {
        state.SkipWithError("the live hook failed");
        break;
      }
    }
  }
  // Every post is acknowledged, or the hook says so on standard error.
  std::error_code ec;
  if (fs::file_size(err, ec) > 0 && !ec) {
    std::ifstream in(err);
    std::string first;
    std::getline(in, first);
    state.SkipWithError(("the live hook complained: " + first).c_str());
  } else {
    fs::remove_all(home, ec);
  }
  qm_bench::report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_LiveHookEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(env_int("QM_LIVE_HOOK_BENCH_ITERS", 500));

}  // namespace

BENCHMARK_MAIN();
