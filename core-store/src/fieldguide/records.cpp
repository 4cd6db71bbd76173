/*
 * Turns stored rows and user-supplied words into field-guide records, and a review case into the
 * body of a playbook card. Row reading is positional: two shared column readers take a start
 * offset, so the same code serves a plain case or encounter query and the joined view. A reader
 * gathers its columns first and its error is checked once before the record is returned. Facts are
 * parsed apart from the other columns, which lets a listing pass over a damaged case while a
 * single lookup reports it.
 */
#include "core_store/fieldguide/records.hpp"

#include <array>

#include "core_model/redact.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "db/rows.hpp"
#include "fieldguide/records_rows.hpp"

namespace core_store::fieldguide {

namespace unicode = core_model::unicode;

// Matching ignores surrounding whitespace and ASCII case, so " Stamp " gives Keep. Several words
// share one decision, and "pending" means Undo, since undoing returns a case to that state. An
// unknown or blank word gives nullopt.
std::optional<ReviewDecision> ReviewDecision::parse(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, ReviewDecision::Value>, 10> kWords{{
      {"collect", Collect},
      {"keep", Keep},
      {"stamp", Keep},
      {"confirm", Keep},
      {"skip", Skip},
      {"release", Skip},
      {"dismiss", Skip},
      {"undo", Undo},
      {"revert", Undo},
      {"pending", Undo},
  }};
  const std::string folded = unicode::ascii_lower(unicode::trim(word));
  if (folded.empty()) return std::nullopt;
  for (const auto& [w, v] : kWords)
    if (folded == w) return ReviewDecision(v);
  return std::nullopt;
}

// Reduces free input to two values: the four listed words become "changed_mind", and anything
// else, a missing reason included, becomes "occasional".
std::string normalize_release_reason(std::optional<std::string_view> reason) {
  static constexpr std::array<std::string_view, 4> kChangedMind{"requirement_changed", "demand_change",
                                                                "changed_mind", "scope_change"};
  const std::string folded = unicode::ascii_lower(unicode::trim(reason.value_or("")));
  for (std::string_view w : kChangedMind)
    if (folded == w) return "changed_mind";
  return "occasional";
}

// The limit counts decoded characters, not bytes, so a cut does not split a UTF-8 sequence: "用户ab"
// with n = 3 keeps "用户a", which is 7 bytes. Trimming happens before the cut, so the result may
// still end in a space.
std::string clip_chars(std::string_view text, std::size_t n) {
  const std::string_view t = unicode::trim(text);
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < t.size(); ++k) i += unicode::decode(t, i).len;
  return std::string(t.substr(0, i));
}

core_model::types::PlaybookBody build_playbook_body_from_case(const ReviewCase& c) {
  // Slots that do not parse count as empty, so a damaged slots_json leads to the fallback sources
  // instead of a failure.
  const ReviewRuleSlots slots = ReviewRuleSlots::from_json(c.slots_json).value_or(ReviewRuleSlots{});
  // First source that is not blank, redacted, clipped.
  auto field = [](std::initializer_list<std::string_view> sources, std::size_t n) {
    // Redaction runs before clipping, because a cut could leave part of a secret that the redactor
    // no longer recognises.
    for (std::string_view s : sources)
      if (!unicode::trim(s).empty()) return clip_chars(core_model::redact::redact_text(s).redacted, n);
    return std::string();
  };
  core_model::types::PlaybookBody b;
  // The title and do_this have no fixed last source, so they stay empty when their sources are
  // blank; the other three fields end with a stock sentence. Limits are in characters.
  b.title = field({c.task_title, c.rule_summary}, 48);
  b.when_to_use = field({slots.when, c.task_title, "执行同类任务时"}, 120);
  // A case with facts takes its rule from rule_summary alone; the slot "do" is consulted only for
  // cases without facts.
  b.do_this = c.facts ? field({c.rule_summary}, 160) : field({slots.do_, c.rule_summary}, 160);
  b.avoid = field({slots.avoid, c.did_wrong, "不要跳过核验直接汇报完成"}, 120);
  b.dont_use_when = field({slots.except, "用户明确变更需求或一次性探索任务"}, 100);
  return b;
}

