// The list readers of session facts (one statement for many sessions): the
// bounds of the one-session readers hold per session, and results come back
// in the order of the ids asked for. Also the plain reading of the cards'
// stored lists.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core_store/tasks/session_facts.hpp"
#include "db/rows.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

namespace tk = core_store::tasks;
using K = ct::EventKind;

// Members are built in declaration order: the path needs the directory and the store needs the
// path, so these three cannot be reordered.
class SessionListsTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);

  // Event `seq` with a dotted order that sorts like its seq.
  static ct::EventCore ev(const std::string& sid, int64_t seq, K kind, std::string text,
                          std::optional<std::string> tool = std::nullopt) {
    auto e = event(sid, seq, kind);
    // Six-digit padding makes text order equal number order: 2 becomes "000002" and sorts before
    // "000010", where plain "2" would sort after "10". It holds up to seq 999999.
    e.dotted_order = fmt::format("{:06d}", seq);
    e.short_summary = std::move(text);
    e.tool_name = std::move(tool);
    return e;
  }

  void ingest(std::vector<ct::SessionRecord> sessions, std::vector<ct::EventCore> events) {
    // A failed ASSERT leaves this helper, not the test that called it, so the calling test carries
    // on with whatever is stored.
    auto r = store.upsert_ingest_batch({}, sessions, events, {});
    ASSERT_TRUE(r) << r.error().message();
  }
};

// Checks that the 200-event bound follows dotted order, not seq, while the picked events come back
// sorted by seq. The goal is the first user text in page order, so seq 250 takes that role and seq
// 1, also a user text, becomes a turning point.
TEST_F(SessionListsTest, TurningEventsReadTheFirst200EventsInPageOrder) {
  const std::string s = "codex:long";
  std::vector<ct::EventCore> events;
  for (int64_t seq = 1; seq <= 250; ++seq) events.push_back(ev(s, seq, K::tool_result, "exit code 0"));
  // The vector index is seq minus one, so events[0] is replaced by an event that keeps seq 1. The
  // same offset applies to the assignments below.
  events[0] = ev(s, 1, K::user, "请帮我修复登录页面的按钮样式问题");
  events[36].is_error = true;  // seq 37
  events[149] = ev(s, 150, K::assistant, "已经修改了样式文件并跑通了测试");
  events[219].is_error = true;                                   // seq 220: past the first 200
  events[229] = ev(s, 230, K::user, "不对，按钮颜色还是灰色的");  // past them too
  events[239] = ev(s, 240, K::assistant, "这次真的改好了，请再看一下");
  // Stored last, first in page order: the first 200 are seq 250 and 1..199.
  events[249] = ev(s, 250, K::user, "先看看这个仓库的结构再动手吧");
  // "000000" sorts ahead of "000001", which pushes seq 200 off the end of the page and leaves 199
  // as the highest of the low numbers read.
  events[249].dotted_order = "000000";
  ingest({session(s, 250), session("codex:quiet")}, events);

  // One known id asked for twice, one that was not stored and one stored without events. The
  // result must keep a slot for each position asked, so four ids give four lists, two of them
  // empty.
  const std::vector<std::string> ids{s, "codex:missing", "codex:quiet", s};
  auto got = tk::turning_events_of(store, ids);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  std::vector<std::pair<int64_t, std::string>> picked;
  for (const auto& e : (*got)[0]) picked.emplace_back(e.event_seq, e.role_hint);
  // The error at 37 is followed by assistant text at 150, which makes that text the recovery. The
  // error at 220 and the texts at 230 and 240 lie outside the page and must be missing here.
  EXPECT_EQ(picked, (std::vector<std::pair<int64_t, std::string>>{
                        {1, "turning_point"}, {37, "error"}, {150, "recovery"}, {250, "goal"}}));
  EXPECT_TRUE((*got)[1].empty());
  EXPECT_TRUE((*got)[2].empty());
  ASSERT_EQ((*got)[3].size(), (*got)[0].size());
  for (std::size_t i = 0; i < (*got)[0].size(); ++i) EXPECT_EQ((*got)[3][i].event_id, (*got)[0][i].event_id);
  auto one = store.extract_session_turning_events(s);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), (*got)[0].size());
  // Seq 250 is the highest seq picked, so the goal stands last in the one-session result although
  // it comes first in page order.
  EXPECT_EQ(one->back().text, "先看看这个仓库的结构再动手吧");
}

