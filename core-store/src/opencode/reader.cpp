#include "core_store/opencode/reader.hpp"

#include <filesystem>
#include <system_error>

#include <sqlite3.h>

#include "core_model/unicode.hpp"
#include "core_model/try.hpp"

namespace core_store::opencode {

namespace fs = std::filesystem;
using db::sqlite::Connection;
using db::sqlite::Error;
using db::sqlite::Result;

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

Error invalid_path(std::string_view path) { return Error{SQLITE_CANTOPEN, "invalid path: " + std::string(path)}; }

// A JSON flag member counts as unset when absent, null, false or 0. Every
// json_extract is behind json_valid: outside data may hold malformed JSON,
// and json_extract raises an error on it.
#define QM_UNSET(doc, member) \
  "IFNULL(CASE WHEN json_valid(" doc ") THEN json_extract(" doc ", '$." member "') END, 0) = 0"

constexpr const char* kMessagesSql =
    "SELECT m.id, m.seq, m.time_created, m.type, "
    "CASE WHEN m.type = 'user' AND json_valid(m.data) THEN json_extract(m.data, '$.text') END, "
    "CASE WHEN json_valid(m.data) AND json_extract(m.data, '$.finish') = 'stop' THEN 1 ELSE 0 END "
    "FROM session_message m JOIN session_v2 s ON s.id = m.session_id "
    "WHERE s.id = ?1 AND s.parent_id IS NULL AND s.time_archived IS NULL AND m.seq < ?2 "
    "AND (?3 IS NULL OR m.id = ?3) AND m.type IN ('user', 'assistant') AND json_valid(m.data) "
    "AND " QM_UNSET("m.data", "synthetic") " AND " QM_UNSET("m.data", "ignored") " "
    "AND (m.type != 'user' OR (CASE WHEN json_valid(m.data) THEN json_type(m.data, '$.text') END) = 'text') "
    "ORDER BY m.seq DESC";

// Public text parts of one message; joined in ascending `ordinal` here
// because this SQLite has no ORDER BY inside group_concat.
constexpr const char* kPartsSql =
    "SELECT json_extract(p.data, '$.text') FROM session_part p "
    "WHERE p.message_id = ?1 AND p.session_id = ?2 AND p.type = 'text' AND json_valid(p.data) "
    "AND (CASE WHEN json_valid(p.data) THEN json_type(p.data, '$.text') END) = 'text' "
    "AND " QM_UNSET("p.data", "synthetic") " AND " QM_UNSET("p.data", "ignored") " "
    "ORDER BY p.ordinal ASC";

// The same rows from OpenCode 1.19's tables. Role, finish and part type live
// in the JSON; `seq` is the position in (time_created, id) order over every
// message of the session, OpenCode's own order (it has an index on it), so a
// message keeps its number when later rows arrive. The text column stays
// NULL: user prompts are text parts there, read like assistant text.
#define QM_MEMBER(doc, member) "(CASE WHEN json_valid(" doc ") THEN json_extract(" doc ", '$." member "') END)"

constexpr const char* kMessagePartMessagesSql =
    "WITH m AS (SELECT id, time_created, data, ROW_NUMBER() OVER (ORDER BY time_created, id) AS seq "
    "FROM message WHERE session_id = ?1 AND EXISTS (SELECT 1 FROM session s "
    "WHERE s.id = ?1 AND s.parent_id IS NULL AND s.time_archived IS NULL)) "
    "SELECT m.id, m.seq, m.time_created, " QM_MEMBER("m.data", "role") ", NULL, "
    "CASE WHEN " QM_MEMBER("m.data", "finish") " = 'stop' THEN 1 ELSE 0 END "
    "FROM m WHERE m.seq < ?2 AND (?3 IS NULL OR m.id = ?3) AND json_valid(m.data) "
    "AND " QM_MEMBER("m.data", "role") " IN ('user', 'assistant') "
    "AND " QM_UNSET("m.data", "synthetic") " AND " QM_UNSET("m.data", "ignored") " "
    "ORDER BY m.seq DESC";

// Part ids sort in creation order; OpenCode lists parts by them.
constexpr const char* kMessagePartPartsSql =
    "SELECT " QM_MEMBER("p.data", "text") " FROM part p "
    "WHERE p.message_id = ?1 AND p.session_id = ?2 AND json_valid(p.data) "
    "AND " QM_MEMBER("p.data", "type") " = 'text' "
    "AND (CASE WHEN json_valid(p.data) THEN json_type(p.data, '$.text') END) = 'text' "
    "AND " QM_UNSET("p.data", "synthetic") " AND " QM_UNSET("p.data", "ignored") " "
    "ORDER BY p.id ASC";

constexpr const char* kTablesSql =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('session_v2', 'session', 'message', 'part')";

#undef QM_MEMBER
#undef QM_UNSET

Error conversion(int col, const char* want) {
  return Error{SQLITE_MISMATCH, "invalid column type at index " + std::to_string(col) + ": expected " + want};
}

Result<std::string> text_col(const db::sqlite::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return std::unexpected(conversion(col, "text"));
  auto v = st.column_text(col);
  if (!core_model::unicode::is_valid_utf8(v)) return std::unexpected(conversion(col, "UTF-8 text"));
  return std::string(v);
}

Result<int64_t> int_col(const db::sqlite::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) return std::unexpected(conversion(col, "integer"));
  return st.column_int64(col);
}

