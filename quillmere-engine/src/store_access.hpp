// The engine's start-up use of the store: open the database (creating it and
// its folder, running the schema) and archive the pending reviews of older
// review policies. Blocking; any thread.
#pragma once

#include <string>
#include <string_view>

#include "engine_error.hpp"

namespace quillmere_engine::store_access {

// The database to use when --db and DB are absent.
std::string default_db_path();

// Opens the store at `db_path` once and closes it again.
EngineResult<void> check_open(const std::string& db_path);

// Opens the store, archives legacy pending reviews against `policy_id`,
// closes the store.
EngineResult<void> open_and_archive(const std::string& db_path, std::string_view policy_id);

}  // namespace quillmere_engine::store_access
