// Playbook mining's pure parts and its apply step: packing a session, the
// window prompt, reading the answer records, and the decisions applied to a
// store's local cards.
#include <core_miner/mine/apply.hpp>
#include <core_miner/mine/pack.hpp>
#include <core_miner/mine/run.hpp>
#include <core_miner/miner/steps.hpp>
#include <core_model/fields_json.hpp>
#include <core_model/testing/records.hpp>
#include <core_store/db/sqlite.hpp>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

namespace ct = core_model::types;
namespace mine = core_miner::mine;
using core_model::testing::event;

// Checks playbook mining against exact strings and against a real SQLite store. The pure tests
// build sessions, events and cards by hand and compare whole packed texts, prompt fragments or
// parse messages, so a change of one character in a format shows up here. The ApplyDecisions
// fixture opens a new store in a temporary directory for each test, seeds cards and sessions, then
// runs a list of decisions inside one transaction that is committed only when the whole list
// succeeds. Its tests then read cards, evidence and notes back from the store instead of relying
// on the returned counts alone.
ct::EventCore ev(int64_t seq, ct::EventKind kind, std::string summary, bool error = false) {
  ct::EventCore e = event("s", seq, kind);
  e.short_summary = std::move(summary);
  e.is_error = error;
  return e;
}

// A packing failure is recorded here with its message and comes back as an empty string, so the
// caller's comparison fails as well instead of reading a missing value.
std::string packed(const ct::SessionRecord& s, const std::vector<ct::EventCore>& events) {
  auto p = mine::pack_session_for_mining(s, events);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : std::string();
}

TEST(PackSession, HeaderGoalAndTheEventsThatGiveLines) {
  ct::SessionRecord s = core_model::testing::session("codex:abc");
  s.clean_goal = "把 /home/alice/app/config.toml 的端口改掉";
  s.user_correction_count = 2;
  s.error_count = 1;
  // Lines come out in the order given, so 1234 stays ahead of 13. Whether a result or an error
  // event gives a line depends on its error flag and not on its kind: 8 and 13 are flagged and
  // become ERR, while 7 and 9 are not and vanish. Event 11 is dropped because its summary is
  // empty.
  const std::vector<ct::EventCore> events = {
      ev(5, ct::EventKind::user, "改端口，联系 ops@example.com"),
      ev(6, ct::EventKind::tool_call, "Edit config.toml"),
      ev(7, ct::EventKind::tool_result, "ok"),
      ev(8, ct::EventKind::tool_result, "permission denied", true),
      ev(9, ct::EventKind::error, "quota", false),
      ev(10, ct::EventKind::system, "compacted"),
      ev(11, ct::EventKind::assistant, ""),
      ev(1234, ct::EventKind::assistant, "改好了"),
      ev(13, ct::EventKind::error, "crash", true),
  };
  // The counts in the header come from the session record, not from the events: it says errors=1
  // although two ERR lines follow. Sequence numbers are padded to three digits but not cut, hence
  // #005 beside #1234.
  EXPECT_EQ(packed(s, events),
            "=== SESSION codex:abc [agent=codex, workstream=general, corrections=2, errors=1] ===\n"
            "GOAL: 把 <LOCAL_PATH> 的端口改掉\n"
            "  [#005 USER] 改端口，联系 <EMAIL>\n"
            "  [#008 ERR] permission denied\n"
            "  [#1234 AI] 改好了\n"
            "  [#013 ERR] crash");
  // Only tool calls, system events and error-free results: header and goal.
  s.cluster_id = "debug-ops";
  // The workstream now follows cluster_id, where the unset field gave "general" above. Without
  // event lines the text ends right after the goal, with no trailing newline.
  EXPECT_EQ(packed(s, {ev(1, ct::EventKind::tool_call, "Bash"), ev(2, ct::EventKind::system, "x"),
                       ev(3, ct::EventKind::tool_result, "ok")}),
            "=== SESSION codex:abc [agent=codex, workstream=debug-ops, corrections=2, errors=1] ===\n"
            "GOAL: 把 <LOCAL_PATH> 的端口改掉");
}

