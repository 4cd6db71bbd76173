// The pure pieces of the window analytics and the baseline and attention
// rules that work on counted buckets: metric values, baseline flags and
// bands, the automation finding and the order of attention items.
#include <gtest/gtest.h>

#include "core_store/analytics/window.hpp"
#include "core_store/tasks/evidence.hpp"
#include "store_fixture.hpp"

namespace {

using namespace store_test;
namespace an = core_store::analytics;

// Arguments follow the order typed, queued, corrections, interrupts; the defaults give one
// session, none of them long, and no labelled messages.
an::WeekBucket bucket(int64_t typed, int64_t queued, int64_t corr, int64_t intr, uint64_t sessions = 1,
                      uint64_t long_sessions = 0, int64_t labelled = 0) {
  an::WeekBucket b;
  b.typed = typed, b.queued = queued, b.corr = corr, b.intr = intr, b.sessions = sessions;
  b.long_sessions = long_sessions, b.labelled = labelled;
  return b;
}

// Rates divide by typed plus queued messages: 4 interrupts in 30 messages give 1.33 per ten, and 1
// queued in 7 gives 14 %. The long share divides by sessions instead. A zero divisor, an unknown
// key or an agent without that metric gives no value, which is kept apart from a value of 0.
TEST(WeekMetricValue, FollowsTheMetricTable) {
  struct Case {
    an::WeekBucket b;
    const char* agent;
    const char* key;
    std::optional<double> want;
  };
  const Case cases[] = {
      {bucket(26, 4, 0, 4), "claude-code", "intr10", 1.33},
      {bucket(26, 4, 0, 4), "cursor", "intr10", std::nullopt},
      {bucket(26, 4, 0, 4), "antigravity", "intr10", std::nullopt},
      {bucket(26, 4, 0, 4), "codex", "queued_pct", std::nullopt},
      {bucket(6, 1, 0, 0), "claude-code", "queued_pct", 14.0},
      {bucket(1, 0, 0, 0, 8, 3), "codex", "long_pct", 38.0},  // 37.5 rounds away from zero
      {bucket(0, 0, 0, 0, 0, 0), "codex", "long_pct", std::nullopt},
      {bucket(0, 0, 0, 0), "codex", "corr10", std::nullopt},
      {bucket(7, 0, 1, 0), "codex", "corr10", 1.43},
      {bucket(7, 0, 1, 0), "codex", "other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.key);
    // Exact comparison of doubles works because the function returns rounded values; an unrounded
    // 1.3333 would fail here.
    EXPECT_EQ(an::week_metric_value(c.b, c.agent, c.key), c.want);
  }
  // 49 and 50 messages. Both shares would round to 18, so the single sample shows that the week
  // below 50 messages is left out. Codex has no queued metric and so gets no samples, however
  // large the week.
  const an::WeekBucket weeks[] = {bucket(40, 9, 0, 0), bucket(41, 9, 0, 0)};
  EXPECT_EQ(an::queued_share_samples(weeks, weeks + 2), (std::vector<double>{18.0}));
  EXPECT_EQ(an::baseline_samples(weeks, weeks + 2, "codex", "queued_pct"), std::vector<double>{});
}

TEST(LengthGroupRows, RatesPerTenMessages) {
  // The rate is the third number over the second, times ten: 5 / 12 gives 4.17. The first tally
  // has 2 over 0 and must yield 0.0, not infinity.
  const auto rows = an::length_group_rows({an::LengthTally{3, 0, 2, 0}, an::LengthTally{4, 12, 5, 0},
                                           an::LengthTally{1, 30, 0, 0}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "2–5 句");
  EXPECT_EQ(rows[0].friction_per_10, 0.0);
  EXPECT_EQ(rows[1].friction_per_10, 4.17);
  EXPECT_EQ(rows[2].label, "21 句以上");
}

TEST(AutoRunsFinding, NeedsFiveRunsAndNamesTheKinds) {
  an::AutoBreakdown a;
  a.total = 4, a.cross_review = 4;
  EXPECT_FALSE(an::build_auto_runs_finding(a, 7));
  // Four runs have a known parent session, but the text must name the 3 that share one, not the
  // total of 4.
  a.total = 5, a.cross_review = 3, a.scheduled = 2, a.derived_by = {{"3f2504e0", 3}, {"aaaaaaaa", 1}};
  auto f = an::build_auto_runs_finding(a, 7);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->detector, "auto_runs");
  EXPECT_EQ(f->title, "这周 AI 还自己跑了 5 次");
  EXPECT_EQ(f->body, "交叉审查 3、定时指令 2。其中 3 次是同一个会话调起的。不算进你的时间。");
  // A session that started a single run is not worth a sentence, so that part of the body
  // disappears.
  a.derived_by = {{"3f2504e0", 1}};
  f = an::build_auto_runs_finding(a, 30);
  EXPECT_EQ(f->title, "近 30 天 AI 还自己跑了 5 次");
  EXPECT_EQ(f->body, "交叉审查 3、定时指令 2。不算进你的时间。");
}

class Baselines : public ::testing::Test {
 protected:
  // Must stay above `store`: members are destroyed in reverse order, so the database is closed
  // before its folder object goes away.
  TempDir dir;
  Store store = open_ok(dir.path() / "db.sqlite3");

  // Leaves the other inputs empty, so the cards and findings depend on the buckets alone.
  an::BaselineCheckup run(const std::unordered_map<std::string, an::WeekBuckets>& b) {
    return store.build_baseline_checkup(b, {}, {}, {}, {});
  }
  // The key must be among the card's vitals, since the search result is dereferenced directly. The
  // reference points into the card, which has to outlive it.
  static const an::VitalMetricRow& row(const an::AgentBaselineCard& c, std::string_view key) {
    return *std::find_if(c.vitals.begin(), c.vitals.end(), [&](const auto& r) { return r.key == key; });
  }
};

TEST_F(Baselines, FlagsAgainstTheEarlierWeeks) {
  // Claude Code: 100 labelled messages a week, 10 queued in the earlier
  // weeks (10 %); this week's queued share decides the flag.
  struct Case {
    int64_t queued_now;
    const char* flag;
  };
  // Band 10–12 %: 13.8 ≤ 12 × 1.15 is only slightly high, 14 is high.
  const Case cases[] = {{12, "normal"}, {13, "slightly_high"}, {14, "high"}, {9, "slightly_low"}, {8, "low"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued_now);
    // Index 4 is the current week and the lower ones are earlier weeks. Weeks 2 and 3 stay zeroed
    // and must count as missing; read as 0 %, they would drag the band down from 10–12 %.
    an::WeekBuckets b{};
    b[0] = bucket(90, 10, 0, 0, 5, 0, 100);
    b[1] = bucket(88, 12, 0, 0, 5, 0, 100);
    // The total stays at 100 messages, so the queued count is also the percentage.
    b[4] = bucket(100 - c.queued_now, c.queued_now, 0, 0, 5, 0, 100);
    const auto out = run({{"claude-code", b}});
    ASSERT_EQ(out.agent_cards.size(), 1u);
    const auto& r = row(out.agent_cards[0], "queued_pct");
    EXPECT_EQ(r.flag, c.flag);
    EXPECT_EQ(r.band_text, "平时 10–12%");
    // Only a plain "high" raises a finding; slight deviations and low values show up as flags
    // alone. The string_view makes this compare text and not pointers.
    EXPECT_EQ(out.findings.size(), std::string_view(c.flag) == "high" ? 1u : 0u);
  }
}

TEST_F(Baselines, SmallSamplesMissingBaselinesAndAgentsWithoutAMetric) {
  an::WeekBuckets cc{};
  cc[4] = bucket(30, 0, 3, 2, 4);  // under 50 messages
  an::WeekBuckets cx{};
  cx[0] = bucket(60, 0, 6, 0, 3, 0, 60);  // a single earlier week
  cx[4] = bucket(60, 0, 6, 0, 3, 0, 60);
  an::WeekBuckets ag{};
  ag[4] = bucket(10, 0, 0, 1, 1);
  an::WeekBuckets old{};
  old[2] = bucket(100, 0, 0, 0, 9);  // no sessions this week: no card
  // The map has no order of its own, so the cards must be put in order. The expected one is
  // neither alphabetical nor by session count (4, 1, 3).
  const auto out = run({{"codex", cx}, {"antigravity", ag}, {"claude-code", cc}, {"grok", old}});
  ASSERT_EQ(out.agent_cards.size(), 3u);
  EXPECT_EQ(out.agent_cards[0].agent_id, "claude-code");
  EXPECT_EQ(out.agent_cards[1].agent_id, "antigravity");
  EXPECT_EQ(out.agent_cards[2].agent_id, "codex");
  EXPECT_FALSE(out.agent_cards[0].sample_sufficient);
  EXPECT_EQ(row(out.agent_cards[0], "corr10").flag, "low_sample");
  // Ten messages are also too few, but a metric the agent never records is reported as such before
  // sample size is considered.
  EXPECT_EQ(row(out.agent_cards[1], "intr10").flag, "not_recorded");
  EXPECT_EQ(row(out.agent_cards[2], "queued_pct").flag, "not_recorded");
  // 60 messages are enough for this week, yet one earlier week does not make a baseline.
  EXPECT_EQ(row(out.agent_cards[2], "corr10").flag, "no_baseline");
  EXPECT_EQ(row(out.agent_cards[2], "corr10").source, "label");
  EXPECT_TRUE(out.agent_cards[2].sample_sufficient);
}

TEST_F(Baselines, AttentionItemsPutWorseFirstAndWordTheQueuedShareOnce) {
  an::WeekBuckets cc{};
  cc[0] = bucket(90, 10, 0, 0, 10, 1, 100);
  cc[1] = bucket(90, 10, 0, 0, 10, 1, 100);
  cc[4] = bucket(70, 30, 0, 0, 10, 5, 100);  // queued 30 % (high), long 50 % (high, neutral)
  auto out = run({{"claude-code", cc}});
  an::AutoBreakdown autos;
  autos.total = 6, autos.other = 6;
  // Dereferencing is fine with 6 runs; below 5 the builder returns nothing.
  out.findings.push_back(*an::build_auto_runs_finding(autos, 7));
  // A high queued share produces both a vital and a finding, yet it may take up only one item
  // here. The neutral long-session share comes after it although its 50 % is the larger number.
  const auto items = store.build_first3_items(std::nullopt, 0, out.agent_cards, out.findings, {});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, "vital");
  EXPECT_EQ(items[0].title, "你在 Claude Code 里 30% 的话，是它干活时插进去的");
  EXPECT_EQ(items[0].detail, "平时 10–10%。本周你在 Claude Code 说了 100 句，30 句是插话。");
  EXPECT_EQ(items[1].title, "Claude Code 的长会话占比高于常态");
  EXPECT_EQ(items[1].detail, "本周 50%，平时 10–10%。");
  EXPECT_EQ(items[2].kind, "finding");
  EXPECT_EQ(items[2].title, "这周 AI 还自己跑了 6 次");
  EXPECT_TRUE(store.build_first3_items(std::nullopt, 0, {}, {}, {}).empty());
}

}  // namespace
