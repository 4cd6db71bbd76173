// The store side of the AI judge: which finished sessions still need a
// verdict, and the saving of the judge's answers. Saved AI verdicts carry
// confidence 0.75 and a compact note; they never replace the user's own
// verdict. The methods are declared with `Store`. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_model/types.hpp"

#include <nlohmann/json.hpp>

namespace core_store::tasks {

// The judge's answer for one session.
struct AiVerdict {
  std::string session_id;
  std::string label;
  std::string reason;
  std::string quote;
  std::string event_id;
  int64_t score = 0;
};

// Keys `session_id`, `label`, `score`, `reason`, `quote`, `event_id`.
nlohmann::ordered_json to_json(const AiVerdict& v);

// The note stored with a saved verdict: compact JSON with exactly the keys
// `event_id`, `model`, `quote`, `reason`, `score`, in that order.
std::string ai_verdict_note(const AiVerdict& v, std::string_view model);

// One marked moment of a session as the judge reads it.
struct JudgeStep {
  std::string reference;  // "S2.3": the digest's short id and the step's number
  std::string label;
  std::string quote;  // redacted, at most 200 characters
  std::optional<std::string> event_id;
};

// A session as the judge's prompt shows it.
struct JudgeDigest {
  std::string short_id;  // "S" + position in the result, from 1
  std::string session_id;
  std::string agent_id;
  std::string folder_name;
  std::vector<JudgeStep> steps;
  std::string last_line;  // last clean assistant summary, redacted
  int64_t messages = 0;
  int64_t corrections = 0;
  int64_t interrupts = 0;
  int64_t active_minutes = 0;
};

// A marked moment of the session strip: its caption, quote and event.
struct JudgeMoment {
  std::string label;
  std::string quote;
  std::optional<std::string> event_id;
};

// The digest numbered `number` (from 1) of a session with its strip's
// moments in strip order (those with a blank quote are left out and take no
// step number) and its last clean assistant summary.
JudgeDigest make_judge_digest(std::size_t number, const core_model::types::SessionRecord& session,
                              std::span<const JudgeMoment> moments, const std::optional<std::string>& last_summary);

// Confidence of every saved AI verdict.
inline constexpr double kAiVerdictConfidence = 0.75;

}  // namespace core_store::tasks
