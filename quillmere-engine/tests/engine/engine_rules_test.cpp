// Pure rules of the engine: case routes, desktop command lines, the read
// key, the maintenance schedule, the auto-judge bookkeeping and the small
// handler rules.
#include <gtest/gtest.h>

#include <cstdlib>

#include "maintenance.hpp"
#include "routes/farm/judge.hpp"
#include "routes/live/coach.hpp"
#include "routes/memory/dream.hpp"
#include "routes/memory/memory.hpp"
#include "routes/review/run.hpp"
#include "routes/router.hpp"
#include "workshop.hpp"

namespace qe = quillmere_engine;
using qe::routes::CaseRoute;

// A path is matched by its ending, so the id is whatever lies between the cases prefix and the
// final reveal or decision, and it may hold slashes itself: "x/decision/reveal" is a reveal of
// "x/decision". The id is form-decoded: "+" and "%20" become spaces, while an invalid escape such
// as "%zz" stays as written. An empty id between two slashes still matches, but
// "/api/review/cases/reveal" has no place for an id and doesn't.
TEST(CaseRoutes, Table) {
  struct Case {
    const char* path;
    std::optional<CaseRoute> route;
    const char* id;
  } cases[] = {
      {"/api/review/cases/abc%20def/reveal", CaseRoute::reveal, "abc def"},
      {"/api/review/cases/a+b/reveal", CaseRoute::reveal, "a b"},
      {"/api/review/cases/%zz/reveal", CaseRoute::reveal, "%zz"},
      {"/api/review/cases/%e4%b8%ad/decision", CaseRoute::decision, "中"},
      {"/api/review/cases//reveal", CaseRoute::reveal, ""},
      {"/api/review/cases/a/b/decision", CaseRoute::decision, "a/b"},
      {"/api/review/cases/x/decision/reveal", CaseRoute::reveal, "x/decision"},
      {"/api/review/cases/reveal", std::nullopt, ""},
      {"/api/review/cases/decision", std::nullopt, ""},
      {"/api/review/cases/x/other", std::nullopt, ""},
      {"/api/review/case/x/reveal", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto m = qe::routes::match_case_route(c.path);
    // A fatal check, because the lines below dereference both optionals. Once it passes, an empty
    // match means the table expected none.
    ASSERT_EQ(m.has_value(), c.route.has_value()) << c.path;
    if (!m) continue;
    EXPECT_EQ(m->route, *c.route) << c.path;
    EXPECT_EQ(m->id, c.id) << c.path;
  }
}

// The parser takes one JSON object holding exactly these four string fields, and allows whitespace
// around it.
TEST(LocalCommand, Table) {
  const std::string ok =
      R"({"kind":"accept","session_id":"claude:s","request_id":"r","completion_key":"k"})";
  auto cmd = qe::workshop::parse_local_command(ok);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->session_id, "claude:s");
  EXPECT_EQ(cmd->request_id, "r");
  EXPECT_EQ(cmd->completion_key, "k");
  EXPECT_TRUE(qe::workshop::parse_local_command("  " + ok + " \t"));

  // After the inputs that aren't objects, each string departs from a good command in one way:
  // another kind, a missing key, a number in place of a string, an unknown key even though it is
  // null, a key given twice, no kind at all, and text after the closing brace.
  for (const char* bad : {
           "",
           "not json",
           "[]",
           R"({"kind":"deliver","session_id":"s","request_id":"r","completion_key":"k"})",
           R"({"kind":"accept","session_id":"s","request_id":"r"})",
           R"({"kind":"accept","session_id":"s","request_id":"r","completion_key":1})",
           R"({"kind":"accept","session_id":"s","request_id":"r","completion_key":"k","x":null})",
           R"({"kind":"accept","session_id":"s","session_id":"t","request_id":"r","completion_key":"k"})",
           R"({"session_id":"s","request_id":"r","completion_key":"k"})",
           R"({"kind":"accept","session_id":"s","request_id":"r","completion_key":"k"} x)",
       })
    EXPECT_FALSE(qe::workshop::parse_local_command(bad)) << bad;
}

