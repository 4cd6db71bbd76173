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
namespace unicode = core_model::unicode;

inline constexpr std::array<std::string_view, 4> kProtectedOptions = {"--no-session-persistence", "--ephemeral",
                                                                      "--safe-mode", "--tools"};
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
  r.cwd_is_scratch = true;
  r.limit = options.cli_deadline;
  r.max_output_bytes = options.max_output_bytes;
  r.stop = options.stop;
  return r;
}

// What a tool's error text refuses: whether it holds a refusal phrase, and
// the option the first refusal names in the tools' own form (the first word
// starting with '-' after the phrase on its line, without quotes or trailing
// punctuation). A suggestion ("Did you mean --tools?") is not a refusal.
struct Refusal {
  bool found = false;
  std::optional<std::string> option;
};
inline Refusal refusal_in(std::string_view text) {
  Refusal r;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::string lowered = unicode::ascii_lower(line);
    std::size_t after = std::string::npos;  // just past the line's first refusal
    for (auto phrase : kRefusalPhrases) {
      const auto at = lowered.find(phrase);
      if (at == std::string::npos) continue;
      r.found = true;
      if (phrase != "did you mean" && (after == std::string::npos || at + phrase.size() < after))
        after = at + phrase.size();
    }
    const std::string_view rest = after == std::string::npos ? std::string_view{} : line.substr(after);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '-' || (i > 0 && std::string_view(" '\"`:=(").find(rest[i - 1]) == std::string_view::npos))
        continue;
      std::size_t j = i;
      while (j < rest.size() && std::string_view(" \t'\"`,;)=").find(rest[j]) == std::string_view::npos) ++j;
      std::string_view word = rest.substr(i, j - i);
      while (!word.empty() && (word.back() == '.' || word.back() == ':' || word.back() == '?')) word.remove_suffix(1);
      if (word.size() > 1) {
        r.option = std::string(word);
        return r;
      }
      i = j;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return r;
}

// When a failed run says it does not know one of the protected options: the
// message asking for a newer tool. The whole output is looked at, since the
// classified message keeps only one line. When the refusal names an option
// in the tool's form, only that option counts; otherwise the protected
// option the text names first.
inline std::optional<ProviderError> refused_protected(const std::expected<RunOutcome, ProviderError>& run,
                                               const std::vector<std::string>& args, std::string_view tool,
                                               std::string_view binary) {
  if (!run || run->exited_zero()) return std::nullopt;
  const std::string text = unicode::to_valid_utf8(run->err + "\n" + run->out);
  const Refusal refusal = refusal_in(text);
  if (!refusal.found) return std::nullopt;
  std::optional<std::string> refused;
  if (refusal.option) {
    if (is_protected_option(*refusal.option) &&
        std::find(args.begin(), args.end(), *refusal.option) != args.end())
      refused = refusal.option;
  } else {
    const std::string lowered = unicode::ascii_lower(text);
    std::size_t first = std::string::npos;
    for (const auto& arg : args) {
      if (!is_protected_option(arg)) continue;
      const auto at = lowered.find(arg);
      if (at < first) {
        first = at;
        refused = arg;
      }
    }
  }
  if (!refused) return std::nullopt;
  return ProviderError::cli(
      fmt::format("{} 版本过旧，不支持 {}。请更新 {} 后再试。", tool, *refused, binary_file_name(binary)));
}

// A model name from the environment reaches the tool as an argument of its
// own, where one starting with '-' would be read as an option ("--yolo"): such
// a name is refused with the variable it came from.
inline std::optional<ProviderError> option_shaped_model(std::string_view model, std::string_view variable) {
  if (!model.starts_with('-')) return std::nullopt;
  return ProviderError::cli(fmt::format("环境变量 {} 的模型名不能以“-”开头，请改正后再试。", variable));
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
  if (!ok || !unicode::is_valid_utf8(text)) return std::nullopt;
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
  return (v && unicode::is_valid_utf8(v)) ? std::string(v) : std::string();
}


}  // namespace core_miner::provider::detail
