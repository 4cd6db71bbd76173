// Memory rollouts (rows, strict answer reading, the one-row text reader) and
// the consolidation lease in meta, with concurrent claimants.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "core_store/memories/rollouts.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

namespace mem = core_store::memories;

// An arbitrary start time that the lease tests pass in as "now", so expiry can be tested without
// sleeping or reading the clock.
constexpr int64_t T0 = 1'800'000'000'000;
// Length the store must add to the claim time, in the same unit as T0: a claim at T0 is stored as
// 1'800'000'900'000.
constexpr int64_t kLease = 900'000;

// Gives each test its own database. Member order matters: file is built from dir and store opens
// file, and destruction in reverse order lets go of the store before the directory.
class Memories : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);

  // Reads the lease through a second connection, so it shows what was committed to the file and
  // not the store's own view. With no lease row the tests expect an empty string.
  std::string lease() {
    auto c = raw(file);
    return scalar(c, "SELECT value FROM meta WHERE key = 'memory.v2.lease'");
  }
};

TEST_F(Memories, RolloutRowsAreReplacedPerSession) {
  ASSERT_TRUE(store.upsert_ingest_batch({}, {session("s1")}, {}, {}).has_value());
  // The result has two layers: the outer one fails on a database error, the inner one is empty
  // when the session has no rollout yet.
  auto none = store.memory_rollout("s1");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store.save_memory_rollout("s1", "rev-1", {"first summary", "first-slug"}).has_value());
  // The empty summary is deliberate: it must overwrite "first summary" as a real value, not count
  // as "keep the old one".
  ASSERT_TRUE(store.save_memory_rollout("s1", "rev-2", {"", "second-slug"}).has_value());
  auto got = store.memory_rollout("s1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->first, "rev-2");
  EXPECT_EQ((*got)->second, (mem::Rollout{"", "second-slug"}));
  auto c = raw(file);
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM memory_rollouts"), "1");

  // Rows written outside the system with the wrong kind are errors, not misses.
  exec(c, "UPDATE memory_rollouts SET rollout_slug = CAST(x'ff' AS TEXT)");
  // The cast keeps the column type TEXT, but the byte 0xff cannot occur in UTF-8, so the type
  // check alone would let this row through.
  auto bad = store.memory_rollout("s1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("invalid UTF-8"), std::string::npos);
}

// The helper binds its one text to ?1 and returns the first three columns of the first row. Each
// failing case breaks one of those steps, and the exact message is pinned.
TEST_F(Memories, QueryTextTripleErrors) {
  auto& conn = store.connection();
  auto c = raw(file);
  exec(c, "INSERT INTO meta(key, value) VALUES('k', 'v')");
  struct Case {
    const char* sql;
    const char* message;  // empty: succeeds
  } cases[] = {
      {"SELECT value, key, value FROM meta WHERE key = ?1", ""},
      {"SELECT value, key, value FROM meta WHERE key = ?1 AND ?2 IS NULL",
       "Wrong number of parameters passed to query. Got 1, needed 2"},
      {"SELECT value, key FROM meta WHERE key = ?1", "Invalid column index: 2"},
      {"SELECT value, 7, value FROM meta WHERE key = ?1", "Invalid column type Integer at index: 1, name: 7"},
      {"SELECT value, NULL, value FROM meta WHERE key = ?1", "Invalid column type Null at index: 1, name: NULL"},
      {"SELECT value, key, value FROM meta WHERE key = ?1 || 'x'", "Query returned no rows"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    auto st = conn.prepare(tc.sql);
    ASSERT_TRUE(st.has_value());
    auto r = mem::query_text_triple(*st, "k");
    if (*tc.message == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, (std::array<std::string, 3>{"v", "k", "v"}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), std::string("SQLite error: ") + tc.message);
    }
    // Reset afterwards: the statement runs again from the start.
    if (r.has_value()) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // second call would fail if the first had left the statement on its row.
      EXPECT_TRUE(mem::query_text_triple(*st, "k").has_value());
    }
  }
}

