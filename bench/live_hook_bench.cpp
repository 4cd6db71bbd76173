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

// The engine on port 0 with HOME=`home`; stopped when this goes away.
class Engine {
 public:
  Engine(const std::string& bin, const fs::path& home, const fs::path& db) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, (home / "engine.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {bin, "--port", "0", "--db", db.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + home.string()};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Engine() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
  }
  // Waits for the engine's first line (it listens by then).
  bool ready() {
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1 || ::read(out_, &c, 1) != 1) return false;
      line += c;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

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
    Engine engine(engine_bin, home, db);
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
