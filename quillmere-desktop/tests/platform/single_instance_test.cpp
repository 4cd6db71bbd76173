// The single-instance lock and wake on the real file system. The holder and
// the later start are two claims in this process: each opens the lock file
// anew, and flock locks conflict between separate opens.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/single_instance.hpp"
#include "core_model/testing/temp_dir.hpp"

using quillmere_desktop::platform::claim_instance;
using quillmere_desktop::platform::InstanceClaim;
using Kind = InstanceClaim::Kind;
namespace fs = std::filesystem;

namespace {

struct Folder {
  core_model::testing::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path lock = data / "desktop.lock";
  fs::path wake = data / "desktop.wake";
  // A short patience for the wakes that cannot be delivered; the quitting
  // holder's test gives its own.
  InstanceClaim claim(std::chrono::milliseconds patience = std::chrono::milliseconds(300)) const {
    return claim_instance(lock, wake, patience);
  }
};

// Closes a claim's wake end and lock when the test is done with it.
struct Held {
  InstanceClaim c;
  ~Held() {
    if (c.wake_fd >= 0) ::close(c.wake_fd);
    if (c.lock_fd >= 0) ::close(c.lock_fd);
  }
};

std::size_t pending_wakes(int fd) {
  std::size_t n = 0;
  char buf[64];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) n += static_cast<std::size_t>(got);
  return n;
}

