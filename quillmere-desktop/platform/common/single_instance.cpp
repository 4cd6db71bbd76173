#include "single_instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace quillmere_desktop::platform {

namespace {

// The holder writes its id just after taking the lock: a start racing it may
// read an empty file for a moment.
pid_t holder(int fd) {
  for (int i = 0; i < 50; ++i) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      char* end = nullptr;
      const long pid = std::strtol(buf, &end, 10);
      if (pid > 0 && end != buf) return static_cast<pid_t>(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return 0;
}

}  // namespace

InstanceClaim claim_instance(const std::filesystem::path& lock_path, int signal) {
  using Kind = InstanceClaim::Kind;
  const auto folder = lock_path.parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return {Kind::failed, folder.string() + ": " + std::strerror(errno)};
  }
  // Kept open for the life of the process; not inherited by the engine.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {Kind::failed, lock_path.string() + ": " + std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    const std::string id = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
      return {Kind::first, lock_path.string() + ": " + std::strerror(errno)};
    return {Kind::first, {}};
  }
  if (errno != EWOULDBLOCK) {
    const std::string why = lock_path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return {Kind::failed, why};
  }
  const pid_t pid = holder(fd);
  ::close(fd);
  if (pid <= 0) return {Kind::failed, lock_path.string() + ": no process id"};
  if (::kill(pid, signal) != 0) return {Kind::failed, "process " + std::to_string(pid) + ": " + std::strerror(errno)};
  return {Kind::signalled, {}};
}

}  // namespace quillmere_desktop::platform
