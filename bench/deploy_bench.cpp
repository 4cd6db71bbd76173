// Deploy on a 1 MB Claude settings file: the preview (read, parse, plan,
// serialise, line diff, two hashes) and the apply (the same plan, the hash
// check and the atomic write with its two fsyncs), for the recall hook and
// the live hooks. The budget is 20 ms for each; the figures are printed,
// never checked. The files go to the system's temporary folder (TMPDIR).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "deploy/deploy.hpp"
#include "deploy/diff.hpp"
#include "deploy/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = quillmere_engine::deploy;
using J = nlohmann::json;

// About 1 MB of settings as the engine writes them: the user's own hooks
// under every live event, a long permission list and some environment.
std::string settings_text() {
  J doc = J::object();
  const char* events[] = {"UserPromptSubmit", "PreToolUse", "PostToolUse", "Notification", "Stop"};
  for (const char* e : events)
    for (int i = 0; i < 520; ++i)
      doc["hooks"][e].push_back({{"hooks", J::array({{{"command", "/usr/local/bin/audit --event " + std::string(e) +
                                                                       " --rule " + std::to_string(i)},
                                                      {"type", "command"}}})},
                                 {"matcher", "Bash|Edit|Write"}});
  for (int i = 0; i < 12500; ++i) doc["permissions"]["allow"].push_back("Bash(npm run task-" + std::to_string(i) + ":*)");
  for (int i = 0; i < 200; ++i) doc["env"]["VAR_" + std::to_string(i)] = std::string(40, 'v');
  return doc.dump(2) + "\n";
}

struct Bench {
  Bench() {
    root = fs::temp_directory_path() / ("qm-deploy-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "home" / ".claude");
    text = settings_text();
    context.db_path = (root / "engine.sqlite3").string();
    context.home = root / "home";
    context.locate_ctl = [](const fs::path&) -> std::expected<std::string, d::DeployError> {
      return std::string("/opt/quillmere/quillmere-ctl");
    };
  }
  ~Bench() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void reset() const { std::ofstream(root / "home" / ".claude" / "settings.json", std::ios::binary) << text; }

  fs::path root;
  std::string text;
  d::DeployContext context;
};

Bench& bench() {
  static Bench b;
  return b;
}

d::DeployBody body_of(const char* target, const char* mode) {
  d::DeployBody b;
  b.target = target;
  b.mode = mode;
  return b;
}

void BM_Preview(benchmark::State& state, const char* target, const char* mode) {
  Bench& b = bench();
  b.reset();
  const d::DeployBody body = body_of(target, mode);
  for (auto _ : state) {
    auto r = d::preview(b.context, body);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["settings_bytes"] = static_cast<double>(b.text.size());
}
BENCHMARK_CAPTURE(BM_Preview, recall_hook, "claude_hook", "on")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preview, live_hooks, "claude_live_hook", "live")->Unit(benchmark::kMillisecond);

// Each round applies onto the original file again, so every write changes it.
void BM_Apply(benchmark::State& state, const char* target, const char* mode) {
  Bench& b = bench();
  b.reset();
  d::DeployBody body = body_of(target, mode);
  auto shown = d::preview(b.context, body);
  if (!shown) {
    state.SkipWithError(shown.error().message.c_str());
    return;
  }
  body.base_sha = (*shown)["base_sha"].get<std::string>();
  body.after_sha = (*shown)["after_sha"].get<std::string>();
  for (auto _ : state) {
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
    auto r = d::apply(b.context, body);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["settings_bytes"] = static_cast<double>(b.text.size());
}
BENCHMARK_CAPTURE(BM_Apply, recall_hook, "claude_hook", "on")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Apply, live_hooks, "claude_live_hook", "live")->Unit(benchmark::kMillisecond);

void BM_LineDiff(benchmark::State& state) {
  const std::string& before = bench().text;
  std::string after = before;
  after.insert(after.size() / 2, "  \"inserted\": true,\n");
  for (auto _ : state) benchmark::DoNotOptimize(d::line_diff("/home/u/.claude/settings.json", before, after));
}
BENCHMARK(BM_LineDiff)->Unit(benchmark::kMillisecond);

// The write alone: temporary file, fsync, rename, fsync of the folder. On a
// disk this is most of an apply's wall time and little of its CPU time.
void BM_AtomicWrite(benchmark::State& state) {
  Bench& b = bench();
  b.reset();
  auto folder = d::files::open_folder(b.root / "home" / ".claude", std::nullopt, false);
  if (!folder) {
    state.SkipWithError(folder.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = d::files::write_atomic_at(folder->get(), "settings.json", b.text);
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
}
BENCHMARK(BM_AtomicWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
