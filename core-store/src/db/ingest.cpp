// The ingest batch write and the reads that start an ingest run.
#include <optional>
#include <algorithm>
#include <span>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>

#include "core_model/tokenize.hpp"
#include "core_model/try.hpp"
#include "core_store/db/digest.hpp"
#include "core_store/db/store.hpp"
#include "core_store/db/ingest_stream.hpp"
#include "db/batch_threads.hpp"

namespace core_store {

namespace ct = core_model::types;

namespace {

constexpr const char* kCursorUpsert =
    "INSERT INTO ingest_cursors(source_path, agent_id, inode, byte_offset, last_rowid, mtime_ns, updated_at_ms) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(source_path) DO UPDATE SET agent_id = excluded.agent_id, "
    "inode = excluded.inode, byte_offset = excluded.byte_offset, last_rowid = excluded.last_rowid, "
    "mtime_ns = excluded.mtime_ns, updated_at_ms = excluded.updated_at_ms";

// A stored verdict survives a re-ingest when a human set it (unless marked
// ongoing), or when a human or the AI judge set it and the session has not
// grown since. SET expressions all see the row as stored before the update.
#define QM_PROTECTED                                                                              \
  "((sessions.verdict_source = 'human' AND sessions.verdict_label != 'ongoing') OR "              \
  "(sessions.verdict_source IN ('human', 'llm') AND sessions.event_count = excluded.event_count))"

constexpr const char* kSessionUpsert =
    "INSERT INTO sessions(session_id, agent_id, source_path, directory, started_at_ms, ended_at_ms, event_count, "
    "turn_count, error_count, user_correction_count, is_subagent, triage_score, triage_bucket, "
    "triage_reasons_json, cluster_id, clean_goal, outcome, digest_json, updated_at_ms, session_kind, "
    "real_input_tokens, real_output_tokens, real_cache_tokens, token_source, active_duration_secs, "
    "user_interrupt_count, agent_error_count, tool_error_count, verdict_label, verdict_source, "
    "verdict_confidence, derive_version, queued_count, auto_kind, parent_session_id) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
    "?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35) "
    "ON CONFLICT(session_id) DO UPDATE SET "
    "source_path = excluded.source_path, "
    "directory = COALESCE(excluded.directory, sessions.directory), "
    "started_at_ms = CASE WHEN excluded.started_at_ms > 0 THEN excluded.started_at_ms ELSE sessions.started_at_ms END, "
    "ended_at_ms = CASE WHEN excluded.ended_at_ms > 0 THEN excluded.ended_at_ms ELSE sessions.ended_at_ms END, "
    "event_count = excluded.event_count, turn_count = excluded.turn_count, error_count = excluded.error_count, "
    "user_correction_count = excluded.user_correction_count, is_subagent = excluded.is_subagent, "
    "triage_score = excluded.triage_score, triage_bucket = excluded.triage_bucket, "
    "triage_reasons_json = excluded.triage_reasons_json, "
    "cluster_id = COALESCE(excluded.cluster_id, sessions.cluster_id), clean_goal = excluded.clean_goal, "
    "outcome = CASE WHEN " QM_PROTECTED " THEN sessions.outcome ELSE excluded.outcome END, "
    "digest_json = excluded.digest_json, updated_at_ms = excluded.updated_at_ms, "
    "session_kind = excluded.session_kind, real_input_tokens = excluded.real_input_tokens, "
    "real_output_tokens = excluded.real_output_tokens, real_cache_tokens = excluded.real_cache_tokens, "
    "token_source = excluded.token_source, active_duration_secs = excluded.active_duration_secs, "
    "user_interrupt_count = excluded.user_interrupt_count, agent_error_count = excluded.agent_error_count, "
    "tool_error_count = excluded.tool_error_count, "
    "verdict_label = CASE WHEN " QM_PROTECTED " THEN sessions.verdict_label ELSE excluded.verdict_label END, "
    "verdict_source = CASE WHEN " QM_PROTECTED " THEN sessions.verdict_source ELSE excluded.verdict_source END, "
    "verdict_confidence = CASE WHEN " QM_PROTECTED
    " THEN sessions.verdict_confidence ELSE excluded.verdict_confidence END, "
    "derive_version = excluded.derive_version, queued_count = excluded.queued_count, "
    "auto_kind = excluded.auto_kind, "
    "parent_session_id = COALESCE(excluded.parent_session_id, sessions.parent_session_id)";

constexpr const char* kFtsScan = "SELECT rowid, session_id FROM sessions_fts";
constexpr const char* kFtsDelete = "DELETE FROM sessions_fts WHERE rowid = ?1";
constexpr const char* kFtsInsert = "INSERT INTO sessions_fts(session_id, tokens) VALUES(?1, ?2)";
constexpr const char* kEventsDelete = "DELETE FROM events_core WHERE session_id = ?1";

constexpr const char* kEventUpsert =
    "INSERT INTO events_core(event_id, session_id, agent_id, dotted_order, seq, ts_ms, kind, tool_name, is_error, "
    "short_summary, source_path, byte_offset, byte_len, external_ref, user_origin) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
    "ON CONFLICT(event_id) DO UPDATE SET dotted_order = excluded.dotted_order, seq = excluded.seq, "
    "ts_ms = excluded.ts_ms, kind = excluded.kind, tool_name = excluded.tool_name, is_error = excluded.is_error, "
    "short_summary = excluded.short_summary, source_path = excluded.source_path, "
    "byte_offset = excluded.byte_offset, byte_len = excluded.byte_len, external_ref = excluded.external_ref, "
    "user_origin = excluded.user_origin";

constexpr const char* kScoreInsert =
    "INSERT OR REPLACE INTO scores(id, target_type, target_id, source, name, value, label, note, created_at_ms) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The searchable text of a session: its goal, then the digest's summary and
// each error signal and fix.
std::string fts_source(const ct::SessionRecord& s) {
  std::string text = s.clean_goal;
  if (s.digest) {
    text += ' ';
    text += s.digest->summary;
    for (const auto& e : s.digest->errors_and_fixes) {
      text += ' ';
      text += e.error_signal;
      text += ' ';
      text += e.fix_action;
    }
  }
  return text;
}

std::optional<std::string_view> user_origin_of(const ct::EventCore& e) {
  if (e.kind != ct::EventKind::user) return std::nullopt;
  if (e.user_origin) return std::string_view(*e.user_origin);
  if (e.tool_name && *e.tool_name == "queued") return std::string_view("queued");
  return std::string_view("typed");
}

constexpr std::size_t kEventChunk = 256;

// Values of one event, bound from parameter `base` + 1 on.
db::sqlite::Result<void> bind_event(db::sqlite::Statement& st, int base, const ct::EventCore& e) {
  db::sqlite::Result<void> r;
  int i = base;
  // The records outlive the statement's execution, so texts are bound
  // without a copy.
  auto b = [&](const auto& v) {
    if (r) r = st.bind_static(++i, v);
  };
  b(e.event_id);
  b(e.session_id);
  b(e.agent_id);
  b(e.dotted_order);
  b(e.seq);
  b(e.ts_ms);
  b(ct::to_string(e.kind));
  b(e.tool_name);
  b(static_cast<int64_t>(e.is_error ? 1 : 0));
  b(e.short_summary);
  b(e.pointer.source_path);
  b(static_cast<int64_t>(e.pointer.byte_offset));
  b(static_cast<int64_t>(e.pointer.byte_len));
  b(e.pointer.external_ref);
  b(user_origin_of(e));
  return r;
}

// The event upsert with `kEventChunk` rows of values.
const std::string& event_chunk_sql() {
  static const std::string sql = [] {
    const std::string head = kEventUpsert;
    const auto values = head.find("VALUES(");
    const auto conflict = head.find(" ON CONFLICT");
    std::string out = head.substr(0, values);
    out += "VALUES";
    for (std::size_t r = 0; r < kEventChunk; ++r) {
      out += r ? ", (" : "(";
      for (int c = 0; c < 15; ++c) {
        if (c) out += ", ";
        out += '?';  // anonymous parameters number themselves in order
      }
      out += ")";
    }
    return out + head.substr(conflict);
  }();
  return sql;
}

// Binds one session's 35 values in column order.
db::sqlite::Result<void> bind_session(db::sqlite::Statement& st, const ct::SessionRecord& s,
                                      const std::string& reasons, const std::optional<std::string>& digest) {
  st.reset();
  return st.bind_all(s.session_id, s.agent_id, s.source_path, s.directory, s.started_at_ms, s.ended_at_ms,
                     s.event_count, s.turn_count, s.error_count, s.user_correction_count,
                     static_cast<int64_t>(s.is_subagent ? 1 : 0), s.triage_score, ct::to_string(s.triage_bucket),
                     reasons, s.cluster_id, s.clean_goal, ct::to_string(s.outcome), digest, s.updated_at_ms,
                     s.session_kind, s.real_input_tokens, s.real_output_tokens, s.real_cache_tokens, s.token_source,
                     s.active_duration_secs, s.user_interrupt_count, s.agent_error_count, s.tool_error_count,
                     s.verdict_label, s.verdict_source, s.verdict_confidence, static_cast<int64_t>(s.derive_version),
                     s.queued_count, s.auto_kind, s.parent_session_id);
}

using SessionTexts = db::IngestSessionTexts;

// Segmenting the full-text sources is most of the per-session work and needs
// nothing from the database, so a large batch builds every session's texts on
// a few threads before it takes the write lock. Each session is still
// segmented exactly once.
StoreResult<std::vector<SessionTexts>> session_texts(const std::vector<ct::SessionRecord>& sessions) {
  std::vector<SessionTexts> out(sessions.size());
  QM_TRY(db::run_batch_threads(sessions.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      out[i] = db::ingest_session_texts(sessions[i]);
    }
  }));
  return out;
}

