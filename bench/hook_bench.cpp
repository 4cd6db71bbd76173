// `quillmere-ctl hook --mode on` end to end: process start to exit, a real
// UserPromptSubmit input on standard input (its prompt replaced in turn by
// the recall bench's prompts, Chinese and English), on the recall bench's
// store of 50,000 sessions and 5,000 cards. Prints p50 / p99 per run.
//
// QM_HOOK_BENCH_DB names the store (default: the file QM_RECALL_BENCH_DB
// names; run recall_bench with it set once to generate one); QM_CTL the
// program (default: the one built with this bench); QM_HOOK_BENCH_ITERS the
// number of runs (200). The hook records what it sends, so the store is
// written to; use a copy you can spare.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Hook inputs: the first real UserPromptSubmit line with each prompt in turn,
// then the real lines as they are.
std::vector<fs::path> inputs(const fs::path& dir) {
  std::ifstream in(QM_BENCH_DIR "/../testdata/agents/claude-code/home/hook-logs/UserPromptSubmit.jsonl");
  std::vector<nlohmann::json> real;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) real.push_back(nlohmann::json::parse(line));
  if (real.empty()) std::abort();
  const char* prompts[] = {
      "sqlite migration lock timeout during deploy, please retry with busy_timeout",
      "登录 页面 跳转 报错，缓存 token 失效了怎么办",
      "fix the upload worker retry queue alpha12 webhook",
      "数据库 迁移 超时 索引 查询 很慢",
      "the billing invoice render layout breaks after the cache restore, check the cron backup",
      "部署 之后 接口 字段 报错 日志 里 有 超时",
  };
  std::vector<fs::path> out;
  for (const char* p : prompts) {
    auto j = real.front();
    j["prompt"] = p;
    out.push_back(dir / ("in" + std::to_string(out.size()) + ".json"));
    std::ofstream(out.back()) << j.dump() << "\n";
  }
  for (const auto& j : real) {
    out.push_back(dir / ("in" + std::to_string(out.size()) + ".json"));
    std::ofstream(out.back()) << j.dump() << "\n";
  }
  return out;
}

// One run of the hook with `input` on standard input; false when it failed.
bool run_hook(const std::string& ctl, const std::string& db, const fs::path& input) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {ctl, "--db", db, "hook", "--mode", "on"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, ctl.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_HookEndToEnd(benchmark::State& state) {
  const std::string db = env_or("QM_HOOK_BENCH_DB", env_or("QM_RECALL_BENCH_DB", "").c_str());
  if (db.empty() || !fs::exists(db)) {
    state.SkipWithError("no store: set QM_HOOK_BENCH_DB (or run recall_bench with QM_RECALL_BENCH_DB once)");
    return;
  }
  const std::string ctl = env_or("QM_CTL", QM_CTL_BIN);
  std::string tmpl = (fs::temp_directory_path() / "qm-hook-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  const auto ins = inputs(tmpl);
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = run_hook(ctl, db, ins[i++ % ins.size()]);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!ok) {
      state.SkipWithError("the hook failed");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_HookEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(env_int("QM_HOOK_BENCH_ITERS", 200));

}  // namespace

BENCHMARK_MAIN();