TEST(PackSession, AtMostTwentyFourEventLines) {
  std::vector<ct::EventCore> events;
  // Even numbers are user events and odd ones assistant events, so the label of the last kept line
  // also tells which event it was.
  for (int i = 0; i < 100; ++i) events.push_back(ev(i, i % 2 ? ct::EventKind::assistant : ct::EventKind::user, "x"));
  const std::string text = packed(core_model::testing::session("s"), events);
  // Header, goal and 24 event lines make 26 lines, joined by 25 newlines. The last one is #023, so
  // the cap keeps the first events of the session, not the latest.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 24);
  EXPECT_TRUE(text.ends_with("  [#023 AI] x"));
}

TEST(WindowPrompt, CardsRedactedAndCappedThenTheSessions) {
  // Without cards the list section holds a placeholder line instead of staying blank. The session
  // count is the size of the window passed in, here 2, and a blank line parts the sessions.
  const std::string empty = mine::build_sliding_window_prompt(std::vector<std::string>{"A", "B"}, {}).value();
  EXPECT_TRUE(empty.starts_with("你是本机个人 AI 经验提炼引擎。下面给你最多 10 条"));
  EXPECT_TRUE(empty.ends_with("已有经验卡清单：\n（当前为空）\n\n待提炼的高价值会话窗口（共 2 条）：\nA\n\nB\n"));

  std::vector<ct::PlaybookCard> cards;
  // One card more than the prompt takes: c0 to c29 fill the thirty places, and c30 must be
  // missing.
  for (int i = 0; i < 31; ++i) {
    ct::PlaybookCard c;
    c.card_id = "c" + std::to_string(i);
    c.body = {"标题 " + std::to_string(i), "问 ops@example.com", "跑 /Users/bob/x.sh", "a", "d"};
    cards.push_back(c);
  }
  const std::string prompt = mine::build_sliding_window_prompt(std::vector<std::string>{"A"}, cards).value();
  // The match runs from the end of the do field straight into the next card's line, which proves
  // that the last two body fields, "a" and "d", are left out of the list.
  EXPECT_NE(prompt.find("已有经验卡清单：\n- id=c0 | title=标题 0 | when=问 <EMAIL> | do=跑 <LOCAL_PATH>\n- id=c1 |"),
            std::string::npos);
  EXPECT_NE(prompt.find("- id=c29 |"), std::string::npos);
  EXPECT_EQ(prompt.find("- id=c30 |"), std::string::npos);
  EXPECT_EQ(prompt.find("ops@example.com"), std::string::npos);
}

// Folds both outcomes into one string so that a single table can hold them: an error gives its
// bare message, a record gives "=" and its JSON. The "=" keeps a parsed record from passing for a
// message.
std::string read_batch(std::string_view text) {
  auto r = core_miner::miner::read_answer<mine::MinerBatchOutput>(text);
  if (!r) return r.error().message();
  return "=" + core_model::fields::record_to_json(*r).dump();
}

