// OpenCode history: every live top-level session of OpenCode's own SQLite
// database (.local/share/opencode/opencode.db) that changed since the last
// run becomes one session batch with a cursor of its own, keyed
// "<db path>#<session id>". The database is opened read-only and all reads
// of one call share one read transaction. Runs on the caller's thread.
//
// Both layouts of core_store::opencode are read. In OpenCode 1.19's layout
// (tables session, message, part) the session row's token totals become the
// batch's usage: input, output plus reasoning, cache read plus cache write.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core_ingest/error.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "core_model/signals.hpp"

namespace core_ingest::parsers::opencode {

struct OpenCodeResult {
  std::unordered_set<std::string> covered;  // session ids found unchanged or parsed
  std::vector<ParsedSessionBatch> batches;  // changed sessions, in database order
};

// Reads the database at `db_path`. A session is skipped as unchanged when
// its cursor has the database's inode and the session's time_updated, unless
// `force`. Any failure drops everything gathered (Io for metadata, Sqlite for
// the database), so no OpenCode cursor moves.
std::expected<OpenCodeResult, IngestError> parse_opencode_db_with_rules(
    const std::filesystem::path& db_path, const std::unordered_map<std::string, IngestCursor>& cursors,
    const core_model::signals::AutoPromptRules& rules, bool force);

}  // namespace core_ingest::parsers::opencode
