// Cursor agent transcripts and composer conversations of state.vscdb.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core_ingest/parsers/cursor.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest::parsers;
using core_model::types::EventKind;
using ingest_test::q;
using ingest_test::sql_exec;
using ingest_test::TempDir;
using ingest_test::write_file;
namespace fs = std::filesystem;
namespace sql = core_store::db::sqlite;

using ingest_test::rules;

// The file stem matters: the wrapper test expects "t1" to become the session id "cursor:t1".
fs::path fixture() { return fs::path(QM_TEST_DIR) / "fixtures/cursor/t1.jsonl"; }

TEST(CursorTranscript, LinesGiveEventsAndSignals) {
  // This lower-level call takes the session id from its caller and puts it in front of the event
  // ids; the wrapper tested further down works the id out from the path.
  auto r = cursor::parse_cursor_jsonl_events(fixture(), "cursor:t1", 0);
  ASSERT_TRUE(r.has_value());
  const auto& ev = r->events;
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0].kind, EventKind::user);
  EXPECT_EQ(ev[0].user_origin, "typed");
  EXPECT_EQ(ev[0].event_id, "cursor:t1:1");
  EXPECT_EQ(ev[0].ts_ms, 1'767'776'400'000);
  // "path" is a number, so the argument is empty and the trailing space trimmed.
  EXPECT_EQ(ev[1].short_summary, "read_file");
  EXPECT_EQ(ev[1].tool_name, "read_file");
  EXPECT_EQ(ev[2].short_summary, "tool *.tsx");
  EXPECT_EQ(ev[3].kind, EventKind::assistant);
  EXPECT_EQ(ev[3].short_summary, "Added a toggle.");
  EXPECT_EQ(ev[3].ts_ms, 1'767'776'405'000);
  EXPECT_EQ(ev[4].kind, EventKind::error);
  EXPECT_TRUE(ev[4].is_error);
  EXPECT_EQ(ev[4].short_summary, "model overloaded");
  EXPECT_EQ(ev[5].short_summary, "plain reply");
  for (std::size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].seq, static_cast<int64_t>(i + 1));
    // The first six characters are the turn part, so every event of this transcript belongs to
    // turn 1.
    EXPECT_EQ(ev[i].dotted_order.substr(0, 6), "t00001");
  }
  EXPECT_EQ(r->goal, "Make the sidebar collapsible");
  // Blank text still counts its bytes.
  EXPECT_EQ(r->signals.output_text_bytes, 3 + 16 + 11);
  // The interruption is counted without becoming an event. It does not mark the last turn as
  // interrupted, unlike in the next test, where nothing follows the markers.
  EXPECT_EQ(r->signals.interrupt_count, 1);
  EXPECT_FALSE(r->signals.last_turn_interrupted);
  // The end offset equals the file size, so the whole file was consumed.
  EXPECT_EQ(r->end_offset, fs::file_size(fixture()));
  EXPECT_FALSE(r->is_subagent);
}

TEST(CursorTranscript, OnlyInterruptionsGiveNoEvents) {
  TempDir tmp;
  // Both forms of the marker count as interruptions, and neither is taken for a typed prompt, so
  // the event list stays empty.
  write_file(tmp / "x.jsonl",
             "{\"role\":\"user\",\"content\":\"[Request interrupted by user]\"}\n"
             "{\"role\":\"user\",\"content\":\"[Request interrupted by user for tool use]\"}\n");
  auto r = cursor::parse_cursor_jsonl_events(tmp / "x.jsonl", "cursor:x", 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->events.empty());
  EXPECT_EQ(r->signals.interrupt_count, 2);
  EXPECT_TRUE(r->signals.last_turn_interrupted);
}

