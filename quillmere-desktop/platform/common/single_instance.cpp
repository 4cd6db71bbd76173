#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace quillmere_desktop::platform {

namespace {

std::string failure(const std::filesystem::path& p) { return p.string() + ": " + std::strerror(errno); }

// The holder makes its FIFO just after taking the lock: a start racing it
// may find none for a moment.
InstanceClaim wake(const std::filesystem::path& wake_path) {
  using Kind = InstanceClaim::Kind;
  for (int i = 0; i < 50; ++i) {
    const int fd = ::open(wake_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st{};
      const bool fifo = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
      const bool told = fifo && ::write(fd, "w", 1) == 1;
      const std::string why = fifo ? failure(wake_path) : wake_path.string() + ": not a FIFO";
      ::close(fd);
      if (told) return {Kind::woken, {}};
      return {Kind::failed, why};
    }
    if (errno != ENOENT && errno != ENXIO) return {Kind::failed, failure(wake_path)};
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return {Kind::failed, wake_path.string() + ": nobody listens"};
}

}  // namespace

InstanceClaim claim_instance(const std::filesystem::path& lock_path, const std::filesystem::path& wake_path) {
  using Kind = InstanceClaim::Kind;
  const auto folder = lock_path.parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {Kind::failed, failure(folder)};
  }
  // Kept open for the life of the process; not inherited by the engine.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return {Kind::failed, failure(lock_path)};
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    const std::string why = failure(lock_path);
    ::close(lock);
    return held ? wake(wake_path) : InstanceClaim{Kind::failed, why};
  }
  // Ours: a FIFO left by an earlier run is replaced. Opened for reading and
  // writing, it never reports end of file while nobody writes.
  ::unlink(wake_path.c_str());
  if (::mkfifo(wake_path.c_str(), 0600) != 0) return {Kind::first, failure(wake_path)};
  const int fd = ::open(wake_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {Kind::first, failure(wake_path)};
  return {Kind::first, {}, fd};
}

}  // namespace quillmere_desktop::platform
