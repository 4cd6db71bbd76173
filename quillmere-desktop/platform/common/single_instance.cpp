#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace quillmere_desktop::platform {

namespace {

using Kind = InstanceClaim::Kind;

std::string failure(const std::filesystem::path& p) { return p.string() + ": " + std::strerror(errno); }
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

// One try at waking the holder through its FIFO: `woken`, or `unwoken` for
// a wake that can never be delivered, or none while the holder may yet be
// reading (no FIFO, nobody reading: it is starting or quitting), with
// `last` saying which.
std::optional<InstanceClaim> try_wake(const std::filesystem::path& wake_path, const char*& last) {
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
      return std::nullopt;
    }
    if (errno == ENOENT) return std::nullopt;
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
  const bool told = n == 1 || (n < 0 && errno == EAGAIN);
  const std::string why = told ? std::string() : failure(wake_path);
  ::close(fd);
  return told ? InstanceClaim{Kind::woken, {}} : InstanceClaim{Kind::unwoken, why};
}

// Whether a process reads the FIFO at `wake_path` and was told. A running
// app whose lock file lost its name still reads there.
bool wake_a_reader(const std::filesystem::path& wake_path) {
  struct stat seen{};
  if (::lstat(wake_path.c_str(), &seen) != 0 || unfit(seen, true)) return false;
  const int fd = ::open(wake_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st{};
  bool told = false;
  if (::fstat(fd, &st) == 0 && same_file(st, seen)) {
    const ssize_t n = ::write(fd, "w", 1);
    told = n == 1 || (n < 0 && errno == EAGAIN);
  }
  ::close(fd);
  return told;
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
                             std::chrono::milliseconds patience) {
  const auto folder = lock_path.parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {Kind::refused, failure(folder)};
  }
  // A holder that reads no wake is starting or quitting: it gets the
  // patience to open its FIFO or to end and leave the lock free.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const char* last = "不存在";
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
      if (auto told = try_wake(wake_path, last)) return *told;
      if (std::chrono::steady_clock::now() >= deadline) return {Kind::unwoken, said(wake_path, last)};
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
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
    if (wake_a_reader(wake_path)) {
      ::close(lock);
      return {Kind::woken, {}};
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