// Whether every event's session is in the batch or already stored. Run inside
// the batch's transaction, so the answer holds for the whole write.
db::sqlite::Result<bool> event_sessions_known(db::sqlite::Connection& conn, const std::vector<ct::SessionRecord>& sessions,
                                              const std::vector<ct::EventCore>& events) {
  std::unordered_set<std::string_view> known;
  for (const auto& s : sessions) known.insert(s.session_id);
  std::optional<db::sqlite::Statement> lookup;
  const std::string* last = nullptr;
  for (const auto& e : events) {
    if (last && *last == e.session_id) continue;  // events come grouped by session
    last = &e.session_id;
    if (known.contains(e.session_id)) continue;
    if (!lookup) {
      QM_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT 1 FROM sessions WHERE session_id = ?1"));
      lookup.emplace(std::move(st));
    }
    lookup->reset();
    QM_TRY(lookup->bind(1, e.session_id));
    QM_ASSIGN_OR_RETURN(auto row, lookup->step());
    if (!row) return false;
    known.insert(e.session_id);
  }
  return true;
}

// Switches the connection's foreign keys back on when the batch ends, after
// its transaction (the switch does nothing inside one).
struct ForeignKeysBack {
  db::sqlite::Connection* conn = nullptr;
  ~ForeignKeysBack() {
    if (conn) (void)conn->exec("PRAGMA foreign_keys = ON");
  }
};


}  // namespace