TEST(MiningAnswer, RecordsReadStrictly) {
  const std::string body = R"({"title":"t","when_to_use":"w","do_this":"d","avoid":"a","dont_use_when":"n"})";
  // The first four rows are accepted: defaults fill absent fields, text around the object is
  // ignored, an action may be written as an object with a null value, and unknown keys such as
  // confidence or x are dropped. The others must fail with the exact place. In the "Keep" row,
  // column 30 is the closing quote of the value; in the row without an action, column 28 is the
  // brace that closes the decision. A null is fine for target_card_id and card but refused for
  // quote_excerpt.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", R"(={"decisions":[]})"},
      {R"(说明 {"decisions":[{"action":"SKIP"}]} 完)",
       R"(={"decisions":[{"action":"SKIP","target_card_id":null,"workstream":null,"source_session_ids":[],"quote_excerpt":"","reason":"","card":null}]})"},
      {R"({"decisions":[{"action":{"MERGE":null},"target_card_id":null,"card":null,"confidence":0.9}]})",
       R"(={"decisions":[{"action":"MERGE","target_card_id":null,"workstream":null,"source_session_ids":[],"quote_excerpt":"","reason":"","card":null}]})"},
      {R"({"decisions":[{"action":"KEEP","card":)" + body.substr(0, body.size() - 1) + R"(,"x":1}}]})",
       R"(={"decisions":[{"action":"KEEP","target_card_id":null,"workstream":null,"source_session_ids":[],"quote_excerpt":"","reason":"","card":)" +
           body + "}]}"},
      {R"({"decisions":[{"action":"Keep"}]})",
       "JSON parse error: unknown variant `Keep`, expected one of `KEEP`, `MERGE`, `REPLACE`, `SKIP` at line 1 column 30"},
      {R"({"decisions":[{"action":"keep"}]})",
       "JSON parse error: unknown variant `keep`, expected one of `KEEP`, `MERGE`, `REPLACE`, `SKIP` at line 1 column 30"},
      {R"({"decisions":[{"reason":"r"}]})", "JSON parse error: missing field `action` at line 1 column 28"},
      {R"({"decisions":[{"action":"SKIP","reason":"a","reason":"b"}]})",
       "JSON parse error: duplicate field `reason` at line 1 column 52"},
      {R"({"decisions":[{"action":"SKIP","quote_excerpt":null}]})",
       "JSON parse error: invalid type: null, expected a string at line 1 column 51"},
      {R"({"decisions":[{"action":"SKIP","source_session_ids":"s"}]})",
       "JSON parse error: invalid type: string \"s\", expected a sequence at line 1 column 55"},
      {R"({"decisions":[{"action":"KEEP","card":{"title":"t","when_to_use":"w","do_this":"d","avoid":"a"}}]})",
       "JSON parse error: missing field `dont_use_when` at line 1 column 95"},
      {"no braces at all", "JSON parse error: expected ident at line 1 column 2"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_batch(text), want) << text;
}

// A store with two local cards ("old", with evidence from s1) and three
// sessions, and the decisions applied in one transaction.
class ApplyDecisions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = core_store::Store::open(dir_ / "engine.sqlite3");
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
    // The sessions go in before the cards, so that s1 exists when the evidence of "old" names it
    // and s2 can be cited later.
    ASSERT_TRUE(store_->upsert_ingest_batch({}, {core_model::testing::session("s1"), core_model::testing::session("s2")},
                                            {}, {}));
    ct::PlaybookCard old = ct::PlaybookCard::new_local_candidate({"旧卡", "何时", "先备份", "别直接改", "只读时"}, std::nullopt);
    // Fixed ids replace the ones the card was created with, so that decisions can name their
    // targets.
    old.card_id = "old";
    ASSERT_TRUE(store_->upsert_playbook(old, {{"old", "s1", std::nullopt, std::nullopt, "q"}}));
    ct::PlaybookCard other = ct::PlaybookCard::new_local_candidate({"另一张", "w", "d", "a", "n"}, std::nullopt);
    other.card_id = "other";
    // Stored without any evidence row, yet its evidence count reads 1 in the merge test.
    ASSERT_TRUE(store_->upsert_playbook(other, {}));
  }

  core_miner::miner::MineResult<mine::ApplyCounts> apply(const std::vector<mine::MineDecision>& decisions) {
    // BEGIN IMMEDIATE takes SQLite's write lock at the start instead of at the first write. On an
    // error the commit below is not reached, so tests of failed lists see only the seeded cards.
    auto tx = core_store::db::sqlite::Transaction::begin(store_->connection(), "BEGIN IMMEDIATE");
    EXPECT_TRUE(tx);
    auto r = mine::apply_decisions(*store_, decisions);
    if (r) {
      EXPECT_TRUE(tx->commit());
    }
    return r;
  }
  // Unwraps twice: first the store's result, then the card, which may be absent. Use it only for
  // ids that are known to exist.
  ct::PlaybookCard card(const std::string& id) { return store_->get_playbook(id).value().value(); }

  static mine::MineDecision decision(mine::MineAction action, std::optional<std::string> target,
                                     std::optional<ct::PlaybookBody> body, std::vector<std::string> sources = {}) {
    mine::MineDecision d;
    d.action = action;
    d.target_card_id = std::move(target);
    d.card = std::move(body);
    d.source_session_ids = std::move(sources);
    // Each decision quotes an address, so a stored evidence row also shows whether the excerpt was
    // redacted.
    d.quote_excerpt = "报错 ops@example.com";
    return d;
  }

  qm_test::TempDir dir_;
  std::optional<core_store::Store> store_;
};

