// The store side of the AI judge: which finished sessions still need a
// verdict, and the saving of the judge's answers. Saved AI verdicts carry
// confidence 0.75 and a compact note; they never replace the user's own
// verdict. The methods are declared with `Store`. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Confidence of every saved AI verdict.
inline constexpr double kAiVerdictConfidence = 0.75;

}  // namespace core_store::tasks