StoreResult<void> db::run_batch_threads(std::size_t count,
                                        const std::function<void(std::size_t, std::size_t)>& work) {
  constexpr std::size_t kStep = 16;
  std::atomic<std::size_t> next{0};
  std::mutex failed_mu;
  std::optional<std::string> failed;  // the first exception's text
  auto run = [&]() noexcept {
    try {
      for (;;) {
        const std::size_t from = next.fetch_add(kStep);
        if (from >= count) return;
        work(from, std::min(from + kStep, count));
      }
    } catch (...) {
      next.store(count);  // no new items anywhere
      std::string what = "unknown exception";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      std::lock_guard lock(failed_mu);
      if (!failed) failed = std::move(what);
    }
  };
  std::vector<std::thread> helpers;
  if (count >= 8 * kStep) {
    const unsigned helpers_wanted = std::clamp(std::thread::hardware_concurrency(), 1u, 8u) - 1;
    for (unsigned k = 0; k < helpers_wanted; ++k) {
      try {
        helpers.emplace_back(run);
      } catch (...) {
        break;  // no thread to spare: the calling thread does the rest
      }
    }
  }
  run();
  for (auto& h : helpers) h.join();
  if (failed) return std::unexpected(StoreError::invalid("preparing the batch failed: " + *failed));
  return {};
}

