/*
 * Reads stored events back as EventCore values: a page of one session, a single event by id, or
 * the task results found in child sessions. The queries share one column list, which
 * event_from_row decodes by position. The Store methods take a cached statement, bind it, step it
 * and reset it once the rows are copied out; the two that return lists do their stepping through
 * collect.
 */
#include "core_store/db/events.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core_model/unicode.hpp"
#include "core_model/try.hpp"
#include "db/rows.hpp"

namespace core_store::db {

namespace ct = core_model::types;

namespace {

struct KindAlias {
  std::string_view text;
  ct::EventKind kind;
};
// Two spellings may share a kind: "user" and "user_message" both give user.
constexpr std::array<KindAlias, 7> kKindAliases{{
    {"user", ct::EventKind::user},
    {"user_message", ct::EventKind::user},
    {"assistant", ct::EventKind::assistant},
    {"agent_text", ct::EventKind::assistant},
    {"tool_call", ct::EventKind::tool_call},
    {"tool_result", ct::EventKind::tool_result},
    {"error", ct::EventKind::error},
}};

// Expects a statement that is already bound and leaves the reset to the caller. The first failing
// step or row discards the events gathered so far and returns its error.
StoreResult<std::vector<ct::EventCore>> collect(sqlite::Statement& st) {
  std::vector<ct::EventCore> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    QM_ASSIGN_OR_RETURN(auto ev, event_from_row(st));
    out.push_back(std::move(ev));
  }
  return out;
}

// `text` with LIKE's wildcards and the escape character itself escaped by '\'.
std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // For example, "a_50%" becomes "a\_50\%", so both characters match literally.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The inner join leaves out events that have no session row. Within equal dotted_order values, seq
// decides the order.
const std::string kPageSql = fmt::format(
    "SELECT {} FROM events_core e JOIN sessions s ON s.session_id = e.session_id "
    "WHERE e.session_id = ?1 ORDER BY e.dotted_order ASC, e.seq ASC LIMIT ?2 OFFSET ?3",
    kEventColumns);
// The C++ literal '\\' reaches SQLite as one backslash, the same character like_escape puts in.
const std::string kPrefixPageSql = fmt::format(
    "SELECT {} FROM events_core e JOIN sessions s ON s.session_id = e.session_id "
    "WHERE e.session_id = ?1 AND e.dotted_order LIKE ?2 ESCAPE '\\' "
    "ORDER BY e.dotted_order ASC, e.seq ASC LIMIT ?3 OFFSET ?4",
    kEventColumns);
const std::string kOneSql = fmt::format(
    "SELECT {} FROM events_core e JOIN sessions s ON s.session_id = e.session_id WHERE e.event_id = ?1",
    kEventColumns);
// Here s is the child session, and both time bounds are inclusive. The GLOB needs a digit right
// after the dash: "task-7" and "task-7b" match, "task-x" does not.
const std::string kChildSql = fmt::format(
    "SELECT {} FROM sessions s JOIN events_core e ON s.session_id=e.session_id "
    "WHERE s.parent_session_id=?1 AND s.directory=?2 AND s.agent_id=?3 AND s.turn_count=0 "
    "AND e.kind='tool_result' AND e.tool_name GLOB 'task-[0-9]*' AND e.ts_ms>=?4 AND e.ts_ms<=?5 "
    "ORDER BY e.ts_ms,e.event_id",
    kEventColumns);

}  // namespace

// Text that matches no alias becomes system instead of an error.
ct::EventKind event_kind_from_stored(std::string_view text) {
  for (const auto& a : kKindAliases) {
    if (a.text == text) return a.kind;
  }
  return ct::EventKind::system;
}

