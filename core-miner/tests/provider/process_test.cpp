#include <core_miner/provider/process.hpp>

#include <fcntl.h>
#include <linux/sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {
using namespace core_miner::provider;
using namespace std::chrono_literals;

SpawnRequest script_request(const std::string& path, std::chrono::milliseconds limit) {
  SpawnRequest r;
  r.program = path;
  r.cwd = "/";
  r.limit = limit;
  return r;
}

// Waits until `path` holds a line; its number.
long wait_for_number(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    const std::string text = qm_test::read_file(path);
    if (!text.empty() && text.back() == '\n') return std::stol(text);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Whether the watcher `pid` has told this side that its child started: it
// lets its standard streams go just before (the last of them is not taken
// again), and then sleeps waiting for orders (a watcher killed before that
// leaves the start untold).
bool watcher_told_the_start(long pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (std::filesystem::exists(proc + "/fd/2")) return false;
  const std::string stat = qm_test::read_file(proc + "/stat");
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// A child holds only its three streams: descriptors this process opened
// without close-on-exec (a socket and a file here, as a server's would be)
// never reach it.
TEST(SpawnAndCollect, ChildGetsOnlyItsThreeStreams) {
  qm_test::TempDir dir;
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  const std::string marker = dir / "held-open-by-the-parent";
  qm_test::write_file(marker, "x");
  const int file = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  qm_test::write_script(dir / "lister", "exec ls -l /proc/self/fd\n");
  const auto r = spawn_and_collect(script_request(dir / "lister", 10s));
  ::close(sock);
  ::close(file);
  ASSERT_EQ(r.end, SpawnResult::End::Exited);
  EXPECT_EQ(r.out.find("socket:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(marker), std::string::npos) << r.out;
  // Past 0, 1 and 2 only what ls opens itself (the folder it lists, system
  // files); nothing of this process (pipes, /dev/null, sockets, files).
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = line.rfind(' ', arrow - 1);
    const int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    const std::string target = line.substr(arrow + 4);
    if (fd <= 2) continue;
    EXPECT_TRUE(target.starts_with("/proc/") || target.starts_with("/etc/") || target.starts_with("/usr/") ||
                target.starts_with("/lib"))
        << line;
  }
}

// A tool that exits while something it started keeps its output open: what
// it wrote is the answer after a short grace, and what it left behind in its
// process group is killed, long before the limit.
TEST(SpawnAndCollect, ExitedChildWithAnOutputHolderAnswers) {
  qm_test::TempDir dir;
  qm_test::write_script(dir / "tool", "echo answer\nsleep 30 &\necho $! > " + (dir / "holder") + "\nexit 0\n");
  const auto r = spawn_and_collect(script_request(dir / "tool", 10s));
  ASSERT_EQ(r.end, SpawnResult::End::Exited);
  EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0);
  EXPECT_EQ(r.out, "answer\n");
  const long holder = wait_for_number(dir / "holder");
  ASSERT_GT(holder, 0);
  for (int i = 0; i < 100 && qm_test::process_alive(holder); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(qm_test::process_alive(holder));
}

// A process of this program's own made with exactly `pid`, waiting for a
// signal; -1 when the system refuses (needs the right to choose pids).
pid_t process_with_pid(pid_t pid) {
  pid_t want = pid;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uint64_t>(&want);
  args.set_tid_size = 1;
  const long got = ::syscall(SYS_clone3, &args, sizeof args);
  if (got == 0) {
    for (;;) ::syscall(SYS_pause);
  }
  return static_cast<pid_t>(got);
}

// The child exits while a process that left its group holds its output, and
// the limit (shorter than the grace) passes after the child is gone. Its pid, given to a new process
// meanwhile, must not be signalled: the child stays unreaped (and its pid
// taken) until the run has sent its last signal.
TEST(SpawnAndCollect, LimitAfterTheChildExitedSignalsNoReusedPid) {
  qm_test::TempDir dir;
  qm_test::write_script(dir / "tool", "echo $$ > " + (dir / "pid") + "\nsetsid sh -c 'echo $$ > " + (dir / "holder") +
                                          "; exec sleep 30' &\nexit 0\n");
  auto run = std::async(std::launch::async, [&] { return spawn_and_collect(script_request(dir / "tool", 400ms)); });
  const pid_t pid = static_cast<pid_t>(wait_for_number(dir / "pid"));
  ASSERT_GT(pid, 0);
  // Once the child's pid is free, a process of ours takes it.
  for (int i = 0; i < 1000 && std::filesystem::exists("/proc/" + std::to_string(pid)); ++i)
    std::this_thread::sleep_for(5ms);
  const pid_t victim = process_with_pid(pid);
  const int clone_errno = errno;
  const auto r = run.get();
  const long holder = wait_for_number(dir / "holder");
  if (holder > 0) ::kill(static_cast<pid_t>(holder), SIGKILL);
  if (victim < 0) GTEST_SKIP() << "cannot make a process with a chosen pid: " << std::strerror(clone_errno);
  int status = 0;
  const pid_t waited = ::waitpid(victim, &status, WNOHANG);
  EXPECT_EQ(waited, 0) << "the process that took the child's pid was killed";
  ::kill(victim, SIGKILL);
  ::waitpid(victim, &status, 0);
  EXPECT_EQ(r.end, SpawnResult::End::Exited);
}

// A child cut at its limit or abandoned is first asked to end (SIGTERM), so
// an agent can remove the files it keeps about itself; one that does not
// end within the grace is killed, and nothing outlives the run.
TEST(SpawnAndCollect, ACutChildMayCleanUpBeforeTheKill) {
  qm_test::TempDir dir;
  // The trap is set before the status file is written, so a request to end
  // that comes early (a slow start on a busy machine) still finds it.
  const std::string tidy = "trap 'rm -f " + (dir / "status") + "; exit 0' TERM\necho $$ > " + (dir / "pid") +
                           "\necho busy > " + (dir / "status") + "\nsleep 30 &\nwait\n";
  qm_test::write_script(dir / "tidy", tidy);
  auto timed = spawn_and_collect(script_request(dir / "tidy", 400ms));
  EXPECT_EQ(timed.end, SpawnResult::End::TimedOut);
  EXPECT_FALSE(std::filesystem::exists(dir / "status")) << "no grace at the limit";

  qm_test::write_script(dir / "tidy", tidy);
  std::stop_source stop;
  auto req = script_request(dir / "tidy", 30000ms);
  req.stop = stop.get_token();
  auto abandoned = std::async(std::launch::async, [&] { return spawn_and_collect(req); });
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "status"); ++i) std::this_thread::sleep_for(5ms);
  stop.request_stop();
  EXPECT_EQ(abandoned.get().end, SpawnResult::End::Abandoned);
  EXPECT_FALSE(std::filesystem::exists(dir / "status")) << "no grace when abandoned";

  // One that ignores the request is killed after the grace, with its group.
  qm_test::write_script(dir / "stubborn", "echo $$ > " + (dir / "pid") + "\ntrap '' TERM\nsleep 30\n");
  std::filesystem::remove(dir / "pid");
  auto killed = spawn_and_collect(script_request(dir / "stubborn", 400ms));
  EXPECT_EQ(killed.end, SpawnResult::End::TimedOut);
  const long leader = wait_for_number(dir / "pid");
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader)));
}

