// The task board's stored parts: AI task cards and their id carry-forward,
// and the per-session facts read from events and raw payloads.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core_store/tasks/ai_cards.hpp"
#include "core_store/tasks/session_facts.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using core_store::tasks::AiTaskCardRecord;
using core_store::tasks::store::carry_forward_card_ids;

// Builds a complete card; the tests vary id, sessions and title. The fixed time 100 and the
// offline provider are the baseline that the metadata checks rely on.
AiTaskCardRecord card(std::string id, std::vector<std::string> sessions, std::string title = "t") {
  AiTaskCardRecord c;
  c.card_id = std::move(id);
  c.title = std::move(title);
  c.summary = "s";
  c.role_id = "debug-ops";
  c.status = "active";
  c.session_ids = std::move(sessions);
  c.provider = "offline_heuristic";
  c.window_days = 30;
  c.updated_at_ms = 100;
  return c;
}

// A new card inherits an old id only when it holds more than half of the old card's sessions that
// still exist. In the split case each new card has 2 of 4, so both keep their own ids. An old id
// is handed out once, and a new card whose own id is already taken gets a suffix: "A", then "A-2",
// then "A-3".
TEST(CarryForwardCardIds, OverlapRules) {
  struct Case {
    const char* name;
    std::vector<AiTaskCardRecord> old_cards, new_cards;
    // Expected ids, in the order of the new cards.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"sessions missing from every new card do not count",
       {card("A", {"s1", "s2", "s3"})},
       {card("X", {"s1", "s2", "s9"})},
       {"A"}},
      {"exactly half is not enough",
       {card("A", {"s1", "s2", "s3", "s4"})},
       {card("X", {"s1", "s2"}), card("Y", {"s3", "s4"})},
       {"X", "Y"}},
      {"earlier new card wins a tie; the other's own id collides",
       {card("A", {"s1", "s2", "s3"})},
       {card("A", {"s1", "s2", "s3"}), card("A", {"s1", "s2", "s3"})},
       {"A", "A-2"}},
      {"best overlap wins",
       {card("A", {"s1"}), card("B", {"s1", "s2"})},
       {card("X", {"s1", "s2"})},
       {"B"}},
      {"collisions count up",
       {card("A", {"s1", "s2"})},
       {card("N", {"s1", "s2"}), card("A", {"s7"}), card("A", {"s8"})},
       {"A", "A-2", "A-3"}},
      {"repeated ids count twice", {card("A", {"s1", "s2", "s3"})}, {card("X", {"s1", "s1"})}, {"A"}},
      {"nothing old", {}, {card("X", {"s1"})}, {"X"}},
  };
  for (const auto& c : cases) EXPECT_EQ(carry_forward_card_ids(c.old_cards, c.new_cards), c.want) << c.name;
}

// Members are built in this order and destroyed in reverse: the path needs the directory, and the
// store is gone before the directory object is.
class TaskStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);
};

