// The review run (POST /api/review/run): its row stands in the router's
// table; its body lands here, beside the rules it reads. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_model/fields.hpp"
#include "routes/error.hpp"
#include "routes/review/schedule.hpp"

namespace quillmere_engine::routes::review {

// A stored millisecond number (meta "fieldguide_last_review_run_at_ms"):
// trimmed, signed decimal with an optional sign; none when absent or
// unreadable.
std::optional<int64_t> parse_ms_meta(const std::optional<std::string>& text);

inline constexpr int64_t DAY_MS = 86'400'000;

// "ReviewRunBody": every field may be left out; unknown keys are skipped.
struct ReviewRunBody {
  std::optional<int64_t> days;
  std::optional<int64_t> cadence_days;
  std::optional<int64_t> window_days;
  std::optional<std::string> time_id;
  std::optional<std::string> weather_id;
  std::optional<std::string> provider;
  std::optional<uint64_t> max_cases;
  std::optional<std::string> trigger;
};

constexpr auto record_table(core_model::fields::Tag<ReviewRunBody>) {
  namespace f = core_model::fields;
  using R = ReviewRunBody;
  using enum f::Presence;
  return f::table("ReviewRunBody", false, f::field("days", &R::days, DefaultNone),
                  f::field("cadence_days", &R::cadence_days, DefaultNone),
                  f::field("window_days", &R::window_days, DefaultNone), f::field("time_id", &R::time_id, DefaultNone),
                  f::field("weather_id", &R::weather_id, DefaultNone), f::field("provider", &R::provider, DefaultNone),
                  f::field("max_cases", &R::max_cases, DefaultNone), f::field("trigger", &R::trigger, DefaultNone));
}

// The body of a run; a body of zero bytes is a record with nothing given.
RouteResult<ReviewRunBody> read_run_body(std::string_view bytes);

// The run's fixed parameters before its gates.
struct RunParams {
  int64_t days = 3;       // window, 1..=30
  uint64_t max_cases = 3;  // 1..=6
  std::string trigger;    // trimmed; "manual" when blank
  bool idle = false;      // trigger is exactly "idle"
};
RunParams run_params(const ReviewRunBody& body);

// The idle gate: the run's days under the stored schedule, or its refusal.
// The stored cadence is clamped to 1..=30 days as it is read, and the
// spacing is computed saturating, so no stored number can overflow it.
RouteResult<int64_t> idle_gate(const std::optional<ReviewSchedule>& schedule,
                               const std::optional<std::string>& last_run_text, int64_t now, int64_t days);

}  // namespace quillmere_engine::routes::review
