/*
 * Finds the file a program name stands for by walking a colon-separated search path in order, the
 * first executable regular file winning.
 */
#include "core_miner/provider/executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace core_miner::provider {

bool is_executable_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> resolve_program(const std::string& program, const std::string& path_value) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view rest = path_value;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current directory: "/bin::/usr" with tool tries /bin/tool, ./tool,
    // then /usr/tool.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += program;
    // Directories can pass X_OK too, so the regular-file test is needed as well.
    if (::access(candidate.c_str(), X_OK) == 0 && is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace core_miner::provider
