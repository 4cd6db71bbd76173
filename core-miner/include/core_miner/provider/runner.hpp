// Running one agent command-line tool and reading what happened: the piped
// run with its deadline, the failure reading of the Claude and Codex tools,
// and the hints and answers of the two Google tools.
//
// `run_piped_cli` blocks until the child is done, killed at the deadline or
// abandoned through the stop token; the child never outlives it. The other
// functions are pure. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_miner/provider/kinds.hpp"

namespace core_miner::provider {

struct RunRequest {
  std::string binary;  // full path or bare name
  std::vector<std::string> args;
  std::string_view input;  // written whole, then standard input is closed
  std::string cwd;
  bool cwd_is_scratch = false;  // the run's own scratch folder
  std::vector<std::pair<std::string, std::string>> env;  // on top of paths::command
  std::chrono::milliseconds limit{150'000};
  std::size_t max_output_bytes = std::size_t{8} << 20;
  std::stop_token stop;
};

struct RunOutcome {
  int wait_status = 0;  // raw waitpid status
  std::string out;
  std::string err;
  bool exited_zero() const;
};

// The last path component, invalid UTF-8 replaced; the bare name as is.
std::string binary_file_name(std::string_view binary);

// Start failure: Cli "启动 {} 失败: {}"; deadline or abandonment: Timeout with
// the file name; an output stream past its cap: BadOutput; exit 0 with the
// input not taken: Cli "发送请求失败：{}".
std::expected<RunOutcome, ProviderError> run_piped_cli(const RunRequest& request);

// Exit 0: the standard output as text. Otherwise Cli "{} 运行失败（{}）{}" with
// one redacted line of output, or the Codex login hint.
std::expected<std::string, ProviderError> classify_provider_error(
    std::string_view binary, std::expected<RunOutcome, ProviderError> run);

namespace google {

enum class Tool { Antigravity, GeminiCli };

// Cli "{name}{（code）} {hint}" from the first matching rule of the hint table.
ProviderError google_error(Tool tool, bool code_known, int64_t code, std::string_view text);
// The trimmed, non-blank "response" string, or BadOutput "{} 返回空回复。".
std::expected<std::string, ProviderError> response(const nlohmann::json& value, std::string_view name);

}  // namespace google
}  // namespace core_miner::provider
