// The memory overview of the insights page: the life cycle of the local
// lesson cards, the week's recall counters, the user's most frequent kinds of
// correction, which task types and agents go well, the resident profile (a
// short Markdown block of house rules that fits a 300-token budget, meant to
// be pasted into an agent's instruction file) and every local card with its
// evidence.
//
// The stored operations are `Store` methods (declared with the store):
// `memory_overview`, `top_user_corrections` and `build_resident_profile`.
// Everything here is pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/types.hpp"

namespace core_store {
class Store;
}

namespace core_store::home::memory {

// One kind of user correction with its first sample.
struct CorrectionCluster {
  std::string label;
  uint64_t count = 0;
  std::string sample_quote;
  std::string session_id;
};

// How one work role (task type) went.
struct TaskTypePerf {
  std::string role_id;
  std::string label;
  uint8_t success_rate_pct = 0;
  uint64_t judged_count = 0;
};

// How one agent went; no rate below 5 judged sessions.
struct AgentPerfItem {
  std::string agent_id;
  std::string label;
  std::optional<uint8_t> success_rate_pct;
  uint64_t judged_count = 0;
  bool sample_sufficient = false;
};

// The resident profile.
struct ResidentProfile {
  std::string markdown;
  uint64_t token_estimate = 0;
  uint64_t token_budget = 300;
  std::vector<std::string> bullets;  // accepted lines, without "- "
};

// Counts of the card life cycle.
struct CardFunnel {
  uint64_t candidate = 0;
  uint64_t confirmed = 0;
  uint64_t deployed_shadow = 0;
  uint64_t deployed_active = 0;
  uint64_t proven = 0;
  uint64_t retired = 0;
};

// A card with its evidence rows.
struct BundledPlaybookCard {
  core_model::types::PlaybookCard card;
  std::vector<core_model::types::PlaybookEvidence> evidence;
};

struct MemoryOverview {
  int64_t window_days = 30;
  CardFunnel funnel;
  nlohmann::ordered_json week_stats;  // the recall statistics, as JSON
  std::vector<CorrectionCluster> top_corrections;
  std::optional<TaskTypePerf> best_task_type;
  std::optional<TaskTypePerf> riskiest_task_type;
  std::vector<AgentPerfItem> agent_performance;
  ResidentProfile profile;
  nlohmann::ordered_json deployment;  // the caller's deployment state, unchanged
  std::vector<BundledPlaybookCard> cards;
};

// JSON forms, keys in declared order (an absent rate or task type is null).
nlohmann::ordered_json to_json(const CorrectionCluster& v);
nlohmann::ordered_json to_json(const TaskTypePerf& v);
nlohmann::ordered_json to_json(const AgentPerfItem& v);
nlohmann::ordered_json to_json(const ResidentProfile& v);
nlohmann::ordered_json to_json(const CardFunnel& v);
nlohmann::ordered_json to_json(const BundledPlaybookCard& v);
nlohmann::ordered_json to_json(const MemoryOverview& v);

// Most estimated tokens of the profile's Markdown.
inline constexpr uint64_t kProfileTokenLimit = 290;
// Sessions the correction scan reads turning events for.
inline constexpr std::size_t kCorrectionScanLimit = 100;

// The managed-block markers of agent instruction files.
inline constexpr std::string_view kManagedStart = "<!-- trace:managed:start -->";
inline constexpr std::string_view kManagedEnd = "<!-- trace:managed:end -->";

// `text` with every managed-block marker defused ("<" and ">" of the marker
// written as "&lt;" / "&gt;"), so the text can never open or close a managed
// block. Any other text is unchanged.
std::string neutralize_managed_markers(std::string_view text);

// The tags of the recall block the prompt hook hands to an agent.
inline constexpr std::string_view kRecallOpen = "<quillmere-recall>";
inline constexpr std::string_view kRecallClose = "</quillmere-recall>";

// `text` with every recall-block tag defused, so a card's text placed in the
// block can never close it or open another: each "<" followed by
// "quillmere-recall" (ASCII case ignored, an optional "/" before it, white
// space allowed around that) is written "&lt;", and a ">" right after the
// name (white space allowed) "&gt;". Any other text is unchanged.
std::string neutralize_recall_tags(std::string_view text);

// `text` without the characters that must not reach an agent inside the
// recall block: C0 controls other than line feed and tab, and the
// bidirectional embeddings, overrides and isolates (U+202A–U+202E,
// U+2066–U+2069). Run it before neutralize_recall_tags: dropping a control
// could otherwise join the pieces of a tag.
std::string drop_recall_controls(std::string_view text);

// The category of a user correction (first keyword group hit, ASCII case
// ignored; "未先对齐需求就动手修改" when none). A static text.
std::string_view classify_correction(std::string_view text);

// The profile rule of a correction category (the last rule for an unknown one).
std::string_view correction_rule(std::string_view label);

// Accumulator of `Store::top_user_corrections`: label → (quote, count, session).
using ClusterAccumulator = std::unordered_map<std::string, std::tuple<std::string, uint64_t, std::string>>;

// One cluster per accumulator entry, in the map's order.
std::vector<CorrectionCluster> correction_clusters(ClusterAccumulator acc);

// Map key → (successes, judged).
using CountPairs = std::unordered_map<std::string, std::pair<uint64_t, uint64_t>>;

// The row of one role: none for "general" or below 3 judged sessions.
std::optional<TaskTypePerf> task_type_perf_from_role(const std::pair<const std::string, std::pair<uint64_t, uint64_t>>& entry,
                                                     Store& store);
std::vector<TaskTypePerf> task_type_perfs(CountPairs roles, Store& store);

// The row of one agent.
AgentPerfItem agent_perf_from_counts(const std::pair<const std::string, std::pair<uint64_t, uint64_t>>& entry);
std::vector<AgentPerfItem> agent_perf_items(CountPairs agents);

// Copies of the confirmed or proven cards whose scope is not "project:…".
std::vector<core_model::types::PlaybookCard> profile_cards(std::span<const core_model::types::PlaybookCard> cards);

// The first list followed by the second (moved).
std::vector<core_model::types::PlaybookCard> all_cards(std::vector<core_model::types::PlaybookCard> first,
                                                       std::vector<core_model::types::PlaybookCard> second);

// Each text written "- {}".
std::vector<std::string> bullet_lines(std::span<const std::string> texts);

// The resident profile from cards and correction clusters (does not touch
// the database): at most 5 card lines, then the clusters' rules, else two
// default lines; lines are accepted while the Markdown stays within 290
// estimated tokens. Card texts have their managed-block markers defused.
ResidentProfile build_resident_profile(std::span<const core_model::types::PlaybookCard> cards,
                                       std::span<const CorrectionCluster> corrections);

}  // namespace core_store::home::memory
