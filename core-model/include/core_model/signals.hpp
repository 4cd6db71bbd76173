// Prompt signals: tests that tell typed user input from injected, automated
// and sub-agent text, corrections, interruptions, the system's own analysis
// prompts and temporary workspaces. Five tests read user-changeable prefix
// lists (`AutoPromptRules`). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace core_model::signals {

struct AutoPromptRules {
  std::vector<std::string> injected_prefixes;
  std::vector<std::string> codex_scheduled_prefixes;
  std::vector<std::string> automated_prefixes;
  std::vector<std::string> subagent_always_prefixes;
  std::vector<std::string> subagent_short_prefixes;

  // The built-in defaults.
  static AutoPromptRules defaults();
  // Rules from stored JSON; absent keys take their defaults; any fault gives
  // the complete defaults.
  static AutoPromptRules from_json_or_default(std::optional<std::string_view> text);
  // Compact JSON object, keys in declaration order.
  std::string to_json() const;

  bool is_injected_user_text(std::string_view text) const;
  bool is_codex_scheduled_prompt(std::string_view text) const;
  // (label, auto kind), e.g. ("automated", "scheduled"); nullopt when none applies.
  std::optional<std::pair<std::string, std::string>> classify_prompt_session(
      std::string_view agent_id, std::string_view prompt, int64_t turn_count) const;
};

std::vector<std::string> default_injected_prefixes();
std::vector<std::string> default_codex_scheduled_prefixes();
std::vector<std::string> default_automated_prefixes();
std::vector<std::string> default_subagent_always_prefixes();
std::vector<std::string> default_subagent_short_prefixes();

bool is_correction_text(std::string_view text);
// True when the lower-cased text has at least 2 characters and gives up on
// the agent's work ("never mind", "算了" …).
bool is_hard_abandon_text(std::string_view text);
// Whether a user message after a session's first counts as a correction:
// it corrects the agent or abandons its work. The one reading behind every
// correction count and mark (sessions, traces, strips, the checkup).
bool is_user_correction_text(std::string_view text);
bool is_mere_analysis(std::string_view text);
bool is_tmp_workspace_dir(std::string_view path);
bool is_user_interrupt_text(std::string_view text);

}  // namespace core_model::signals