namespace {

// The connection's busy time-out, read back from SQLite.
StoreResult<int> busy_timeout_of(db::sqlite::Connection& conn) {
  QM_ASSIGN_OR_RETURN(auto st, conn.prepare("PRAGMA busy_timeout"));
  QM_ASSIGN_OR_RETURN(const bool row, st.step());
  return row ? static_cast<int>(st.column_int64(0)) : 0;
}

// The batch's write transaction, begun once the write lock is free or
// `Store::kIngestWaitMs` have passed; the connection's own time-out is back
// in force afterwards.
StoreResult<db::sqlite::Transaction> begin_batch(db::sqlite::Connection& conn) {
  QM_ASSIGN_OR_RETURN(const int own, busy_timeout_of(conn));
  sqlite3_busy_timeout(conn.handle(), std::max(own, Store::kIngestWaitMs));
  auto tx = db::sqlite::Transaction::begin(conn, "BEGIN IMMEDIATE");
  sqlite3_busy_timeout(conn.handle(), own);
  if (tx) return std::move(*tx);
  if ((tx.error().code & 0xff) == SQLITE_BUSY)
    return std::unexpected(StoreError::sqlite(
        fmt::format("数据库一直被其他程序写入，等待 {} 秒后仍未轮到本次导入，本次没有写入任何内容",
                    std::max(own, Store::kIngestWaitMs) / 1000),
        tx.error().code));
  return std::unexpected(StoreError(tx.error()));
}

}  // namespace

