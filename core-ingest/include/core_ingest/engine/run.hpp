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
#include <string_view>

#include "core_ingest/engine/discovery.hpp"
#include "core_ingest/error.hpp"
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

// How a run writes. `streamed`: each file's events go to the store while
// later files are still parsed, the rest at the end. `held`: every batch is
// kept until the parse ends and written as one list. Both store the same rows.
enum class WriteMode : uint8_t { streamed, held };

// One complete ingest pass over `config.home` into `store`. Fails only with
// a store error; a failing source, OpenCode reader or bridge costs only its
// own results.
std::expected<IngestReport, IngestError> run_incremental_ingest(core_store::Store& store,
                                                                const IngestConfig& config,
                                                                WriteMode mode = WriteMode::streamed);

// What failed in the follow-ups of a run; none where the step succeeded.
struct FollowUpErrors {
  std::optional<core_store::StoreError> reclassify;  // roles re-inferred with the saved taxonomy
  std::optional<core_store::StoreError> reconcile;   // recall outcomes settled
};

// The steps every ingest job takes after its run, both always tried, in this
// order: `Store::reclassify_with_saved_taxonomy`, then
// `Store::reconcile_recall_outcomes`.
FollowUpErrors run_follow_ups(core_store::Store& store);

}  // namespace core_ingest::engine
