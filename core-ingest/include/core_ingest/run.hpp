// The incremental ingest run: find every agent log, skip the unchanged ones,
// parse the changed ones in parallel, add OpenCode's history and the traces
// bridge, and store everything of the run in one transaction.
//
// `run_incremental_ingest` runs on the caller's thread (the parse step fans
// out over the process-wide oneTBB pool and joins before it returns) and
// borrows the caller's `Store`; it takes no lock of its own, so callers keep
// two runs on one database apart.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core_ingest/engine.hpp"
#include "core_ingest/error.hpp"
#include "core_ingest/parsers/antigravity.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "core_model/signals.hpp"
#include "core_model/types.hpp"
#include "core_store/db/store.hpp"

namespace core_ingest::engine {

// Counts and timing of one successful run.
struct IngestReport {
  double elapsed_ms = 0.0;  // wall time, rounded to 2 decimals
  uint64_t files_discovered = 0;
  uint64_t files_skipped_unchanged = 0;
  uint64_t files_parsed = 0;
  uint64_t sessions_upserted = 0;
  uint64_t events_inserted = 0;
  uint64_t high_value_sessions = 0;
  uint64_t candidate_sessions = 0;
  uint64_t noise_sessions = 0;
  uint64_t bridge_traces_ingested = 0;
  uint64_t db_size_bytes = 0;
};

// The report as a JSON object with the eleven keys in field order.
core_model::types::Json to_json(const IngestReport& report);

// Milliseconds rounded to 2 decimals, halves away from zero.
double round_elapsed_ms(double ms);

// True when `text` is a signed 32-bit decimal ("+" or "-" then digits only).
bool parse_derive_version(std::string_view text, int32_t& out);

// Identity of a source file as change detection saw it before the parse.
struct FileStamp {
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// One changed source and where to start reading it (always 0 from the run).
struct PendingSource {
  DiscoveredSource source;
  uint64_t start_offset = 0;
  std::optional<FileStamp> seen;  // the key file's stamp before parsing, when read
};

// Read-only context shared by every parse of one run.
struct ParseContext {
  const core_model::signals::AutoPromptRules* rules = nullptr;
  const parsers::antigravity::AgWorkspaceIndex* antigravity_index = nullptr;
};

// The batch of one source by the parser of its kind; nothing when the parser
// finds no session or fails (Cursor and WorkBuddy failures print one line).
std::optional<parsers::ParsedSessionBatch> parse_source(const ParseContext& ctx, PendingSource source);

// What change detection made of the discovered sources.
struct ChangeScan {
  std::vector<PendingSource> pending;  // discovery order
  uint64_t unchanged = 0;              // inode, size and mtime equal the cursor's
  uint64_t unreadable = 0;             // metadata could not be read (one stderr line each)
};

// Splits `sources` (consumed) by their cursors: forced when `rederive` or
// their key path is stale, unchanged when the cursor matches the file, else
// pending. A Grok folder is judged by its chat_history.jsonl.
ChangeScan detect_changes(std::vector<DiscoveredSource> sources,
                          const std::unordered_map<std::string, core_model::types::IngestCursor>& cursors,
                          const std::unordered_set<std::string>& stale_paths, bool rederive);

// Every source parsed on the oneTBB pool; the batches come back in input
// order, sources without a batch left out, whatever the scheduling. When
// `quiet` is given, a source whose parser read it fine but found no session
// adds a cursor there with its pre-parse stamp, so it is skipped while it
// stays as it was (a failed source adds nothing and is retried).
std::vector<parsers::ParsedSessionBatch> parse_sources_parallel(
    std::vector<PendingSource> sources, const ParseContext& ctx,
    std::vector<core_model::types::IngestCursor>* quiet = nullptr);

// One complete ingest pass over `config.home` into `store`. Fails only with
// a store error; a failing source, OpenCode reader or bridge costs only its
// own results.
std::expected<IngestReport, IngestError> run_incremental_ingest(core_store::Store& store,
                                                                const IngestConfig& config);

}  // namespace core_ingest::engine
