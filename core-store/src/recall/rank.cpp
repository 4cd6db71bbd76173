// `bm25_top(fts, n)` as an ordering key gives the same first `n` rows, in
// the same order, as `bm25(fts)` with unit column weights: for each of those
// rows it returns bm25's value, computed the same way, operation for
// operation. While scanning, the function keeps the `n` best scores so far;
// a later row whose score cannot beat the n-th (its score with the smallest
// length it can have, the number of distinct token positions its matches
// cover, is no higher) can neither enter the best `n` nor tie its way in
// (ties keep scan order), so it gets 0.0, after every real (negative) value,
// and its length is never read. The length lookup is most of bm25's cost on
// a broad query.
#include "recall/rank.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <queue>
#include <vector>

namespace core_store::recall {
namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

struct TopState {
  std::vector<double> idf;
  std::vector<double> freq;
  std::vector<std::int64_t> positions;
  double avgdl = 0.0;
  std::size_t limit = 0;
  // The best scores so far (positive bm25 sums), worst on top.
  std::priority_queue<double, std::vector<double>, std::greater<double>> best;
};

void free_state(void* p) { delete static_cast<TopState*>(p); }

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<std::int64_t*>(user);
  return SQLITE_OK;
}

// The per-query figures, as bm25 computes them.
int make_state(const Fts5ExtensionApi* api, Fts5Context* fts, std::int64_t limit, TopState** out) {
  auto* st = new (std::nothrow) TopState;
  if (!st) return SQLITE_NOMEM;
  const int phrases = api->xPhraseCount(fts);
  st->idf.assign(static_cast<std::size_t>(phrases), 0.0);
  st->freq.assign(static_cast<std::size_t>(phrases), 0.0);
  st->limit = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) st->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    std::int64_t hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc == SQLITE_OK) {
      double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      st->idf[static_cast<std::size_t>(i)] = idf;
    }
  }
  if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, st, free_state);  // frees st on failure
  else delete st;
  *out = rc == SQLITE_OK ? st : nullptr;
  return rc;
}

double score_of(const TopState& st, double d) {
  double score = 0.0;
  for (std::size_t i = 0; i < st.idf.size(); ++i) {
    const double f = st.freq[i];
    score += st.idf[i] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * d / st.avgdl)));
  }
  return score;
}

void top_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value** vals) {
  auto* st = static_cast<TopState*>(api->xGetAuxdata(fts, 0));
  int rc = SQLITE_OK;
  if (!st) rc = make_state(api, fts, nval > 0 ? sqlite3_value_int64(vals[0]) : 0, &st);
  int inst = 0;
  if (rc == SQLITE_OK) {
    std::fill(st->freq.begin(), st->freq.end(), 0.0);
    st->positions.clear();
    rc = api->xInstCount(fts, &inst);
  }
  for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
    int phrase = 0, col = 0, off = 0;
    rc = api->xInst(fts, i, &phrase, &col, &off);
    if (rc == SQLITE_OK) {
      st->freq[static_cast<std::size_t>(phrase)] += 1.0;
      st->positions.push_back((static_cast<std::int64_t>(col) << 32) | static_cast<std::uint32_t>(off));
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const bool full = st->limit > 0 && st->best.size() >= st->limit;
  if (full) {
    std::sort(st->positions.begin(), st->positions.end());
    const auto distinct = std::unique(st->positions.begin(), st->positions.end()) - st->positions.begin();
    if (score_of(*st, static_cast<double>(distinct)) <= st->best.top()) {
      sqlite3_result_double(ctx, 0.0);
      return;
    }
  }
  int size = 0;
  rc = api->xColumnSize(fts, -1, &size);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const double score = score_of(*st, static_cast<double>(size));
  if (!full) {
    if (st->limit > 0) st->best.push(score);
  } else if (score > st->best.top()) {
    st->best.pop();
    st->best.push(score);
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

}  // namespace

int register_top_rank(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
  if (!api || api->iVersion < 2) return SQLITE_ERROR;
  return api->xCreateFunction(api, kTopRankFunction, nullptr, top_rank, nullptr);
}

}  // namespace core_store::recall