// The holder's main loop, as far as wakes go: reads its FIFO while it runs.
// A later start counts as woken only once its wake was read.
struct Reader {
  int fd;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> wakes{0};
  std::thread loop{[this] {
    while (!stop) {
      wakes += pending_wakes(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }};
  explicit Reader(int f) : fd(f) {}
  ~Reader() { stopped(); }
  // Stops reading; how many wakes it read.
  std::size_t stopped() {
    stop = true;
    if (loop.joinable()) loop.join();
    return wakes += pending_wakes(fd);
  }
};

// Runs `holder` in a child process that took the lock (given its wake end),
// and returns its pid once it holds the lock.
pid_t hold_in_child(const Folder& f, const std::function<void(int wake_fd)>& holder) {
  fs::create_directories(f.data);
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const auto c = f.claim();
    if (c.kind != Kind::first) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    holder(c.wake_fd);
    ::_exit(0);
  }
  ::close(ready[1]);
  char said = 0;
  const bool held = pid > 0 && ::read(ready[0], &said, 1) == 1;
  ::close(ready[0]);
  return held ? pid : -1;
}

bool exited_cleanly(pid_t pid) {
  int status = -1;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(SingleInstance, TheFirstStartHoldsTheLockAndALaterStartWakesIt) {
  Folder f;
  Held first{f.claim()};
  ASSERT_EQ(first.c.kind, Kind::first) << first.c.why;
  EXPECT_EQ(first.c.why, "");
  ASSERT_GE(first.c.wake_fd, 0);
  struct stat st{};
  ASSERT_EQ(::stat(f.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(f.wake.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  Reader holder(first.c.wake_fd);
  for (int i = 0; i < 2; ++i) {
    const auto later = f.claim(std::chrono::minutes(2));
    EXPECT_EQ(later.kind, Kind::woken) << later.why;
    EXPECT_EQ(later.wake_fd, -1);
  }
  EXPECT_EQ(holder.stopped(), 2u);
}

// A lock file that is not a plain file of ours proves nothing about who
// else runs: the start is refused, says which file and why, and leaves it.
TEST(SingleInstance, ALockFileThatIsNotARegularFileOfOursIsRefused) {
  const struct Case {
    const char* name;
    std::function<void(const Folder&)> place;
    const char* reason;
  } cases[] = {
      {"a link to a file",
       [](const Folder& f) {
         std::ofstream(f.data / "elsewhere") << "";
         fs::create_symlink(f.data / "elsewhere", f.lock);
       },
       "是符号链接"},
      {"a dangling link", [](const Folder& f) { fs::create_symlink(f.data / "nowhere", f.lock); }, "是符号链接"},
      {"a folder", [](const Folder& f) { fs::create_directory(f.lock); }, "是文件夹"},
      {"a FIFO", [](const Folder& f) { ASSERT_EQ(::mkfifo(f.lock.c_str(), 0600), 0); }, "不是普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    fs::create_directories(f.data);
    c.place(f);
    Held got{f.claim()};
    EXPECT_EQ(got.c.kind, Kind::refused);
    EXPECT_EQ(got.c.why, f.lock.string() + ": " + c.reason);
    EXPECT_EQ(got.c.wake_fd, -1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.wake)));
    EXPECT_FALSE(fs::exists(f.data / "nowhere"));
  }
}

// With the lock held, a wake that cannot reach the holder is no reason to
// run a second app: the later start says so and nothing reaches the holder.
TEST(SingleInstance, AWakeThatCannotBeDeliveredIsReported) {
  const struct Case {
    const char* name;
    std::function<void(const Folder&, int& reader)> spoil;
    const char* reason;
  } cases[] = {
      {"missing", [](const Folder& f, int&) { fs::remove(f.wake); }, "不存在"},
      {"no reader",
       [](const Folder&, int& reader) {
         ::close(reader);
         reader = -1;
       },
       "没有进程在读"},
      {"replaced by a FIFO nobody reads",
       [](const Folder& f, int&) {
         fs::remove(f.wake);
         ASSERT_EQ(::mkfifo(f.wake.c_str(), 0600), 0);
       },
       "没有进程在读"},
      {"replaced by a file",
       [](const Folder& f, int&) {
         fs::remove(f.wake);
         std::ofstream(f.wake) << "";
       },
       "不是 FIFO"},
      {"replaced by a link to the FIFO",
       [](const Folder& f, int&) {
         fs::rename(f.wake, f.data / "moved.wake");
         fs::create_symlink(f.data / "moved.wake", f.wake);
       },
       "是符号链接"},
      {"replaced by a folder",
       [](const Folder& f, int&) {
         fs::remove(f.wake);
         fs::create_directory(f.wake);
       },
       "是文件夹"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    Held first{f.claim()};
    ASSERT_EQ(first.c.kind, Kind::first) << first.c.why;
    c.spoil(f, first.c.wake_fd);
    const auto later = f.claim();
    EXPECT_EQ(later.kind, Kind::unwoken);
    EXPECT_EQ(later.why, f.wake.string() + ": " + c.reason);
    if (first.c.wake_fd >= 0) {
      EXPECT_EQ(pending_wakes(first.c.wake_fd), 0u);
    }
  }
}

// What an earlier run left (its lock file, a wake that is no FIFO any more)
// does not stop the next start: it takes the lock and makes a fresh wake.
TEST(SingleInstance, AStartAfterAnEarlierRunTakesOverWhatItLeft) {
  Folder f;
  fs::create_directories(f.data);
  std::ofstream(f.lock) << "";
  std::ofstream(f.wake) << "left behind";
  Held next{f.claim()};
  ASSERT_EQ(next.c.kind, Kind::first) << next.c.why;
  struct stat st{};
  ASSERT_EQ(::lstat(f.wake.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A holder that quits stops reading its wake first and holds the lock a
// while longer, until its engine ended. A start made then is no wake for an
// app that is going away: it waits, and takes the lock once it is free.
TEST(SingleInstance, AStartWhileTheHolderQuitsWaitsForTheLock) {
  Folder f;
  fs::create_directories(f.data);
  int quitting[2];
  ASSERT_EQ(::pipe(quitting), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(quitting[0]);
    const auto c = f.claim();
    if (c.kind != Kind::first) ::_exit(2);
    ::close(c.wake_fd);
    (void)!::write(quitting[1], "q", 1);
    // The engine's stop, still under the lock.
    ::usleep(600'000);
    ::_exit(0);
  }
  ::close(quitting[1]);
  char said = 0;
  ASSERT_EQ(::read(quitting[0], &said, 1), 1);
  ::close(quitting[0]);
  // Patience enough for the slowest machine; the holder ends long before.
  Held later{f.claim(std::chrono::minutes(2))};
  int status = -1;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(later.c.kind, Kind::first) << later.c.why;
  EXPECT_GE(later.c.wake_fd, 0);
}

// Removing the lock file under a running holder frees no second start: the
// holder still reads its wake, so each later start wakes it and holds
// nothing itself.
TEST(SingleInstance, ALockFileRemovedUnderTheHolderStillWakesIt) {
  Folder f;
  Held first{f.claim()};
  ASSERT_EQ(first.c.kind, Kind::first) << first.c.why;
  fs::remove(f.lock);
  Reader holder(first.c.wake_fd);
  for (int i = 0; i < 2; ++i) {
    Held later{f.claim(std::chrono::minutes(2))};
    EXPECT_EQ(later.c.kind, Kind::woken) << later.c.why;
    EXPECT_EQ(later.c.wake_fd, -1);
  }
  EXPECT_EQ(holder.stopped(), 2u);
}

// A holder told to quit before a later start's wake reached it stops
// reading with that wake unread, and ends. That start is no wake for it: it
// waits for the lock and holds it itself, so one app runs. A wake written
// into a FIFO that the holder still reads but never takes is no wake
// either: the start says so once its patience ran out.
TEST(SingleInstance, AWakeThatTheHolderDoesNotTakeIsNoWake) {
  // How the holder quits once a wake came: with it unread, or having read
  // it as a quit signal was handled on another of its threads (it closes
  // its FIFO a moment after).
  const struct Case {
    const char* name;
    bool reads;
  } quits[] = {{"the holder quits with the wake unread", false}, {"the holder takes the wake, then quits", true}};
  for (const Case& c : quits) {
    SCOPED_TRACE(c.name);
    Folder f;
    const pid_t holder = hold_in_child(f, [reads = c.reads](int wake_fd) {
      pollfd p{wake_fd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0) {
      }
      if (reads) {
        (void)pending_wakes(wake_fd);
        ::usleep(50'000);
      }
      ::close(wake_fd);
      // The engine's stop, still under the lock.
      ::usleep(300'000);
    });
    ASSERT_GT(holder, 0);
    Held later{f.claim(std::chrono::minutes(2))};
    EXPECT_TRUE(exited_cleanly(holder));
    EXPECT_EQ(later.c.kind, Kind::first) << later.c.why;
    EXPECT_GE(later.c.wake_fd, 0);
  }
  {
    SCOPED_TRACE("the holder never reads");
    Folder f;
    Held first{f.claim()};
    ASSERT_EQ(first.c.kind, Kind::first) << first.c.why;
    Held later{f.claim(std::chrono::milliseconds(300))};
    EXPECT_EQ(later.c.kind, Kind::unwoken);
    EXPECT_EQ(later.c.why, f.wake.string() + ": 唤醒一直没有被读走");
  }
}

// Only a holder that quits explains a held lock whose FIFO is there and
// unread: that start waits its patience and says so as it waits. With the
// FIFO missing or unfit nothing will come of waiting: the start refuses
// well within the patience it was given.
TEST(SingleInstance, OnlyAnUnreadFifoIsWaitedFor) {
  const auto patience = std::chrono::seconds(30);
  const struct Case {
    const char* name;
    std::function<void(const Folder&)> spoil;
    const char* reason;
  } cases[] = {
      {"missing", [](const Folder& f) { fs::remove(f.wake); }, "不存在"},
      {"a file",
       [](const Folder& f) {
         fs::remove(f.wake);
         std::ofstream(f.wake) << "";
       },
       "不是 FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    Held first{f.claim()};
    ASSERT_EQ(first.c.kind, Kind::first) << first.c.why;
    c.spoil(f);
    const auto began = std::chrono::steady_clock::now();
    const auto later = f.claim(patience);
    EXPECT_LT(std::chrono::steady_clock::now() - began, patience / 2);
    EXPECT_EQ(later.kind, Kind::unwoken);
    EXPECT_EQ(later.why, f.wake.string() + ": " + c.reason);
  }

  Folder f;
  Held first{f.claim()};
  ASSERT_EQ(first.c.kind, Kind::first) << first.c.why;
  ::close(first.c.wake_fd);
  first.c.wake_fd = -1;
  std::vector<std::chrono::milliseconds> waited;
  const auto later = claim_instance(f.lock, f.wake, std::chrono::milliseconds(400),
                                    [&](std::chrono::milliseconds w) { waited.push_back(w); });
  EXPECT_EQ(later.kind, Kind::unwoken);
  EXPECT_EQ(later.why, f.wake.string() + ": 没有进程在读");
  ASSERT_FALSE(waited.empty());
  EXPECT_TRUE(std::is_sorted(waited.begin(), waited.end()));
  EXPECT_LT(waited.back(), std::chrono::milliseconds(400));
}

// A reason the system gives is told in the refusal's own words: the
// folder's path through a file, or through a link that loops.
TEST(SingleInstance, AFailureIsToldInChinese) {
  const struct Case {
    const char* name;
    std::function<fs::path(const fs::path& tmp)> place;  // the data folder
    std::function<fs::path(const fs::path& data)> named;  // the path the reason names
    const char* reason;
  } cases[] = {
      {"a file on the folder's path",
       [](const fs::path& tmp) {
         std::ofstream(tmp / "file") << "";
         return tmp / "file" / "data";
       },
       [](const fs::path& data) { return data; }, "路径里有一段不是文件夹"},
      {"a link loop as the folder",
       [](const fs::path& tmp) {
         fs::create_symlink(tmp / "loop", tmp / "loop");
         return tmp / "loop";
       },
       [](const fs::path& data) { return data / "desktop.lock"; }, "路径里的符号链接太多或成环"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_model::testing::TempDir tmp;
    const fs::path data = c.place(tmp.path());
    Held got{claim_instance(data / "desktop.lock", data / "desktop.wake", std::chrono::milliseconds(300))};
    EXPECT_EQ(got.c.kind, Kind::refused);
    EXPECT_EQ(got.c.why, c.named(data).string() + ": " + c.reason);
  }
}
