// OpenCode history read from a database the test builds, and the real one.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>

#include "core_ingest/parsers/opencode.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest::parsers;
using core_model::types::EventKind;
using ingest_test::sql_exec;
using ingest_test::TempDir;
namespace fs = std::filesystem;

using ingest_test::rules;

void make_db(const fs::path& db) {
  // The prefix comes from the live rules, so the test follows them when they change. It is pasted
  // into an SQL string that holds JSON, so it must contain neither kind of quote.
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
  auto r = opencode::parse_opencode_db_with_rules(db, {}, rules(), false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Four sessions go in and one comes out: s2 has only a synthetic message, kid has a parent and
  // old is archived. None of those three is listed as covered either.
  ASSERT_EQ(r->batches.size(), 1u);
  EXPECT_EQ(r->covered, (std::unordered_set<std::string>{"opencode:s1"}));
  const auto& b = r->batches[0];
  EXPECT_EQ(b.session.session_id, "opencode:s1");
  EXPECT_EQ(b.session.directory, "/work/todo");
  // All sessions share one database file, so the session id is added to the path to give each its
  // own cursor.
  EXPECT_EQ(b.cursor.source_path, db.native() + "#s1");
  // Despite its name this field holds the session's time_updated, 500 for s1. It is the stamp the
  // next parse compares. The byte offset has no use for a database and stays 0.
  EXPECT_EQ(b.cursor.last_rowid, 500);
  EXPECT_EQ(b.cursor.byte_offset, 0u);
  ASSERT_EQ(b.events.size(), 3u);
  EXPECT_EQ(b.events[0].event_id, "opencode:s1@m1");
  EXPECT_EQ(b.events[0].kind, EventKind::user);
  // The reference names session and message as a JSON array, which leads back to the row without a
  // byte position.
  EXPECT_EQ(b.events[0].pointer.external_ref, "opencode_message:[\"s1\",\"m1\"]");
  EXPECT_EQ(b.events[1].kind, EventKind::assistant);
  // The assistant's message row holds only a finish reason. Its text comes from the session_part
  // row that points at m2.
  EXPECT_EQ(b.events[1].short_summary, "Added it.");
  EXPECT_EQ(b.events[1].ts_ms, 1001);
  // The injected prompt is a user event marked injected and leaves the turn alone.
  EXPECT_EQ(b.events[2].user_origin, "injected");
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
  // Cursors are looked up by their source path, the form with "#s1" at its end, so the map has to
  // be keyed the same way.
  cursors[c.source_path] = c;
  auto second = opencode::parse_opencode_db_with_rules(db, cursors, rules(), false);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->batches.empty());
  // Covered means the session is present in the database, not that it was read again. A skipped
  // session has to stay in the set, or it would look as if it had gone.
  EXPECT_TRUE(second->covered.contains("opencode:s1"));
  auto forced = opencode::parse_opencode_db_with_rules(db, cursors, rules(), true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(forced->batches.size(), 1u);
  // The cursor still says 500, so a change of a single unit is enough to bring the session in
  // again without force.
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
  // The file exists, so this is not an Io error. SQLite reads the header only when the database is
  // first used and then finds 4096 bytes of "x" instead of a database.
  ingest_test::write_file(tmp / "junk.db", std::string(4096, 'x'));
  auto junk = opencode::parse_opencode_db_with_rules(tmp / "junk.db", {}, rules(), false);
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind, core_ingest::IngestError::Kind::Sqlite);
}

