// Reading OpenCode's own SQLite database: a safe read-only open and the list
// of public messages of one OpenCode session. The database belongs to
// OpenCode, which may write to it while we read; nothing here writes to it.
//
// A connection is used by one thread; each caller opens its own.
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
  bool is_user = false;  // type "user"; false for "assistant"
  std::string text;      // public text, never empty
  bool finished = false;  // data `$.finish` is "stop"
};

// Opens the database at `path` read-only: its folder resolved through
// symbolic links, the file itself not a link, never created; 100 ms busy
// time-out. A path without folder or file name, or an unresolvable folder,
// fails with an invalid-path error (SQLITE_CANTOPEN) naming the path.
db::sqlite::Result<db::sqlite::Connection> open(std::string_view path);

// Public messages of a top-level, unarchived session with `seq` below
// `before_seq`, newest first, at most `limit` (negative: all); only the
// message `message_id` when given. User text is the message's own text,
// assistant text its public text parts joined by line feeds in part order.
// Fails with the database's error (missing tables, busy, malformed file).
db::sqlite::Result<std::vector<OpenCodeMessage>> messages(db::sqlite::Connection& conn, std::string_view session_id,
                                                          int64_t before_seq, int64_t limit,
                                                          std::optional<std::string_view> message_id);

}  // namespace core_store::opencode
