// Biome classification by keywords with the hour fallback, and the local
// hour of a time, on ordinary days and on the days the clocks change.
#include <core_miner/review_engine/biome.hpp>
#include <core_model/testing/scoped_tz.hpp>

#include <gtest/gtest.h>

namespace {

namespace re = core_miner::review_engine;

TEST(ClassifyBiome, KeywordGroupsInOrderThenTheHour) {
  struct Case {
    std::string_view title;
    std::optional<std::string_view> directory;
    uint32_t hour;
    std::string_view want;
  };
  // Keywords match anywhere in the title or directory, and the hour decides only when none is
  // found: 5 to 20 gives meadow, the rest creek, as the cases at 4, 5, 20 and 21 show. The
  // performance title at 12 gives creek, so its keyword beat the hour, and `/work/blog-site`
  // settles a title that has no keyword.
  const std::vector<Case> cases = {
      {"Fix login timeout", std::nullopt, 10, "creek"},
      {"调整弹窗配色", std::nullopt, 10, "meadow"},
      {"部署脚本", "/Users/me/infra", 10, "timber"},
      {"写稿：播客总结", std::nullopt, 10, "canopy"},
      {"npm build failed", std::nullopt, 10, "meadow"},  // "ui" inside "build"
      {"Decision memo", std::nullopt, 10, "timber"},     // "ci" inside "decision"
      {"DESIGN review", std::nullopt, 10, "meadow"},
      {"优化性能", std::nullopt, 12, "creek"},
      {"随便聊聊", std::nullopt, 12, "meadow"},
      {"随便聊聊", std::nullopt, 4, "creek"},
      {"随便聊聊", std::nullopt, 21, "creek"},
      {"随便聊聊", std::nullopt, 5, "meadow"},
      {"随便聊聊", std::nullopt, 20, "meadow"},
      {"随便聊聊", "/work/blog-site", 12, "canopy"},
      {"ＵＩ全角", std::nullopt, 12, "meadow"},  // only ASCII letters fold; hour decides
  };
  for (const auto& c : cases) EXPECT_EQ(re::classify_biome(c.title, c.directory, "", c.hour), c.want) << c.title;
  // The third text is searched too: at 12 the hour alone would have given meadow.
  EXPECT_EQ(re::classify_biome("随便聊聊", std::nullopt, "docker", 12), "timber");
}

struct HourCase {
  const char* what;
  int64_t ms;
  uint32_t hour;
};

TEST(LocalHour, ClockHourOfOrdinaryTimes) {
  core_model::testing::ScopedTz tz("UTC");
  const int64_t day = 1'767'225'600'000;  // 2026-01-01 00:00 UTC
  // Five hours before 1970 plus 1 ms is 19:00:00.001 on the last day of 1969; rounding the hours
  // toward zero would give 20. Times too large or too small to convert get the fixed hour 14.
  const std::vector<HourCase> cases = {
      {"00:30", day + 1'800'000, 0},
      {"23:59", day + 86'340'000, 23},
      {"14:00", day + 14 * 3'600'000, 14},
      {"before 1970", -3'600'000 * 5 + 1, 19},
      {"out of range", INT64_MAX, 14},
      {"out of range low", INT64_MIN, 14},
  };
  for (const auto& c : cases) EXPECT_EQ(re::local_hour_from_ms(c.ms), c.hour) << c.what;
}

TEST(LocalHour, DaysTheClocksChange) {
  // Europe/Berlin: 2026-03-29 02:00 CET becomes 03:00 CEST; 2026-10-25
  // 03:00 CEST becomes 02:00 CET.
  core_model::testing::ScopedTz tz("Europe/Berlin");
  // The moment of the change itself. Half an hour earlier is 00:30 UTC, 01:30 at one hour ahead;
  // from here on it is two hours, so hour 2 does not occur that day.
  const int64_t spring = 1'774'746'000'000;  // 2026-03-29 01:00 UTC = 03:00 CEST
  // An hour before the change, so hour 2 comes twice: 00:00 UTC is 02:00 CEST, and 01:30 UTC is
  // 02:30 CET. Adding the elapsed hours to the first reading would give 3 for the second.
  const int64_t autumn = 1'792'886'400'000;  // 2026-10-25 00:00 UTC = 02:00 CEST
  const std::vector<HourCase> cases = {
      {"spring 01:30 CET", spring - 1'800'000, 1},
      {"spring 03:00 CEST", spring, 3},
      {"spring 05:15 CEST", spring + 2 * 3'600'000 + 900'000, 5},
      {"spring 23:00 CEST", spring + 20 * 3'600'000, 23},
      {"autumn 02:00 CEST", autumn, 2},
      {"autumn 02:30 CET (second time)", autumn + 3'600'000 + 1'800'000, 2},
      {"autumn 04:00 CET", autumn + 3 * 3'600'000, 4},
      {"autumn 23:30 CET", autumn + 22 * 3'600'000 + 1'800'000, 23},
  };
  for (const auto& c : cases) EXPECT_EQ(re::local_hour_from_ms(c.ms), c.hour) << c.what;
}

}  // namespace
