/*
 * Formats turn, optional step and event as one zero-padded key: 3, 2 and 17 give
 * "t00003.s002.e000017". Text order follows numeric order only while the numbers fit their
 * padding.
 */
#include "core_model/dotted.hpp"

#include <cinttypes>
#include <cstdio>

namespace core_model::dotted {

std::string make_dotted_order(uint32_t turn, std::optional<uint32_t> step, uint64_t event) {
  // Widest case: "t" + 10 + ".s" + 10 + ".e" + 20 digits.
  char buf[64];
  int n = 0;
  if (step)
    n = std::snprintf(buf, sizeof buf, "t%05" PRIu32 ".s%03" PRIu32 ".e%06" PRIu64, turn, *step, event);
  else
    n = std::snprintf(buf, sizeof buf, "t%05" PRIu32 ".e%06" PRIu64, turn, event);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace core_model::dotted
