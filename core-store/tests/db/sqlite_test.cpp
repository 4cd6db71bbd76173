// The SQLite wrapper: cached statements stay with their holder, and values
// SQLite cannot keep are bound as a sound stand-in.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <string>

#include "core_store/db/sqlite.hpp"

namespace {

using core_store::db::sqlite::Connection;

// Each open of ":memory:" makes a separate database, so tests share nothing. The checks are EXPECT
// because ASSERT can't be used in a function that returns a value.
Connection memory_db() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  auto r = c->exec("CREATE TABLE t(n INTEGER); INSERT INTO t VALUES(1), (2), (3)");
  EXPECT_TRUE(r.has_value());
  return std::move(*c);
}

// Moves the statement one row on and returns it, so repeated calls show where its cursor stands.
int64_t next_n(core_store::db::sqlite::Statement& st) {
  auto row = st.step();
  EXPECT_TRUE(row.has_value() && *row);
  return st.column_int64(0);
}

// The same text is used for every request, since the text is what the cache looks statements up
// by.
constexpr const char* kAll = "SELECT n FROM t ORDER BY n";

TEST(CachedStatement, ARequestForATextInUseLeavesTheHolderWhereItWas) {
  Connection c = memory_db();
  auto outer = c.cached(kAll);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(next_n(**outer), 1);
  {
    // The text is taken, so this must be a separate statement. It starts at row 1 and moves on its
    // own, and the outer one still continues with 2.
    auto inner = c.cached(kAll);
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(next_n(**inner), 1);
    EXPECT_EQ(next_n(**inner), 2);
  }
  EXPECT_EQ(next_n(**outer), 2);
  EXPECT_EQ(next_n(**outer), 3);
}

TEST(CachedStatement, EvictionSkipsStatementsInUse) {
  Connection c = memory_db();
  auto held = c.cached(kAll);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(next_n(**held), 1);
  // Far more texts than the cache keeps.
  for (int i = 0; i < 40; ++i) {
    auto other = c.cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(next_n(**other), i);
  }
  EXPECT_EQ(next_n(**held), 2);
  // Once released it is an ordinary entry again, reset when handed out.
  held = c.cached("SELECT 99");
  // Starts at 1 and not at 3, where the earlier holder had left off.
  auto again = c.cached(kAll);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(next_n(**again), 1);
}

TEST(StatementBind, NonFiniteDoublesBindAsZero) {
  Connection c = memory_db();
  // NOT NULL makes the NaN case telling: SQLite turns a bound NaN into NULL, which this column
  // would refuse.
  ASSERT_TRUE(c.exec("CREATE TABLE r(v REAL NOT NULL)").has_value());
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    auto st = c.cached("INSERT INTO r VALUES(?1)");
    ASSERT_TRUE(st.has_value());
    auto r = (*st)->run(v);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // Counts the rows and those equal to zero; both must be 3, so no value was lost or stored as an
  // infinity.
  auto sum = c.prepare("SELECT count(*), sum(v = 0) FROM r");
  ASSERT_TRUE(sum.has_value());
  ASSERT_TRUE(sum->step().value_or(false));
  EXPECT_EQ(sum->column_int64(0), 3);
  EXPECT_EQ(sum->column_int64(1), 3);
}

}  // namespace
