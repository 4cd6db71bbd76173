// Workshop ideas: one small piece of work for today in the mood the user
// picks. `candidates` ranks one local idea per task of the farm board from
// fixed, mood-specific texts (no AI); `parse_idea` checks and cleans an
// AI-written idea before it replaces the local one. Pure; any thread.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/fields.hpp"
#include "core_store/tasks/farm.hpp"
#include "core_store/tasks/settings.hpp"

namespace core_miner::workshop {

// The kind of work wanted; JSON "light", "polish", "challenge", "explore".
enum class Mood { light, polish, challenge, explore };

inline std::span<const std::string_view> enum_names(core_model::fields::Tag<Mood>) {
  static constexpr std::array<std::string_view, 4> kNames = {"light", "polish", "challenge", "explore"};
  return kNames;
}

inline constexpr std::string_view kIdeaIncomplete = "AI 建议不完整，保留本地建议";

// One suggestion (JSON members in field order).
struct Pick {
  std::string session_id;
  std::string title;     // one line, at most 48 characters
  std::string project;   // one line, at most 32 characters
  std::string evidence;  // one line, at most 165 characters
  nlohmann::ordered_json idea;  // {action, why, prompt}
};
nlohmann::ordered_json to_json(const Pick& pick);

// `text` redacted, its white space runs joined by single spaces, then cut to
// `n` characters ending in "…".
std::string clamp_line(std::string_view text, std::size_t n);

// One pick per task (or per session without a task) of the board, best
// first (ties in board order); tasks with an excluded session, in the
// fridge or done give none. Never fails.
std::vector<Pick> candidates(const core_store::tasks::FarmBoard& board,
                             std::span<const core_store::tasks::TaskSettings> settings,
                             const std::unordered_set<std::string>& excluded, Mood mood);

// The AI's idea as exactly {action (20), why (64), prompt (180)}, each a
// non-empty clamped line; else the error text `kIdeaIncomplete`.
std::expected<nlohmann::ordered_json, std::string> parse_idea(std::string_view answer);

}  // namespace core_miner::workshop
