// OpenCode's running sessions, read from its own database (session_v2
// layout) as live observations. Read-only; OpenCode may write meanwhile.
// Any thread; each call opens its own connection.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "core_ingest/live/observation.hpp"
#include "core_store/db/store.hpp"

namespace core_ingest::live {

// (time_updated in ms, observation) of every top-level, unarchived session
// updated in the last 30 minutes, in row order. A session neither busy nor
// idle carries no status (the merge drops it). Fails with the database's
// error.
std::expected<std::vector<std::pair<int64_t, Observation>>, core_store::StoreError> opencode_live_sessions(
    std::string_view db_path, int64_t now_ms);

}  // namespace core_ingest::live
