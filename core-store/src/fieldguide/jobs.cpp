// Review jobs and cases: the idempotent write of a review, skipped jobs, the
// clean-up of older policies and the pity counter.
#include <algorithm>
#include <unordered_set>

#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "core_store/fieldguide/records.hpp"
#include "core_store/fieldguide/routines.hpp"
#include "db/rows.hpp"
#include "fieldguide/query.hpp"
#include "fieldguide/records_rows.hpp"

namespace core_store {

namespace fg = fieldguide;
namespace unicode = core_model::unicode;
using fg::query::bound;
using fg::query::execute;

namespace {

// Shared by the three key parts, so the message does not tell which one was blank.
constexpr const char* kBlankKey = "fragment_key, input_hash, and policy_ver must be non-empty";

bool blank(std::string_view s) { return unicode::trim(s).empty(); }

// Rejects a key part that is empty or only whitespace. The parts are checked but not trimmed, so
// they are stored and compared exactly as given, and "a" and "a " are two different keys.
StoreResult<void> check_key(std::string_view fragment_key, std::string_view input_hash,
                            std::string_view policy_ver) {
  if (blank(fragment_key) || blank(input_hash) || blank(policy_ver))
    return std::unexpected(StoreError::invalid(kBlankKey));
  return {};
}

// The order is a contract with the readers: the first 23 columns, at 0 to 22, are what
// case_from_row expects from offset 0, and facts_json follows at index 23, where
// latest_case_of_job reads it. A column added in the middle shifts both.
constexpr const char* kCaseColumns =
    "case_id, job_id, session_id, session_ref, agent, task_title, biome, severity, did_well, did_wrong, "
    "evidence_kind, evidence_label, evidence_text, rule_summary, slots_json, target_skill, skill_diff, "
    "from_whip, user_decision, release_reason, playbook_card_id, created_at, updated_at, facts_json";

// The newest case of a job. `unreadable` is set (and none returned) when its
// stored facts do not read.
StoreResult<std::optional<fg::ReviewCase>> latest_case_of_job(Store& store, std::string_view job_id,
                                                               std::optional<std::string>& unreadable) {
  QM_ASSIGN_OR_RETURN(auto st,
                      bound(store,
                            std::string("SELECT ") + kCaseColumns +
                                " FROM review_cases WHERE job_id = ?1 ORDER BY created_at DESC LIMIT 1",
                            job_id));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<fg::ReviewCase>{};
  // Facts are read before the other columns so that damage here becomes a reported case id instead
  // of an error. The caller can then replace the case, while a failure in case_from_row still ends
  // the call.
  auto facts = fg::facts_from_column(st, 23);
  if (!facts) {
    unreadable = std::string(st.column_text(0));
    return std::optional<fg::ReviewCase>{};
  }
  QM_ASSIGN_OR_RETURN(auto c, fg::rows::case_from_row(st, 0));
  c.facts = std::move(*facts);
  return std::optional<fg::ReviewCase>(std::move(c));
}

}  // namespace

// Writes a job, its case and its encounter in one transaction. When the key already has a job
// whose newest case is readable and has an encounter, that stored triple is returned with false as
// the last field and the new input is ignored; otherwise new case and encounter rows are written
// and the last field is true.
StoreResult<fg::ReviewCaseUpsertResult> Store::upsert_review_job_and_case_with_encounter(
    const fg::ReviewCaseUpsert& in) {
  QM_TRY(check_key(in.fragment_key, in.input_hash, in.policy_ver));
  const int64_t now = core_model::types::now_ms();
  // Begun before the lookup, so the check for an existing review and the writes that depend on it
  // belong to one transaction. Nothing is committed until one of the two commit calls is reached.
  QM_ASSIGN_OR_RETURN(auto tx, db::sqlite::Transaction::begin(conn_));

  QM_ASSIGN_OR_RETURN(auto job, fg::find_review_job(*this, in.fragment_key, in.input_hash, in.policy_ver));
  if (job) {
    std::optional<std::string> unreadable;
    // An empty result has two meanings, told apart by unreadable: the job has no case, as after
    // record_skipped_review_job, or its newest case has damaged facts. Both lead on to the write
    // below, the second after a clean-up.
    QM_ASSIGN_OR_RETURN(auto existing, latest_case_of_job(*this, job->job_id, unreadable));
    if (existing) {
      QM_ASSIGN_OR_RETURN(auto enc, fg::find_encounter_by_case(*this, existing->case_id));
      // A case without an encounter cannot fill the result, so it also falls through and the job
      // gets a fresh case with an encounter.
      if (enc) {
        QM_TRY(tx.commit());
        return fg::ReviewCaseUpsertResult{std::move(*job), std::move(*existing), std::move(*enc), false};
      }
    } else if (unreadable) {
      // A case whose facts no longer read would block this key for good:
      // the new review takes its place.
      std::fprintf(stderr, "quillmere: review case %s has unreadable facts_json; replacing it\n",
                   unreadable->c_str());
      // The encounter refers to the case by case_id, so it is removed first. Both deletes share
      // the transaction with the replacement, so the old rows go only if the new ones are
      // committed.
      QM_TRY(execute(*this, "DELETE FROM specimen_encounters WHERE case_id = ?1", *unreadable));
      QM_TRY(execute(*this, "DELETE FROM review_cases WHERE case_id = ?1", *unreadable));
    }
  }

  // A blank status becomes "done", the status that the superseding update below and
  // archive_legacy_pending_reviews look for.
  const std::string_view trimmed_status = unicode::trim(in.status);
  const std::string status = trimmed_status.empty() ? "done" : std::string(trimmed_status);
  // On a key conflict the existing row keeps its job_id and created_at and takes the new status,
  // reason and updated_at. This is how a job recorded as skipped turns into a reviewed one.
  QM_TRY(execute(*this,
                 "INSERT INTO review_jobs (job_id, fragment_key, input_hash, policy_ver, status, reason, created_at, "
                 "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) "
                 "ON CONFLICT(fragment_key, input_hash, policy_ver) DO UPDATE SET status = excluded.status, "
                 "reason = excluded.reason, updated_at = excluded.updated_at",
                 core_model::types::new_id(), in.fragment_key, in.input_hash, in.policy_ver, status, in.reason, now));
  // After a conflict the id generated above was not stored, so the row is read back; the case must
  // point at the job_id that is really in the table.
  QM_ASSIGN_OR_RETURN(auto stored, fg::find_review_job(*this, in.fragment_key, in.input_hash, in.policy_ver));
  if (!stored) return std::unexpected(StoreError::not_found("review job " + in.fragment_key));

  // Retires other finished jobs of the same fragment while a case of theirs still awaits a
  // decision. For example, if input h1 has a pending case and input h2 is now stored, the h1 job
  // becomes superseded and leaves the daily list; had its case been decided, it would stay done.
  // The job_id test keeps the job just stored out of this.
  QM_TRY(execute(*this,
                 "UPDATE review_jobs SET status = 'superseded', updated_at = ?3 "
                 "WHERE fragment_key = ?1 AND job_id != ?2 AND status = 'done' AND EXISTS ("
                 "SELECT 1 FROM review_cases c WHERE c.job_id = review_jobs.job_id AND c.user_decision = 'pending')",
                 in.fragment_key, stored->job_id, now));

  // The record is filled here and returned without being read back, so its values must agree with
  // the literals and bindings of the INSERT below.
  fg::ReviewCase c;
  c.case_id = core_model::types::new_id();
  c.job_id = stored->job_id;
  c.session_id = in.session_id;
  c.session_ref = in.session_ref;
  c.agent = in.agent;
  c.task_title = in.task_title;
  c.biome = in.biome;
  // Severity is forced into 1 to 3: 0 is stored as 1 and 7 as 3.
  c.severity = std::clamp<int64_t>(in.severity, 1, 3);
  c.did_well = in.did_well;
  c.did_wrong = in.did_wrong;
  c.evidence_kind = in.evidence_kind;
  c.evidence_label = in.evidence_label;
  c.evidence_text = in.evidence_text;
  c.rule_summary = in.rule_summary;
  // An empty object parses as four empty slots, whereas blank text is not valid JSON.
  c.slots_json = blank(in.slots_json) ? "{}" : in.slots_json;
  c.target_skill = in.target_skill;
  c.skill_diff = in.skill_diff;
  c.from_whip = in.from_whip;
  c.user_decision = "pending";
  c.created_at = now;
  c.updated_at = now;
  c.facts = in.facts;
  // Missing facts are stored as NULL, which facts_from_column reads back as "no facts" and which
  // archive_legacy_pending_reviews uses as its test.
  const std::optional<std::string> facts_json = in.facts ? std::optional(in.facts->to_json()) : std::nullopt;
  // Twenty parameters fill 24 columns: three values are literals, and ?19 serves both created_at
  // and updated_at. A new column needs its place in the column list, the values and the arguments
  // alike.
  QM_TRY(execute(*this,
                 "INSERT INTO review_cases (case_id, job_id, session_id, session_ref, agent, task_title, biome, "
                 "severity, did_well, did_wrong, evidence_kind, evidence_label, evidence_text, rule_summary, "
                 "slots_json, target_skill, skill_diff, from_whip, user_decision, release_reason, playbook_card_id, "
                 "created_at, updated_at, facts_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                 "?13, ?14, ?15, ?16, ?17, ?18, 'pending', '', NULL, ?19, ?19, ?20)",
                 c.case_id, c.job_id, c.session_id, c.session_ref, c.agent, c.task_title, c.biome, c.severity,
                 c.did_well, c.did_wrong, c.evidence_kind, c.evidence_label, c.evidence_text, c.rule_summary,
                 c.slots_json, c.target_skill, c.skill_diff, int64_t{c.from_whip}, now, facts_json));