// OpenCode 1.19's layout, reduced to the columns the reader uses.
void make_message_part_db(const fs::path& db) {
  // Here the role and the part type stand inside the JSON data and not in columns. The column
  // types do not keep bad values out: SQLite stores 'many' as text in an INTEGER column, which
  // gives s2 totals that cannot be read as counts.
  sql_exec(db,
           "CREATE TABLE session(id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT NOT NULL, time_updated INTEGER,"
           " time_archived INTEGER, tokens_input INTEGER, tokens_output INTEGER, tokens_reasoning INTEGER,"
           " tokens_cache_read INTEGER, tokens_cache_write INTEGER);"
           "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);"
           "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data TEXT);"
           "INSERT INTO session VALUES"
           "('s1', NULL, '/work/todo', 900, NULL, 60, 100, 7, 500, 40),"
           "('s2', NULL, '/work/todo', 901, NULL, 'many', -5, NULL, 0, 0),"  // unreadable totals
           "('kid', 's1', '/work/todo', 902, NULL, 1, 1, 0, 0, 0),"
           "('old', NULL, '/work/todo', 903, 1, 1, 1, 0, 0, 0);"
           "INSERT INTO message VALUES"
           "('m1','s1',1000,'{\"role\":\"user\"}'),"
           "('m2','s1',1001,'{\"role\":\"assistant\",\"finish\":\"tool-calls\"}'),"
           "('m3','s1',1002,'{\"role\":\"assistant\",\"finish\":\"stop\"}'),"
           "('n1','s2',1000,'{\"role\":\"user\"}'),"
           "('k1','kid',1000,'{\"role\":\"user\"}'),"
           "('o1','old',1000,'{\"role\":\"user\"}');"
           "INSERT INTO part VALUES"
           "('p1','m1','s1','{\"type\":\"text\",\"text\":\"Add a done command\"}'),"
           "('p2','m2','s1','{\"type\":\"tool\",\"tool\":\"read\"}'),"
           "('p3','m3','s1','{\"type\":\"text\",\"text\":\"Added it.\"}'),"
           "('q1','n1','s2','{\"type\":\"text\",\"text\":\"hello\"}'),"
           "('k1','k1','kid','{\"type\":\"text\",\"text\":\"child\"}'),"
           "('o1','o1','old','{\"type\":\"text\",\"text\":\"archived\"}');");
}

TEST(OpenCode, OlderLayoutGivesTheSameBatchesWithTokenTotals) {
  TempDir tmp;
  const fs::path db = tmp / "opencode.db";
  make_message_part_db(db);
  auto r = opencode::parse_opencode_db_with_rules(db, {}, rules(), false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->covered, (std::unordered_set<std::string>{"opencode:s1", "opencode:s2"}));
  ASSERT_EQ(r->batches.size(), 2u);
  // The two batches are found by id, so the order in which sessions come back is left open.
  const auto& b = r->batches[0].session.session_id == "opencode:s1" ? r->batches[0] : r->batches[1];
  const auto& bad = &b == &r->batches[0] ? r->batches[1] : r->batches[0];
  EXPECT_EQ(b.session.directory, "/work/todo");
  EXPECT_EQ(b.cursor.last_rowid, 900);
  // Three messages give two events: m2 holds only a tool part and no text, so the assistant event
  // is m3.
  ASSERT_EQ(b.events.size(), 2u);
  EXPECT_EQ(b.events[0].kind, EventKind::user);
  EXPECT_EQ(b.events[0].short_summary, "Add a done command");
  EXPECT_EQ(b.events[1].event_id, "opencode:s1@m3");
  EXPECT_EQ(b.events[1].pointer.external_ref, "opencode_message:[\"s1\",\"m3\"]");
  EXPECT_EQ(b.session.token_source, "usage");
  EXPECT_EQ(b.session.real_input_tokens, 60);
  EXPECT_EQ(b.session.real_output_tokens, 107);  // output + reasoning
  EXPECT_EQ(b.session.real_cache_tokens, 540);   // cache read + write
  // Totals that are not counts are none; the session itself still comes in.
  EXPECT_NE(bad.session.token_source, "usage");
  EXPECT_EQ(bad.events.size(), 1u);

  // Both cursors go back in unchanged. Nothing is parsed again, and both sessions, the one with
  // unreadable totals included, still count as covered.
  std::unordered_map<std::string, core_model::types::IngestCursor> cursors;
  for (const auto& x : r->batches) cursors[x.cursor.source_path] = x.cursor;
  auto again = opencode::parse_opencode_db_with_rules(db, cursors, rules(), false);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->batches.empty());
  EXPECT_EQ(again->covered.size(), 2u);
}

