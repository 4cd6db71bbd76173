// The pure pieces of recall: the full-text MATCH text, term weights (idf),
// the four-gate check of one candidate, the not-when veto of a card, output
// eligibility by card scope, the card and session weights, and a cheap token
// estimate.
//
// Every function is a function of its arguments alone (no database, no
// clock); any thread. Term and phrase sets are the ordered sets of
// `core_model::tokenize::TokenizedText`, so every list built from them comes
// out in byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/types.hpp"

namespace core_store::recall {

// The four thresholds a recall request brings.
struct GateThresholds {
  uint64_t min_matched_terms = 0;   // distinct query terms a candidate must contain
  double min_idf_coverage = 0.0;    // share of the query's idf it must carry (0..1)
  double min_rare_idf = 0.0;        // idf at least one matched term must reach
  uint64_t min_phrase_matches = 0;  // query phrases it must contain
};

// The gates of a strict recall (the prompt hook's and a strict search's) and
// of a loose one.
inline constexpr GateThresholds STRICT_GATES{3, 0.45, 1.35, 2};
inline constexpr GateThresholds LOOSE_GATES{2, 0.35, 1.15, 1};

// The verdict of the four gates (and, for cards, the not-when veto) for one
// candidate. JSON keys in field order.
struct RecallGate {
  bool passed = false;
  std::vector<std::string> matched_terms;  // byte order
  double idf_coverage = 0.0;               // rounded to 3 decimals
  double max_term_idf = 0.0;               // rounded to 2 decimals, 0 when nothing matched
  bool has_rare_term = false;
  uint64_t phrase_matches = 0;
  std::vector<std::string> fail_reasons;  // gate order, then the veto
  bool not_when_vetoed = false;
  std::vector<std::string> not_when_matched;  // byte order
};

// A gate and the base score it was computed with (the score is not part of
// the gate's JSON form).
struct GateResult {
  RecallGate gate;
  double base_score = 0.0;
};

// Outcome of the not-when check of one card.
struct NotWhenCheck {
  std::vector<std::string> matched;  // query terms hitting the not-when text, byte order
  bool vetoed = false;
  double multiplier = 1.0;  // 1.0, 0.65 or 0.15
};

// How recall hits were handed out: copied by the user, only logged, or
// injected into the agent's prompt.
enum class RecallMode { manual_copy, shadow, on };

// "manual_copy", "shadow", "on".
std::string_view to_string(RecallMode mode);
// The mode named by its exact text, or none.
std::optional<RecallMode> recall_mode_from(std::string_view text);

using TermSet = std::set<std::string>;
using IdfMap = std::unordered_map<std::string, double>;

// The MATCH text of a query: its first 24 terms, each a quoted FTS5 string
// (inner double quotes doubled), joined by " OR "; "" for no terms. Nothing
// of a term can act as FTS5 syntax.
std::string build_match_query(const std::vector<std::string>& terms);
// The phrases of that MATCH text, one quoted FTS5 string per term, in order.
std::vector<std::string> match_phrases(const std::vector<std::string>& terms);
// The MATCH text of quoted phrases: joined by " OR ".
std::string match_of_phrases(const std::vector<std::string>& phrases);

// idf of every distinct query term over `n` documents:
// max(0.5, ln(1 + (n - df + 0.5) / (df + 0.5))), df from `doc_freq` (0 when absent).
IdfMap build_idf_map(const TermSet& query_terms, const std::unordered_map<std::string, uint64_t>& doc_freq, double n);

// The map's idf of `term`, 1.5 when the map does not hold it.
double idf_of(const IdfMap& idf, const std::string& term);

// The document count the idf is computed over, from the number of candidates
// and the corpus size (all stored sessions plus candidate cards, at least 1):
// the candidate count is raised to 2 when it is below 3, then
// max(c, min(corpus, 8 c)).
double effective_document_count(uint64_t candidates, uint64_t corpus);

// The four gates of one candidate against the query, and its base score
// (summed matched idf + 0.75 per phrase + 2 x coverage).
GateResult evaluate_gate(const TermSet& query_terms, const TermSet& query_phrases, const TermSet& doc_terms,
                         const TermSet& doc_phrases, const IdfMap& idf, const GateThresholds& thresholds);

// The not-when check of a card: words of `dont_use_when` that the card's own
// texts (`card_terms`, `card_phrases`) also use never count.
NotWhenCheck check_not_when(const TermSet& query_terms, const TermSet& query_phrases, const TermSet& card_terms,
                            const TermSet& card_phrases, std::string_view dont_use_when, const IdfMap& idf);

// The fail reason of a vetoed card: the matched words joined by " / ", or
// "短语命中" when only phrases hit.
std::string not_when_veto_reason(const std::vector<std::string>& matched);

// True when the card is confirmed or proven and, for a "project:" scope key,
// a project folder is given that lies at or below the (trimmed, non-empty)
// scoped folder, compared by whole path components.
bool is_playbook_output_eligible(const core_model::types::PlaybookCard& card,
                                 std::optional<std::string_view> project_dir);

// Score weight of a card's status: candidate 1.0, confirmed 1.18, proven 1.35
// (archived 1.0; recall never scores those).
double status_factor(core_model::types::CardStatus status);
// Score weight of a card's reuse record: 1 + 0.3 x the Wilson lower bound
// (z = 1.96) of its no-rework share, own and peer counts together; 1.0 unused.
double reuse_factor(const core_model::types::PlaybookCard& card);
// Score weight of a session's outcome: smooth 1.15, recovered 1.25,
// unresolved 0.95, unknown 0.9.
double outcome_factor(core_model::types::SessionOutcome outcome);

// `v` rounded half away from zero to `decimals` decimals.
double round_half_away(double v, int decimals);

// Estimated tokens of a text: one per CJK or full-width character, plus
// ceil(1.3 x the number of ASCII words of letters, digits, '_' and '-').
uint64_t estimate_tokens(std::string_view text);

// JSON form of a gate, keys in field order.
nlohmann::ordered_json to_json(const RecallGate& gate);

}  // namespace core_store::recall
