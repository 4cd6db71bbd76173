/*
 * Hands short-lived reminders from one process step to another and records accepted deliveries,
 * both in SQLite. A reminder is stored as JSON in the meta table by offer, and take removes it
 * while reading, so it can be delivered once at most. Acceptances hold one row per session and
 * completion key; accept tries to add it and lookup only reads, and both get their figures from
 * statistics. The reminder functions and lookup open their own connection from a path, while
 * accept works on the store's connection.
 */
#include "core_store/workshop/offers.hpp"

#include "core_model/json.hpp"
#include "core_model/types.hpp"
#include <sqlite3.h>

#include <algorithm>

#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/analytics/helpers.hpp"
#include "core_store/db/sqlite.hpp"
#include "tasks/local_day.hpp"

namespace core_store::workshop {

namespace sql = db::sqlite;
namespace cj = core_model::json;

// Hashing gives both ids a fixed length and keeps colons or odd characters in them out of the key.
// The prefix has to stay in step with the GLOB pattern that offer uses to purge.
std::string offer_key(std::string_view session_id, std::string_view prompt_id) {
  return "workshop:claude:" + core_model::types::sha256_hex(session_id) + ":" +
         core_model::types::sha256_hex(prompt_id);
}

std::expected<std::optional<Reminder>, std::string> take(const std::filesystem::path& db_path,
                                                         std::string_view session_id, std::string_view prompt_id,
                                                         std::optional<int64_t> now_ms) {
  // Without the create flag, a missing database file is an error instead of becoming a new empty
  // database.
  auto conn = sql::Connection::open(db_path.string(), SQLITE_OPEN_READWRITE);
  if (!conn) return std::unexpected(conn.error().message);
  // Waits up to 250 ms for another connection's lock before giving up.
  if (auto r = conn->exec("PRAGMA busy_timeout = 250"); !r) return std::unexpected(r.error().message);
  // One statement reads and deletes: of two takers only one gets the row.
  auto st = conn->prepare("DELETE FROM meta WHERE key = ?1 RETURNING value");
  if (!st) return std::unexpected(st.error().message);
  if (auto b = st->bind(1, offer_key(session_id, prompt_id)); !b) return std::unexpected(b.error().message);
  auto row = st->step();
  if (!row) return std::unexpected(row.error().message);
  // No row means nothing is waiting under this key, perhaps because it was already taken. That is
  // an empty result, not an error.
  if (!*row) return std::optional<Reminder>{};
  // The text is copied because SQLite's column memory is valid only until the next step or reset.
  const std::string value(st->column_text(0));
  // Stepping past the row finishes the statement, which is when the delete commits outside an
  // explicit transaction; a failure to commit shows up here.
  if (auto done = st->step(); !done) return std::unexpected(done.error().message);
  st->reset();

  // The row is already deleted at this point, so a value that fails to parse or has expired is
  // used up as well.
  auto doc = cj::parse_strict(value);
  if (!doc) return std::unexpected(doc.error().message);
  auto request_id = cj::required<std::string>(*doc, "request_id");
  if (!request_id) return std::unexpected(request_id.error().message);
  auto text = cj::required<std::string>(*doc, "text");
  if (!text) return std::unexpected(text.error().message);
  auto expires = cj::required<int64_t>(*doc, "expires");
  if (!expires) return std::unexpected(expires.error().message);
  // The expiry moment itself counts as expired: expires 1000 read at 1000 gives nothing. The purge
  // in offer draws the line at the same place with <=.
  if (now_ms.value_or(core_model::types::now_ms()) >= *expires) return std::optional<Reminder>{};
  return std::optional<Reminder>(Reminder{std::move(*request_id), std::move(*text), *expires});
}

}  // namespace core_store::workshop

namespace core_store::workshop {

namespace {

// Blank is Unicode White_Space only, the store's rule everywhere.
bool blank(std::string_view s) { return core_model::unicode::trim(s).empty(); }

// The pair's first time and the count of acceptances on the local day of `now`.
StoreResult<Acceptance> statistics(sql::Connection& conn, std::string_view session_id,
                                   std::string_view completion_key, int64_t now) {
  const auto today = tasks::detail::local_day_of(now);
  const int64_t from = analytics::local_midnight_ms(today);
  // The range runs from midnight up to but not including the next midnight. Stepping by calendar
  // day instead of adding 24 hours keeps it right when the clocks change.
  const int64_t to = analytics::local_midnight_ms(tasks::detail::add_days(today, 1));
  // The first subquery looks at one pair, while the second counts acceptances of all sessions in
  // the day.
  QM_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT (SELECT accepted_at_ms FROM workshop_acceptances "
                                            "WHERE session_id = ?1 AND completion_key = ?2), "
                                            "(SELECT count(*) FROM workshop_acceptances "
                                            "WHERE accepted_at_ms >= ?3 AND accepted_at_ms < ?4)"));
  QM_TRY(st.bind_all(session_id, completion_key, from, to));
  QM_ASSIGN_OR_RETURN(const bool row, st.step());
  Acceptance out;
  if (row) {
    // A pair that was never accepted makes the first subquery NULL, and the time stays unset.
    if (!st.column_is_null(0)) out.accepted_at_ms = st.column_int64(0);
    out.today = static_cast<uint64_t>(std::max<int64_t>(0, st.column_int64(1)));
  }
  return out;
}

}  // namespace

