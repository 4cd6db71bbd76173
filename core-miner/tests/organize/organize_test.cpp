// Task organising: the slug and status rules, the offline topic cards, the
// checks on an answer's cards, and the run over a seeded store with the fake
// provider (a valid answer saved, garbage falling back, the 90-brief cap).
#include <core_miner/organize/offline.hpp>
#include <core_miner/organize/organize.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "mine_fixture.hpp"

namespace {

namespace org = core_miner::organize;
namespace ct = core_model::types;
using core_miner::provider::ProviderKind;
using org::SessionBrief;

// Follows task organising from numbered session briefs to saved topic cards. The rule tests call
// the slug, status, offline and answer functions on briefs made by hand, where number 1 is the
// newest. The run tests seed a temporary store, let a fake provider answer, and then compare the
// returned report with the stored cards and the logged prompt. An answer that yields no card is
// replaced by offline cards, while a cancelled run must leave the store as it was.
SessionBrief brief(std::size_t index, std::string verdict = "unknown", std::string goal = "",
                   std::string folder = "app", std::string deliverable = "") {
  SessionBrief b;
  b.session_id = "s" + std::to_string(index);
  b.folder = std::move(folder);
  b.role_id = "general";
  b.goal = std::move(goal);
  b.deliverable = std::move(deliverable);
  b.verdict = std::move(verdict);
  b.index = index;
  b.turns = 3;
  b.ended_at_ms = 10'000'000 - static_cast<int64_t>(index) * 1000;  // numbered newest first
  return b;
}

TEST(OrganizeRules, CardSlugs) {
  EXPECT_EQ(org::sanitize_card_slug("Fix Login UI", 0), "ai-card:fix-login-ui");
  // Nothing usable is left of this text, so the slug falls back to the entry's position counted
  // from 1: index 4 gives topic-5.
  EXPECT_EQ(org::sanitize_card_slug("  发布--流程  ", 4), "ai-card:topic-5");
  // A run of separators becomes a single hyphen.
  EXPECT_EQ(org::sanitize_card_slug("a__b", 0), "ai-card:a-b");
  EXPECT_EQ(org::sanitize_card_slug(std::string(50, 'x'), 0), "ai-card:" + std::string(36, 'x'));
  // The dropped characters at the end leave no trailing hyphen behind.
  EXPECT_EQ(org::sanitize_card_slug("Build API v2 前端", 0), "ai-card:build-api-v2");
}

TEST(OrganizeRules, Statuses) {
  // Numbers the verdicts from 1 in the order given, so the first one belongs to the newest brief.
  auto of = [](std::vector<std::string> verdicts) {
    std::vector<SessionBrief> out;
    for (std::size_t i = 0; i < verdicts.size(); ++i) out.push_back(brief(i + 1, verdicts[i]));
    return out;
  };
  // One failure among three does not block the card, even as the newest verdict, while two do,
  // even behind a newer success.
  EXPECT_EQ(org::derive_card_status(of({"failed", "smooth", "smooth"})), "active");
  EXPECT_EQ(org::derive_card_status(of({"smooth", "failed", "failed"})), "blocked");
  // Unknown verdicts alone do not finish a card, but one recovered session beside an unknown one
  // does.
  EXPECT_EQ(org::derive_card_status(of({"unknown", "unknown"})), "active");
  EXPECT_EQ(org::derive_card_status(of({"recovered", "unknown"})), "done");
  EXPECT_EQ(org::derive_card_status({}), "active");
  // Case and surrounding spaces are ignored, and Chinese status words are understood too.
  for (const char* w : {"Done", " finished ", "已收口"}) EXPECT_EQ(org::normalize_card_status(w, {}), "done") << w;
  EXPECT_EQ(org::normalize_card_status("卡住", {}), "blocked");
  EXPECT_EQ(org::normalize_card_status("IN_PROGRESS", {}), "active");
  // The exclamation mark makes this an unrecognised word, so the status is derived from the
  // verdicts instead, and a single smooth session gives "done".
  EXPECT_EQ(org::normalize_card_status("Blocked!", of({"smooth"})), "done");
}

TEST(OrganizeOffline, TopicsFoldersAndLimits) {
  // Six briefs make four groups: 1 and 3 share a topic, 2 matches the App Store topic, 4 falls
  // back to its folder, and 5 and 6 have no folder. The two groups of two come first; among groups
  // of equal size, the one with the newer brief leads.
  std::vector<SessionBrief> briefs = {
      brief(1, "smooth", "build the landing page", "web", "暂无明确最终产出摘要"),
      brief(2, "smooth", "调一下 App Store 截图", "ios"),
      brief(3, "unknown", "", "web", "上线了新首页"),
      brief(4, "unknown", "odd job", "api"),
      brief(5, "unknown", "another", "无目录对话"),
      brief(6, "unknown", "", "无目录对话"),
  };
  auto cards = org::build_offline_semantic_cards(briefs, 30, 77);
  ASSERT_EQ(cards.size(), 4u);
  // ui-polish holds briefs 1 and 3 ("ui" inside build, "首页"); its newest
  // deliverable is the placeholder, so the older real one is used.
  EXPECT_EQ(cards[0].card_id, "ai-card:topic-ui-polish");
  EXPECT_EQ(cards[0].title, "界面与体验打磨");
  EXPECT_EQ(cards[0].session_ids, (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(cards[0].latest_deliverable, "上线了新首页");
  // The count covers both briefs, and the focus is the newest one's goal.
  EXPECT_EQ(cards[0].summary, "涉及 web（2 次交互），最近聚焦：build the landing page");
  // Folderless general work: one card, the window form of the summary.
  EXPECT_EQ(cards[1].title, "零散问答与临时协助");
  EXPECT_EQ(cards[1].card_id, "ai-card:folder");
  EXPECT_EQ(cards[1].summary, "近 30 天共 2 次交互，最近聚焦：another");
  EXPECT_EQ(cards[2].card_id, "ai-card:topic-ios-release");
  EXPECT_EQ(cards[3].title, "api 推进与维护");
  for (std::size_t i = 0; i < cards.size(); ++i) {
    // Positions follow the final order of the cards, starting at 0.
    EXPECT_EQ(cards[i].sort_order, static_cast<int64_t>(i));
    EXPECT_EQ(cards[i].provider, "offline_heuristic");
    EXPECT_EQ(cards[i].updated_at_ms, 77);
  }
  // Empty goals: the default focus stands in for summary and deliverable.
  auto blank = org::build_offline_semantic_cards(std::vector<SessionBrief>{brief(1, "unknown", "", "x")}, 7, 1);
  EXPECT_EQ(blank[0].latest_deliverable, "围绕该主题的近期 AI 协作");
  // Twelve groups: eight cards.
  std::vector<SessionBrief> many;
  // Each brief has its own folder and a goal that matches no topic, so none of them share a group.
  for (std::size_t i = 1; i <= 12; ++i) many.push_back(brief(i, "unknown", "x", "f" + std::to_string(i)));
  EXPECT_EQ(org::build_offline_semantic_cards(many, 30, 1).size(), 8u);
  EXPECT_TRUE(org::build_offline_semantic_cards({}, 30, 1).empty());
}

TEST(OrganizeAnswer, CardsFromAnEntryList) {
  std::vector<SessionBrief> briefs;
  for (std::size_t i = 1; i <= 12; ++i) briefs.push_back(brief(i, "smooth", "g", "app", "out " + std::to_string(i)));
  briefs[2].deliverable = "暂无明确最终产出摘要";
  briefs[2].role_id = "ui-design";
  // Builds an answer entry; the defaults give a usable title and a role that is not among the
  // saved ones.
  auto entry = [](std::string slug, std::vector<uint64_t> idx, std::string title = "t", std::string role = "general",
                  std::string deliverable = "") {
    return org::LlmTaskCardEntry{std::move(slug), std::move(title), "s", std::move(role), "done", std::move(idx),
                                 std::move(deliverable)};
  };
  org::LlmOrganizeOutput answer;
  // Brief numbers run from 1 to 12, so 0 and 99 name nothing and the first entry is dropped whole.
  // The second repeats 3, which counts once, and has a blank title. The third finds 7 already
  // claimed and keeps only 9.
  answer.tasks = {entry("web", {0, 99}), entry("web", {3, 3, 7}, "  "), entry("web", {7, 9}, "x",
                                                                                "ui-design", std::string(120, 'd'))};
  // These entries take positions 3 to 11 and cycle through briefs 10, 11 and 12.
  for (int i = 0; i < 9; ++i) answer.tasks.push_back(entry("more", {static_cast<uint64_t>(10 + i % 3)}));
  const std::vector<core_store::home::taxonomy::RoleTaxonomyItem> roles = {{"ui-design", "界面", "", "", {}, {}, "", 0}};
  auto cards = org::cards_from_answer(answer, briefs, roles, "claude_cli", 30, 5);
  // Entry 0 names no brief; entry 1 keeps 3 and 7; entry 2 only 9.
  ASSERT_GE(cards.size(), 2u);
  // The first surviving card keeps the plain slug. A later card with the same slug gets its
  // entry's position counted from 1, so the entry at index 2 becomes web-3.
  EXPECT_EQ(cards[0].card_id, "ai-card:web");
  EXPECT_EQ(cards[0].title, "主题任务 2");
  EXPECT_EQ(cards[0].sort_order, 0);
  EXPECT_EQ(cards[0].session_ids, (std::vector<std::string>{"s3", "s7"}));
  EXPECT_EQ(cards[0].role_id, "ui-design");  // "general" is no saved role: the newest session's
  EXPECT_EQ(cards[0].latest_deliverable, "暂无明确最终产出摘要");
  EXPECT_EQ(cards[1].card_id, "ai-card:web-3");
  EXPECT_EQ(cards[1].session_ids, (std::vector<std::string>{"s9"}));
  EXPECT_EQ(cards[1].role_id, "ui-design");
  // The answer's 120 characters are cut to 109 plus the ellipsis, 110 in all.
  EXPECT_EQ(cards[1].latest_deliverable, std::string(109, 'd') + "…");
  // Only the first ten entries count: sessions 10, 11, 12 from entries 3-5,
  // and the repeats after them are claimed already.
  EXPECT_EQ(cards.size(), 5u);
  // The entry at index 5 is the last one to claim a new brief, hence more-6.
  EXPECT_EQ(cards.back().card_id, "ai-card:more-6");
}

// Adds to the shared bench what organising needs: many sessions at known times, a chosen answer
// and a look at the saved cards.
struct OrganizeBench : qm_test::MineBench {
  // Each session ends one minute before the one seeded ahead of it, so index 0 is the newest and
  // becomes brief number 1. The tests depend on this to turn brief numbers into ids: number n is
  // fmt_id(n - 1).
  void seed(int n, int64_t ended_ago_ms = 3'600'000) {
    std::vector<ct::SessionRecord> all;
    const int64_t now = ct::now_ms();
    for (int i = 0; i < n; ++i) {
      auto s = qm_test::mine_session(fmt_id(i), now - ended_ago_ms - i * 60'000, i % 2 ? "设计首页样式" : "部署数据库");
      all.push_back(std::move(s));
    }
    add(all);
  }
  // Starting at 1000 gives ids of equal width, so their text order matches their number order.
  static std::string fmt_id(int i) { return "claude:o" + std::to_string(1000 + i); }
  // The fake reads its answer from the file named in the environment, so a test can call this
  // again between two runs to change the answer.
  void answer(const std::string& text) {
    qm_test::write_file(root / "answer.txt", text);
    env.set("FAKE_ORGANIZE_ANSWER", root / "answer.txt");
  }
  // Reads the cards back from the store, so the checks cover what was saved and not just what the
  // run returned.
  std::vector<core_store::tasks::AiTaskCardRecord> stored() {
    auto st = store();
    auto cards = st.list_ai_task_card_records();
    EXPECT_TRUE(cards);
    return cards ? *cards : std::vector<core_store::tasks::AiTaskCardRecord>{};
  }
};

TEST(OrganizeRun, ValidAnswerIsSaved) {
  OrganizeBench bench;
  bench.seed(3);
  // Prose ahead of the JSON must not spoil the answer, and the Chinese status is normalised to
  // "active".
  bench.answer(R"(结果如下：{"tasks":[{"slug":"Deploy DB","title":"数据库上线","summary":"在推进","role_id":"general",)"
               R"("status":"进行中","session_indices":[1,3],"latest_deliverable":""}]})");
  // A window of 0 days selects the default, and the report shows the 30 days actually used.
  auto r = org::organize_semantic_task_cards(bench.context(), ProviderKind::ClaudeCli, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->provider, "claude_cli");
  EXPECT_EQ(r->window_days, 30);
  // All three sessions given to the provider count, although the card names only two of them.
  EXPECT_EQ(r->sessions_analyzed, 3u);
  ASSERT_EQ(r->cards_count, 1u);
  const auto cards = bench.stored();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].card_id, "ai-card:deploy-db");
  EXPECT_EQ(cards[0].status, "active");
  // Brief numbers 1 and 3 are the sessions seeded at indexes 0 and 2.
  EXPECT_EQ(cards[0].session_ids, (std::vector<std::string>{OrganizeBench::fmt_id(0), OrganizeBench::fmt_id(2)}));
  EXPECT_EQ(cards[0].provider, "claude_cli");
  // The prompt: numbered briefs, roles "general" with none saved.
  const std::string prompt = bench.call(0);
  EXPECT_NE(prompt.find("用户最近与 AI 进行了 3 次真实交互"), std::string::npos);
  EXPECT_NE(prompt.find("选择：[general]"), std::string::npos);
  EXPECT_NE(prompt.find("\n[1] dir=app | role=general | verdict=smooth | turns=1 | goal=部署数据库 | out="),
            std::string::npos);
}

// Folder names come from the user's paths: the whole prompt is redacted.
TEST(OrganizeRun, PromptIsRedactedWhole) {
  OrganizeBench bench;
  // Puts one address in the goal and another in the directory, so redacting the goals alone would
  // not be enough.
  auto s = qm_test::mine_session("claude:mail", ct::now_ms() - 3'600'000, "ping ops@example.com");
  s.directory = "/srv/alice@example.com";
  bench.add({s});
  bench.answer(R"({"tasks":[]})");
  ASSERT_TRUE(org::organize_semantic_task_cards(bench.context(), ProviderKind::ClaudeCli, 30));
  const std::string prompt = bench.call(0);
  EXPECT_EQ(prompt.find("example.com"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("dir=<EMAIL>"), std::string::npos) << prompt;
}

TEST(OrganizeRun, GarbageAnswerFallsBackToOfflineCards) {
  OrganizeBench bench;
  bench.seed(4);
  bench.env.set("FAKE_MINER_MODE", "garbage");
  auto r = org::organize_semantic_task_cards(bench.context(), ProviderKind::ClaudeCli, 30);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->provider, "offline_heuristic");
  // One call only: an unreadable answer is not asked for again.
  EXPECT_EQ(bench.calls(), 1);
  const auto cards = bench.stored();
  ASSERT_FALSE(cards.empty());
  for (const auto& c : cards) EXPECT_EQ(c.provider, "offline_heuristic");
  // An answer whose numbers name no brief falls back too.
  bench.env.set("FAKE_MINER_MODE", "ok");
  // With four briefs, 0 and 50 are both out of range, so no card survives although the JSON is
  // valid.
  bench.answer(R"({"tasks":[{"slug":"x","title":"x","summary":"","role_id":"","status":"","session_indices":[0,50],)"
               R"("latest_deliverable":""}]})");
  r = org::organize_semantic_task_cards(bench.context(), ProviderKind::ClaudeCli, 30);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->provider, "offline_heuristic");
  // The offline provider asks nobody.
  r = org::organize_semantic_task_cards(bench.context(), ProviderKind::OfflineHeuristic, 30);
  ASSERT_TRUE(r);
  // The garbage run and the out-of-range run made these two calls; the offline run added none.
  EXPECT_EQ(bench.calls(), 2);
}

TEST(OrganizeRun, AtMostNinetyBriefsNewestFirst) {
  OrganizeBench bench;
  bench.seed(120);
  // Names the first brief, the last one that fits and one past the cap. The card keeps 1 and 90,
  // the latter being the session at index 89, and drops 91.
  bench.answer(R"({"tasks":[{"slug":"all","title":"全部","summary":"","role_id":"","status":"",)"
               R"("session_indices":[1,90,91],"latest_deliverable":""}]})");
  auto r = org::organize_semantic_task_cards(bench.context(), ProviderKind::ClaudeCli, 30);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sessions_analyzed, 90u);
  ASSERT_EQ(r->cards.size(), 1u);
  EXPECT_EQ(r->cards[0].session_ids,
            (std::vector<std::string>{OrganizeBench::fmt_id(0), OrganizeBench::fmt_id(89)}));
  const std::string prompt = bench.call(0);
  EXPECT_NE(prompt.find("\n[90] "), std::string::npos);
  EXPECT_EQ(prompt.find("\n[91] "), std::string::npos);
}

