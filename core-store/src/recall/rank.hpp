// `bm25_top(fts, n)`: the full-text tables' bm25 for the best `n` rows of a
// query, without the row-size lookup for rows that cannot be among them.
#pragma once

#include <sqlite3.h>

namespace core_store::recall {

// The SQL name of the function.
inline constexpr const char* kTopRankFunction = "bm25_top";

// Registers `bm25_top` on the connection's full-text module; SQLITE_OK or
// the error code.
int register_top_rank(sqlite3* db);

}  // namespace core_store::recall
