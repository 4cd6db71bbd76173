// The best rows of a full-text query in the order `ORDER BY bm25(t) LIMIT n`
// gives them, with the row lengths read only for rows that can be among
// them.
//
// Each phrase's matches (row, frequency, least length) are read by one
// query of that phrase alone and kept in a process-wide cache of bounded
// size, keyed by the database (its identity, `Connection::database_id`),
// its file and the table and checked against the index's own structure and
// totals records on every call: any write to the table changes them, and a
// stale entry is never used. A connection with uncommitted writes, or
// without an identity, bypasses the cache. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

namespace core_store::recall {

// A full-text table with one row-length table (the default `columnsize`).
struct FtsTable {
  // The table's name, part of the cache key.
  const char* name;
  // "SELECT bm25_rows(<t>, ?2) FROM <t> WHERE <t> MATCH ?1 LIMIT 1"
  const char* collect_sql;
  // "SELECT sz FROM <t>_docsize WHERE id = ?1"
  const char* size_sql;
  // "SELECT <key column> FROM <t> WHERE rowid = ?1"
  const char* key_sql;
  // "SELECT block FROM <t>_data WHERE id IN (1, 10) ORDER BY id": the
  // index's totals and structure records, which every write changes.
  const char* version_sql;
};

// The rows matching any of `phrases` (each one quoted FTS5 phrase) in the
// order `ORDER BY bm25(t)` gives them (unit column weights, ties in scan
// order), produced one by one: each `next` scores exactly only the rows
// that could still come before the rest. Reads in one snapshot: the
// caller's transaction, else one of its own held until it is destroyed.
// The connection must outlive it.
class RankedRows {
 public:
  static StoreResult<RankedRows> open(db::sqlite::Connection& conn, const FtsTable& table,
                                      const std::vector<std::string>& phrases);
  RankedRows(RankedRows&&) noexcept;
  RankedRows& operator=(RankedRows&&) noexcept;
  ~RankedRows();

  // The next rowid, none after the last.
  StoreResult<std::optional<int64_t>> next();
  // The key column (`FtsTable::key_sql`) of row `rowid`, none when the row
  // is gone.
  StoreResult<std::optional<std::string>> key(int64_t rowid);

 private:
  struct State;
  explicit RankedRows(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Rowids of the rows matching any of `phrases` (each one quoted FTS5
// phrase), best first, at most `limit`: the rows and the order of
// `SELECT rowid FROM t WHERE t MATCH '<p1> OR <p2> …' ORDER BY bm25(t)
// LIMIT ?2`, with unit column weights and ties in scan order.
StoreResult<std::vector<int64_t>> best_rows(db::sqlite::Connection& conn, const FtsTable& table,
                                            const std::vector<std::string>& phrases, int64_t limit);

// Empties the process-wide cache of matches (for benchmarks of the cold path).
void clear_match_cache();

}  // namespace core_store::recall
