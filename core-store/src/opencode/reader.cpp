#include "core_store/opencode/reader.hpp"

#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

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

// Where a message or part query finds its rows when the key copies of
// index_session_reads exist: by rowid, through the copy's index.
#define QM_BY_MESSAGE_KEY(alias) alias "rowid IN (SELECT r FROM temp.qm_message_keys WHERE k = ?1) AND "
#define QM_BY_PART_KEY "p.rowid IN (SELECT r FROM temp.qm_part_keys WHERE k = ?1) AND "

#define QM_MESSAGES_SQL(locate)                                                                       \
  "SELECT m.id, m.seq, m.time_created, m.type, "                                                      \
  "CASE WHEN m.type = 'user' AND json_valid(m.data) THEN json_extract(m.data, '$.text') END, "        \
  "CASE WHEN json_valid(m.data) AND json_extract(m.data, '$.finish') = 'stop' THEN 1 ELSE 0 END "     \
  "FROM session_message m JOIN session_v2 s ON s.id = m.session_id "                                  \
  "WHERE " locate "s.id = ?1 AND s.parent_id IS NULL AND s.time_archived IS NULL AND m.seq < ?2 "     \
  "AND (?3 IS NULL OR m.id = ?3) AND m.type IN ('user', 'assistant') AND json_valid(m.data) "         \
  "AND " QM_UNSET("m.data", "synthetic") " AND " QM_UNSET("m.data", "ignored") " "                    \
  "AND (m.type != 'user' OR (CASE WHEN json_valid(m.data) THEN json_type(m.data, '$.text') END) = 'text') " \
  "ORDER BY m.seq DESC"
constexpr const char* kMessagesSql = QM_MESSAGES_SQL("");
constexpr const char* kKeyedMessagesSql = QM_MESSAGES_SQL(QM_BY_MESSAGE_KEY("m."));

// Public text parts of one message; joined in ascending `ordinal` here
// because this SQLite has no ORDER BY inside group_concat.
#define QM_PARTS_SQL(locate)                                                                          \
  "SELECT json_extract(p.data, '$.text') FROM session_part p "                                        \
  "WHERE " locate "p.message_id = ?1 AND p.session_id = ?2 AND p.type = 'text' AND json_valid(p.data) " \
  "AND (CASE WHEN json_valid(p.data) THEN json_type(p.data, '$.text') END) = 'text' "                 \
  "AND " QM_UNSET("p.data", "synthetic") " AND " QM_UNSET("p.data", "ignored") " "                    \
  "ORDER BY p.ordinal ASC"
constexpr const char* kPartsSql = QM_PARTS_SQL("");
constexpr const char* kKeyedPartsSql = QM_PARTS_SQL(QM_BY_PART_KEY);

// The same rows from OpenCode 1.19's tables. Role, finish and part type live
// in the JSON; `seq` is the position in (time_created, id) order over every
// message of the session, OpenCode's own order (it has an index on it), so a
// message keeps its number when later rows arrive. The text column stays
// NULL: user prompts are text parts there, read like assistant text.
#define QM_MEMBER(doc, member) "(CASE WHEN json_valid(" doc ") THEN json_extract(" doc ", '$." member "') END)"

#define QM_MESSAGE_PART_MESSAGES_SQL(locate)                                                          \
  "WITH m AS (SELECT id, time_created, data, ROW_NUMBER() OVER (ORDER BY time_created, id) AS seq "    \
  "FROM message WHERE " locate "session_id = ?1 AND EXISTS (SELECT 1 FROM session s "                 \
  "WHERE s.id = ?1 AND s.parent_id IS NULL AND s.time_archived IS NULL)) "                            \
  "SELECT m.id, m.seq, m.time_created, " QM_MEMBER("m.data", "role") ", NULL, "                       \
  "CASE WHEN " QM_MEMBER("m.data", "finish") " = 'stop' THEN 1 ELSE 0 END "                           \
  "FROM m WHERE m.seq < ?2 AND (?3 IS NULL OR m.id = ?3) AND json_valid(m.data) "                     \
  "AND " QM_MEMBER("m.data", "role") " IN ('user', 'assistant') "                                     \
  "AND " QM_UNSET("m.data", "synthetic") " AND " QM_UNSET("m.data", "ignored") " "                    \
  "ORDER BY m.seq DESC"
