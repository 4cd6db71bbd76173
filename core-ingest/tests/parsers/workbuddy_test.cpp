// WorkBuddy transcripts: record shapes, foreign sessions, event table.
#include <gtest/gtest.h>

#include "core_ingest/parsers/workbuddy.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest::parsers;
using core_model::types::EventKind;
using ingest_test::TempDir;
using ingest_test::write_file;
namespace fs = std::filesystem;

using ingest_test::rules;

// The stem matters: it has to match the session id inside the records, and it gives
// "workbuddy:abc".
fs::path fixture() { return fs::path(QM_TEST_DIR) / "fixtures/workbuddy/abc.jsonl"; }

TEST(WorkbuddyFile, EventsFollowTheRecordTable) {
  auto r = workbuddy::parse_workbuddy_file_with_rules(fixture(), rules());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  const auto& b = **r;
  EXPECT_EQ(b.session.session_id, "workbuddy:abc");
  EXPECT_EQ(b.session.directory, "/work/app");
  ASSERT_EQ(b.events.size(), 7u);
  // One expected event. The sequence number has no field, since it follows from the position:
  // index 0 has seq 1.
  struct Want {
    EventKind kind;
    const char* order;
    const char* summary;
    bool error;
  };
  // The order text joins turn and event number: t00002.e000003 is the third event, in the second
  // turn. A user message opens a new turn, while the event number runs on across turns.
  const Want want[] = {
      {EventKind::user, "t00001.e000001", "Rename the config loader", false},
      {EventKind::user, "t00002.e000002", "and update the docs", false},
      {EventKind::assistant, "t00002.e000003", "Renamed.\nDocs updated.", false},
      {EventKind::tool_call, "t00002.e000004", "shell", false},
      {EventKind::tool_result, "t00002.e000005", "工具执行出错", true},
      {EventKind::tool_result, "t00002.e000006", "工具执行出错", true},  // aborted wins over isError false
      {EventKind::error, "t00002.e000007", "本轮未完成", true},
  };
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& e = b.events[i];
    EXPECT_EQ(e.kind, want[i].kind) << i;
    EXPECT_EQ(e.seq, static_cast<int64_t>(i + 1)) << i;
    EXPECT_EQ(e.dotted_order, want[i].order) << i;
    EXPECT_EQ(e.short_summary, want[i].summary) << i;
    EXPECT_EQ(e.is_error, want[i].error) << i;
    EXPECT_EQ(e.agent_id, "workbuddy");
  }
  // Typed texts carry no origin here.
  EXPECT_FALSE(b.events[0].user_origin.has_value());
  EXPECT_EQ(b.events[3].tool_name, "shell");
  // The result carries the tool name of the call before it; the next result has none, and the
  // field stays empty instead of being guessed.
  EXPECT_EQ(b.events[4].tool_name, "shell");
  EXPECT_FALSE(b.events[5].tool_name.has_value());
  // The whole fixture was consumed, down to its last byte.
  EXPECT_EQ(b.cursor.byte_offset, fs::file_size(fixture()));
}

TEST(WorkbuddyFile, ForeignMainRecordSpoilsTheFile) {
  TempDir tmp;
  // The first record belongs to the session named by the file, the second to another one. That
  // single record costs the whole file its batch, the good first message included, yet the outer
  // result is still a success.
  write_file(tmp / "abc.jsonl",
             "{\"sessionId\":\"abc\",\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"hi there\"}]}\n"
             "{\"sessionId\":\"zzz\",\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"x\"}]}\n");
  auto r = workbuddy::parse_workbuddy_file_with_rules(tmp / "abc.jsonl", rules());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(WorkbuddyFile, InjectedContextDoesNotAdvanceTheTurn) {
  TempDir tmp;
  // Taking the prefix from the rules keeps the test in step with them. It is pasted into JSON
  // without escaping, so the first prefix must not contain quotes, backslashes or line breaks.
  const std::string injected = rules().injected_prefixes.front() + " some context";
  write_file(tmp / "s1.jsonl",
             "{\"sessionId\":\"s1\",\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"" +
                 injected +
                 "\"}]}\n"
                 "{\"sessionId\":\"s1\",\"type\":\"message\",\"role\":\"assistant\",\"status\":\"done\",\"content\":[{\"type\":\"output_text\",\"text\":\"ok\"}]}\n");
  auto r = workbuddy::parse_workbuddy_file_with_rules(tmp / "s1.jsonl", rules());
  ASSERT_TRUE(r.has_value() && r->has_value());
  const auto& ev = (**r).events;
  ASSERT_EQ(ev.size(), 2u);
  // Injected text is kept as an event and marked by its origin, whereas typed text has no origin
  // in this parser.
  EXPECT_EQ(ev[0].user_origin, "injected");
  EXPECT_EQ(ev[0].dotted_order, "t00001.e000001");
  EXPECT_EQ(ev[1].kind, EventKind::assistant);
}

TEST(WorkbuddyFile, MissingFileIsAnIoError) {
  TempDir tmp;
  // Nothing was written to the folder, so the outer result itself fails, unlike a file with
  // foreign records, which succeeds without a batch.
  auto r = workbuddy::parse_workbuddy_file_with_rules(tmp / "gone.jsonl", rules());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core_ingest::IngestError::Kind::Io);
}

}  // namespace
