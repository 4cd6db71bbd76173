// Records of the field guide: review jobs, review cases with their facts,
// specimen encounters and the joined view of the three, the inputs and
// results of the review writes and decisions, the species atlas, the trace
// dossiers and whip cues; with the pure rules that go with them (decision
// words, release reasons, the card body of a kept case) and the row readers
// shared by every field-guide query.
//
// The tables behind them are `review_jobs`, `review_cases`,
// `specimen_encounters` and `whip_cues`; the operations are methods of
// `Store` (db/store.hpp). Plain values; the pure functions may be called
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_model/types.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"
#include "core_store/fieldguide/review_docs.hpp"

namespace core_store::fieldguide {

// The review policy the review run writes under today.
inline constexpr std::string_view kCurrentReviewPolicy = "fg-v5-decision";

// One row of `review_jobs`: a versioned, idempotent unit of review work.
struct ReviewJob {
  std::string job_id;
  std::string fragment_key;
  std::string input_hash;
  std::string policy_ver;
  std::string status;  // "done", "skipped" or "superseded"
  std::string reason;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// One row of `review_cases`; `facts` is `facts_json` read (none for a legacy
// case that cites only `evidence_label` / `evidence_text`).
struct ReviewCase {
  std::string case_id;
  std::string job_id;
  std::string session_id;
  std::string session_ref;
  std::string agent;
  std::string task_title;
  std::string biome;
  int64_t severity = 2;
  std::string did_well;
  std::string did_wrong;
  std::string evidence_kind;
  std::string evidence_label;
  std::string evidence_text;
  std::string rule_summary;
  std::string slots_json;
  std::string target_skill;
  std::string skill_diff;
  bool from_whip = false;
  std::string user_decision;  // "pending", "keep" or "skip"
  std::string release_reason;
  std::optional<std::string> playbook_card_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<ReviewFacts> facts;
};

// One row of `specimen_encounters`, columns in table order.
struct SpecimenEncounter {
  std::string encounter_id;
  std::string case_id;
  std::string session_id;
  std::string species_key;
  double size_val = 0.0;
  std::string time_id;
  std::string weather_id;
  bool is_new_species = false;
  bool is_size_record = false;
  std::string species_bio;
  std::string encounter_caption;
  std::string prompt_preview_json;
  bool revealed = false;
  std::string status;  // "pending", "keep" or "released"
  int64_t caught_at = 0;
};

// A case with its encounter and the status and reason of its job.
struct ReviewEncounterDetail {
  std::string job_status;
  std::string job_reason;
  ReviewCase case_;  // "case"
  SpecimenEncounter encounter;
};

// The user's decision on a case. Collect and Keep store "keep", Skip
// stores "skip", Undo stores "pending"; the decision itself is never stored.
struct ReviewDecision {
  enum Value { Collect, Keep, Skip, Undo };

  constexpr ReviewDecision(Value v = Collect) : value(v) {}
  constexpr operator Value() const { return value; }

  // The decision named by a word: trimmed, ASCII-folded, then "collect";
  // "keep" / "stamp" / "confirm"; "skip" / "release" / "dismiss";
  // "undo" / "revert" / "pending". Anything else gives none.
  static std::optional<ReviewDecision> parse(std::string_view word);

  Value value;
};

// Input of the one write of a review: job key, job, case and encounter.
struct ReviewCaseUpsert {
  std::string fragment_key;
  std::string input_hash;
  std::string policy_ver;
  std::string status;  // empty means "done"
  std::string reason;

  std::string session_id;
  std::string session_ref;
  std::string agent;
  std::string task_title;
  std::string biome;
  int64_t severity = 2;
  std::string did_well;
  std::string did_wrong;
  std::string evidence_kind;
  std::string evidence_label;
  std::string evidence_text;
  std::string rule_summary;
  std::string slots_json;
  std::string target_skill;
  std::string skill_diff;
  bool from_whip = false;
  std::optional<ReviewFacts> facts;

