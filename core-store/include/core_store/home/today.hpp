// The "today" page in one read (`Store::today_summary`) and the pure pieces
// that turn the loaded lists into its rows. Only `focus_area_from_role`
// reads through the store (role titles). Any thread, one store per call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/types.hpp"
#include "core_store/analytics/window.hpp"
#include "core_store/tasks/groups.hpp"

namespace core_store {
class Store;
}

namespace core_store::home::today {

struct BundledPlaybookCard {
  core_model::types::PlaybookCard card;
  std::vector<core_model::types::PlaybookEvidence> evidence;
};

struct DetectedAgentItem {
  std::string agent_id, label;
  uint64_t sessions = 0;
  bool detected = false;
};

struct FocusAreaItem {
  std::string role_id, title, subtitle;
  uint64_t session_count = 0;
  uint8_t share_pct = 0;
  double you_hours = 0;
  std::vector<std::string> agent_ids;
  std::optional<uint8_t> success_rate_pct;
  uint64_t judged_count = 0;
  std::vector<std::string> top_folders;
  std::optional<std::string> top_task;  // member left out when none
  int64_t last_ms = 0;
};

struct RoleAgg {
  std::vector<std::string> agent_ids;  // first seen first
  std::unordered_map<std::string, uint64_t> folder_counts;
  uint64_t session_count = 0, success_count = 0, fail_count = 0;
  int64_t last_ms = 0;
};
using RoleAggMap = std::unordered_map<std::string, RoleAgg>;

struct NoiseFunnel {
  uint64_t total_sessions = 0, interactive_sessions = 0, automated_or_subagent = 0, noise_sessions = 0;
};

struct WeeklyHarvest {
  uint64_t hits_7d = 0, shadow_hits_7d = 0, active_hits_7d = 0, saved_7d = 0, false_triggers_7d = 0;
  uint64_t proven_cards = 0, reviewed_today = 0, review_xp_today = 0, review_xp_daily_cap = 30, outcome_xp = 0;
};

struct RefreshState {
  int64_t numbers_at_ms = 0;
  std::optional<int64_t> prev_numbers_at_ms;
  int64_t interval_mins = 30;
  std::optional<std::string> last_error;
  uint64_t since_prev_sessions = 0, since_prev_memory_updates = 0;
};

struct AiOverviewSettings {
  bool auto_ = false;  // JSON "auto"
  std::optional<std::string> provider;
  int64_t daily_cap = 8;
  std::optional<std::string> paused_reason;
};

struct TodaySummary {
  int64_t window_days = 30;
  uint64_t pending_review_count = 0;
  std::vector<BundledPlaybookCard> pending_cards;
  WeeklyHarvest weekly_harvest;
  std::vector<DetectedAgentItem> detected_agents;
  NoiseFunnel noise_funnel;
  std::vector<FocusAreaItem> focus_areas;
  analytics::BaselineCheckup baseline_checkup;
  std::vector<tasks::TaskGroupSummary> ai_task_cards;
  std::vector<BundledPlaybookCard> learned_memories;
  std::vector<analytics::FolderZividRow> folder_traces_detailed;
  std::vector<analytics::AutoOnlyFolderRow> auto_only_folders;
  RefreshState refresh;
  AiOverviewSettings ai;
  analytics::PresenceReport presence;
  std::optional<analytics::ContrastReview> featured_contrast;
  uint64_t archived_cards_count = 0;
};

// Copies of the candidate cards, order kept.
std::vector<core_model::types::PlaybookCard> candidate_cards(std::span<const core_model::types::PlaybookCard> cards);
// Copies of the confirmed and proven cards, order kept.
std::vector<core_model::types::PlaybookCard> learned_cards(std::span<const core_model::types::PlaybookCard> cards);
// The first `n` cards of `cards`.
std::vector<core_model::types::PlaybookCard> first_cards(std::vector<core_model::types::PlaybookCard> cards,
                                                         std::size_t n);
// The seven known agents in their fixed order with their session counts.
std::vector<DetectedAgentItem> detected_agent_items(const std::unordered_map<std::string, uint64_t>& counts);
// The sessions whose id is in `ids`, slice order kept.
std::vector<const core_model::types::SessionRecord*> window_sessions(
    std::span<const core_model::types::SessionRecord> sessions, const std::unordered_set<std::string>& ids);
// Sum of the weights of the roles of `aggs` other than "general".
uint64_t total_role_weight(const RoleAggMap& aggs, const std::unordered_map<std::string, uint64_t>& role_weights);
// Names of the first `n` pairs after a stable sort by count, highest first.
std::vector<std::string> top_folder_names(std::vector<std::pair<std::string, uint64_t>> pairs, std::size_t n);
// Sessions whose latest counted message is at or after `threshold_ms`.
uint64_t count_active_since(const analytics::SessionStatsMap& stats, int64_t threshold_ms);

struct FocusContext {
  const std::unordered_map<std::string, uint64_t>& role_weights;
  const std::unordered_map<std::string, double>& role_hours;
  uint64_t total_weight = 0;
  uint64_t session_total = 1;
  std::span<const tasks::TaskGroupSummary> ai_groups;
};
// The focus area of one role; none for "general" or a role without sessions.
std::optional<FocusAreaItem> focus_area_from_role(const std::string& role_id, RoleAgg agg, Store& store,
                                                  const FocusContext& ctx);
// Every kept focus area, in map order.
std::vector<FocusAreaItem> focus_area_items(RoleAggMap aggs, Store& store, const FocusContext& ctx);

nlohmann::ordered_json to_json(const FocusAreaItem& v);
nlohmann::ordered_json to_json(const DetectedAgentItem& v);
nlohmann::ordered_json to_json(const TodaySummary& v);

}  // namespace core_store::home::today
