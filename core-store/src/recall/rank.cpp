// bm25, lazily. SQLite's bm25 reads each matching row's length (one lookup
// in the row-length table per row), which is most of the cost of a broad
// query. Here each phrase's matches are read once (rowid, frequency, and
// the least length its positions need: each column's last matched position
// plus one; no length is read) and kept; the phrases' document counts are
// their match counts. A row's score with each phrase's least length is an
// upper bound of its real score (the real length is at least as large and
// the score falls with the length, in floating point too). Rows are scored
// exactly by falling bound, and a scored row is handed out once no bound
// left reaches its score: the rows left can neither come before it nor tie
// with it. Scores are computed as bm25 computes them, operation for
// operation, so the order, ties included (scan order, that is rowid order),
// is bm25's.
#include "recall/rank.hpp"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <unordered_map>

#include "core_model/try.hpp"
#include "core_store/recall/scoring.hpp"

namespace core_store::recall {
namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr const char* kFunction = "bm25_rows";
constexpr const char* kPointerType = "qm_bm25_rows";

// One phrase's match in one row.
struct Posting {
  int64_t rowid;
  uint32_t freq;
  uint32_t least;  // least length the matched positions need
};
using Postings = std::vector<Posting>;
using PostingsPtr = std::shared_ptr<const Postings>;

// Row count and token total of a table.
struct Figures {
  bool known = false;
  int64_t rows = 0;
  int64_t tokens = 0;
};

// What one scan collects: each phrase's matches in rowid order.
struct Collected {
  int phrases = -1;
  int columns = 0;
  Figures figures;
  std::vector<Postings> lists;
  std::vector<uint64_t> column_end;  // of the current row
  std::size_t current = 0;           // the phrase being read
};

// One row of one phrase's matches: its count and the least length its
// positions need (each column's last matched position plus one).
int collect_phrase_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* data) {
  auto* c = static_cast<Collected*>(data);
  std::fill(c->column_end.begin(), c->column_end.end(), 0);
  Fts5PhraseIter it;
  int col = 0, off = 0;
  uint32_t n = 0;
  int rc = SQLITE_OK;
  for (rc = api->xPhraseFirst(fts, 0, &it, &col, &off); rc == SQLITE_OK && col >= 0;
       api->xPhraseNext(fts, &it, &col, &off)) {
    if (n < UINT32_MAX) ++n;
    if (static_cast<std::size_t>(col) < c->column_end.size() && off >= 0)
      c->column_end[static_cast<std::size_t>(col)] =
          std::max(c->column_end[static_cast<std::size_t>(col)], static_cast<uint64_t>(off) + 1);
  }
  if (rc != SQLITE_OK) return rc;
  if (n == 0) return SQLITE_OK;
  uint64_t least = 0;
  for (const uint64_t e : c->column_end) least += e;
  c->lists[c->current].push_back(
      {api->xRowid(fts), n, static_cast<uint32_t>(std::min<uint64_t>(least, UINT32_MAX))});
  return SQLITE_OK;
}

