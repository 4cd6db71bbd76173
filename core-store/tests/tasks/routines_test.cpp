/*
 * Checks the small rules behind task reviews and the field guide, most of them without a database:
 * day distance, card matching, event samples, session features and noisy quotes. The last two
 * tests open a store in a temporary folder, write rows through its own connection and read them
 * back through the query functions. Their rows are placed on both sides of a query's conditions,
 * so a loosened filter changes a count or picks another row. Expected values therefore depend on
 * the exact rows inserted, and adding one can shift several checks.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "core_model/testing/scoped_tz.hpp"
#include "core_model/unicode.hpp"

#include "core_store/fieldguide/routines.hpp"
#include "core_store/tasks/quote_rules.hpp"
#include "core_store/tasks/routines.hpp"
#include "raw_rows.hpp"

namespace store_test {
namespace {

namespace tk = core_store::tasks;
namespace tks = core_store::tasks::store;
namespace fg = core_store::fieldguide;
namespace tt = core_store::tasks::text;

using ScopedZone = core_model::testing::ScopedTz;

// The result is the reference date minus the local date, so 7 March gives 3 and 11 March gives -1.
// The reference day has just 23 hours in New York, so dividing elapsed time by 24 hours would be
// unreliable; 23:59 the evening before must already count as a full day.
TEST(LocalDayOffset, CountsCalendarDays) {
  ScopedZone zone("America/New_York");
  const core_store::analytics::CalendarDay ref{2024, 3, 10};  // the day the clocks go forward
  const auto local = [](int d, int h, int m) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = m;
    // A negative value lets mktime work out whether summer time applies, which differs between the
    // dates used here.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) * 1000;
  };
  EXPECT_EQ(tks::local_day_offset(ref, local(7, 12, 0)), 3);
  EXPECT_EQ(tks::local_day_offset(ref, local(10, 23, 30)), 0);
  EXPECT_EQ(tks::local_day_offset(ref, local(11, 0, 5)), -1);
  EXPECT_EQ(tks::local_day_offset(ref, local(9, 23, 59)), 1);
  // A time too large to turn into a calendar date gives no value instead of a wrong number.
  EXPECT_FALSE(tks::local_day_offset(ref, INT64_MAX).has_value());
}

tk::AiTaskCardRecord card(std::string id, std::vector<std::string> sessions) {
  tk::AiTaskCardRecord c;
  c.card_id = std::move(id);
  c.session_ids = std::move(sessions);
  return c;
}

// For s1, s2 and s3 the cards score 1, 3, 3 and 2; "zz" adds nothing, and c beats b because it
// comes later. With no keys all score 0, so the last card, d, is returned with a count of 0: the
// caller must look at the count before using the id.
TEST(AiCardMatching, BestCardCountsRepeatsAndLaterWinsTies) {
  const std::vector<tk::AiTaskCardRecord> cards{card("a", {"s1"}), card("b", {"s1", "s2", "s3"}),
                                                card("c", {"s3", "s2", "s1", "zz"}), card("d", {"s1", "s2"})};
  EXPECT_EQ(tks::best_matching_ai_card(cards, {"s1", "s2", "s3"}), (std::pair<std::string, std::size_t>{"c", 3}));
  EXPECT_EQ(tks::best_matching_ai_card(cards, {}), (std::pair<std::string, std::size_t>{"d", 0}));
  const std::vector<tk::AiTaskCardRecord> twice{card("x", {"s1", "s1"}), card("y", {})};
  // The count runs over the card's own list, so a session listed twice counts twice, whereas
  // card_session_ids removes repeats.
  EXPECT_EQ(tks::best_matching_ai_card(twice, {"s1"}), (std::pair<std::string, std::size_t>{"x", 2}));
  EXPECT_EQ(tks::card_session_ids(card("x", {"s1", "s1", "s2"})), (tks::SessionKeySet{"s1", "s2"}));
}

// The taken set is shared between calls and keyed by event id, so the first role given to an event
// stays. An event is marked as taken even when its text is blank, which is why the order of the
// calls matters.
TEST(TurningEventSamples, OncePerEventRedactedAndClamped) {
  tks::SessionKeySet taken;
  std::vector<tk::EvidenceEventSample> samples;
  ct::EventCore e;
  e.event_id = "e1";
  e.seq = 4;
  e.kind = ct::EventKind::tool_call;
  e.tool_name = "Bash";
  e.short_summary = "mail bob@example.com now";
  tks::push_turning_event_sample(taken, samples, e, "goal");
  tks::push_turning_event_sample(taken, samples, e, "turning_point");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].role_hint, "goal");
  EXPECT_EQ(samples[0].kind, "tool_call");
  EXPECT_EQ(samples[0].text, "mail <EMAIL> now");
  EXPECT_EQ(samples[0].event_seq, 4);

  ct::EventCore blank;
  blank.event_id = "e2";
  blank.short_summary = " \t ";
  tks::push_turning_event_sample(taken, samples, blank, "error");
  blank.short_summary = "now it has text";
  tks::push_turning_event_sample(taken, samples, blank, "recovery");
  EXPECT_EQ(samples.size(), 1u);  // the blank first call blocked the event

  ct::EventCore longer;
  longer.event_id = "e3";
  longer.short_summary = std::string(300, 'w');
  tks::push_turning_event_sample(taken, samples, longer, "recovery");
  // The limit of 220 includes the ellipsis, so 219 of the 300 letters remain.
  EXPECT_EQ(core_model::unicode::char_count(samples.back().text), 220u);
  EXPECT_TRUE(samples.back().text.ends_with("…"));
}

// The first session sits on the passing side of the six rules, with turn_count exactly at the
// limit of 4 and code in backticks standing in for a file path. The second fails them all: its
// goal is blank, it has 5 turns, an interrupt and errors of both kinds, and its id is absent from
// the read-first map, which counts as false.
TEST(FeaturePredicates, SixFeaturesInOrder) {
  ct::SessionRecord s;
  s.session_id = "s";
  s.clean_goal = "fix `parse()` please";
  s.turn_count = 4;
  const tks::ReadFirstMap read_first{{"s", true}, {"other", false}};
  std::vector<std::string_view> labels;
  for (const auto& f : tks::kFeaturePredicates) {
    labels.push_back(f.label);
    EXPECT_TRUE(f.passes(s, read_first)) << f.label;
  }
  EXPECT_EQ(labels, (std::vector<std::string_view>{"首条带文件路径", "全程无中途打断", "4 轮内完成收口",
                                                   "Agent 自身零报错", "工具/环境零报错", "首次动手前先只读检查"}));
  ct::SessionRecord t = s;
  t.session_id = "missing";
  t.clean_goal = "   ";
  t.turn_count = 5;
  t.user_interrupt_count = 1;
  t.agent_error_count = 2;
  t.tool_error_count = 1;
  for (const auto& f : tks::kFeaturePredicates) EXPECT_FALSE(f.passes(t, read_first)) << f.label;
}

// The extension check is case-sensitive: "README.md" counts as a path and "README.MD" does not.
// Write tools are recognised in several naming styles, while "Bash" is not one of them.
TEST(QuoteRules, FilePathCodeAndWriteTools) {
  for (const char* yes : {"edit src/main.cpp", "see README.md", "run `make`", "a.yml", " x.tsx "})
    EXPECT_TRUE(tt::mentions_file_path_or_code(yes)) << yes;
  for (const char* no : {"", "   ", "make it faster", "README.MD"}) EXPECT_FALSE(tt::mentions_file_path_or_code(no)) << no;
  for (const char* yes : {"Write", "MultiEdit", "apply_patch", "str_replace_editor", "CreateFile"})
    EXPECT_TRUE(tt::is_write_tool(yes)) << yes;
  for (const char* no : {"Read", "Bash", ""}) EXPECT_FALSE(tt::is_write_tool(no)) << no;
}

// Length is counted in characters, so five Chinese ones are too short and six are enough. A
// timestamp makes a short line noisy but not a longer sentence around the same timestamp. Digits
// and symbols are weighed against the non-blank characters: 9 of 15 is too many, 8 of 20 is not.
TEST(QuoteRules, NoisyQuotes) {
  struct Case {
    std::string text;
    bool noisy;
  };
  const Case cases[] = {
      {"五个字短句", true},
      {"这是六个字句", false},
      {"Exit code 1 and then some words here", true},
      {"{\"a\": 1, \"b\": 2}", true},
      {"please look at <system-reminder> stuff", true},
      {"build at 2026-01-02T10:11:12 done", true},
      {"我们在 2026-01-02T10:11:12 之后发现登录页面在手机浏览器上无法正常加载的问题", false},
      {"abcdef 123456789", true},   // 9 of 15 non-blank symbol characters
      {"abcdefghijkl 12345678", false},  // 8 of 20
      {"Please fix the login flow for mobile users", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tt::is_noisy_quote(c.text), c.noisy) << c.text;
}

TEST(LastCleanAssistantSummary, NewestCleanOneWins) {
  TempDir dir;
  Store store = open_ok(dir / "db.sqlite3");
  auto& c = store.connection();
  put_session(c, {.id = "s"});
  put_session(c, {.id = "quiet"});
  put_session(c, {.id = "noisy"});
  int64_t n = 0;
  // The counter n is shared by the three sessions, so event ids stay unique and each later call
  // adds a newer event.
  const auto add = [&](const std::string& session, const std::string& kind, const std::string& summary) {
    put_event(c, {.id = "e" + std::to_string(n), .session = session, .dotted = dotted(n), .seq = n, .kind = kind,
                  .summary = summary});
    ++n;
  };
  add("s", "assistant", "The older summary of the finished work");
  add("s", "agent_text", "Exit code 1 from the test runner now");
  add("s", "user", "a user message that is long enough");
  add("s", "assistant", "  short  ");
  // The search goes back past the three newer events: "short" is below six characters once
  // trimmed, the user's message is of the wrong kind, and the "Exit code" line is noise.
  EXPECT_EQ(store.last_clean_assistant_summary("s")->value(), "The older summary of the finished work");
  add("quiet", "assistant", "tiny");
  // A lone line that is too short gives no summary, not even as a fallback, unlike the lone JSON
  // line below.
  EXPECT_FALSE(store.last_clean_assistant_summary("quiet")->has_value());
  add("noisy", "assistant", "{\"json\": \"only output here\"}");
  EXPECT_TRUE(store.last_clean_assistant_summary("noisy")->has_value());  // newest non-empty as fallback
}

TEST(FieldGuideRoutines, FallbackErrorAndQueries) {
  // A value that is present is returned as it is, even when empty. The second argument is used
  // when the first is absent; it is trimmed, and a blank one gives no value.
  EXPECT_EQ(fg::some_or_trimmed(std::string(""), "x"), std::optional<std::string>(""));
  EXPECT_EQ(fg::some_or_trimmed(std::nullopt, "  meadow \n"), std::optional<std::string>("meadow"));
  EXPECT_EQ(fg::some_or_trimmed(std::nullopt, " \t"), std::nullopt);
  EXPECT_EQ(fg::source_changed_error().message(), "来源已变化，请重新复盘");
  EXPECT_EQ(fg::source_changed_error().kind(), StoreError::Kind::Invalid);

  TempDir dir;
  Store store = open_ok(dir / "db.sqlite3");
  auto& c = store.connection();
  put_session(c, {.id = "s", .directory = "/w", .cluster = "ops"});
  put_event(c, {.id = "e", .session = "s", .dotted = dotted(1), .seq = 7});
  exec(c, "INSERT INTO review_jobs(job_id, fragment_key, input_hash, policy_ver, created_at, updated_at) "
          "VALUES('j', 'f', 'h', 'v1', 1, 2)");
  exec(c, "INSERT INTO review_cases(case_id, job_id, session_id, created_at, updated_at) "
          "VALUES('c1','j','s',0,0), ('c2','j','s',0,0), ('c3','j','s',0,0)");
  // The pending fish is the largest, so the expected 4.0 shows that its status keeps it out. With
  // c1 itself excluded, x2 remains: a count of 1 and a largest size of 4.0.
  exec(c, "INSERT INTO specimen_encounters(encounter_id, case_id, session_id, species_key, size_val, status, caught_at) "
          "VALUES('x1','c1','s','fish',2.5,'keep',10), ('x2','c2','s','fish',4.0,'keep',11), "
          "('x3','c3','s','fish',9.0,'pending',12)");
  // Both shadow rows belong to k1, so counting cards gives 1 where counting rows would give 2. For
  // real exposures since 60, r3 and r4 remain, one of each outcome; r5 is not a real exposure and
  // r6 is too early.
  exec(c, "INSERT INTO recall_outcomes(id, card_id, mode, query_text, outcome, is_real_exposure, created_at_ms) VALUES"
          "('r1','k1','shadow','q','no_rework',0,5), ('r2','k1','shadow','q','no_rework',0,5),"
          "('r3','k2','on','q','no_rework',1,100), ('r4','k2','manual_copy','q','reworked',1,200),"
          "('r5','k2','on','q','reworked',0,300), ('r6','k3','on','q','no_rework',1,50)");
  // Row a lies exactly on the bound of 100 and counts; b comes from the AI and c is 1 ms too
  // early.
  exec(c, "INSERT INTO scores(id, target_type, target_id, source, name, value, created_at_ms) VALUES"
          "('a','session','s','local_human','verdict',1,100), ('b','session','s','local_llm','verdict',1,100),"
          "('c','session','s','local_human','verdict',1,99)");

  auto job = fg::find_review_job(store, "f", "h", "v1");
  // The outer result tells whether the query ran, the inner one whether a row was found. A job is
  // found by fragment, input hash and policy version together, so "v2" finds nothing, and that is
  // not an error.
  ASSERT_TRUE(job.has_value() && job->has_value()) << (job ? "" : job.error().message());
  // The insert above names no status, so this is the value a new job starts with.
  EXPECT_EQ((*job)->status, "pending");
  EXPECT_EQ((*job)->updated_at, 2);
  EXPECT_FALSE(fg::find_review_job(store, "f", "h", "v2")->has_value());
  auto enc = fg::find_encounter_by_case(store, "c2");
  ASSERT_TRUE(enc.has_value() && enc->has_value()) << (enc ? "" : enc.error().message());
  EXPECT_EQ((*enc)->size_val, 4.0);
  EXPECT_EQ((*enc)->time_id, "afternoon");
  EXPECT_FALSE(fg::find_encounter_by_case(store, "zz")->has_value());
  EXPECT_EQ(fg::session_directory_and_cluster(store, "s")->second, "ops");
  EXPECT_FALSE(fg::session_directory_and_cluster(store, "none")->first.has_value());
  EXPECT_EQ(*fg::other_kept_specimens(store, "fish", "c1"), (std::pair<int64_t, double>{1, 4.0}));
  // With no matching specimen the result is a pair of zeros, not an error or a missing value.
  EXPECT_EQ(*fg::other_kept_specimens(store, "bird", "c1"), (std::pair<int64_t, double>{0, 0.0}));
  EXPECT_EQ(fg::cited_event_seq(store, "s", "e")->value(), 7);
  EXPECT_FALSE(fg::cited_event_seq(store, "s", "gone")->has_value());
  EXPECT_EQ(*fg::shadow_no_rework_cards(store), 1);
  EXPECT_EQ(*fg::real_exposure_outcomes_since(store, 60), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(*fg::human_scores_since(store, 100), 1);
}

}  // namespace
}  // namespace store_test
