// Running one child process from an argv (never through a shell): pipes for
// the three streams and no other descriptor of this process, input written
// while both outputs are read, each output capped, a deadline after which
// the child's whole process group is stopped and reaped, and abandonment
// through a stop token. Stopping (at the deadline or on abandonment) sends
// SIGTERM first and kills the group after a short grace, or as soon as the
// child ended, so an agent can remove the files it keeps about itself. A child that exits while something it started still
// holds its output is answered after a short grace (its group killed then).
// The child is reaped only after the last signal, so no signal can reach a
// process that took its pid. A write into a closed pipe comes back as an
// error (EPIPE); the broken-pipe signal is blocked on the calling thread and
// never ends the process.
//
// The child runs under a small watcher process of its own, which ends the
// child's whole group as soon as this process is gone, even killed outright
// (also with its whole process group: the watcher leads a group of its own),
// so nothing of a run outlives the program (nor its `run_folder`); a child
// whose watcher is killed gets SIGKILL. Once the program ends its runs
// (runs.hpp) a run in flight is abandoned and none starts.
//
// Blocking; any thread; each run owns its own descriptors and child.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core_miner::provider {

struct SpawnRequest {
  std::string program;             // path, or bare name resolved in PATH of `env`
  std::vector<std::string> args;   // without argv[0]
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the engine's environment, in order
  std::string cwd;                 // empty: inherit
  std::optional<std::string_view> input;  // nullopt: standard input from /dev/null
  bool capture_stderr = true;      // false: standard error to /dev/null
  std::chrono::milliseconds limit{150'000};
  std::size_t max_output_bytes = std::size_t{8} << 20;
  std::stop_token stop;
  // The run's own scratch folder, if any: removed with its contents by the
  // watcher when this process is gone before the run ended.
  std::string run_folder;
};

struct SpawnResult {
  enum class End { Exited, StartFailed, WaitFailed, TimedOut, Abandoned, OutputTooLarge };
  End end = End::Exited;
  int wait_status = 0;     // raw status from waitpid when the child ended on its own
  int start_errno = 0;     // StartFailed / WaitFailed
  int write_errno = 0;     // the writer's failure, 0 when the input went through
  std::string out;
  std::string err;
};

// Starts the child in a new process group and runs it to its end (see above).
SpawnResult spawn_and_collect(const SpawnRequest& request);

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)", ...
std::string exit_status_text(int wait_status);

}  // namespace core_miner::provider