// Called for the first matching row only (the query has LIMIT 1): reads
// each phrase's matches through the index directly, without a result row
// per match.
void collect_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value** vals) {
  auto* c = nval > 0 ? static_cast<Collected*>(sqlite3_value_pointer(vals[0], kPointerType)) : nullptr;
  if (!c) {
    sqlite3_result_error(ctx, "bm25_rows: no collector", -1);
    return;
  }
  if (c->phrases >= 0) {
    sqlite3_result_null(ctx);
    return;
  }
  c->phrases = std::max(api->xPhraseCount(fts), 0);
  c->columns = std::max(api->xColumnCount(fts), 0);
  c->lists.assign(static_cast<std::size_t>(c->phrases), {});
  c->column_end.assign(static_cast<std::size_t>(c->columns), 0);
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  c->figures = {true, rows, tokens};
  for (int p = 0; rc == SQLITE_OK && p < c->phrases; ++p) {
    c->current = static_cast<std::size_t>(p);
    rc = api->xQueryPhrase(fts, p, c, collect_phrase_row);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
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

// Scans the matches of `match` into `c`.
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

// The matches of each of `phrases` (distinct), read from the index: one
// scan of them all, else (when FTS5 counts the phrases differently) one
// scan per phrase.
StoreResult<std::vector<Postings>> read_postings(db::sqlite::Connection& conn, const FtsTable& table,
                                                 const std::vector<std::string>& phrases, Figures& figures) {
  Collected c;
  QM_TRY(collect(conn, table.collect_sql, match_of_phrases(phrases), c));
  if (c.figures.known && !figures.known) figures = c.figures;
  if (c.phrases < 0) return std::vector<Postings>(phrases.size());  // no row matched
  if (static_cast<std::size_t>(c.phrases) == phrases.size()) return std::move(c.lists);
  std::vector<Postings> out(phrases.size());
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    Collected one;
    QM_TRY(collect(conn, table.collect_sql, phrases[i], one));
    if (one.figures.known && !figures.known) figures = one.figures;
    if (one.phrases == 1) out[i] = std::move(one.lists[0]);
  }
  return out;
}

// Bounds of the cache: about 32 MiB of matches, 16 MiB of row lengths and
// some 10 MiB of row keys per table, a few databases.
constexpr std::size_t kMaxCachedPostings = 2'000'000;
constexpr int64_t kMaxDenseRowid = 4'000'000;
constexpr std::size_t kMaxCachedKeys = 200'000;
constexpr std::size_t kMaxCachedTables = 8;

// Lengths and keys of the rows of one version of a table. Shared by the
// rankings that read that version; its own lock.
struct RowCache {
  std::shared_mutex mu;
  std::vector<int32_t> length;  // by rowid, -1 when not read yet
  std::unordered_map<int64_t, std::string> keys;

  std::optional<int64_t> length_of(int64_t rowid) {
    std::shared_lock lock(mu);
    if (rowid < 0 || rowid >= static_cast<int64_t>(length.size()) || length[static_cast<std::size_t>(rowid)] < 0)
      return std::nullopt;
    return length[static_cast<std::size_t>(rowid)];
  }
  std::optional<std::string> key_of(int64_t rowid) {
    std::shared_lock lock(mu);
    auto it = keys.find(rowid);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  void add(const std::vector<std::pair<int64_t, int64_t>>& lengths,
           std::vector<std::pair<int64_t, std::string>>& new_keys) {
    std::lock_guard lock(mu);
    for (const auto& [rowid, len] : lengths) {
      if (rowid < 0 || rowid >= kMaxDenseRowid || len < 0 || len > INT32_MAX) continue;
      if (rowid >= static_cast<int64_t>(length.size()))
        length.resize(std::max<std::size_t>(static_cast<std::size_t>(rowid) + 1, length.size() * 2), -1);
      length[static_cast<std::size_t>(rowid)] = static_cast<int32_t>(len);
    }
    if (keys.size() + new_keys.size() > kMaxCachedKeys) keys.clear();
    for (auto& [rowid, k] : new_keys) keys.emplace(rowid, std::move(k));
  }
};

// What is cached of one table of one database file, valid for one version.
struct TableCache {
  std::string version;
  Figures figures;
  std::unordered_map<std::string, PostingsPtr> phrases;
  std::deque<std::string> order;  // phrases, oldest first
  std::size_t postings = 0;
  std::shared_ptr<RowCache> rows = std::make_shared<RowCache>();
};

// Lookups share the lock; only additions take it alone.
struct MatchCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, TableCache> tables;
};

MatchCache& match_cache() {
  static MatchCache c;
  return c;
}

// The cache key of `table` on this connection: the database (its identity
// as read at open; a file made again at the same path, even on the old
// inode, has another), its file (device, inode and path) and the table.
// None for a connection without an identity or a file, and while the
// connection holds uncommitted writes (the index records do not show those
// yet).
std::optional<std::string> cache_key(db::sqlite::Connection& conn, const FtsTable& table) {
  sqlite3* db = conn.handle();
  if (sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE) return std::nullopt;
  if (conn.database_id().empty()) return std::nullopt;
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return std::nullopt;
  struct stat st {};
  if (::stat(file, &st) != 0) return std::nullopt;
  std::string key = conn.database_id();
  key.append(":").append(std::to_string(st.st_dev)).append(":").append(std::to_string(st.st_ino));
  key.append(":").append(table.name).append(":").append(file);
  return key;
}

// The index's totals and structure records, which every write changes.
StoreResult<std::string> index_version(db::sqlite::Connection& conn, const FtsTable& table) {
  QM_ASSIGN_OR_RETURN(auto lease, conn.cached(table.version_sql));
  auto& s = *lease;
  std::string out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s.handle(), 0));
    const int n = sqlite3_column_bytes(s.handle(), 0);
    out.append(std::to_string(n)).append(":");
    if (p && n > 0) out.append(p, static_cast<std::size_t>(n));
  }
  return out;
}

