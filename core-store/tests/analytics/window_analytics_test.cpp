// Window analytics, baselines, folder traces, attention items, the session
// strip, the contrast pair and the today summary on a small events fixture
// in a fixed zone, compared as whole JSON with hand-checked goldens.
// QM_UPDATE_GOLDEN=1 rewrites the goldens (check them by hand before committing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core_store/analytics/helpers.hpp"
#include "core_store/analytics/strip.hpp"
#include "core_store/analytics/window.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/home/today.hpp"
#include "core_store/tasks/evidence.hpp"
#include "store_fixture.hpp"

namespace {

using namespace store_test;
namespace an = core_store::analytics;
using nlohmann::ordered_json;

// Sets an environment variable for one test and restores it after.
class EnvGuard {
 public:
  // `value` must not be null, as it goes straight to setenv. The old value is copied first,
  // because setenv may invalidate the pointer that getenv returned.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
    // Makes the C library pick up a changed TZ; calls for other variables do no harm.
    tzset();
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
    tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fixed zone, and a home folder that no fixture path lies under.
struct ZoneGuard {
  explicit ZoneGuard(const char* zone) : tz("TZ", zone) {}
  EnvGuard tz;
  // Keeps the home folder of the machine running the tests from shortening paths in the goldens.
  EnvGuard home{"HOME", "/nonexistent-home"};
};

// Instant of a local wall-clock time in a zone of fixed offset `offset_h`.
int64_t wall(int y, unsigned mo, unsigned d, int h, int mi, int offset_h) {
  // Hours may go negative: 00:00 at +8 becomes -8 hours, and the sum simply lands on the previous
  // UTC day. The caller must pass the offset valid at that instant, since no daylight saving rule
  // is looked up.
  return (an::days_from_civil(y, mo, d) * 86400 + (h - offset_h) * 3600 + mi * 60) * 1000;
}
// Shanghai time in 2026; the month comes last so that it can default to March.
int64_t sh(unsigned d, int h, int mi, unsigned mo = 3) { return wall(2026, mo, d, h, mi, 8); }

// Collects sessions and events in memory, to be written to a store in one batch.
struct Fixture {
  std::vector<ct::SessionRecord> sessions;
  std::vector<ct::EventCore> events;