// A caller that gives up keeps its cards: no offline cards replace them.
TEST(OrganizeRun, CancelledRunKeepsTheStoredCards) {
  OrganizeBench bench;
  bench.seed(2);
  {
    // The inner scope lets go of this store handle before the run starts.
    auto st = bench.store();
    std::vector<core_store::tasks::AiTaskCardRecord> old(1);
    old[0].card_id = "ai-card:mine";
    ASSERT_TRUE(st.save_ai_task_cards(old));
  }
  // Keeps the fake provider busy, so that the run can end only by being cancelled.
  bench.env.set("FAKE_MINER_MODE", "sleep");
  auto ctx = bench.context();
  std::stop_source stop;
  ctx.stop = stop.get_token();
  std::thread canceller([&] {
    // Waits for the fake's pid file, so the cancel arrives while the provider is running and not
    // before. The wait gives up after 2000 rounds of 10 ms, about 20 seconds, so a fake that does
    // not start cannot hang the test.
    for (int i = 0; i < 2000 && !std::filesystem::exists(bench.root / "log/pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Sets both signals: the flag read between steps and the stop token of the context.
    ctx.cancel->store(true);
    stop.request_stop();
  });
  auto r = org::organize_semantic_task_cards(ctx, ProviderKind::ClaudeCli, 30);
  // Joins before any check: the thread uses bench and stop by reference, and destroying a joinable
  // std::thread ends the program.
  canceller.join();
  EXPECT_FALSE(r);
  const auto cards = bench.stored();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].card_id, "ai-card:mine");
}

TEST(OrganizeRun, NoSessionsClearsTheCards) {
  OrganizeBench bench;
  // The LL suffix matters: 40 days are 3,456,000,000 ms, more than a 32-bit int can hold.
  bench.seed(2, 40LL * 86'400'000);  // outside the window
  {
    auto st = bench.store();
    std::vector<core_store::tasks::AiTaskCardRecord> old(1);
    old[0].card_id = "ai-card:old";
    ASSERT_TRUE(st.save_ai_task_cards(old));
  }
  // An empty window is a success with no cards, not an error. The empty list replaces the stored
  // card, and the provider is not called at all.
  auto r = org::organize_semantic_task_cards(bench.context(), ProviderKind::ClaudeCli, 30);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->provider, "offline_heuristic");
  EXPECT_EQ(r->sessions_analyzed, 0u);
  EXPECT_EQ(r->cards_count, 0u);
  EXPECT_TRUE(bench.stored().empty());
  EXPECT_EQ(bench.calls(), 0);
}

}  // namespace
