// The live scanner over a home with 200 transcripts touched in the last 30
// minutes (Claude Code, Codex, Cursor and Grok; the largest one 50 MB):
//   - the fast-path tick (nothing changed since a full scan under 15 s ago),
//   - a full scan with nothing changed (the walk, every cursor taken over),
//   - a first full scan (every transcript's head and tail read),
//   - the newest message page of the 50 MB transcript,
//   - the engine's CPU while idle with its tick running on that home.
// The corpus is generated under the temporary folder and removed at exit.
//
// QM_ENGINE names the engine (default: the one built with this bench);
// QM_LIVE_IDLE_SECONDS the idle measurement (10 s).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core_ingest/live/scan.hpp"
#include "core_model/testing/moved_log.hpp"
#include "core_model/types.hpp"
#include "spawn_timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace lv = core_ingest::live;
using Clock = std::chrono::system_clock;

// Wall time rather than a steady clock, because the value is turned into file times and RFC 3339
// stamps.
int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Builds a fixed id from the index, so ids are distinct and the same in each run: 1 gives
// 10000001-0000-4000-8000-000000000001. The 36 characters and the terminator fit the buffer.
std::string uuid(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", 0x10000000 + i, i);
  return buf;
}

// One turn of a Claude Code transcript: prompt, a tool call, its result, the answer.
std::string claude_turn(const std::string& sid, int64_t ms, int n) {
  // The four lines of a turn share this one stamp. The session id is pasted in unescaped.
  const std::string ts = core_model::testing::rfc3339_ms(ms);
  std::string t;
  t += R"({"type":"user","sessionId":")" + sid + R"(","timestamp":")" + ts +
       R"(","cwd":"/home/u/p","message":{"role":"user","content":"step )" + std::to_string(n) +
       R"(: make the exporter handle empty rows and add a test"}})" "\n";
  t += R"({"type":"assistant","sessionId":")" + sid + R"(","timestamp":")" + ts +
       R"(","message":{"role":"assistant","content":[{"type":"tool_use","name":"Bash","input":{"command":"make test"}}]}})" "\n";
  // A tool result is also a line of type user; it differs from the prompt in that its content is
  // an array. The 600 filler bytes give the turn some bulk.
  t += R"({"type":"user","sessionId":")" + sid + R"(","timestamp":")" + ts +
       R"(","message":{"role":"user","content":[{"type":"tool_result","content":")" + std::string(600, 'o') +
       R"("}]}})" "\n";
  t += R"({"type":"assistant","sessionId":")" + sid + R"(","timestamp":")" + ts +
       R"(","message":{"role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"Done: )" +
       std::string(300, 'a') + R"("}]}})" "\n";
  return t;
}

std::string codex_turn(int64_t ms, int n) {
  const std::string ts = core_model::testing::rfc3339_ms(ms);
  std::string t;
  t += R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"user_message","message":"task )" +
       std::to_string(n) + R"(: tidy the parser"}})" "\n";
  // In a raw literal the backslashes reach the file, where they escape the quotes of the arguments
  // string.
  t += R"({"timestamp":")" + ts +
       R"(","type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"cargo test\"}"}})" "\n";
  t += R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"agent_message","phase":"final_answer","message":")" +
       std::string(400, 'c') + R"("}})" "\n";
  return t;
}

struct Corpus {
  fs::path home;
  fs::path big;
  std::string big_key;
  // Taken once, before the constructor body runs. File ages and the times passed to the scanner
  // are both counted from it, so they stay consistent however long the corpus takes to write.
  int64_t now = wall_ms();