  // The returned reference lets the caller fill in further fields. It points into the vector, so
  // use it before the next add, which may reallocate.
  ct::SessionRecord& add(const std::string& id, const std::string& agent, std::optional<std::string> dir,
                         int64_t start, int64_t end, int64_t turns, int64_t queued = 0) {
    auto s = session(id);
    s.agent_id = agent;
    s.directory = std::move(dir);
    s.started_at_ms = start;
    s.ended_at_ms = end;
    s.turn_count = turns;
    s.queued_count = queued;
    s.updated_at_ms = end;
    s.clean_goal = "目标 " + id;
    sessions.push_back(s);
    return sessions.back();
  }
  // The session must have been added before, because its record is looked up here for the agent
  // id. As with add, the reference is good only until the next ev.
  ct::EventCore& ev(const std::string& sid, int64_t ts, ct::EventKind kind, const std::string& text) {
    const auto& s = *std::find_if(sessions.begin(), sessions.end(), [&](auto& x) { return x.session_id == sid; });
    int64_t seq = 1;
    // Adds 1 for each earlier event of the same session, so numbering starts at 1 per session and
    // follows the order of the calls, not the timestamps.
    for (const auto& e : events) seq += e.session_id == sid;
    auto e = event(sid, seq, kind);
    e.agent_id = s.agent_id;
    e.ts_ms = ts;
    e.short_summary = text;
    events.push_back(e);
    return events.back();
  }
};

// The window tests end at noon on 10 March, so a seven-day window covers 4 to 10 March and leaves
// out cc0 from February. Changing any session or message here can change several goldens at once.
Fixture build_fixture() {
  using K = ct::EventKind;
  Fixture f;
  // Claude Code: a bumpy session and a smooth one in /work/app.
  auto& cc1 = f.add("cc1", "claude-code", "/work/app", sh(9, 10, 0), sh(9, 10, 40), 3, 1);
  cc1.user_interrupt_count = 1, cc1.cluster_id = "ui-design", cc1.verdict_label = "recovered";
  f.ev("cc1", sh(9, 10, 0), K::user, "请修复登录页的按钮");
  f.ev("cc1", sh(9, 10, 1), K::assistant, "好的，我来看看");
  f.ev("cc1", sh(9, 10, 2), K::tool_call, "Edit src/login.tsx").tool_name = "Edit";
  f.ev("cc1", sh(9, 10, 3), K::tool_result, "ok");
  f.ev("cc1", sh(9, 10, 15), K::user, "不对，按钮还是歪的");
  auto& q = f.ev("cc1", sh(9, 10, 16), K::user, "顺便把颜色也改一下");
  // This one queued message matches the queued count of 1 given to add; the other three user
  // messages match its turn count of 3.
  q.user_origin = "queued";
  f.ev("cc1", sh(9, 10, 20), K::system, "[Request interrupted by user]");
  f.ev("cc1", sh(9, 10, 30), K::user, "好了，谢谢");
  f.ev("cc1", sh(9, 10, 40), K::assistant, "已完成");

  f.add("cc2", "claude-code", "/work/app", sh(10, 9, 0), sh(10, 11, 45), 2).cluster_id = "ui-design";
  f.ev("cc2", sh(10, 9, 0), K::user, "给首页加一个搜索框");
  f.ev("cc2", sh(10, 9, 5), K::assistant, "完成了");
  // Comes 155 minutes after the previous reply, so the session's span is far longer than the time
  // spent in it.
  f.ev("cc2", sh(10, 11, 40), K::user, "再加一个清空按钮");
  f.ev("cc2", sh(10, 11, 45), K::assistant, "好了");

  // Claude Code without a folder.
  f.add("cc3", "claude-code", std::nullopt, sh(7, 20, 0), sh(7, 20, 10), 1);
  f.ev("cc3", sh(7, 20, 0), K::user, "查一下这个报错");
  f.ev("cc3", sh(7, 20, 5), K::assistant, "是配置问题");

  // An earlier week of Claude Code.
  f.add("cc0", "claude-code", "/work/app", sh(20, 10, 0, 2), sh(20, 10, 10, 2), 2);
  f.ev("cc0", sh(20, 10, 0, 2), K::user, "旧的任务");
  f.ev("cc0", sh(20, 10, 5, 2), K::user, "还是报错");

  // Codex with an injected message, a labelled correction and a second copy
  // of its opening message in another file.
  f.add("cx1", "codex", "/work/lib", sh(5, 14, 0), sh(5, 14, 30), 2);
  f.ev("cx1", sh(5, 14, 0), K::user, "写一个解析器");
  f.ev("cx1", sh(5, 14, 1), K::user, "<environment_context>cwd</environment_context>").user_origin = "injected";
  f.ev("cx1", sh(5, 14, 10), K::assistant, "done");
  // The message that the label inserted in `seeded` refers to. Another cx1 event placed above it
  // would shift its number and detach the label.
  f.ev("cx1", sh(5, 14, 20), K::user, "输出格式再调整一下");
  f.add("cx2", "codex", "/work/lib", sh(5, 14, 0), sh(5, 14, 5), 1);
  // Same text and same instant as the opening of cx1, so only the session tells the two apart.
  f.ev("cx2", sh(5, 14, 0), K::user, "写一个解析器");

  // Noise and automation runs.
  f.add("noise1", "codex", "/work/lib", sh(8, 9, 0), sh(8, 9, 1), 0).session_kind = "noise";
  // None of the noise and automation sessions gets events, so what the analytics say about them
  // has to come from the session records.
  auto& a1 = f.add("a1", "codex", "/tmp/qm-review-1", sh(8, 9, 0), sh(8, 9, 5), 1);
  a1.session_kind = "automated", a1.auto_kind = "exec";
  auto& a2 = f.add("a2", "claude-code", "/work/app", sh(8, 10, 0), sh(8, 10, 5), 1);
  a2.session_kind = "automated", a2.auto_kind = "cross_review";
  // Shares its UUID folder with a4 below, which spells it in capitals; uuid_dir_short_id yields
  // 3f2504e0 for both.
  auto& a3 = f.add("a3", "claude-code", "/work/app/3f2504e0-4f89-11d3-9a0c-0305e82c3301/x", sh(9, 10, 5),
                   sh(9, 10, 9), 1);
  a3.is_subagent = true, a3.session_kind = "subagent";
  auto& a4 = f.add("a4", "codex", "/work/ops/3F2504E0-4F89-11D3-9A0C-0305E82C3301", sh(9, 3, 0), sh(9, 3, 5), 1);
  a4.session_kind = "automated", a4.auto_kind = "scheduled";
  // Has no folder, so no parent can be read from a path.
  auto& a5 = f.add("a5", "codex", std::nullopt, sh(6, 3, 0), sh(6, 3, 5), 1);
  a5.session_kind = "automated", a5.auto_kind = "guardian";
  return f;
}

Store seeded(const TempDir& dir) {
  auto store = open_ok(dir.path() / "db.sqlite3");
  const auto f = build_fixture();
  auto r = store.upsert_ingest_batch({}, f.sessions, f.events, {});
  // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. A failed
  // ingest is reported and the test carries on.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  auto c = raw(dir.path() / "db.sqlite3");
  // Written after the ingest over a separate connection. The row names its message by event id, so
  // it has to follow the numbering that ev produces.
  exec(c, "INSERT INTO message_labels(event_id, session_id, label, source, created_at_ms) "
          "VALUES ('cx1@400', 'cx1', 'correction', 'llm', 1)");
  return store;
}

// The fatal assertion inside leaves only this helper, not the calling test.
void expect_golden(const ordered_json& got, const std::string& name) {
  const std::string path = std::string(QM_TEST_DIR) + "/fixtures/analytics/" + name;
  // Only the presence of the variable counts, so even QM_UPDATE_GOLDEN=0 rewrites the file and
  // skips the comparison.
  if (std::getenv("QM_UPDATE_GOLDEN")) {
    std::ofstream(path) << got.dump(2) << "\n";
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << "missing golden " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing and dumping the golden again removes differences in whitespace, while ordered_json
  // keeps the key order, so a reordered key still fails.
  EXPECT_EQ(ordered_json::parse(ss.str()).dump(2), got.dump(2)) << name;
}

// Passed in as the current time, which keeps the results independent of the clock.
const int64_t kEnd = sh(10, 12, 0);

TEST(WindowAnalytics, SevenDayWindowMatchesGolden) {
  // Comes first so that the zone is set before any day is computed and is restored only after the
  // store is gone.
  ZoneGuard zone("Asia/Shanghai");
  TempDir dir;
  auto store = seeded(dir);
  auto sessions = store.list_all_sessions(std::nullopt, true);
  ASSERT_TRUE(sessions.has_value());
  auto wa = store.compute_window_analytics(7, *sessions, {}, kEnd);
  ASSERT_TRUE(wa.has_value()) << wa.error().message();
  // Seven calendar days including today, so the window begins at midnight on the 4th and not 168
  // hours before noon on the 10th.
  EXPECT_EQ(wa->presence.start_ms, sh(4, 0, 0));
  expect_golden(an::to_json(*wa), "window_7d.json");
}

TEST(WindowAnalytics, OneDayWindowStillHasSevenBars) {
  ZoneGuard zone("Asia/Shanghai");
  TempDir dir;
  auto store = seeded(dir);
  auto sessions = store.list_all_sessions(std::nullopt, true);
  // A window of 0 days is raised to 1. The bars still reach back to 4 March, while the counts
  // cover today alone.
  auto wa = store.compute_window_analytics(0, *sessions, {}, kEnd);
  ASSERT_TRUE(wa.has_value());
  const auto& p = wa->presence;
  EXPECT_EQ(p.window_days, 1);
  ASSERT_EQ(p.daily_bars.size(), 7u);
  EXPECT_EQ(p.daily_bars.front().day, "03-04");
  EXPECT_EQ(p.daily_bars[5].day, "03-09");
  EXPECT_GT(p.daily_bars[5].you_h, 0.0);  // before the window, still drawn
  EXPECT_EQ(p.interactive_sessions, 1u);  // only cc2 wrote today
}

TEST(WindowAnalytics, DaysFollowTheLocalZoneAcrossDaylightSaving) {
  ZoneGuard zone("Europe/Berlin");
  TempDir dir;
  auto store = open_ok(dir.path() / "db.sqlite3");
  // Clocks go forward on 2026-03-29 at 02:00 (+01:00 to +02:00).
  Fixture f;
  const int64_t just_after_midnight = wall(2026, 3, 29, 0, 30, 1);
  const int64_t end = wall(2026, 3, 31, 12, 0, 2);
  f.add("b1", "codex", "/w", just_after_midnight, just_after_midnight + 60'000, 1);
  f.ev("b1", just_after_midnight, ct::EventKind::user, "hello");
  ASSERT_TRUE(store.upsert_ingest_batch({}, f.sessions, f.events, {}).has_value());
  auto wa = store.compute_window_analytics(7, f.sessions, {}, end);
  ASSERT_TRUE(wa.has_value());
  const auto& p = wa->presence;
  // The window contains a 23-hour day. Going back six times 24 hours from midnight on the 31st
  // would land at 23:00 on the 24th.
  EXPECT_EQ(p.start_ms, wall(2026, 3, 25, 0, 0, 1));
  // The offset at the end of the window, although its start lies at +01:00.
  EXPECT_EQ(p.tz, "+02:00");
  EXPECT_EQ(p.window_start_label, "03-25");
  std::vector<std::string> days;
  for (const auto& b : p.daily_bars) days.push_back(b.day);
  EXPECT_EQ(days, (std::vector<std::string>{"03-25", "03-26", "03-27", "03-28", "03-29", "03-30", "03-31"}));
  // A lone message has no gap to measure but is still credited with 0.2 hours.
  EXPECT_DOUBLE_EQ(p.daily_bars[4].you_h, 0.2);
  EXPECT_EQ(wa->session_stats.at("b1").days.begin()->first, "2026-03-29");
}

// Chile skips midnight on 2026-09-06 (00:00 -04 becomes 01:00 -03): that day
// begins at the jump, so its bar carries its own date and the evening before
// stays on the 5th even when another agent's event on the 6th came first.
TEST(WindowAnalytics, DayStartsAtTheJumpWhenMidnightIsSkipped) {
  ZoneGuard zone("America/Santiago");
  // Without zone data the C library falls back to UTC, and the checks below would fail in
  // confusing ways. This stops the test early with a usable hint.
  ASSERT_EQ(an::format_local_offset(wall(2026, 9, 7, 12, 0, -3)), "-03:00") << "tzdata missing: run scripts/bootstrap";
  TempDir dir;
  auto store = open_ok(dir.path() / "db.sqlite3");
  Fixture f;
  const int64_t sixth = wall(2026, 9, 6, 10, 0, -3);
  // 21:00 at -04 is already 01:00 UTC on the 6th, so grouping by UTC day would also put it in the
  // wrong bar.
  const int64_t fifth_evening = wall(2026, 9, 5, 21, 0, -4);
  const int64_t end = wall(2026, 9, 8, 12, 0, -3);
  f.add("cc", "claude-code", "/w", sixth, sixth + 60'000, 1);
  f.ev("cc", sixth, ct::EventKind::user, "hello");
  f.add("cx", "codex", "/w", fifth_evening, fifth_evening + 60'000, 1);
  f.ev("cx", fifth_evening, ct::EventKind::user, "evening");
  ASSERT_TRUE(store.upsert_ingest_batch({}, f.sessions, f.events, {}).has_value());
  auto wa = store.compute_window_analytics(7, f.sessions, {}, end);
  ASSERT_TRUE(wa.has_value()) << wa.error().message();
  const auto& p = wa->presence;
  std::vector<std::string> days;
  for (const auto& b : p.daily_bars) days.push_back(b.day);
  EXPECT_EQ(days, (std::vector<std::string>{"09-02", "09-03", "09-04", "09-05", "09-06", "09-07", "09-08"}));
  ASSERT_EQ(p.daily_bars.size(), 7u);
  EXPECT_DOUBLE_EQ(p.daily_bars[3].you_h, 0.2);
  EXPECT_DOUBLE_EQ(p.daily_bars[4].you_h, 0.2);
  EXPECT_EQ(wa->session_stats.at("cx").days.begin()->first, "2026-09-05");
  EXPECT_EQ(wa->session_stats.at("cc").days.begin()->first, "2026-09-06");
  EXPECT_EQ(an::local_midnight_ms({2026, 9, 6}), wall(2026, 9, 6, 1, 0, -3));
}

TEST(ContrastPair, PicksTheBumpySessionAgainstTheSmoothOneAndMatchesGolden) {
  ZoneGuard zone("Asia/Shanghai");
  TempDir dir;
  auto store = seeded(dir);
  auto sessions = store.list_all_sessions(std::nullopt, true);
  auto wa = store.compute_window_analytics(7, *sessions, {}, kEnd);
  ASSERT_TRUE(wa.has_value());
  std::vector<ct::SessionRecord> win;
  // The outer dereference opens the result and the inner one the optional record. Both are assumed
  // present, since the ids come from the window just computed.
  for (const auto& id : wa->window_session_order) win.push_back(**store.get_session(id));
  // The low thresholds 2 and 1 let this small fixture yield a pair; the call further down uses 20
  // and 8 on the same sessions and gets none.
  auto pick = store.pick_contrast_review_pair_with_thresholds(win, wa->session_stats, "登录页", 2, 1);
  ASSERT_TRUE(pick.has_value()) << pick.error().message();
  // Two separate questions: whether the query worked, and whether it found a pair. Having no pair
  // is a normal result, not an error.
  ASSERT_TRUE(pick->has_value());
  EXPECT_EQ((*pick)->bad.session_id, "cc1");
  EXPECT_EQ((*pick)->good.session_id, "cc2");
  const auto items = store.build_first3_items(*pick, wa->presence.start_ms, wa->baseline.agent_cards,
                                              wa->baseline.findings, {});
  ordered_json j{{"review", an::to_json(**pick)}, {"first3", ordered_json::array()}};
  for (const auto& i : items) j["first3"].push_back(an::to_json(i));
  expect_golden(j, "contrast.json");

  // A pair whose smooth side has more friction and a higher rate is refused.
  auto none = store.pick_contrast_review_pair_with_thresholds(win, wa->session_stats, "", 20, 8);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // An unknown session id likewise gives an empty result without an error.
  auto missing = store.build_contrast_review_for_ids("cc1", "nope", "");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(TodaySummary, MatchesGolden) {
  ZoneGuard zone("Asia/Shanghai");
  TempDir dir;
  auto store = seeded(dir);
  // Capital letters here and a cap that is not a number below: the golden fixes how the summary
  // reads such settings.
  ASSERT_TRUE(store.set_meta("overview_ai_auto", "TRUE").has_value());
  ASSERT_TRUE(store.set_meta("overview_ai_daily_cap", "lots").has_value());
  auto t = store.today_summary(7, kEnd);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  expect_golden(core_store::home::today::to_json(*t), "today_7d.json");
}

TEST(TodaySummary, EmptyStoreAndDefaultWindow) {
  ZoneGuard zone("Asia/Shanghai");
  TempDir dir;
  auto store = open_ok(dir.path() / "db.sqlite3");
  // Here 0 selects the default of 30 days, unlike compute_window_analytics, which turns 0 into 1.
  auto t = store.today_summary(0, kEnd);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->window_days, 30);
  // The known agents are listed even when the store holds no sessions, with their `detected` field
  // telling them apart.
  ASSERT_EQ(t->detected_agents.size(), 7u);
  EXPECT_EQ(t->detected_agents[0].agent_id, "claude-code");
  EXPECT_EQ(t->detected_agents[6].agent_id, "workbuddy");
  EXPECT_FALSE(t->detected_agents[3].detected);
  EXPECT_TRUE(t->focus_areas.empty());
  EXPECT_EQ(t->refresh.numbers_at_ms, kEnd);  // data-through falls back to the window end
  // No messages at all must give 0 and not a division by zero.
  EXPECT_EQ(t->presence.notes.label_coverage_pct, 0);
  // The cap used when no setting has been stored.
  EXPECT_EQ(t->ai.daily_cap, 8);
}

}  // namespace
