// Whether a process of a test still runs, and a wait for it to end.
// Header-only; safe from any thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace core_model::testing {

// False when the process is gone or only a zombie is left. Reads /proc with
// plain calls: a stream throws when the process goes mid-read.
inline bool process_alive(long pid) {
  char buf[512];
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? -1 : ::read(fd, buf, sizeof buf);
  if (fd >= 0) ::close(fd);
  if (got <= 0) return false;
  const std::string stat(buf, static_cast<std::size_t>(got));
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Whether `pid` is gone within a generous time: a killed process still has
// to be scheduled to end, which a busy machine may put off.
inline bool process_ends(long pid, std::chrono::milliseconds within = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (process_alive(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !process_alive(pid);
}

}  // namespace core_model::testing
