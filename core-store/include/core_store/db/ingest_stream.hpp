// The ingest write as a stream: an ingest run hands over each session's
// events as soon as a parser has them, and the rest of the run's rows
// (cursors, sessions with their full-text rows, scores) at the end, all in
// one transaction. The rows stored are those `Store::upsert_ingest_batch`
// stores for the same lists; only the order in which they are written differs.
//
// `ingest_session_texts` is pure and runs on any thread, so parser workers
// build the texts of their sessions. An `IngestStream` borrows one `Store`
// and is used by one thread at a time (it may move between threads).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_model/types.hpp"
#include "core_store/db/store.hpp"

namespace core_store::db {

// The texts a session's rows need besides its record.
struct IngestSessionTexts {
  std::string reasons;                // triage_reasons_json
  std::optional<std::string> digest;  // digest_json
  std::string tokens;                 // full-text token text
};

// The texts of `session`, as the batch write builds them.
IngestSessionTexts ingest_session_texts(const core_model::types::SessionRecord& session);

class IngestStream {
 public:
  explicit IngestStream(Store& store);
  IngestStream(const IngestStream&) = delete;
  IngestStream& operator=(const IngestStream&) = delete;
  // Rolls back whatever was written when `finish` did not commit.
  ~IngestStream();

  // Replaces every stored event of `session_id` with `events` (all of that
  // session). The first call begins the transaction, waiting for the write
  // lock as `Store::upsert_ingest_batch` does. The session's row must come
  // with `finish`.
  StoreResult<void> replace_events(const std::string& session_id, std::vector<core_model::types::EventCore>&& events);

  // The events written since the last call, for the caller to free where
  // it likes (freeing millions of small texts is no work for the writer).
  std::vector<core_model::types::EventCore> take_written();

  // Whether session rows go in as they come (`put_session`): only when the
  // store held no session when the stream began, where a row has nothing
  // stored to merge with. Otherwise the rows must come with `finish`.
  StoreResult<bool> takes_sessions();
  // Writes `session` with its texts and scores; only when `takes_sessions`.
  // Rows are written a couple of thousand at a time, and before `finish`. A session
  // put again replaces everything its earlier put wrote, as if that had
  // never been.
  StoreResult<void> put_session(core_model::types::SessionRecord&& session, IngestSessionTexts&& texts,
                                std::vector<core_model::types::ScoreRecord>&& scores);

  // Writes the rest as `Store::upsert_ingest_batch` would (`texts[i]` are the
  // texts of `sessions[i]`; `events` are events not streamed) and commits.
  // Writes nothing when nothing was streamed and there is no cursor and no
  // session. On any error nothing of the run is stored.
  StoreResult<void> finish(const std::vector<core_model::types::IngestCursor>& cursors,
                           const std::vector<core_model::types::SessionRecord>& sessions,
                           const std::vector<IngestSessionTexts>& texts,
                           const std::vector<core_model::types::EventCore>& events,
                           const std::vector<core_model::types::ScoreRecord>& scores);

 private:
  struct State;
  StoreResult<void> start();
  // Writes the waiting events: all, or as many as fill whole multi-row statements.
  StoreResult<void> flush(bool all);
  // Writes the waiting session rows.
  StoreResult<void> flush_sessions();

  Store* store_;
  std::unique_ptr<State> st_;
};

}  // namespace core_store::db
