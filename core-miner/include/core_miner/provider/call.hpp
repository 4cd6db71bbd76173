// The provider call: one prompt to one provider, chosen by the user or
// automatically (command-line tools first, then the HTTP APIs, never the
// offline rules), and the time-limited forms the engine wraps it in.
//
// Blocking: run it on a blocking thread. Detection is repeated at every call;
// nothing is shared between calls but the Codex fast-refusal flag. A call
// abandoned through `options.stop` (or by `timed_call`) kills its child and
// removes its scratch folder before it returns.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_miner/provider/kinds.hpp"

namespace core_miner::provider {

struct ProviderAnswer {
  std::string text;
  ProviderKind kind;
};

// Picks the entry of `detected` for `provider` (or the first usable one when
// absent); Unavailable "{} 不可用" / "未配置 API Key 且未检测到可用的外部 CLI".
std::expected<ProviderInfo, ProviderError> choose_provider(std::optional<ProviderKind> provider,
                                                           const std::vector<ProviderInfo>& detected);

std::expected<ProviderAnswer, ProviderError> run_provider(std::optional<ProviderKind> provider,
                                                          std::string_view prompt,
                                                          std::optional<nlohmann::json> schema, bool fast,
                                                          const CallOptions& options = {});
std::expected<ProviderAnswer, ProviderError> call(std::optional<ProviderKind> provider, std::string_view prompt,
                                                  std::optional<nlohmann::json> schema,
                                                  const CallOptions& options = {});
std::expected<ProviderAnswer, ProviderError> call_fast(std::optional<ProviderKind> provider, std::string_view prompt,
                                                       std::optional<nlohmann::json> schema,
                                                       const CallOptions& options = {});

// The distinct outcome of a call or command that ran past its limit.
struct Elapsed {};

using TimedCall = std::variant<ProviderAnswer, ProviderError, Elapsed>;
// `call` (or `call_fast`) under `limit`; when the limit passes first the call
// is abandoned (child killed, scratch removed) and the outcome is Elapsed.
TimedCall timed_call(std::chrono::milliseconds limit, std::optional<ProviderKind> provider, std::string_view prompt,
                     std::optional<nlohmann::json> schema, bool fast, CallOptions options = {});

struct CommandOutput {
  int wait_status = 0;
  std::string out;
  std::string err;
};
struct CommandIoError {
  std::string message;
};
using TimedCommand = std::variant<CommandOutput, CommandIoError, Elapsed>;
// Runs `program` (argv, no shell) with standard input from /dev/null under
// `limit`; on expiry the child's process group is killed and reaped.
TimedCommand timed_command_output(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env, const std::string& cwd,
                                  std::chrono::milliseconds limit);

}  // namespace core_miner::provider