// The queries of one layout.
struct Queries {
  const char* messages;
  const char* parts;
  bool user_text_in_parts;
};

constexpr Queries kSessionV2{kMessagesSql, kPartsSql, false};
constexpr Queries kMessagePart{kMessagePartMessagesSql, kMessagePartPartsSql, true};

// The joined public text parts of a message; none without parts.
Result<std::optional<std::string>> parts_text(Connection& conn, const char* sql, std::string_view message_id,
                                              std::string_view session_id) {
  QM_ASSIGN_OR_RETURN(auto st, conn.cached(sql));
  QM_TRY(st->bind_all(message_id, session_id));
  std::optional<std::string> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st->step());
    if (!row) break;
    auto t = text_col(*st, 0);
    if (!t) {
      st->reset();
      return std::unexpected(t.error());
    }
    if (out) out->push_back('\n');
    else out.emplace();
    out->append(*t);
  }
  st->reset();
  return out;
}

}  // namespace

Result<Schema> detect_schema(Connection& conn) {
  QM_ASSIGN_OR_RETURN(auto st, conn.cached(kTablesSql));
  bool v2 = false;
  int legacy = 0;
  for (;;) {
    auto row = st->step();
    if (!row) {
      st->reset();
      return std::unexpected(row.error());
    }
    if (!*row) break;
    const auto name = st->column_text(0);
    if (name == "session_v2") v2 = true;
    else ++legacy;
  }
  st->reset();
  return !v2 && legacy == 3 ? Schema::message_part : Schema::session_v2;
}

Result<Connection> open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(invalid_path(path));
  const fs::path p{std::string(path)};
  const fs::path folder = p.parent_path();
  if (folder.empty()) return std::unexpected(invalid_path(path));
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return std::unexpected(invalid_path(path));
  const fs::path name = p.filename();
  if (name.empty()) return std::unexpected(invalid_path(path));
  QM_ASSIGN_OR_RETURN(auto conn, Connection::open((real / name).string(), kOpenFlags));
  if (int rc = sqlite3_busy_timeout(conn.handle(), 100); rc != SQLITE_OK) {
    return std::unexpected(Error{rc, sqlite3_errstr(rc)});
  }
  return conn;
}

Result<std::vector<OpenCodeMessage>> messages(Connection& conn, std::string_view session_id, int64_t before_seq,
                                              int64_t limit, std::optional<std::string_view> message_id) {
  std::vector<OpenCodeMessage> out;
  if (limit == 0) return out;
  QM_ASSIGN_OR_RETURN(auto schema, detect_schema(conn));
  const Queries& q = schema == Schema::message_part ? kMessagePart : kSessionV2;
  QM_ASSIGN_OR_RETURN(auto st, conn.cached(q.messages));
  auto& s = *st;
  Result<void> b = s.bind(1, session_id);
  if (b) b = s.bind(2, before_seq);
  if (b) b = message_id ? s.bind(3, *message_id) : s.bind_null(3);
  if (!b) return std::unexpected(b.error());

  // The statement stays open while parts are read on the same connection;
  // the two are different cached statements.
  Result<std::vector<OpenCodeMessage>> result = std::move(out);
  for (;;) {
    if (limit > 0 && static_cast<int64_t>(result->size()) >= limit) break;
    auto row = s.step();
    if (!row) {
      result = std::unexpected(row.error());
      break;
    }
    if (!*row) break;
    OpenCodeMessage m;
    auto id = text_col(s, 0);
    auto seq = id ? int_col(s, 1) : Result<int64_t>(std::unexpected(id.error()));
    auto created = seq ? int_col(s, 2) : Result<int64_t>(std::unexpected(seq.error()));
    if (!created) {
      result = std::unexpected(created.error());
      break;
    }
    m.id = std::move(*id);
    m.seq = *seq;
    m.time_created = *created;
    m.is_user = s.column_type(3) == SQLITE_TEXT && s.column_text(3) == "user";
    m.finished = s.column_int64(5) != 0;
    std::optional<std::string> text;
    if (m.is_user && !q.user_text_in_parts) {
      if (!s.column_is_null(4)) {
        auto t = text_col(s, 4);
        if (!t) {
          result = std::unexpected(t.error());
          break;
        }
        text = std::move(*t);
      }
    } else {
      auto t = parts_text(conn, q.parts, m.id, session_id);
      if (!t) {
        result = std::unexpected(t.error());
        break;
      }
      text = std::move(*t);
    }
    if (!text || text->empty()) continue;
    m.text = std::move(*text);
    result->push_back(std::move(m));
  }
  s.reset();
  return result;
}

}  // namespace core_store::opencode
