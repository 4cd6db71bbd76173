#include "core_miner/provider/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core_miner/provider/executable.hpp"
#include "core_miner/provider/runs.hpp"

extern char** environ;

namespace core_miner::provider {
namespace {

using Clock = std::chrono::steady_clock;

// How long output is still read after the child exited, for what it left
// in the pipes or a process it started is finishing; after that whatever
// remains of its process group is killed.
constexpr std::chrono::milliseconds kExitGrace{500};

// How long a child cut at its limit or abandoned has, after SIGTERM, to end
// on its own before its group is killed: an agent then removes the status
// file and socket it keeps about itself, which would otherwise stay behind
// as a session that looks busy.
constexpr std::chrono::milliseconds kStopGrace{1000};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// The engine's environment with `extra` set on top, in order.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : extra) {
    const std::string prefix = name + "=";
    bool replaced = false;
    for (auto& entry : env) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        entry = prefix + value;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(prefix + value);
  }
  return env;
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return {};
}

// ---- the watcher ------------------------------------------------------------
//
// Every child runs under a watcher: a process forked from this one that
// starts the child (vfork and exec, the child leading a process group of its
// own), keeps it unreaped until the run is over, and alone sends signals to
// its group, on this process's orders. Its order pipe closes when the run is
// over or when this process is gone by any means, SIGKILL included; it then
// ends the child's group (SIGTERM and the grace when the child still runs,
// SIGKILL in any case), reaps the child and exits. So no signal ever reaches
// a process that took a reaped pid, and nothing of a run outlives this
// process. The watcher only makes system calls (it is a fork of a process
// with threads) and ignores the signals a terminal or a stop would send it.
// It leads a process group of its own too, so a signal to this process's
// whole group (a SIGKILL from `timeout`, say) does not take it along; and
// should the watcher itself be killed, the child gets SIGKILL then.

// What the watcher reports on its report pipe.
struct Report {
  int32_t what = 0;
  int32_t value = 0;  // the child's pid, the error number or the wait status
};
constexpr int32_t kStarted = 1, kStartFailed = 2, kEnded = 3;
// Orders on the order pipe; the run ends with kOrderDone, so a pipe that
// closes without it means this process is gone.
constexpr char kOrderTerm = 'T', kOrderKill = 'K', kOrderDone = 'D';
// The watcher's descriptors: the child's three streams, then the two pipes.
constexpr int kOrderFd = 3, kReportFd = 4;
// Signals the child gets back at their default action.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};

// Everything the watcher needs, made before the fork.
struct WatcherPlan {
  int streams[3];
  int order_fd, report_fd;
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: inherit
  const char* run_folder;  // null: none
};

int64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void report(Report r) {
  const char* p = reinterpret_cast<const char*>(&r);
  std::size_t left = sizeof r;
  while (left > 0) {
    const ssize_t put = ::write(kReportFd, p, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    p += put;
    left -= static_cast<std::size_t>(put);
  }
}

void signal_group(pid_t child, int sig) {
  ::kill(-child, sig);
  ::kill(child, sig);
}

// The child's wait status once it ended (left a zombie), else -1.
int ended_status(pid_t child) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != child)
    return -1;
  switch (info.si_code) {
    case CLD_EXITED: return W_EXITCODE(info.si_status & 0xff, 0);
    case CLD_DUMPED: return info.si_status | WCOREFLAG;
    default: return info.si_status;
  }
}

// Removes `name` under `dir` with everything in it, links not followed,
// with system calls alone; true once it is gone. Entries are read again
// after a pass that removed any, as removing while reading may skip some.
bool remove_tree_at(int dir, const char* name, int depth) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
  if ((errno != EISDIR && errno != EPERM) || depth > 16) return false;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buf[2048];
    bool removed = true;
    for (int pass = 0; removed && pass < 8; ++pass) {
      removed = false;
      ::lseek(fd, 0, SEEK_SET);
      for (long got; (got = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
        for (long at = 0; at < got;) {
          struct Entry {
            uint64_t ino;
            int64_t off;
            unsigned short reclen;
            unsigned char type;
            char name[1];
          };
          const Entry* e = reinterpret_cast<const Entry*>(buf + at);
          at += e->reclen;
          if (e->name[0] == '.' && (e->name[1] == 0 || (e->name[1] == '.' && e->name[2] == 0))) continue;
          if (remove_tree_at(fd, e->name, depth + 1)) removed = true;
        }
      }
    }
    ::close(fd);
  }
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

