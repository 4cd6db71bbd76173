// Store-side steps of the field guide's review operations: the workstream
// fallback of a kept case, the "source changed" error, and the single-row
// queries of the review job and case insert, the review decision, the
// recall statistics and the today summary. Each query runs one statement on
// the given store's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core_store/db/store.hpp"
#include "core_store/fieldguide/records.hpp"

namespace core_store::fieldguide {

// `value` when present (even empty); otherwise the trimmed fallback, none
// when it is blank.
std::optional<std::string> some_or_trimmed(std::optional<std::string> value, std::string_view fallback);

// `Invalid` "来源已变化，请重新复盘": a cited event of a kept case is gone.
StoreError source_changed_error();

// The review job of a fragment, input hash and policy version, or none.
StoreResult<std::optional<ReviewJob>> find_review_job(Store& store, std::string_view fragment_key,
                                                         std::string_view input_hash, std::string_view policy_ver);
// The encounter of a review case, or none.
StoreResult<std::optional<SpecimenEncounter>> find_encounter_by_case(Store& store, std::string_view case_id);
// `directory` and `cluster_id` of a session; both none when it has no row.
StoreResult<std::pair<std::optional<std::string>, std::optional<std::string>>> session_directory_and_cluster(
    Store& store, std::string_view session_id);
// Kept specimens of a species other than `case_id`'s: their number and
// largest size (0.0 when there is none).
StoreResult<std::pair<int64_t, double>> other_kept_specimens(Store& store, std::string_view species_key,
                                                             std::string_view case_id);
// `seq` of an event of a session, or none when the row is gone.
StoreResult<std::optional<int64_t>> cited_event_seq(Store& store, std::string_view session_id,
                                                    std::string_view event_id);
// Distinct cards with a shadow exposure judged "no_rework".
StoreResult<int64_t> shadow_no_rework_cards(Store& store);
// Real exposures (modes "on" / "manual_copy") since `since_ms`: the
// ("no_rework", "reworked") counts.
StoreResult<std::pair<int64_t, int64_t>> real_exposure_outcomes_since(Store& store, int64_t since_ms);
// Human verdict scores ("local_human") recorded since `since_ms`.
StoreResult<int64_t> human_scores_since(Store& store, int64_t since_ms);

}  // namespace core_store::fieldguide
