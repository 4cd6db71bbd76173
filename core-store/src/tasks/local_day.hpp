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

// The date `n` days after `day`.
using core_model::calendar::add_days;

}  // namespace core_store::tasks::detail
