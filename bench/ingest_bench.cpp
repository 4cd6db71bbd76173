// Ingest benchmark: cold full ingest of a synthetic home folder (MB/s and
// peak memory, in a child process pinned to N cores), the same run again
// with nothing changed (ms), and one appended file (only it is read again).
// A plain program rather than Google Benchmark cases: each figure is one
// run with a fixed starting state, not a loop to repeat.
//
//   ingest_bench [--size-mb 1024] [--files 10000] [--seed 1] [--cores 8]
//
// The corpus is generated once under build/bench-corpus/ and reused.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "core_ingest/engine/batch_write.hpp"
#include "core_ingest/engine/discovery.hpp"
#include "core_ingest/engine/run.hpp"
#include "engine/changes.hpp"
#include "engine/dispatch.hpp"
#include "core_store/db/store.hpp"
#include "corpus.hpp"

namespace fs = std::filesystem;
using core_ingest::engine::IngestConfig;
using core_ingest::engine::IngestReport;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

IngestConfig config_for(const fs::path& home) {
  IngestConfig c;
  c.home = home;
  return c;
}

// One run on a fresh connection; prints the error and exits on failure.
IngestReport run_once(const fs::path& db, const fs::path& home, double* wall_ms = nullptr,
                      core_ingest::engine::WriteMode mode = core_ingest::engine::WriteMode::streamed) {
  auto store = core_store::Store::open(db);
  if (!store) {
    std::fprintf(stderr, "ingest_bench: cannot open store %s\n", db.c_str());
    std::exit(1);
  }
  const double t0 = now_ms();
  auto r = core_ingest::engine::run_incremental_ingest(*store, config_for(home), mode);
  if (wall_ms) *wall_ms = now_ms() - t0;
  if (!r) {
    std::fprintf(stderr, "ingest_bench: ingest failed: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return *r;
}

// Reads every file once so the cold run starts from the page cache.
uint64_t warm_page_cache(const fs::path& home) {
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<uint64_t>(n);
    ::close(fd);
  }
  return total;
}

// Bytes of the session logs discovery finds (Grok: the chat history).
uint64_t source_bytes(const std::vector<core_ingest::engine::DiscoveredSource>& sources) {
  uint64_t n = 0;
  for (const auto& s : sources) {
    struct stat st {};
    const fs::path p = s.kind == core_ingest::engine::SourceKind::GrokSessionDir ? s.path / "chat_history.jsonl" : s.path;
    if (::stat(p.c_str(), &st) == 0) n += static_cast<uint64_t>(st.st_size);
  }
  return n;
}

void print_report(const char* what, const IngestReport& r) {
  std::printf("  %s report: %s\n", what, core_ingest::engine::to_json(r).dump().c_str());
}

// Child mode: one cold run in write mode `mode` ("held" or "streamed"), its
// report written to `out`.
int cold_child(const fs::path& home, const fs::path& db, const fs::path& out, std::string_view mode) {
  const IngestReport r = run_once(db, home, nullptr,
                                  mode == "held" ? core_ingest::engine::WriteMode::held
                                                 : core_ingest::engine::WriteMode::streamed);
  std::ofstream f(out);
  f << core_ingest::engine::to_json(r).dump() << "\n";
  return f ? 0 : 1;
}

// User plus system CPU time of this process so far.
double self_cpu_ms() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

long self_max_rss_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Child mode: the cold run's steps one by one through their public entry
// points (the OpenCode reader and the bridge left out), to see where the time goes.
int phases_child(const fs::path& home, const fs::path& db) {
  namespace eng = core_ingest::engine;
  auto store = core_store::Store::open(db);
  if (!store) return 1;
  const IngestConfig cfg = config_for(home);
  double t = now_ms();
  auto sources = eng::discover_sources(cfg);
  const double discover = now_ms() - t;
  t = now_ms();
  const auto index = core_ingest::parsers::antigravity::load_antigravity_workspace_index(home);
  const auto rules = store->load_auto_prompt_rules();
  const double setup = now_ms() - t;
  t = now_ms();
  eng::ChangeScan scan = eng::detect_changes(std::move(sources), {}, {}, true);
  const double detect = now_ms() - t;
  t = now_ms();
  auto batches = eng::parse_sources_parallel(std::move(scan.pending), eng::ParseContext{&rules, &index});
  const double parse = now_ms() - t;
  const long rss_parse = self_max_rss_kib();
  t = now_ms();
  const std::size_t n = batches.size();
  eng::BatchWrite write = eng::assemble_batch_write(std::move(batches), 1);
  const double assemble = now_ms() - t;
  t = now_ms();
  const double cpu0 = self_cpu_ms();
  auto w = eng::write_batch(*store, write);
  const double stored = now_ms() - t, stored_cpu = self_cpu_ms() - cpu0;
  if (!w) return 1;
  std::printf("  steps: discovery %.0f ms, rules and index %.0f ms, detect_changes %.0f ms, parse_sources_parallel %.0f ms (%zu batches, "
              "peak RSS after it %.1f MiB), assemble_batch_write %.0f ms, write_batch %.0f ms (%.0f ms CPU, %zu events); "
              "peak RSS %.1f MiB\n",
              discover, setup, detect, parse, n, static_cast<double>(rss_parse) / 1024.0, assemble, stored,
              stored_cpu, write.events.size(), static_cast<double>(self_max_rss_kib()) / 1024.0);
  return 0;
}

// Runs `self` with `args` in a child pinned to `cores` CPUs; its wall time and peak RSS.
bool run_child(const char* self, std::vector<std::string> args, unsigned cores, double& wall_ms, long& max_rss_kib) {
  const double t0 = now_ms();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned c = 0; c < cores; ++c) CPU_SET(c, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
    std::vector<char*> argv{const_cast<char*>(self)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(self, argv.data());
    std::perror("execv");
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) return false;
  wall_ms = now_ms() - t0;
  max_rss_kib = ru.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the cold ingest in a fresh process pinned to `cores` CPUs, so its
// peak RSS is the ingest's own and the parallel parse sees only those cores.
bool cold_run(const char* self, const fs::path& home, const fs::path& db, unsigned cores, const char* mode,
              double& wall_ms, long& max_rss_kib, std::string& report) {
  const fs::path out = db.parent_path() / "cold-report.json";
  fs::remove(out);
  if (!run_child(self, {"--cold-child", home.native(), db.native(), out.native(), mode}, cores, wall_ms, max_rss_kib))
    return false;
  std::ifstream f(out);
  std::getline(f, report);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--cold-child") == 0) return cold_child(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 4 && std::strcmp(argv[1], "--phases-child") == 0) return phases_child(argv[2], argv[3]);

  uint64_t size_mb = 1024, files = 10000, seed = 1;
  unsigned cores = 8;
  CLI::App app{"Ingest benchmark"};
  app.add_option("--size-mb", size_mb, "corpus size in MiB")->check(CLI::Range(1, 1 << 20));
  app.add_option("--files", files, "session sources in the corpus")->check(CLI::Range(1, 10'000'000));
  app.add_option("--seed", seed, "corpus seed");
  app.add_option("--cores", cores, "CPUs the cold run may use")->check(CLI::Range(1, 1024));
  CLI11_PARSE(app, argc, argv);

  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  cores = std::min(cores, hw);
  const fs::path root = fs::weakly_canonical(fs::path(QM_BENCH_DIR) / ".." / "build" / "bench-corpus");
  const fs::path dir = root / ("c" + std::to_string(size_mb) + "m-" + std::to_string(files) + "f-s" + std::to_string(seed));
  const fs::path home = dir / "home", marker = dir / "complete";

  if (!fs::exists(marker)) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::printf("generating corpus %s ...\n", home.c_str());
    const double t0 = now_ms();
    auto g = ingest_corpus::generate_corpus({home, size_mb, files, seed, 0});
    if (!g) {
      std::fprintf(stderr, "ingest_bench: corpus: %s\n", g.error().c_str());
      return 1;
    }
    std::ofstream(marker) << "ok\n";
    std::printf("  %.1f MiB, %llu sources, %llu sub-agent files, in %.1f s\n", static_cast<double>(g->bytes) / kMiB,
                static_cast<unsigned long long>(g->sources), static_cast<unsigned long long>(g->subagent_files),
                (now_ms() - t0) / 1000.0);
  }

  const uint64_t corpus_bytes = warm_page_cache(home);
  const auto sources = core_ingest::engine::discover_sources(config_for(home));
  const uint64_t log_bytes = source_bytes(sources);
  std::printf("machine: %u hardware threads; cold run pinned to %u cores\n", hw, cores);
  std::printf("corpus: %s\n  %.1f MiB in all, %.1f MiB in %zu discovered session logs\n", home.c_str(),
              static_cast<double>(corpus_bytes) / kMiB, static_cast<double>(log_bytes) / kMiB, sources.size());

  const fs::path db = dir / "run" / "quillmere.db";
  std::error_code ec;
  fs::remove_all(db.parent_path(), ec);
  fs::create_directories(db.parent_path());

  // 1. Cold full ingest: the held write (every batch written after the
  // parse) beside the streamed one the engine uses; the store of the
  // streamed run is the one the later steps use.
  for (const char* mode : {"held", "streamed"}) {
    fs::remove_all(db.parent_path(), ec);
    fs::create_directories(db.parent_path());
    double cold_ms = 0;
    long rss_kib = 0;
    std::string cold_report;
    std::fflush(stdout);
    if (!cold_run("/proc/self/exe", home, db, cores, mode, cold_ms, rss_kib, cold_report)) {
      std::fprintf(stderr, "ingest_bench: cold run failed\n");
      return 1;
    }
    std::printf("cold full ingest, %s write: %.0f ms wall (process), %.1f MiB/s of all input, %.1f MiB/s of session logs\n",
                mode, cold_ms, static_cast<double>(corpus_bytes) / kMiB / (cold_ms / 1000.0),
                static_cast<double>(log_bytes) / kMiB / (cold_ms / 1000.0));
    std::printf("  peak RSS of the cold run: %.1f MiB\n", static_cast<double>(rss_kib) / 1024.0);
    std::printf("  cold report: %s\n", cold_report.c_str());
  }

  {
    const fs::path phase_db = dir / "run" / "phases.db";
    double w = 0;
    long rss = 0;
    std::fflush(stdout);
    if (!run_child("/proc/self/exe", {"--phases-child", home.native(), phase_db.native()}, cores, w, rss))
      std::fprintf(stderr, "ingest_bench: step run failed\n");
    fs::remove(phase_db, ec);
    fs::remove(phase_db.native() + "-wal", ec);
    fs::remove(phase_db.native() + "-shm", ec);
  }

  // 2. Nothing changed: best and median of five runs.
  std::vector<double> walls;
  IngestReport unchanged;
  for (int i = 0; i < 5; ++i) {
    double w = 0;
    unchanged = run_once(db, home, &w);
    walls.push_back(w);
  }
  std::sort(walls.begin(), walls.end());
  std::printf("unchanged re-run (%llu sources): best %.1f ms, median %.1f ms (report elapsed_ms %.2f), files_parsed %llu\n",
              static_cast<unsigned long long>(unchanged.files_discovered), walls.front(), walls[walls.size() / 2],
              unchanged.elapsed_ms, static_cast<unsigned long long>(unchanged.files_parsed));
  print_report("unchanged", unchanged);

  // 3. One appended file: only it is read again. The file is cut back after.
  const auto victim = std::find_if(sources.begin(), sources.end(), [](const auto& s) {
    return s.kind == core_ingest::engine::SourceKind::ClaudeCode;
  });
  if (victim != sources.end()) {
    const uint64_t old_size = fs::file_size(victim->path);
    {
      std::ofstream f(victim->path, std::ios::app | std::ios::binary);
      f << "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"One more thing: also update the "
           "changelog\"},\"uuid\":\"bench-append-1\",\"parentUuid\":null,\"isSidechain\":false,\"timestamp\":"
           "\"2026-12-01T10:00:00.000Z\",\"sessionId\":\""
        << victim->path.stem().native() << "\",\"cwd\":\"/home/u/projects/demo0\"}\n";
    }
    double w = 0;
    const IngestReport appended = run_once(db, home, &w);
    // Sources that give no session keep no cursor and are read on every run;
    // the unchanged run counted them, so the appended file is the one more.
    const uint64_t extra = appended.files_parsed - std::min(appended.files_parsed, unchanged.files_parsed);
    std::printf("one appended file: %.1f ms, files_parsed %llu = %llu read every run + %llu (%s), "
                "sessions_upserted %llu, events_inserted %llu\n",
                w, static_cast<unsigned long long>(appended.files_parsed),
                static_cast<unsigned long long>(unchanged.files_parsed), static_cast<unsigned long long>(extra),
                extra == 1 && appended.sessions_upserted == 1 ? "only that file" : "NOT ONLY THAT FILE",
                static_cast<unsigned long long>(appended.sessions_upserted),
                static_cast<unsigned long long>(appended.events_inserted));
    print_report("appended", appended);
    fs::resize_file(victim->path, old_size);
  }

  std::printf("targets: cold >= 150 MB/s on 8 cores, unchanged <= 150 ms, peak RSS <= 1024 MiB\n");
  return 0;
}
