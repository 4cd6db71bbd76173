#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace quillmere_desktop::platform {

namespace {

using Kind = InstanceClaim::Kind;
using Clock = std::chrono::steady_clock;

// What a start can meet on the lock, the wake and their folder, in the
// words of the refusal around it; the system's own text for the rest.
constexpr struct {
  int code;
  const char* text;
} kErrnoWords[] = {
    {EACCES, "没有权限"},
    {EPERM, "不允许这样操作"},
    {EROFS, "所在的文件系统只读"},
    {ENOSPC, "磁盘空间不足"},
    {ENOENT, "不存在"},
    {ELOOP, "路径里的符号链接太多或成环"},
    {ENOTDIR, "路径里有一段不是文件夹"},
    {EEXIST, "已经存在"},
};

std::string failure(const std::filesystem::path& p) {
  const int err = errno;
  for (const auto& w : kErrnoWords)
    if (w.code == err) return p.string() + ": " + w.text;
  return p.string() + ": " + std::strerror(err);
}
std::string said(const std::filesystem::path& p, const char* text) { return p.string() + ": " + text; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why `st` may not serve as the lock or the wake, or null when it may.
const char* unfit(const struct stat& st, bool fifo) {
  if (S_ISLNK(st.st_mode)) return "是符号链接";
  if (S_ISDIR(st.st_mode)) return "是文件夹";
  if (fifo ? !S_ISFIFO(st.st_mode) : !S_ISREG(st.st_mode)) return fifo ? "不是 FIFO" : "不是普通文件";
  if (st.st_uid != ::geteuid()) return "属于别的用户";
  return nullptr;
}

// How long a start bears a held lock with no FIFO beside it: a holder makes
// its FIFO right after it took the lock, and a quitting one leaves it there.
constexpr std::chrono::milliseconds kNoFifoGrace{500};

// The waits of one claim. A holder whose FIFO is there and unread may be
// quitting (or not yet reading): that gets the whole patience. Anything
// else gets the short grace of a holder between its lock and its FIFO.
struct Wait {
  Clock::time_point began;
  Clock::time_point deadline;
  Clock::time_point grace;
  const InstanceWaiting& waiting;

  // One pause between tries; false once the bound of this kind of wait passed.
  bool pause(bool explained) const {
    const auto now = Clock::now();
    if (now >= (explained ? deadline : grace)) return false;
    if (waiting) waiting(std::chrono::duration_cast<std::chrono::milliseconds>(now - began));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return true;
  }
};

enum class Delivery { taken, gone, unread };

// How long a holder that took a wake is watched for closing its FIFO: a
// quit signal handled on another of its threads while it read the wake
// reaches its main loop a turn later, and it closes the FIFO first thing.
constexpr std::chrono::milliseconds kTakenGrace{1000};

// Once the holder took the wake: `gone` when it closes its FIFO within the
// grace (it quits, and did not show itself), else `taken`.
Delivery kept_open(int fd, const Wait& wait) {
  const auto until = std::min(Clock::now() + kTakenGrace, wait.deadline);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, 0, 0};  // a write end reports POLLERR once no reader is left
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (p.revents & (POLLERR | POLLHUP)) ? Delivery::gone : Delivery::taken;
  }
}

// After a wake was written into `fd`: whether the holder took it (the FIFO
// drained and kept open), or stopped reading with it still there or right
// after it read it (an app that quits closes its FIFO), or left it unread
// past the patience. A wake is only told once taken: one written while the
// holder is told to quit would otherwise end with no app at all.
Delivery deliver(int fd, const Wait& wait) {
  for (;;) {
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0) return kept_open(fd, wait);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) return Delivery::gone;
    if (!wait.pause(true)) return Delivery::unread;
  }
}

// One try at waking the holder through its FIFO: `woken`, or `unwoken` for
// a wake that can never be delivered, or none while the holder may yet
// answer, with `last` saying why and `explained` whether a quitting holder
// explains it (the FIFO there and unread).
std::optional<InstanceClaim> try_wake(const std::filesystem::path& wake_path, const Wait& wait, const char*& last,
                                      bool& explained) {
  explained = false;
  struct stat seen{};
  if (::lstat(wake_path.c_str(), &seen) != 0) {
    if (errno != ENOENT) return InstanceClaim{Kind::unwoken, failure(wake_path)};
    last = "不存在";
    return std::nullopt;
  }
  if (const char* why = unfit(seen, true)) return InstanceClaim{Kind::unwoken, said(wake_path, why)};
  const int fd = ::open(wake_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENXIO) {
      last = "没有进程在读";
      explained = true;
      return std::nullopt;
    }
    if (errno == ENOENT) {
      last = "不存在";
      return std::nullopt;
    }
    return InstanceClaim{Kind::unwoken, failure(wake_path)};
  }
  // Checked again on the descriptor: the name may have moved on since.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !same_file(st, seen)) {
    ::close(fd);
    last = "被替换了";
    return std::nullopt;
  }
  const ssize_t n = ::write(fd, "w", 1);
  // A full FIFO already holds wakes the holder has yet to read.
  if (n != 1 && !(n < 0 && errno == EAGAIN)) {
    const std::string why = failure(wake_path);
    ::close(fd);
    return InstanceClaim{Kind::unwoken, why};
  }
  const Delivery d = deliver(fd, wait);
  ::close(fd);
  switch (d) {
    case Delivery::taken:
      return InstanceClaim{Kind::woken, {}};
    case Delivery::gone:
      last = "没有进程在读";
      explained = true;
      return std::nullopt;
    case Delivery::unread:
      break;
  }
  return InstanceClaim{Kind::unwoken, said(wake_path, "唤醒一直没有被读走")};
}

