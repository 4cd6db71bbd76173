// The traces-database bridge: Cursor and OpenCode conversations that another
// application recorded in Library/Application Support/traces/traces.db, for
// the conversations the native readers did not cover. A Cursor trace without
// events there falls back to its agent transcript and then to Cursor's
// state.vscdb. The whole database is one source with one cursor.
//
// Both databases are opened read-only. An event row that cannot be read is
// skipped. When the event scan stops part way (the database busy, locked,
// failing to read or damaged) the sessions come from the events read so far,
// one line goes to standard error and the cursor is left unmatched, so the
// next run reads again. Any other failed read gives an error and nothing
// else. Runs on the caller's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core_ingest/error.hpp"
#include "core_model/signals.hpp"
#include "core_model/types.hpp"

namespace core_ingest::engine {

// What one bridge run produced, in trace order.
struct BridgeBatch {
  core_model::types::IngestCursor cursor;  // "bridge:<traces.db path>"
  std::vector<core_model::types::SessionRecord> sessions;
  std::vector<core_model::types::EventCore> events;
  std::vector<core_model::types::ScoreRecord> scores;
};

// True for titles that say nothing ("New Chat", "(no preview)", …, or blank).
bool is_placeholder_title(std::string_view text);

// nullopt when traces.db is missing, unchanged since its cursor (unless
// `force`) or holds no Cursor or OpenCode trace. Sessions in `covered` are
// skipped. Transcript paths named by the database are read only when they
// are regular files inside the Cursor transcript folders under `home`.
std::expected<std::optional<BridgeBatch>, IngestError> ingest_traces_db_bridge(
    const std::filesystem::path& home, const std::filesystem::path& traces_db,
    const std::unordered_map<std::string, core_model::types::IngestCursor>& cursors,
    const std::unordered_set<std::string>& covered, bool force,
    const core_model::signals::AutoPromptRules& rules);

}  // namespace core_ingest::engine
