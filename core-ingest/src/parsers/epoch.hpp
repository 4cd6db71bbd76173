// Epoch milliseconds of a JSON number, shared by the time readers over both
// JSON libraries: values below 10^10 are seconds (multiplied as the unsigned
// 64-bit product, so out-of-range seconds wrap rather than overflow), others
// already milliseconds. Pure; any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace core_ingest::parsers::epoch {

// Epoch milliseconds of an integer time value.
inline int64_t from_number(int64_t n) {
  if (n < 10'000'000'000LL) {
    return static_cast<int64_t>(static_cast<uint64_t>(n) * 1000ULL);
  }
  return n;
}

// Epoch milliseconds of a floating time value: truncated toward zero,
// clamped to the 64-bit range, NaN as 0.
inline int64_t from_double(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return from_number(std::numeric_limits<int64_t>::max());
  if (d <= -9.2233720368547758e18) return from_number(std::numeric_limits<int64_t>::min());
  return from_number(static_cast<int64_t>(d));
}

}  // namespace core_ingest::parsers::epoch
