// Saturating integer arithmetic for numbers that come from outside files.
//
// Counters and token counts read from agents' logs are untrusted: a value
// near the limits of int64_t must not overflow (undefined behaviour) when it
// is added to or multiplied with another. These helpers clamp to the range
// of int64_t instead. All are constexpr and thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace core_model {

// a + b, clamped to [INT64_MIN, INT64_MAX].
constexpr int64_t sat_add(int64_t a, int64_t b) noexcept {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// a - b, clamped to [INT64_MIN, INT64_MAX].
constexpr int64_t sat_sub(int64_t a, int64_t b) noexcept {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// a * b, clamped to [INT64_MIN, INT64_MAX].
constexpr int64_t sat_mul(int64_t a, int64_t b) noexcept {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// Sum of all values, clamped at each step.
constexpr int64_t sat_sum(std::initializer_list<int64_t> values) noexcept {
  int64_t total = 0;
  for (int64_t v : values) total = sat_add(total, v);
  return total;
}

// acc += v, clamped.
constexpr void sat_accumulate(int64_t& acc, int64_t v) noexcept { acc = sat_add(acc, v); }

}  // namespace core_model