// An answer may be an object with its keys in either order, or an array read by position as
// summary, then slug. Extra, missing or wrongly typed values are refused, not ignored or filled
// in.
TEST_F(Memories, RolloutAnswersAreReadStrictly) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads as summary "s", slug "g"
  } cases[] = {
      {R"({"rollout_summary":"s","rollout_slug":"g"})", ""},
      {R"({"rollout_slug":"g","rollout_summary":"s"})", ""},
      {R"(["s","g"])", ""},
      {R"({"rollout_summary":"s","rollout_slug":"g","extra":1})",
       "unknown field `extra`, expected `rollout_summary` or `rollout_slug`"},
      {R"({"rollout_summary":"s"})", "missing field `rollout_slug`"},
      {R"(["s"])", "invalid length 1, expected struct Rollout with 2 elements"},
      {R"({"rollout_summary":1,"rollout_slug":"g"})", "invalid type for `rollout_summary`: expected a string"},
      {R"("s")", "invalid type: expected struct Rollout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = mem::rollout_from_text(c.json);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, (mem::Rollout{"s", "g"}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // A repeated key is an error even though both values are strings and the slug is present;
  // neither "s" nor "t" may silently win.
  auto dup = mem::rollout_from_text(R"({"rollout_summary":"s","rollout_summary":"t","rollout_slug":"g"})");
  EXPECT_FALSE(dup.has_value());
  EXPECT_EQ(mem::to_json(mem::Rollout{"s", "g"}).dump(), R"({"rollout_summary":"s","rollout_slug":"g"})");
}

// A claim returns its expiry time, and that number is also the token needed to release the lease.
// Time is passed in, so the exact boundary can be checked.
TEST_F(Memories, LeaseClaimExpiryAndRelease) {
  auto first = store.claim_memory_run(T0);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, T0 + kLease);
  EXPECT_EQ(lease(), std::to_string(T0 + kLease));

  // One unit before expiry the lease still holds. Refusal is a successful call with an empty inner
  // value, and it must not extend the stored lease.
  auto refused = store.claim_memory_run(T0 + kLease - 1);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(lease(), std::to_string(T0 + kLease));

  // At the stored expiry the lease is free again.
  auto taken = store.claim_memory_run(T0 + kLease);
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  EXPECT_EQ(**taken, T0 + 2 * kLease);

  // The first holder's token no longer matches: it removes nothing.
  auto late = store.finish_memory_run(*first.value());
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, 0);
  EXPECT_EQ(lease(), std::to_string(T0 + 2 * kLease));
  auto done = store.finish_memory_run(**taken);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, 1);
  EXPECT_EQ(lease(), "");
  // T0 lies before the expiry just released, so this claim can succeed only because finishing
  // removed the lease, not because time ran out.
  EXPECT_TRUE(store.claim_memory_run(T0).value().has_value());
}

// Two stores (two connections) claiming at the same moment: exactly one
// wins each round; an expired lease goes to exactly one of them again.
TEST_F(Memories, ConcurrentClaimantsExactlyOneWins) {
  Store other = open_ok(file);
  Store* stores[2] = {&store, &other};
  for (int round = 0; round < 20; ++round) {
    // Rounds are two lease lengths apart: round 0 stores T0 + 900'000 and round 1 claims at T0 +
    // 1'800'000. No winner therefore has to release its lease.
    const int64_t now = T0 + round * 2 * kLease;  // the previous round's lease has expired
    std::barrier start(2);
    // Errors are counted apart from wins, so a claim that failed on a locked database is not
    // mistaken for one that was properly refused.
    std::atomic<int> wins{0}, errors{0};
    std::vector<std::thread> threads;
    for (Store* s : stores) {
      // s is captured by value because the loop variable changes; the rest is captured by
      // reference, which holds because the threads are joined before the round's locals go away.
      threads.emplace_back([&, s] {
        start.arrive_and_wait();
        auto r = s->claim_memory_run(now);
        if (!r) ++errors;
        else if (r->has_value()) ++wins;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0) << "round " << round;
    EXPECT_EQ(wins.load(), 1) << "round " << round;
    EXPECT_EQ(lease(), std::to_string(now + kLease));
  }
}

}  // namespace
}  // namespace store_test
