/*
 * Checks how sessions become advice: habit comparisons between successful and failed sessions, the
 * offline review built from an evidence packet, the input hash, and the skill package built from
 * playbook cards. The comparison rows have the same type that the review reads from its packet, so
 * their order and percentages show up again in its texts. Session and card builders supply the
 * input, and everything runs in memory except the two golden files, which are read from the test
 * directory.
 */
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_store/recall/tokens.hpp"
#include "core_store/tasks/skill.hpp"

namespace {

namespace ct = core_model::types;
using namespace core_store::tasks;
using namespace core_store::tasks::skill;

// A counted interactive session with two turns, so it starts out inside the "fewer than 5 turns"
// habit and without errors or interruptions.
ct::SessionRecord sess(std::string id, std::string label, int64_t turns = 2) {
  ct::SessionRecord s;
  s.session_id = std::move(id);
  s.session_kind = "interactive";
  s.turn_count = turns;
  s.verdict_label = std::move(label);
  s.verdict_source = "rule";
  return s;
}

// Each id gets a running number, because the read-first map looks sessions up by id and duplicates
// would share one entry.
std::vector<ct::SessionRecord> group(std::string prefix, std::string label, int n) {
  std::vector<ct::SessionRecord> out;
  for (int i = 0; i < n; ++i) out.push_back(sess(prefix + std::to_string(i), label));
  return out;
}

// Four successes are too few even beside twenty failures; the other tests show that five on each
// side is enough.
TEST(FeatureComparisons, SmallGroupsGiveNothing) {
  auto all = group("ok", "smooth", 4);
  for (auto& s : group("bad", "failed", 20)) all.push_back(s);
  EXPECT_TRUE(compute_feature_comparisons(all, {}).empty());
}

TEST(FeatureComparisons, FifteenPointRuleRoundingAndOrder) {
  // 8 successes, 5 failures. Interruptions: 0 of 8 successes interrupted
  // (100 %) vs 5 of 5 failures (0 %). Read-first: 5 of 8 (62.5 → 63) vs 2 of 5 (40): 23.
  // Turns: every success < 5 turns (100 %), 2 of 5 failures (40 %): 60.
  // Agent errors: 7 of 8 (88) vs 4 of 5 (80): 8, dropped.
  auto ok = group("ok", "recovered", 8);
  auto bad = group("bad", "failed", 5);
  store::ReadFirstMap read;
  // The last three successes get no map entry and still count as not read-first, which is what
  // makes it 5 of 8.
  for (int i = 0; i < 5; ++i) read[ok[i].session_id] = true;
  read[bad[0].session_id] = true;
  read[bad[1].session_id] = true;
  // An explicit false weighs the same as a missing entry, so failures stay at 2 of 5.
  read[bad[2].session_id] = false;
  ok[7].agent_error_count = 1;
  bad[4].agent_error_count = 1;
  for (int i = 0; i < 5; ++i) bad[i].user_interrupt_count = 1;
  for (int i = 0; i < 3; ++i) bad[i].turn_count = 9;
  std::vector<ct::SessionRecord> all = ok;
  all.insert(all.end(), bad.begin(), bad.end());
  // An ongoing session belongs to neither group; the sample sizes below stay 8 and 5.
  all.push_back(sess("u", "ongoing"));
  const auto rows = compute_feature_comparisons(all, read);
  // Rows come sorted by the size of the gap: 100, 60, then 23.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].feature, "全程无中途打断");
  EXPECT_EQ(rows[0].smooth_pct, 100);
  EXPECT_EQ(rows[0].failed_pct, 0);
  EXPECT_EQ(rows[1].feature, "4 轮内完成收口");
  EXPECT_EQ(rows[2].feature, "首次动手前先只读检查");
  EXPECT_EQ(rows[2].smooth_pct, 63);
  EXPECT_EQ(rows[2].failed_pct, 40);
  EXPECT_EQ(rows[2].sample_smooth, 8u);
  EXPECT_EQ(rows[2].sample_failed, 5u);
  EXPECT_EQ(rows[2].success_label, "成功(顺+救)");
  EXPECT_EQ(rows[2].failed_label, "翻车");
}

TEST(FeatureComparisons, EqualGapsKeepHabitOrderAndCutAtFour) {
  // Successes show every habit, failures none: five gaps of 100 (the
  // read-first habit is absent in both, so 0 vs 0).
  auto ok = group("ok", "smooth", 5);
  auto bad = group("bad", "failed", 5);
  // Every failure breaks all five habits at once, so the sort has only ties and the original habit
  // order must decide.
  for (auto& s : bad) {
    s.clean_goal = "no path here";
    s.user_interrupt_count = 1;
    s.turn_count = 7;
    s.agent_error_count = 1;
    s.tool_error_count = 1;
  }
  for (auto& s : ok) s.clean_goal = "edit src/main.rs";
  std::vector<ct::SessionRecord> all = ok;
  all.insert(all.end(), bad.begin(), bad.end());
  const auto rows = compute_feature_comparisons(all, {});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].feature, "首条带文件路径");
  EXPECT_EQ(rows[3].feature, "Agent 自身零报错");
}

