// Task groups in a time window: folder rows and AI card rows on a fixture
// database, checked against numbers worked out by hand.
#include <gtest/gtest.h>

#include "core_store/tasks/ai_cards.hpp"
#include "core_store/tasks/groups.hpp"
#include "core_store/tasks/report.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

using core_store::tasks::TaskGroupSummary;
using core_store::tasks::wilson_interval_pct;

// Expected bounds are the 95% Wilson score interval in whole percents. For 0 of 3 the upper bound
// is 3.84 / (3 + 3.84) = 0.561, so 56; for 1 of 1 the lower bound is 1 / (1 + 3.84) = 0.207, so
// 21. The interval stays wide at 0% and 100%, where a tiny sample would otherwise look certain.
TEST(WilsonInterval, HandCheckedCases) {
  struct Case {
    uint64_t s, n;
    uint8_t low, high;
  } cases[] = {{1, 1, 21, 100}, {3, 4, 30, 95}, {7, 10, 40, 89}, {0, 3, 0, 56}};
  for (const auto& c : cases) {
    EXPECT_EQ(wilson_interval_pct(c.s, c.n), std::make_pair(c.low, c.high)) << c.s << "/" << c.n;
  }
}

// 64-bit on purpose: the 45-day age used below is 3,888,000,000 ms, past the range of a signed
// 32-bit int.
constexpr int64_t kDay = 86'400'000;

// GoogleTest builds a new object of this class for each test, so SetUp fills the store again and
// the SQL updates or saved cards of one test do not carry over to the next.
class TaskGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int64_t now = ct::now_ms();
    // Ages are counted back from a single `now`, so each session keeps its place in the 30-day
    // window whenever the test runs. A zero start gives a span of decades, far too long to pass as
    // active time; sessions that need a real span set their start afterwards, from their own end.
    const auto at = [&](std::string id, std::optional<std::string> dir, double days_ago, std::string label) {
      auto s = session(id);
      s.directory = std::move(dir);
      s.source_path = "/logs/" + id + ".jsonl";
      s.ended_at_ms = now - static_cast<int64_t>(days_ago * kDay);
      s.started_at_ms = 0;
      s.verdict_label = std::move(label);
      s.clean_goal = "";
      return s;
    };
    auto s1 = at("s1", "/w/shop", 1, "smooth");
    s1.turn_count = 2;
    s1.active_duration_secs = 100;
    s1.real_output_tokens = 50;
    s1.real_input_tokens = 10;
    s1.token_source = "usage";
    s1.triage_bucket = ct::TriageBucket::high_value;
    s1.clean_goal = "修复商店页面的结账按钮";
    auto s2 = at("s2", "/w/shop", 2, "recovered");
    s2.agent_id = "claude-code";
    // Zero turns with two queued messages exercises the turns sample: the zero is raised to one
    // before the queued messages are added, giving 3.
    s2.turn_count = 0;
    s2.queued_count = 2;
    // No active duration is set on this session, so its 30-minute span stands in for it as a
    // sample of 1800 seconds.
    s2.started_at_ms = s2.ended_at_ms - 30 * 60'000;
    s2.real_cache_tokens = 7;
    s2.token_source = "estimated";
    s2.user_correction_count = 2;
    s2.error_count = 1;
    // The trailing slash must not open a second row: this session is expected under dir:/w/shop
    // with the others.
    auto s3 = at("s3", "/w/shop/", 3, "failed");
    s3.turn_count = 8;
    s3.started_at_ms = s3.ended_at_ms - 5 * 3'600'000;
    s3.agent_error_count = 3;
    auto s4 = at("s4", "/w/shop", 4, "smooth");
    s4.active_duration_secs = 20;
    s4.clean_goal = "短";
    auto x1 = at("x1", "/w/shop", 5, "smooth");
    // This session lies inside the window but is not interactive, so it goes to the excluded count
    // and stays out of the other totals.
    x1.session_kind = "automated";
    // The three sessions 40 to 42 days old fall in the 30 days before the window. They give the
    // previous success rate, 1 of 3 or 33%, and add nothing to the current counts.
    auto p1 = at("p1", "/w/shop", 40, "failed");
    auto p2 = at("p2", "/w/shop", 41, "failed");
    auto p3 = at("p3", "/w/shop", 42, "smooth");
    auto old = at("o1", "/w/old", 45, "smooth");
    // Without a directory there is no folder to group by, so this session lands in a row keyed by
    // its role, role:general.
    auto r1 = at("r1", std::nullopt, 2, "ongoing");
    r1.clean_goal = "随便问问这个命令怎么用";
    std::vector<ct::SessionRecord> all{s1, s2, s3, s4, x1, p1, p2, p3, old, r1};
    // Five sessions, 6 to 10 days old, make this folder the largest in the window, ahead of the
    // shop's four.
    for (int i = 0; i < 5; ++i) {
      auto b = at("b" + std::to_string(i), "/w/big", 6 + i, "");
      b.cluster_id = "debug-ops";
      all.push_back(b);
    }
    std::vector<ct::EventCore> events;
    auto done = event("s1", 1, ct::EventKind::assistant);
    done.short_summary = "已完成结账按钮修复并通过测试";
    auto write = event("s2", 1, ct::EventKind::tool_call);
    write.tool_name = "Write";
    write.short_summary = "Write src/cart.ts";
    events = {done, write};
    auto r = store.upsert_ingest_batch({}, all, events, {});
    ASSERT_TRUE(r) << r.error().message();
  }

  // Returns a pointer into `rows`, valid while that vector is alive and unchanged. ADD_FAILURE
  // records the missing row without ending the test, so the caller still receives null.
  const TaskGroupSummary* row(const std::vector<TaskGroupSummary>& rows, const std::string& id) {
    for (const auto& r : rows) {
      if (r.task_id == id) return &r;
    }
    ADD_FAILURE() << "no row " << id;
    return nullptr;
  }

  // Declaration order matters: the path is built from the directory and the store opens that path.
  // Destruction runs in reverse, so the store is gone before its directory object.
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);
};