TEST_F(SessionListsTest, LastSummariesMatchTheOneSessionReader) {
  const std::string good = "完成了主程序入口的重写并通过测试";
  struct Case {
    const char* id;
    std::vector<std::pair<K, std::string>> oldest_first;
  };
  // The positions matter: the loops below extend cases[2] and cases[3], and the checks at the end
  // use the same indexes. Insert new cases at the end or adjust both.
  std::vector<Case> cases = {
      {"codex:clean", {{K::assistant, "先读一下现有的入口代码"}, {K::assistant, good}}},
      {"codex:short-newest", {{K::assistant, good}, {K::assistant, "ok"}, {K::assistant, "done"}, {K::assistant, "好"}}},
      {"codex:noisy", {}},
      {"codex:deep", {{K::assistant, good}}},
      {"codex:mixed", {{K::assistant, good}, {K::assistant, "exit code 1 while running"}, {K::assistant, "ok"}}},
      {"codex:empty", {}},
      {"codex:odd-type", {{K::assistant, good}, {K::assistant, "placeholder text"}}},
  };
  // Nine noisy texts: the newest cleaned one is the answer.
  for (int k = 0; k < 9; ++k) cases[2].oldest_first.push_back({K::assistant, fmt::format("exit code 1 in step {}", k)});
  // Twenty short texts after the clean one: more than both rounds read.
  for (int k = 0; k < 20; ++k) cases[3].oldest_first.push_back({K::assistant, "ok"});

  std::vector<ct::SessionRecord> sessions;
  std::vector<ct::EventCore> events;
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    sessions.push_back(session(c.id));
    ids.emplace_back(c.id);
    int64_t seq = 0;
    // A tool call follows each text, so the nth text gets seq 2n-1. That is why the updates below
    // address seq 1 and 5 for the first and third texts of codex:mixed, and seq 3 for the second
    // text of codex:odd-type.
    for (const auto& [kind, text] : c.oldest_first) {
      events.push_back(ev(c.id, ++seq, kind, text));
      events.push_back(ev(c.id, ++seq, K::tool_call, "Read src/main.rs", "Read"));
    }
  }
  ingest(sessions, events);
  auto c = raw(file);
  // Texts stored as the other assistant kind count the same.
  exec(c, "UPDATE events_core SET kind = 'agent_text' WHERE session_id = 'codex:mixed' AND seq IN (1, 5)");
  // A summary stored as a number is not a text: it is passed over.
  exec(c, "UPDATE events_core SET short_summary = 123456789 WHERE session_id = 'codex:odd-type' AND seq = 3");
  // A repeated id must get its own answer, so eight results are expected for seven sessions.
  ids.emplace_back("codex:clean");

  auto got = tk::last_clean_summaries_of(store, ids);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The one-session reader supplies the expected value, so the two readers cannot drift apart
    // unnoticed. The fixed texts after the loop catch the case where both are wrong in the same
    // way.
    auto want = store.last_clean_assistant_summary(ids[i]);
    ASSERT_TRUE(want);
    EXPECT_EQ((*got)[i], *want) << ids[i];
  }
  EXPECT_EQ((*got)[0], std::optional<std::string>(good));
  EXPECT_EQ((*got)[1], std::optional<std::string>(good));
  // Twenty "ok" texts are newer than the good one, so the reader has to go back to the 21st text
  // to find it.
  EXPECT_EQ((*got)[3], std::optional<std::string>(good));
  EXPECT_EQ((*got)[6], std::optional<std::string>(good));
  EXPECT_FALSE((*got)[5].has_value());
}

// With 45 tool calls, the newest 40 are seq 6 to 45. The writes at 1 to 5 fall outside, those at
// 20 and 44 inside.
TEST_F(SessionListsTest, ArtifactsComeFromTheNewest40ToolCalls) {
  const std::string s = "codex:writes";
  std::vector<ct::EventCore> events;
  for (int64_t seq = 1; seq <= 45; ++seq) events.push_back(ev(s, seq, K::tool_call, "Read src/x.rs", "Read"));
  for (int64_t seq = 1; seq <= 5; ++seq)
    events[seq - 1] = ev(s, seq, K::tool_call, fmt::format("Write old{}.rs", seq), "Write");
  events[19] = ev(s, 20, K::tool_call, "Write a.md b.md", "Write");
  events[43] = ev(s, 44, K::tool_call, "Edit src/new.ts", "Edit");
  // The assistant text at 46 supplies the deliverable line and uses up none of the 40 tool calls.
  events.push_back(ev(s, 46, K::assistant, "完成了主程序入口的重写并通过测试"));
  ingest({session(s, 46), session("codex:quiet")}, events);

  const std::vector<std::string> ids{"codex:quiet", s};
  auto got = tk::deliverables_of(store, ids);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].first, tk::kNoDeliverable);
  EXPECT_TRUE((*got)[0].second.empty());
  EXPECT_EQ((*got)[1].first, "完成了主程序入口的重写并通过测试");
  // Files come from the newest call first, keep their order within one call, and lose their
  // folder: src/new.ts becomes new.ts. Read calls add nothing.
  EXPECT_EQ((*got)[1].second, (std::vector<std::string>{"new.ts", "a.md", "b.md"}));
  EXPECT_TRUE(tk::deliverables_of(store, {})->empty());
}

TEST_F(SessionListsTest, CardListsReadAsTheStrictReaderReadsThem) {
  // Well-formed lists stand beside near misses: a trailing comma, text after the bracket, a number
  // among strings, an object, a raw tab inside a string and a byte that is not valid UTF-8.
  const std::vector<std::string> texts = {
      R"(["a","b"])",
      " [ \"a\" ,\n\"b\" ] \n",
      "[]",
      "[ ]",
      R"(["登录","页面"])",
      R"(["a\"b","c"])",
      R"(["a\u0041"])",
      R"(["a",])",
      R"(["a"] x)",
      R"(["a",1])",
      R"({"a":1})",
      "[\"a\tb\"]",
      "",
      "not json",
      "[\"\xff\"]",
  };
  auto c = raw(file);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto st = c.prepare("INSERT INTO ai_task_cards (card_id, title, summary, role_id, source_folders_json, "
                        "session_ids_json, updated_at_ms) VALUES (?1, 't', 's', 'r', '[]', ?2, ?3)");
    ASSERT_TRUE(st);
    // Times fall from 100 to 86 as i grows, so a newest-first listing keeps the cards in the order
    // of the texts, which the last check relies on.
    ASSERT_TRUE(st->run(fmt::format("k{:02d}", i), texts[i], static_cast<int64_t>(100 - i)));
  }
  auto listed = store.list_ai_task_card_records();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), texts.size());
  for (const auto& card : *listed) {
    // The index is taken back from the card id, "k07" giving 7, so this comparison does not depend
    // on the listing order.
    const std::size_t i = std::stoul(card.card_id.substr(1));
    EXPECT_EQ(card.session_ids, core_store::db::rows::string_list_or_empty(texts[i])) << texts[i];
  }
  EXPECT_EQ((*listed)[1].session_ids, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace store_test
