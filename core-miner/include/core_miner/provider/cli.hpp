// The four agent command-line calls: Claude Code, Codex, Antigravity and the
// Gemini CLI. Each makes its own scratch folder, starts the tool there from a
// fixed argument list with the prompt on standard input, and reads the answer
// out of what the tool wrote. Blocking; the child and the scratch folder never
// outlive the call (deadline, abandonment through `options.stop`, error).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_miner/provider/kinds.hpp"

namespace core_miner::provider {

inline constexpr std::string_view kTextOnlyInstruction = "只分析提供的文本，不调用工具或读取文件。";

// The options that keep an analysis run from being saved as a session of the
// agent or from using its tools ("--no-session-persistence", "--ephemeral",
// "--safe-mode", "--tools"); never dropped by an option fallback. A tool
// that refuses one fails with the message asking for a newer tool.
bool is_protected_option(std::string_view arg);

// `schema` absent means `miner_output_schema()` (only Codex and Antigravity
// use a schema). `fast` matters to Codex and the Gemini CLI only.
std::expected<std::string, ProviderError> run_claude_cli(const std::string& binary, std::string_view prompt,
                                                         const std::optional<nlohmann::json>& schema, bool fast,
                                                         const CallOptions& options = {});
std::expected<std::string, ProviderError> run_codex_cli(const std::string& binary, std::string_view prompt,
                                                        const std::optional<nlohmann::json>& schema, bool fast,
                                                        const CallOptions& options = {});

namespace google {
// The settings document passed with "--settings" (compact, sorted keys).
std::string antigravity_settings();
// The one JSON line written to the tool's standard input.
std::string antigravity_input(std::string_view prompt);

std::expected<std::string, ProviderError> run_antigravity_cli(const std::string& binary, std::string_view prompt,
                                                              const std::optional<nlohmann::json>& schema, bool fast,
                                                              const CallOptions& options = {});
std::expected<std::string, ProviderError> run_gemini_cli(const std::string& binary, std::string_view prompt,
                                                         const std::optional<nlohmann::json>& schema, bool fast,
                                                         const CallOptions& options = {});
}  // namespace google

}  // namespace core_miner::provider
