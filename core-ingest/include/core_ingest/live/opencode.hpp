// OpenCode's running sessions, read from its own database as live
// observations: from `session_v2` when the database has it, else from the
// `session`, `message` and `part` tables OpenCode 1.19 writes. Read-only;
// OpenCode may write meanwhile. Any thread; each call opens its own
// connection.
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
// idle carries no status (the merge drops it). In the message/part layout a
// session is working while its latest message is the user's, an answer not
// yet completed, or an answer whose latest part is a tool still pending or
// running (since the latest user message, at the latest write); otherwise
// idle with no known outcome, since its latest message was written. Read
// in one snapshot, in time about linear in the database whether or not it
// has OpenCode's indexes. Fails with the database's error.
std::expected<std::vector<std::pair<int64_t, Observation>>, core_store::StoreError> opencode_live_sessions(
    std::string_view db_path, int64_t now_ms);

}  // namespace core_ingest::live
