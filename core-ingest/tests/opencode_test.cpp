// OpenCode history read from a database the test builds, and the real one.
#include <gtest/gtest.h>

#include "core_ingest/parsers/opencode.hpp"
#include "outside_dbs.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest::parsers;
using core_model::types::EventKind;
using ingest_test::sql_exec;
using ingest_test::TempDir;
namespace fs = std::filesystem;

// The rules are built on the first call and kept in a static, so the returned reference stays
// valid for the whole run. make_db and the tests share this one object: the prefix written into
// the database is one the parser then looks for.
const core_model::signals::AutoPromptRules& rules() {
  static const auto r = core_model::signals::AutoPromptRules::defaults();
  return r;
}

// Only s1 can yield a batch; each other session breaks one condition: s2 holds nothing but a
// synthetic message, kid has a parent, old has an archive time. The prefix is spliced unescaped
// into a JSON string inside an SQL literal, so it must contain no quotes or backslashes, and the
// rules must list at least one prefix.
void make_db(const fs::path& db) {
  const std::string injected = rules().injected_prefixes.front() + " pasted context";
  sql_exec(db, std::string(ingest_test::kOpenCodeSchema) +
                   "INSERT INTO session_v2 VALUES"
                   "('s1', NULL, NULL, '/work/todo', 500),"
                   "('s2', NULL, NULL, NULL, 600),"      // only hidden messages
                   "('kid', 's1', NULL, NULL, 700),"    // a child session
                   "('old', NULL, 123, NULL, 800);"     // archived
                   "INSERT INTO session_message VALUES"
                   "('m1','s1',1,1000,'user','{\"text\":\"Add a done command\"}'),"
                   "('m2','s1',2,1001,'assistant','{\"finish\":\"stop\"}'),"
                   "('m3','s1',3,1002,'user','{\"text\":\"" + injected + "\"}'),"
                   "('h1','s2',1,1000,'user','{\"text\":\"hidden\",\"synthetic\":true}'),"
                   "('k1','kid',1,1000,'user','{\"text\":\"child\"}'),"
                   "('o1','old',1,1000,'user','{\"text\":\"archived\"}');"
                   "INSERT INTO session_part VALUES('p1','m2','s1','text',1,'{\"text\":\"Added it.\"}');");
}

TEST(OpenCode, ChangedTopLevelSessionsBecomeBatches) {
  TempDir tmp;
  const fs::path db = tmp / "opencode.db";
  make_db(db);
  // The empty map means no session has a stored cursor, so nothing counts as unchanged. The last
  // argument forces a reread when true.
  auto r = opencode::parse_opencode_db_with_rules(db, {}, rules(), false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->batches.size(), 1u);
  EXPECT_EQ(r->covered, (std::unordered_set<std::string>{"opencode:s1"}));
  const auto& b = r->batches[0];
  EXPECT_EQ(b.session.session_id, "opencode:s1");
  EXPECT_EQ(b.session.directory, "/work/todo");
  // Each session has its own cursor inside the one database file, keyed by the path plus "#" and
  // the session id. That key is what the cursor map is looked up by in later calls.
  EXPECT_EQ(b.cursor.source_path, db.native() + "#s1");
  // This field carries the session's time_updated (500 for s1), not a row number.
  EXPECT_EQ(b.cursor.last_rowid, 500);
  EXPECT_EQ(b.cursor.byte_offset, 0u);
  ASSERT_EQ(b.events.size(), 3u);
  EXPECT_EQ(b.events[0].event_id, "opencode:s1@m1");
  EXPECT_EQ(b.events[0].kind, EventKind::user);
  EXPECT_EQ(b.events[0].pointer.external_ref, "opencode_message:[\"s1\",\"m1\"]");
  EXPECT_EQ(b.events[1].kind, EventKind::assistant);
  // m2's own data holds just a finish reason; its text comes from the session_part row p1 that
  // points at m2.
  EXPECT_EQ(b.events[1].short_summary, "Added it.");
  EXPECT_EQ(b.events[1].ts_ms, 1001);
  // The injected prompt is a user event marked injected and leaves the turn alone.
  EXPECT_EQ(b.events[2].user_origin, "injected");
  // Turn 1, event 3: the event number still advances for an injected prompt while the turn number
  // stays.
  EXPECT_EQ(b.events[2].dotted_order, "t00001.e000003");
}

TEST(OpenCode, CursorWithSameStampSkipsTheSessionUnlessForced) {
  TempDir tmp;
  const fs::path db = tmp / "opencode.db";
  make_db(db);
  auto first = opencode::parse_opencode_db_with_rules(db, {}, rules(), false);
  ASSERT_TRUE(first.has_value());
  std::unordered_map<std::string, core_model::types::IngestCursor> cursors;
  auto c = first->batches[0].cursor;
  c.mtime_ns = 1;  // the file's time is not compared
  cursors[c.source_path] = c;
  auto second = opencode::parse_opencode_db_with_rules(db, cursors, rules(), false);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->batches.empty());
  // A session skipped as unchanged is still reported as covered, so an empty batch list does not
  // mean the session is gone.
  EXPECT_TRUE(second->covered.contains("opencode:s1"));
  auto forced = opencode::parse_opencode_db_with_rules(db, cursors, rules(), true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(forced->batches.size(), 1u);
  // The stored cursor still says 500, so a stamp of 501 is enough to have the session read again
  // without force.
  sql_exec(db, "UPDATE session_v2 SET time_updated = 501 WHERE id = 's1'");
  auto bumped = opencode::parse_opencode_db_with_rules(db, cursors, rules(), false);
  ASSERT_TRUE(bumped.has_value());
  EXPECT_EQ(bumped->batches.size(), 1u);
}

TEST(OpenCode, FailuresDropEverything) {
  TempDir tmp;
  auto missing = opencode::parse_opencode_db_with_rules(tmp / "none.db", {}, rules(), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, core_ingest::IngestError::Kind::Io);
  // The file exists but lacks the SQLite header, so the failure is of kind Sqlite, while the
  // absent file above gives Io.
  ingest_test::write_file(tmp / "junk.db", std::string(4096, 'x'));
  auto junk = opencode::parse_opencode_db_with_rules(tmp / "junk.db", {}, rules(), false);
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind, core_ingest::IngestError::Kind::Sqlite);
}

// The real database of the shared sample data has no session_v2 table: the
// reader reports it and leaves the file exactly as it was.
TEST(OpenCode, RealDatabaseIsOnlyRead) {
  const fs::path db = ingest_test::shared_data() / "agents/opencode/home/.local/share/opencode/opencode.db";
  if (!fs::exists(db)) GTEST_SKIP() << "no shared OpenCode data";
  // The digest must be taken before the parse, as it is the baseline for the comparison at the
  // end.
  const std::string before = ingest_test::file_digest(db);
  auto r = opencode::parse_opencode_db_with_rules(db, {}, rules(), false);
  // Both outcomes are accepted, since the content of the shared data is not fixed by this test;
  // the unchanged digest is required either way.
  if (r) {
    for (const auto& b : r->batches) EXPECT_TRUE(b.session.session_id.starts_with("opencode:ses_"));
  } else {
    EXPECT_EQ(r.error().kind, core_ingest::IngestError::Kind::Sqlite) << r.error().message();
  }
  EXPECT_EQ(ingest_test::file_digest(db), before);
}

}  // namespace