namespace {

// The seven statements of a batch write, each compiled once per connection.
struct BatchStatements {
  std::vector<db::sqlite::CachedStatement> st;
  db::sqlite::Statement& cursor_up() { return *st[0]; }
  db::sqlite::Statement& session_up() { return *st[1]; }
  db::sqlite::Statement& fts_del() { return *st[2]; }
  db::sqlite::Statement& fts_ins() { return *st[3]; }
  db::sqlite::Statement& events_del() { return *st[4]; }
  db::sqlite::Statement& event_up() { return *st[5]; }
  db::sqlite::Statement& score_ins() { return *st[6]; }
};

StoreResult<BatchStatements> batch_statements(db::sqlite::Connection& conn) {
  BatchStatements b;
  b.st.reserve(7);
  for (const char* sql : {kCursorUpsert, kSessionUpsert, kFtsDelete, kFtsInsert, kEventsDelete, kEventUpsert,
                          kScoreInsert}) {
    QM_ASSIGN_OR_RETURN(auto s, conn.cached(sql));
    b.st.push_back(std::move(s));
  }
  return b;
}

// The connection set up for a batch: a page cache large enough for a whole
// run, and the events' foreign key off when `events` (checked once per
// session inside the transaction instead). Outside the transaction.
StoreResult<void> prepare_connection(db::sqlite::Connection& conn, bool events, ForeignKeysBack& fk_back) {
  // A large run touches many pages; a bigger page cache keeps them from
  // spilling into the log mid-transaction (the cache is a limit, not an
  // allocation, so later small work on this handle pays nothing).
  QM_TRY(conn.exec("PRAGMA cache_size = -65536"));
  // The events' foreign key costs a look-up in `sessions` per row. The check
  // is switched off for the batch (the switch only works outside a
  // transaction) and made once per session inside the batch's transaction
  // instead, so it sees what the batch writes over.
  if (!events) return {};
  bool fk_on = false;
  {
    QM_ASSIGN_OR_RETURN(auto st, conn.prepare("PRAGMA foreign_keys"));
    QM_ASSIGN_OR_RETURN(const bool row, st.step());
    fk_on = row && st.column_int64(0) != 0;
  }
  if (fk_on) {
    QM_TRY(conn.exec("PRAGMA foreign_keys = OFF"));
    fk_back.conn = &conn;
  }
  return {};
}

StoreResult<void> write_cursors(BatchStatements& b, const std::vector<ct::IngestCursor>& cursors) {
  for (const auto& c : cursors) {
    QM_TRY(b.cursor_up().run(c.source_path, c.agent_id, static_cast<int64_t>(c.inode),
                             static_cast<int64_t>(c.byte_offset), c.last_rowid, c.mtime_ns, c.updated_at_ms));
  }
  return {};
}

StoreResult<void> write_sessions(db::sqlite::Connection& conn, BatchStatements& b,
                                 const std::vector<ct::SessionRecord>& sessions,
                                 const std::vector<SessionTexts>& texts) {
  if (sessions.empty()) return {};
  // The full-text table has no index on session_id, so a delete by id would
  // scan it once per session; find the batch's rows in one scan instead.
  std::unordered_map<std::string, std::vector<int64_t>> fts_rows;
  for (const auto& s : sessions) fts_rows.try_emplace(s.session_id);
  {
    QM_ASSIGN_OR_RETURN(auto scan, conn.prepare(kFtsScan));
    for (;;) {
      QM_ASSIGN_OR_RETURN(auto row, scan.step());
      if (!row) break;
      auto it = fts_rows.find(std::string(scan.column_text(1)));
      if (it != fts_rows.end()) it->second.push_back(scan.column_int64(0));
    }
  }
  for (std::size_t k = 0; k < sessions.size(); ++k) {
    const auto& s = sessions[k];
    const SessionTexts& t = texts[k];
    QM_TRY(bind_session(b.session_up(), s, t.reasons, t.digest));
    QM_TRY(b.session_up().exec());

    auto& mine = fts_rows[s.session_id];
    for (int64_t rowid : mine) QM_TRY(b.fts_del().run(rowid));
    mine.clear();
    if (!t.tokens.empty()) {
      QM_TRY(b.fts_ins().run(s.session_id, t.tokens));
      mine.push_back(conn.last_insert_rowid());
    }
  }
  return {};
}

// Events go in as multi-row statements: one statement (and one statement
// journal) per chunk instead of per event. Rows of one statement are
// upserted in order, so a repeated id within a chunk behaves as it would
// row by row.
StoreResult<void> insert_events(db::sqlite::Connection& conn, BatchStatements& b,
                                std::span<const ct::EventCore> events) {
  std::size_t i = 0;
  if (events.size() >= kEventChunk) {
    QM_ASSIGN_OR_RETURN(auto chunk, conn.cached(event_chunk_sql()));
    auto& st_chunk = *chunk;
    for (; i + kEventChunk <= events.size(); i += kEventChunk) {
      st_chunk.reset();
      for (std::size_t k = 0; k < kEventChunk; ++k)
        QM_TRY(bind_event(st_chunk, static_cast<int>(k * 15), events[i + k]));
      QM_TRY(st_chunk.exec());
    }
  }
  auto& event_up = b.event_up();
  for (; i < events.size(); ++i) {
    event_up.reset();
    QM_TRY(bind_event(event_up, 0, events[i]));
    QM_TRY(event_up.exec());
  }
  return {};
}

StoreResult<void> write_scores(BatchStatements& b, const std::vector<ct::ScoreRecord>& scores) {
  for (const auto& sc : scores) {
    QM_TRY(b.score_ins().run(sc.id, sc.target_type, sc.target_id, ct::to_string(sc.source), sc.name, sc.value,
                             sc.label, sc.note, sc.created_at_ms));
  }
  return {};
}

// Sessions whose stored events are replaced: every session `events` carry,
// and every one of `sessions` that reports none; none of `skip`.
std::vector<const std::string*> sessions_to_replace(const std::vector<ct::SessionRecord>& sessions,
                                                    const std::vector<ct::EventCore>& events,
                                                    const std::unordered_set<std::string>* skip) {
  std::vector<const std::string*> replace;
  std::unordered_set<std::string_view> seen;
  auto add = [&](const std::string& id) {
    if (skip && skip->contains(id)) return;
    if (seen.insert(id).second) replace.push_back(&id);
  };
  const std::string* last = nullptr;
  for (const auto& e : events) {
    if (last && *last == e.session_id) continue;  // events come grouped by session
    last = &e.session_id;
    add(e.session_id);
  }
  for (const auto& s : sessions) {
    if (s.event_count == 0) add(s.session_id);
  }
  return replace;
}

}  // namespace

StoreResult<void> Store::upsert_ingest_batch(const std::vector<ct::IngestCursor>& cursors,
                                             const std::vector<ct::SessionRecord>& sessions,
                                             const std::vector<ct::EventCore>& events,
                                             const std::vector<ct::ScoreRecord>& scores) {
  ForeignKeysBack fk_back;
  QM_TRY(prepare_connection(conn_, !events.empty(), fk_back));
  QM_ASSIGN_OR_RETURN(const std::vector<SessionTexts> texts, session_texts(sessions));
  // Immediate: the write lock is taken before the check reads, so nothing
  // changes between the check and the rows it vouches for.
  QM_ASSIGN_OR_RETURN(auto tx, begin_batch(conn_));
  if (fk_back.conn) {
    QM_ASSIGN_OR_RETURN(const bool known, event_sessions_known(conn_, sessions, events));
    // The error the engine itself gives for such a row.
    if (!known) return std::unexpected(StoreError::sqlite("FOREIGN KEY constraint failed", SQLITE_CONSTRAINT_FOREIGNKEY));
  }
  QM_ASSIGN_OR_RETURN(auto b, batch_statements(conn_));
  QM_TRY(write_cursors(b, cursors));
  QM_TRY(write_sessions(conn_, b, sessions, texts));
  for (const std::string* id : sessions_to_replace(sessions, events, nullptr)) QM_TRY(b.events_del().run(*id));
  QM_TRY(insert_events(conn_, b, events));
  QM_TRY(write_scores(b, scores));
  QM_TRY(tx.commit());
  return {};
}