using mine::MineAction;

TEST_F(ApplyDecisions, EachActionAndWhatItSkips) {
  const ct::PlaybookBody fresh{"新卡", "迁移前", "先备份数据库", "直接迁移", "只读"};
  // Only the fifth decision adds a card. The others are skipped in turn for these reasons: the
  // action itself, a do_this of nothing but spaces, no card, the same text as the stored "other",
  // a merge without a target, and a replacement without a card. One kept and six skipped account
  // for all seven, and a skip does not fail the list.
  auto r = apply({
      decision(MineAction::Skip, std::nullopt, std::nullopt),
      decision(MineAction::Keep, std::nullopt, ct::PlaybookBody{"空做法", "w", "   ", "a", "n"}),
      decision(MineAction::Keep, std::nullopt, std::nullopt),
      decision(MineAction::Keep, std::nullopt, ct::PlaybookBody{"另一张", "w", "d", "a", "n"}),
      decision(MineAction::Keep, std::nullopt, fresh, {"s2"}),
      decision(MineAction::Merge, std::nullopt, fresh),
      decision(MineAction::Replace, "other", std::nullopt),
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kept, 1u);
  EXPECT_EQ(r->merged, 0u);
  EXPECT_EQ(r->replaced, 0u);
  EXPECT_EQ(r->skipped, 6u);
  auto cards = store_->list_playbooks({"local"}, std::nullopt, 10).value();
  // The two seeded cards and the new one; the repeated text of "other" added nothing.
  ASSERT_EQ(cards.size(), 3u);
  // The new card's id is not known to the test, so it is found by its title.
  auto kept = std::find_if(cards.begin(), cards.end(), [](const auto& c) { return c.body.title == "新卡"; });
  ASSERT_NE(kept, cards.end());
  auto evidence = store_->get_playbook_evidence(kept->card_id).value();
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0].session_id, "s2");
  EXPECT_EQ(evidence[0].quote_excerpt, "报错 <EMAIL>");
}

TEST_F(ApplyDecisions, MergeCountsDistinctEvidenceSessions) {
  // Citing a session the card already has evidence from does not raise its
  // count, however often the card is merged.
  for (int i = 0; i < 2; ++i) {
    auto r = apply({decision(MineAction::Merge, "old", ct::PlaybookBody{"旧卡 v2", "何时", "先备份", "别直接改", "只读时"},
                             {"s1"})});
    ASSERT_TRUE(r) << r.error().message();
    // Both passes report a merge, even though the second one leaves the card unchanged.
    EXPECT_EQ(r->merged, 1u);
  }
  auto merged = card("old");
  EXPECT_EQ(merged.body.title, "旧卡 v2");
  // The second merge wrote the text the card already holds: the store folds
  // it into the card as it is.
  EXPECT_EQ(merged.version, 2);
  EXPECT_EQ(merged.evidence_count, 1);
  // s2 is cited twice but raises the count once, from 1 to 2. A merge without a card adds evidence
  // and leaves the text alone.
  ASSERT_TRUE(apply({decision(MineAction::Merge, "old", std::nullopt, {"s2", "s2"})}));
  EXPECT_EQ(card("old").evidence_count, 2);
  EXPECT_EQ(card("old").body.title, "旧卡 v2");
  // A merge that cites no session adds no evidence, so no count either.
  ASSERT_TRUE(apply({decision(MineAction::Merge, "other", std::nullopt)}));
  EXPECT_EQ(card("other").evidence_count, 1);
}

