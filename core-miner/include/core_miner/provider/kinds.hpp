// The vocabulary of the provider layer: the eight provider kinds with their
// names, the lenient name parser, provider detection, the fast-model choice
// and the error every provider call returns.
//
// Everything here reads the process environment at every call and keeps no
// state except the process-wide flag `codex_fast_refused`. `detect_providers`
// touches the file system and may start a signature checker: run it on a
// blocking thread. Every function may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace core_miner::provider {

// In detection-table order; the JSON form is the snake_case name.
enum class ProviderKind {
  OpenAiApi,
  AnthropicApi,
  GeminiApi,
  ClaudeCli,
  CodexCli,
  AntigravityCli,
  GeminiCli,
  OfflineHeuristic,
};

inline constexpr std::array<ProviderKind, 8> kAllProviderKinds = {
    ProviderKind::OpenAiApi,      ProviderKind::AnthropicApi, ProviderKind::GeminiApi,
    ProviderKind::ClaudeCli,      ProviderKind::CodexCli,     ProviderKind::AntigravityCli,
    ProviderKind::GeminiCli,      ProviderKind::OfflineHeuristic};

// "open_ai_api", "codex_cli", ...: the only form a kind has in JSON.
std::string_view json_name(ProviderKind kind);
// "OpenAiApi", "CodexCli", ...: the form some messages show.
std::string_view variant_name(ProviderKind kind);
// The detection label shown in the settings ("本机 Codex CLI", ...).
std::string_view detection_label(ProviderKind kind);
// The agent binary of a command-line kind ("codex"), empty for the others.
std::string_view binary_name(ProviderKind kind);
// Exact JSON name to kind; nullopt for anything else (no aliases).
std::optional<ProviderKind> from_json_name(std::string_view name);
// Lenient parser for names typed by people: trimmed, ASCII letters folded,
// then the JSON names and the aliases ("codex", "agy", "openai", ...).
std::optional<ProviderKind> parse_provider_kind(std::string_view text);

void to_json(nlohmann::json& j, ProviderKind kind);
void to_json(nlohmann::ordered_json& j, ProviderKind kind);

// One detected provider.
struct ProviderInfo {
  ProviderKind kind = ProviderKind::OfflineHeuristic;
  std::string label;
  bool available = false;
  std::string detail;
  std::optional<std::string> binary_path;
};
// Keys in field order; `binary_path` left out when absent.
nlohmann::ordered_json to_json(const ProviderInfo& info);

// Eight entries, in the order codex_cli, antigravity_cli, gemini_cli,
// claude_cli, open_ai_api, anthropic_api, gemini_api, offline_heuristic.
// No key's value is ever copied into an entry. Blocking.
std::vector<ProviderInfo> detect_providers();

// The variable trimmed when set, valid UTF-8 and not blank; else `fallback`.
std::string env_or(const char* name, std::string_view fallback);
// The fast Codex model and service tier.
std::pair<std::string, std::string> codex_fast();
// The fast Gemini CLI model; empty when none is configured.
std::string gemini_fast();
// The label of the model fast calls use for `kind` (empty for most kinds).
std::string fast_model_label(ProviderKind kind);

// Set once a Codex tool refused the fast model; never cleared (except by the
// test hook).
bool codex_fast_refused();
void set_codex_fast_refused();
void reset_codex_fast_refused_for_tests();

// `text` with the value of every API key variable of the environment
// (OPENAI_API_KEY, ANTHROPIC_API_KEY, GEMINI_API_KEY; trimmed, valid UTF-8,
// at least 4 bytes) replaced by "<REDACTED_SECRET>", overlapping occurrences
// by one; for texts that quote a tool's or server's output.
std::string hide_api_keys(std::string text);

// The error of a provider call; `message()` is the text the user sees.
class ProviderError {
 public:
  enum class Kind { Unavailable, Http, Cli, BadOutput, Timeout };

  static ProviderError unavailable(std::string message) { return {Kind::Unavailable, std::move(message)}; }
  // `detail` is the HTTP client's own error text.
  static ProviderError http(std::string detail) { return {Kind::Http, std::move(detail)}; }
  static ProviderError cli(std::string message) { return {Kind::Cli, std::move(message)}; }
  static ProviderError bad_output(std::string message) { return {Kind::BadOutput, std::move(message)}; }
  // `name` is what did not finish in time (a binary's file name).
  static ProviderError timeout(std::string name) { return {Kind::Timeout, std::move(name)}; }

  Kind kind() const { return kind_; }
  // The payload: message, client error text or timed-out name.
  const std::string& payload() const { return payload_; }
  // The display text.
  std::string message() const;

 private:
  ProviderError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

// Knobs of one provider call. The defaults are the production values; tests
// shorten the limits and point the HTTP APIs at a local server.
struct CallOptions {
  // Abandons the call when stop is requested: a child is killed (with its
  // process group), the scratch folder removed, a request dropped.
  std::stop_token stop;
  std::chrono::milliseconds cli_deadline{150'000};
  std::chrono::milliseconds http_timeout{90'000};
  // When set, an HTTP request also ends at this time (`timed_call` sets its
  // limit here: the client notices a stop only about once a second).
  std::optional<std::chrono::steady_clock::time_point> http_deadline;
  // Cap on each of a child's output streams and on an HTTP answer body.
  std::size_t max_output_bytes = std::size_t{8} << 20;
  // Base addresses of the Anthropic and Gemini APIs; empty means the public
  // hosts. Only tests set them.
  std::string anthropic_base_url;
  std::string gemini_base_url;
};

}  // namespace core_miner::provider
