// Shared checks of the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core_model/unicode.hpp"

namespace qm_fuzz {

// Number of invalid UTF-8 units; redaction must neither drop nor create any.
inline std::size_t invalid_units(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = core_model::unicode::decode(s, i);
    n += d.valid ? 0 : 1;
    i += d.len;
  }
  return n;
}

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace qm_fuzz