  // The encounter copies the ids from the case just built, so the join on case_id finds it.
  fg::SpecimenEncounter e;
  e.encounter_id = core_model::types::new_id();
  e.case_id = c.case_id;
  e.session_id = c.session_id;
  e.species_key = in.species_key;
  e.size_val = in.size_val;
  e.time_id = in.time_id;
  e.weather_id = in.weather_id;
  e.is_new_species = in.is_new_species;
  e.is_size_record = in.is_size_record;
  e.species_bio = in.species_bio;
  e.encounter_caption = in.encounter_caption;
  e.prompt_preview_json = blank(in.prompt_preview_json) ? "{}" : in.prompt_preview_json;
  e.status = "pending";
  e.caught_at = now;
  // It starts with revealed at 0; reveal_encounter later sets it to 1.
  QM_TRY(execute(*this,
                 "INSERT INTO specimen_encounters (encounter_id, case_id, session_id, species_key, size_val, time_id, "
                 "weather_id, is_new_species, is_size_record, species_bio, encounter_caption, prompt_preview_json, "
                 "revealed, status, caught_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0, "
                 "'pending', ?13)",
                 e.encounter_id, e.case_id, e.session_id, e.species_key, e.size_val, e.time_id, e.weather_id,
                 int64_t{e.is_new_species}, int64_t{e.is_size_record}, e.species_bio, e.encounter_caption,
                 e.prompt_preview_json, now));
  QM_TRY(tx.commit());
  return fg::ReviewCaseUpsertResult{std::move(*stored), std::move(c), std::move(e), true};
}