[[noreturn]] void watcher_main(const WatcherPlan& plan) {
  ::setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);  // an ignored SIGCHLD would reap the child for us

  // Streams to 0..2 and the pipes to 3 and 4, through fresh copies above
  // them so that no move overwrites a descriptor still to be moved.
  const int from[5] = {plan.streams[0], plan.streams[1], plan.streams[2], plan.order_fd, plan.report_fd};
  int copy[5];
  for (int i = 0; i < 5; ++i)
    if ((copy[i] = ::fcntl(from[i], F_DUPFD, 5)) < 0) ::_exit(127);
  for (int i = 0; i < 5; ++i)
    if (::dup2(copy[i], i) < 0) ::_exit(127);
  ::close_range(5, ~0U, 0);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);  // no handler may run in the vfork child
  volatile int exec_errno = 0;
  const pid_t watcher = ::getpid();
  const pid_t child = ::vfork();
  if (child == 0) {
    ::setpgid(0, 0);
    // Ends with the watcher, however the watcher ends; one that is gone
    // already (killed before the line above) gets no child.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != watcher) {
      exec_errno = ESRCH;
      ::_exit(127);
    }
    for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
    if (plan.cwd && ::chdir(plan.cwd) != 0) {
      exec_errno = errno;
      ::_exit(127);
    }
    ::close_range(kOrderFd, ~0U, 0);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    exec_errno = errno;
    ::_exit(127);
  }
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (child < 0 || exec_errno != 0) {
    const int err = child < 0 ? errno : exec_errno;
    if (child > 0)
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    report({kStartFailed, err});
    ::_exit(0);
  }
  ::close(0);
  ::close(1);
  ::close(2);
  report({kStarted, child});

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  bool ended = false;
  const auto check_end = [&] {
    if (ended) return;
    const int status = ended_status(child);
    if (status < 0) return;
    ended = true;
    report({kEnded, status});
  };
  // Waits up to `ms` (-1: no bound) for an order, the child's end or both.
  const auto wait = [&](int ms) {
    pollfd p[2] = {{kOrderFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const nfds_t n = (pidfd >= 0 && !ended) ? 2 : 1;
    if (pidfd < 0 && !ended && (ms < 0 || ms > 20)) ms = 20;
    const int got = ::poll(p, n, ms);
    check_end();
    return got > 0 && p[0].revents != 0;
  };
  bool done = false;
  while (true) {
    check_end();
    if (!wait(-1)) continue;
    char orders[64];
    const ssize_t got = ::read(kOrderFd, orders, sizeof orders);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the run is over, or this program is gone
    for (ssize_t i = 0; i < got; ++i) {
      if (orders[i] == kOrderTerm) signal_group(child, SIGTERM);
      if (orders[i] == kOrderKill) signal_group(child, SIGKILL);
      if (orders[i] == kOrderDone) done = true;
    }
  }
  if (!ended) {
    signal_group(child, SIGTERM);
    const int64_t until = monotonic_ms() + kStopGrace.count();
    for (int64_t now = monotonic_ms(); !ended && now < until; now = monotonic_ms()) {
      wait(static_cast<int>(until - now));
    }
  }
  signal_group(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // No one else will remove the folder of a run whose program is gone.
  if (!done && plan.run_folder) remove_tree_at(AT_FDCWD, plan.run_folder, 0);
  ::_exit(0);
}

// This side of one watcher.
class Watcher {
 public:
  Watcher(pid_t pid, int order_fd, int report_fd) : pid_(pid), order_(order_fd), report_(report_fd) {}

  // The watcher's first report: the child's pid, or the error number of a
  // start that failed (negated).
  int started() {
    Report r;
    if (!read_report(r, true) || (r.what != kStarted && r.what != kStartFailed)) return -EIO;
    if (r.what == kStartFailed) return -(r.value > 0 ? r.value : EIO);
    ::fcntl(report_.fd, F_SETFL, ::fcntl(report_.fd, F_GETFL) | O_NONBLOCK);
    return r.value;
  }

  int report_fd() const { return report_.fd; }

  // True once the child has ended; its group may live on.
  bool child_ended() {
    if (ended_) return true;
    Report r;
    if (read_report(r, false) && r.what == kEnded) {
      ended_ = true;
      status_ = r.value;
    }
    return ended_;
  }

  void order(char what) {
    if (order_.fd < 0) return;
    while (::write(order_.fd, &what, 1) < 0 && errno == EINTR) {
    }
  }

  // Asks the child's group to end, gives the child the grace, then kills
  // whatever is left of the group.
  void stop_group() {
    order(kOrderTerm);
    const auto until = Clock::now() + kStopGrace;
    while (Clock::now() < until && !child_ended()) ::usleep(10'000);
    order(kOrderKill);
  }

  // Ends the run: the watcher ends what is left of the group and exits. The
  // child's status, or the watcher's when it was killed before it could say.
  int reap() {
    order(kOrderDone);
    order_.reset();
    int status = 0;
    const bool waited = reap_pid(pid_, status);
    return (ended_ && !gone_) || !waited ? status_ : status;
  }

 private:
  static bool reap_pid(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return false;
    return true;
  }

  // One whole report; an end of the pipe (the watcher gone) counts as the
  // child's end.
  bool read_report(Report& r, bool block) {
    char* p = reinterpret_cast<char*>(&r);
    std::size_t have = 0;
    while (have < sizeof r) {
      const ssize_t got = ::read(report_.fd, p + have, sizeof r - have);
      if (got > 0) {
        have += static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN && have == 0 && !block) return false;
      if (got < 0 && errno == EAGAIN) {
        pollfd pf{report_.fd, POLLIN, 0};
        ::poll(&pf, 1, 100);
        continue;
      }
      ended_ = gone_ = true;  // the watcher is gone
      return false;
    }
    return true;
  }

  pid_t pid_;
  Fd order_;
  Fd report_;
  bool ended_ = false;
  bool gone_ = false;  // the watcher ended before it reported the child's end
  int status_ = 0;
};

// Blocks SIGPIPE on this thread for the run and swallows one raised by our
// own writes, so a closed pipe is an EPIPE and nothing else.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (was_blocked_) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_blocked_ = false;
};

}  // namespace

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string text = fmt::format("signal: {}", sig);
    if (abbrev) text += fmt::format(" (SIG{})", abbrev);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(status)) {
    const int sig = WSTOPSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string text = fmt::format("stopped (not terminated) by signal: {}", sig);
    if (abbrev) text += fmt::format(" (SIG{})", abbrev);
    return text;
  }
  return "continued (WIFCONTINUED)";
}

