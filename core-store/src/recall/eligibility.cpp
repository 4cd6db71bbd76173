/*
 * Tells whether at least one confirmed or proven card of the local collection may be output for a
 * project, reading rows one by one and stopping at the first that passes.
 */
#include "core_store/recall/eligibility.hpp"

#include <string>

#include "core_store/db/playbooks.hpp"
#include "core_store/recall/scoring.hpp"

namespace core_store::recall {

StoreResult<bool> any_output_eligible_card(Store& store, std::optional<std::string_view> project_dir) {
  auto st = store.connection().prepare(std::string("SELECT ") + db::kPlaybookColumns +
                                       " FROM playbooks WHERE collection_id = 'local' AND status IN "
                                       "('confirmed', 'proven')");
  if (!st) return std::unexpected(StoreError(st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    if (!*row) return false;
    auto card = db::playbook_from_row(*st);
    // A row that cannot be decoded fails the call, unless an eligible card was reached before it.
    if (!card) return std::unexpected(card.error());
    if (is_playbook_output_eligible(*card, project_dir)) return true;
  }
}

}  // namespace core_store::recall
