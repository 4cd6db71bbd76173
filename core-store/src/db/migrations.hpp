// Bringing a connection's database to the current schema. Internal to
// core_store; `Store::open` is the only caller.
#pragma once

#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

namespace core_store::db::migrations {

// Sets the connection's busy time-out (before anything that may wait for a
// lock) and pragmas and, unless the database is already current (a
// read-only check), runs the schema script and every migration in one
// immediate transaction, re-checking each change under the write lock.
StoreResult<void> apply_schema(sqlite::Connection& conn, int busy_timeout_ms);

// True when every table, index, migrated column, seed and flag of the
// current schema is present (reads only).
StoreResult<bool> is_current(sqlite::Connection& conn);

}  // namespace core_store::db::migrations
