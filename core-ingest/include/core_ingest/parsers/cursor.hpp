// Readers of Cursor's conversations: agent transcripts (JSON lines under
// ~/.cursor/projects/<project>/agent-transcripts) and composer conversations
// kept in Cursor's key-value database state.vscdb (table cursorDiskKV).
// Neither reader builds a session record: both return the events, a goal
// candidate, the triage side counters and a sub-agent flag; the Cursor
// wrapper and the traces bridge finalise them.
//
// All state lives inside one call. The composer reader uses the connection
// it is given on the calling thread only and never writes to it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_ingest/error.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "core_ingest/triage.hpp"
#include "core_model/signals.hpp"
#include "core_store/db/sqlite.hpp"

namespace core_ingest::parsers::cursor {

// What both readers give.
struct CursorParseOutput {
  std::vector<EventCore> events;  // in reading order
  std::string goal;               // first non-empty cleaned prompt, or empty
  triage::ExtraSignals signals;
  bool is_subagent = false;
  uint64_t end_offset = 0;  // transcript reader: offset after the last line read
};

// The events of one transcript read from `start_offset`, with ids
// "<session_id>:<seq>". Fails only on I/O errors.
std::expected<CursorParseOutput, IngestError> parse_cursor_jsonl_events(const std::filesystem::path& path,
                                                                        std::string_view session_id,
                                                                        uint64_t start_offset,
                                                                        uint64_t end_offset = kReadToEnd);

// Composer `composer_id` rebuilt from `conn` (state.vscdb at `db_path`).
// nullopt when the composer is missing, unreadable or gives no event, and
// also when the database fails part way (lock, I/O): never a partial result.
std::optional<CursorParseOutput> parse_cursor_composer_from_vscdb(core_store::db::sqlite::Connection& conn,
                                                                  std::string_view db_path,
                                                                  std::string_view composer_id,
                                                                  std::string_view session_id);

// As above, but a database failure part way (busy, locked, I/O, corruption)
// is an error rather than nullopt, so a caller can retry the whole read later.
std::expected<std::optional<CursorParseOutput>, IngestError> read_cursor_composer(
    core_store::db::sqlite::Connection& conn, std::string_view db_path, std::string_view composer_id,
    std::string_view session_id);

// The session batch of one agent transcript, keyed "cursor:<stem>"; nullopt
// for an unusable stem, a transcript without events and any sub-agent
// transcript. Fails only on I/O errors.
std::expected<std::optional<ParsedSessionBatch>, IngestError> parse_cursor_file_with_rules(
    const std::filesystem::path& path, const core_model::signals::AutoPromptRules& rules,
    uint64_t end_offset = kReadToEnd);

}  // namespace core_ingest::parsers::cursor