StoreResult<void> offer(const std::filesystem::path& db_path, std::string_view session_id,
                        std::string_view prompt_id, const Reminder& reminder, std::optional<int64_t> now_ms) {
  QM_ASSIGN_OR_RETURN(auto conn, sql::Connection::open(db_path.string(), SQLITE_OPEN_READWRITE));
  QM_TRY(conn.exec("PRAGMA busy_timeout = 250"));
  const cj::Json value{{"request_id", reminder.request_id}, {"text", reminder.text}, {"expires", reminder.expires}};
  const std::string text = cj::dump_compact(value);
  // Purge and insert commit together, so a failed insert also brings back the purged rows.
  QM_ASSIGN_OR_RETURN(auto tx, sql::Transaction::begin(conn, "BEGIN DEFERRED"));
  // Clears expired reminders of every session, including an old one under the key about to be
  // inserted.
  QM_ASSIGN_OR_RETURN(auto purge, conn.prepare("DELETE FROM meta WHERE key GLOB 'workshop:claude:*' "
                                               "AND json_extract(value,'$.expires') <= ?1"));
  QM_TRY(purge.run(now_ms.value_or(core_model::types::now_ms())));
  QM_ASSIGN_OR_RETURN(auto ins, conn.prepare("INSERT INTO meta(key,value) VALUES(?1,?2)"));
  QM_TRY(ins.run(offer_key(session_id, prompt_id), text));
  QM_TRY(tx.commit());
  return {};
}

nlohmann::ordered_json to_json(const Acceptance& v) {
  nlohmann::ordered_json j;
  j["accepted_at_ms"] = v.accepted_at_ms ? nlohmann::ordered_json(*v.accepted_at_ms) : nlohmann::ordered_json();
  j["awarded"] = v.awarded;
  j["today"] = v.today;
  return j;
}

StoreResult<Acceptance> accept(Store& store, std::string_view session_id, std::string_view completion_key,
                               std::optional<int64_t> now_ms) {
  if (blank(session_id) || blank(completion_key)) return std::unexpected(StoreError::invalid("缺少会话或交付编号"));
  auto& conn = store.connection();
  // Taking the write lock at the start keeps other writers out between the insert and the count.
  QM_ASSIGN_OR_RETURN(auto tx, sql::Transaction::begin(conn, "BEGIN IMMEDIATE"));
  const int64_t now = now_ms.value_or(core_model::types::now_ms());
  // A repeated acceptance leaves the first row and its time untouched, so the call can be retried
  // without counting twice.
  QM_ASSIGN_OR_RETURN(auto ins, conn.prepare("INSERT INTO workshop_acceptances (session_id, completion_key, "
                                             "accepted_at_ms) VALUES (?1, ?2, ?3) "
                                             "ON CONFLICT(session_id, completion_key) DO NOTHING"));
  QM_TRY(ins.run(session_id, completion_key, now));
  // Reads 1 for a new row and 0 when the conflict clause skipped it. It has to be read before
  // another write on this connection replaces the number.
  const bool awarded = conn.changes() > 0;
  // Runs inside the same transaction, so the day's count already includes a row inserted just
  // above.
  QM_ASSIGN_OR_RETURN(auto out, statistics(conn, session_id, completion_key, now));
  out.awarded = awarded;
  QM_TRY(tx.commit());
  return out;
}

StoreResult<Acceptance> lookup(const std::filesystem::path& db_path, std::string_view session_id,
                               std::string_view completion_key, std::optional<int64_t> now_ms) {
  // A read-only connection cannot record anything, and awarded keeps its default because
  // statistics does not set it.
  QM_ASSIGN_OR_RETURN(auto conn, sql::Connection::open(db_path.string(), SQLITE_OPEN_READONLY));
  return statistics(conn, session_id, completion_key, now_ms.value_or(core_model::types::now_ms()));
}

}  // namespace core_store::workshop