// Saving is a full replacement, not a merge: cards absent from the new list disappear. Ids are
// what outlives a save, so that a regenerated card with mostly the same sessions can still be
// found under its old id.
TEST_F(TaskStoreTest, SavingReplacesTheSetAndCarriesIdsForward) {
  std::vector<AiTaskCardRecord> first{card("ai-card:a", {"s1", "s2", "s3"}, "登录"), card("ai-card:b", {"s4"}, "支付")};
  first[0].sort_order = 7;
  // The second card differs in time and provider so that the metadata can show its sources: the
  // time is the newest of all cards, 900, while the provider is that of the first card.
  first[1].updated_at_ms = 900;
  first[1].provider = "claude";
  ASSERT_TRUE(store.save_ai_task_cards(first));
  auto listed = store.list_ai_task_card_records();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].card_id, "ai-card:a");
  EXPECT_EQ((*listed)[0].sort_order, 0);  // the list position, not the card's own value
  EXPECT_EQ((*listed)[0].session_ids, (std::vector<std::string>{"s1", "s2", "s3"}));
  auto meta = store.ai_task_cards_meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->count, 2u);
  EXPECT_EQ(meta->updated_at_ms, 900);
  EXPECT_EQ(meta->provider, "offline_heuristic");

  // The card with s1 and s2 stands second here, which shows that ids follow the sessions and not
  // the position. Session s3 is in no new card, so it does not count against the match.
  std::vector<AiTaskCardRecord> second{card("ai-card:new1", {"s9"}), card("ai-card:new2", {"s1", "s2"}, "登录 v2")};
  ASSERT_TRUE(store.save_ai_task_cards(second));
  // The carried id is written back into the caller's vector, so after a save the caller holds the
  // ids that were stored.
  EXPECT_EQ(second[1].card_id, "ai-card:a");
  EXPECT_EQ(second[0].card_id, "ai-card:new1");
  auto got = store.get_ai_task_card("ai-card:a");
  // Two layers: the outer one says that the query worked, the inner one that a row was found.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->title, "登录 v2");
  EXPECT_EQ((*got)->sort_order, 1);
  // The lookup is case-sensitive. A missing card is a successful call with no row, not an error.
  EXPECT_FALSE(*store.get_ai_task_card("AI-CARD:A"));
  EXPECT_FALSE(*store.get_ai_task_card("ai-card:b"));

  std::vector<AiTaskCardRecord> none;
  // An empty list is a valid save that clears the table, and the metadata goes back to zeros and
  // an empty provider instead of failing.
  ASSERT_TRUE(store.save_ai_task_cards(none));
  EXPECT_TRUE(store.list_ai_task_card_records()->empty());
  meta = store.ai_task_cards_meta();
  EXPECT_EQ(meta->count, 0u);
  EXPECT_EQ(meta->updated_at_ms, 0);
  EXPECT_EQ(meta->provider, "");
}

// The save must be all or nothing. Only the second card trips the trigger, so the failure can
// arrive when the old rows are already deleted and the first new one is inserted; the old card
// must still be there afterwards.
TEST_F(TaskStoreTest, FailedSaveLeavesTheOldCards) {
  std::vector<AiTaskCardRecord> first{card("ai-card:a", {"s1"})};
  ASSERT_TRUE(store.save_ai_task_cards(first));
  // A separate connection to the same file lets the test add the trigger and look at the rows
  // without going through the store.
  auto c = raw(file);
  exec(c, "CREATE TRIGGER boom BEFORE INSERT ON ai_task_cards WHEN NEW.title = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  std::vector<AiTaskCardRecord> second{card("ai-card:x", {"s7"}), card("ai-card:y", {"s8"}, "boom")};
  auto r = store.save_ai_task_cards(second);
  ASSERT_FALSE(r);
  EXPECT_EQ(column(c, "SELECT card_id FROM ai_task_cards"), (std::vector<std::string>{"ai-card:a"}));
}

// The row is inserted directly, past the store's own writer. One list column holds an object and
// the other is not JSON at all; each reads as an empty list, so that one damaged card does not
// make the whole board unreadable.
TEST_F(TaskStoreTest, UnreadableJsonListsReadAsEmpty) {
  auto c = raw(file);
  exec(c, "INSERT INTO ai_task_cards (card_id, title, summary, role_id, source_folders_json, session_ids_json, "
          "updated_at_ms) VALUES ('k', 't', 's', 'r', '{\"a\":1}', 'not json', 5)");
  auto listed = store.list_ai_task_card_records();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].session_ids.empty());
  EXPECT_TRUE((*listed)[0].source_folders.empty());
  // The insert names no status, yet the card must read as active.
  EXPECT_EQ((*listed)[0].status, "active");
}