// The form is checked first: an upper-case request id, a 63-character key or an empty session id
// returns without a word. Only the last case is well formed, and since no database exists at the
// given path its key can't be confirmed, which prints the one line.
TEST(AcceptCompletion, FormErrorsAreSilentUnverifiableKeysAreReported) {
  const std::string uuid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    qe::workshop::AcceptCommand cmd;
    bool reported;
  } cases[] = {
      {{"claude:s", "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", std::string(64, 'a')}, false},
      {{"claude:s", uuid, std::string(63, 'a')}, false},
      {{"", uuid, std::string(64, 'a')}, false},
      {{"claude:s", uuid, std::string(64, 'a')}, true},
  };
  for (const auto& c : cases) {
    // GoogleTest allows one stderr capture at a time, so each pass must end its capture before the
    // next one begins.
    testing::internal::CaptureStderr();
    qe::workshop::accept_completion(c.cmd, nullptr, "/nonexistent/engine.sqlite3");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.reported ? "Workshop: stale or unverifiable completion\n" : "");
  }
}

// The steps without a key have to come first: once the valid value is loaded, nothing later in the
// process brings the keyless state back.
TEST(ReadKey, OnlyCanonicalUuidsAndAlwaysRemoved) {
  // The key is process-wide and set once; the first accepted value stays.
  ::setenv(qe::workshop::READ_KEY_ENV, " 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", 1);
  // The leading space makes the value non-canonical; it is dropped rather than trimmed, yet the
  // variable is removed from the environment all the same.
  qe::workshop::init_read_key_from_env();
  EXPECT_EQ(std::getenv(qe::workshop::READ_KEY_ENV), nullptr);
  EXPECT_FALSE(qe::workshop::read_key());

  // This request already carries the header value that is accepted further down, so its first
  // refusal comes from the absent key and not from the header.
  qe::http::Request r;
  r.headers["v-adedi-zurarira"] = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_FALSE(qe::workshop::has_read_key(r));  // no key at start: refused

  const std::string key = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  ::setenv(qe::workshop::READ_KEY_ENV, key.c_str(), 1);
  qe::workshop::init_read_key_from_env();
  EXPECT_EQ(std::getenv(qe::workshop::READ_KEY_ENV), nullptr);
  ASSERT_TRUE(qe::workshop::read_key());
  EXPECT_TRUE(qe::workshop::has_read_key(r));
  // The header is compared character by character: a trailing space or upper-case digits are
  // refused although they spell the same UUID.
  r.headers["v-adedi-zurarira"] = key + " ";
  EXPECT_FALSE(qe::workshop::has_read_key(r));
  r.headers["v-adedi-zurarira"] = "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
  EXPECT_FALSE(qe::workshop::has_read_key(r));
  r.headers.clear();
  EXPECT_FALSE(qe::workshop::has_read_key(r));
}

// Rounds stay on a grid counted from the start, and the next one is the first grid point strictly
// after the last round ended. With a 30-minute period, a round ending at minute 0 is followed at
// 30, one ending at 45 at 60, and one ending at 200 at 210, with no catching up on the points
// passed meanwhile.
TEST(MaintenanceSchedule, MissedPeriodsAreSkipped) {
  using namespace std::chrono;
  // The end of the round is passed in as a value, so a zero time point will do and the test needs
  // no waiting.
  const steady_clock::time_point start{};
  const auto period = qe::maintenance::ROUND_PERIOD;
  struct Case {
    minutes round_ended;
    minutes next;
  } cases[] = {{minutes(0), minutes(30)}, {minutes(1), minutes(30)}, {minutes(45), minutes(60)},
               {minutes(61), minutes(90)}, {minutes(200), minutes(210)}};
  for (const auto& c : cases)
    EXPECT_EQ(qe::maintenance::next_round_at(start, start + c.round_ended, period), start + c.next)
        << c.round_ended.count();
}

