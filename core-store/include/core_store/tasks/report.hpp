// The task report: everything the task page shows about one task over a
// window (summary row, one row per session with its execution mode and
// turning point, habit comparisons, representative sessions, the input hash
// of the task's evidence packet, the cached AI review and whether it is
// stale, and a contrast pair). Built by `Store::task_report` (declared with
// the store), which only reads. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/types.hpp"
#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/groups.hpp"
#include "core_store/tasks/verdicts.hpp"

namespace core_store::tasks {

// One counted session of the task.
struct SubtaskItem {
  std::string session_id;
  std::string agent_id;
  std::string goal;
  std::string deliverable;
  std::vector<std::string> artifacts_touched;
  SubtaskExecutionMode execution_mode = SubtaskExecutionMode::one_shot;
  std::string execution_label;
  std::string outcome;
  std::string session_kind;
  std::string verdict_label;
  std::string verdict_source;
  double verdict_confidence = 0.0;
  std::string verdict_reason;
  int64_t active_duration_secs = 0;
  std::optional<int64_t> duration_secs;
  int64_t real_input_tokens = 0;
  int64_t real_output_tokens = 0;
  int64_t real_cache_tokens = 0;
  std::string token_source;
  uint64_t est_output_tokens = 0;
  int64_t turn_count = 0;
  int64_t queued_count = 0;
  int64_t user_interrupt_count = 0;
  int64_t agent_error_count = 0;
  int64_t tool_error_count = 0;
  int64_t error_count = 0;
  int64_t correction_count = 0;
  int64_t event_count = 0;
  std::string triage_bucket;
  std::optional<std::string> turning_point_quote;
  std::optional<std::string> turning_point_event_id;
  std::optional<int64_t> turning_point_event_seq;
  int64_t started_at_ms = 0;
  int64_t ended_at_ms = 0;
};

// A session shown as an example, with its turning-point quote.
struct RepresentativeCase {
  std::string session_id;
  std::string short_id;
  std::string agent_id;
  std::string verdict_label;
  std::string quote;  // at most 72 characters
  std::optional<std::string> event_id;
  std::optional<int64_t> event_seq;
};

struct TaskReport {
  int64_t window_days = 0;
  TaskGroupSummary summary;
  std::vector<FeatureStatRow> feature_comparisons;
  std::vector<RepresentativeCase> representative_sessions;  // at most 4
  std::vector<SubtaskItem> subtasks;                        // newest first
  std::optional<EvidenceTaskReview> cached_review;
  std::string review_input_hash;
  std::optional<nlohmann::ordered_json> contrast_pair;
};

// JSON forms, keys in declared order (absent optionals are null).
nlohmann::ordered_json to_json(const SubtaskItem& v);
nlohmann::ordered_json to_json(const RepresentativeCase& v);
nlohmann::ordered_json to_json(const TaskReport& v);

// The execution mode of a session inside a task.
SubtaskExecutionMode subtask_execution_mode(const core_model::types::SessionRecord& session);

// "llm" or "human" when the stored source is exactly that, else "rule".
std::string_view reported_verdict_source(std::string_view stored);

// The packet's sessions: up to 5 recovered, 5 failed and 2 smooth (human
// verdicts first within each group, else in the given order); the first 4
// when none of those exist.
std::vector<const core_model::types::SessionRecord*> select_packet_sessions(
    std::span<const core_model::types::SessionRecord> newest_first);

}  // namespace core_store::tasks