TEST(CursorWrapper, SessionIdsSubagentsAndEmptyFiles) {
  auto r = cursor::parse_cursor_file_with_rules(fixture(), rules());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((**r).session.session_id, "cursor:t1");
  EXPECT_EQ((**r).cursor.agent_id, "cursor");

  TempDir tmp;
  fs::create_directories(tmp / "p/agent-transcripts/subagents");
  // The contents are those of the fixture that gave a session above, so the subagents directory in
  // the path is the only reason for the empty result.
  fs::copy_file(fixture(), tmp / "p/agent-transcripts/subagents/s.jsonl");
  auto sub = cursor::parse_cursor_file_with_rules(tmp / "p/agent-transcripts/subagents/s.jsonl", rules());
  ASSERT_TRUE(sub.has_value());
  EXPECT_FALSE(sub->has_value());
  // A valid line that carries no message gives no events, which is a success without a batch.
  write_file(tmp / "empty.jsonl", "{\"type\":\"turn_ended\"}\n");
  auto empty = cursor::parse_cursor_file_with_rules(tmp / "empty.jsonl", rules());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
}

// ---- composer -------------------------------------------------------------------

class Composer : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // directory and empty tables.
  void SetUp() override {
    db_ = tmp_ / "state.vscdb";
    sql_exec(db_, ingest_test::kVscdbSchema);
  }
  // Both arguments go through q, so quotes inside the JSON cannot end the SQL literal. The cast is
  // needed because a BLOB column keeps a text literal as text. Putting the same key again replaces
  // the row.
  void put(const std::string& key, const std::string& json) {
    sql_exec(db_, "INSERT OR REPLACE INTO cursorDiskKV VALUES(" + q(key) + ", CAST(" + q(json) + " AS BLOB))");
  }
  // A read-only open does not create the file, so SetUp must have made it. Without SQLite's own
  // mutex the connection must not be used by two threads at once.
  sql::Connection conn() {
    auto c = sql::Connection::open(db_.native(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  TempDir tmp_;
  fs::path db_;
};

TEST_F(Composer, HeadersWinOverInlineConversation) {
  // Because a header list is present, the inline conversation is ignored. Of the four headers,
  // "gone" has no bubble row and the last has no bubbleId; both are passed over without failing
  // the composer.
  put("composerData:c1",
      R"({"fullConversationHeadersOnly":[{"bubbleId":"b1","startedAtMs":1767776400000},{"bubbleId":"b2"},{"bubbleId":"gone"},{"nope":1}],
          "conversation":[{"type":1,"text":"inline should not appear"}]})");
  // The words come from richText, which is JSON inside a string: its nested text nodes are joined
  // with a space, so "Fix" and "the bug" give "Fix the bug".
  put("bubbleId:c1:b1", R"({"type":1,"text":"","richText":"{\"root\":{\"children\":[{\"text\":\"Fix\"},{\"children\":[{\"text\":\"the bug\"}]}]}}"})");
  // This one bubble gives three events, in the order text, tool call, tool result, told apart by
  // the id endings asst, tc and tr. With b1 that makes four events.
  put("bubbleId:c1:b2",
      R"({"type":2,"text":"Looking","createdAt":1767776401000,"tokenCount":{"inputTokens":10,"outputTokens":5},
          "toolFormerData":{"name":"run_terminal","rawArgs":"{\"cmd\":\"make\"}","status":"rejected"}})");
  // The key begins with "bubbleId:c1" but belongs to composer c10, so a lookup by prefix without
  // the closing colon would wrongly take it in.
  put("bubbleId:c10:zz", R"({"type":1,"text":"another composer"})");
  auto c = conn();
  auto r = cursor::parse_cursor_composer_from_vscdb(c, db_.native(), "c1", "cursor:c1");
  ASSERT_TRUE(r.has_value());
  const auto& ev = r->events;
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].short_summary, "Fix the bug");
  EXPECT_EQ(ev[0].event_id, "cursor:c1@kv:bubbleId:c1:b1");
  EXPECT_EQ(ev[0].ts_ms, 1'767'776'400'000);  // the header's time
  EXPECT_EQ(ev[0].pointer.external_ref, "cursor_kv:bubbleId:c1:b1");
  EXPECT_EQ(ev[1].event_id, "cursor:c1@kv:bubbleId:c1:b2:asst");
  EXPECT_EQ(ev[2].event_id, "cursor:c1@kv:bubbleId:c1:b2:tc");
  EXPECT_EQ(ev[3].event_id, "cursor:c1@kv:bubbleId:c1:b2:tr");
  EXPECT_EQ(ev[1].seq, 2);
  EXPECT_EQ(ev[2].seq, 3);
  EXPECT_EQ(ev[3].seq, 4);
  // The status "rejected" marks the result as an error and also appears in its summary after the
  // tool name.
  EXPECT_TRUE(ev[3].is_error);
  EXPECT_EQ(ev[3].short_summary, "run_terminal rejected");
  EXPECT_EQ(r->goal, "Fix the bug");
  EXPECT_EQ(r->signals.input_tokens, 10);
  EXPECT_TRUE(r->signals.has_usage);
  EXPECT_FALSE(r->is_subagent);
}

