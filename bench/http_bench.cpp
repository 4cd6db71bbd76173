// Loopback HTTP throughput of the engine: GET /api/health from many
// concurrent clients, one request per connection as the engine serves them.
// Starts the release engine of the same build (build/<preset>/bin/
// quillmere-engine) on port 0 with a temporary HOME.
// Reports requests per second and per-request latency percentiles.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// start_engine fills this in once and the benchmark threads then read it without a lock. That
// holds because main starts the engine before the benchmarks run and stops it after they end, so
// nothing writes here meanwhile.
struct Engine {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string token;
  fs::path home;
};

Engine g_engine;

bool start_engine() {
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path bin = self.parent_path().parent_path() / "bin" / "quillmere-engine";
  if (!fs::exists(bin)) {
    std::fprintf(stderr, "engine binary not found at %s\n", bin.c_str());
    return false;
  }
  // mkdtemp overwrites the six X characters in place, so the template needs a writable string
  // rather than a literal.
  std::string tmpl = (fs::temp_directory_path() / "qm-http-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return false;
  g_engine.home = tmpl;
  const std::string db = (g_engine.home / "engine.sqlite3").string();

  int out[2];
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = bin.string(), a1 = "--port", a2 = "0", a3 = "--db", a4 = db;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  std::string home = "HOME=" + g_engine.home.string();
  // The child gets HOME and no other variable, so settings in the caller's environment do not
  // reach the engine.
  char* envp[] = {home.data(), nullptr};
  if (posix_spawn(&g_engine.pid, bin.c_str(), &fa, nullptr, argv, envp) != 0) return false;
  ::close(out[1]);
  // The engine's first output line ends in its port, since it was asked for port 0. The parent has
  // closed its own write end, so an engine that exits early ends this read instead of blocking it;
  // the line then has no colon and the start fails.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  auto colon = line.rfind(':');
  if (colon == std::string::npos) return false;
  g_engine.port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
  std::ifstream tok(g_engine.home / "live.token");
  std::getline(tok, g_engine.token);
  // atoi gives 0 when no digits follow the last colon, and a missing token file leaves the token
  // empty; both count as a failed start.
  return g_engine.port != 0 && g_engine.token.size() == 64;
}

void stop_engine() {
  // pid is still -1 when the start failed before the spawn, and kill with -1 would signal every
  // process the user may signal.
  if (g_engine.pid > 0) {
    ::kill(g_engine.pid, SIGKILL);
    int st;
    ::waitpid(g_engine.pid, &st, 0);
  }
  std::error_code ec;
  fs::remove_all(g_engine.home, ec);
}

// One request on a fresh connection; true on a 200 answer.
bool get_health(const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(g_engine.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size())) {
    char buf[2048];
    std::size_t total = 0;
    char first[16] = {};
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      // The status line may arrive in pieces: if the first read brings 5 bytes, the next one adds
      // at most 7 at offset 5. The loop itself runs until the engine closes the connection, so the
      // latency covers the whole answer.
      if (total < 12) std::copy_n(buf, std::min<std::size_t>(12 - total, static_cast<std::size_t>(n)), first + total);
      total += static_cast<std::size_t>(n);
    }
    ok = std::string_view(first, 12) == "HTTP/1.1 200";
  }
  ::close(fd);
  return ok;
}

void BM_Health(benchmark::State& state) {
  const std::string raw = fmt::format(
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-quillmere-token: {}\r\n\r\n", g_engine.port, g_engine.token);
  std::vector<double> latencies_us;
  latencies_us.reserve(1 << 16);
  int64_t failures = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!get_health(raw)) ++failures;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) {
    if (latencies_us.empty()) return 0.0;
    // With 200 samples, p 0.50 picks index 100; the min keeps the index inside the vector.
    return latencies_us[std::min(latencies_us.size() - 1, static_cast<std::size_t>(p * latencies_us.size()))];
  };
  // Per-thread percentiles, averaged over the threads by the library.
  state.counters["p50_us"] = benchmark::Counter(pct(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p90_us"] = benchmark::Counter(pct(0.90), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(pct(0.99), benchmark::Counter::kAvgThreads);
  state.counters["failures"] = static_cast<double>(failures);  // summed over the threads
}
// Real time is used because a client spends much of a request blocked on its socket, which CPU
// time would not count.
BENCHMARK(BM_Health)->ThreadRange(1, 64)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!start_engine()) {
    std::fprintf(stderr, "could not start the engine\n");
    // A failed start may already have made the folder or spawned the child, so the cleanup runs
    // here too.
    stop_engine();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_engine();
  return 0;
}
