// Shared helpers of the store tests: a private temporary folder, raw SQL on
// a second connection, and small record builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core_model/testing/records.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "core_model/types.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

namespace store_test {

namespace fs = std::filesystem;
namespace ct = core_model::types;
using core_store::Store;
using core_store::StoreError;

using core_model::testing::TempDir;

// A plain second connection for setting up and inspecting files.
inline core_store::db::sqlite::Connection raw(const fs::path& file) {
  auto c = core_store::db::sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  (void)c->exec("PRAGMA busy_timeout = 5000");
  return std::move(*c);
}

inline void exec(core_store::db::sqlite::Connection& c, const std::string& sql) {
  auto r = c.exec(sql.c_str());
  ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << sql;
}

// First column of the first row as text ("" when none / NULL).
inline std::string scalar(core_store::db::sqlite::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message) << "\n" << sql;
  if (!st) return {};
  auto row = st->step();
  EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message);
  if (!row || !*row || st->column_is_null(0)) return {};
  return std::string(st->column_text(0));
}

inline std::vector<std::string> column(core_store::db::sqlite::Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message) << "\n" << sql;
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    out.emplace_back(st->column_is_null(0) ? "<null>" : std::string(st->column_text(0)));
  }
  return out;
}

inline Store open_ok(const fs::path& file) {
  auto s = Store::open(file);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    std::abort();
  }
  return std::move(*s);
}

using core_model::testing::event;
using core_model::testing::session;


}  // namespace store_test