constexpr const char* kMessagePartMessagesSql = QM_MESSAGE_PART_MESSAGES_SQL("");
constexpr const char* kKeyedMessagePartMessagesSql = QM_MESSAGE_PART_MESSAGES_SQL(QM_BY_MESSAGE_KEY(""));

// Part ids sort in creation order; OpenCode lists parts by them.
#define QM_MESSAGE_PART_PARTS_SQL(locate)                                                             \
  "SELECT " QM_MEMBER("p.data", "text") " FROM part p "                                               \
  "WHERE " locate "p.message_id = ?1 AND p.session_id = ?2 AND json_valid(p.data) "                   \
  "AND " QM_MEMBER("p.data", "type") " = 'text' "                                                     \
  "AND (CASE WHEN json_valid(p.data) THEN json_type(p.data, '$.text') END) = 'text' "                 \
  "AND " QM_UNSET("p.data", "synthetic") " AND " QM_UNSET("p.data", "ignored") " "                    \
  "ORDER BY p.id ASC"
constexpr const char* kMessagePartPartsSql = QM_MESSAGE_PART_PARTS_SQL("");
constexpr const char* kKeyedMessagePartPartsSql = QM_MESSAGE_PART_PARTS_SQL(QM_BY_PART_KEY);

constexpr const char* kTablesSql =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('session_v2', 'session', 'message', 'part')";

// Whether `table` has a full index whose first column is `column`, one
// that finds a key's rows without reading the whole table.
constexpr const char* kLeadingIndexSql =
    "SELECT EXISTS (SELECT 1 FROM pragma_index_list(?1, 'main') l, pragma_index_info(l.name, 'main') i "
    "WHERE l.partial = 0 AND i.seqno = 0 AND i.name = ?2)";

// The key copies this connection holds.
constexpr const char* kKeyCopiesSql =
    "SELECT name FROM sqlite_temp_master WHERE type = 'table' AND name IN ('qm_message_keys', 'qm_part_keys')";

#undef QM_MESSAGE_PART_PARTS_SQL
#undef QM_MESSAGE_PART_MESSAGES_SQL
#undef QM_PARTS_SQL
#undef QM_MESSAGES_SQL
#undef QM_BY_PART_KEY
#undef QM_BY_MESSAGE_KEY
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

// The queries and tables of one layout.
struct Queries {
  const char* messages;
  const char* keyed_messages;  // finding the rows through qm_message_keys
  const char* parts;
  const char* keyed_parts;  // through qm_part_keys
  bool user_text_in_parts;
  const char* message_table;
  const char* part_table;
};

constexpr Queries kSessionV2{kMessagesSql, kKeyedMessagesSql, kPartsSql, kKeyedPartsSql, false,
                             "session_message", "session_part"};
constexpr Queries kMessagePart{kMessagePartMessagesSql, kKeyedMessagePartMessagesSql, kMessagePartPartsSql,
                               kKeyedMessagePartPartsSql, true, "message", "part"};

// The key copies each layout's table gets where it lacks its index. The
// copy's column carries no collation, so the queries keep their own
// comparison beside the lookup.
struct KeyCopy {
  const char* column;  // the key column an index must lead with
  const char* create_session_v2;
  const char* create_message_part;
  const char* drop;
};
constexpr KeyCopy kMessageKeys{
    "session_id",
    "CREATE TEMP TABLE qm_message_keys AS SELECT rowid AS r, session_id AS k FROM main.session_message;"
    "CREATE INDEX temp.qm_message_keys_k ON qm_message_keys(k)",
    "CREATE TEMP TABLE qm_message_keys AS SELECT rowid AS r, session_id AS k FROM main.message;"
    "CREATE INDEX temp.qm_message_keys_k ON qm_message_keys(k)",
    "DROP TABLE IF EXISTS temp.qm_message_keys"};