TEST_F(ApplyDecisions, ReplaceArchivesTheTargetWithANote) {
  // The second replacement names no target: its card is added, nothing is archived, and it still
  // counts as replaced. A merge without a target is skipped instead.
  auto r = apply({decision(MineAction::Replace, "old", ct::PlaybookBody{"新做法", "何时", "先快照", "别直接改", "只读时"}),
                  decision(MineAction::Replace, std::nullopt, ct::PlaybookBody{"无目标", "w", "d", "a", "n"})});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->replaced, 2u);
  EXPECT_EQ(card("old").status, ct::CardStatus::archived);
  auto cards = store_->list_playbooks({"local"}, std::nullopt, 10).value();
  auto successor = std::find_if(cards.begin(), cards.end(), [](const auto& c) { return c.body.title == "新做法"; });
  ASSERT_NE(successor, cards.end());
  EXPECT_EQ(successor->supersedes_id, "old");
  // The note is kept as a human_review score on the archived card, not in the card itself. It
  // carries the successor's id, so it depends on which card the replacement ended up as.
  auto note = store_->connection().prepare("SELECT note FROM scores WHERE target_id = 'old' AND name = 'human_review'");
  ASSERT_TRUE(note && note->step().value_or(false));
  EXPECT_EQ(note->column_text(0), "被新卡 " + successor->card_id + " 替代");

  // A replacement with the target's own text folds into the target, which
  // then stays live.
  ASSERT_TRUE(apply({decision(MineAction::Replace, "other", ct::PlaybookBody{"另一张", "w", "d", "a", "n"})}));
  EXPECT_EQ(card("other").status, ct::CardStatus::candidate);
}

TEST_F(ApplyDecisions, AnUnknownTargetFailsBeforeAnythingIsWritten) {
  // The valid first decision must leave no card behind when the second one fails, so the store
  // still lists the two seeded cards. The message counts decisions from 1, which makes the one at
  // index 1 number 2, and it has no line or column because the text itself parsed well.
  auto r = apply({decision(MineAction::Keep, std::nullopt, ct::PlaybookBody{"新卡", "w", "d", "a", "n"}),
                  decision(MineAction::Merge, "ghost", std::nullopt)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "JSON parse error: 第 2 条决定的 target_card_id `ghost` 不是已有的本地经验卡");
  EXPECT_EQ(store_->list_playbooks({"local"}, std::nullopt, 10).value().size(), 2u);
}

TEST(MineReport, JsonAndSummaryLine) {
  mine::MineReport r;
  r.provider_used = core_miner::provider::ProviderKind::CodexCli;
  r.elapsed_ms = 12;
  r.sessions_inspected = 2;
  r.stripped_chars = 40;
  r.kept = 1;
  r.skipped = 1;
  // A default decision is a SKIP without target or card, as the JSON below spells out.
  r.decisions.push_back({});
  // The provider is written codex_cli in the JSON but CodexCli in the summary line. The time is a
  // floating-point number, so 12 prints as 12.0 in both.
  EXPECT_EQ(mine::to_json(r).dump(),
            R"({"provider_used":"codex_cli","elapsed_ms":12.0,"sessions_inspected":2,"stripped_chars":40,"kept":1,)"
            R"("merged":0,"replaced":0,"skipped":1,"decisions":[{"action":"SKIP","target_card_id":null,"workstream":null,)"
            R"("source_session_ids":[],"quote_excerpt":"","reason":"","card":null}]})");
  EXPECT_EQ(mine::summary_line(r),
            "Mine 完成 (CodexCli) in 12.0 ms | 检视 2 条高价值会话 (降噪后 40 字) | KEEP=1 MERGE=0 REPLACE=0 SKIP=1\n");
}

}  // namespace
