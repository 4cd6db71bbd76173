// Records of the overview counters (`Store::overview_stats`) and the
// workstream label table they share with the session ingest. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace core_store::db {

// One workstream (sessions grouped by `cluster_id`, "general" when none).
struct WorkstreamStat {
  std::string cluster_id;
  std::string label;
  int64_t session_count = 0;
  int64_t high_value_count = 0;
  int64_t error_sessions = 0;
  int64_t correction_total = 0;
  int64_t latest_ts_ms = 0;
};

// Headline counters of the whole database; sub-agent sessions count in no
// session number but their events count in `total_events_core`.
struct OverviewStats {
  int64_t total_sessions = 0;
  int64_t recent_30d_sessions = 0;
  int64_t high_value_sessions = 0;
  int64_t candidate_sessions = 0;
  int64_t noise_sessions = 0;
  int64_t total_events_core = 0;
  int64_t total_playbooks = 0;
  int64_t pending_review_playbooks = 0;
  int64_t confirmed_playbooks = 0;
  int64_t proven_playbooks = 0;
  int64_t shadow_hits_total = 0;
  uint64_t db_size_bytes = 0;
  // (agent_id, sessions), most sessions first.
  std::vector<std::pair<std::string, int64_t>> agent_counts;
  // At most 8, most high-value sessions first, then most sessions.
  std::vector<WorkstreamStat> workstreams;
};

// Display label of a workstream key (byte comparison; unknown keys and
// "general" get the general label).
std::string_view workstream_label(std::string_view cluster_id);

// JSON forms, members in declared order; an agent count is a [text, n] array.
nlohmann::ordered_json to_json(const WorkstreamStat& v);
nlohmann::ordered_json to_json(const OverviewStats& v);

}  // namespace core_store::db