// The matches of every phrase, from the cache where it is current; what
// had to be read is added to it.
StoreResult<std::vector<PostingsPtr>> phrase_postings(db::sqlite::Connection& conn, const FtsTable& table,
                                                      const std::optional<std::string>& key,
                                                      const std::string& version,
                                                      const std::vector<std::string>& phrases, Figures& figures,
                                                      std::shared_ptr<RowCache>& rows) {
  std::vector<PostingsPtr> lists(phrases.size());
  auto& cache = match_cache();
  if (key) {
    std::shared_lock lock(cache.mu);
    auto it = cache.tables.find(*key);
    if (it != cache.tables.end() && it->second.version == version) {
      figures = it->second.figures;
      rows = it->second.rows;
      for (std::size_t i = 0; i < phrases.size(); ++i) {
        auto hit = it->second.phrases.find(phrases[i]);
        if (hit != it->second.phrases.end()) lists[i] = hit->second;
      }
    }
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < phrases.size(); ++i)
    if (!lists[i] && std::find(missing.begin(), missing.end(), phrases[i]) == missing.end())
      missing.push_back(phrases[i]);
  if (missing.empty()) return lists;

  QM_ASSIGN_OR_RETURN(auto read, read_postings(conn, table, missing, figures));
  std::vector<PostingsPtr> fresh;
  fresh.reserve(read.size());
  for (auto& r : read) fresh.push_back(std::make_shared<const Postings>(std::move(r)));
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    if (lists[i]) continue;
    lists[i] = fresh[static_cast<std::size_t>(std::find(missing.begin(), missing.end(), phrases[i]) - missing.begin())];
  }
  if (!key) return lists;
  std::lock_guard lock(cache.mu);
  auto it = cache.tables.find(*key);
  if (it == cache.tables.end()) {
    if (cache.tables.size() >= kMaxCachedTables) cache.tables.clear();
    it = cache.tables.emplace(*key, TableCache{}).first;
  }
  TableCache& t = it->second;
  if (t.version != version) {
    t = TableCache{};
    t.version = version;
  }
  if (figures.known) t.figures = figures;
  rows = t.rows;
  for (std::size_t m = 0; m < missing.size(); ++m) {
    if (fresh[m]->size() > kMaxCachedPostings) continue;
    if (!t.phrases.emplace(missing[m], fresh[m]).second) continue;
    t.order.push_back(missing[m]);
    t.postings += fresh[m]->size();
  }
  while (t.postings > kMaxCachedPostings && !t.order.empty()) {
    auto old = t.phrases.find(t.order.front());
    if (old != t.phrases.end()) {
      t.postings -= old->second->size();
      t.phrases.erase(old);
    }
    t.order.pop_front();
  }
  return lists;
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

// One phrase's part of bm25's sum, as bm25 computes it.
double term_score(double idf, uint32_t freq, double d, double avgdl) {
  const double fi = static_cast<double>(freq);
  return idf * ((fi * (kK1 + 1.0)) / (fi + kK1 * (1 - kB + kB * d / avgdl)));
}

struct Scored {
  double score;
  int64_t rowid;       // scan order
  uint32_t begin = 0;  // the row's matches in `Bounds::matches`
  uint32_t count = 0;
};

// a before b in bm25's order.
bool before(const Scored& a, const Scored& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.rowid < b.rowid;
}

// One phrase's frequency in one row.
struct Match {
  uint32_t phrase;
  uint32_t freq;
};

// Each matching row with its bound (its phrases' parts summed in phrase
// order, each with that phrase's least length) and its matches, grouped by
// row in phrase order.
struct Bounds {
  std::vector<Scored> rows;
  std::vector<Match> matches;
};

