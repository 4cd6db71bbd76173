// Pieces the four agent command-line calls share.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <core_model/unicode.hpp>

#include "core_miner/provider/cli.hpp"
#include "core_miner/provider/runner.hpp"
#include "core_miner/provider/schema.hpp"
#include "core_miner/provider/scratch.hpp"

namespace core_miner::provider::detail {
namespace uni = core_model::unicode;

inline constexpr std::array<std::string_view, 3> kProtectedOptions = {"--no-session-persistence", "--ephemeral",
                                                              "--safe-mode"};
// Phrases with which the tools refuse an option they do not know.
inline constexpr std::array<std::string_view, 7> kRefusalPhrases = {
    "unknown option", "did you mean", "unexpected argument", "unrecognized option", "unknown flag",
    "unknown argument", "unrecognized argument"};

inline RunRequest base_request(const std::string& binary, const TempWorkDir& dir, std::string_view input,
                        const CallOptions& options) {
  RunRequest r;
  r.binary = binary;
  r.input = input;
  r.cwd = dir.path();
  r.limit = options.cli_deadline;
  r.max_output_bytes = options.max_output_bytes;
  r.stop = options.stop;
  return r;
}

// When a failed run says it does not know one of the protected options: the
// message asking for a newer tool. The whole output is looked at, since the
// classified message keeps only one line.
inline std::optional<ProviderError> refused_protected(const std::expected<RunOutcome, ProviderError>& run,
                                               const std::vector<std::string>& args, std::string_view tool,
                                               std::string_view binary) {
  if (!run || run->exited_zero()) return std::nullopt;
  const std::string text = uni::ascii_lower(uni::to_valid_utf8(run->err + "\n" + run->out));
  const bool refusal = std::any_of(kRefusalPhrases.begin(), kRefusalPhrases.end(),
                                   [&](std::string_view p) { return text.find(p) != std::string::npos; });
  if (!refusal) return std::nullopt;
  for (const auto& arg : args) {
    if (is_protected_option(arg) && text.find(arg) != std::string::npos)
      return ProviderError::cli(fmt::format("{} 版本过旧，不支持 {}。请更新 {} 后再试。", tool, arg,
                                            binary_file_name(binary)));
  }
  return std::nullopt;
}

inline std::expected<void, ProviderError> write_schema(const TempWorkDir& dir, const std::optional<nlohmann::json>& schema,
                                                std::string_view failure_template) {
  const nlohmann::json& value = schema ? *schema : miner_output_schema();
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(ProviderError::cli(e.what()));
  }
  auto written = write_private_file(dir.file("schema.json"), text);
  if (!written) return std::unexpected(ProviderError::cli(fmt::format(fmt::runtime(failure_template), written.error())));
  return {};
}

inline std::optional<std::string> read_utf8(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[16384];
  while (ok) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    if (text.size() > (std::size_t{64} << 20)) ok = false;
  }
  ::close(fd);
  if (!ok || !uni::is_valid_utf8(text)) return std::nullopt;
  return text;
}

struct ExitInfo {
  bool known;
  int64_t code;
};
inline ExitInfo exit_info(int wait_status) {
  if (WIFEXITED(wait_status)) return {true, WEXITSTATUS(wait_status)};
  return {false, 0};
}

inline std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return (v && uni::is_valid_utf8(v)) ? std::string(v) : std::string();
}


}  // namespace core_miner::provider::detail
