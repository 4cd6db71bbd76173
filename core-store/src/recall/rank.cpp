// bm25 with a window. SQLite's bm25 reads each matching row's length (one
// lookup in the row-length table per row), which is most of the cost of a
// broad query. Here one scan of the matches collects, per row, the
// frequency of each phrase and the least length its matches' positions need
// (each column's last matched position plus one; no length is read); the
// phrases' document counts come from the same scan. A row's score with that
// least length is an upper bound of its real score (the real length is at
// least as large and the score falls with the length, in floating point
// too). Rows are then scored
// exactly, by falling bound, until the bound drops below the n-th best real
// score: the rows left can neither enter the best n nor tie with them.
// Scores are computed as bm25 computes them, operation for operation, so
// the order, ties included (scan order), is bm25's.
#include "recall/rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core_model/try.hpp"

namespace core_store::recall {
namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr const char* kFunction = "bm25_rows";
constexpr const char* kPointerType = "qm_bm25_rows";

// What the scan collects.
struct Collected {
  int phrases = -1;
  sqlite3_int64 table_rows = 0;
  sqlite3_int64 table_tokens = 0;
  std::vector<int64_t> rowid;
  std::vector<uint32_t> positions;  // least length the matches' positions need
  std::vector<uint32_t> freq;       // phrases per row
  std::vector<sqlite3_int64> rows_with;  // rows matching each phrase
  std::vector<uint64_t> column_end;      // of the current row
};

void collect_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value** vals) {
  auto* c = nval > 0 ? static_cast<Collected*>(sqlite3_value_pointer(vals[0], kPointerType)) : nullptr;
  if (!c) {
    sqlite3_result_error(ctx, "bm25_rows: no collector", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (c->phrases < 0) {
    c->phrases = api->xPhraseCount(fts);
    c->rows_with.assign(static_cast<std::size_t>(std::max(c->phrases, 0)), 0);
    c->column_end.assign(static_cast<std::size_t>(std::max(api->xColumnCount(fts), 0)), 0);
    rc = api->xRowCount(fts, &c->table_rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &c->table_tokens);
  }
  int inst = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &inst);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const std::size_t base = c->freq.size();
  c->freq.resize(base + static_cast<std::size_t>(c->phrases), 0);
  // Each column holds at least its last matched position plus one tokens.
  std::fill(c->column_end.begin(), c->column_end.end(), 0);
  for (int i = 0; i < inst; ++i) {
    int phrase = 0, col = 0, off = 0;
    rc = api->xInst(fts, i, &phrase, &col, &off);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    if (phrase >= 0 && phrase < c->phrases && c->freq[base + static_cast<std::size_t>(phrase)]++ == 0)
      ++c->rows_with[static_cast<std::size_t>(phrase)];
    if (col >= 0 && static_cast<std::size_t>(col) < c->column_end.size() && off >= 0)
      c->column_end[static_cast<std::size_t>(col)] =
          std::max(c->column_end[static_cast<std::size_t>(col)], static_cast<uint64_t>(off) + 1);
  }
  uint64_t least = 0;
  for (const uint64_t e : c->column_end) least += e;
  c->rowid.push_back(api->xRowid(fts));
  c->positions.push_back(static_cast<uint32_t>(std::min<uint64_t>(least, UINT32_MAX)));
  sqlite3_result_null(ctx);
}

int register_collector(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
  if (!api || api->iVersion < 2) return SQLITE_ERROR;
  return api->xCreateFunction(api, kFunction, nullptr, collect_row, nullptr);
}

StoreResult<void> collect(db::sqlite::Connection& conn, const char* sql, const std::string& match, Collected& c) {
  auto st = conn.cached(sql);
  if (!st) {
    // The collector is registered on a connection's first ranking.
    if (register_collector(conn.handle()) == SQLITE_OK) st = conn.cached(sql);
    if (!st) return std::unexpected(StoreError(st.error()));
  }
  auto& s = **st;
  QM_TRY(s.bind(1, match));
  sqlite3_bind_pointer(s.handle(), 2, &c, kPointerType, nullptr);
  for (;;) {
    auto row = s.step();
    if (!row) {
      s.reset();
      return std::unexpected(StoreError(row.error()));
    }
    if (!*row) break;
  }
  s.reset();
  return {};
}

// bm25's sum for one row of frequencies `f` and length `d`.
double score_of(const std::vector<double>& idf, const uint32_t* f, double d, double avgdl) {
  double score = 0.0;
  for (std::size_t i = 0; i < idf.size(); ++i) {
    const double fi = static_cast<double>(f[i]);
    score += idf[i] * ((fi * (kK1 + 1.0)) / (fi + kK1 * (1 - kB + kB * d / avgdl)));
  }
  return score;
}

// The length of row `rowid` as the row-length table gives it (the sum of its
// columns' token counts).
StoreResult<int64_t> row_length(db::sqlite::Statement& s, int64_t rowid) {
  QM_TRY(s.bind(1, rowid));
  auto row = s.step();
  if (!row) {
    s.reset();
    return std::unexpected(StoreError(row.error()));
  }
  if (!*row) {
    s.reset();
    return std::unexpected(StoreError(db::sqlite::Error{SQLITE_CORRUPT, "full-text row without a length"}));
  }
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s.handle(), 0));
  const int n = sqlite3_column_bytes(s.handle(), 0);
  int64_t total = 0;
  // SQLite varints, one per column.
  for (int i = 0; i < n;) {
    uint32_t v = 0;
    int k = 0;
    for (; i < n && k < 5; ++k) {
      const unsigned char b = p[i++];
      v = (v << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    total += static_cast<int32_t>(v);
  }
  s.reset();
  return total;
}

struct Ranked {
  double score;
  std::size_t seq;  // scan order
};

// a before b in bm25's order.
bool before(const Ranked& a, const Ranked& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.seq < b.seq;
}

}  // namespace

