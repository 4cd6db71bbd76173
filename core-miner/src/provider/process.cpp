#include "core_miner/provider/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core_miner/provider/executable.hpp"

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

// Only while the child is unreaped: until then its pid (and with it the
// process group id) cannot be given to another process.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// True once the child has ended; it is left a zombie (WNOWAIT), so its pid
// stays ours until `reap`. -1 with errno when waiting failed.
int has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
  return info.si_pid == pid ? 1 : 0;
}

// Asks the child's group to end, gives the child the grace, then kills
// whatever is left of the group. The child stays unreaped throughout.
void stop_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + kStopGrace;
  while (Clock::now() < until && has_exited(pid) == 0) ::usleep(10'000);
  kill_group(pid);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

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

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  const bool want_input = req.input.has_value();
  if ((want_input && !make_pipe(in_r, in_w)) || !make_pipe(out_r, out_w) ||
      (req.capture_stderr && !make_pipe(err_r, err_w))) {
    result.end = SpawnResult::End::StartFailed;
    result.start_errno = errno;
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (want_input)
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  if (req.capture_stderr)
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!req.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, req.cwd.c_str());
  // Nothing but the three streams reaches the child, whatever this process
  // holds without close-on-exec (close_range, or a walk of /proc/self/fd).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.end = SpawnResult::End::StartFailed;
    result.start_errno = rc;
    return result;
  }
  in_r.reset();
  out_w.reset();
  err_w.reset();

  SigpipeGuard sigpipe_guard;
  const auto deadline = Clock::now() + req.limit;
  std::string_view pending = want_input ? *req.input : std::string_view{};
  if (want_input) {
    ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
    if (pending.empty()) in_w.reset();
  }
  bool exited = false;  // ended, still unreaped
  Clock::time_point read_until{};

  auto finish_killed = [&](SpawnResult::End end) {
    if (end == SpawnResult::End::TimedOut || end == SpawnResult::End::Abandoned) stop_group(pid);
    else kill_group(pid);
    reap(pid);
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
    if (!exited) {
      const int e = has_exited(pid);
      if (e == 1) {
        exited = true;
        read_until = std::min(deadline, Clock::now() + kExitGrace);
      } else if (e < 0 && errno != EINTR) {
        result.start_errno = errno;
        // ECHILD: someone else reaped it, and its pid may be another's now.
        if (result.start_errno != ECHILD) return finish_killed(SpawnResult::End::WaitFailed);
        result.end = SpawnResult::End::WaitFailed;
        return result;
      }
    }
    if (exited && out_r.fd < 0 && err_r.fd < 0) break;
    if (req.stop.stop_requested()) return finish_killed(SpawnResult::End::Abandoned);
    const auto now = Clock::now();
    if (exited && now >= read_until) {
      // The child ended on its own; what still holds its pipes is left over
      // from it. Take what is already buffered, then stop listening.
      kill_group(pid);
      for (Fd* fd : {&out_r, &err_r}) {
        std::string& sink = fd == &out_r ? result.out : result.err;
        while (fd->fd >= 0) {
          pollfd p{fd->fd, POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) break;
          if (!drain(*fd, sink, p.revents)) {
            reap(pid);
            result.end = SpawnResult::End::OutputTooLarge;
            return result;
          }
        }
      }
      break;
    }
    if (!exited && now >= deadline) return finish_killed(SpawnResult::End::TimedOut);

    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r.fd >= 0) { out_i = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { err_i = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
    if (in_w.fd >= 0) { in_i = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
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
  const int status = reap(pid);
  if (in_w.fd >= 0 && !pending.empty() && result.write_errno == 0) result.write_errno = EPIPE;
  result.end = SpawnResult::End::Exited;
  result.wait_status = status;
  return result;
}

}  // namespace core_miner::provider