TEST_F(TaskGroupsTest, FolderRowsOfAThirtyDayWindow) {
  auto rows = store.list_task_groups_windowed(std::nullopt, 30, 0);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);  // /w/old was seen only in the previous window
  // Rows come with the most interactive sessions first: 5, then 4, then 1.
  EXPECT_EQ((*rows)[0].task_id, "dir:/w/big");
  EXPECT_EQ((*rows)[1].task_id, "dir:/w/shop");
  EXPECT_EQ((*rows)[2].task_id, "role:general");

  const auto& shop = (*rows)[1];
  EXPECT_EQ(shop.task_name, "shop");
  EXPECT_EQ(shop.folder_path, std::optional<std::string>("/w/shop"));
  EXPECT_FALSE(shop.is_folderless);
  EXPECT_EQ(shop.interactive_count, 4u);
  EXPECT_EQ(shop.subtask_count, 4u);
  EXPECT_EQ(shop.excluded_non_interactive_count, 1u);
  EXPECT_EQ(shop.high_value_subtasks, 1u);
  EXPECT_EQ(shop.smooth_count, 2u);
  EXPECT_EQ(shop.recovered_count, 1u);
  EXPECT_EQ(shop.failed_count, 1u);
  EXPECT_EQ(shop.judged_count, 4u);
  // Recovered sessions count as successes: (2 smooth + 1 recovered) / 4 judged = 75%. The bounds
  // that follow are those of 3 of 4 in the interval test.
  EXPECT_EQ(shop.success_rate_pct, std::optional<uint8_t>(75));
  EXPECT_EQ(shop.success_ci_low_pct, std::optional<uint8_t>(30));
  EXPECT_EQ(shop.success_ci_high_pct, std::optional<uint8_t>(95));
  EXPECT_EQ(shop.prev_window_delta_pct, std::optional<int16_t>(75 - 33));
  // Turns samples 2, 3 (0 turns + 2 queued), 8, 1.
  EXPECT_DOUBLE_EQ(shop.turns_median, 3.0);
  // Sorted, the samples are 1, 2, 3, 8. The median is the upper of the two middle values, 3, not
  // their mean 2.5, and the 90th percentile is the largest sample.
  EXPECT_DOUBLE_EQ(shop.turns_p90, 8.0);
  // The total adds the stored turns, 2 + 0 + 8 + 1, so the zero that counts as one in the samples
  // stays zero here.
  EXPECT_EQ(shop.total_turns, 11);
  EXPECT_EQ(shop.total_queued, 2);
  // Active samples 100, 1800 (a 30-minute span), 20; the 5-hour span gives none.
  EXPECT_EQ(shop.active_secs_median, 100);
  EXPECT_EQ(shop.active_secs_p90, 1800);
  EXPECT_EQ(shop.active_secs_total, 1920);
  // One session has output tokens, and the median equals its value: sessions without any do not
  // pull it down as zeros.
  EXPECT_EQ(shop.output_tokens_median, 50u);
  EXPECT_EQ(shop.output_tokens_total, 50u);
  EXPECT_EQ(shop.cache_tokens_total, 7u);
  // One session says "usage" and another "estimated", so the row cannot claim either source alone.
  EXPECT_EQ(shop.token_source, "mixed");
  EXPECT_EQ(shop.total_errors, 1);
  EXPECT_EQ(shop.total_agent_errors, 3);
  EXPECT_EQ(shop.total_corrections, 2);
  EXPECT_EQ(shop.agent_mix, (std::vector<std::pair<std::string, uint64_t>>{{"codex", 3}, {"claude-code", 1}}));
  EXPECT_EQ(shop.task_summary, "修复商店页面的结账按钮");
  EXPECT_EQ(shop.latest_deliverable, "已完成结账按钮修复并通过测试");
  // Taken from the Write tool call, with the folder part of src/cart.ts dropped.
  EXPECT_EQ(shop.key_artifacts, (std::vector<std::string>{"cart.ts"}));
  EXPECT_EQ(shop.role_id, "general");
  EXPECT_EQ(shop.role_title, "综合探索与杂项");
  EXPECT_FALSE(shop.is_ai_card);

  const auto& general = (*rows)[2];
  EXPECT_TRUE(general.is_folderless);
  EXPECT_EQ(general.task_name, "综合探索与杂项 · 无项目目录");
  EXPECT_EQ(general.folder_path, std::nullopt);
  EXPECT_EQ(general.judged_count, 0u);
  EXPECT_EQ(general.success_rate_pct, std::nullopt);
  EXPECT_EQ(general.success_ci_low_pct, std::nullopt);
  EXPECT_EQ(general.prev_window_delta_pct, std::nullopt);
  EXPECT_EQ(general.task_summary, "随便问问这个命令怎么用");
  EXPECT_EQ(general.latest_deliverable, "点开下方会话查看具体产出与修改记录");
  EXPECT_EQ(general.token_source, "none");

  const auto& big = (*rows)[0];
  EXPECT_EQ(big.role_id, "debug-ops");
  EXPECT_EQ(big.role_title, "工程构建与排错");
  EXPECT_EQ(big.task_summary, "围绕「big」的多轮协作记录");
  const auto j = core_store::tasks::to_json(big);
  // Checks that the JSON object keeps insertion order. With sorted keys, agent_mix would come
  // before task_id.
  EXPECT_EQ(j.begin().key(), "task_id");
  EXPECT_FALSE(j.contains("success_rate_pct"));  // nothing judged: left out
  EXPECT_EQ(j["agent_mix"].dump(), R"([["codex",5]])");
}

