/*
 * Checks the analytics helpers that turn event times, paths, agent ids and numbers into durations
 * and display text. Larger sets of cases sit in tables, and the failure message streams something
 * that names the row. Cases that depend on the time zone or the home folder hold a ScopedEnv for
 * as long as the setting matters. The environment belongs to the whole process, so these tests
 * must not run on parallel threads.
 */
#include "core_store/analytics/helpers.hpp"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace core_store::analytics;
using core_model::types::EventCore;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // Copies the old value into a string, because the pointer from getenv may stop being valid once
  // setenv runs. A null `value` unsets the variable, which is a different case from setting it to
  // "".
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
    // localtime_r need not look at TZ again by itself, so without this call the previous zone
    // could stay in force.
    tzset();
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
    tzset();
  }
  // A copy would restore the variable a second time, possibly in the middle of another test's
  // setting.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Keeps the given order and does not sort, so a case can feed events out of order on purpose.
std::vector<EventCore> events_at(std::initializer_list<int64_t> times) {
  std::vector<EventCore> out;
  for (int64_t t : times) {
    EventCore e;
    e.ts_ms = t;
    out.push_back(e);
  }
  return out;
}

// First row traced: 0 is ignored, 10 s to 40 s adds 30 s, the 360 s gap to 400 s is dropped, and
// the last gap adds 1.5 s. The sum of 31.5 s is reported as 31.
TEST(ActiveDuration, CountsShortGapsCapsMediumGapsDropsAwayGaps) {
  struct Case {
    const char* name;
    // Only a view of the numbers. The backing arrays live as long as `cases` because the rows are
    // brace-initialised in place; a Case built elsewhere and copied in would dangle.
    std::initializer_list<int64_t> times;
    int64_t want_secs;
  };
  const Case cases[] = {
      {"zero time ignored, long gap dropped", {0, 10'000, 40'000, 400'000, 401'500}, 31},
      {"out of order is the same", {401'500, 40'000, 0, 400'000, 10'000}, 31},
      {"gap of exactly 180 s counts 120 s", {1'000, 181'000}, 120},
      {"gap of 180.001 s counts nothing", {1'000, 181'001}, 0},
      {"gap of exactly 120 s counts in full", {1'000, 121'000}, 120},
      {"gap of 150 s counts 120 s", {1'000, 151'000}, 120},
      {"same millisecond adds nothing", {5'000, 5'000}, 0},
      {"remainder below a second is dropped", {1'000, 2'999}, 1},
      {"negative times are not timed", {-50'000, 1'000, 31'000}, 30},
      {"one timed event", {0, 0, 7'000}, 0},
      {"no events", {}, 0},
  };
  for (const auto& c : cases) {
    const auto events = events_at(c.times);
    EXPECT_EQ(compute_active_duration_secs(events), c.want_secs) << c.name;
  }
}

TEST(LocalCalendarTexts, FollowTheZoneOffsetAtThatInstant) {
  // 2026-03-07T01:05:00Z
  const int64_t t = 1772845500000;
  {
    ScopedEnv tz("TZ", "Asia/Shanghai");
    EXPECT_EQ(format_local_ymd(t), "2026-03-07");
    EXPECT_EQ(format_local_md(t), "03-07");
    EXPECT_EQ(format_local_md_hm(t), "03-07 09:05");
    EXPECT_EQ(format_local_offset(t), "+08:00");
  }
  {
    ScopedEnv tz("TZ", "America/Los_Angeles");
    EXPECT_EQ(format_local_ymd(t), "2026-03-06");
    EXPECT_EQ(format_local_md_hm(t), "03-06 17:05");
    EXPECT_EQ(format_local_offset(t), "-08:00");
    // Summer time in the same zone.
    EXPECT_EQ(format_local_offset(1783728000000), "-07:00");  // 2026-07-11
  }
  {
    ScopedEnv tz("TZ", "Asia/Kolkata");
    EXPECT_EQ(format_local_offset(t), "+05:30");
  }
  {
    ScopedEnv tz("TZ", "America/St_Johns");
    // The offset is -12,600 s. The sign must be split off before dividing, since rounding -3.5
    // hours down would give -04.
    EXPECT_EQ(format_local_offset(t), "-03:30");
  }
}

// -1 ms lies in the last second of 1969. Plain integer division by 1000 would truncate it to
// second 0 and show 1970-01-01.
TEST(LocalCalendarTexts, NegativeTimesRoundTowardThePast) {
  ScopedEnv tz("TZ", "UTC");
  EXPECT_EQ(format_local_md_hm(-1), "12-31 23:59");
  EXPECT_EQ(format_local_ymd(-1), "1969-12-31");
  EXPECT_EQ(format_local_ymd(-86'400'000), "1969-12-31");
  EXPECT_EQ(format_local_ymd(0), "1970-01-01");
}

TEST(LocalCalendarTexts, OutOfRangeTimesGiveTheFallbacks) {
  ScopedEnv tz("TZ", "Asia/Shanghai");
  // The limits lie about 292 million years from the epoch. The date texts turn empty, while the
  // offset becomes +00:00 even though the zone is +08:00.
  for (int64_t ms : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                     int64_t{9'000'000'000'000'000'000}, int64_t{-9'000'000'000'000'000'000}}) {
    EXPECT_EQ(format_local_ymd(ms), "") << ms;
    EXPECT_EQ(format_local_md(ms), "") << ms;
    EXPECT_EQ(format_local_md_hm(ms), "") << ms;
    EXPECT_EQ(format_local_offset(ms), "+00:00") << ms;
  }
  // 100,000 years ahead is still a date.
  EXPECT_FALSE(format_local_ymd(int64_t{100'000} * 365 * 86'400'000).empty());
}

TEST(LocalMidnight, OrdinaryRepeatedAndSkippedMidnights) {
  {
    ScopedEnv tz("TZ", "Asia/Shanghai");
    EXPECT_EQ(local_midnight_ms({2026, 3, 7}), 1772812800000);  // 2026-03-06T16:00Z
  }
  {
    ScopedEnv tz("TZ", "UTC");
    EXPECT_EQ(local_midnight_ms({1970, 1, 1}), 0);
    EXPECT_EQ(local_midnight_ms({1969, 12, 31}), -86'400'000);
  }
  {
    // Chile jumped from 2022-09-10 24:00 straight to 01:00: no local midnight,
    // the day begins at the jump.
    ScopedEnv tz("TZ", "America/Santiago");
    // Both starts are 24 hours apart, because the jump comes at the very instant that would have
    // been midnight at -04. The missing hour shortens the 11th, not the 10th.
    EXPECT_EQ(local_midnight_ms({2022, 9, 11}), 1662868800000);  // 04:00 UTC (01:00 -03)
    EXPECT_EQ(local_midnight_ms({2022, 9, 10}), 1662782400000);  // 04:00 UTC (-04)
  }
  {
    // Cuba went back from 01:00 to 00:00 on 2022-11-06: midnight twice, the
    // earlier (still summer time, -04) wins; in spring midnight was skipped.
    ScopedEnv tz("TZ", "America/Havana");
    // Taking the second midnight, 05:00 UTC, would push the first hour of the 6th into the 5th.
    EXPECT_EQ(local_midnight_ms({2022, 11, 6}), 1667707200000);  // 04:00 UTC
    EXPECT_EQ(local_midnight_ms({2022, 3, 13}), 1647147600000);  // 05:00 UTC (01:00 CDT)
  }
}

// Berlin changes its clocks later in the night, so midnight exists once on both change days; 29
// February covers the leap day.
TEST(LocalMidnight, ReadsBackAsTheSameDay) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  for (CalendarDay d : {CalendarDay{2026, 3, 29}, CalendarDay{2026, 10, 25}, CalendarDay{2024, 2, 29}}) {
    const int64_t m = local_midnight_ms(d);
    // Skips "MM-DD " to reach the time.
    EXPECT_EQ(format_local_md_hm(m).substr(6), "00:00");
    EXPECT_EQ(format_local_ymd(m),
              std::to_string(d.year) + (d.month < 10 ? "-0" : "-") + std::to_string(d.month) +
                  (d.day < 10 ? "-0" : "-") + std::to_string(d.day));
  }
}

// A trailing slash on HOME makes no difference, but the match must end at a folder boundary and
// respect case, so /Users/me2 stays whole. A home of "/", an empty or unset one, or one that is
// not valid UTF-8 leaves the path alone.
TEST(ShortenHomePath, ReplacesAWholeLeadingHomeFolder) {
  struct Case {
    const char* home;  // nullptr: unset
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/Users/me/", "/Users/me/dev/app", "~/dev/app"},
      {"/Users/me/", "/Users/me", "~"},
      {"/Users/me", "/Users/me/", "~/"},
      {"/Users/me/", "/opt/x", "/opt/x"},
      {"/Users/me", "/Users/me2/x", "/Users/me2/x"},
      {"/Users/me", "/users/me/x", "/users/me/x"},
      {"/", "/etc/hosts", "/etc/hosts"},
      {"", "/Users/me/x", "/Users/me/x"},
      {nullptr, "/Users/me/x", "/Users/me/x"},
      {"/Users/me", "", ""},
      {"/Users/m\xff", "/Users/m\xff/x", "/Users/m\xff/x"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(shorten_home_path(c.path), c.want) << (c.home ? c.home : "(unset)") << " " << c.path;
  }
}

TEST(AgentShortBadge, KnownAgentsAndTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"claude-code", "CC"}, {"codex", "CX"},  {"antigravity", "AG"}, {"cursor", "CU"},
      {"opencode", "OC"},    {"grok", "GK"},   {"workbuddy", "WB"},   {"Codex", "AI"},
      {"gemini", "AI"},      {"", "AI"},
  };
  for (const auto& [agent, want] : cases) EXPECT_EQ(agent_short_badge(agent), want) << agent;
}

// A component needs 36 characters, hyphens in the 8-4-4-4-12 places and hex digits elsewhere. The
// misplaced-hyphen row also has 36 characters, so checking the length alone would let it through.
TEST(UuidDirShortId, FirstUuidComponentLowerCased) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/tmp/3F2504E0-4F89-11D3-9A0C-0305E82C3301/work", "3f2504e0"},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0"},
      {"/a/01234567-89ab-cdef-0123-456789abcdef/b/fedcba98-89ab-cdef-0123-456789abcdef", "01234567"},
      {"/tmp/3F2504E04-F89-11D3-9A0C-0305E82C3301/work", std::nullopt},  // hyphen misplaced
      {"/tmp/3F2504E0-4F89-11D3-9A0C-0305E82C330G", std::nullopt},      // not hex
      {"/tmp/3F2504E0-4F89-11D3-9A0C-0305E82C33011", std::nullopt},     // 37 characters
      {"", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(uuid_dir_short_id(path), want) << path;
}

// Halves go away from zero, so 12.5 gives 13 and -2.5 gives -3, where printf would round to even.
// NaN prints as 0. Values beyond int64 stop at its limits, including 2^63, which is one past the
// maximum and must not be cast.
TEST(FormatMetricValue, DecimalsRoundingAndLimits) {
  struct Case {
    uint8_t decimals;
    const char* unit;
    double value;
    const char* want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {1, "h", 2.26, "2.3h"},
      {0, "%", 12.5, "13%"},
      {0, "", -2.5, "-3"},
      {0, "", 2.4999, "2"},
      {2, " ms", 3.0, "3.00 ms"},
      {0, "x", nan, "0x"},
      {0, "", 1e300, "9223372036854775807"},
      {0, "", -1e300, "-9223372036854775808"},
      {0, "", 9223372036854775808.0, "9223372036854775807"},
      {0, "分钟", 7.0, "7分钟"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_metric_value(c.decimals, c.unit, c.value), c.want) << c.value << " " << c.unit;
}

}  // namespace
