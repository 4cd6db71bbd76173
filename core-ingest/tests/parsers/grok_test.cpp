// Grok session folders: chat lines, signals and summary.
#include <gtest/gtest.h>

#include "core_ingest/parsers/grok.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest::parsers;
using core_model::types::EventKind;
using ingest_test::TempDir;
using ingest_test::write_file;
namespace fs = std::filesystem;

using ingest_test::rules;

// The folder's name matters as well as its content: the folder test expects it back as the session
// id "grok:s-main".
fs::path fixture() { return fs::path(QM_TEST_DIR) / "fixtures/grok/g1/s-main"; }

constexpr int64_t kSummaryMs = 1'767'605'400'000;  // 2026-01-05T09:30:00Z

TEST(GrokChat, LinesGiveEventsInFileOrderWithProvisionalIds) {
  grok::GrokChatState st;
  // The state borrows the rules by pointer, so they have to outlive the read. The reader then adds
  // events, title and signals to this same state, using the ids and times set here.
  st.rules = &rules();
  st.session_id = "grok:s-main";
  st.source_path = "chat";
  st.summary_time_ms = kSummaryMs;
  auto end = grok::read_grok_chat_history(fixture() / "chat_history.jsonl", 0, st);
  ASSERT_TRUE(end.has_value());
  // The returned offset is the end of the file, the point from which a later read would go on.
  EXPECT_EQ(*end, fs::file_size(fixture() / "chat_history.jsonl"));

  ASSERT_EQ(st.events.size(), 6u);
  struct Want {
    EventKind kind;
    const char* id_tail;
    const char* order;
    const char* summary;
  };
  // The order key is the turn number followed by the event number. A prompt opens a new turn, but
  // the event number runs on, so the second prompt is t00002.e000006 and not e000001.
  const Want want[] = {
      {EventKind::user, "@0", "t00001.e000001", "Fix the flaky login test"},
      {EventKind::tool_call, ":2", "t00001.e000002", "tool"},
      {EventKind::tool_result, ":3", "t00001.e000003", "command failed at login.spec"},
      {EventKind::tool_result, ":4", "t00001.e000004", "ok"},
      {EventKind::assistant, ":5", "t00001.e000005", "Done: fixed the race"},
      {EventKind::user, "", "t00002.e000006", "Now add a regression test"},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& e = st.events[i];
    EXPECT_EQ(e.kind, want[i].kind) << i;
    EXPECT_EQ(e.seq, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(e.event_id.starts_with("grok:s-main")) << e.event_id;
    // The last row leaves its id tail empty because no fixed tail is expected there; only the
    // common prefix is checked for it.
    if (*want[i].id_tail) {
      EXPECT_TRUE(e.event_id.ends_with(want[i].id_tail)) << e.event_id;
    }
    EXPECT_EQ(e.dotted_order, want[i].order) << i;
    EXPECT_EQ(e.short_summary, want[i].summary) << i;
    // The pointer path is copied from the state and not from the file that was opened, which is
    // why it reads "chat".
    EXPECT_EQ(e.pointer.source_path, "chat");
  }
  EXPECT_EQ(st.events[1].tool_name, "tool");
  EXPECT_TRUE(st.events[2].is_error);
  EXPECT_FALSE(st.events[3].is_error);
  EXPECT_EQ(st.events[0].user_origin, "typed");
  // A line older than the summary takes the summary time.
  EXPECT_EQ(st.events[5].ts_ms, kSummaryMs);
  // This line is 1'800'000 ms, half an hour, later than the summary, so it keeps its own time.
  EXPECT_EQ(st.events[0].ts_ms, 1'767'607'200'000);
  // The title comes from the first prompt and is not replaced by the second one.
  EXPECT_EQ(st.title, "Fix the flaky login test");

  // One interruption; the later tool result left the flag, the assistant cleared it.
  EXPECT_EQ(st.signals.interrupt_count, 1);
  EXPECT_FALSE(st.signals.last_turn_interrupted);
  // The synthetic line gives no event, but its usage counts: larger key wins, floats and negatives are 0.
  EXPECT_TRUE(st.signals.has_usage);
  EXPECT_EQ(st.signals.input_tokens, 100);
  EXPECT_EQ(st.signals.output_tokens, 0);
  EXPECT_EQ(st.signals.cache_tokens, 7);
}

// The middle line sets the flag and a tool result follows. A result can still arrive after the
// user has stopped the turn, so it must not clear the flag; the fixture above covers the assistant
// line that does.
TEST(GrokChat, InterruptFlagSurvivesToolResultsOnly) {
  TempDir tmp;
  write_file(tmp / "chat_history.jsonl",
             "{\"type\":\"user\",\"content\":\"go\"}\n"
             "{\"type\":\"user\",\"content\":\"[Request interrupted by user]\"}\n"
             "{\"type\":\"tool_result\",\"content\":\"ok\"}\n");
  grok::GrokChatState st;
  st.rules = &rules();
  ASSERT_TRUE(grok::read_grok_chat_history(tmp / "chat_history.jsonl", 0, st).has_value());
  EXPECT_TRUE(st.signals.last_turn_interrupted);
}

// Usage records near 2^63: the totals stop at the largest count.
TEST(GrokChat, UsageTotalsSaturate) {
  TempDir tmp;
  const std::string line =
      "{\"type\":\"assistant\",\"content\":\"x\",\"usage\":{\"prompt_tokens\":9223372036854775807,"
      "\"completion_tokens\":9223372036854775807,\"cached_tokens\":9223372036854775807}}\n";
  // The first line already brings each total to 2^63 - 1, and the second would overflow a signed
  // 64-bit sum. Both lines are needed to reach the clamp.
  write_file(tmp / "chat_history.jsonl", line + line);
  grok::GrokChatState st;
  st.rules = &rules();
  ASSERT_TRUE(grok::read_grok_chat_history(tmp / "chat_history.jsonl", 0, st).has_value());
  EXPECT_EQ(st.signals.input_tokens, INT64_MAX);
  EXPECT_EQ(st.signals.output_tokens, INT64_MAX);
  EXPECT_EQ(st.signals.cache_tokens, INT64_MAX);
}

TEST(GrokSignals, CountersTakeOnlyIntegers) {
  const auto s = grok::read_grok_signals(fixture());
  // Negative integers pass through unchanged. The rule is about the JSON type and not the range,
  // so 2.5 and the text "1" give 0 while -3 stays.
  EXPECT_EQ(s.turn_count, -3);
  EXPECT_EQ(s.agent_error_count, 0);  // 2.5
  EXPECT_EQ(s.tool_error_count, 4);
  EXPECT_EQ(s.cancellation_count, 0);  // "1"
  EXPECT_EQ(s.correction_count, 1);
  EXPECT_TRUE(s.has_reverted);
  TempDir tmp;
  // The object is never closed, so the whole file is ignored: the count is 0 and not the 2 that
  // could be read before the break. There is no error to check, only default signals.
  write_file(tmp / "signals.json", "{\"turnCount\": 2");
  EXPECT_EQ(grok::read_grok_signals(tmp.path()).turn_count, 0);
}

TEST(GrokFolder, SessionBatchFromFixture) {
  auto r = grok::parse_grok_session_dir_with_rules(fixture(), 0, rules());
  ASSERT_TRUE(r.has_value());
  // Two layers: the outer one tells whether the folder could be read, the inner one whether it
  // held a session. Both need checking before the batch is used.
  ASSERT_TRUE(r->has_value());
  const auto& b = **r;
  EXPECT_EQ(b.session.session_id, "grok:s-main");
  EXPECT_EQ(b.session.agent_id, "grok");
  // The source is the chat file inside the folder, not the folder, and the cursor's offset counts
  // bytes of that same file.
  EXPECT_EQ(b.session.source_path, (fixture() / "chat_history.jsonl").native());
  EXPECT_EQ(b.cursor.source_path, b.session.source_path);
  EXPECT_EQ(b.cursor.byte_offset, fs::file_size(fixture() / "chat_history.jsonl"));
  EXPECT_EQ(b.cursor.agent_id, "grok");
  EXPECT_EQ(b.events.size(), 6u);
  for (const auto& e : b.events) EXPECT_EQ(e.session_id, "grok:s-main");
}

TEST(GrokFolder, NothingWithoutUsableChat) {
  TempDir tmp;
  // No chat_history.jsonl at all.
  write_file(tmp / "a/signals.json", "{\"turnCount\": 5}");
  // A folder without a chat file is a success with nothing in it, not an error, so one such folder
  // need not stop a scan.
  auto none = grok::parse_grok_session_dir_with_rules(tmp / "a", 0, rules());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Only unknown line types, even with counters in signals.json.
  write_file(tmp / "b/chat_history.jsonl", "{\"type\":\"meta\"}\n{\"type\":\"user\",\"synthetic_reason\":1}\n");
  write_file(tmp / "b/signals.json", "{\"turnCount\": 5}");
  auto empty = grok::parse_grok_session_dir_with_rules(tmp / "b", 0, rules());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
}

TEST(GrokFolder, SummaryTitleWinsOverFirstPrompt) {
  TempDir tmp;
  write_file(tmp / "s/chat_history.jsonl", "{\"type\":\"user\",\"content\":\"first prompt here\"}\n");
  write_file(tmp / "s/summary.json", "{\"session_summary\": \"Session   about caching\"}");
  auto r = grok::parse_grok_session_dir_with_rules(tmp / "s", 0, rules());
  ASSERT_TRUE(r.has_value() && r->has_value());
  // Without the summary file the goal would come from the first prompt. Only one word is looked
  // for, so this test does not fix what happens to the run of spaces.
  EXPECT_NE((**r).session.clean_goal.find("caching"), std::string::npos) << (**r).session.clean_goal;
}

}  // namespace