// Session totals near 2^63: output plus reasoning and the two cache counts
// stop at the largest count.
TEST(OpenCode, TokenTotalsSaturate) {
  TempDir tmp;
  const fs::path db = tmp / "opencode.db";
  make_message_part_db(db);
  // Only s1 is changed, and its input count is left alone. The 60 checked below shows that the
  // clamp acts on each sum separately and does not spoil the other totals.
  sql_exec(db, "UPDATE session SET tokens_output = 9223372036854775807, tokens_reasoning = 9223372036854775807,"
               " tokens_cache_read = 9223372036854775807, tokens_cache_write = 9223372036854775807 WHERE id = 's1'");
  auto r = opencode::parse_opencode_db_with_rules(db, {}, rules(), false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The loop skips every other session, so without this flag the test would pass with nothing
  // checked if s1 were missing.
  bool seen = false;
  for (const auto& b : r->batches) {
    if (b.session.session_id != "opencode:s1") continue;
    seen = true;
    EXPECT_EQ(b.session.real_input_tokens, 60);
    EXPECT_EQ(b.session.real_output_tokens, INT64_MAX);
    EXPECT_EQ(b.session.real_cache_tokens, INT64_MAX);
  }
  EXPECT_TRUE(seen);
}

// The database a real OpenCode 1.19.5 left behind: every top-level session
// comes in, the sub-agent's child session does not, and the file is only read.
TEST(OpenCode, RealDatabaseIngestsEveryTopLevelSession) {
  const fs::path db = ingest_test::testdata() / "agents/opencode/home/.local/share/opencode/opencode.db";
  ASSERT_TRUE(fs::exists(db)) << db;
  // The digest is taken before the parse and compared at the very end, so any byte written to the
  // database file fails the test.
  const std::string before = ingest_test::file_digest(db);
  auto r = opencode::parse_opencode_db_with_rules(db, {}, rules(), false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->batches.size(), 10u);
  EXPECT_EQ(r->covered.size(), 10u);
  EXPECT_FALSE(r->covered.contains("opencode:ses_d654a45a7ffe6AicX3E2km72nr"));
  std::unordered_map<std::string, const ParsedSessionBatch*> by_id;
  for (const auto& b : r->batches) {
    // The map holds pointers into the result's batches, so the result must stay alive and
    // unchanged while they are used.
    by_id[b.session.session_id] = &b;
    EXPECT_EQ(b.session.directory, "/home/dave/projects/todo-cli");
  }
  // Returns a reference, so an unknown id needs something to refer to. The static empty batch
  // serves for that: the failed lookup is reported with its id, and the checks that follow fail on
  // empty data instead of a bad pointer.
  auto get = [&](const std::string& oc_id) -> const ParsedSessionBatch& {
    static const ParsedSessionBatch none{};
    auto it = by_id.find("opencode:" + oc_id);
    EXPECT_NE(it, by_id.end()) << oc_id;
    return it == by_id.end() ? none : *it->second;
  };

  const auto& json_yaml = get("ses_d654bb65affe8c5S2049cHARrG");
  ASSERT_EQ(json_yaml.events.size(), 2u);
  EXPECT_EQ(json_yaml.session.token_source, "usage");
  EXPECT_EQ(json_yaml.session.real_input_tokens, 63);
  EXPECT_EQ(json_yaml.session.real_output_tokens, 103);
  EXPECT_EQ(json_yaml.session.real_cache_tokens, 567);
  EXPECT_EQ(json_yaml.cursor.last_rowid, 1797891841433);

  const auto& multi = get("ses_d654b06dfffeRh4eKVOixfwOyG");
  ASSERT_EQ(multi.events.size(), 6u);
  // Six events over three turns: the fifth is the prompt that opens turn three, and its event
  // number runs on from the turns before.
  EXPECT_EQ(multi.events[4].dotted_order, "t00003.e000005");
  // Cache reads and cache writes are added together, 4672 in all, as in the small database above.
  EXPECT_EQ(multi.session.real_cache_tokens, 3680 + 992);

  const auto& chinese = get("ses_d654a6d74ffehGy9xKMfc6vtsx");
  ASSERT_FALSE(chinese.events.empty());
  EXPECT_NE(chinese.events[0].short_summary.find("请解释一下 todo/store.py 是做什么的。"), std::string::npos)
      << chinese.events[0].short_summary;

  // The parent of the sub-agent keeps its own totals, not the child's.
  const auto& parent = get("ses_d654a53c5ffen2AMk80gxCK1FT");
  EXPECT_EQ(parent.events.size(), 3u);
  EXPECT_EQ(parent.session.real_input_tokens, 104);
  EXPECT_EQ(parent.session.real_output_tokens, 102);

  // Interrupted while streaming: the prompt alone, and no usage was recorded.
  const auto& interrupted = get("ses_d654a346bffek96imcYsquO04h");
  ASSERT_EQ(interrupted.events.size(), 1u);
  EXPECT_EQ(interrupted.events[0].kind, EventKind::user);
  EXPECT_NE(interrupted.session.token_source, "usage");

  EXPECT_EQ(ingest_test::file_digest(db), before);
}

// What a parse gives, in a form two parses can be compared by.
std::vector<std::string> summary_of(const opencode::OpenCodeResult& r) {
  std::vector<std::string> out;
  for (const auto& b : r.batches) {
    // Of the token counts only the input goes into the line. The cursor's path is left out, so
    // copies of one database at different paths can be compared.
    std::string line = b.session.session_id + " " + b.session.directory.value_or("-") + " " +
                       std::to_string(b.cursor.last_rowid) + " " + std::to_string(b.session.real_input_tokens) + ":";
    for (const auto& e : b.events)
      line += " [" + e.event_id + " " + e.dotted_order + " " + std::to_string(e.ts_ms) + " " +
              std::to_string(static_cast<int>(e.kind)) + " " + e.user_origin.value_or("-") + " " + e.short_summary +
              "]";
    out.push_back(std::move(line));
  }
  // The covered ids come from an unordered set, whose order can differ between two equal results,
  // so they are sorted. The batches are not: a change in their order counts as a difference.
  std::vector<std::string> covered(r.covered.begin(), r.covered.end());
  std::sort(covered.begin(), covered.end());
  for (auto& c : covered) out.push_back("covered " + c);
  return out;
}

// An OpenCode database of `sessions` top-level sessions of four messages with
// two text parts each, in either layout, with or without OpenCode's indexes.
void make_many_sessions_db(const fs::path& db, bool message_part, int sessions, bool indexed) {
  // Counts i from 0 to sessions * 8 - 1, one number for each part. The text is repeated before
  // every INSERT because a WITH clause belongs to a single statement. For 60 sessions it gives 480
  // parts, 240 messages and 60 sessions.
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(sessions * 8 - 1) + ") ";
  // Row i stands for part i % 2 of message i / 2 (message j % 4 of session j / 4).
  const std::string sid = "printf('s%06d', i / 8)", mid = "printf('m%06d', i / 2)";
  // Even messages are the user's and odd ones the assistant's, so each session has two turns. As
  // an example, i = 13 is part 1 of message 6, a user message in session 1.
  const std::string role = "CASE WHEN (i / 2) % 2 = 0 THEN 'user' ELSE 'assistant' END";
  const std::string text = "'step ' || (i / 2) || ' part ' || (i % 2)";
  if (message_part) {
    // Each table takes the rows it needs from the same counter: i % 8 = 0 is the first part of a
    // session and i % 2 = 0 the first part of a message. The ids are padded with zeros, so their
    // text order is also their numeric order.
    sql_exec(db, "CREATE TABLE session(id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT NOT NULL,"
                 " time_updated INTEGER, time_archived INTEGER, tokens_input INTEGER, tokens_output INTEGER,"
                 " tokens_reasoning INTEGER, tokens_cache_read INTEGER, tokens_cache_write INTEGER);"
                 "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);"
                 "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data TEXT);" +
                     n + "INSERT INTO session SELECT " + sid + ", NULL, '/work/p', 5000 + i / 8, NULL, 3, 2, 1, 0, 0 "
                     "FROM n WHERE i % 8 = 0;" +
                     n + "INSERT INTO message SELECT " + mid + ", " + sid + ", 1000 + i / 2, json_object('role', " +
                     role + ", 'finish', 'stop') FROM n WHERE i % 2 = 0;" +
                     n + "INSERT INTO part SELECT printf('p%07d', i), " + mid + ", " + sid +
                     ", json_object('type', 'text', 'text', " + text + ") FROM n;");
    if (indexed)
      sql_exec(db, "CREATE INDEX message_session_time_created_id_idx ON message(session_id, time_created, id);"
                   "CREATE INDEX part_message_id_id_idx ON part(message_id, id);"
                   "CREATE INDEX part_session_idx ON part(session_id);");
  } else {
    // In this layout a user's text stands in the message row, while the assistant's row has only a
    // finish reason and its text comes from the parts. The sequence number restarts in each
    // session: message 6 is (6 % 4) + 1 = 3.
    sql_exec(db, std::string(ingest_test::kOpenCodeSchema) + n +
                     "INSERT INTO session_v2 SELECT " + sid + ", NULL, NULL, '/work/p', 5000 + i / 8 "
                     "FROM n WHERE i % 8 = 0;" +
                     n + "INSERT INTO session_message SELECT " + mid + ", " + sid + ", (i / 2) % 4 + 1, 1000 + i / 2, " +
                     role + ", CASE WHEN (i / 2) % 2 = 0 THEN json_object('text', " + text +
                     ") ELSE '{\"finish\":\"stop\"}' END FROM n WHERE i % 2 = 0;" +
                     n + "INSERT INTO session_part SELECT printf('p%07d', i), " + mid + ", " + sid +
                     ", 'text', i % 2, json_object('text', " + text + ") FROM n;");
    if (indexed)
      sql_exec(db, "CREATE INDEX session_message_session_idx ON session_message(session_id, seq);"
                   "CREATE INDEX session_part_message_idx ON session_part(message_id, ordinal);");
  }
}

// The SQLite virtual machine's steps, in thousands, on every connection
// opened while one of these lives: a measure of work no machine's speed
// changes.
class VmSteps {
 public:
  // SQLite calls the registered function for every connection opened from now on, which reaches
  // the connection the parser opens for itself. The API takes a plain function pointer without
  // arguments, hence the cast.
  VmSteps() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  // Takes the registration back, so that connections opened by later tests are not counted.
  ~VmSteps() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  uint64_t thousands() const { return count_.load(); }
  // The counter is shared by all objects of this class and outlives them, so it has to be cleared
  // before each measurement.
  void reset() { count_ = 0; }

 private:
  static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
    // Asks for a call after about every 1000 virtual machine instructions, which is why the count
    // is in thousands.
    sqlite3_progress_handler(db, 1000, &tick, nullptr);
    return SQLITE_OK;
  }
  static int tick(void*) {
    ++count_;
    // Any other value would make SQLite interrupt the running statement.
    return 0;
  }
  // Static because the handlers are plain C callbacks that are given no object, and atomic so that
  // connections on different threads can count together.
  static inline std::atomic<uint64_t> count_{0};
};

