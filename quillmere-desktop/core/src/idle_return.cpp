/*
 * Turns periodic idle readings into a report of how many minutes the user was away. A reading at
 * or above the threshold opens an absence, and one below kActiveIdleSeconds closes it; readings in
 * between leave it open.
 */
#include "quillmere_desktop/core/idle_return.hpp"

#include <algorithm>

#include "quillmere_desktop/core/geometry.hpp"

namespace quillmere_desktop::core {

std::optional<int64_t> IdleReturnTracker::sample(double now, double idle) {
  if (threshold_seconds <= 0) {
    was_away = false;
    peak_idle_seconds = 0;
    last_tick_time = now;
    return std::nullopt;
  }
  // A tick that came this late means the timer did not run: the machine slept.
  if (last_tick_time && now - *last_tick_time >= threshold_seconds) {
    was_away = true;
    peak_idle_seconds = std::max(now - *last_tick_time, peak_idle_seconds);
  }
  if (idle >= threshold_seconds) {
    was_away = true;
    peak_idle_seconds = std::max(idle, peak_idle_seconds);
    last_tick_time = now;
    return std::nullopt;
  }
  if (was_away && idle < kActiveIdleSeconds) {
    // A peak of 150 seconds is 2.5 minutes and gives 3; short absences give at least 1.
    const auto minutes = std::max<int64_t>(1, static_cast<int64_t>(round_half_away(peak_idle_seconds / 60)));
    was_away = false;
    peak_idle_seconds = 0;
    last_tick_time = now;
    // The absence is already cleared, so one that falls within the cooldown is not reported later.
    if (!last_fired_time || now - *last_fired_time >= cooldown_seconds) {
      last_fired_time = now;
      return minutes;
    }
    return std::nullopt;
  }
  last_tick_time = now;
  return std::nullopt;
}

}  // namespace quillmere_desktop::core
