// The traces-database bridge over databases the test builds.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <unordered_map>

#include "core_ingest/engine/traces_bridge.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest;
using core_model::types::EventKind;
using ingest_test::q;
using ingest_test::rules;
using ingest_test::sql_exec;
using ingest_test::TempDir;
using ingest_test::write_file;
namespace fs = std::filesystem;

// Checks how the bridge turns rows of a traces database into sessions and events, and when it
// declines to read. The fixture builds a home with a traces database, Cursor's own database, a
// real transcript and a link that leads out of the transcript folder. Tests call the bridge
// directly, passing the known cursors, the ids already covered and a force flag. The answer is an
// error, a success holding nothing, or a batch whose cursor a test can feed into the next call in
// place of a store. Tests after the fixture cover a damaged file, missing data and placeholder
// titles.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path();
    traces_ = home_ / "Library/Application Support/traces/traces.db";
    vscdb_ = home_ / "Library/Application Support/Cursor/User/globalStorage/state.vscdb";
    transcript_ = home_ / ".cursor/projects/p1/agent-transcripts/tx.jsonl";
    write_file(transcript_, "{\"role\":\"user\",\"content\":\"Prompt from the transcript\"}\n");
    write_file(home_ / "elsewhere/secret.jsonl", "{\"role\":\"user\",\"content\":\"not ours to read\"}\n");
    // The link sits where transcripts are allowed but leads to a file that isn't, so checking the
    // path's text alone would let it through.
    fs::create_symlink(home_ / "elsewhere/secret.jsonl", home_ / ".cursor/projects/p1/agent-transcripts/link.jsonl");

    // Composer rows are found by trace id: g1 has no transcript path to a file, and lk has one
    // that must be refused.
    sql_exec(vscdb_, std::string(ingest_test::kVscdbSchema) +
                         "INSERT INTO cursorDiskKV VALUES('composerData:g1', '{\"conversation\":[{\"type\":1,"
                         "\"text\":\"Composer prompt\"}]}');"
                         "INSERT INTO cursorDiskKV VALUES('composerData:lk', '{\"conversation\":[{\"type\":1,"
                         "\"text\":\"Linked composer\"}]}');");
    const std::string tx = transcript_.native();
    const std::string link = (home_ / ".cursor/projects/p1/agent-transcripts/link.jsonl").native();
    const std::string outside = (home_ / "elsewhere/secret.jsonl").native();
    // The traces differ in where a goal can come from: a real title, a transcript, a composer row
    // or the preview column. Only t1, oc and cl have event rows. Those of t1 mix good rows with a
    // numeric type, an interruption notice and text that is not JSON.
    sql_exec(traces_, std::string(ingest_test::kTracesSchema) +
                          "INSERT INTO traces VALUES"
                          "('t1','cursor','Fix login','',1700000000000,'/w',''),"
                          "('oc','opencode','Covered','',1,NULL,''),"
                          "('tx','cursor','Greeting Conversation','',2,NULL," + q(tx) + "),"
                          "('g1','cursor','  New Chat ','Real request here',3,NULL,'global:abc'),"
                          "('e5','cursor','Untitled work','',1700000005000,NULL,''),"
                          "('lk','cursor','(no preview)','',4,NULL," + q(link) + "),"
                          "('out','cursor','New Chat','Real request here',5,NULL," + q(outside) + "),"
                          "('cl','claude','Other agent','',6,NULL,'');"
                          "INSERT INTO events VALUES"
                          "(1,'t1','{\"type\":\"user\",\"content\":\"Please fix the login\",\"timestamp\":1700000000}'),"
                          "(2,'t1','{\"type\":5,\"role\":\"user\",\"content\":\"odd\"}'),"
                          "(3,'t1','{\"role\":\"user\",\"content\":\"[Request interrupted by user]\"}'),"
                          "(4,'t1','{\"type\":\"agent_text\",\"content\":\"On it\"}'),"
                          "(5,'t1','{\"type\":\"tool_result\",\"output\":\"done\",\"status\":\"error\",\"toolName\":\"sh\"}'),"
                          "(6,'t1','not json'),"
                          "(9,'oc','{\"type\":\"user\",\"content\":\"covered\"}'),"
                          "(11,'cl','{\"type\":\"user\",\"content\":\"other\"}');");
  }

  // The map points into the batch, so the batch has to outlive it. Looking up an absent id with []
  // gives a null pointer, which the tests would then dereference.
  std::map<std::string, const core_model::types::SessionRecord*> by_id(const engine::BridgeBatch& b) {
    std::map<std::string, const core_model::types::SessionRecord*> m;
    for (const auto& s : b.sessions) m[s.session_id] = &s;
    return m;
  }

  TempDir tmp_;
  fs::path home_, traces_, vscdb_, transcript_;
};

