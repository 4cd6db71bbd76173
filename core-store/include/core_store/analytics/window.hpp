// Records of the window analytics: the presence report of the last N local
// days, the agent baseline checkup with its findings, the folder traces, the
// attention items, and the small pure pieces the store methods
// (`Store::compute_window_analytics`, `Store::build_baseline_checkup`,
// `Store::build_first3_items`) hand their work to. Results are computed on
// demand and never stored. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/types.hpp"
#include "core_store/analytics/strip.hpp"

namespace core_store::analytics {

// A moment's 10-minute slot.
constexpr int64_t kSlotMs = 600'000;
inline int64_t slot_of(int64_t ts_ms) { return ts_ms >= 0 ? ts_ms / kSlotMs : (ts_ms - kSlotMs + 1) / kSlotMs; }

// Half away from zero to `decimals` decimals.
double round_to(double v, int decimals);

struct SessionDayStats {
  std::set<int64_t> slots;
  int64_t typed = 0, queued = 0, corr = 0, intr = 0;
};

// What the window counted for one session (inside the window only).
struct SessionWindowStats {
  std::set<int64_t> user_slots;
  int64_t typed = 0, queued = 0, corr = 0, labelled = 0, intr = 0;
  int64_t last_ms = 0;
  std::map<std::string, SessionDayStats> days;  // by local "%Y-%m-%d"
};
using SessionStatsMap = std::unordered_map<std::string, SessionWindowStats>;

// One agent's week; messages are `typed` + `queued`.
struct WeekBucket {
  uint64_t sessions = 0;
  int64_t typed = 0, queued = 0, corr = 0, labelled = 0, intr = 0;
  uint64_t long_sessions = 0;
  int64_t msgs() const { return typed + queued; }
};
using WeekBuckets = std::array<WeekBucket, 5>;  // 4 = this week

struct DailyPresenceBar {
  std::string day;  // "%m-%d"
  double you_h = 0, ai_h = 0;
};

struct AutoBreakdown {
  uint64_t total = 0, cross_review = 0, cross_review_ag_tmp = 0, cross_review_codex_exec = 0, subagent = 0,
           guardian = 0, scheduled = 0, other = 0;
  std::map<std::string, uint64_t> by_kind;
  std::map<std::string, uint64_t> derived_by;
};

struct ExcludedCounts {
  std::map<std::string, uint64_t> injected;
  std::map<std::string, uint64_t> duplicate;
  uint64_t auto_ = 0;  // JSON "auto"
};

struct PresenceNotes {
  ExcludedCounts excluded;
  uint8_t label_coverage_pct = 0;
  int64_t data_through_ms = 0;
};

struct First3Item {
  std::string kind, title, detail, link;
};

struct VitalMetricRow {
  std::string key, label, subtitle, unit;
  uint8_t decimals = 0;
  std::optional<double> value, band_min, band_max;
  std::string flag;
  std::string worse_when;
  std::optional<std::string> source;
  std::string band_text;
};

struct AgentBaselineCard {
  std::string agent_id, label, short_badge;
  uint64_t sessions = 0;
  int64_t msgs = 0, typed_msgs = 0, queued_msgs = 0, corr_count = 0, intr_count = 0;
  bool sample_sufficient = false;
  core_model::types::AiText verdict = core_model::types::AiText::not_generated();
  std::vector<VitalMetricRow> vitals;
};

struct LengthAgentGroup {
  std::string label;
  uint64_t sessions = 0;
  double friction_per_10 = 0;
};

struct LengthAgentRow {
  std::string agent_id, label;
  uint64_t total_sessions = 0;
  bool rough = false;
  std::vector<LengthAgentGroup> bars;
};

struct BaselineFinding {
  std::string detector, title, body;
  core_model::types::AiText tip = core_model::types::AiText::not_generated();
  std::vector<std::string> evidence_session_ids;
  std::vector<LengthAgentRow> agent_bars;
  std::optional<std::string> extra_note;
};

struct BaselineCheckup {
  std::vector<AgentBaselineCard> agent_cards;
  std::vector<BaselineFinding> findings;
};

struct RecentFolderSession {
  std::string session_id, agent_id, goal;
  int64_t turns = 0, last_ms = 0;
  std::string last_label;
};

struct FolderZividRow {
  std::string task_id, display_dir, folder_name;
  bool is_folderless = false;
  uint64_t session_count = 0, auto_count = 0;
  std::vector<std::string> agent_ids;
  int64_t turns = 0, queued = 0, corr = 0;
  std::string corrections_source;
  int64_t intr = 0;
  double you_h = 0;
  int64_t last_ms = 0;
  std::string last_label;
  std::vector<RecentFolderSession> recent_sessions;
};

struct AutoOnlyFolderRow {
  std::string dir;
  uint64_t runs = 0;
};

struct PresenceReport {
  int64_t window_days = 1, start_ms = 0, end_ms = 0;
  std::string tz, window_start_label, window_end_label;
  double you_hours = 0, ai_hours = 0, concurrency_avg = 0;
  uint64_t concurrency_max = 0, interactive_sessions = 0;
  std::vector<std::pair<std::string, uint64_t>> by_agent;
  int64_t typed_msgs = 0, queued_msgs = 0, total_msgs = 0;
  uint64_t recent_30m_sessions = 0;
  std::vector<DailyPresenceBar> daily_bars;
  AutoBreakdown auto_breakdown;
  core_model::types::AiText brief_ai = core_model::types::AiText::not_generated();
  std::vector<First3Item> first3;
  std::map<std::string, double> facts;
  PresenceNotes notes;
};

// The whole result of one window analytics run.
struct WindowAnalytics {
  PresenceReport presence;
  BaselineCheckup baseline;
  std::vector<FolderZividRow> folder_traces;
  std::vector<AutoOnlyFolderRow> auto_only_folders;
  std::optional<ContrastReview> featured_contrast;
  std::unordered_map<std::string, double> role_hours;
  std::unordered_map<std::string, uint64_t> role_slots;
  std::unordered_set<std::string> window_sessions;
  std::vector<std::string> window_session_order;  // latest end first
  SessionStatsMap session_stats;
};

// ---- pieces ---------------------------------------------------------------

// The value of a vital metric ("queued_pct", "long_pct", "corr10",
// "intr10") of one week; none where the metric does not apply.
std::optional<double> week_metric_value(const WeekBucket& b, std::string_view agent_id, std::string_view key);
// Values of the weeks with at least 50 messages that have one.
std::vector<double> baseline_samples(const WeekBucket* begin, const WeekBucket* end, std::string_view agent_id,
                                     std::string_view key);
// Whole-percent queued shares of the weeks with at least 50 messages.
std::vector<double> queued_share_samples(const WeekBucket* begin, const WeekBucket* end);

struct LengthTally {
  uint64_t sessions = 0;
  int64_t msgs = 0, friction = 0, labelled = 0;
};
// The three length bands as rows ("2–5 句", "6–20 句", "21 句以上").
std::vector<LengthAgentGroup> length_group_rows(const std::array<LengthTally, 3>& tallies);

// The "auto_runs" finding; none for 4 runs or fewer.
std::optional<BaselineFinding> build_auto_runs_finding(const AutoBreakdown& autos, int64_t window_days);

// Attention items of the findings not left out.
void finding_items(const std::vector<BaselineFinding>& findings, const std::vector<std::string>& leave_out,
                   std::vector<First3Item>& out);

// ---- JSON forms (keys in declared order) -----------------------------------
nlohmann::ordered_json to_json(const PresenceReport& v);
nlohmann::ordered_json to_json(const BaselineCheckup& v);
nlohmann::ordered_json to_json(const BaselineFinding& v);
nlohmann::ordered_json to_json(const AgentBaselineCard& v);
nlohmann::ordered_json to_json(const FolderZividRow& v);
nlohmann::ordered_json to_json(const AutoOnlyFolderRow& v);
nlohmann::ordered_json to_json(const First3Item& v);
// Presence, baseline, folder traces, auto-only folders and the contrast.
nlohmann::ordered_json to_json(const WindowAnalytics& v);

}  // namespace core_store::analytics
