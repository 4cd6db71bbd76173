// Typed column reading for the row readers: each call reads one column into
// a field, and the first column of the wrong kind is remembered as the
// reader's error (later calls do nothing). Internal to core_store.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <sqlite3.h>

#include "core_model/json.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

namespace core_store::db::rows {

class Reader {
 public:
  Reader(const sqlite::Statement& st, const char* table) : st_(st), table_(table) {}

  void text(int col, std::string& out) {
    if (err_) return;
    if (st_.column_type(col) != SQLITE_TEXT) return wrong(col, "text");
    auto v = st_.column_text(col);
    if (!core_model::unicode::is_valid_utf8(v)) return wrong(col, "UTF-8 text");
    out.assign(v);
  }
  void opt_text(int col, std::optional<std::string>& out) {
    if (err_) return;
    if (st_.column_is_null(col)) {
      out.reset();
      return;
    }
    std::string v;
    text(col, v);
    if (!err_) out = std::move(v);
  }
  void i64(int col, int64_t& out) {
    if (err_) return;
    if (st_.column_type(col) != SQLITE_INTEGER) return wrong(col, "integer");
    out = st_.column_int64(col);
  }
  void opt_i64(int col, std::optional<int64_t>& out) {
    if (err_) return;
    if (st_.column_is_null(col)) {
      out.reset();
      return;
    }
    int64_t v = 0;
    i64(col, v);
    if (!err_) out = v;
  }
  void i32(int col, int32_t& out) {
    int64_t v = 0;
    i64(col, v);
    if (err_) return;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      return wrong(col, "32-bit integer");
    out = static_cast<int32_t>(v);
  }
  // Integers are converted; every other kind is an error.
  void f64(int col, double& out) {
    if (err_) return;
    int t = st_.column_type(col);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return wrong(col, "real");
    out = st_.column_double(col);
  }

  const std::optional<StoreError>& error() const { return err_; }

 private:
  void wrong(int col, const char* want) {
    static constexpr const char* kTypes[] = {"", "integer", "real", "text", "blob", "NULL"};
    int t = st_.column_type(col);
    const char* name = st_.column_name(col);
    err_ = StoreError::sqlite(fmt::format("invalid column {} ({}.{}): expected {}, found {}", col, table_,
                                          name ? name : "?", want, (t >= 1 && t <= 5) ? kTypes[t] : "?"),
                              SQLITE_MISMATCH);
  }

  const sqlite::Statement& st_;
  const char* table_;
  std::optional<StoreError> err_;
};

// One `playbook_evidence` row of the columns card_id, session_id, event_id,
// event_seq, quote_excerpt (positions 0 to 4).
inline StoreResult<core_model::types::PlaybookEvidence> evidence_from_row(const sqlite::Statement& st) {
  Reader r(st, "playbook_evidence");
  core_model::types::PlaybookEvidence e;
  r.text(0, e.card_id);
  r.text(1, e.session_id);
  r.opt_text(2, e.event_id);
  r.opt_i64(3, e.event_seq);
  r.text(4, e.quote_excerpt);
  if (auto err = r.error()) return std::unexpected(*err);
  return e;
}

// Text of a column, or "" for NULL and every other type.
inline std::string text_or_empty(const sqlite::Statement& st, int col) {
  return st.column_type(col) == SQLITE_TEXT ? std::string(st.column_text(col)) : std::string();
}

// A stored JSON list of texts; anything else (not JSON, not a list, a
// non-text item) reads as the empty list.
inline std::vector<std::string> string_list_or_empty(std::string_view text) {
  std::vector<std::string> out;
  auto doc = core_model::json::parse_strict(text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& v : *doc) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace core_store::db::rows