TEST_F(TaskGroupsTest, AllTimeRoleFilterAndLimit) {
  // A window of 0 days means all time, and a limit of 0 means no cut. The shop then has s1 to s4
  // plus p1 to p3, seven sessions, and there is no earlier window to compare with.
  auto all = store.list_task_groups_windowed(std::nullopt, 0, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  const auto* shop = row(*all, "dir:/w/shop");
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->interactive_count, 7u);
  EXPECT_EQ(shop->prev_window_delta_pct, std::nullopt);
  EXPECT_EQ(shop->window_days, 0);
  EXPECT_EQ((*all)[0].task_id, "dir:/w/shop");  // 7 sessions now beat big's 5

  auto ops = store.list_task_groups_windowed(std::string_view("debug-ops"), 30, 0);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].task_id, "dir:/w/big");
  // The same 30-day window holds three rows, so the limit of 2 is what shortens the list.
  EXPECT_EQ(store.list_task_groups_windowed(std::string_view(""), 30, 2)->size(), 2u);
}

TEST_F(TaskGroupsTest, DeltaNeedsThreeJudgedOnBothSides) {
  // A second connection edits the verdicts directly, so the calls below also show that rows are
  // computed from the current table on every request.
  auto c = raw(file);
  exec(c, "UPDATE sessions SET verdict_label = 'ongoing' WHERE session_id IN ('s1', 's2')");
  auto rows = store.list_task_groups_windowed(std::nullopt, 30, 0);
  ASSERT_TRUE(rows);
  // With s1 and s2 ongoing, s3 and s4 are the two judged sessions left, one short of the three
  // needed for a delta.
  EXPECT_EQ(row(*rows, "dir:/w/shop")->judged_count, 2u);
  EXPECT_EQ(row(*rows, "dir:/w/shop")->prev_window_delta_pct, std::nullopt);
  exec(c, "UPDATE sessions SET verdict_label = 'smooth' WHERE session_id IN ('s1', 's2')");
  // Now the current side has four judged sessions, but the previous one drops to p1 and p2, which
  // must suppress the delta just the same.
  exec(c, "UPDATE sessions SET verdict_label = 'ongoing' WHERE session_id = 'p3'");
  rows = store.list_task_groups_windowed(std::nullopt, 30, 0);
  EXPECT_EQ(row(*rows, "dir:/w/shop")->prev_window_delta_pct, std::nullopt);
  exec(c, "UPDATE sessions SET verdict_label = 'failed' WHERE session_id IN ('s1', 's2', 's4')");
  exec(c, "UPDATE sessions SET verdict_label = 'failed' WHERE session_id = 'p3'");
  rows = store.list_task_groups_windowed(std::nullopt, 30, 0);
  const auto* shop = row(*rows, "dir:/w/shop");
  EXPECT_EQ(shop->success_rate_pct, std::optional<uint8_t>(0));
  EXPECT_EQ(shop->success_ci_high_pct, std::optional<uint8_t>(49));  // 0 of 4
  // Both sides have enough verdicts and both rates are 0%, so the delta is a real 0. It must stay
  // distinct from an absent value.
  EXPECT_EQ(shop->prev_window_delta_pct, std::optional<int16_t>(0));
}