  std::string species_key;
  double size_val = 0.0;
  std::string time_id;
  std::string weather_id;
  bool is_new_species = false;
  bool is_size_record = false;
  std::string species_bio;
  std::string encounter_caption;
  std::string prompt_preview_json;
};

struct ReviewCaseUpsertResult {
  ReviewJob job;
  ReviewCase case_;  // "case"
  SpecimenEncounter encounter;
  bool created = false;  // false when the review existed and nothing changed
};

struct ReviewDecisionRequest {
  std::string case_id;
  std::optional<std::string> rule_summary;  // the rule as the user edited it
  std::optional<std::string> release_reason;
  std::optional<std::string> scope_key;
  ReviewDecision decision = ReviewDecision::Collect;
};

struct ReviewDecisionResult {
  ReviewEncounterDetail detail;               // read again after the decision
  std::optional<std::string> playbook_card_id;  // only after Keep
  int64_t pity_count = 0;
};

// "changed_mind" for "requirement_changed", "demand_change", "changed_mind"
// and "scope_change" (trimmed, ASCII case folded); "occasional" otherwise.
std::string normalize_release_reason(std::optional<std::string_view> reason);

// `text` trimmed at both ends and cut to its first `n` characters, without
// an ellipsis.
std::string clip_chars(std::string_view text, std::size_t n);

// The lesson a kept case becomes: each field from its first non-blank
// source (rule slots, case texts, fixed defaults), redacted and clipped.
core_model::types::PlaybookBody build_playbook_body_from_case(const ReviewCase& c);

// One kept encounter with its kept case, as the atlas lists it.
struct BoundZividDossier {
  std::string case_id;
  std::string encounter_id;
  std::string session_id;
  std::string session_ref;
  std::string agent;
  std::string task_title;
  std::string biome;
  int64_t severity = 0;
  std::string did_well;
  std::string did_wrong;
  std::optional<ReviewFacts> facts;
  std::string evidence_kind;
  std::string evidence_label;
  std::string evidence_text;
  std::string rule_summary;
  std::string slots_json;
  std::string target_skill;
  std::string skill_diff;
  bool from_whip = false;
  double size_val = 0.0;
  std::string time_id;
  std::string weather_id;
  bool is_new_species = false;
  bool is_size_record = false;
  std::string species_bio;
  std::string encounter_caption;
  int64_t caught_at = 0;
  std::optional<std::string> playbook_card_id;
};

// The totals of one collected species.
struct SpeciesAtlasAggregate {
  std::string species_key;
  uint64_t count = 0;
  std::string medal;        // "bronze", "silver" or "gold"
  std::string medal_label;  // "铜章", "银章" or "金章"
  double best_size = 0.0;   // never below 0.0
  int64_t first_caught_at_ms = 0;
  int64_t last_caught_at_ms = 0;
  std::vector<BoundZividDossier> dossiers;  // newest first
};

// One reviewed trace (a case of a live job) with its specimen and session.
struct ZividWithSpecimen {
  std::string case_id;
  std::string encounter_id;
  std::string session_id;
  std::string session_ref;
  std::string agent;
  std::string task_title;
  std::string biome;
  int64_t severity = 0;
  std::string did_well;
  std::string did_wrong;
  std::optional<ReviewFacts> facts;
  std::string evidence_kind;
  std::string evidence_label;
  std::string evidence_text;
  std::string rule_summary;
  std::string slots_json;
  std::string target_skill;
  std::string skill_diff;
  bool from_whip = false;
  std::string user_decision;
  std::string release_reason;
  std::optional<std::string> playbook_card_id;
  std::string species_key;
  double size_val = 0.0;
  std::string time_id;
  std::string weather_id;
  bool is_new_species = false;
  bool is_size_record = false;
  std::string species_bio;
  std::string encounter_caption;
  bool revealed = false;
  std::string status;  // the encounter's
  int64_t caught_at = 0;
  int64_t created_at = 0;  // the case's
  std::optional<std::string> directory;
  std::optional<int64_t> ended_at_ms;
  std::optional<std::string> verdict_label;
};

// One nudge given to a running session from the live view.
struct WhipCue {
  std::string cue_id;
  std::string session_id;
  int64_t intensity = 1;
  std::string prompt_text;
  int64_t copied_at = 0;
  std::optional<std::string> consumed_job_id;  // none while it waits
};

// ---- row readers -------------------------------------------------------------
// Each reads the current row by column position; a NULL or wrongly typed
// required column, or a `facts_json` that does not read, is a `Sqlite` error.

// The 41 columns of the review-encounter view, job first, facts last.
StoreResult<ReviewEncounterDetail> review_encounter_from_row(const db::sqlite::Statement& row);
// The 15 columns of `specimen_encounters` at positions 0 to 14.
StoreResult<SpecimenEncounter> specimen_encounter_from_row(const db::sqlite::Statement& row);
// The six columns of `whip_cues` in record order.
StoreResult<WhipCue> whip_cue_from_row(const db::sqlite::Statement& row);

}  // namespace core_store::fieldguide
