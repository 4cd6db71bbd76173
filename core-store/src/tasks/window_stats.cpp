/*
 * Picks percentiles by nearest rank and computes how many days ago a year-month-day string was.
 * The percentile functions share one template that sorts a copy, so the caller's data keeps its
 * order and an empty input gives zero.
 */
#include "core_store/tasks/window_stats.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace core_store::tasks::text {

namespace {

template <class T>
T nearest_rank(std::span<const T> values, double q) {
  if (values.empty()) return T{};
  std::vector<T> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  // With 4 values and q 0.5 the position is 1.5, which rounds to 2 and picks the third smallest;
  // no interpolation takes place.
  const double pos = std::round(q * static_cast<double>(sorted.size() - 1));
  std::size_t idx = 0;
  // The bounds are tested while pos is still a double, because casting an out-of-range double to
  // an integer is undefined. A negative or NaN position stays at index 0.
  if (pos > 0) idx = pos >= static_cast<double>(sorted.size() - 1) ? sorted.size() - 1 : static_cast<std::size_t>(pos);
  return sorted[idx];
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

template <class T>
bool read_number(std::string_view t, std::size_t max_digits, T& out) {
  // The digit limit keeps the value well inside its type, and the loop below rejects signs and
  // spaces.
  if (t.empty() || t.size() > max_digits) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && p == t.data() + t.size();
}

}  // namespace

int64_t percentile_i64(std::span<const int64_t> values, double q) { return nearest_rank(values, q); }
uint64_t percentile_u64(std::span<const uint64_t> values, double q) { return nearest_rank(values, q); }
double percentile_f64(std::span<const int64_t> values, double q) {
  const double v = static_cast<double>(nearest_rank(values, q));
  return std::round(v * 10.0) / 10.0;
}

std::optional<int64_t> days_since_ymd(std::string_view ymd, const analytics::CalendarDay& today) {
  const auto d1 = ymd.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = ymd.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  if (!read_number(ymd.substr(0, d1), 6, year) || !read_number(ymd.substr(d1 + 1, d2 - d1 - 1), 2, month) ||
      !read_number(ymd.substr(d2 + 1), 2, day))
    return std::nullopt;
  // The month is checked before days_in_month runs, since that function indexes its table with m -
  // 1.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // Past dates give a positive result and future dates a negative one.
  return analytics::days_from_civil(today.year, today.month, today.day) - analytics::days_from_civil(year, month, day);
}

}  // namespace core_store::tasks::text