TEST_F(TaskGroupsTest, AiCardRowsCountAllTheirSessions) {
  EXPECT_TRUE(store.list_ai_task_groups_windowed(std::nullopt, 30, 0)->empty());
  core_store::tasks::AiTaskCardRecord a;
  a.card_id = "ai-card:shop";
  a.title = "结账修复";
  a.summary = "  ";
  a.role_id = "ui-design";
  a.status = "active";
  // Of these five ids three count: "gone" has no session and x1 is automated. Unlike in a folder
  // row, x1 is not reported as excluded either.
  a.session_ids = {"s1", "s3", "p1", "gone", "x1"};
  a.source_folders = {"/w/shop"};
  a.latest_deliverable = "结账按钮可以用了";
  a.provider = "claude";
  auto b = a;
  b.card_id = "ai-card:auto";
  // A card whose one session is automated has nothing to count, so it yields no row; two rows come
  // from three cards.
  b.session_ids = {"x1"};
  auto c = a;
  c.card_id = "ai-card:ops";
  c.role_id = "debug-ops";
  c.session_ids = {"b0"};
  std::vector<core_store::tasks::AiTaskCardRecord> cards{a, b, c};
  ASSERT_TRUE(store.save_ai_task_cards(cards));

  auto rows = store.list_ai_task_groups_windowed(std::nullopt, 30, 0);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r.task_id, "ai-card:shop");
  EXPECT_EQ(r.task_name, "结账修复");
  EXPECT_EQ(r.interactive_count, 3u);  // p1 ended long before the window and still counts
  EXPECT_EQ(r.excluded_non_interactive_count, 0u);
  EXPECT_EQ(r.folder_path, std::optional<std::string>("/w/shop"));
  EXPECT_EQ(r.task_summary, "修复商店页面的结账按钮");  // a blank card summary is not used
  EXPECT_EQ(r.latest_deliverable, "结账按钮可以用了");
  EXPECT_EQ(r.role_id, "ui-design");
  EXPECT_EQ(r.role_title, "界面与体验设计");
  // s1 is smooth while s3 and p1 failed: 1 of 3, rounded to 33.
  EXPECT_EQ(r.success_rate_pct, std::optional<uint8_t>(33));
  EXPECT_EQ(r.prev_window_delta_pct, std::nullopt);
  EXPECT_TRUE(r.is_ai_card);
  EXPECT_FALSE(r.is_folderless);
  EXPECT_EQ(r.card_status, "active");
  EXPECT_EQ(r.card_provider, "claude");
  EXPECT_EQ(r.source_folders, (std::vector<std::string>{"/w/shop"}));
  EXPECT_EQ((*rows)[1].task_id, "ai-card:ops");

  auto ops = store.list_ai_task_groups_windowed(std::string_view("debug-ops"), 30, 0);
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].task_id, "ai-card:ops");
  EXPECT_EQ(store.list_ai_task_groups_windowed(std::nullopt, 30, 1)->size(), 1u);
}

// A session named twice by its card counts once, as in the task's report.
TEST_F(TaskGroupsTest, AiCardCountsARepeatedSessionOnce) {
  core_store::tasks::AiTaskCardRecord a;
  a.card_id = "ai-card:twice";
  a.title = "结账修复";
  a.status = "active";
  a.session_ids = {"s1", "s1", "s3"};  // smooth, smooth again, failed
  std::vector<core_store::tasks::AiTaskCardRecord> cards{a};
  ASSERT_TRUE(store.save_ai_task_cards(cards));

  auto rows = store.list_ai_task_groups_windowed(std::nullopt, 30, 0);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  // Counting the repeat would give 3 sessions and 2 of 3, or 67%. Counted once, it is 2 sessions
  // and 50%.
  EXPECT_EQ((*rows)[0].interactive_count, 2u);
  EXPECT_EQ((*rows)[0].success_rate_pct, std::optional<uint8_t>(50));

  auto report = store.task_report("ai-card:twice", 30);
  // Two checks in one: the call succeeded, and it found a report. The comparisons below keep the
  // list and the report in agreement on the same card.
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((**report).summary.interactive_count, (*rows)[0].interactive_count);
  EXPECT_EQ((**report).summary.success_rate_pct, (*rows)[0].success_rate_pct);
}

}  // namespace
}  // namespace store_test
