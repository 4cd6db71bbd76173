// The one store write of an ingest run: the parsed batches assembled into
// cursor, session, event and score lists and written in one transaction.
// One `Store` per call; the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "core_ingest/error.hpp"
#include "core_ingest/parsers/finalize.hpp"

namespace core_store {
class Store;
}

namespace core_ingest::engine {

// The four lists of one batch write.
struct BatchWrite {
  std::vector<core_model::types::IngestCursor> cursors;
  std::vector<core_model::types::SessionRecord> sessions;
  std::vector<core_model::types::EventCore> events;
  std::vector<core_model::types::ScoreRecord> scores;
};

// What a write stored.
struct WriteSummary {
  uint64_t sessions_upserted = 0;
  uint64_t events_inserted = 0;
  uint64_t high_value_sessions = 0;
  uint64_t candidate_sessions = 0;
  uint64_t noise_sessions = 0;
};

// The lists for `batches`, in batch order. A session key delivered by several
// files keeps only the newest file's batch; every file's cursor is kept so
// unchanged files are skipped next time. `extra_cursor_room` reserves space
// for cursors the caller appends (the traces bridge).
BatchWrite assemble_batch_write(std::vector<parsers::ParsedSessionBatch> batches,
                                std::size_t extra_cursor_room = 1);

// Writes the lists in one transaction; nothing is written when there is no
// cursor and no session. On a store error nothing of the batch is stored.
std::expected<WriteSummary, IngestError> write_batch(core_store::Store& store, const BatchWrite& batch);

}  // namespace core_ingest::engine