// ---- the streamed write ------------------------------------------------------

db::IngestSessionTexts db::ingest_session_texts(const ct::SessionRecord& s) {
  IngestSessionTexts t;
  t.reasons = db::write_triage_reasons(s.triage_reasons);
  if (s.digest) t.digest = db::write_session_digest(*s.digest);
  t.tokens = core_model::tokenize::tokenize_for_fts(fts_source(s));
  return t;
}

struct db::IngestStream::State {
  ForeignKeysBack fk_back;
  std::optional<db::sqlite::Transaction> tx;
  std::optional<BatchStatements> statements;
  std::unordered_set<std::string> replaced;  // sessions whose events were streamed
  std::vector<ct::EventCore> pending;        // streamed events not yet written
  std::vector<ct::EventCore> written;        // written, not yet taken
  // Secondary indexes of tables that were empty when the stream began:
  // dropped, and built again from the finished table before the commit.
  std::vector<std::string> deferred_indexes;
  bool events_were_empty = false;
  // Session rows go in as they come only into a store without sessions,
  // search rows or scores: nothing stored to merge with or to find.
  bool puts_sessions = false;
  // What each put session wrote besides its row, to undo a put made again.
  struct Put {
    int64_t fts_rowid = 0;  // 0: none
    std::vector<std::pair<std::string, std::string>> scores;  // id, target
  };
  std::unordered_map<std::string, Put> put;
  // Put sessions not yet written: written together, their pages stay in
  // the cache between rows instead of being pushed out by the events.
  struct Waiting {
    ct::SessionRecord session;
    IngestSessionTexts texts;
    std::vector<ct::ScoreRecord> scores;
  };
  std::vector<Waiting> waiting;
};

namespace {

// Drops the secondary indexes of `table` when it holds no row, adding their
// definitions to `deferred`; true when the table was empty. Filling a table
// and then building each index by one sort is much cheaper than keeping
// every index in step row by row.
StoreResult<bool> defer_indexes_if_empty(db::sqlite::Connection& conn, const char* probe_sql, const char* table,
                                         std::vector<std::string>& deferred) {
  {
    QM_ASSIGN_OR_RETURN(auto probe, conn.prepare(probe_sql));
    QM_ASSIGN_OR_RETURN(const bool any, probe.step());
    if (any) return false;
  }
  std::vector<std::pair<std::string, std::string>> found;
  {
    QM_ASSIGN_OR_RETURN(auto list, conn.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND "
                                                "tbl_name = ?1 AND sql IS NOT NULL ORDER BY rowid"));
    QM_TRY(list.bind(1, std::string_view(table)));
    for (;;) {
      QM_ASSIGN_OR_RETURN(const bool row, list.step());
      if (!row) break;
      found.emplace_back(std::string(list.column_text(0)), std::string(list.column_text(1)));
    }
  }
  for (const auto& [name, sql] : found) {
    // The names are our own schema's, never user text.
    QM_TRY(conn.exec(("DROP INDEX \"" + name + "\"").c_str()));
    deferred.push_back(sql);
  }
  return true;
}

}  // namespace


db::IngestStream::IngestStream(Store& store) : store_(&store) {}
db::IngestStream::~IngestStream() = default;