// Token counts near 2^63 in two bubbles: the totals stop at the largest count.
TEST_F(Composer, TokenTotalsSaturate) {
  put("composerData:c9", R"({"fullConversationHeadersOnly":[{"bubbleId":"b1"},{"bubbleId":"b2"}]})");
  for (const char* b : {"b1", "b2"}) {
    // Each count is 2^63 - 1, the largest int64_t. Adding the two bubbles would overflow a signed
    // sum, so both totals must stay at that maximum.
    put(std::string("bubbleId:c9:") + b,
        R"({"type":2,"text":"answer","tokenCount":{"inputTokens":9223372036854775807,"outputTokens":9223372036854775807}})");
  }
  auto c = conn();
  auto r = cursor::parse_cursor_composer_from_vscdb(c, db_.native(), "c9", "cursor:c9");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signals.input_tokens, INT64_MAX);
  EXPECT_EQ(r->signals.output_tokens, INT64_MAX);
}

TEST_F(Composer, InlineBubblesArePositionedAndSubagentFlagRead) {
  // There is no header list here, so the inline conversation is used. Inline bubbles have no id of
  // their own, so their position from 0 goes into the event id.
  put("composerData:c2", R"({"conversation":[{"type":1,"text":"first ask"},{"type":2,"text":"answer"}]})");
  // The subagent flag is read from this table and not from the composer's JSON.
  sql_exec(db_, "INSERT INTO composerHeaders VALUES('c2', 1)");
  auto c = conn();
  auto r = cursor::parse_cursor_composer_from_vscdb(c, db_.native(), "c2", "cursor:c2");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_TRUE(r->events[0].event_id.ends_with(":inline-0"));
  EXPECT_TRUE(r->events[1].event_id.ends_with(":inline-1:asst"));
  EXPECT_TRUE(r->is_subagent);
}

TEST_F(Composer, NothingForMissingOrEventlessComposers) {
  // Text of spaces alone makes no event. A composer without events, one with invalid JSON and one
  // that is absent all give the same empty result from this call.
  put("composerData:c3", R"({"conversation":[{"type":2,"text":"   "}]})");
  put("composerData:bad", "not json");
  auto c = conn();
  EXPECT_FALSE(cursor::parse_cursor_composer_from_vscdb(c, db_.native(), "c3", "s").has_value());
  EXPECT_FALSE(cursor::parse_cursor_composer_from_vscdb(c, db_.native(), "bad", "s").has_value());
  EXPECT_FALSE(cursor::parse_cursor_composer_from_vscdb(c, db_.native(), "absent", "s").has_value());
}

TEST_F(Composer, LockedDatabaseIsAnErrorNotAnEmptyComposer) {
  put("composerData:c4", R"({"conversation":[{"type":1,"text":"hello there"}]})");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &writer), SQLITE_OK);
  // The exclusive transaction keeps other connections from reading until it ends. The update
  // writes each value back unchanged, and the rollback drops it anyway.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; UPDATE cursorDiskKV SET value = value", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto c = conn();
  // The short timeout of 10 ms keeps the reader from waiting long for a lock that this same thread
  // holds.
  sqlite3_busy_timeout(c.handle(), 10);
  auto r = cursor::read_cursor_composer(c, db_.native(), "c4", "s");
  // The outer value is missing, which means a failure; an absent composer would be a present outer
  // value with nothing inside.
  EXPECT_FALSE(r.has_value());
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  // The same connection reads the composer once the lock is gone, which shows that the lock alone
  // caused the failure.
  auto again = cursor::read_cursor_composer(c, db_.native(), "c4", "s");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

}  // namespace
