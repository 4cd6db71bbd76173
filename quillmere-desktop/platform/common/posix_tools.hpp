// The outside-program runner on POSIX: posix_spawn without a shell, the
// program in a process group of its own so that ending it at its limit also
// ends what it started (which would otherwise keep its output open).
// Blocking; any thread.
#pragma once

#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::platform {

class PosixTools : public Tools {
 public:
  std::optional<std::string> run(const std::string& executable, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) override;
  bool is_executable(const std::string& path) const override;

  // Output kept from one run; the rest is read and dropped.
  static constexpr std::size_t kMaxOutput = 8 << 20;
  // After SIGTERM at the limit, the group gets this long before SIGKILL.
  static constexpr std::chrono::milliseconds kKillGrace{500};
};

}  // namespace quillmere_desktop::platform
