/*
 * Flattens the parsed batches of many sessions into one set of rows and hands it to the store in a
 * single call. Batches are first reduced by session, then their parts are moved into lists sized
 * beforehand. The summary is counted from those same lists and reaches the caller only when the
 * store call succeeds or there was nothing to write.
 */
#include "core_ingest/engine/batch_write.hpp"

#include "core_model/try.hpp"
#include "core_store/db/store.hpp"

namespace core_ingest::engine {

BatchWrite assemble_batch_write(std::vector<parsers::ParsedSessionBatch> batches,
                                std::size_t extra_cursor_room) {
  // Must come before the sums and moves below, which work on the batches that remain.
  std::vector<core_model::types::IngestCursor> dropped = parsers::keep_newest_batch_per_session(batches);
  BatchWrite w;
  std::size_t event_total = 0, score_total = 0;
  for (const auto& b : batches) {
    event_total += b.events.size();
    score_total += b.scores.size();
  }
  // The extra room is only reserved; no cursor is added for it here.
  w.cursors.reserve(batches.size() + dropped.size() + extra_cursor_room);
  w.sessions.reserve(batches.size());
  w.events.reserve(event_total);
  w.scores.reserve(score_total);
  for (auto& b : batches) {
    w.cursors.push_back(std::move(b.cursor));
    w.sessions.push_back(std::move(b.session));
    for (auto& e : b.events) w.events.push_back(std::move(e));
    for (auto& s : b.scores) w.scores.push_back(std::move(s));
  }
  for (auto& c : dropped) w.cursors.push_back(std::move(c));
  return w;
}

std::expected<WriteSummary, IngestError> write_batch(core_store::Store& store, const BatchWrite& batch) {
  using core_model::types::TriageBucket;
  WriteSummary s;
  s.sessions_upserted = batch.sessions.size();
  s.events_inserted = batch.events.size();
  for (const auto& r : batch.sessions) {
    switch (r.triage_bucket) {
      case TriageBucket::high_value:
        ++s.high_value_sessions;
        break;
      case TriageBucket::candidate:
        ++s.candidate_sessions;
        break;
      case TriageBucket::noise:
        ++s.noise_sessions;
        break;
    }
  }
  // Cursors without sessions are still written; the store is skipped only when both lists are
  // empty.
  if (batch.cursors.empty() && batch.sessions.empty()) return s;
  QM_TRY_MAP(store.upsert_ingest_batch(batch.cursors, batch.sessions, batch.events, batch.scores),
             [](const core_store::StoreError& e) { return IngestError::store(e); });
  return s;
}

}  // namespace core_ingest::engine
