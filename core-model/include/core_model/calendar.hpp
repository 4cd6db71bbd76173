// Calendar arithmetic on proleptic Gregorian dates without a time zone: the
// one kernel behind every day count and date step of the system (the
// well-known days-from-civil algorithm and its inverse). Valid far beyond
// any date used here. Pure; any thread.
#pragma once

#include <cstdint>

namespace core_model::calendar {

// A date without time zone (proleptic Gregorian; month 1–12, day 1–31).
struct CalendarDay {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;

  friend bool operator==(const CalendarDay&, const CalendarDay&) = default;
};

// Days since 1970-01-01 of a date.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The date `z` days after 1970-01-01; the inverse of `days_from_civil`.
constexpr CalendarDay civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int>(y + (m <= 2)), m, d};
}

// The date `n` days after `day`.
constexpr CalendarDay add_days(const CalendarDay& day, int64_t n) {
  return civil_from_days(days_from_civil(day.year, day.month, day.day) + n);
}

}  // namespace core_model::calendar
