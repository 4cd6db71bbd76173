#include "core_store/workshop/offers.hpp"

#include "core_model/json.hpp"
#include "core_model/types.hpp"
#include <sqlite3.h>

#include "core_store/db/sqlite.hpp"

namespace core_store::workshop {

namespace sqlite = db::sqlite;
namespace json = core_model::json;

std::string offer_key(std::string_view session_id, std::string_view prompt_id) {
  return "workshop:claude:" + core_model::types::sha256_hex(session_id) + ":" +
         core_model::types::sha256_hex(prompt_id);
}

std::expected<std::optional<Reminder>, std::string> take(const std::filesystem::path& db_path,
                                                         std::string_view session_id, std::string_view prompt_id,
                                                         std::optional<int64_t> now_ms) {
  auto conn = sqlite::Connection::open(db_path.string(), SQLITE_OPEN_READWRITE);
  if (!conn) return std::unexpected(conn.error().message);
  if (auto r = conn->exec("PRAGMA busy_timeout = 250"); !r) return std::unexpected(r.error().message);
  // One statement reads and deletes: of two takers only one gets the row.
  auto st = conn->prepare("DELETE FROM meta WHERE key = ?1 RETURNING value");
  if (!st) return std::unexpected(st.error().message);
  if (auto b = st->bind(1, offer_key(session_id, prompt_id)); !b) return std::unexpected(b.error().message);
  auto row = st->step();
  if (!row) return std::unexpected(row.error().message);
  if (!*row) return std::optional<Reminder>{};
  const std::string value(st->column_text(0));
  if (auto done = st->step(); !done) return std::unexpected(done.error().message);
  st->reset();

  auto doc = json::parse_strict(value);
  if (!doc) return std::unexpected(doc.error().message);
  auto request_id = json::required<std::string>(*doc, "request_id");
  if (!request_id) return std::unexpected(request_id.error().message);
  auto text = json::required<std::string>(*doc, "text");
  if (!text) return std::unexpected(text.error().message);
  auto expires = json::required<int64_t>(*doc, "expires");
  if (!expires) return std::unexpected(expires.error().message);
  if (now_ms.value_or(core_model::types::now_ms()) >= *expires) return std::optional<Reminder>{};
  return std::optional<Reminder>(Reminder{std::move(*request_id), std::move(*text), *expires});
}

}  // namespace core_store::workshop
