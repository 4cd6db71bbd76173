// Local calendar days of an instant and their neighbours, for the windows
// of the farm and the workshop's daily count.
#pragma once

#include <ctime>

#include "core_store/analytics/helpers.hpp"

namespace core_store::tasks::detail {

// The local date of `ms` (the epoch day when it cannot be represented).
inline analytics::CalendarDay local_day_of(int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  std::tm t{};
  if (!localtime_r(&secs, &t)) return {};
  return {t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday)};
}

// The date `n` days after `day` (proleptic Gregorian).
inline analytics::CalendarDay add_days(const analytics::CalendarDay& day, int64_t n) {
  // Inverse of days_from_civil (the well-known civil-from-days algorithm).
  int64_t z = analytics::days_from_civil(day.year, day.month, day.day) + n + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return {static_cast<int>(y), m, d};
}

}  // namespace core_store::tasks::detail