// Builds a user event; the hint is what the review uses to choose which sample to quote.
EvidenceEventSample sample(std::string id, int64_t seq, std::string hint, std::string text) {
  return EvidenceEventSample{std::move(id), seq, "user", std::nullopt, false, std::move(hint), std::move(text)};
}

// With no data there are no good or bad points, but the three takeaways and the prompt advice are
// still filled, so a reader never sees a blank review. The time is passed in, which keeps the
// result repeatable.
TEST(OfflineReview, EmptyPacketGivesFixedTexts) {
  TaskEvidencePacket p{"t1", "任务", "abc", {}, {}};
  const auto r = build_evidence_offline_review(p, 42);
  EXPECT_EQ(r.provider, "offline_heuristic");
  EXPECT_EQ(r.input_hash, "abc");
  EXPECT_TRUE(r.good_points.empty());
  EXPECT_TRUE(r.bad_points.empty());
  EXPECT_EQ(r.human_takeaways, (std::vector<std::string>{"样本积累中，先点开代表会话核对转折点原话",
                                                         "开工前约定具体验证命令，基于真实输出收口",
                                                         "同一方向连续纠偏 2 次未果，立刻停下查根因"}));
  EXPECT_EQ(r.human_prompt_upgrade,
            "别这么说：「帮我把这里修好」→ 改成这么说：「先只读复现并说明根因，确认范围后再最小修改并跑通验证。」");
  EXPECT_EQ(r.updated_at_ms, 42);
  EXPECT_FALSE(r.cached);
}

TEST(OfflineReview, PointsFromHabitsRecoveredAndFailedSessions) {
  TaskEvidencePacket p;
  p.task_id = "t";
  // The first row favours failures, 30 against 70, so it yields no good point but still supplies
  // the first takeaway. The third yields none either, although its gap is the widest.
  p.feature_comparisons = {
      FeatureStatRow{"全程无中途打断", 30, 70, 10, 6, "成功(顺+救)", "翻车"},
      FeatureStatRow{"4 轮内完成收口", 80, 20, 10, 6, "成功(顺+救)", "翻车"},
      FeatureStatRow{"Agent 自身零报错", 90, 10, 10, 6, "成功(顺+救)", "翻车"},
  };
  // After the label come turns, corrections and agent errors. Session s-bbbb has no sample to cite
  // and so gives no point. The third recovered and the fourth failed session give none either.
  p.sessions = {
      {"s-aaaa", "recovered", 4, 1, 0, {sample("e1", 1, "goal", "目标"), sample("e2", 2, "turning_point", "转折")}},
      {"s-bbbb", "failed", 6, 2, 1, {}},
      {"s-cccc", "failed", 7, 0, 3, {sample("e3", 3, "goal", "g"), sample("e4", 4, "error", std::string(60, 'x'))}},
      {"s-dddd", "recovered", 2, 0, 0, {sample("e5", 5, "goal", "只有目标")}},
      {"s-eeee", "recovered", 2, 0, 0, {sample("e6", 6, "recovery", "第三个不看")}},
      {"s-ffff", "failed", 1, 0, 0, {sample("e7", 7, "goal", "第三个翻车")}},
      {"s-gggg", "failed", 1, 0, 0, {sample("e8", 8, "goal", "第四个不看")}},
  };
  const auto r = build_evidence_offline_review(p, 1);
  ASSERT_EQ(r.good_points.size(), 3u);
  EXPECT_EQ(r.good_points[0].text, "「4 轮内完成收口」在成功(顺+救)会话中占 80%，翻车会话仅 20%（n=10/6）");
  EXPECT_EQ(r.good_points[1].text, "先错后对样本 #aaaa：经纠偏后完成收口（4 轮）");
  ASSERT_EQ(r.good_points[1].refs.size(), 1u);
  // The turning point is cited in preference to the goal sample that precedes it.
  EXPECT_EQ(r.good_points[1].refs[0].event_id, std::optional<std::string>("e2"));
  EXPECT_EQ(r.good_points[1].refs[0].event_seq, std::optional<int64_t>(2));
  // With no turning point to cite, the goal sample serves as the quote.
  EXPECT_EQ(r.good_points[2].refs[0].quote, "只有目标");
  ASSERT_EQ(r.bad_points.size(), 2u);
  // The error sample is preferred to the goal "g", and its 60 characters are cut to 43 plus the
  // ellipsis.
  EXPECT_EQ(r.bad_points[0].text, "翻车样本 #cccc（7 轮 / 纠偏 0 / Agent 错 3）：" + std::string(43, 'x') + "…");
  EXPECT_EQ(r.bad_points[1].text, "翻车样本 #ffff（1 轮 / 纠偏 0 / Agent 错 0）：第三个翻车");
  EXPECT_EQ(r.human_takeaways[0], "「全程无中途打断」时顺畅率 30% vs 翻车 70%");
  EXPECT_EQ(r.human_takeaways[1], "首轮写清目标文件与禁区，减少中途纠偏");
}