StoreResult<void> db::IngestStream::start() {
  if (st_) return {};
  auto st = std::make_unique<State>();
  auto& conn = store_->connection();
  QM_TRY(prepare_connection(conn, true, st->fk_back));
  QM_ASSIGN_OR_RETURN(auto tx, begin_batch(conn));
  st->tx.emplace(std::move(tx));
  QM_ASSIGN_OR_RETURN(st->events_were_empty,
                      defer_indexes_if_empty(conn, "SELECT 1 FROM events_core LIMIT 1", "events_core",
                                             st->deferred_indexes));
  QM_ASSIGN_OR_RETURN(const bool sessions_were_empty,
                      defer_indexes_if_empty(conn, "SELECT 1 FROM sessions LIMIT 1", "sessions", st->deferred_indexes));
  if (sessions_were_empty) {
    QM_ASSIGN_OR_RETURN(
        auto probe, conn.prepare("SELECT EXISTS(SELECT 1 FROM sessions_fts) OR EXISTS(SELECT 1 FROM scores)"));
    QM_ASSIGN_OR_RETURN(const bool row, probe.step());
    st->puts_sessions = row && probe.column_int64(0) == 0;
  }
  QM_ASSIGN_OR_RETURN(auto b, batch_statements(conn));
  st->statements.emplace(std::move(b));
  st_ = std::move(st);
  return {};
}

StoreResult<void> db::IngestStream::flush(bool all) {
  auto& pending = st_->pending;
  const std::size_t n = all ? pending.size() : pending.size() / kEventChunk * kEventChunk;
  if (n == 0) return {};
  QM_TRY(insert_events(store_->connection(), *st_->statements, std::span<const ct::EventCore>(pending.data(), n)));
  const auto end = pending.begin() + static_cast<std::ptrdiff_t>(n);
  st_->written.insert(st_->written.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(end));
  pending.erase(pending.begin(), end);
  return {};
}

std::vector<ct::EventCore> db::IngestStream::take_written() {
  if (!st_) return {};
  return std::exchange(st_->written, {});
}