// A child whose watcher is killed outright ends with it, and the run comes
// back as one whose child ended.
TEST(SpawnAndCollect, AChildEndsWithItsWatcher) {
  qm_test::TempDir dir;
  qm_test::write_script(dir / "child", "echo $PPID > " + (dir / "watcher") + "\necho $$ > " + (dir / "pid") +
                                           "\nexec sleep 300\n");
  auto run = std::async(std::launch::async, [&] { return spawn_and_collect(script_request(dir / "child", 120000ms)); });
  const long child = wait_for_number(dir / "pid");
  const long watcher = wait_for_number(dir / "watcher");
  ASSERT_GT(child, 0);
  ASSERT_GT(watcher, 0);
  ASSERT_NE(watcher, static_cast<long>(::getpid()));
  // The child runs before its watcher, set going by the exec, gets to say so.
  for (int i = 0; i < 3000 && !watcher_told_the_start(watcher); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(watcher_told_the_start(watcher));
  ASSERT_EQ(::kill(static_cast<pid_t>(watcher), SIGKILL), 0);
  EXPECT_TRUE(qm_test::process_ends(child)) << "the child outlived its watcher";
  EXPECT_EQ(run.get().end, SpawnResult::End::Exited);
  if (qm_test::process_alive(child)) ::kill(static_cast<pid_t>(child), SIGKILL);
}

// The child's own end comes back as it was (its code, the signal that ended
// it), and a start that fails comes back with the system's reason, whether
// the program cannot run or its folder does not exist.
TEST(SpawnAndCollect, EndsAndStartFailuresAsTheChildHadThem) {
  qm_test::TempDir dir;
  qm_test::write_script(dir / "three", "cat > /dev/null\necho out\necho err >&2\nexit 3\n");
  qm_test::write_script(dir / "termed", "kill -TERM $$\nsleep 5\n");
  qm_test::write_file(dir / "plain", "not a program\n");
  ::chmod((dir / "plain").c_str(), 0644);

  auto three = script_request(dir / "three", 10s);
  three.input = "in";
  const auto r3 = spawn_and_collect(three);
  ASSERT_EQ(r3.end, SpawnResult::End::Exited);
  EXPECT_EQ(exit_status_text(r3.wait_status), "exit status: 3");
  EXPECT_EQ(r3.out, "out\n");
  EXPECT_EQ(r3.err, "err\n");
  EXPECT_EQ(exit_status_text(spawn_and_collect(script_request(dir / "termed", 10s)).wait_status),
            "signal: 15 (SIGTERM)");

  struct Case {
    std::string program, cwd;
    int errno_value;
  };
  for (const Case& c : {Case{dir / "plain", "/", EACCES}, Case{dir / "three", dir / "no-such-folder", ENOENT},
                        Case{dir / "missing", "/", ENOENT}}) {
    auto req = script_request(c.program, 10s);
    req.cwd = c.cwd;
    const auto r = spawn_and_collect(req);
    EXPECT_EQ(r.end, SpawnResult::End::StartFailed) << c.program << " in " << c.cwd;
    EXPECT_EQ(r.start_errno, c.errno_value) << c.program << " in " << c.cwd;
  }
}

}  // namespace
