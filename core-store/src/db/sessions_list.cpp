// Session listing: one SQL text assembled from fixed pieces, values bound by
// position in the order the pieces were appended.
#include <string>
#include <variant>
#include <vector>

#include "core_model/unicode.hpp"
#include "core_model/try.hpp"
#include "core_store/db/sessions.hpp"
#include "core_store/db/store.hpp"

namespace core_store {

namespace ct = core_model::types;

namespace {

// An empty string counts as no filter, the same as an unset one.
bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// The search text with LIKE's wildcards escaped, so a typed '%' or '_'
// matches itself instead of anything.
std::string like_contains(std::string_view text) {
  // The backslash is escaped too, as it is the escape character itself. For example, 50%_a becomes
  // %50\%\_a%, which finds that text anywhere in a column.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

}  // namespace

StoreResult<std::vector<ct::SessionRecord>> Store::list_sessions(const db::SessionFilter& filter) {
  std::string sql = std::string("SELECT ") + db::kSessionColumns + " FROM sessions WHERE 1=1";
  // Each plain '?' takes the next number in the SQL text, so a value must be pushed in the same
  // order as its clause is appended.
  std::vector<std::variant<std::string, int64_t>> values;
  if (!filter.include_subagents) sql += " AND is_subagent = 0";
  if (given(filter.agent)) {
    sql += " AND agent_id = ?";
    values.emplace_back(*filter.agent);
  }
  if (given(filter.bucket)) {
    sql += " AND triage_bucket = ?";
    values.emplace_back(*filter.bucket);
  }
  if (given(filter.cluster)) {
    sql += " AND cluster_id = ?";
    values.emplace_back(*filter.cluster);
  }
  // Tests presence, not value, so a given 0 still adds the clause.
  if (filter.since_ms) {
    sql += " AND ended_at_ms >= ?";
    values.emplace_back(*filter.since_ms);
  }
  if (filter.search) {
    const std::string_view term = core_model::unicode::trim(*filter.search);
    if (!term.empty()) {
      sql += " AND (clean_goal LIKE ? ESCAPE '\\' OR source_path LIKE ? ESCAPE '\\' OR agent_id LIKE ? ESCAPE '\\')";
      const std::string pattern = like_contains(term);
      // The clause has three separate placeholders, so the pattern is pushed once for each.
      for (int i = 0; i < 3; ++i) values.emplace_back(pattern);
    }
  }
  // Buckets rank before recency, so when the limit cuts the list, high_value sessions are kept
  // ahead of newer ones from lower buckets. A limit of 0 means 100.
  sql +=
      " ORDER BY CASE triage_bucket WHEN 'high_value' THEN 0 WHEN 'candidate' THEN 1 ELSE 2 END, "
      "ended_at_ms DESC LIMIT ?";
  values.emplace_back(static_cast<int64_t>(filter.limit == 0 ? 100 : filter.limit));

  QM_ASSIGN_OR_RETURN(auto st, conn_.prepare(sql));
  // SQLite numbers parameters from 1, so values[0] goes to index 1. The visit picks the bind
  // overload for text or integer.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    QM_TRY(std::visit([&](const auto& v) { return st.bind(idx, v); }, values[i]));
  }
  std::vector<ct::SessionRecord> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    auto s = db::session_from_row(st);
    if (!s) return std::unexpected(StoreError::sqlite(s.error().detail(), s.error().sqlite_code()));
    out.push_back(std::move(*s));
  }
  return out;
}

// Counts every row, subagent sessions included, so it can exceed what list_sessions returns.
StoreResult<int64_t> Store::count_sessions() {
  QM_ASSIGN_OR_RETURN(auto st, conn_.cached("SELECT COUNT(*) FROM sessions"));
  QM_ASSIGN_OR_RETURN(auto row, st->step());
  const int64_t n = row ? st->column_int64(0) : 0;
  st->reset();
  return n;
}

}  // namespace core_store