  Corpus() {
    home = qm_bench::make_temp_dir("qm-live-scan-bench");
    // A fixed seed, so ages and turn counts do not change between runs with the same standard
    // library.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> age(10, 25 * 60);   // seconds since the last write
    std::uniform_int_distribution<int> turns(5, 400);      // a few KB to ~700 KB
    for (int i = 0; i < 200; ++i) {
      const std::string id = uuid(i);
      const int64_t last = now - age(rng) * 1000LL;
      fs::path file;
      std::string body;
      // File 0 gets no ordinary turns; its body is filled separately below.
      const int n = i == 0 ? 0 : turns(rng);
      // The index decides the agent: 110 Claude Code files, 60 Codex, 15 Cursor and 15 Grok. The
      // Claude Code files are spread over 20 project folders.
      if (i < 110) {
        file = home / ".claude/projects" / ("-home-u-p" + std::to_string(i % 20)) / (id + ".jsonl");
        // Turns are one second apart and end one second before the file's modification time: with
        // three turns they fall 3000, 2000 and 1000 ms before `last`.
        for (int k = 0; k < n; ++k) body += claude_turn(id, last - (n - k) * 1000LL, k);
      } else if (i < 170) {
        file = home / ".codex/sessions/2027/01" / std::to_string(10 + i % 5) /
               ("rollout-2027-01-10T11-00-00-" + id + ".jsonl");
        body = R"({"timestamp":")" + core_model::testing::rfc3339_ms(last) +
               R"(","type":"session_meta","payload":{"id":")" + id + R"(","source":"cli","cwd":"/w"}})" "\n";
        for (int k = 0; k < n; ++k) body += codex_turn(last - (n - k) * 1000LL, k);
      } else if (i < 185) {
        file = home / ".cursor/projects" / ("p" + std::to_string(i)) / "agent-transcripts" / (id + ".jsonl");
        for (int k = 0; k < n; ++k)
          body += R"({"type":"user","role":"user","message":{"content":[{"type":"text","text":"fix it"}]}})" "\n"
                  R"({"type":"assistant","role":"assistant","message":{"stop_reason":"stop","content":[{"type":"text","text":"ok"}]}})" "\n";
      } else {
        file = home / ".grok/sessions/p" / id / "chat_history.jsonl";
        for (int k = 0; k < n; ++k)
          body += R"({"type":"user","content":"hello","timestamp":")" + core_model::testing::rfc3339_ms(last) +
                  R"("})" "\n";
      }
      if (i == 0) {
        // The largest: 50 MB of Claude Code turns.
        const std::string turn = claude_turn(id, last, 1);
        // 50 shifted left by 20 is 52428800 bytes. The loop repeats one identical turn and passes
        // that size by less than one turn.
        body.reserve(50u << 20);
        while (body.size() < 50u << 20) body += turn;
        big = file;
        // The key under which the page benchmark later asks for this transcript's messages.
        big_key = "claude:" + id;
      }
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << body;
      // Must come after the write, which would otherwise set the time to the present. The stream
      // above is a temporary, so it is flushed and closed by the end of its statement.
      core_model::testing::set_mtime_ms(file, last);
    }
  }
  ~Corpus() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

Corpus& corpus() {
  // Built on the first call and shared by all benchmarks in the process, then removed at normal
  // exit. Each benchmark calls it before its timed loop, so writing the files is not measured.
  static Corpus c;
  return c;
}

void BM_LiveScanFastPathTick(benchmark::State& state) {
  Corpus& c = corpus();
  lv::LiveSources src;
  // An untimed full scan that gives the timed calls a state to reuse.
  src.read(c.home, c.now);
  std::size_t seen = 0;
  for (auto _ : state) {
    // The same time in each pass, 1.8 seconds after the full scan and so well within the 15 second
    // limit.
    auto r = src.read(c.home, c.now + 1800);
    seen = r.observations.size();
    benchmark::DoNotOptimize(r);
  }
  // A full scan in the loop would have moved this stamp past c.now.
  if (src.last_full_scan_ms() != c.now) state.SkipWithError("the tick did not take the fast path");
  state.counters["sessions"] = static_cast<double>(seen);
  state.counters["cursors"] = static_cast<double>(src.cursor_count());
}
BENCHMARK(BM_LiveScanFastPathTick)->Unit(benchmark::kMillisecond);