Bounds bounds_of(const std::vector<PostingsPtr>& lists, const std::vector<double>& idf, double avgdl) {
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
  std::size_t total = 0;
  for (const auto& l : lists) {
    if (l->empty()) continue;
    lo = std::min(lo, l->front().rowid);
    hi = std::max(hi, l->back().rowid);
    total += l->size();
  }
  Bounds out;
  if (total == 0 || total > UINT32_MAX) return out;
  out.matches.resize(total);
  const auto range = static_cast<unsigned __int128>(static_cast<__int128>(hi) - lo) + 1;
  if (range <= 4 * static_cast<unsigned __int128>(total) + 4096) {
    // Dense rowids: one slot per rowid.
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> slot(static_cast<std::size_t>(range), kNone);  // index in out.rows
    out.rows.reserve(std::min<std::size_t>(total, static_cast<std::size_t>(range)));
    for (std::size_t p = 0; p < lists.size(); ++p) {
      for (const Posting& post : *lists[p]) {
        uint32_t& at = slot[static_cast<std::size_t>(post.rowid - lo)];
        if (at == kNone) {
          at = static_cast<uint32_t>(out.rows.size());
          out.rows.push_back({0.0, post.rowid});
        }
        Scored& r = out.rows[at];
        ++r.count;
        r.score += term_score(idf[p], post.freq, static_cast<double>(post.least), avgdl);
      }
    }
    uint32_t next = 0;
    for (auto& r : out.rows) {
      r.begin = next;
      next += r.count;
      r.count = 0;
    }
    for (std::size_t p = 0; p < lists.size(); ++p) {
      for (const Posting& post : *lists[p]) {
        Scored& r = out.rows[slot[static_cast<std::size_t>(post.rowid - lo)]];
        out.matches[r.begin + r.count++] = {static_cast<uint32_t>(p), post.freq};
      }
    }
    return out;
  }
  // Sparse rowids: parts gathered in phrase order, then grouped by row.
  struct Part {
    int64_t rowid;
    double score;
    Match match;
  };
  std::vector<Part> parts;
  parts.reserve(total);
  for (std::size_t p = 0; p < lists.size(); ++p)
    for (const Posting& post : *lists[p])
      parts.push_back({post.rowid, term_score(idf[p], post.freq, static_cast<double>(post.least), avgdl),
                       {static_cast<uint32_t>(p), post.freq}});
  std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.rowid < b.rowid; });
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const Part& part = parts[k];
    out.matches[k] = part.match;
    if (out.rows.empty() || out.rows.back().rowid != part.rowid) {
      out.rows.push_back({0.0 + part.score, part.rowid, static_cast<uint32_t>(k), 1});
    } else {
      out.rows.back().score += part.score;
      ++out.rows.back().count;
    }
  }
  return out;
}

}  // namespace

struct RankedRows::State {
  db::sqlite::Connection& conn;
  const FtsTable& table;
  std::optional<db::sqlite::Transaction> snapshot;
  std::vector<PostingsPtr> lists;
  std::vector<double> idf;
  double avgdl = 1.0;
  std::vector<Scored> bounds;  // heap on the bound, the rest unscored
  std::vector<Match> matches;  // of the rows in `bounds`
  std::vector<Scored> scored;  // heap, the best of the scored rows on top
  std::optional<db::sqlite::CachedStatement> size_stmt;
  std::optional<db::sqlite::CachedStatement> key_stmt;
  std::shared_ptr<RowCache> rows;  // of this version, none without a cache
  std::vector<std::pair<int64_t, int64_t>> fresh_lengths;
  std::vector<std::pair<int64_t, std::string>> fresh_keys;

  State(db::sqlite::Connection& c, const FtsTable& t) : conn(c), table(t) {}

  ~State() {
    if (rows && (!fresh_lengths.empty() || !fresh_keys.empty())) rows->add(fresh_lengths, fresh_keys);
  }

  StoreResult<int64_t> length_of(int64_t rowid) {
    if (rows) {
      if (auto len = rows->length_of(rowid)) return *len;
    }
    if (!size_stmt) {
      QM_ASSIGN_OR_RETURN(auto lease, conn.cached(table.size_sql));
      size_stmt.emplace(std::move(lease));
    }
    QM_ASSIGN_OR_RETURN(const int64_t len, row_length(**size_stmt, rowid));
    if (rows) fresh_lengths.emplace_back(rowid, len);
    return len;
  }

  // bm25's sum over every phrase, in phrase order; a phrase the row lacks
  // adds exactly 0.0, so only the row's own matches are summed.
  StoreResult<double> exact_score(const Scored& row) {
    QM_ASSIGN_OR_RETURN(const int64_t len, length_of(row.rowid));
    double score = 0.0;
    for (uint32_t k = row.begin; k < row.begin + row.count; ++k) {
      const Match& m = matches[k];
      score += term_score(idf[m.phrase], m.freq, static_cast<double>(len), avgdl);
    }
    return score;
  }