// Adds the summary text and tool name, the two fields the fact readers look at, to the fixture's
// basic event.
ct::EventCore ev(const std::string& sid, int64_t seq, ct::EventKind kind, std::string text,
                 std::optional<std::string> tool = std::nullopt) {
  auto e = event(sid, seq, kind);
  e.short_summary = std::move(text);
  e.tool_name = std::move(tool);
  return e;
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and the
// calling test goes on.
void ingest(Store& store, std::vector<ct::SessionRecord> sessions, std::vector<ct::EventCore> events) {
  auto r = store.upsert_ingest_batch({}, sessions, events, {});
  ASSERT_TRUE(r) << r.error().message();
}

// Event 1 is tool output in a user message, so the goal is event 2. The neutral message 4 comes
// earlier, but 6 holds a pushback word and wins as the turning point; 5 is the event just before
// it.
TEST_F(TaskStoreTest, TurningEventsPickGoalTurnErrorAndEnd) {
  using K = ct::EventKind;
  const std::string s = "codex:turns";
  ingest(store, {session(s)},
         {ev(s, 1, K::user, "{\"tool_result\": 1}"),
          ev(s, 2, K::user, "请帮我修复登录页面的按钮样式问题"),
          ev(s, 3, K::assistant, "好的，我先看一下按钮的样式文件"),
          ev(s, 4, K::user, "顺便也看看注册页面那边的表单布局情况吧"),
          ev(s, 5, K::tool_call, "Edit src/login.css", "Edit"),
          ev(s, 6, K::user, "不对，按钮颜色还是灰色的"),
          ev(s, 7, K::tool_result, "permission denied while writing", "Edit"),
          ev(s, 8, K::assistant, "已经把按钮改成蓝色并验证通过")});
  auto c = raw(file);
  // The flag is set directly in the table, since the event helper has no parameter for it. The
  // summary of event 7 is picked as the error sample on that basis.
  exec(c, "UPDATE events_core SET is_error = 1 WHERE seq = 7");
  auto got = store.extract_session_turning_events(s);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::pair<int64_t, std::string>> picked;
  // Sequence and hint are compared together, so a correct event with the wrong role fails too.
  for (const auto& e : *got) picked.emplace_back(e.event_seq, e.role_hint);
  EXPECT_EQ(picked, (std::vector<std::pair<int64_t, std::string>>{
                        {2, "goal"}, {5, "before_turn"}, {6, "turning_point"}, {7, "error"}, {8, "recovery"}}));
  EXPECT_EQ((*got)[1].tool_name, std::optional<std::string>("Edit"));
  EXPECT_EQ((*got)[1].kind, "tool_call");
}

// Covers the fallbacks when no message contains a pushback word. A session with a single event
// yields just its goal, and no event is listed twice under different hints.
TEST_F(TaskStoreTest, TurningEventsWithoutPushbackEchoOrSecondEvent) {
  using K = ct::EventKind;
  ingest(store, {session("codex:one"), session("codex:echo")},
         {ev("codex:one", 1, K::user, "只有这一句话的会话内容"),
          ev("codex:echo", 1, K::user, "把首页的标题改成欢迎回来"),
          ev("codex:echo", 2, K::user, "把首页的标题改成欢迎回来！！"),
          ev("codex:echo", 3, K::assistant, "ok"),
          ev("codex:echo", 4, K::user, "另外把副标题也一起改成新的文案")});
  auto one = store.extract_session_turning_events("codex:one");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].role_hint, "goal");
  auto echo = store.extract_session_turning_events("codex:echo");
  ASSERT_TRUE(echo);
  std::vector<int64_t> seqs;
  for (const auto& e : *echo) seqs.push_back(e.event_seq);
  // The echo (2) is passed over; the longer neutral message (4) is the turn
  // and also the last word; the assistant reply before it is the
  // before_turn sample (no noise test there).
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 3, 4}));
  // An unknown session is an empty result, not an error.
  EXPECT_TRUE(store.extract_session_turning_events("codex:none")->empty());
}