// Any status counts, skipped and superseded included, so true means that the key was recorded, not
// that a case exists for it.
StoreResult<bool> Store::has_review_job(std::string_view fragment_key, std::string_view input_hash,
                                        std::string_view policy_ver) {
  QM_ASSIGN_OR_RETURN(auto st, bound(*this,
                                     "SELECT 1 FROM review_jobs WHERE fragment_key = ?1 AND input_hash = ?2 AND "
                                     "policy_ver = ?3",
                                     fragment_key, input_hash, policy_ver));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  return row;
}

// An existing job with this key is left untouched, whatever its status, so a skip cannot overwrite
// a finished review and repeating the call changes nothing. The other direction is open: a later
// upsert for the same key replaces the skipped status.
StoreResult<void> Store::record_skipped_review_job(std::string_view fragment_key, std::string_view input_hash,
                                                   std::string_view policy_ver, std::string_view reason) {
  QM_TRY(check_key(fragment_key, input_hash, policy_ver));
  const int64_t now = core_model::types::now_ms();
  QM_TRY(execute(*this,
                 "INSERT OR IGNORE INTO review_jobs (job_id, fragment_key, input_hash, policy_ver, status, reason, "
                 "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'skipped', ?5, ?6, ?6)",
                 core_model::types::new_id(), fragment_key, input_hash, policy_ver, unicode::trim(reason), now));
  return {};
}

// Supersedes finished jobs of other policy versions that have a pending case without facts, and
// returns how many jobs changed. Decided cases and cases with facts do not qualify a job. A repeat
// finds those jobs no longer done, so it does not count them again.
StoreResult<int64_t> Store::archive_legacy_pending_reviews(std::string_view current_policy_ver) {
  if (blank(current_policy_ver))
    return std::unexpected(StoreError::invalid("current_policy_ver must be non-empty"));
  return execute(*this,
                 "UPDATE review_jobs SET status = 'superseded', updated_at = ?2 "
                 "WHERE policy_ver != ?1 AND status = 'done' AND EXISTS (SELECT 1 FROM review_cases c "
                 "WHERE c.job_id = review_jobs.job_id AND c.user_decision = 'pending' AND c.facts_json IS NULL)",
                 current_policy_ver, core_model::types::now_ms());
}

// Counts the kept encounters since the last one that brought a new species, up to 3. Kept in the
// order A, B, A, B the count runs 0, 0, 1, 2; a following C sets it back to 0. With nothing kept
// it is 0.
StoreResult<int64_t> Store::get_pity_count() {
  // The count depends on order, so rowid settles encounters caught in the same millisecond.
  QM_ASSIGN_OR_RETURN(auto st, bound(*this,
                                     "SELECT species_key FROM specimen_encounters WHERE status = 'keep' "
                                     "ORDER BY caught_at ASC, rowid ASC"));
  std::unordered_set<std::string> seen;
  int64_t pity = 0;
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    db::rows::Reader r(st, "specimen_encounters");
    std::string species;
    r.text(0, species);
    if (r.error()) return std::unexpected(*r.error());
    // insert reports true in second only for a species not seen before in this pass; a repeat adds
    // one, and the cap holds the value at 3.
    if (seen.insert(std::move(species)).second) pity = 0;
    else pity = std::min<int64_t>(pity + 1, 3);
  }
  return pity;
}

}  // namespace core_store
