/*
 * Checks the session listing: its default order, its filters alone and with untidy input, the
 * plain count, and what a broken row does. The tests share seven planted sessions whose buckets,
 * end times and texts are chosen so that each rule gives a different list. Changing one of them
 * shifts the expected lists in several tests.
 */
#include <gtest/gtest.h>

#include "raw_rows.hpp"

namespace store_test {
namespace {

using core_store::db::SessionFilter;

// Keeps the order of the listing, which the tests compare as well as the members.
std::vector<std::string> ids(const std::vector<ct::SessionRecord>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.session_id);
  return out;
}

class SessionListing : public ::testing::Test {
 protected:
  // The rows go in out of order, and the noise and odd ones end later than the high-value ones, so
  // neither insertion order nor end time alone can produce the expected list.
  void SetUp() override {
    store.emplace(open_ok(dir / "db.sqlite3"));
    auto& conn = store->connection();
    put_session(conn, {.id = "noise-new", .ended = 9000, .bucket = "noise", .goal = "tidy the README"});
    // An unknown bucket is not dropped; it ranks after the candidates and before the noise.
    put_session(conn, {.id = "odd-bucket", .ended = 9500, .bucket = "weird", .goal = "something else"});
    put_session(conn, {.id = "cand-old", .ended = 3000, .bucket = "candidate", .goal = "Fix LOGIN bug"});
    put_session(conn, {.id = "cand-new", .agent = "claude-code", .ended = 8000, .bucket = "candidate",
                       .cluster = "debug-ops", .goal = "100% coverage"});
    put_session(conn, {.id = "hv-old", .ended = 1000, .bucket = "high_value", .goal = "ship release"});
    // Only the path contains "login", not the goal, which shows that a search looks at both.
    put_session(conn, {.id = "hv-new", .source_path = "/work/login/a.jsonl", .ended = 7000, .bucket = "high_value",
                       .goal = "refactor"});
    // Would head the default list, being high value with the latest end, if sub-agents were let
    // in.
    put_session(conn, {.id = "sub", .ended = 9900, .subagent = true, .bucket = "high_value", .goal = "child"});
  }
  TempDir dir;
  std::optional<Store> store;
};

TEST_F(SessionListing, DefaultOrdersByBucketThenNewestEndAndLeavesSubagentsOut) {
  auto r = store->list_sessions(SessionFilter{});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"hv-new", "hv-old", "cand-new", "cand-old", "odd-bucket", "noise-new"}));

  SessionFilter all;
  all.include_subagents = true;
  EXPECT_EQ(ids(*store->list_sessions(all)).front(), "sub");
}

TEST_F(SessionListing, FiltersCombineAndEmptyOnesAreIgnored) {
  struct Case {
    const char* name;
    SessionFilter filter;
    std::vector<std::string> want;
  };
  // Text filters that are empty or blank count as not set. The "%" case matters most: read as a
  // wildcard it would return every session, but only the goal "100% coverage" holds a real percent
  // sign.
  std::vector<Case> cases = {
      {"empty agent is no filter", {.agent = ""}, {"hv-new", "hv-old", "cand-new", "cand-old", "odd-bucket", "noise-new"}},
      {"agent", {.agent = "claude-code"}, {"cand-new"}},
      {"bucket", {.bucket = "high_value"}, {"hv-new", "hv-old"}},
      {"cluster", {.cluster = "debug-ops"}, {"cand-new"}},
      {"since keeps the exact end", {.since_ms = 8000}, {"cand-new", "odd-bucket", "noise-new"}},
      {"blank search is no filter", {.search = " \t "}, {"hv-new", "hv-old", "cand-new", "cand-old", "odd-bucket", "noise-new"}},
      {"search ignores ASCII case and trims", {.search = "  login "}, {"hv-new", "cand-old"}},
      {"search matches agent", {.search = "CLAUDE"}, {"cand-new"}},
      {"percent is literal", {.search = "100%"}, {"cand-new"}},
      {"percent alone matches only a percent", {.search = "%"}, {"cand-new"}},
      {"underscore is literal", {.search = "a_b"}, {}},
      {"limit", {.limit = 1}, {"hv-new"}},
  };
  for (const auto& c : cases) {
    auto r = store->list_sessions(c.filter);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(ids(*r), c.want) << c.name;
  }
}

TEST_F(SessionListing, CountIncludesSubagentsAndEmptyTable) {
  // Seven, against six in the default listing, because the count leaves nothing out.
  EXPECT_EQ(*store->count_sessions(), 7);
  TempDir other;
  Store empty = open_ok(other / "e.sqlite3");
  EXPECT_EQ(*empty.count_sessions(), 0);
  EXPECT_TRUE(empty.list_sessions({})->empty());
}

TEST_F(SessionListing, UnreadableRowFailsTheWholeListing) {
  // A blob stays a blob even in a text column, and these bytes are not valid UTF-8 either. The
  // listing reports an error instead of quietly leaving the row out.
  exec(store->connection(), "UPDATE sessions SET clean_goal = X'FFFE' WHERE session_id = 'hv-old'");
  auto r = store->list_sessions({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
}

}  // namespace
}  // namespace store_test
