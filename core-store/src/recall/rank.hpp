// The best rows of a full-text query in the order `ORDER BY bm25(t) LIMIT n`
// gives them, with the row lengths read only for rows that can be among
// them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

namespace core_store::recall {

// A full-text table with one row-length table (the default `columnsize`).
struct FtsTable {
  // "SELECT bm25_rows(<t>, ?2) FROM <t> WHERE <t> MATCH ?1"
  const char* collect_sql;
  // "SELECT sz FROM <t>_docsize WHERE id = ?1"
  const char* size_sql;
};

// Rowids of the rows matching `match`, best first, at most `limit`: the
// rows and the order of `SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY
// bm25(t) LIMIT ?2`, with unit column weights and ties in scan order.
StoreResult<std::vector<int64_t>> best_rows(db::sqlite::Connection& conn, const FtsTable& table,
                                            const std::string& match, int64_t limit);

}  // namespace core_store::recall
