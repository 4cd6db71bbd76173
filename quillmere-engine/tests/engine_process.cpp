/*
 * Starts the engine as a child process on three pipes, watches how it ends, and speaks HTTP to it
 * over loopback. Standard output is read on the calling thread while a method waits for a line or
 * for the exit; a reader thread collects standard error under err_mu_ and signals err_cv_. Call
 * first_line before sending requests, because it fills in port. An exit seen while waiting is
 * stored by reaped, and later calls answer from it. The destructor kills an engine not yet waited
 * for, joins the reader, and only then closes the pipes.
 */
#include "engine_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core_model/unicode.hpp"

extern char** environ;

namespace engine_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Failures the running test has recorded so far (0 outside a test).
int test_failures() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return 0;
  const testing::TestResult& result = *info->result();
  int failed = 0;
  for (int i = 0; i < result.total_part_count(); ++i) failed += result.GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

}  // namespace

EngineProcess::EngineProcess(const fs::path& home, std::vector<std::string> args,
                             std::map<std::string, std::string> env, const fs::path& binary) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the test's own pipe ends out of this engine and of engines started later;
  // an inherited write end would keep end of input from arriving after close_stdin. The copies
  // that dup2 puts on 0, 1 and 2 do not carry the flag, so they survive the exec.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::vector<std::string> argv_s{binary.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // argv_s is complete before pointers into it are taken, since growing the vector could move the
  // strings. env_s and envp follow the same order.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // emplace leaves an existing entry alone, so a HOME or PATH passed in by the caller wins.
  env.emplace("HOME", home.string());
  // Sanitizer settings of the test run reach the engine too.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"})
    if (const char* v = std::getenv(keep)) env.emplace(keep, v);
  std::vector<std::string> env_s;
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the engine's pid, which lets send_signal_to_group
  // address it as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const int spawned = posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) throw std::runtime_error("spawn failed");
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // With the child's ends closed in this process, a read returns 0 once the engine and its
  // children have closed theirs.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
  failures_at_start_ = test_failures();
  err_reader_ = std::thread([this] { read_stderr(); });
}

EngineProcess::~EngineProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    exited_ = true;  // by our hand: the report says it was still running
  }
  const bool failed = test_failures() > failures_at_start_;
  if (failed) {
    // What the engine wrote before it went, unless a child of its holds the
    // pipe open.
    std::unique_lock lock(err_mu_);
    err_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return err_ended_; });
  }
  // Set only after the wait above, so that the last output of a failed run can still arrive. The
  // join comes before the closes because the reader still polls err_.
  err_stop_ = true;
  err_reader_.join();
  if (failed) {
    const std::string report = end_report();
    std::fprintf(stderr, "%s\n", report.c_str());
    std::fflush(stderr);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

void EngineProcess::read_stderr() {
  char buf[4096];
  for (;;) {
    pollfd p{err_, POLLIN, 0};
    // The 50 ms limit brings the loop back to err_stop_ even when the engine writes nothing, so
    // the destructor's join does not hang on a silent pipe.
    const int ready = ::poll(&p, 1, 50);
    const ssize_t n = ready > 0 ? ::read(err_, buf, sizeof buf) : -1;
    if (n > 0) {
      std::lock_guard lock(err_mu_);
      err_buf_.append(buf, static_cast<std::size_t>(n));
      err_total_ += static_cast<std::size_t>(n);
      // Drops the oldest bytes: with 1048576 kept, a buffer that grew to 1050000 loses its first
      // 1424. err_total_ still counts them, so end_report can tell that text is missing.
      if (err_buf_.size() > STDERR_KEPT) err_buf_.erase(0, err_buf_.size() - STDERR_KEPT);
      err_cv_.notify_all();
      continue;
    }
    if (n == 0 || (ready > 0 && errno != EAGAIN && errno != EINTR)) {
      std::lock_guard lock(err_mu_);
      err_ended_ = true;
      err_cv_.notify_all();
      return;
    }
    if (err_stop_) return;
  }
}

void EngineProcess::reaped(int status) {
  exited_ = true;
  wait_status_ = status;
}

std::string EngineProcess::end_report(std::size_t bytes) const {
  std::string how = "still running at the end of the test";
  if (wait_status_) {
    const int st = *wait_status_;
    if (WIFEXITED(st)) {
      how = "exited with status " + std::to_string(WEXITSTATUS(st));
    } else if (WIFSIGNALED(st)) {
      const char* name = ::sigabbrev_np(WTERMSIG(st));
      how = "ended by signal " + std::to_string(WTERMSIG(st)) + (name ? std::string(" (SIG") + name + ")" : "");
      if (WCOREDUMP(st)) how += ", core dumped";
    }
  }
  std::lock_guard lock(err_mu_);
  const std::size_t shown = std::min(bytes, err_buf_.size());
  std::string report = "engine process " + std::to_string(pid_) + ": " + how + "; its standard error";
  // Compared with all bytes read, not with the buffer: after 100000 bytes and the default limit of
  // 65536 it says "the last 65536 of 100000 bytes".
  report += shown < err_total_ ? " (the last " + std::to_string(shown) + " of " + std::to_string(err_total_) + " bytes)"
                               : " (" + std::to_string(err_total_) + " bytes)";
  report += ":\n";
  report.append(err_buf_, err_buf_.size() - shown, shown);
  if (!report.ends_with('\n')) report += '\n';
  report += "(end of the engine's standard error)";
  return report;
}

// Waits up to `wait` for the first bytes, then reads until nothing more is there. The descriptor
// must be non-blocking, or the last read would hang on an open, empty pipe.
void EngineProcess::drain(int fd, std::string& into, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> EngineProcess::first_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // The line stays in out_buf_, so a second call returns it again. The digits after its last
    // colon become port: a line ending in ":8123" sets 8123.
    if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      auto colon = line.rfind(':');
      if (colon != std::string::npos) port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
      return line;
    }
    drain(out_, out_buf_, std::chrono::milliseconds(50));
    int st;
    if (!exited_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped(st);
      // The engine may have written its line just before it exited, so the pipe is read once more;
      // a line found now is picked up by the next round.
      drain(out_, out_buf_, std::chrono::milliseconds(0));
      if (out_buf_.find('\n') == std::string::npos) return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<int> EngineProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!exited_ && Clock::now() < deadline) {
    // Keeps standard output moving during the wait, because an engine blocked on a full pipe would
    // never exit.
    drain(out_, out_buf_, std::chrono::milliseconds(0));
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped(st);
      break;
    }
    ::usleep(20000);
  }
  if (!wait_status_) return std::nullopt;
  drain(out_, out_buf_, std::chrono::milliseconds(0));
  {
    // Everything it wrote is read, unless a child of its holds the pipe.
    std::unique_lock lock(err_mu_);
    err_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return err_ended_; });
  }
  const int st = *wait_status_;
  // A death by signal is told as a shell tells it: SIGKILL, number 9, gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string EngineProcess::stderr_until(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(err_mu_);
  // Ends on the needle, at the end of the stream or at the time-out, and returns the text in each
  // case, so the caller checks for the needle itself.
  err_cv_.wait_for(lock, timeout, [&] { return err_ended_ || err_buf_.find(needle) != std::string::npos; });
  return err_buf_;
}

