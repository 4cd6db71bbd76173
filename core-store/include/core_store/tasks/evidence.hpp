// Records of task evidence: the quoted events of a review, the review of a
// task as stored in `task_review_cache.review_json`, the sampled events of
// an evidence packet, and the AI task card as read from `ai_task_cards`.
//
// The review is written as compact JSON (keys in declared order, optional
// values and an empty `saved` left out) and read strictly: one object, only
// white space after it, no repeated known key, required keys present, exact
// types; unknown keys (and `saved`) are skipped. Plain values; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core_store::tasks {

// One quoted event.
struct EvidenceRef {
  std::string session_id;
  std::optional<std::string> event_id;
  std::optional<int64_t> event_seq;
  std::string quote;
};

// One point of a review with the events that support it.
struct CitedPoint {
  std::string text;
  std::vector<EvidenceRef> refs;
};

// A lesson card a review proposes.
struct EvidenceCandidateCard {
  std::string saved;  // status of the matching local card; never read back
  std::string title;
  std::string when_to_use;
  std::string do_this;
  std::string avoid;
  std::string dont_use_when;
  std::optional<std::string> workstream;
  std::vector<EvidenceRef> evidence;
};

// The evidence review of one task.
struct EvidenceTaskReview {
  std::string task_id;
  std::string task_name;
  std::string provider;
  std::string input_hash;
  bool cached = false;
  bool stale = false;
  std::vector<CitedPoint> good_points;
  std::vector<CitedPoint> bad_points;
  std::vector<std::string> human_takeaways;
  std::string human_prompt_upgrade;
  std::vector<EvidenceCandidateCard> candidate_cards;
  int64_t updated_at_ms = 0;
};

// Why a review document did not read, and where reading stopped (1-based).
struct EvidenceDecodeError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
};

std::string to_json_text(const EvidenceTaskReview& review);
std::expected<EvidenceTaskReview, EvidenceDecodeError> evidence_task_review_from_json(std::string_view text);

// Strict readers of the single records (the same rules as the review's).
std::expected<EvidenceRef, EvidenceDecodeError> evidence_ref_from_json(std::string_view text);
std::expected<CitedPoint, EvidenceDecodeError> cited_point_from_json(std::string_view text);
std::expected<EvidenceCandidateCard, EvidenceDecodeError> evidence_candidate_card_from_json(std::string_view text);

nlohmann::ordered_json to_json(const EvidenceRef& v);
nlohmann::ordered_json to_json(const CitedPoint& v);
nlohmann::ordered_json to_json(const EvidenceCandidateCard& v);
nlohmann::ordered_json to_json(const EvidenceTaskReview& v);

// How often one work habit occurred in the successful and the failed
// sessions of a task. Written only, never read back.
struct FeatureStatRow {
  std::string feature;
  uint8_t smooth_pct = 0;
  uint8_t failed_pct = 0;
  uint64_t sample_smooth = 0;
  uint64_t sample_failed = 0;
  std::string success_label;
  std::string failed_label;
};

nlohmann::ordered_json to_json(const FeatureStatRow& v);

// One sampled event of a session in a task evidence packet.
struct EvidenceEventSample {
  std::string event_id;
  int64_t event_seq = 0;
  std::string kind;  // event kind name
  std::optional<std::string> tool_name;
  bool is_error = false;
  std::string role_hint;  // "goal", "before_turn", "turning_point", "error", "recovery"
  std::string text;       // redacted summary, at most 220 characters
};

// `tool_name` is left out when absent.
nlohmann::ordered_json to_json(const EvidenceEventSample& v);

// One AI task card as read from `ai_task_cards`.
struct AiTaskCardRecord {
  std::string card_id;
  std::string title;
  std::string summary;
  std::string role_id;
  std::string status;
  std::vector<std::string> source_folders;
  std::vector<std::string> session_ids;  // stored order; a key may repeat
  std::string latest_deliverable;
  std::string provider;
  int64_t window_days = 0;
  int64_t sort_order = 0;
  int64_t updated_at_ms = 0;
};

nlohmann::ordered_json to_json(const AiTaskCardRecord& v);

}  // namespace core_store::tasks