// The deliverable is the closing assistant message. Artifacts are base names taken from the
// summaries of write calls, so readme.md from the Read call does not appear, and quotes, brackets
// and commas around a name are stripped.
TEST_F(TaskStoreTest, DeliverableAndArtifactsFromWriteCalls) {
  using K = ct::EventKind;
  const std::string s = "codex:art";
  ingest(store, {session(s), session("codex:quiet")},
         {ev(s, 1, K::tool_call, "Write src/app/main.rs", "Write"),
          ev(s, 2, K::tool_call, "Read docs/readme.md", "Read"),
          ev(s, 3, K::tool_call, "Edit (\"a/b.ts\", c.py) Makefile " + std::string(50, 'x') + ".txt", "Edit"),
          ev(s, 4, K::tool_call, "Edit main.rs d.md e.md", "Edit"),
          ev(s, 5, K::assistant, "完成了主程序入口的重写并通过测试")});
  auto got = store.session_deliverable_and_artifacts(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "完成了主程序入口的重写并通过测试");
  // Newest call first; the 54-byte name and the dot-less name are skipped;
  // a fifth name is never taken.
  EXPECT_EQ(got->second, (std::vector<std::string>{"main.rs", "d.md", "e.md", "b.ts"}));
  auto quiet = store.session_deliverable_and_artifacts("codex:quiet");
  ASSERT_TRUE(quiet);
  // With no assistant message a fixed text is returned, so the caller does not have to handle an
  // empty string.
  EXPECT_EQ(quiet->first, "暂无明确最终产出摘要");
  EXPECT_TRUE(quiet->second.empty());
}

// Paths come from the raw payload bytes that each event points to, not from the summary. An event
// whose source cannot be read is skipped and must not fail the whole query.
TEST_F(TaskStoreTest, WrittenFilesFromPayloadsSkipUnreadableOnes) {
  using K = ct::EventKind;
  const std::string s = "codex:files";
  const fs::path log = dir / "log.jsonl";
  const std::string l1 = R"({"name":"Write","input":{"file_path":"/w/a.rs"}})";
  // The tool is called "exec", so its name alone does not mark it as a writer; the patch text
  // does. In this raw string "\n" stays as two characters, which keeps the record on one line of
  // the log.
  const std::string l2 = R"({"name":"exec","cmd":"apply_patch\n*** Update File: /w/b.md\n"})";
  const std::string l3 = R"({"name":"Edit","input":{"file_path":"/w/a.rs"}})";
  {
    // The inner scope closes the stream, so that all bytes are on disk before the store reads
    // them.
    std::ofstream out(log, std::ios::binary);
    out << l1 << '\n' << l2 << '\n' << l3 << '\n';
  }
  // Takes the event by value and returns it with its pointer aimed at one byte range of a file.
  auto at = [&](ct::EventCore e, uint64_t off, uint32_t len, std::string path) {
    e.pointer.source_path = std::move(path);
    e.pointer.byte_offset = off;
    e.pointer.byte_len = len;
    return e;
  };
  // Each offset adds 1 for the newline after the previous record. The lengths leave the newline
  // out, so every range is exactly one JSON object.
  const uint64_t o2 = l1.size() + 1, o3 = o2 + l2.size() + 1;
  ingest(store, {session(s)},
         {at(ev(s, 1, K::tool_call, "Write a.rs", "Write"), 0, l1.size(), log.string()),
          at(ev(s, 2, K::tool_call, "apply_patch", "exec"), o2, l2.size(), log.string()),
          at(ev(s, 3, K::tool_call, "cargo test", "exec"), 0, l1.size(), log.string()),
          at(ev(s, 4, K::tool_call, "Edit a.rs", "Edit"), o3, l3.size(), log.string()),
          at(ev(s, 5, K::tool_call, "Edit gone", "Edit"), 0, 10, (dir / "vanished.jsonl").string()),
          at(ev(s, 6, K::tool_call, "Edit pipe", "Edit"), 0, 10, (dir / "pipe").string())});
  // Opening a pipe for reading normally blocks until a writer appears, and here none ever does. A
  // reader that treated it as a regular file would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto got = store.session_written_files(s, 8);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].path, "/w/a.rs");
  // Events 1 and 4 both write a.rs; the file is listed once and credited to event 4, whose id ends
  // in "@400".
  EXPECT_EQ((*got)[0].event_id, s + "@400");  // the newest writer
  EXPECT_EQ((*got)[1].path, "/w/b.md");
  // The two newest events are unreadable, yet a limit of 1 still returns a file, so skipped events
  // do not use up the limit.
  EXPECT_EQ(store.session_written_files(s, 1)->size(), 1u);
}

}  // namespace
}  // namespace store_test
