/*
 * Opens the store for one start-up step and lets it close when the function returns; a failure to
 * open or to archive goes back to the caller as the result's error.
 */
#include "store_access.hpp"

#include "core_model/try.hpp"
#include "core_store/db/store.hpp"

namespace quillmere_engine::store_access {

std::string default_db_path() { return core_store::default_db_path().string(); }

EngineResult<void> check_open(const std::string& db_path) {
  QM_TRY(core_store::Store::open(db_path));
  return {};  // closed again here: the engine keeps no connection open
}

EngineResult<void> open_and_archive(const std::string& db_path, std::string_view policy_id) {
  QM_ASSIGN_OR_RETURN(auto store, core_store::Store::open(db_path));
  QM_TRY(store.archive_legacy_pending_reviews(policy_id));
  return {};
}

}  // namespace quillmere_engine::store_access
