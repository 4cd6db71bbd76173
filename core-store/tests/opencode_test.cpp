/*
 * Tests the OpenCode reader against a database with the session_v2 table and against files it
 * cannot read. The fixture builds a fresh database for each test; the test opens it with oc::open
 * and queries it with oc::messages, so path errors and query errors are checked at separate steps.
 * The final test works on a shared sample in place, expects the query to fail, and compares
 * digests to show the file was not changed.
 */
#include <gtest/gtest.h>

#include "core_store/opencode/reader.hpp"
#include "outside_db.hpp"

namespace store_test {
namespace {

namespace oc = core_store::opencode;

// As the sequence bound this lets through everything a test database holds.
constexpr int64_t kMax = INT64_MAX;

std::vector<std::string> ids(const std::vector<oc::OpenCodeMessage>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.id);
  return out;
}

class OpenCodeReader : public ::testing::Test {
 protected:
  // Runs before each test, so files and links that one test adds under dir are not seen by the
  // next.
  void SetUp() override {
    fs::create_directories(dir / "real");
    db = dir / "real" / "opencode.db";
    make_opencode_db(db);
  }
  TempDir dir;
  fs::path db;
};

TEST_F(OpenCodeReader, ListsPublicMessagesNewestFirst) {
  auto conn = oc::open(db.string());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto all = oc::messages(*conn, "ses", kMax, -1, std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  // The order follows the sequence number; by id text, m2 would come before m12.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"m12", "m2", "m1"}));
  const auto& asst = (*all)[1];
  EXPECT_EQ(asst.text, "first\nsecond");  // joined in part order, not row order
  EXPECT_FALSE(asst.is_user);
  EXPECT_TRUE(asst.finished);
  EXPECT_EQ(asst.seq, 2);
  EXPECT_EQ(asst.time_created, 1002);
  EXPECT_TRUE((*all)[0].is_user);
  EXPECT_FALSE((*all)[0].finished);

  // The bound cuts off m12 first and the limit then counts from there; applied the other way
  // round, the result would be empty.
  EXPECT_EQ(ids(*oc::messages(*conn, "ses", 10, 1, std::nullopt)), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(ids(*oc::messages(*conn, "ses", kMax, 2, std::nullopt)), (std::vector<std::string>{"m12", "m2"}));
  EXPECT_EQ(ids(*oc::messages(*conn, "ses", kMax, 1, "m1")), (std::vector<std::string>{"m1"}));
  // The message id is looked up within the given session only, so an id from elsewhere yields an
  // empty list.
  EXPECT_TRUE(oc::messages(*conn, "ses", kMax, 1, "x1")->empty());  // a message of another session
  EXPECT_TRUE(oc::messages(*conn, "child", kMax, -1, std::nullopt)->empty());
  EXPECT_TRUE(oc::messages(*conn, "old", kMax, -1, std::nullopt)->empty());
}

TEST_F(OpenCodeReader, OpensThroughFolderLinksButNotFileLinks) {
  fs::create_directory_symlink(dir / "real", dir / "linked");
  auto via_folder = oc::open((dir / "linked" / "opencode.db").string());
  ASSERT_TRUE(via_folder.has_value()) << via_folder.error().message;
  EXPECT_EQ(oc::messages(*via_folder, "ses", kMax, 1, std::nullopt)->size(), 1u);

  fs::create_symlink(db, dir / "real" / "alias.db");
  EXPECT_FALSE(oc::open((dir / "real" / "alias.db").string()).has_value());

  // A bare file name is refused instead of being resolved against the working directory, and the
  // error must name the path.
  auto relative = oc::open("opencode.db");
  ASSERT_FALSE(relative.has_value());
  EXPECT_NE(relative.error().message.find("opencode.db"), std::string::npos);
  EXPECT_FALSE(oc::open((dir / "nowhere" / "x.db").string()).has_value());

  EXPECT_FALSE(oc::open((dir / "real" / "missing.db").string()).has_value());
  EXPECT_FALSE(fs::exists(dir / "real" / "missing.db"));  // never created
}

TEST_F(OpenCodeReader, OtherSchemasAndNonDatabasesFailCleanly) {
  const fs::path other = dir / "real" / "other.db";
  {
    auto c = raw(other);
    exec(c, "CREATE TABLE unrelated(x)");
  }
  auto conn = oc::open(other.string());
  // A valid database with foreign tables opens normally; the query is what fails.
  ASSERT_TRUE(conn.has_value());
  EXPECT_FALSE(oc::messages(*conn, "ses", kMax, -1, std::nullopt).has_value());

  const fs::path junk = dir / "real" / "junk.db";
  std::ofstream(junk) << "this is not a database file at all, just some text that is long enough";
  auto j = oc::open(junk.string());
  // Either open or the first query may notice that the file is no database, so both outcomes pass.
  if (j) {
    auto r = oc::messages(*j, "ses", kMax, -1, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code & 0xff, SQLITE_NOTADB);
  }
}

TEST_F(OpenCodeReader, ALockedDatabaseGivesTheBusyError) {
  auto writer = raw(db);
  exec(writer, "BEGIN EXCLUSIVE; UPDATE session_v2 SET parent_id = NULL");
  auto conn = oc::open(db.string());
  ASSERT_TRUE(conn.has_value());
  auto r = oc::messages(*conn, "ses", kMax, -1, std::nullopt);
  ASSERT_FALSE(r.has_value());
  // Masked to the primary code, so an extended busy code such as 517 still compares as 5.
  EXPECT_EQ(r.error().code & 0xff, SQLITE_BUSY);
  exec(writer, "ROLLBACK");
}

}  // namespace
}  // namespace store_test

namespace store_test {
namespace {

// The shared sample comes from an OpenCode release whose schema lacks the
// tables we read: the reader must fail with the database's error, not crash,
// and must leave the file as it is.
TEST(OpenCodeSample, OtherSchemaVersionIsReportedAndLeftUntouched) {
  const fs::path db = "/work/shared/data/agents/opencode/home/.local/share/opencode/opencode.db";
  // The sample lives at a fixed path outside the test's own directory, so machines without it skip
  // the test.
  if (!fs::exists(db)) GTEST_SKIP() << "shared sample data not present";
  const std::string before = file_digest(db);
  auto conn = oc::open(db.string());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto r = oc::messages(*conn, "ses_d654bb65affe8c5S2049cHARrG", kMax, -1, std::nullopt);
  ASSERT_FALSE(r.has_value());
  // Matches only part of the message, so the test does not depend on which table is found missing
  // first.
  EXPECT_NE(r.error().message.find("no such table"), std::string::npos) << r.error().message;
  EXPECT_EQ(file_digest(db), before);
}

}  // namespace
}  // namespace store_test
