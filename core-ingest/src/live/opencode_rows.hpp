// The live read of OpenCode's database over a connection the caller opened
// (core_store::opencode::open), so a test can watch the work it does.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core_ingest/live/observation.hpp"
#include "core_store/db/sqlite.hpp"

namespace core_ingest::live::detail {

// The rows of opencode_live_sessions, read through `conn`.
core_store::db::sqlite::Result<std::vector<std::pair<int64_t, Observation>>> opencode_live_rows(
    core_store::db::sqlite::Connection& conn, int64_t now_ms);

}  // namespace core_ingest::live::detail
