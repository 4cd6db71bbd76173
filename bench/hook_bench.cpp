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

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "spawn_timing.hpp"

namespace {

namespace fs = std::filesystem;
using qm_bench::env_int;
using qm_bench::env_or;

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

void BM_HookEndToEnd(benchmark::State& state) {
  const std::string db = env_or("QM_HOOK_BENCH_DB", env_or("QM_RECALL_BENCH_DB", "").c_str());
  if (db.empty() || !fs::exists(db)) {
    state.SkipWithError("no store: set QM_HOOK_BENCH_DB (or run recall_bench with QM_RECALL_BENCH_DB once)");
    return;
  }
  const std::string ctl = env_or("QM_CTL", QM_CTL_BIN);
  const fs::path tmp = qm_bench::make_temp_dir("qm-hook-bench");
  const auto ins = inputs(tmp);
  const std::vector<std::string> args = {ctl, "--db", db, "hook", "--mode", "on"};
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    int rc = -1;
    ms.push_back(qm_bench::time_ms([&] { rc = qm_bench::run_program(args, ins[i++ % ins.size()]); }));
    if (rc != 0) {
      state.SkipWithError("the hook failed");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  qm_bench::report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_HookEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(env_int("QM_HOOK_BENCH_ITERS", 200));

}  // namespace

BENCHMARK_MAIN();
