// Whip cues: nudges from the live view, waiting for the next review run.
#include <algorithm>

#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "core_store/fieldguide/records.hpp"
#include "fieldguide/query.hpp"

namespace core_store {

namespace fg = fieldguide;
using fg::query::bound;
using fg::query::execute;

// Returns the same values that were stored, so the caller need not read the row back. A session id
// that is blank after trimming is refused, while a blank prompt is accepted.
StoreResult<fg::WhipCue> Store::insert_whip_cue(std::string_view session_id, int64_t intensity,
                                                std::string_view prompt_text) {
  const std::string_view sid = core_model::unicode::trim(session_id);
  if (sid.empty()) return std::unexpected(StoreError::invalid("session_id 不能为空"));
  fg::WhipCue cue;
  cue.cue_id = core_model::types::new_id();
  cue.session_id = std::string(sid);
  // Out-of-range intensities are pulled to the nearest end instead of refused: 0 becomes 1 and 7
  // becomes 3.
  cue.intensity = std::clamp<int64_t>(intensity, 1, 3);
  cue.prompt_text = std::string(core_model::unicode::trim(prompt_text));
  cue.copied_at = core_model::types::now_ms();
  // The NULL job id is what marks a cue as waiting; listing, consuming and counting all test for
  // it.
  QM_TRY(execute(*this,
                 "INSERT INTO whip_cues (cue_id, session_id, intensity, prompt_text, copied_at, consumed_job_id) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, NULL)",
                 cue.cue_id, cue.session_id, cue.intensity, cue.prompt_text, cue.copied_at));
  return cue;
}

// Strongest cues come first, and among equals the newest. A limit of 0 means 50, not an empty
// list.
StoreResult<std::vector<fg::WhipCue>> Store::list_unconsumed_whip_cues(uint64_t limit) {
  QM_ASSIGN_OR_RETURN(auto st, bound(*this,
                                     "SELECT cue_id, session_id, intensity, prompt_text, copied_at, consumed_job_id "
                                     "FROM whip_cues WHERE consumed_job_id IS NULL "
                                     "ORDER BY intensity DESC, copied_at DESC LIMIT ?1",
                                     static_cast<int64_t>(limit == 0 ? 50 : limit)));
  std::vector<fg::WhipCue> out;
  QM_TRY(fg::query::read_all(st, fg::whip_cue_from_row, out));
  return out;
}

// False means no row changed, either because the cue was already consumed or because the id is
// unknown.
StoreResult<bool> Store::mark_whip_cue_consumed(std::string_view cue_id, std::string_view job_id) {
  // One conditional update: of two consumers only the first changes the row.
  QM_ASSIGN_OR_RETURN(int64_t changed,
                      execute(*this,
                              "UPDATE whip_cues SET consumed_job_id = ?2 WHERE cue_id = ?1 AND consumed_job_id IS NULL",
                              cue_id, job_id));
  return changed > 0;
}

// Shares the listing's filter but has no limit, so it can exceed the length of the default list.
StoreResult<int64_t> Store::count_unconsumed_whip_cues() {
  QM_ASSIGN_OR_RETURN(auto st, bound(*this, "SELECT COUNT(*) FROM whip_cues WHERE consumed_job_id IS NULL"));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  return row ? st.column_int64(0) : 0;
}

}  // namespace core_store
