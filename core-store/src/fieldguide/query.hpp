// Statement helpers of the field-guide store: prepare, bind, run, read rows.
// Internal to core_store.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "core_model/try.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"
#include "core_store/fieldguide/review_docs.hpp"

namespace core_store::fieldguide::query {

// A fresh statement for `sql` with `args` bound from parameter 1.
template <class... A>
StoreResult<db::sqlite::Statement> bound(Store& store, std::string_view sql, const A&... args) {
  auto st = store.connection().prepare(sql);
  if (!st) return std::unexpected(StoreError(st.error()));
  if (auto b = st->bind_all(args...); !b) return std::unexpected(StoreError(b.error()));
  return std::move(*st);
}

// Runs a statement that returns no rows; the number of rows it changed.
template <class... A>
StoreResult<int64_t> execute(Store& store, std::string_view sql, const A&... args) {
  QM_ASSIGN_OR_RETURN(auto st, bound(store, sql, args...));
  if (auto r = st.exec(); !r) return std::unexpected(StoreError(r.error()));
  return store.connection().changes();
}

// Reads every row of `st` with `read` (row → StoreResult<T>) into `out`.
template <class T, class F>
StoreResult<void> read_all(db::sqlite::Statement& st, F read, std::vector<T>& out) {
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(StoreError(more.error()));
    if (!*more) return {};
    QM_ASSIGN_OR_RETURN(auto v, read(st));
    out.push_back(std::move(v));
  }
}

// The one line a listing prints when it passed over cases whose stored
// facts do not read.
inline void report_unreadable_facts(const char* listing, int64_t skipped) {
  if (skipped > 0)
    std::fprintf(stderr, "quillmere: %s skipped %lld review case(s) whose facts_json cannot be read\n", listing,
                 static_cast<long long>(skipped));
}

// Reads every row with `read`, passing over (and counting) rows whose facts
// column does not read, so that one damaged case hides only itself.
template <class T, class F>
StoreResult<std::vector<T>> read_skipping_unreadable_facts(db::sqlite::Statement& st, int facts_col,
                                                            const char* listing, F read) {
  std::vector<T> out;
  int64_t skipped = 0;
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    auto facts = facts_from_column(st, facts_col);
    if (!facts) {
      ++skipped;
      continue;
    }
    QM_ASSIGN_OR_RETURN(auto v, read(st, std::move(*facts)));
    out.push_back(std::move(v));
  }
  report_unreadable_facts(listing, skipped);
  return out;
}

}  // namespace core_store::fieldguide::query
