// Specimen encounters: one view by case, reveal, and the daily list.
#include <string>

#include "core_model/types.hpp"
#include "core_store/fieldguide/records.hpp"
#include "fieldguide/query.hpp"
#include "fieldguide/records_rows.hpp"

namespace core_store {

namespace fg = fieldguide;
using fg::query::bound;
using fg::query::execute;

StoreResult<std::optional<fg::ReviewEncounterDetail>> Store::get_review_encounter_by_case_id(
    std::string_view case_id) {
  // The view uses inner joins, so a case that lacks its encounter or its job gives no row and
  // comes back as an empty optional, not as an error.
  QM_ASSIGN_OR_RETURN(auto st,
                      bound(*this, std::string(fg::rows::kReviewEncounterSelect) + " WHERE c.case_id = ?1", case_id));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<fg::ReviewEncounterDetail>{};
  // Facts that do not read fail this call, unlike in the daily list, which passes over such a
  // case.
  QM_ASSIGN_OR_RETURN(auto detail, fg::review_encounter_from_row(st));
  return std::optional<fg::ReviewEncounterDetail>(std::move(detail));
}

StoreResult<fg::ReviewEncounterDetail> Store::reveal_encounter(std::string_view case_id) {
  const int64_t now = core_model::types::now_ms();
  // SQLite counts matched rows even when the value stays the same, so revealing twice succeeds;
  // zero means that no encounter has this case_id.
  QM_ASSIGN_OR_RETURN(int64_t changed,
                      execute(*this, "UPDATE specimen_encounters SET revealed = 1 WHERE case_id = ?1", case_id));
  if (changed == 0) return std::unexpected(StoreError::not_found(std::string(case_id)));
  // Best effort: the reveal stands even when the case's time cannot move.
  (void)execute(*this, "UPDATE review_cases SET updated_at = ?2 WHERE case_id = ?1", case_id, now);
  QM_ASSIGN_OR_RETURN(auto detail, get_review_encounter_by_case_id(case_id));
  // The encounter row exists by now, but the joined view also needs its case and job.
  if (!detail) return std::unexpected(StoreError::not_found(std::string(case_id)));
  return std::move(*detail);
}

StoreResult<std::vector<fg::ReviewEncounterDetail>> Store::list_daily_review_encounters(uint64_t limit) {
  // Pending cases come first, then those with from_whip set, then the newest. A limit of 0 means
  // 40. LIMIT counts rows before unreadable ones are dropped, so 40 fetched rows with 2 damaged
  // cases give 38 entries.
  QM_ASSIGN_OR_RETURN(
      auto st, bound(*this,
                     std::string(fg::rows::kReviewEncounterSelect) +
                         " WHERE j.status != 'superseded' ORDER BY CASE WHEN c.user_decision = 'pending' THEN 0 "
                         "ELSE 1 END, c.from_whip DESC, c.created_at DESC LIMIT ?1",
                     static_cast<int64_t>(limit == 0 ? 40 : limit)));
  // One case whose facts no longer read must not hide every other one.
  return fg::query::read_skipping_unreadable_facts<fg::ReviewEncounterDetail>(
      st, fg::rows::kReviewEncounterFactsColumn, "daily review list", fg::rows::review_encounter_with_facts);
}

}  // namespace core_store