  // The key column of row `rowid`, none when the row is gone.
  StoreResult<std::optional<std::string>> key_of(int64_t rowid) {
    if (rows) {
      if (auto k = rows->key_of(rowid)) return k;
    }
    if (!key_stmt) {
      QM_ASSIGN_OR_RETURN(auto lease, conn.cached(table.key_sql));
      key_stmt.emplace(std::move(lease));
    }
    auto& st = **key_stmt;
    QM_TRY(st.bind(1, rowid));
    auto row = st.step();
    if (!row) {
      st.reset();
      return std::unexpected(StoreError(row.error()));
    }
    std::optional<std::string> out;
    if (*row) out = std::string(st.column_text(0));
    st.reset();
    if (rows && out) fresh_keys.emplace_back(rowid, *out);
    return out;
  }
};

RankedRows::RankedRows(std::unique_ptr<State> s) : s_(std::move(s)) {}
RankedRows::RankedRows(RankedRows&&) noexcept = default;
RankedRows& RankedRows::operator=(RankedRows&&) noexcept = default;
RankedRows::~RankedRows() = default;

StoreResult<RankedRows> RankedRows::open(db::sqlite::Connection& conn, const FtsTable& table,
                                         const std::vector<std::string>& phrases) {
  auto s = std::make_unique<State>(conn, table);
  if (phrases.empty()) return RankedRows(std::move(s));
  // One snapshot, so that the version read is the version of the matches.
  if (!conn.in_transaction()) {
    QM_ASSIGN_OR_RETURN(auto tx, db::sqlite::Transaction::begin(conn));
    s->snapshot.emplace(std::move(tx));
  }
  const auto key = cache_key(conn, table);
  std::string version;
  if (key) {
    QM_ASSIGN_OR_RETURN(version, index_version(conn, table));
  }
  Figures figures;
  QM_ASSIGN_OR_RETURN(s->lists, phrase_postings(conn, table, key, version, phrases, figures, s->rows));
  if (!figures.known || figures.rows <= 0) return RankedRows(std::move(s));

  // Per-query figures as bm25 takes them: a phrase's document count is the
  // number of rows it matches.
  s->idf.assign(phrases.size(), 0.0);
  for (std::size_t p = 0; p < phrases.size(); ++p) {
    const auto hits = static_cast<int64_t>(s->lists[p]->size());
    double v = std::log((figures.rows - hits + 0.5) / (hits + 0.5));
    if (v <= 0.0) v = 1e-6;
    s->idf[p] = v;
  }
  s->avgdl = static_cast<double>(figures.tokens) / static_cast<double>(figures.rows);
  auto bounds = bounds_of(s->lists, s->idf, s->avgdl);
  s->bounds = std::move(bounds.rows);
  s->matches = std::move(bounds.matches);
  std::make_heap(s->bounds.begin(), s->bounds.end(),
                 [](const Scored& a, const Scored& b) { return a.score < b.score; });
  return RankedRows(std::move(s));
}

StoreResult<std::optional<int64_t>> RankedRows::next() {
  auto& s = *s_;
  auto by_bound = [](const Scored& a, const Scored& b) { return a.score < b.score; };
  auto worse = [](const Scored& a, const Scored& b) { return before(b, a); };
  for (;;) {
    if (!s.scored.empty() && (s.bounds.empty() || s.bounds.front().score < s.scored.front().score)) {
      std::pop_heap(s.scored.begin(), s.scored.end(), worse);
      const int64_t rowid = s.scored.back().rowid;
      s.scored.pop_back();
      return rowid;
    }
    if (s.bounds.empty()) return std::optional<int64_t>{};
    std::pop_heap(s.bounds.begin(), s.bounds.end(), by_bound);
    const Scored top = s.bounds.back();
    s.bounds.pop_back();
    QM_ASSIGN_OR_RETURN(const double score, s.exact_score(top));
    s.scored.push_back({score, top.rowid});
    std::push_heap(s.scored.begin(), s.scored.end(), worse);
  }
}

StoreResult<std::optional<std::string>> RankedRows::key(int64_t rowid) { return s_->key_of(rowid); }

void clear_match_cache() {
  auto& cache = match_cache();
  std::lock_guard lock(cache.mu);
  cache.tables.clear();
}

StoreResult<std::vector<int64_t>> best_rows(db::sqlite::Connection& conn, const FtsTable& table,
                                            const std::vector<std::string>& phrases, int64_t limit) {
  std::vector<int64_t> out;
  if (limit <= 0) return out;
  QM_ASSIGN_OR_RETURN(auto ranked, RankedRows::open(conn, table, phrases));
  while (static_cast<int64_t>(out.size()) < limit) {
    QM_ASSIGN_OR_RETURN(const auto row, ranked.next());
    if (!row) break;
    out.push_back(*row);
  }
  return out;
}

}  // namespace core_store::recall