StoreResult<void> db::IngestStream::replace_events(const std::string& session_id, std::vector<ct::EventCore>&& events) {
  QM_TRY(start());
  auto& b = *st_->statements;
  // A session streamed again may still have events waiting: they go in
  // before the delete, as they would have been written before it.
  const bool again = !st_->replaced.insert(session_id).second;
  if (again) QM_TRY(flush(true));
  // Into an empty table only a session streamed before has events to delete.
  if (again || !st_->events_were_empty) QM_TRY(b.events_del().run(session_id));
  auto& pending = st_->pending;
  if (pending.empty()) {
    pending = std::move(events);
  } else {
    pending.insert(pending.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  }
  // Full multi-row statements as soon as there are enough events for them.
  if (pending.size() >= 8 * kEventChunk) QM_TRY(flush(false));
  return {};
}

StoreResult<bool> db::IngestStream::takes_sessions() {
  QM_TRY(start());
  return st_->puts_sessions;
}

StoreResult<void> db::IngestStream::put_session(ct::SessionRecord&& session, IngestSessionTexts&& texts,
                                                std::vector<ct::ScoreRecord>&& scores) {
  constexpr std::size_t kBurst = 2048;
  QM_TRY(start());
  if (!st_->puts_sessions) return std::unexpected(StoreError::invalid("session rows are not taken by this stream"));
  st_->waiting.push_back({std::move(session), std::move(texts), std::move(scores)});
  if (st_->waiting.size() >= kBurst) QM_TRY(flush_sessions());
  return {};
}

StoreResult<void> db::IngestStream::flush_sessions() {
  auto& conn = store_->connection();
  auto& b = *st_->statements;
  for (const auto& [session, texts, scores] : st_->waiting) {
    auto [it, fresh] = st_->put.try_emplace(session.session_id);
    State::Put& put = it->second;
    if (!fresh) {
      QM_ASSIGN_OR_RETURN(auto del, conn.cached("DELETE FROM sessions WHERE session_id = ?1"));
      QM_TRY(del->run(session.session_id));
      if (put.fts_rowid != 0) QM_TRY(b.fts_del().run(put.fts_rowid));
      QM_ASSIGN_OR_RETURN(auto del_score, conn.cached("DELETE FROM scores WHERE id = ?1 AND target_id = ?2"));
      for (const auto& [id, target] : put.scores) QM_TRY(del_score->run(id, target));
      put = {};
    }
    QM_TRY(bind_session(b.session_up(), session, texts.reasons, texts.digest));
    QM_TRY(b.session_up().exec());
    if (!texts.tokens.empty()) {
      QM_TRY(b.fts_ins().run(session.session_id, texts.tokens));
      put.fts_rowid = conn.last_insert_rowid();
    }
    QM_TRY(write_scores(b, scores));
    for (const auto& sc : scores) put.scores.emplace_back(sc.id, sc.target_id);
  }
  st_->waiting.clear();
  return {};
}

StoreResult<void> db::IngestStream::finish(const std::vector<ct::IngestCursor>& cursors,
                                           const std::vector<ct::SessionRecord>& sessions,
                                           const std::vector<IngestSessionTexts>& texts,
                                           const std::vector<ct::EventCore>& events,
                                           const std::vector<ct::ScoreRecord>& scores) {
  if (!st_ && cursors.empty() && sessions.empty()) return {};
  QM_TRY(start());
  QM_TRY(flush(true));
  QM_TRY(flush_sessions());
  auto& conn = store_->connection();
  auto& b = *st_->statements;
  if (st_->fk_back.conn) {
    // Streamed events name their sessions too: check them with the rest.
    std::vector<ct::EventCore> probes;
    probes.reserve(st_->replaced.size());
    for (const auto& id : st_->replaced) {
      ct::EventCore e;
      e.session_id = id;
      probes.push_back(std::move(e));
    }
    QM_ASSIGN_OR_RETURN(bool known, event_sessions_known(conn, sessions, probes));
    if (known) {
      QM_ASSIGN_OR_RETURN(known, event_sessions_known(conn, sessions, events));
    }
    if (!known) return std::unexpected(StoreError::sqlite("FOREIGN KEY constraint failed", SQLITE_CONSTRAINT_FOREIGNKEY));
  }
  QM_TRY(write_cursors(b, cursors));
  QM_TRY(write_sessions(conn, b, sessions, texts));
  // Into an empty table nothing but the streamed sessions has events yet.
  if (!st_->events_were_empty) {
    for (const std::string* id : sessions_to_replace(sessions, events, &st_->replaced))
      QM_TRY(b.events_del().run(*id));
  }
  QM_TRY(insert_events(conn, b, events));
  QM_TRY(write_scores(b, scores));
  st_->statements.reset();
  for (const auto& sql : st_->deferred_indexes) QM_TRY(conn.exec(sql.c_str()));
  QM_TRY(st_->tx->commit());
  st_.reset();
  return {};
}

StoreResult<std::unordered_map<std::string, ct::IngestCursor>> Store::load_all_cursors() {
  QM_ASSIGN_OR_RETURN(
      auto st,
      conn_.prepare(
          "SELECT source_path, agent_id, inode, byte_offset, last_rowid, mtime_ns, updated_at_ms FROM ingest_cursors"));
  std::unordered_map<std::string, ct::IngestCursor> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    for (int i = 2; i <= 6; ++i) {
      if (st.column_type(i) != SQLITE_INTEGER)
        return std::unexpected(StoreError::sqlite("invalid column " + std::to_string(i) +
                                                      " of ingest_cursors: expected integer",
                                                  SQLITE_MISMATCH));
    }
    ct::IngestCursor c;
    c.source_path = st.column_text(0);
    c.agent_id = st.column_text(1);
    c.inode = static_cast<uint64_t>(st.column_int64(2));
    c.byte_offset = static_cast<uint64_t>(st.column_int64(3));
    c.last_rowid = st.column_int64(4);
    c.mtime_ns = st.column_int64(5);
    c.updated_at_ms = st.column_int64(6);
    std::string key = c.source_path;
    out.insert_or_assign(std::move(key), std::move(c));
  }
  return out;
}

StoreResult<std::unordered_set<std::string>> Store::list_stale_session_paths(int32_t version) {
  QM_ASSIGN_OR_RETURN(auto st, conn_.prepare("SELECT DISTINCT source_path FROM sessions WHERE derive_version < ?1"));
  QM_TRY(st.bind(1, static_cast<int64_t>(version)));
  std::unordered_set<std::string> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    out.emplace(st.column_text(0));
  }
  return out;
}

StoreResult<int64_t> Store::count_stale_bridge_sessions(int32_t version) {
  QM_ASSIGN_OR_RETURN(
      auto st,
      conn_.prepare("SELECT count(*) FROM sessions WHERE agent_id IN ('cursor', 'opencode') AND derive_version < ?1"));
  QM_TRY(st.bind(1, static_cast<int64_t>(version)));
  QM_ASSIGN_OR_RETURN(auto row, st.step());
  return row ? st.column_int64(0) : 0;
}

}  // namespace core_store