StoreResult<std::vector<int64_t>> best_rows(db::sqlite::Connection& conn, const FtsTable& table,
                                            const std::string& match, int64_t limit) {
  Collected c;
  QM_TRY(collect(conn, table.collect_sql, match, c));
  const std::size_t rows = c.rowid.size();
  std::vector<int64_t> out;
  if (rows == 0 || limit <= 0 || c.phrases <= 0) return out;
  const auto phrases = static_cast<std::size_t>(c.phrases);

  // Per-query figures as bm25 takes them: a phrase's document count is the
  // number of rows it matches, every one of which is in this scan.
  std::vector<double> idf(phrases, 0.0);
  for (std::size_t p = 0; p < phrases; ++p) {
    const sqlite3_int64 hits = c.rows_with[p];
    double v = std::log((c.table_rows - hits + 0.5) / (hits + 0.5));
    if (v <= 0.0) v = 1e-6;
    idf[p] = v;
  }
  const double avgdl = static_cast<double>(c.table_tokens) / static_cast<double>(c.table_rows);

  struct Bound {
    double score;
    std::size_t row;
  };
  // Phrases a row lacks add exactly 0.0 to its sum, so the bound skips them.
  std::vector<Bound> bounds(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const uint32_t* f = &c.freq[r * phrases];
    const double d = static_cast<double>(c.positions[r]);
    double score = 0.0;
    for (std::size_t i = 0; i < phrases; ++i) {
      if (f[i] == 0) continue;
      const double fi = static_cast<double>(f[i]);
      score += idf[i] * ((fi * (kK1 + 1.0)) / (fi + kK1 * (1 - kB + kB * d / avgdl)));
    }
    bounds[r] = {score, r};
  }
  auto by_bound = [](const Bound& a, const Bound& b) { return a.score < b.score; };
  std::make_heap(bounds.begin(), bounds.end(), by_bound);

  const std::size_t want = std::min<std::size_t>(rows, static_cast<uint64_t>(limit));
  // The best rows so far, worst first (a heap on bm25's order).
  std::vector<Ranked> best;
  best.reserve(want + 1);
  auto worse_first = [](const Ranked& a, const Ranked& b) { return before(a, b); };
  QM_ASSIGN_OR_RETURN(auto size_st, conn.cached(table.size_sql));
  auto end = bounds.end();
  while (end != bounds.begin()) {
    const Bound top = bounds.front();
    if (best.size() == want && top.score < best.front().score) break;
    std::pop_heap(bounds.begin(), end, by_bound);
    --end;
    QM_ASSIGN_OR_RETURN(const int64_t len, row_length(*size_st, c.rowid[top.row]));
    const Ranked cand{score_of(idf, &c.freq[top.row * phrases], static_cast<double>(len), avgdl), top.row};
    if (best.size() < want) {
      best.push_back(cand);
      std::push_heap(best.begin(), best.end(), worse_first);
    } else if (before(cand, best.front())) {
      std::pop_heap(best.begin(), best.end(), worse_first);
      best.back() = cand;
      std::push_heap(best.begin(), best.end(), worse_first);
    }
  }
  std::sort(best.begin(), best.end(), before);
  out.reserve(best.size());
  for (const auto& b : best) out.push_back(c.rowid[b.seq]);
  return out;
}

}  // namespace core_store::recall