// On any departure from the exact form the caller gets an empty record and no error. Nothing
// half-read is kept: with "tried":{"a":"x"} the valid next_ms of 5 is given up too and reads as 0.
TEST(AutoJudgeRecord, ReadsOnlyTheExactRecord) {
  auto r = qe::routes::farm::parse_auto_judge(R"({"next_ms":5,"tried":{"a":1,"b":2}})");
  EXPECT_EQ(r.next_ms, 5);
  EXPECT_EQ(r.tried, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
  for (const char* bad : {"not json", R"({"next_ms":5})", R"({"tried":{}})", R"({"next_ms":"5","tried":{}})",
                          R"({"next_ms":5,"tried":{"a":"x"}})", R"({"next_ms":5,"next_ms":6,"tried":{}})",
                          R"({"next_ms":5,"tried":{}} extra)", R"({"next_ms":1.5,"tried":{}})", "[]"}) {
    auto e = qe::routes::farm::parse_auto_judge(bad);
    EXPECT_EQ(e.next_ms, 0) << bad;
    EXPECT_TRUE(e.tried.empty()) << bad;
  }
  // The writer's output is compact, with next_ms first, and has the same form as the text parsed
  // at the top.
  EXPECT_EQ(qe::routes::farm::auto_judge_to_json({7, {{"s", 3}}}), R"({"next_ms":7,"tried":{"s":3}})");
}

// This reader returns an error where parse_auto_judge returns an empty record. In the array form
// the elements follow field order, so in [9,{"b":2}] the 9 is next_ms. A repeated session inside
// tried is accepted here, whereas the test above has a repeated next_ms rejected.
TEST(AutoJudgeRecord, ReaderRules) {
  namespace farm = qe::routes::farm;
  // Unknown keys skipped, a repeated session keeps its later value, the
  // array form read.
  auto r = farm::read_auto_judge(R"({"v":2,"next_ms":0,"tried":{"a":1,"a":4}})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->tried, (std::map<std::string, int64_t>{{"a", 4}}));
  auto positional = farm::read_auto_judge(R"([9,{"b":2}])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->next_ms, 9);
  EXPECT_EQ(farm::read_auto_judge(R"({"next_ms":0})").error().message, "missing field `tried`");
  EXPECT_EQ(farm::read_auto_judge("[5]").error().message, "invalid length 1, expected struct AutoJudge with 2 elements");
  EXPECT_TRUE(farm::read_auto_judge(R"({"next_ms":0,"tried":{"s":1.5}})").error().message.starts_with("invalid type: "));
}

TEST(AutoJudgeRecord, TwelveEligibleSessionsOverTwoRounds) {
  namespace farm = qe::routes::farm;
  farm::Unjudged unjudged;
  // Listed newest first, from s12 ending at 12000 down to s1 at 1000. Candidates keep this order,
  // so the ten places go to s12 through s3, and s2 and s1 are left for the next round.
  for (int i = 12; i >= 1; --i) unjudged.emplace_back("s" + std::to_string(i), i * 1000);
  std::map<std::string, int64_t> tried;

  auto first = farm::auto_judge_candidates(unjudged, tried, farm::JUDGED_PER_ROUND);
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.front().first, "s12");
  EXPECT_EQ(first.back().first, "s3");
  // Eight got a verdict; s4 and s3 came back without one.
  std::vector<std::string> verdicts;
  for (const auto& c : first)
    if (c.first != "s4" && c.first != "s3") verdicts.push_back(c.first);
  auto judged = farm::judged_id_set(verdicts);
  // Only a session that was attempted and got no verdict is recorded, with its end time as the
  // value. The eight judged ones leave no entry, nor do s2 and s1, which were not attempted.
  farm::record_auto_judge_attempts(tried, unjudged, first, judged);
  EXPECT_EQ(tried, (std::map<std::string, int64_t>{{"s3", 3000}, {"s4", 4000}}));

  farm::Unjudged next_round{{"s4", 4000}, {"s3", 3500}, {"s2", 2000}, {"s1", 1000}};
  auto second = farm::auto_judge_candidates(next_round, tried, farm::JUDGED_PER_ROUND);
  // s4 is unchanged and stays out; s3's end time moved, so it is a candidate again.
  EXPECT_EQ(farm::candidate_session_ids(second), (std::vector<std::string>{"s3", "s2", "s1"}));
  // Recording also prunes: an entry whose session is absent from the unjudged list passed here is
  // dropped. s3 was attempted again without a verdict, so its entry moves from 3000 to 3500.
  farm::record_auto_judge_attempts(tried, {{"s3", 3500}}, second, farm::judged_id_set({"s2", "s1"}));
  EXPECT_EQ(tried, (std::map<std::string, int64_t>{{"s3", 3500}}));  // s4 left the unjudged list
}

// The topic comes from the first source that isn't blank: the given title, the live row's detail,
// its project name, the stored session's goal, then a fixed default text.
TEST(HandlerRules, CoachingTopicOrder) {
  namespace live = qe::routes::live;
  core_model::types::SessionRecord stored;
  stored.clean_goal = "  fix the build  ";
  stored.directory = "/work/x";
  live::LiveRowView row;
  row.detail = "   ";
  row.project_name = " proj ";
  row.directory = "/live/dir";
  row.status = live::LiveStatus::needs_input;

  // The calls nest from the inside out: each helper receives what was found so far and fills in
  // its own source only if that is empty, so the order of nesting is the order of preference.
  auto topic = [&](std::optional<std::string> title, const live::LiveRowView* r,
                   const core_model::types::SessionRecord* s) {
    return live::default_whip_topic(
        live::stored_session_topic(live::live_session_topic(live::owned_trimmed_title(title), r), s));
  };
  EXPECT_EQ(topic(" My title ", &row, &stored), "My title");
  EXPECT_EQ(topic(std::nullopt, &row, &stored), " proj ");  // blank detail falls through, spaces kept
  EXPECT_EQ(topic("   ", nullptr, &stored), "fix the build");
  EXPECT_EQ(topic(std::nullopt, nullptr, nullptr), "当前任务");
  // With detail and project name both blank the live row has no topic to offer. Its directory
  // isn't used as one, so the stored goal comes next.
  row.project_name = "";
  EXPECT_EQ(topic(std::nullopt, &row, &stored), "fix the build");

  // The live value wins, the stored record's directory is the fallback, and without either the
  // result is empty.
  EXPECT_EQ(live::stored_session_text(row.directory, &stored), "/live/dir");
  EXPECT_EQ(live::stored_session_text(std::nullopt, &stored), "/work/x");
  EXPECT_EQ(live::stored_session_text(std::nullopt, nullptr), std::nullopt);
  EXPECT_EQ(live::live_status_text(&row), "needs_input");
  EXPECT_EQ(live::live_status_text(nullptr), std::nullopt);
}

// Surrounding blanks and one sign are allowed, but the whole text must be a number that fits in 64
// bits. 9223372036854775808 is one past the maximum and gives nothing rather than a clamped value,
// while the minimum, with the same digits after a minus, is still read.
TEST(HandlerRules, ParseMsMeta) {
  using qe::routes::review::parse_ms_meta;
  struct Case {
    std::optional<std::string> text;
    std::optional<int64_t> want;
  } cases[] = {{std::nullopt, std::nullopt}, {" 123 ", 123}, {"+5", 5},          {"-7", -7},
               {"-", std::nullopt},         {"12a", std::nullopt}, {"", std::nullopt},
               {"9223372036854775808", std::nullopt}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) EXPECT_EQ(parse_ms_meta(c.text), c.want) << c.text.value_or("<none>");
}

// An absent flag is a 400 error and isn't taken as false. The list is split at commas, each part
// is trimmed, and parts left blank are dropped.
TEST(HandlerRules, EnabledFlagAndListParam) {
  using namespace qe::routes::memory;
  EXPECT_EQ(require_enabled_flag(true).value(), true);
  auto missing = require_enabled_flag(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 400);
  EXPECT_EQ(qe::routes::error_response(missing.error()).body, "{\"error\":\"请指定是否启用自动整理。\"}");
  EXPECT_EQ(split_list_param(" local , , community "), (std::vector<std::string>{"local", "community"}));
  EXPECT_TRUE(split_list_param("").empty());
}
