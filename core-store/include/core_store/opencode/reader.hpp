// Reading OpenCode's own SQLite database: a safe read-only open and the list
// of public messages of one OpenCode session. The database belongs to
// OpenCode, which may write to it while we read; nothing here writes to it.
//
// A connection is used by one thread; each caller opens its own.
//
// Two layouts are read. The session_v2 layout keeps messages in
// `session_message` (with their own `seq`) and parts in `session_part`. The
// layout of OpenCode 1.19 and its neighbours keeps them in `session`,
// `message` and `part`, with the role, finish and part type inside the JSON
// `data`, user prompts in text parts, and no sequence column: there a
// message's `seq` is its 1-based position in its session ordered by
// (`time_created`, `id`), counted over every message row of the session so it
// does not move when other rows are filtered out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_store/db/sqlite.hpp"

namespace core_store::opencode {

// One public message of an OpenCode session.
struct OpenCodeMessage {
  std::string id;
  int64_t seq = 0;
  int64_t time_created = 0;
  bool is_user = false;  // type (role) "user"; false for "assistant"
  std::string text;      // public text, never empty
  bool finished = false;  // data `$.finish` is "stop"
};

// Which set of tables the database holds.
enum class Schema {
  session_v2,    // session_v2, session_message, session_part
  message_part,  // session, message, part (OpenCode 1.19)
};

// session_v2 when that table exists; otherwise message_part when `session`,
// `message` and `part` all exist; otherwise session_v2, so that the queries
// fail with the missing-table error. Fails with the database's error (busy,
// not a database).
db::sqlite::Result<Schema> detect_schema(db::sqlite::Connection& conn);

// Opens the database at `path` read-only: its folder resolved through
// symbolic links, the file itself not a link, never created; 100 ms busy
// time-out. A path without folder or file name, or an unresolvable folder,
// fails with an invalid-path error (SQLITE_CANTOPEN) naming the path. The
// database, and its rollback journal, write-ahead log and shared-memory
// file where they exist, must be regular files: anything else (a FIFO
// would leave the open waiting for a writer) fails with SQLITE_CANTOPEN
// "not a regular file: <path>".
db::sqlite::Result<db::sqlite::Connection> open(std::string_view path);

// Lets `messages` find a session's rows in time proportional to the
// session on a database whose message table has no index leading with
// `session_id`, or whose part table has none leading with `message_id`
// (older OpenCode versions, or indexes gone): the keys are copied with their
// rowids into indexed temporary tables of this connection, never into the
// database. Does nothing where the indexes are there. Call it inside the
// read transaction the reads use, so keys and rows come from one snapshot;
// the copies end with it. Best effort: where a copy cannot be made, the
// reads go on without it.
void index_session_reads(db::sqlite::Connection& conn);

// The key copies of index_session_reads this connection holds, for queries
// of their own: temp.qm_message_keys(r, k) holds each message's rowid and
// session id, temp.qm_part_keys(r, k) each part's rowid and message id,
// both indexed on k. Fails with the database's error.
struct KeyCopies {
  bool messages = false;
  bool parts = false;
};
db::sqlite::Result<KeyCopies> key_copies(db::sqlite::Connection& conn);

// Public messages of a top-level, unarchived session with `seq` below
// `before_seq`, newest first, at most `limit` (negative: all); only the
// message `message_id` when given. In the session_v2 layout user text is the
// message's own text and assistant text its public text parts joined by line
// feeds in `ordinal` order; in the message_part layout both come from the
// public text parts, joined in part `id` order (OpenCode's own order).
// Finds the rows through the key copies of index_session_reads where the
// connection holds them. Fails with the database's error (missing tables,
// busy, malformed file).
db::sqlite::Result<std::vector<OpenCodeMessage>> messages(db::sqlite::Connection& conn, std::string_view session_id,
                                                          int64_t before_seq, int64_t limit,
                                                          std::optional<std::string_view> message_id);

}  // namespace core_store::opencode