// With the lock ours: whether a process reads the FIFO at `wake_path` and
// took a wake (`woken`), or left it unread (`unwoken`). None when nobody
// reads there. A running app whose lock file lost its name still reads there.
std::optional<InstanceClaim> wake_a_reader(const std::filesystem::path& wake_path, const Wait& wait) {
  struct stat seen{};
  if (::lstat(wake_path.c_str(), &seen) != 0 || unfit(seen, true)) return std::nullopt;
  const int fd = ::open(wake_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<Delivery> d;
  if (::fstat(fd, &st) == 0 && same_file(st, seen)) {
    const ssize_t n = ::write(fd, "w", 1);
    if (n == 1 || (n < 0 && errno == EAGAIN)) d = deliver(fd, wait);
  }
  ::close(fd);
  if (d == Delivery::taken) return InstanceClaim{Kind::woken, {}};
  if (d == Delivery::unread) return InstanceClaim{Kind::unwoken, said(wake_path, "唤醒一直没有被读走")};
  return std::nullopt;
}

// Opens the lock file, made when missing, as a regular file of this user,
// never through a link. -1 with `why` set otherwise.
int open_lock(const std::filesystem::path& lock_path, std::string& why) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    // O_NOFOLLOW answers ELOOP for a link, a dangling one included.
    struct stat st{};
    const int err = errno;
    if (::lstat(lock_path.c_str(), &st) == 0 && unfit(st, false)) {
      why = said(lock_path, unfit(st, false));
    } else {
      errno = err;
      why = failure(lock_path);
    }
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    why = failure(lock_path);
  } else if (const char* bad = unfit(st, false)) {
    why = said(lock_path, bad);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

InstanceClaim claim_instance(const std::filesystem::path& lock_path, const std::filesystem::path& wake_path,
                             std::chrono::milliseconds patience, const InstanceWaiting& waiting) {
  const auto folder = lock_path.parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {Kind::refused, failure(folder)};
  }
  // A holder that reads no wake is starting or quitting: it gets the
  // patience to read it or to end and leave the lock free.
  const auto began = Clock::now();
  const Wait wait{began, began + patience, began + std::min(patience, kNoFifoGrace), waiting};
  const char* last = "不存在";
  bool explained = false;
  // A lock on a file that no longer has the name proves nothing: another
  // start would lock the file that has it now. Checked after each lock.
  for (int replaced = 0; replaced < 3;) {
    std::string why;
    // Kept open for the life of the process; not inherited by the engine.
    const int lock = open_lock(lock_path, why);
    if (lock < 0) return {Kind::refused, why};
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      const bool held = errno == EWOULDBLOCK;
      why = failure(lock_path);
      ::close(lock);
      if (!held) return {Kind::refused, why};
      if (auto told = try_wake(wake_path, wait, last, explained)) return *told;
      if (!wait.pause(explained)) return {Kind::unwoken, said(wake_path, last)};
      continue;
    }
    struct stat mine{}, named{};
    if (::fstat(lock, &mine) != 0 || ::lstat(lock_path.c_str(), &named) != 0 || !same_file(mine, named)) {
      ::close(lock);
      ++replaced;
      continue;
    }
    // The lock is free, but an app whose lock file was removed under it
    // still runs while its FIFO has a reader: that one is woken instead.
    if (auto told = wake_a_reader(wake_path, wait)) {
      ::close(lock);
      return *told;
    }
    // Ours: a FIFO left by an earlier run is replaced. Opened for reading and
    // writing, it never reports end of file while nobody writes.
    ::unlink(wake_path.c_str());
    if (::mkfifo(wake_path.c_str(), 0600) != 0) return {Kind::first, failure(wake_path), -1, lock};
    const int fd = ::open(wake_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {Kind::first, failure(wake_path), -1, lock};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      ::close(fd);
      return {Kind::first, said(wake_path, "不是 FIFO"), -1, lock};
    }
    return {Kind::first, {}, fd, lock};
  }
  return {Kind::refused, said(lock_path, "加锁时一再被替换")};
}

}  // namespace quillmere_desktop::platform
