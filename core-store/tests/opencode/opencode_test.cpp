/*
 * Checks that the reader turns OpenCode databases of two layouts, session_v2 and message/part,
 * into the same message records. Most tests build a small database, open it with oc::open and
 * compare what oc::messages returns for a session, a sequence bound, a limit and an optional
 * message id. The rows are chosen so that hidden, archived, child and malformed data would show up
 * if a filter were lost. Other tests cover path rules, foreign files, locks and schema detection.
 * The last one reads a recorded database and compares file digests to show that reading leaves it
 * unchanged.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core_store/opencode/reader.hpp"
#include "outside_db.hpp"

namespace store_test {
namespace {

namespace oc = core_store::opencode;

// Passed as the sequence bound to mean "from the newest". The bound is exclusive: asking below 7
// does not return the message numbered 7.
constexpr int64_t kMax = INT64_MAX;

// Keeps the order of the input, so comparing id lists checks the sorting as well as the filtering.
std::vector<std::string> ids(const std::vector<oc::OpenCodeMessage>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.id);
  return out;
}

class OpenCodeReader : public ::testing::Test {
 protected:
  // The database sits in a subfolder so that a test can put a link to that folder beside it. Tests
  // open the file themselves, since opening is part of what is tested.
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
  // A limit of -1 means no limit, and nullopt means no filter by message id.
  auto all = oc::messages(*conn, "ses", kMax, -1, std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  // Sorting by id text would give m2, m12, m1; the expected order shows that the sequence number
  // decides.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"m12", "m2", "m1"}));
  const auto& asst = (*all)[1];
  EXPECT_EQ(asst.text, "first\nsecond");  // joined in part order, not row order
  EXPECT_FALSE(asst.is_user);
  EXPECT_TRUE(asst.finished);
  EXPECT_EQ(asst.seq, 2);
  EXPECT_EQ(asst.time_created, 1002);
  EXPECT_TRUE((*all)[0].is_user);
  EXPECT_FALSE((*all)[0].finished);

  // The bound of 10 leaves out m12, then the limit of 1 keeps the newest of what remains.
  EXPECT_EQ(ids(*oc::messages(*conn, "ses", 10, 1, std::nullopt)), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(ids(*oc::messages(*conn, "ses", kMax, 2, std::nullopt)), (std::vector<std::string>{"m12", "m2"}));
  EXPECT_EQ(ids(*oc::messages(*conn, "ses", kMax, 1, "m1")), (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(oc::messages(*conn, "ses", kMax, 1, "x1")->empty());  // a message of another session
  // Child and archived sessions give an empty list, not an error, so a caller cannot tell them
  // from a session with no messages.
  EXPECT_TRUE(oc::messages(*conn, "child", kMax, -1, std::nullopt)->empty());
  EXPECT_TRUE(oc::messages(*conn, "old", kMax, -1, std::nullopt)->empty());
}

// Links are accepted in the folder part of the path but not as the file itself. The path must also
// be absolute and the file must already exist.
TEST_F(OpenCodeReader, OpensThroughFolderLinksButNotFileLinks) {
  fs::create_directory_symlink(dir / "real", dir / "linked");
  auto via_folder = oc::open((dir / "linked" / "opencode.db").string());
  ASSERT_TRUE(via_folder.has_value()) << via_folder.error().message;
  EXPECT_EQ(oc::messages(*via_folder, "ses", kMax, 1, std::nullopt)->size(), 1u);

  fs::create_symlink(db, dir / "real" / "alias.db");
  // The link points to the valid database opened above, so only the link itself can be the reason
  // for refusal.
  EXPECT_FALSE(oc::open((dir / "real" / "alias.db").string()).has_value());

  auto relative = oc::open("opencode.db");
  ASSERT_FALSE(relative.has_value());
  EXPECT_NE(relative.error().message.find("opencode.db"), std::string::npos);
  EXPECT_FALSE(oc::open((dir / "nowhere" / "x.db").string()).has_value());

  // SQLite can be told to create a missing file on open; this and the next check make sure the
  // reader does not.
  EXPECT_FALSE(oc::open((dir / "real" / "missing.db").string()).has_value());
  EXPECT_FALSE(fs::exists(dir / "real" / "missing.db"));  // never created
}

TEST_F(OpenCodeReader, OtherSchemasAndNonDatabasesFailCleanly) {
  const fs::path other = dir / "real" / "other.db";
  {
    auto c = raw(other);
    exec(c, "CREATE TABLE unrelated(x)");
  }
  // Opening does not check the tables, so a foreign schema shows up only when messages are
  // queried.
  auto conn = oc::open(other.string());
  ASSERT_TRUE(conn.has_value());
  EXPECT_FALSE(oc::messages(*conn, "ses", kMax, -1, std::nullopt).has_value());

  const fs::path junk = dir / "real" / "junk.db";
  std::ofstream(junk) << "this is not a database file at all, just some text that is long enough";
  auto j = oc::open(junk.string());
  // SQLite may read the file header only at the first query, so the test accepts a failure at
  // either point. If open succeeds, the query must report the fault.
  if (j) {
    auto r = oc::messages(*j, "ses", kMax, -1, std::nullopt);
    ASSERT_FALSE(r.has_value());
    // The low byte is the primary SQLite result code; masking makes the check hold for extended
    // codes too.
    EXPECT_EQ(r.error().code & 0xff, SQLITE_NOTADB);
  }
}

TEST_F(OpenCodeReader, ALockedDatabaseGivesTheBusyError) {
  auto writer = raw(db);
  // The exclusive transaction keeps the reader out while its change is uncommitted. Opening still
  // succeeds, and the lock is met when messages are read.
  exec(writer, "BEGIN EXCLUSIVE; UPDATE session_v2 SET parent_id = NULL");
  auto conn = oc::open(db.string());
  ASSERT_TRUE(conn.has_value());
  auto r = oc::messages(*conn, "ses", kMax, -1, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code & 0xff, SQLITE_BUSY);
  exec(writer, "ROLLBACK");
}

}  // namespace
}  // namespace store_test

namespace store_test {
namespace {

// OpenCode 1.19's layout, reduced to the columns the reader uses.
constexpr const char* kMessagePartSchema =
    "CREATE TABLE session(id TEXT PRIMARY KEY, parent_id TEXT, time_archived INTEGER);"
    "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,"
    " data TEXT NOT NULL);"
    "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL,"
    " data TEXT NOT NULL);"
    // An empty table of the same name, as 1.19 ships it, must not matter.
    "CREATE TABLE session_message(id TEXT PRIMARY KEY, session_id TEXT, type TEXT, seq INTEGER,"
    " time_created INTEGER, data TEXT);";

// Nearly every row tests one rule. Sorted by time and id, session 'ses' numbers m1, m2, m3, m4,
// m5a, m5b, m6, m7 as 1 to 8; m5a and m5b share time 500, so the id breaks the tie. Only m1, m2
// and m6 have a usable role and public text. Among the parts are broken JSON, a text that is a
// number, synthetic text, and one that names message m2 but another session.
void make_message_part_db(const fs::path& file) {
  auto c = raw(file);
  exec(c, std::string(kMessagePartSchema) +
              "INSERT INTO session VALUES('ses', NULL, NULL), ('kid', 'ses', NULL), ('old', NULL, 5), ('x', NULL, NULL);"
              // Inserted out of order: the position comes from (time_created, id).
              "INSERT INTO message VALUES"
              "('m4','ses',400,'{\"role\":\"assistant\",\"finish\":\"tool-calls\"}'),"  // tool step only
              "('m1','ses',100,'{\"role\":\"user\"}'),"
              "('m2','ses',200,'{\"role\":\"assistant\",\"finish\":\"stop\"}'),"
              "('m3','ses',300,'not json'),"
              "('m5b','ses',500,'{\"role\":\"user\",\"synthetic\":true}'),"
              "('m5a','ses',500,'{\"role\":\"system\"}'),"
              "('m6','ses',600,'{\"role\":\"user\",\"ignored\":false}'),"
              "('m7','ses',700,'{\"role\":\"assistant\"}'),"  // interrupted: no parts, no finish
              "('k1','kid',100,'{\"role\":\"user\"}'),"
              "('o1','old',100,'{\"role\":\"user\"}'),"
              "('x1','x',100,'{\"role\":\"user\"}');"
              "INSERT INTO part VALUES"
              "('prt_b','m2','ses','{\"type\":\"text\",\"text\":\"second\"}'),"
              "('prt_a','m2','ses','{\"type\":\"text\",\"text\":\"first\"}'),"
              "('prt_0','m2','ses','{\"type\":\"reasoning\",\"text\":\"thinking\"}'),"
              "('prt_c','m2','ses','{\"type\":\"text\",\"text\":\"hidden\",\"synthetic\":true}'),"
              "('prt_d','m2','ses','broken'),"
              "('prt_e','m2','ses','{\"type\":\"tool\",\"text\":\"tool noise\"}'),"
              "('prt_f','m1','ses','{\"type\":\"text\",\"text\":\"\\\"Fix the login.\\\"\"}'),"
              "('prt_g','m1','ses','{\"type\":\"text\",\"text\":\"file dump\",\"synthetic\":true}'),"
              "('prt_h','m4','ses','{\"type\":\"step-start\"}'),"
              "('prt_i','m5b','ses','{\"type\":\"text\",\"text\":\"synthetic message\"}'),"
              "('prt_j','m6','ses','{\"type\":\"text\",\"text\":42}'),"
              "('prt_k','m6','ses','{\"type\":\"text\",\"text\":\"请继续\"}'),"
              "('prt_l','m2','x','{\"type\":\"text\",\"text\":\"other session\"}'),"
              "('prt_m','k1','kid','{\"type\":\"text\",\"text\":\"child\"}'),"
              "('prt_n','o1','old','{\"type\":\"text\",\"text\":\"archived\"}'),"
              "('prt_o','x1','x','{\"type\":\"text\",\"text\":\"other\"}');");
}

TEST(OpenCodeMessagePart, ReadsTheOlderLayoutIntoTheSameRecords) {
  TempDir dir;
  const fs::path db = dir / "opencode.db";
  make_message_part_db(db);
  auto conn = oc::open(db.string());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(oc::detect_schema(*conn), oc::Schema::message_part);
  auto all = oc::messages(*conn, "ses", kMax, -1, std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  // Left out are m3 (not JSON), m4 (no text part), m5a (system role), m5b (synthetic) and m7 (no
  // parts). m6 stays because its "ignored" flag is false.
  ASSERT_EQ(ids(*all), (std::vector<std::string>{"m6", "m2", "m1"}));
  // seq counts every row of the session, the filtered ones too.
  EXPECT_EQ((*all)[0].seq, 7);
  // The other text part of m6 holds the number 42; it is dropped without spoiling the message or
  // adding an empty line.
  EXPECT_EQ((*all)[0].text, "请继续");
  EXPECT_TRUE((*all)[0].is_user);
  EXPECT_EQ((*all)[1].seq, 2);
  EXPECT_EQ((*all)[1].text, "first\nsecond");  // part id order, public text parts only
  EXPECT_FALSE((*all)[1].is_user);
  EXPECT_TRUE((*all)[1].finished);
  EXPECT_EQ((*all)[1].time_created, 200);
  EXPECT_EQ((*all)[2].seq, 1);
  EXPECT_EQ((*all)[2].text, "\"Fix the login.\"");  // stored as OpenCode wrote it
  // User messages carry no finish value, so they read as unfinished.
  EXPECT_FALSE((*all)[2].finished);

  // m6 has number 7 and the bound is exclusive, so the next older visible message is m2; the
  // hidden numbers 3 to 6 are passed over.
  EXPECT_EQ(ids(*oc::messages(*conn, "ses", 7, 1, std::nullopt)), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(ids(*oc::messages(*conn, "ses", kMax, 1, "m1")), (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(oc::messages(*conn, "ses", kMax, 1, "x1")->empty());
  // Asking for a message by id does not get round the filters: m7 exists but has no text to show.
  EXPECT_TRUE(oc::messages(*conn, "ses", kMax, 1, "m7")->empty());
  for (const char* hidden : {"kid", "old", "missing"}) {
    EXPECT_TRUE(oc::messages(*conn, hidden, kMax, -1, std::nullopt)->empty()) << hidden;
  }
}

// The message/part layout is chosen only if session, message and part are all real tables and
// session_v2 is absent. Everything else falls back to session_v2, even a database with none of
// these tables, whose queries then fail.
TEST(OpenCodeMessagePart, SchemaDetection) {
  struct Case {
    const char* tables;
    oc::Schema want;
  };
  const Case cases[] = {
      {"CREATE TABLE session(id);CREATE TABLE message(id);CREATE TABLE part(id);", oc::Schema::message_part},
      {"CREATE TABLE session(id);CREATE TABLE message(id);CREATE TABLE part(id);CREATE TABLE session_v2(id);",
       oc::Schema::session_v2},
      {"CREATE TABLE session(id);CREATE TABLE message(id);CREATE VIEW part AS SELECT 1;", oc::Schema::session_v2},
      {"CREATE TABLE unrelated(x);", oc::Schema::session_v2},
  };
  int n = 0;
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path db = dir / ("c" + std::to_string(n++) + ".db");
    {
      // The scope drops the writing connection before the reader opens the file.
      auto w = raw(db);
      exec(w, c.tables);
    }
    auto conn = oc::open(db.string());
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(oc::detect_schema(*conn), c.want) << c.tables;
  }
}

// Same check for the message/part layout: whichever read meets the lock first, the caller must get
// the busy error and not an empty list.
TEST(OpenCodeMessagePart, ALockedDatabaseGivesTheBusyError) {
  TempDir dir;
  const fs::path db = dir / "opencode.db";
  make_message_part_db(db);
  auto writer = raw(db);
  exec(writer, "BEGIN EXCLUSIVE; UPDATE session SET parent_id = NULL");
  auto conn = oc::open(db.string());
  ASSERT_TRUE(conn.has_value());
  auto r = oc::messages(*conn, "ses", kMax, -1, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code & 0xff, SQLITE_BUSY);
  exec(writer, "ROLLBACK");
}

// The database a real OpenCode 1.19.5 left behind, read in place.
TEST(OpenCodeSample, RealDatabaseGivesTheConversations) {
  const fs::path db = fs::path(QM_TESTDATA) / "agents/opencode/home/.local/share/opencode/opencode.db";
  // A missing sample fails the test instead of skipping it, so this coverage cannot vanish
  // unnoticed.
  ASSERT_TRUE(fs::exists(db)) << db;
  // Taken before the first open and compared at the end, so any write to the file by the reader is
  // caught.
  const std::string before = file_digest(db);
  auto conn = oc::open(db.string());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(oc::detect_schema(*conn), oc::Schema::message_part);
  // ASSERT macros cannot be used in a lambda that returns a value, so a failed read is recorded
  // and gives an empty list. The size checks at the call sites then stop the test before it
  // indexes into that list.
  auto read = [&](const char* session) {
    auto r = oc::messages(*conn, session, kMax, -1, std::nullopt);
    EXPECT_TRUE(r.has_value()) << session << ": " << r.error().message;
    return r ? *r : std::vector<oc::OpenCodeMessage>{};
  };

  // Reasoning and tool steps leave only the prompt and the answer.
  auto json_yaml = read("ses_d654bb65affe8c5S2049cHARrG");
  // Newest first, so index 0 is the answer and index 1 the prompt.
  ASSERT_EQ(json_yaml.size(), 2u);
  EXPECT_TRUE(json_yaml[1].is_user);
  EXPECT_EQ(json_yaml[1].text, "\"Should I store the to-do list as JSON or YAML?\"");
  EXPECT_EQ(json_yaml[1].time_created, 1797891836576);
  EXPECT_TRUE(json_yaml[0].text.starts_with("Use **JSON**")) << json_yaml[0].text;
  EXPECT_TRUE(json_yaml[0].finished);

  // Three runs in one session: three prompts, three answers, oldest last.
  auto multi = read("ses_d654b06dfffeRh4eKVOixfwOyG");
  // With six messages, prompts sit at the odd indexes and answers at the even ones.
  ASSERT_EQ(multi.size(), 6u);
  EXPECT_EQ(multi[5].text, "\"What's in the git history?\"");
  EXPECT_EQ(multi[1].text, "\"Please commit everything.\"");
  EXPECT_EQ(multi[0].text, "Committed as `Add done command, start IDs at 1`.");
  std::vector<int64_t> seqs;
  for (const auto& m : multi) seqs.push_back(m.seq);
  // Numbers 2, 5 and 8 belong to rows that are hidden but still counted, so a caller must not
  // expect consecutive values.
  EXPECT_EQ(seqs, (std::vector<int64_t>{9, 7, 6, 4, 3, 1}));  // tool-call steps keep their numbers
  // Paging back from number 7 gives number 6, the third newest, which is multi[2].
  EXPECT_EQ(ids(*oc::messages(*conn, "ses_d654b06dfffeRh4eKVOixfwOyG", 7, 1, std::nullopt)),
            (std::vector<std::string>{multi[2].id}));

  auto chinese = read("ses_d654a6d74ffehGy9xKMfc6vtsx");
  ASSERT_EQ(chinese.size(), 2u);
  EXPECT_EQ(chinese[1].text, "\"请解释一下 todo/store.py 是做什么的。\"");
  EXPECT_NE(chinese[0].text.find("负责读写"), std::string::npos);

  // The sub-agent's own session is a child: never listed; its parent is.
  EXPECT_TRUE(read("ses_d654a45a7ffe6AicX3E2km72nr").empty());
  EXPECT_EQ(read("ses_d654a53c5ffen2AMk80gxCK1FT").size(), 3u);

  // Interrupted while streaming: the prompt only. Failed at the server: the prompt only.
  auto interrupted = read("ses_d654a346bffek96imcYsquO04h");
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0].text, "\"Analyse every file in the repository in depth.\"");
  EXPECT_EQ(read("ses_d654a1820ffepuMV15JDQTgnWX").size(), 1u);

  // The TUI stores prompts as typed; the reply cut off with Esc is kept, unfinished.
  auto tui = read("ses_d65469743ffe73Cf0dwwCjIZDv");
  // Size is checked first because index 5, the oldest prompt, is read next; unlike the prompts
  // above, it has no surrounding quotes.
  ASSERT_EQ(tui.size(), 6u);
  EXPECT_EQ(tui[5].text, "Please run the tests");
  EXPECT_TRUE(tui[2].text.starts_with("Planning a refactor")) << tui[2].text;
  EXPECT_FALSE(tui[2].finished);
  EXPECT_TRUE(tui[0].finished);

  EXPECT_EQ(file_digest(db), before);
}

}  // namespace
}  // namespace store_test
