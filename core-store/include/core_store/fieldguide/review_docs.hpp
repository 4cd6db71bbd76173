// The two JSON documents of a field-guide review case: the rule slots
// (`slots_json`) and the review facts (`facts_json`).
//
// Writing gives compact JSON, keys in declared order, optional facts left
// out. Reading is strict: one JSON object, only white space after it, no
// repeated key, required keys present, values of exactly their type
// (integers without fraction or exponent, within 64 bits; enumeration names
// byte for byte); unknown keys are skipped. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_model/json.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

namespace core_store::fieldguide {

enum class ReviewOutcome { success, recovered, failed, unverified };
enum class ReviewRole { user, assistant, tool, observation, passed, error, context };
enum class ReviewClaim { result, did_well, did_wrong, rule };

std::string_view to_string(ReviewOutcome v);
std::string_view to_string(ReviewRole v);
std::string_view to_string(ReviewClaim v);

// The rule drawn from a review; an absent key reads as the empty text, and
// an array of up to four strings fills the slots in order.
struct ReviewRuleSlots {
  std::string when;
  std::string do_;  // JSON key "do"
  std::string avoid;
  std::string except;

  static std::expected<ReviewRuleSlots, core_model::json::JsonError> from_json(std::string_view text);
  // All four keys, empty texts included.
  std::string to_json() const;
};

// One cited event of a session.
struct ReviewEvidence {
  std::string session_id;
  std::string event_id;
  int64_t event_seq = 0;
  int64_t ts_ms = 0;
  ReviewRole role = ReviewRole::context;
  std::string text;
  std::vector<ReviewClaim> claims;

  // The role's label, " · ", then the text; a context event is its text alone.
  std::string display_line() const;
};

// A statement with the one event it rests on.
struct ReviewPoint {
  std::string text;
  ReviewEvidence evidence;
};

struct ReviewFacts {
  ReviewOutcome outcome = ReviewOutcome::unverified;
  std::string result;
  std::vector<ReviewEvidence> evidence;
  std::optional<ReviewPoint> decision;  // null reads as absent
  std::vector<ReviewPoint> open_goals;  // written only when not empty

  static std::expected<ReviewFacts, core_model::json::JsonError> from_json(std::string_view text);
  std::string to_json() const;
};

// `facts_json` of the current row at `col`: NULL gives none; any text is read
// strictly, and a text that does not read fails the row with a `Sqlite`
// conversion error naming the column, its stored type and the parse error.
StoreResult<std::optional<ReviewFacts>> facts_from_column(const db::sqlite::Statement& row, int col);

}  // namespace core_store::fieldguide
