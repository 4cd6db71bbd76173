// Window statistics of the task summaries: nearest-rank percentiles and the
// day count from a written date. Pure; the inputs are never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core_store/analytics/helpers.hpp"

namespace core_store::tasks::text {

// The element at index round(q × (n − 1)) (halves away from zero, clamped to
// 0…n − 1) of the sorted values; 0 for an empty list.
int64_t percentile_i64(std::span<const int64_t> values, double q);
uint64_t percentile_u64(std::span<const uint64_t> values, double q);
// As `percentile_i64`, as a float rounded to one decimal.
double percentile_f64(std::span<const int64_t> values, double q);

// Whole days from the date `ymd` ("%Y-%m-%d") to `today`: 0 the same day,
// positive for a past date; none when the text is not a real date.
std::optional<int64_t> days_since_ymd(std::string_view ymd, const analytics::CalendarDay& today);

}  // namespace core_store::tasks::text