namespace {

// Takes 23 consecutive columns starting at `at`, in the order shared by kCaseColumns and
// kReviewEncounterSelect. Errors stay in the reader, so the caller must check r.error() before
// using the case.
void read_case_columns(db::rows::Reader& r, int at, ReviewCase& c) {
  int64_t from_whip = 0;
  r.text(at + 0, c.case_id);
  r.text(at + 1, c.job_id);
  r.text(at + 2, c.session_id);
  r.text(at + 3, c.session_ref);
  r.text(at + 4, c.agent);
  r.text(at + 5, c.task_title);
  r.text(at + 6, c.biome);
  r.i64(at + 7, c.severity);
  r.text(at + 8, c.did_well);
  r.text(at + 9, c.did_wrong);
  r.text(at + 10, c.evidence_kind);
  r.text(at + 11, c.evidence_label);
  r.text(at + 12, c.evidence_text);
  r.text(at + 13, c.rule_summary);
  r.text(at + 14, c.slots_json);
  r.text(at + 15, c.target_skill);
  r.text(at + 16, c.skill_diff);
  r.i64(at + 17, from_whip);
  r.text(at + 18, c.user_decision);
  r.text(at + 19, c.release_reason);
  r.opt_text(at + 20, c.playbook_card_id);
  r.i64(at + 21, c.created_at);
  r.i64(at + 22, c.updated_at);
  c.from_whip = from_whip != 0;
}

// Takes 15 consecutive columns from `at`. The three flags are stored as integers, and any non-zero
// value reads as true.
void read_encounter_columns(db::rows::Reader& r, int at, SpecimenEncounter& e) {
  int64_t is_new = 0, is_record = 0, revealed = 0;
  r.text(at + 0, e.encounter_id);
  r.text(at + 1, e.case_id);
  r.text(at + 2, e.session_id);
  r.text(at + 3, e.species_key);
  r.f64(at + 4, e.size_val);
  r.text(at + 5, e.time_id);
  r.text(at + 6, e.weather_id);
  r.i64(at + 7, is_new);
  r.i64(at + 8, is_record);
  r.text(at + 9, e.species_bio);
  r.text(at + 10, e.encounter_caption);
  r.text(at + 11, e.prompt_preview_json);
  r.i64(at + 12, revealed);
  r.text(at + 13, e.status);
  r.i64(at + 14, e.caught_at);
  e.is_new_species = is_new != 0;
  e.is_size_record = is_record != 0;
  e.revealed = revealed != 0;
}

}  // namespace

namespace rows {

StoreResult<ReviewCase> case_from_row(const db::sqlite::Statement& row, int at) {
  db::rows::Reader r(row, "review_cases");
  ReviewCase c;
  read_case_columns(r, at, c);
  if (r.error()) return std::unexpected(*r.error());
  return c;
}

// Index map of the view: 0 and 1 are the job, 2 to 24 the case, 25 to 39 the encounter, and 40 the
// facts, which the caller has already parsed. Adding a case column moves the 25 here and
// kReviewEncounterFactsColumn too.
StoreResult<ReviewEncounterDetail> review_encounter_with_facts(const db::sqlite::Statement& row,
                                                               std::optional<ReviewFacts> facts) {
  db::rows::Reader r(row, "review_encounter");
  ReviewEncounterDetail d;
  r.text(0, d.job_status);
  r.text(1, d.job_reason);
  read_case_columns(r, 2, d.case_);
  read_encounter_columns(r, 25, d.encounter);
  if (r.error()) return std::unexpected(*r.error());
  d.case_.facts = std::move(facts);
  return d;
}

}  // namespace rows

// Facts that do not read fail the whole row here; listings call review_encounter_with_facts
// themselves so that they can skip it.
StoreResult<ReviewEncounterDetail> review_encounter_from_row(const db::sqlite::Statement& row) {
  QM_ASSIGN_OR_RETURN(auto facts, facts_from_column(row, rows::kReviewEncounterFactsColumn));
  return rows::review_encounter_with_facts(row, std::move(facts));
}

// The query must select the 15 encounter columns first and in the view's order.
StoreResult<SpecimenEncounter> specimen_encounter_from_row(const db::sqlite::Statement& row) {
  db::rows::Reader r(row, "specimen_encounters");
  SpecimenEncounter e;
  read_encounter_columns(r, 0, e);
  if (r.error()) return std::unexpected(*r.error());
  return e;
}

// consumed_job_id may be NULL, hence the optional read; the query must supply the six columns in
// this order.
StoreResult<WhipCue> whip_cue_from_row(const db::sqlite::Statement& row) {
  db::rows::Reader r(row, "whip_cues");
  WhipCue c;
  r.text(0, c.cue_id);
  r.text(1, c.session_id);
  r.i64(2, c.intensity);
  r.text(3, c.prompt_text);
  r.i64(4, c.copied_at);
  r.opt_text(5, c.consumed_job_id);
  if (r.error()) return std::unexpected(*r.error());
  return c;
}

}  // namespace core_store::fieldguide