void EngineProcess::write_stdin(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool EngineProcess::limit_open_files(unsigned long limit) {
  const rlimit lim{limit, limit};
  return ::prlimit(pid_, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

bool EngineProcess::send_signal(int sig) { return !exited_ && pid_ > 0 && ::kill(pid_, sig) == 0; }

bool EngineProcess::send_signal_to_group(int sig) { return !exited_ && pid_ > 0 && ::kill(-pid_, sig) == 0; }

void EngineProcess::close_stdin() {
  // The -1 set next makes a second call and the destructor skip this descriptor, whose number may
  // be in use again by then.
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int connect_to(uint16_t port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, since the window scaling that goes with the buffer is agreed in the
  // handshake.
  if (fd >= 0 && rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void allow_open_files(rlim_t n) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < n + 64) {
    // The 64 leave room for descriptors already open: n = 1000 asks for 1064, but a hard limit of
    // 512 gives 512.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, n + 64);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

HttpReply send_raw(uint16_t port, const std::string& raw, bool close_write) {
  HttpReply reply;
  const int fd = connect_to(port);
  if (fd < 0) return reply;
  // Generous: a long request (a large ingest under the sanitizers on a busy
  // machine) may keep the answer back well past a quarter of a minute.
  timeval tv{90, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t done = 0;
  while (done < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
    // A failed send still goes on to the reading below, since the server may have answered early
    // and closed. MSG_NOSIGNAL turns a broken connection into an error here instead of a SIGPIPE
    // that ends the test process.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (close_write) ::shutdown(fd, SHUT_WR);
  std::string all;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (all.empty()) return reply;
  reply.any = true;
  auto end = all.find("\r\n\r\n");
  reply.head = all.substr(0, end == std::string::npos ? all.size() : end + 4);
  if (end != std::string::npos) reply.body = all.substr(end + 4);
  // "HTTP/1.1 " is nine characters long, so the status number starts at offset 9.
  if (reply.head.size() > 12) reply.status = std::atoi(reply.head.c_str() + 9);
  std::istringstream lines(reply.head);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = core_model::unicode::ascii_lower(line.substr(0, colon));
    reply.headers[name] = line.substr(colon + 2);
  }
  return reply;
}

HttpReply request(uint16_t port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers, const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  if (!headers.contains("Host")) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A Host entry with an empty value sends no Host line at all: its presence holds back the
  // default above, and this test drops the empty one.
  for (const auto& [k, v] : headers)
    if (k != "Host" || !v.empty()) raw += k + ": " + v + "\r\n";
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  return send_raw(port, raw);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace engine_test
