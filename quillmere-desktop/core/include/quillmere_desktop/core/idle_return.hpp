// Tells when the user came back after a break: no input for at least the
// threshold, or a gap between two samples that long (the machine slept).
// The return is reported once input resumes, as whole minutes away, at most
// once per cooldown; a return inside the cooldown is dropped, not held back.
// A plain value; main thread.
#pragma once

#include <cstdint>
#include <optional>

namespace quillmere_desktop::core {

class IdleReturnTracker {
 public:
  explicit IdleReturnTracker(double threshold_seconds = 600) : threshold_seconds(threshold_seconds) {}

  // One sample at `now` (seconds since 1970) with `idle` seconds since the
  // last input; the minutes away (at least 1) when a return is to be
  // reported now.
  std::optional<int64_t> sample(double now, double idle);

  double threshold_seconds;  // 0 or less switches detection off
  double cooldown_seconds = 180;
  bool was_away = false;
  double peak_idle_seconds = 0;
  std::optional<double> last_tick_time;
  std::optional<double> last_fired_time;

  // Input counts as resumed below this idle time.
  static constexpr double kActiveIdleSeconds = 5;
};

}  // namespace quillmere_desktop::core