TEST_F(Bridge, TracesBecomeSessionsExceptCoveredOnes) {
  // No cursors and no force: a first read. The set names oc as already ingested from its own
  // source.
  auto r = engine::ingest_traces_db_bridge(home_, traces_, {}, {"opencode:oc"}, false, rules());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const auto& b = **r;
  auto s = by_id(b);
  // Eight traces, less the covered oc and the one of another agent.
  EXPECT_EQ(s.size(), 6u);
  EXPECT_FALSE(s.contains("opencode:oc"));
  EXPECT_EQ(b.cursor.source_path, "bridge:" + traces_.native());
  EXPECT_EQ(b.cursor.agent_id, "traces-db-bridge");
  // Row 9 belongs to the covered oc, yet it still moves the cursor forward; row 11 does not.
  EXPECT_EQ(b.cursor.last_rowid, 9);  // rows of other agents are not read

  std::vector<const core_model::types::EventCore*> t1;
  for (const auto& e : b.events) {
    if (e.session_id == "cursor:t1") t1.push_back(&e);
  }
  // Six rows give four events. Row 3, the interruption notice, is counted on the session instead
  // of becoming an event, and row 6 can't be parsed.
  ASSERT_EQ(t1.size(), 4u);
  EXPECT_EQ(t1[0]->kind, EventKind::user);
  EXPECT_EQ(t1[0]->ts_ms, 1'700'000'000);  // taken as milliseconds as it is
  EXPECT_EQ(t1[0]->pointer.external_ref, "traces_db_event:1");
  EXPECT_EQ(t1[1]->kind, EventKind::system);  // "type" 5 beats "role"
  EXPECT_EQ(t1[2]->kind, EventKind::assistant);
  EXPECT_EQ(t1[3]->kind, EventKind::tool_result);
  EXPECT_TRUE(t1[3]->is_error);
  EXPECT_EQ(t1[3]->tool_name, "sh");
  // A real title wins over the text of the first user message.
  EXPECT_EQ(s["cursor:t1"]->clean_goal, "Fix login");
  EXPECT_EQ(s["cursor:t1"]->user_interrupt_count, 1);

  // Placeholder title: the transcript's first prompt, or the preview.
  EXPECT_EQ(s["cursor:tx"]->clean_goal, "Prompt from the transcript");
  EXPECT_EQ(s["cursor:tx"]->source_path, transcript_.native());
  // g1 also has a preview, so this shows that a prompt found in the composer comes before it. The
  // source path then names the database the prompt was read from.
  EXPECT_EQ(s["cursor:g1"]->clean_goal, "Composer prompt");
  EXPECT_EQ(s["cursor:g1"]->source_path, vscdb_.native());
  // No events anywhere: still a session, timed by the trace.
  EXPECT_EQ(s["cursor:e5"]->event_count, 0);
  EXPECT_EQ(s["cursor:e5"]->started_at_ms, 1'700'000'005'000);
}

TEST_F(Bridge, TranscriptPathsOutsideCursorFoldersAreNeverRead) {
  auto r = engine::ingest_traces_db_bridge(home_, traces_, {}, {}, false, rules());
  ASSERT_TRUE(r.has_value() && r->has_value());
  auto s = by_id(**r);
  // A link inside the folder: the transcript is not read, the composer is.
  EXPECT_EQ(s["cursor:lk"]->clean_goal, "Linked composer");
  EXPECT_EQ(s["cursor:lk"]->source_path, vscdb_.native());
  // A file outside: not read and not kept as the session's path.
  EXPECT_EQ(s["cursor:out"]->event_count, 0);
  EXPECT_EQ(s["cursor:out"]->source_path, traces_.native());
  EXPECT_EQ(s["cursor:out"]->clean_goal, "Real request here");
  // Looks through the whole batch, as the text must not surface under another session either.
  for (const auto& e : (**r).events) EXPECT_NE(e.short_summary, "not ours to read");
}

TEST_F(Bridge, UnchangedDatabasesGiveNothingAndTouchingCursorsDbReReads) {
  auto first = engine::ingest_traces_db_bridge(home_, traces_, {}, {}, false, rules());
  ASSERT_TRUE(first.has_value() && first->has_value());
  std::unordered_map<std::string, core_model::types::IngestCursor> cursors;
  // Hands the cursor on as the next call would find it.
  cursors[(*first)->cursor.source_path] = (*first)->cursor;
  auto second = engine::ingest_traces_db_bridge(home_, traces_, cursors, {}, false, rules());
  ASSERT_TRUE(second.has_value());
  // Success with nothing inside means "unchanged", which callers have to tell apart from an error.
  EXPECT_FALSE(second->has_value());
  auto forced = engine::ingest_traces_db_bridge(home_, traces_, cursors, {}, true, rules());
  ASSERT_TRUE(forced.has_value());
  EXPECT_TRUE(forced->has_value());
  // The traces database is untouched here. Cursor's database supplies composer prompts, so a new
  // modification time on it alone has to make the bridge read again.
  ingest_test::set_mtime(vscdb_, 1'800'000'000);
  auto touched = engine::ingest_traces_db_bridge(home_, traces_, cursors, {}, false, rules());
  ASSERT_TRUE(touched.has_value());
  EXPECT_TRUE(touched->has_value());
}

TEST_F(Bridge, LockedComposerReadsAreErrorsAndLeaveDatabasesUnchanged) {
  const std::string traces_before = ingest_test::file_digest(traces_);
  const std::string vscdb_before = ingest_test::file_digest(vscdb_);
  // Cursor's database locked while the composer fallback reads it.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(vscdb_.c_str(), &writer), SQLITE_OK);
  // The traces database stays readable, so the failure can come from the composer fallback alone.
  // Setting values to themselves and rolling back leaves the content as it was.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; UPDATE cursorDiskKV SET value = value", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto locked = engine::ingest_traces_db_bridge(home_, traces_, {}, {}, false, rules());
  // The call fails as a whole instead of returning sessions that lack their prompts. Without a
  // batch there is no cursor to keep, so a later run tries again.
  EXPECT_FALSE(locked.has_value());
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(ingest_test::file_digest(vscdb_), vscdb_before);
  EXPECT_EQ(ingest_test::file_digest(traces_), traces_before);
}

TEST_F(Bridge, UnreadableEventRowsAreSkipped) {
  // A NULL and a blob where text is expected, followed by a good row that shows the scan carries
  // on.
  sql_exec(traces_, "INSERT INTO events VALUES(12, 't1', NULL);"
                    "INSERT INTO events VALUES(13, 't1', X'7B7D');"
                    "INSERT INTO events VALUES(14, 't1', '{\"type\":\"assistant\",\"content\":\"After the bad rows\"}');");
  auto r = engine::ingest_traces_db_bridge(home_, traces_, {}, {}, false, rules());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const auto& b = **r;
  // The cursor passes the bad rows, so they don't hold back later reads.
  EXPECT_EQ(b.cursor.last_rowid, 14);
  // Rows that can't be used are not damage: the cursor keeps a real inode and can match next time,
  // unlike after a scan that stopped early.
  EXPECT_NE(b.cursor.inode, 0u);
  std::vector<std::string> t1;
  for (const auto& e : b.events)
    if (e.session_id == "cursor:t1") t1.push_back(e.event_id);
  ASSERT_FALSE(t1.empty());
  // Event ids carry the row id, which is how the two skipped rows can be looked for by name below.
  EXPECT_EQ(t1.back(), "cursor:t1:row14");
  EXPECT_EQ(std::count(t1.begin(), t1.end(), "cursor:t1:row12"), 0);
  EXPECT_EQ(std::count(t1.begin(), t1.end(), "cursor:t1:row13"), 0);
}

TEST(BridgeDamage, ScanStoppedByDamageKeepsWhatWasReadAndReadsAgainNextRun) {
  TempDir tmp;
  const fs::path traces = tmp / "traces.db";
  // Small pages and long rows: the events table spans many pages, and the
  // last page of the file is one of its leaves.
  std::string script = std::string("PRAGMA page_size=512;") + ingest_test::kTracesSchema +
                       "INSERT INTO traces VALUES('t1','opencode','Long talk','',1,NULL,'');";
  // With over 300 bytes of text in each row and 512-byte pages, two rows don't fit on one leaf, so
  // the 200 rows spread over about as many pages.
  for (int i = 1; i <= 200; ++i)
    script += "INSERT INTO events VALUES(" + std::to_string(i) +
              ",'t1','{\"type\":\"assistant\",\"content\":\"" + std::string(300, 'a') + "\"}');";
  sql_exec(traces, script);
  {
    // The block closes the stream, so the overwritten bytes are flushed before the bridge opens
    // the file.
    std::fstream f(traces, std::ios::in | std::ios::out | std::ios::binary);
    // Exactly one page back from the end, so a single page is lost and the ones before it stay
    // intact.
    f.seekp(-512, std::ios::end);
    // A page filled with this byte has no valid b-tree page type, so SQLite reports corruption
    // when the scan gets there.
    const std::string junk(512, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  testing::internal::CaptureStderr();
  auto r = engine::ingest_traces_db_bridge(tmp.path(), traces, {}, {}, false, rules());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const auto& b = **r;
  ASSERT_EQ(b.sessions.size(), 1u);
  EXPECT_GT(b.events.size(), 0u);
  // More than none and fewer than 200: the rows before the damaged page are kept, and the call
  // still succeeds.
  EXPECT_LT(b.events.size(), 200u);
  EXPECT_EQ(b.cursor.inode, 0u);  // never matches: the next run reads again
  EXPECT_NE(err.find("Traces bridge read stopped early: SQLite error: "), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // The file hasn't changed since, so an ordinary cursor would match here and the bridge would
  // return nothing.
  std::unordered_map<std::string, core_model::types::IngestCursor> cursors{{b.cursor.source_path, b.cursor}};
  auto again = engine::ingest_traces_db_bridge(tmp.path(), traces, cursors, {}, false, rules());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

TEST(BridgeMissing, NoDatabaseNoTracesGiveNothing) {
  TempDir tmp;
  // A missing database is normal for a home without this tool and gives success with nothing, not
  // an error.
  auto none = engine::ingest_traces_db_bridge(tmp.path(), tmp / "traces.db", {}, {}, false, rules());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Tables without rows give the same answer, so no batch with a bare cursor comes back.
  sql_exec(tmp / "traces.db", ingest_test::kTracesSchema);
  auto empty = engine::ingest_traces_db_bridge(tmp.path(), tmp / "traces.db", {}, {}, false, rules());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
}

TEST(BridgeTitles, Placeholders) {
  // Titles are trimmed and compared without regard to case.
  for (const char* t : {"", "  ", " New Chat ", "(No Preview)", "general chat", "Greeting Conversation",
                        "general chat conversation"})
    EXPECT_TRUE(engine::is_placeholder_title(t)) << t;
  // The whole title has to match: "New Chat 2" merely starts with a placeholder and is kept as a
  // real title.
  for (const char* t : {"New Chat 2", "Fix login"}) EXPECT_FALSE(engine::is_placeholder_title(t)) << t;
}

}  // namespace
