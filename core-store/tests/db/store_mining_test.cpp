// The store side of playbook mining: which sessions a window offers, and
// marking a session mined with its digest and full-text row.
#include "core_store/db/mining.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

// Builds a session that differs only in what the mining window looks at: bucket, score and end
// time.
ct::SessionRecord scored(const std::string& id, ct::TriageBucket bucket, double score, int64_t ended) {
  ct::SessionRecord s = session(id);
  s.triage_bucket = bucket;
  s.triage_score = score;
  s.ended_at_ms = ended;
  return s;
}

// Provides only a path; each test opens its own store on it.
class MiningStore : public ::testing::Test {
 protected:
  void SetUp() override { file_ = dir_.path() / "engine.sqlite3"; }
  TempDir dir_;
  fs::path file_;
};

TEST_F(MiningStore, WindowIsUnminedMainSessionsOfTheTwoBucketsBestFirst) {
  Store store = open_ok(file_);
  // Has a top score and the right bucket, so only the subagent flag can keep it out of the window.
  auto sub = scored("sub", ct::TriageBucket::high_value, 9, 5);
  sub.is_subagent = true;
  ASSERT_TRUE(store.upsert_ingest_batch({},
                                        {scored("low", ct::TriageBucket::candidate, 1, 9),
                                         scored("best-old", ct::TriageBucket::candidate, 8, 1),
                                         scored("best-new", ct::TriageBucket::high_value, 8, 7),
                                         scored("noise", ct::TriageBucket::noise, 9, 9), sub,
                                         scored("mined", ct::TriageBucket::high_value, 9, 9)},
                                        {}, {}));
  auto conn = raw(file_);
  // Set by hand on a second connection, so that the test does not depend on update_session_digest.
  exec(conn, "UPDATE sessions SET mined_at_ms = 5 WHERE session_id = 'mined'");
  auto all = store.list_unmined_high_value_sessions(10);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> ids;
  for (const auto& s : *all) ids.push_back(s.session_id);
  // Both "best" sessions score 8, and the later end, 7 against 1, decides. "low" ended last of the
  // three, at 9, but its score of 1 puts it at the end: the score counts first.
  EXPECT_EQ(ids, (std::vector<std::string>{"best-new", "best-old", "low"}));
  // The limit must cut after sorting, so one row means the best one.
  auto one = store.list_unmined_high_value_sessions(1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().session_id, "best-new");
}

TEST_F(MiningStore, MarkingKeepsWhatTheDigestLeavesEmptyAndRebuildsTheSearchRow) {
  Store store = open_ok(file_);
  auto a = scored("a", ct::TriageBucket::high_value, 5, 5);
  a.cluster_id = "debug-ops";
  a.clean_goal = "修复登录按钮";
  auto b = scored("b", ct::TriageBucket::high_value, 4, 5);
  b.clean_goal = "原来的目标";
  ASSERT_TRUE(store.upsert_ingest_batch({}, {a, b}, {}, {}));
  auto conn = raw(file_);
  // Kept as it was before marking, to show below that an empty digest leaves the search row
  // untouched.
  const std::string fts_a = scalar(conn, "SELECT tokens FROM sessions_fts WHERE session_id = 'a'");

  // An empty digest: no goal, no tokens, so goal, cluster and search row stay.
  ASSERT_TRUE(store.update_session_digest("a", ct::SessionOutcome::recovered, std::nullopt, ct::SessionDigest{}));
  EXPECT_EQ(scalar(conn, "SELECT outcome || '|' || cluster_id || '|' || clean_goal FROM sessions WHERE session_id = 'a'"),
            "recovered|debug-ops|修复登录按钮");
  EXPECT_NE(scalar(conn, "SELECT mined_at_ms FROM sessions WHERE session_id = 'a'"), "");
  // Both times must come from the same reading of the clock; two readings could differ.
  EXPECT_EQ(scalar(conn, "SELECT mined_at_ms = updated_at_ms FROM sessions WHERE session_id = 'a'"), "1");
  EXPECT_EQ(scalar(conn, "SELECT tokens FROM sessions_fts WHERE session_id = 'a'"), fts_a);

  ct::SessionDigest d;
  d.goal = "迁移数据库";
  d.summary = "备份后迁移";
  d.errors_and_fixes.push_back({"lock timeout", "raise busy_timeout", std::nullopt});
  // This digest has a goal and searchable words, so goal, cluster and search row are all replaced.
  ASSERT_TRUE(store.update_session_digest("b", ct::SessionOutcome::smooth, "data-backend", d));
  EXPECT_EQ(scalar(conn, "SELECT cluster_id || '|' || clean_goal FROM sessions WHERE session_id = 'b'"),
            "data-backend|迁移数据库");
  // The rebuild must replace the old row, as an FTS5 table has no unique key that would stop a
  // second one.
  EXPECT_EQ(column(conn, "SELECT count(*) FROM sessions_fts WHERE session_id = 'b'"), (std::vector<std::string>{"1"}));
  const std::string tokens = scalar(conn, "SELECT tokens FROM sessions_fts WHERE session_id = 'b'");
  EXPECT_NE(tokens.find("备份 迁移 lock timeout raise busy"), std::string::npos) << tokens;
  // Empty parts still leave their separators, hence the three blanks before the first error text.
  EXPECT_EQ(core_store::db::digest_search_text(d), "迁移数据库 备份后迁移   lock timeout raise busy_timeout");

  auto left = store.list_unmined_high_value_sessions(10);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  std::vector<std::string> ids = {"a", "b", "unknown"};
  auto conn2 = raw(file_);
  // Now a is still mined, b is not, and "unknown" has no row. Only b may come back: an id without
  // a session does not count as unmined.
  exec(conn2, "UPDATE sessions SET mined_at_ms = NULL WHERE session_id = 'b'");
  auto unmined = core_store::db::unmined_among(store.connection(), ids);
  ASSERT_TRUE(unmined);
  EXPECT_EQ(*unmined, (std::unordered_set<std::string>{"b"}));
}

}  // namespace
}  // namespace store_test
