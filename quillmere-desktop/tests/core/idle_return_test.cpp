// The return from a break: idle time, sleep gaps, rounding, the cooldown,
// and the switch.
#include <gtest/gtest.h>

#include "quillmere_desktop/core/idle_return.hpp"

using quillmere_desktop::core::IdleReturnTracker;

namespace {

// Samples every 2 s from `t` while idle grows from 0 to `away` seconds,
// then one with the user active again; gives what that last sample says.
std::optional<int64_t> break_of(IdleReturnTracker& tr, double& t, double away) {
  for (double idle = 0; idle <= away; idle += 2, t += 2) EXPECT_FALSE(tr.sample(t, idle));
  t += 2;
  return tr.sample(t, 1);
}

}  // namespace

TEST(IdleReturn, MinutesAwayRoundHalfAwayFromZero) {
  const struct {
    double threshold, away;
    int64_t minutes;
  } cases[] = {{600, 660, 11}, {600, 630, 11}, {600, 628, 10}, {60, 80, 1}, {10, 20, 1}};
  for (const auto& c : cases) {
    IdleReturnTracker tr(c.threshold);
    double t = 1000;
    EXPECT_EQ(break_of(tr, t, c.away), c.minutes) << c.away;
  }
}

TEST(IdleReturn, SleepGapCountsAsAway) {
  IdleReturnTracker tr;
  EXPECT_FALSE(tr.sample(1000, 1));
  // Woken by a key press 20 minutes later: idle is small, the gap is not.
  EXPECT_EQ(tr.sample(1000 + 1200, 0.5), 20);
}

TEST(IdleReturn, SecondReturnInsideTheCooldownIsDropped) {
  IdleReturnTracker tr(60);
  double t = 0;
  EXPECT_EQ(break_of(tr, t, 70), 1);
  EXPECT_FALSE(break_of(tr, t, 70));  // ~76 s later: inside 180 s
  EXPECT_FALSE(tr.was_away);          // and not held back
  // Active for the rest of the cooldown, then away again: reported.
  for (int i = 0; i < 100; ++i, t += 2) EXPECT_FALSE(tr.sample(t, 1));
  EXPECT_EQ(break_of(tr, t, 70), 1);
}

TEST(IdleReturn, ThresholdZeroNeverReports) {
  IdleReturnTracker tr(0);
  EXPECT_FALSE(tr.sample(0, 99999));
  EXPECT_FALSE(tr.sample(5000, 0));
  // Switched off during a break: the break is dropped.
  IdleReturnTracker on(60);
  EXPECT_FALSE(on.sample(0, 100));
  on.threshold_seconds = 0;
  EXPECT_FALSE(on.sample(2, 1));
  on.threshold_seconds = 60;
  EXPECT_FALSE(on.sample(4, 1));
}
