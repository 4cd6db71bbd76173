#include "core_ingest/live/opencode.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "core_ingest/live/merge.hpp"
#include "core_model/saturating.hpp"
#include "core_model/unicode.hpp"
#include "core_store/opencode/reader.hpp"

namespace core_ingest::live {

namespace sql = core_store::db::sqlite;
namespace unicode = core_model::unicode;

namespace {

constexpr std::string_view LIVE_SESSIONS_SQL =
    "SELECT id, title, directory, time_busy, time_idle, idle_outcome, time_updated FROM session_v2 "
    "WHERE time_archived IS NULL AND parent_id IS NULL AND time_updated >= ?1";

sql::Error type_error(const char* column) {
  return sql::Error{SQLITE_MISMATCH, std::string("unexpected value in session_v2.") + column};
}

// An integer column, NULL reading as 0 unless the column must be present.
sql::Result<int64_t> int_column(const sql::Statement& st, int col, const char* name, bool required) {
  const int type = st.column_type(col);
  if (type == SQLITE_NULL && !required) return 0;
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(name));
  return st.column_int64(col);
}

sql::Result<std::string_view> text_column(const sql::Statement& st, int col, const char* name, bool required) {
  const int type = st.column_type(col);
  if (type == SQLITE_NULL && !required) return std::string_view();
  if (type != SQLITE_TEXT) return std::unexpected(type_error(name));
  return st.column_text(col);
}

}  // namespace

std::expected<std::vector<std::pair<int64_t, Observation>>, core_store::StoreError> opencode_live_sessions(
    std::string_view db_path, int64_t now_ms) {
  auto conn = core_store::opencode::open(db_path);
  if (!conn) return std::unexpected(core_store::StoreError(conn.error()));
  auto st = conn->prepare(LIVE_SESSIONS_SQL);
  if (!st) return std::unexpected(core_store::StoreError(st.error()));
  if (auto b = st->bind(1, core_model::sat_sub(now_ms, LIVE_WINDOW_MS)); !b)
    return std::unexpected(core_store::StoreError(b.error()));
  std::vector<std::pair<int64_t, Observation>> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(core_store::StoreError(row.error()));
    if (!*row) break;
    auto id = text_column(*st, 0, "id", true);
    auto title = text_column(*st, 1, "title", false);
    auto dir = text_column(*st, 2, "directory", true);
    auto busy = int_column(*st, 3, "time_busy", false);
    auto idle = int_column(*st, 4, "time_idle", false);
    auto outcome = text_column(*st, 5, "idle_outcome", false);
    auto updated = int_column(*st, 6, "time_updated", true);
    for (const sql::Error* e : {id ? nullptr : &id.error(), title ? nullptr : &title.error(),
                                   dir ? nullptr : &dir.error(), busy ? nullptr : &busy.error(),
                                   idle ? nullptr : &idle.error(), outcome ? nullptr : &outcome.error(),
                                   updated ? nullptr : &updated.error()})
      if (e) return std::unexpected(core_store::StoreError(*e));
    // OpenCode's texts reach JSON answers: invalid UTF-8 is replaced.
    Observation o = Observation::make(SourceKind::opencode, unicode::to_valid_utf8(*id));
    o.title = clean_text(unicode::to_valid_utf8(*title));
    o.set_directory(unicode::to_valid_utf8(*dir));
    if (*busy > *idle) {
      o.turn_started_ms = *busy;
      o.set_status(ObservationStatus::working, std::max(*busy, *updated), "正在处理任务");
    } else if (*idle > 0) {
      if (*outcome == "succeeded") o.set_status(ObservationStatus::done, *idle, "已结束");
      else if (*outcome == "failed" || *outcome == "interrupted" || *outcome == "cancelled")
        o.set_status(ObservationStatus::attention, *idle, "没有完成");
      else o.set_status(ObservationStatus::idle, *idle, "没有明确结果");
    }
    out.emplace_back(*updated, std::move(o));
  }
  st->reset();
  return out;
}

}  // namespace core_ingest::live
