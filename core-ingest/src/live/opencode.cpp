#include "core_ingest/live/opencode.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "core_ingest/live/merge.hpp"
#include "core_model/saturating.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/opencode/reader.hpp"
#include "live/opencode_rows.hpp"

namespace core_ingest::live {

namespace sql = core_store::db::sqlite;
namespace unicode = core_model::unicode;

namespace {

constexpr std::string_view LIVE_SESSIONS_SQL =
    "SELECT id, title, directory, time_busy, time_idle, idle_outcome, time_updated FROM session_v2 "
    "WHERE time_archived IS NULL AND parent_id IS NULL AND time_updated >= ?1";

// OpenCode 1.19's layout. Per session: its latest message (OpenCode's own
// order, time_created then id), that message's role, whether it was
// completed, its latest part (parts sort by id) when that is a tool call,
// and when the user last wrote. Every json_extract is behind json_valid.
//
// Without OpenCode's indexes each of those lookups would read a whole table
// per session; there the rows are found through the key copies of
// core_store::opencode::index_session_reads (their own comparison kept
// beside the lookup), a session's latest message by its rowid.
#define QM_MEMBER(doc, path) "(CASE WHEN json_valid(" doc ") THEN json_extract(" doc ", '" path "') END)"
#define QM_ANY_ROW(alias, key) ""
#define QM_SESSION_ROW(alias, key) alias ".rowid IN (SELECT r FROM temp.qm_message_keys WHERE k = " key ") AND "
#define QM_MESSAGE_ROW(alias, key) alias ".rowid IN (SELECT r FROM temp.qm_part_keys WHERE k = " key ") AND "
#define QM_LEGACY_LIVE_SQL(of_session, of_message, last)                                                      \
  "WITH s AS (SELECT id, title, directory, time_updated, (SELECT m." last " FROM message m WHERE "            \
  of_session("m", "session.id") "m.session_id = session.id "                                                  \
  "ORDER BY m.time_created DESC, m.id DESC LIMIT 1) AS last_key FROM session "                               \
  "WHERE time_archived IS NULL AND parent_id IS NULL AND time_updated >= ?1) "                                \
  "SELECT s.id, s.title, s.directory, s.time_updated, m.time_updated, " QM_MEMBER("m.data", "$.role") ", "   \
  "(CASE WHEN json_valid(m.data) THEN json_type(m.data, '$.time.completed') END) IN ('integer', 'real'), "   \
  "(SELECT p.time_updated FROM part p WHERE " of_message("p", "m.id") "p.message_id = m.id "                 \
  "ORDER BY p.id DESC LIMIT 1), "                                                                             \
  "(SELECT CASE WHEN " QM_MEMBER("p.data", "$.type") " = 'tool' THEN " QM_MEMBER("p.data", "$.state.status") \
  " END FROM part p WHERE " of_message("p", "m.id") "p.message_id = m.id ORDER BY p.id DESC LIMIT 1), "      \
  "(SELECT max(u.time_created) FROM message u WHERE " of_session("u", "s.id") "u.session_id = s.id AND "      \
  QM_MEMBER("u.data", "$.role") " = 'user') "                                                                 \
  "FROM s LEFT JOIN message m ON m." last " = s.last_key"
// By which key copies exist: none, messages', parts', both.
constexpr std::string_view LEGACY_LIVE_SESSIONS_SQL[2][2] = {
    {QM_LEGACY_LIVE_SQL(QM_ANY_ROW, QM_ANY_ROW, "id"), QM_LEGACY_LIVE_SQL(QM_ANY_ROW, QM_MESSAGE_ROW, "id")},
    {QM_LEGACY_LIVE_SQL(QM_SESSION_ROW, QM_ANY_ROW, "rowid"),
     QM_LEGACY_LIVE_SQL(QM_SESSION_ROW, QM_MESSAGE_ROW, "rowid")}};
#undef QM_LEGACY_LIVE_SQL
#undef QM_MESSAGE_ROW
#undef QM_SESSION_ROW
#undef QM_ANY_ROW
#undef QM_MEMBER

constexpr std::string_view ANY_LIVE_SESSION_SQL =
    "SELECT EXISTS (SELECT 1 FROM session WHERE time_archived IS NULL AND parent_id IS NULL AND time_updated >= ?1)";

sql::Error type_error(std::string_view table, const char* column) {
  return sql::Error{SQLITE_MISMATCH, "unexpected value in " + std::string(table) + "." + column};
}

// An integer column, NULL reading as 0 unless the column must be present.
sql::Result<int64_t> int_column(const sql::Statement& st, int col, std::string_view table, const char* name,
                                bool required) {
  const int type = st.column_type(col);
  if (type == SQLITE_NULL && !required) return 0;
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(table, name));
  return st.column_int64(col);
}

sql::Result<std::string_view> text_column(const sql::Statement& st, int col, std::string_view table,
                                          const char* name, bool required) {
  const int type = st.column_type(col);
  if (type == SQLITE_NULL && !required) return std::string_view();
  if (type != SQLITE_TEXT) return std::unexpected(type_error(table, name));
  return st.column_text(col);
}

// A value OpenCode keeps inside its JSON: anything but an integer reads as 0.
int64_t lenient_int(const sql::Statement& st, int col) {
  return st.column_type(col) == SQLITE_INTEGER ? st.column_int64(col) : 0;
}

std::string_view lenient_text(const sql::Statement& st, int col) {
  return st.column_type(col) == SQLITE_TEXT ? st.column_text(col) : std::string_view();
}

// The columns every layout starts with: id, title, directory.
sql::Result<Observation> session_observation(const sql::Statement& st, std::string_view table) {
  auto id = text_column(st, 0, table, "id", true);
  if (!id) return std::unexpected(id.error());
  auto title = text_column(st, 1, table, "title", false);
  if (!title) return std::unexpected(title.error());
  auto dir = text_column(st, 2, table, "directory", true);
  if (!dir) return std::unexpected(dir.error());
  // OpenCode's texts reach JSON answers: invalid UTF-8 is replaced.
  Observation o = Observation::make(SourceKind::opencode, unicode::to_valid_utf8(*id));
  o.title = clean_text(unicode::to_valid_utf8(*title));
  o.set_directory(unicode::to_valid_utf8(*dir));
  return o;
}

// One session_v2 row: id, title, directory, time_busy, time_idle,
// idle_outcome, time_updated.
sql::Result<std::pair<int64_t, Observation>> v2_row(const sql::Statement& st) {
  constexpr std::string_view table = "session_v2";
  auto o = session_observation(st, table);
  if (!o) return std::unexpected(o.error());
  auto busy = int_column(st, 3, table, "time_busy", false);
  auto idle = int_column(st, 4, table, "time_idle", false);
  auto outcome = text_column(st, 5, table, "idle_outcome", false);
  auto updated = int_column(st, 6, table, "time_updated", true);
  for (const sql::Error* e : {busy ? nullptr : &busy.error(), idle ? nullptr : &idle.error(),
                              outcome ? nullptr : &outcome.error(), updated ? nullptr : &updated.error()})
    if (e) return std::unexpected(*e);
  if (*busy > *idle) {
    o->turn_started_ms = *busy;
    o->set_status(ObservationStatus::working, std::max(*busy, *updated), "正在处理任务");
  } else if (*idle > 0) {
    if (*outcome == "succeeded") o->set_status(ObservationStatus::done, *idle, "已结束");
    else if (*outcome == "failed" || *outcome == "interrupted" || *outcome == "cancelled")
      o->set_status(ObservationStatus::attention, *idle, "没有完成");
    else o->set_status(ObservationStatus::idle, *idle, "没有明确结果");
  }
  return std::pair<int64_t, Observation>(*updated, std::move(*o));
}

// One row of the message/part layout: id, title, directory, time_updated,
// then the latest message's time_updated, role and completion, its latest
// part's time_updated and tool status, and the last user message's time.
sql::Result<std::pair<int64_t, Observation>> legacy_row(const sql::Statement& st) {
  constexpr std::string_view table = "session";
  auto o = session_observation(st, table);
  if (!o) return std::unexpected(o.error());
  auto updated = int_column(st, 3, table, "time_updated", true);
  if (!updated) return std::unexpected(updated.error());
  const bool has_message = st.column_type(4) != SQLITE_NULL;
  const int64_t message_at = lenient_int(st, 4);
  const std::string_view role = lenient_text(st, 5);
  const bool completed = lenient_int(st, 6) != 0;
  const int64_t part_at = lenient_int(st, 7);
  const std::string_view tool = lenient_text(st, 8);
  const int64_t asked_at = lenient_int(st, 9);
  const bool answering = role == "assistant" && (!completed || tool == "pending" || tool == "running");
  if (has_message && (role == "user" || answering)) {
    o->turn_started_ms = asked_at;
    o->set_status(ObservationStatus::working, std::max({asked_at, *updated, message_at, part_at}), "正在处理任务");
  } else if (has_message && role == "assistant") {
    o->set_status(ObservationStatus::idle, std::max(message_at, part_at), "没有明确结果");
  }
  return std::pair<int64_t, Observation>(*updated, std::move(*o));
}

}  // namespace

