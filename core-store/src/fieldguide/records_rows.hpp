// The review-encounter view's SQL and the reader steps the listings share.
// Internal to core_store.
#pragma once

#include <optional>

#include "core_store/fieldguide/records.hpp"

namespace core_store::fieldguide::rows {

// Cases joined with their encounter and job: 41 columns, job status and
// reason, the case's 23 columns, the encounter's 15, the case's facts last.
// Every operation appends its own condition.
inline constexpr const char* kReviewEncounterSelect =
    "SELECT j.status, j.reason, c.case_id, c.job_id, c.session_id, c.session_ref, c.agent, c.task_title, "
    "c.biome, c.severity, c.did_well, c.did_wrong, c.evidence_kind, c.evidence_label, c.evidence_text, "
    "c.rule_summary, c.slots_json, c.target_skill, c.skill_diff, c.from_whip, c.user_decision, c.release_reason, "
    "c.playbook_card_id, c.created_at, c.updated_at, e.encounter_id, e.case_id, e.session_id, e.species_key, "
    "e.size_val, e.time_id, e.weather_id, e.is_new_species, e.is_size_record, e.species_bio, "
    "e.encounter_caption, e.prompt_preview_json, e.revealed, e.status, e.caught_at, c.facts_json "
    "FROM review_cases c JOIN specimen_encounters e ON e.case_id = c.case_id "
    "JOIN review_jobs j ON j.job_id = c.job_id";

inline constexpr int kReviewEncounterFactsColumn = 40;

// The 23 case columns (`case_id` … `updated_at`, view order) from `at`;
// `facts` is left empty.
StoreResult<ReviewCase> case_from_row(const db::sqlite::Statement& row, int at);

// The view on the current row with facts already read.
StoreResult<ReviewEncounterDetail> review_encounter_with_facts(const db::sqlite::Statement& row,
                                                               std::optional<ReviewFacts> facts);

}  // namespace core_store::fieldguide::rows
