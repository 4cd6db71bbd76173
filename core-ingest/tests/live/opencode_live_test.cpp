// OpenCode's live sessions read from its database whatever indexes it has:
// the same observations with OpenCode's indexes and without them, in both
// layouts, and work that grows in step with the database.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "core_ingest/live/opencode.hpp"
#include "core_store/opencode/reader.hpp"
#include "live/fixture.hpp"
#include "live/opencode_rows.hpp"

namespace lv = core_ingest::live;
using namespace live_test;

namespace {

using Rows = std::vector<std::pair<int64_t, lv::Observation>>;

// OpenCode 1.19's tables with no index but their keys; OpenCode's own
// indexes apart.
constexpr const char* kLegacySchema =
    "CREATE TABLE session(id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT NOT NULL, title TEXT,"
    " time_updated INTEGER NOT NULL, time_archived INTEGER);"
    "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,"
    " time_updated INTEGER NOT NULL, data TEXT NOT NULL);"
    "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL,"
    " time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, data TEXT NOT NULL);";
constexpr const char* kMessageIndex =
    "CREATE INDEX message_session_time_created_id_idx ON message(session_id, time_created, id);";
constexpr const char* kPartIndexes =
    "CREATE INDEX part_message_id_id_idx ON part(message_id, id);"
    "CREATE INDEX part_session_idx ON part(session_id);";
constexpr const char* kDropMessageIndex = "DROP INDEX message_session_time_created_id_idx;";
constexpr const char* kDropPartIndexes = "DROP INDEX part_message_id_id_idx; DROP INDEX part_session_idx;";

// `sessions` root sessions of every shape the live rules tell apart, with
// child, archived and stale ones among them. Session i holds four messages
// (none when i % 7 == 6, five when i % 5 == 0) alternating user and
// assistant, in pairs that share a creation time so that ids decide their
// order: the last one is the user's when i % 5 == 0, else an answer,
// completed unless i % 3 == 0, its data no JSON when i % 11 == 3. Every
// message has a text part and a tool part (pending, running, completed or
// failed by i % 4), the tool part last for even i.
std::string legacy_rows(int sessions) {
  const std::string now = std::to_string(NOW);
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(sessions - 1) + ") ";
  const std::string m = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(sessions - 1) +
                        "), j(j) AS (VALUES(0),(1),(2),(3),(4)), "
                        "mm AS (SELECT i, j, printf('msg_%05d_%d', i, j) AS id, printf('ses_%05d', i) AS sid, " +
                        now + " - 600000 + i * 10 + j / 2 AS t FROM n, j WHERE i % 7 != 6 AND (j < 4 OR i % 5 = 0)) ";
  return "BEGIN;" + n +
         "INSERT INTO session SELECT printf('ses_%05d', i), CASE WHEN i % 17 = 16 THEN 'ses_00000' END, "
         "'/w/p' || (i % 3), 'Session ' || i, CASE WHEN i % 13 = 12 THEN " + now + " - 3600000 ELSE " + now +
         " - 1000 * i END, CASE WHEN i % 19 = 18 THEN 1 END FROM n;" +
         m +
         "INSERT INTO message SELECT id, sid, t, t + 5, CASE WHEN i % 11 = 3 AND j = 3 THEN 'not json' "
         "WHEN j % 2 = 0 THEN json_object('role', 'user') "
         "WHEN i % 3 = 0 THEN json_object('role', 'assistant') "
         "ELSE json_object('role', 'assistant', 'time', json_object('completed', t + 7)) END FROM mm;" +
         m +
         "INSERT INTO part SELECT printf('prt_%s_%s', id, CASE WHEN i % 2 = 0 THEN 'a' ELSE 'b' END), id, sid, t, "
         "t + 3, json_object('type', 'text', 'text', 'step ' || j) FROM mm;" +
         m +
         "INSERT INTO part SELECT printf('prt_%s_%s', id, CASE WHEN i % 2 = 0 THEN 'b' ELSE 'a' END), id, sid, t, "
         "t + 4, json_object('type', 'tool', 'state', json_object('status', "
         "CASE i % 4 WHEN 0 THEN 'pending' WHEN 1 THEN 'running' WHEN 2 THEN 'completed' ELSE 'error' END)) FROM mm;"
         "COMMIT;";
}

// The fields a live read sets, one row a line, for failure messages.
std::string describe(const Rows& rows) {
  std::ostringstream out;
  for (const auto& [updated, o] : rows)
    out << updated << ' ' << o.key << ' ' << o.title << ' ' << o.directory.value_or("-") << ' '
        << static_cast<int>(o.status) << ' ' << o.status_at_ms << ' ' << o.status_text << ' ' << o.turn_started_ms
        << '\n';
  return out.str();
}

Rows live(const fs::path& db, int64_t now) {
  auto rows = lv::opencode_live_sessions(db.string(), now);
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  return rows.value_or(Rows{});
}

// What a database with OpenCode's indexes gives, a copy with some or all of
// them dropped gives too.
TEST(LiveOpenCode, IndexesChangeNoObservation) {
  struct Fixture {
    const char* name;
    std::function<void(const fs::path&)> make;
    int64_t now;
    std::string drop_messages;
    std::string drop_parts;
  };
  const std::string busy = std::to_string(NOW - 2000), idle = std::to_string(NOW - 3000);
  const std::vector<Fixture> fixtures = {
      {"every shape of session",
       [](const fs::path& db) {
         sql_exec(db, std::string(kLegacySchema) + kMessageIndex + kPartIndexes + legacy_rows(120));
       },
       NOW, kDropMessageIndex, kDropPartIndexes},
      {"the real database",
       [](const fs::path& db) {
         fs::create_directories(db.parent_path());
         fs::copy_file(ingest_test::testdata() / "agents/opencode/home/.local/share/opencode/opencode.db", db);
       },
       1797892194897 + 60000, kDropMessageIndex, kDropPartIndexes},
      {"the session_v2 layout",
       [&](const fs::path& db) {
         sql_exec(db, std::string(kSessionV2) +
                          "CREATE INDEX session_message_session ON session_message(session_id, seq);"
                          "CREATE INDEX session_part_message ON session_part(message_id, ordinal);"
                          "INSERT INTO session_v2 VALUES('ses_busy','Busy','/p',NULL,NULL," + busy + "," + idle +
                          ",NULL," + busy + ");"
                          "INSERT INTO session_v2 VALUES('ses_ok','Done','/p',NULL,NULL," + idle + "," + busy +
                          ",'succeeded'," + busy + ");"
                          "INSERT INTO session_message VALUES('m1','ses_busy',1," + busy +
                          ",'user','{\"text\":\"go\"}');");
       },
       NOW, "DROP INDEX session_message_session;", "DROP INDEX session_part_message;"},
  };
  for (const auto& f : fixtures) {
    TempDir home;
    const fs::path db = opencode_db(home.path());
    f.make(db);
    const Rows want = live(db, f.now);
    ASSERT_GT(want.size(), 1u) << f.name;
    const std::pair<const char*, std::string> drops[] = {{"message index dropped", f.drop_messages},
                                                         {"part indexes dropped", f.drop_parts},
                                                         {"every index dropped", f.drop_messages + f.drop_parts}};
    for (const auto& [what, drop] : drops) {
      const fs::path copy = home.path() / "copy.db";
      fs::remove(copy);
      fs::copy_file(db, copy);
      sql_exec(copy, drop);
      const Rows got = live(copy, f.now);
      EXPECT_TRUE(got == want) << f.name << ", " << what << ":\n" << describe(got) << "want:\n" << describe(want);
    }
  }
}

// The virtual machine instructions one live read runs, counted through
// SQLite's progress callback.
int64_t live_read_instructions(const fs::path& db) {
  auto conn = core_store::opencode::open(db.string());
  EXPECT_TRUE(conn.has_value());
  if (!conn) return 0;
  int64_t calls = 0;
  constexpr int kEvery = 64;
  sqlite3_progress_handler(
      conn->handle(), kEvery, [](void* n) { return ++*static_cast<int64_t*>(n), 0; }, &calls);
  auto rows = lv::detail::opencode_live_rows(*conn, NOW);
  sqlite3_progress_handler(conn->handle(), 0, nullptr, nullptr);
  EXPECT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_FALSE(rows.value_or(Rows{}).empty());
  return calls * kEvery;
}

// Without OpenCode's indexes, four times the sessions (and so the messages
// and parts) costs about four times the work, never sixteen: no pass over
// every message or part per session.
TEST(LiveOpenCode, WorkWithoutIndexesGrowsWithTheDatabase) {
  TempDir home;
  std::map<int, int64_t> work;
  for (const int sessions : {150, 600}) {
    const fs::path db = home.path() / ("s" + std::to_string(sessions)) / "opencode.db";
    sql_exec(db, std::string(kLegacySchema) + legacy_rows(sessions));
    work[sessions] = live_read_instructions(db);
  }
  ASSERT_GT(work[150], 0);
  const double ratio = static_cast<double>(work[600]) / static_cast<double>(work[150]);
  const std::string figures =
      "instructions: " + std::to_string(work[150]) + " for 150 sessions, " + std::to_string(work[600]) + " for 600";
  std::cerr << figures << "\n";
  EXPECT_LT(ratio, 8.0) << figures;
}

}  // namespace