constexpr KeyCopy kPartKeys{
    "message_id",
    "CREATE TEMP TABLE qm_part_keys AS SELECT rowid AS r, message_id AS k FROM main.session_part;"
    "CREATE INDEX temp.qm_part_keys_k ON qm_part_keys(k)",
    "CREATE TEMP TABLE qm_part_keys AS SELECT rowid AS r, message_id AS k FROM main.part;"
    "CREATE INDEX temp.qm_part_keys_k ON qm_part_keys(k)",
    "DROP TABLE IF EXISTS temp.qm_part_keys"};

Result<bool> has_leading_index(Connection& conn, const char* table, const char* column) {
  QM_ASSIGN_OR_RETURN(auto st, conn.cached(kLeadingIndexSql));
  QM_TRY(st->bind_all(std::string_view(table), std::string_view(column)));
  auto row = st->step();
  const bool found = row && *row && st->column_int64(0) != 0;
  st->reset();
  if (!row) return std::unexpected(row.error());
  return found;
}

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
  QM_ASSIGN_OR_RETURN(auto conn, Connection::open_outside((real / name).string(), kOpenFlags));
  if (int rc = sqlite3_busy_timeout(conn.handle(), 100); rc != SQLITE_OK) {
    return std::unexpected(Error{rc, sqlite3_errstr(rc)});
  }
  return conn;
}

Result<KeyCopies> key_copies(Connection& conn) {
  QM_ASSIGN_OR_RETURN(auto st, conn.cached(kKeyCopiesSql));
  KeyCopies out;
  for (;;) {
    auto row = st->step();
    if (!row) {
      st->reset();
      return std::unexpected(row.error());
    }
    if (!*row) break;
    (st->column_text(0) == "qm_message_keys" ? out.messages : out.parts) = true;
  }
  st->reset();
  return out;
}

void index_session_reads(Connection& conn) {
  auto schema = detect_schema(conn);
  if (!schema) return;
  const bool message_part = *schema == Schema::message_part;
  const Queries& q = message_part ? kMessagePart : kSessionV2;
  auto held = key_copies(conn);
  if (!held) return;
  for (const auto& [copy, table, present] : {std::tuple{&kMessageKeys, q.message_table, held->messages},
                                             std::tuple{&kPartKeys, q.part_table, held->parts}}) {
    if (present) continue;
    auto indexed = has_leading_index(conn, table, copy->column);
    if (!indexed || *indexed) continue;
    // A table without rowids, say, keeps the plain reads; so does a copy
    // left without its index.
    if (!conn.exec(message_part ? copy->create_message_part : copy->create_session_v2)) (void)conn.exec(copy->drop);
  }
}

Result<std::vector<OpenCodeMessage>> messages(Connection& conn, std::string_view session_id, int64_t before_seq,
                                              int64_t limit, std::optional<std::string_view> message_id) {
  std::vector<OpenCodeMessage> out;
  if (limit == 0) return out;
  QM_ASSIGN_OR_RETURN(auto schema, detect_schema(conn));
  const Queries& q = schema == Schema::message_part ? kMessagePart : kSessionV2;
  QM_ASSIGN_OR_RETURN(const auto keys, key_copies(conn));
  const char* parts_sql = keys.parts ? q.keyed_parts : q.parts;
  QM_ASSIGN_OR_RETURN(auto st, conn.cached(keys.messages ? q.keyed_messages : q.messages));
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
      auto t = parts_text(conn, parts_sql, m.id, session_id);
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
