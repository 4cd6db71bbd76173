/*
 * Runs an outside program, collects its standard output and returns it only when the program exits
 * with 0 and its time limit was not hit. `run` first reads the pipe until it closes, signalling
 * the process group when waiting runs out, and then reaps the child. Its state is local to each
 * call.
 */
#include "posix_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace quillmere_desktop::platform {

namespace {

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  // Never negative, because `poll` takes a negative timeout as waiting forever.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

bool PosixTools::is_executable(const std::string& path) const {
  struct stat st {};
  // Directories can carry the execute bit too, so a regular file is required; `stat` follows
  // links.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> PosixTools::run(const std::string& executable, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copy made on descriptor
  // 1 does not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Group 0 means a new group numbered after the child, which is what lets `kill(-pid, ...)` reach
  // its descendants.
  posix_spawnattr_setpgroup(&attr, 0);
  // The app ignores SIGPIPE; the tool starts with the default.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{const_cast<char*>(executable.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }

  std::string out;
  const auto deadline = Clock::now() + limit;
  std::optional<Clock::time_point> kill_at;
  bool timed_out = false, killed = false;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const auto until = kill_at ? *kill_at : deadline;
    const int n = ::poll(&p, 1, ms_until(until));
    if (n < 0 && errno == EINTR) continue;
    // With a silent pipe and a limit of 2000 ms, SIGTERM goes out at 2000, SIGKILL at 2500, and
    // reading is given up at 3000. Output is still drained in between, but `timed_out` already
    // rules out a result.
    if (n == 0 || n < 0) {
      if (!timed_out) {
        timed_out = true;
        ::kill(-pid, SIGTERM);
        kill_at = Clock::now() + kKillGrace;
      } else if (!killed) {
        killed = true;
        ::kill(-pid, SIGKILL);
        kill_at = Clock::now() + kKillGrace;
      } else {
        break;  // a descendant left its own group and keeps the pipe: give up on it
      }
      continue;
    }
    char buf[16384];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    // Past the cap the pipe is still read, or the program would block on a full one.
    if (out.size() < kMaxOutput) out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), kMaxOutput - out.size()));
  }
  ::close(fds[0]);
  // A program that closed its output may still run: the same limit holds.
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline && !killed) {
      timed_out = true;
      killed = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(5000);
  }
  if (timed_out) return std::nullopt;
  // Death by a signal counts as failure. A successful run that printed nothing returns an empty
  // string, not none.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace quillmere_desktop::platform