namespace detail {

sql::Result<std::vector<std::pair<int64_t, Observation>>> opencode_live_rows(sql::Connection& conn, int64_t now_ms) {
  // session_v2 first; the older tables only where it is missing, as the
  // message reader tells them apart.
  QM_ASSIGN_OR_RETURN(const auto schema, core_store::opencode::detect_schema(conn));
  const bool legacy = schema == core_store::opencode::Schema::message_part;
  const int64_t since = core_model::sat_sub(now_ms, LIVE_WINDOW_MS);
  // One snapshot for the key copies and the read; the copies end with it.
  QM_ASSIGN_OR_RETURN(auto txn, sql::Transaction::begin(conn));
  std::string_view query = LIVE_SESSIONS_SQL;
  if (legacy) {
    QM_ASSIGN_OR_RETURN(auto any, conn.prepare(ANY_LIVE_SESSION_SQL));
    QM_TRY(any.bind(1, since));
    QM_ASSIGN_OR_RETURN(const bool row, any.step());
    const bool some_live = row && any.column_int64(0) != 0;
    any.reset();
    // The copies cost a pass over both tables: only where a session is live.
    if (some_live) core_store::opencode::index_session_reads(conn);
    QM_ASSIGN_OR_RETURN(const auto keys, core_store::opencode::key_copies(conn));
    query = LEGACY_LIVE_SESSIONS_SQL[keys.messages][keys.parts];
  }
  QM_ASSIGN_OR_RETURN(auto st, conn.prepare(query));
  QM_TRY(st.bind(1, since));
  std::vector<std::pair<int64_t, Observation>> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QM_ASSIGN_OR_RETURN(auto item, legacy ? legacy_row(st) : v2_row(st));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace detail

std::expected<std::vector<std::pair<int64_t, Observation>>, core_store::StoreError> opencode_live_sessions(
    std::string_view db_path, int64_t now_ms) {
  auto conn = core_store::opencode::open(db_path);
  if (!conn) return std::unexpected(core_store::StoreError(conn.error()));
  auto rows = detail::opencode_live_rows(*conn, now_ms);
  if (!rows) return std::unexpected(core_store::StoreError(rows.error()));
  return std::move(*rows);
}

}  // namespace core_ingest::live
