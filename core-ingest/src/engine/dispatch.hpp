// Per-source dispatch and the order-preserving parallel parse of the ingest
// run. Any thread; `parse_sources_parallel` fans out over the oneTBB pool and
// joins before it returns.
#pragma once

#include <optional>
#include <vector>

#include "core_ingest/parsers/antigravity.hpp"
#include "core_ingest/parsers/mod.hpp"
#include "core_model/signals.hpp"
#include "core_model/types.hpp"
#include "engine/changes.hpp"

namespace core_ingest::engine {

// Read-only context shared by every parse of one run.
struct ParseContext {
  const core_model::signals::AutoPromptRules* rules = nullptr;
  const parsers::antigravity::AgWorkspaceIndex* antigravity_index = nullptr;
};

// The batch of one source by the parser of its kind; nothing when the parser
// finds no session or fails (Cursor and WorkBuddy failures print one line).
// The source is read up to the size in its stamp, when it has one.
std::optional<parsers::ParsedSessionBatch> parse_source(const ParseContext& ctx, PendingSource source);

// What one source of a run gave: its batch; or, when its parser read it fine
// but found no session and `want_quiet`, a cursor with its pre-parse stamp
// (so it is skipped while it stays as it was); or neither (a failed source,
// retried next run).
struct SourceOutcome {
  std::optional<parsers::ParsedSessionBatch> batch;
  std::optional<core_model::types::IngestCursor> quiet;
};
SourceOutcome parse_source_outcome(const ParseContext& ctx, const PendingSource& source, bool want_quiet);

// Every source parsed on the oneTBB pool; the batches come back in input
// order, sources without a batch left out, whatever the scheduling. When
// `quiet` is given, a source whose parser read it fine but found no session
// adds a cursor there with its pre-parse stamp, so it is skipped while it
// stays as it was (a failed source adds nothing and is retried).
std::vector<parsers::ParsedSessionBatch> parse_sources_parallel(
    std::vector<PendingSource> sources, const ParseContext& ctx,
    std::vector<core_model::types::IngestCursor>* quiet = nullptr);

}  // namespace core_ingest::engine