// The indexes follow the order of kEventColumns, so a change to that list must be made here too.
// Reader errors are checked once, after the last column and before any converted value is used.
StoreResult<ct::EventCore> event_from_row(const sqlite::Statement& row) {
  rows::Reader r(row, "events_core");
  ct::EventCore e;
  std::string kind;
  int64_t is_error = 0;
  int64_t offset = 0;
  int64_t len = 0;
  r.text(0, e.event_id);
  r.text(1, e.session_id);
  r.text(2, e.agent_id);
  r.text(3, e.dotted_order);
  r.i64(4, e.seq);
  r.i64(5, e.ts_ms);
  r.text(6, kind);
  r.opt_text(7, e.tool_name);
  r.i64(8, is_error);
  r.text(9, e.short_summary);
  r.text(10, e.pointer.source_path);
  r.i64(11, offset);
  r.i64(12, len);
  r.opt_text(13, e.pointer.external_ref);
  r.opt_text(14, e.user_origin);
  if (r.error()) return std::unexpected(*r.error());
  e.kind = event_kind_from_stored(kind);
  e.is_error = is_error != 0;
  e.pointer.byte_offset = static_cast<uint64_t>(offset);
  // Keeps the low 32 bits: a stored 4294967301 would come out as 5.
  e.pointer.byte_len = static_cast<uint32_t>(static_cast<uint64_t>(len) & 0xffffffffu);
  return e;
}

}  // namespace core_store::db

namespace core_store {

namespace ct = core_model::types;

StoreResult<std::vector<ct::EventCore>> Store::get_session_events(std::string_view session_id,
                                                                  std::optional<std::string_view> prefix,
                                                                  uint64_t limit, uint64_t offset) {
  // SQLite takes signed values: beyond INT64_MAX a cast would wrap negative,
  // which SQLite reads as "no offset" (the first page). No table holds that
  // many rows, so the largest signed value is the same page (empty).
  constexpr uint64_t kTop = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A limit of 0 means the default page of 300 events.
  const int64_t lim = static_cast<int64_t>(std::min(limit == 0 ? 300 : limit, kTop));
  const int64_t off = static_cast<int64_t>(std::min(offset, kTop));
  // The two queries number their parameters differently, so the binding below must branch on the
  // same condition.
  QM_ASSIGN_OR_RETURN(auto st, conn_.cached(prefix ? db::kPrefixPageSql : db::kPageSql));
  db::sqlite::Result<void> b;
  if (prefix) b = st->bind_all(session_id, db::like_escape(*prefix) + "%", lim, off);
  else b = st->bind_all(session_id, lim, off);
  if (!b) return std::unexpected(StoreError(b.error()));
  // The result is held, not returned at once, so the statement is reset even when collecting
  // failed.
  auto out = db::collect(*st);
  st->reset();
  return out;
}

StoreResult<std::optional<ct::EventCore>> Store::get_event(std::string_view event_id) {
  QM_ASSIGN_OR_RETURN(auto st, conn_.cached(db::kOneSql));
  QM_TRY(st->bind_all(event_id));
  // One step is enough because event_id is unique; no row gives an empty optional, not an error.
  QM_ASSIGN_OR_RETURN(auto row, st->step());
  std::optional<ct::EventCore> out;
  if (row) {
    QM_ASSIGN_OR_RETURN(auto ev, db::event_from_row(*st));
    out = std::move(ev);
  }
  st->reset();
  return out;
}

StoreResult<std::vector<ct::EventCore>> Store::child_review_results(const ct::SessionRecord& session) {
  // Without a usable directory there is nothing to match children on, so the result is empty and
  // no query runs.
  if (!session.directory || core_model::unicode::trim(*session.directory).empty()) return std::vector<ct::EventCore>{};
  QM_ASSIGN_OR_RETURN(auto st, conn_.cached(db::kChildSql));
  QM_TRY(st->bind_all(session.session_id, *session.directory, session.agent_id, session.started_at_ms,
                     session.ended_at_ms));
  auto out = db::collect(*st);
  st->reset();
  return out;
}

}  // namespace core_store