// Twenty hex digits are the first 80 of the 128 bits. A changed prefix length or algorithm would
// make every stored hash look like new input.
TEST(EvidenceInputHash, Fnv1a128Prefix) {
  EXPECT_EQ(evidence_input_hash(""), "6c62272e07bb014262b8");
  // FNV-1a 128 of "a" is d228cb696f1a8caf78912b704e4a8964.
  EXPECT_EQ(evidence_input_hash("a"), "d228cb696f1a8caf7891");
  EXPECT_EQ(evidence_input_hash("a").size(), 20u);
}

ct::PlaybookCard card(std::string when, std::string todo, std::string avoid, std::string dont) {
  ct::PlaybookCard c;
  c.body.when_to_use = std::move(when);
  c.body.do_this = std::move(todo);
  c.body.avoid = std::move(avoid);
  c.body.dont_use_when = std::move(dont);
  return c;
}

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, so the comparison fails instead of throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty fields are mixed in to check that they are skipped. The golden files are compared byte for
// byte, so any change to the template means updating both of them.
TEST(SkillPackage, FixtureCardsMatchGoldenFile) {
  const std::vector<ct::PlaybookCard> cards{
      card("改 \"登录页\" 样式时", "", "别一次改多个文件", "只问概念时"),
      card("Login page layout work", "先跑 npm test 看基线", "", ""),
      card("", "改完截图对比", "", "紧急回滚时"),
      card("第四张卡不看", "只改 src/login.tsx", "第四张卡不看", "第四张卡不看"),
      card("", "第五张卡不看", "", ""),
  };
  const auto p = build_skill_package_from_cards("Login Page \"v2\" · 3 个会话", "t42", std::string("/w/shop"), cards);
  // The session count after "·" is removed before the slug is made; otherwise the name would end
  // in "-3".
  EXPECT_EQ(p.skill_name, "login-page-v2");
  EXPECT_EQ(p.skill_markdown, read_file(QM_TEST_DIR "/fixtures/skill_package.golden.md"));
  EXPECT_EQ(p.ai_context_block, read_file(QM_TEST_DIR "/fixtures/skill_package_block.golden.txt"));
  EXPECT_EQ(p.token_limit, 500u);
  // The estimate must be taken from the finished markdown, not from the cards.
  EXPECT_EQ(p.token_estimate, core_store::recall::estimate_tokens(p.skill_markdown));
  EXPECT_EQ(to_json(p)["recommended_project_dir"], "/w/shop");
}

TEST(SkillPackage, DefaultsNameAndSlugFallbacks) {
  // The Chinese name leaves no slug, so the seed "t42" provides the name. With no cards, the
  // sections fall back to default lines that mention the cleaned task name.
  const auto p = build_skill_package_from_cards("登录页重构 · 3 个会话", "t42", std::nullopt, {});
  EXPECT_EQ(p.skill_name, "t42-workflow");
  EXPECT_NE(p.skill_markdown.find("- 在 `登录页重构` 中执行多步开发、调试或修改任务。\n"), std::string::npos);
  EXPECT_NE(p.skill_markdown.find("## Workflow\n1. 动手前锁定目标文件、禁区与验收命令。\n2. "), std::string::npos);
  // An absent directory means no key at all, not a null value.
  EXPECT_FALSE(to_json(p).contains("recommended_project_dir"));
  // An empty seed still leaves "workflow" as a valid fallback slug.
  EXPECT_EQ(build_skill_package_from_cards("登录", "", std::nullopt, {}).skill_name, "workflow");
  const auto long_name = build_skill_package_from_cards(std::string(40, 'a'), "x", std::nullopt, {});
  // The title is limited to 28 characters: 27 letters and the ellipsis.
  EXPECT_NE(long_name.skill_markdown.find("# " + std::string(27, 'a') + "… Workflow\n"), std::string::npos);
}

}  // namespace