// Without OpenCode's indexes the reads of every session must not each pass
// over all messages and parts: eight times the sessions costs about eight
// times the work, not sixty-four. With or without the indexes the batches
// are the same.
TEST(OpenCode, ReadingEverySessionGrowsWithTheDatabaseWhateverItsIndexes) {
  for (const bool message_part : {true, false}) {
    SCOPED_TRACE(message_part ? "message/part layout" : "session_v2 layout");
    // A new folder for each layout, because the file names below depend only on the number of
    // sessions and the indexes.
    TempDir tmp;
    auto parse = [&](int sessions, bool indexed, uint64_t* steps) {
      const fs::path db = tmp / (std::to_string(sessions) + (indexed ? "-indexed" : "-bare") + ".db");
      make_many_sessions_db(db, message_part, sessions, indexed);
      // Created after the database has been built, so only the parser's own work is counted and
      // not the inserts.
      VmSteps vm;
      vm.reset();
      auto r = opencode::parse_opencode_db_with_rules(db, {}, rules(), false);
      if (steps) *steps = vm.thousands();
      EXPECT_TRUE(r.has_value()) << r.error().message();
      return r ? summary_of(*r) : std::vector<std::string>{};
    };
    uint64_t small = 0, large = 0;
    const auto bare = parse(60, false, &small);
    parse(480, false, &large);
    ASSERT_EQ(bare.size(), 120u);  // 60 batches, 60 covered
    // Session 0, message 0, first turn, first event, time 1000 + 0. This ties the compact lines to
    // known data before they are used for comparison.
    EXPECT_NE(bare[0].find("[opencode:s000000@m000000 t00001.e000001 1000 "), std::string::npos) << bare[0];
    // A count of zero would mean that the handler never ran and that the comparison below measures
    // nothing.
    EXPECT_GT(small, 0u);
    // Eight times the sessions should cost about 8 times the steps, and a full pass for each
    // session about 64 times. The limit of 24 leaves room for fixed and logarithmic costs and
    // still catches the second case.
    EXPECT_LT(large, small * 24) << "thousands of steps: " << small << " for 60 sessions, " << large << " for 480";
    EXPECT_EQ(parse(60, true, nullptr), bare);
  }
}

// The real database with OpenCode's indexes dropped gives the same batches.
TEST(OpenCode, RealDatabaseWithoutItsIndexesGivesTheSameBatches) {
  TempDir tmp;
  const fs::path real = ingest_test::testdata() / "agents/opencode/home/.local/share/opencode/opencode.db";
  const fs::path bare = tmp / "opencode.db";
  // The indexes are dropped from a copy, which leaves the shared test data as it is for the other
  // tests.
  fs::copy_file(real, bare);
  sql_exec(bare, "DROP INDEX message_session_time_created_id_idx; DROP INDEX part_message_id_id_idx;"
                 "DROP INDEX part_session_idx;");
  auto want = opencode::parse_opencode_db_with_rules(real, {}, rules(), false);
  auto got = opencode::parse_opencode_db_with_rules(bare, {}, rules(), false);
  ASSERT_TRUE(want.has_value()) << want.error().message();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto a = summary_of(*want), b = summary_of(*got);
  ASSERT_EQ(a.size(), b.size());
  // Ten batches and ten covered ids. The fixed number keeps two equally empty results from passing
  // as equal.
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(a, b);
}

}  // namespace