SpawnResult spawn_and_collect(const SpawnRequest& req) {
  SpawnResult result;
  if (req.stop.stop_requested() || !runs::child_starting()) {
    result.end = SpawnResult::End::Abandoned;
    return result;
  }
  struct Counted {
    ~Counted() { runs::child_done(); }
  } counted;
  const auto env = child_environment(req.env);

  std::string program = req.program;
  if (program.find('/') == std::string::npos) {
    auto resolved = resolve_program(program, env_value(env, "PATH"));
    if (!resolved) {
      result.end = SpawnResult::End::StartFailed;
      result.start_errno = ENOENT;
      return result;
    }
    program = *resolved;
  }

  Fd in_r, in_w, out_r, out_w, err_r, err_w, order_r, order_w, report_r, report_w, null_in, null_out;
  const bool want_input = req.input.has_value();
  if ((want_input && !make_pipe(in_r, in_w)) || !make_pipe(out_r, out_w) ||
      (req.capture_stderr && !make_pipe(err_r, err_w)) || !make_pipe(order_r, order_w) ||
      !make_pipe(report_r, report_w)) {
    result.end = SpawnResult::End::StartFailed;
    result.start_errno = errno;
    return result;
  }
  if (!want_input) null_in.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!req.capture_stderr) null_out.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if ((!want_input && null_in.fd < 0) || (!req.capture_stderr && null_out.fd < 0)) {
    result.end = SpawnResult::End::StartFailed;
    result.start_errno = errno;
    return result;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const WatcherPlan plan{{want_input ? in_r.fd : null_in.fd, out_w.fd, req.capture_stderr ? err_w.fd : null_out.fd},
                         order_r.fd,
                         report_w.fd,
                         program.c_str(),
                         argv.data(),
                         envp.data(),
                         req.cwd.empty() ? nullptr : req.cwd.c_str(),
                         req.run_folder.empty() ? nullptr : req.run_folder.c_str()};

  SigpipeGuard sigpipe_guard;  // orders to a watcher that is gone fail with EPIPE
  const pid_t watcher_pid = ::fork();
  if (watcher_pid == 0) watcher_main(plan);
  if (watcher_pid < 0) {
    result.end = SpawnResult::End::StartFailed;
    result.start_errno = errno;
    return result;
  }
  for (Fd* fd : {&in_r, &out_w, &err_w, &order_r, &report_w, &null_in, &null_out}) fd->reset();
  Watcher watcher(watcher_pid, std::exchange(order_w.fd, -1), std::exchange(report_r.fd, -1));
  if (const int started = watcher.started(); started <= 0) {
    watcher.reap();
    result.end = SpawnResult::End::StartFailed;
    result.start_errno = -started;
    return result;
  }

  const auto deadline = Clock::now() + req.limit;
  std::string_view pending = want_input ? *req.input : std::string_view{};
  if (want_input) {
    ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
    if (pending.empty()) in_w.reset();
  }
  bool exited = false;  // ended, still unreaped
  Clock::time_point read_until{};

  auto finish_killed = [&](SpawnResult::End end) {
    if (end == SpawnResult::End::TimedOut || end == SpawnResult::End::Abandoned) watcher.stop_group();
    else watcher.order(kOrderKill);
    watcher.reap();
    result.end = end;
    return result;
  };
  auto drain = [&](Fd& fd, std::string& sink, short revents) -> bool {
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char buf[65536];
    const ssize_t got = ::read(fd.fd, buf, sizeof buf);
    if (got > 0) {
      if (sink.size() + static_cast<std::size_t>(got) > req.max_output_bytes) return false;
      sink.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
    return true;
  };

  while (true) {
    if (!exited && watcher.child_ended()) {
      exited = true;
      read_until = std::min(deadline, Clock::now() + kExitGrace);
    }
    if (exited && out_r.fd < 0 && err_r.fd < 0) break;
    if (req.stop.stop_requested() || runs_ending()) return finish_killed(SpawnResult::End::Abandoned);
    const auto now = Clock::now();
    if (exited && now >= read_until) {
      // The child ended on its own; what still holds its pipes is left over
      // from it. Take what is already buffered, then stop listening.
      watcher.order(kOrderKill);
      for (Fd* fd : {&out_r, &err_r}) {
        std::string& sink = fd == &out_r ? result.out : result.err;
        while (fd->fd >= 0) {
          pollfd p{fd->fd, POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) break;
          if (!drain(*fd, sink, p.revents)) {
            watcher.reap();
            result.end = SpawnResult::End::OutputTooLarge;
            return result;
          }
        }
      }
      break;
    }
    if (!exited && now >= deadline) return finish_killed(SpawnResult::End::TimedOut);

    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r.fd >= 0) { out_i = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { err_i = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
    if (in_w.fd >= 0) { in_i = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
    // The watcher's report of the child's end wakes the wait too.
    if (!exited) fds[n++] = {watcher.report_fd(), POLLIN, 0};
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>((exited ? read_until : deadline) - now).count();
    // Short slices: the child's exit and the stop token are polled too.
    wait_ms = std::max<long long>(0, std::min<long long>(wait_ms, (exited || n == 0) ? 20 : 50));
    if (n == 0) {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
      continue;
    }
    const int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait_ms));
    if (pr < 0) {
      if (errno == EINTR) continue;
      result.start_errno = errno;
      return finish_killed(SpawnResult::End::WaitFailed);
    }
    if (out_i >= 0 && !drain(out_r, result.out, fds[out_i].revents))
      return finish_killed(SpawnResult::End::OutputTooLarge);
    if (err_i >= 0 && !drain(err_r, result.err, fds[err_i].revents))
      return finish_killed(SpawnResult::End::OutputTooLarge);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = ::write(in_w.fd, pending.data(), pending.size());
      if (put > 0) {
        pending.remove_prefix(static_cast<std::size_t>(put));
        if (pending.empty()) in_w.reset();
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        result.write_errno = errno;
        in_w.reset();  // closed also when the write failed
      }
    }
  }
  const int status = watcher.reap();
  if (in_w.fd >= 0 && !pending.empty() && result.write_errno == 0) result.write_errno = EPIPE;
  result.end = SpawnResult::End::Exited;
  result.wait_status = status;
  return result;
}

}  // namespace core_miner::provider