void BM_LiveScanFullScanUnchanged(benchmark::State& state) {
  Corpus& c = corpus();
  lv::LiveSources src;
  src.read(c.home, c.now);
  const fs::path root = c.home / ".claude/projects";
  int64_t stamp = c.now;
  int64_t t = c.now;
  for (auto _ : state) {
    // A watched folder changed (a session started somewhere): the next call walks.
    state.PauseTiming();
    // Each pass sets a new modification time, one second later than the last, so the folder looks
    // changed again. The scan time moves by just 1 ms, so it is the folder and not elapsed time
    // that forces the walk. Touching it is kept out of the timing.
    core_model::testing::set_mtime_ms(root, stamp += 1000);
    t += 1;
    state.ResumeTiming();
    auto r = src.read(c.home, t);
    benchmark::DoNotOptimize(r);
  }
  // Checks the last pass: its scan must have been recorded at the time it was given.
  if (src.last_full_scan_ms() != t) state.SkipWithError("no full scan");
  state.counters["cursors"] = static_cast<double>(src.cursor_count());
}
BENCHMARK(BM_LiveScanFullScanUnchanged)->Unit(benchmark::kMillisecond);

void BM_LiveScanFirstFullScan(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    // A new object per pass, so no cursors carry over. Its construction and destruction are part
    // of the measured time.
    lv::LiveSources src;
    auto r = src.read(c.home, c.now);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LiveScanFirstFullScan)->Unit(benchmark::kMillisecond);

void BM_LiveNewestMessagePage50MB(benchmark::State& state) {
  Corpus& c = corpus();
  lv::LiveSources src;
  src.read(c.home, c.now);
  const lv::MessageSource source = src.message_source(c.big_key);
  std::size_t items = 0;
  for (auto _ : state) {
    // No cursor is passed, so each iteration asks for the same newest page.
    auto page = source.read(std::nullopt);
    items = page.items.size();
    benchmark::DoNotOptimize(page);
  }
  // Without this check an empty page would be reported as a very fast read.
  if (items == 0) state.SkipWithError("the page is empty");
  state.counters["items"] = static_cast<double>(items);
  state.counters["file_mb"] = static_cast<double>(fs::file_size(c.big) >> 20);
}
BENCHMARK(BM_LiveNewestMessagePage50MB)->Unit(benchmark::kMillisecond);

// Utime plus stime of `pid` in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The second field is the program name in parentheses, which may itself hold spaces or
  // parentheses. Searching for the last one finds its true end; a missing or unreadable file gives
  // -1.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counting starts at 3 because the text after the name begins with the third field, which keeps
  // the numbers in line with the documented ones: 14 is utime and 15 stime.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

void BM_LiveEngineIdleCpu(benchmark::State& state) {
  Corpus& c = corpus();
  const std::string bin = qm_bench::env_or("QM_ENGINE", QM_ENGINE_BIN);
  const int seconds = qm_bench::env_int("QM_LIVE_IDLE_SECONDS", 10);
  const fs::path data = qm_bench::make_temp_dir("qm-live-idle-data");
  // Stays at -1 in the report when the engine does not start.
  double percent = -1;
  for (auto _ : state) {
    qm_bench::EngineChild engine(bin, c.home, data / "engine.sqlite3", data / "engine.err");
    if (!engine.ready()) {
      state.SkipWithError("the engine did not start (see engine.err)");
      break;
    }
    const pid_t pid = engine.pid();
    // The first scans read every transcript; idle is what follows.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const long before = cpu_ticks(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long after = cpu_ticks(pid);
    // Measured rather than taken from the setting, as a sleep may last longer than asked.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Ticks divided by ticks per second give CPU seconds. With 100 ticks per second, 25 ticks over
    // 10 seconds are 0.25 seconds, or 2.5 percent of one core.
    percent = 100.0 * static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall;
  }
  std::error_code ec;
  // The engine is scoped to the loop body, so its child object is gone before its data folder is
  // removed.
  fs::remove_all(data, ec);
  state.counters["cpu_percent_of_one_core"] = percent;
}
// One pass is enough, since each costs 20 seconds of settling plus the idle period. The
// benchmark's own time includes both; the result to read is the counter.
BENCHMARK(BM_LiveEngineIdleCpu)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
