/*
 * Estimates how many tokens a text costs by walking its code points, counting runs of ASCII word
 * characters and single wide East Asian characters, and weighing the two sums.
 */
#include "core_store/recall/tokens.hpp"

#include "core_model/unicode.hpp"

namespace core_store::recall {

uint64_t estimate_tokens(std::string_view text) {
  // Counted in tenths so that 1.3 per run never picks up a float error.
  uint64_t wide = 0, runs = 0;
  bool in_run = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = core_model::unicode::decode(text, i);
    i += d.len;
    const char32_t c = d.valid ? d.cp : 0xFFFD;
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (word) {
      if (!in_run) ++runs;
      in_run = true;
      continue;
    }
    in_run = false;
    if ((c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
        (c >= 0xFF00 && c <= 0xFFEF))
      ++wide;
  }
  // Adding 9 rounds up to a whole token: two runs and one wide character give (10 + 26 + 9) / 10 =
  // 4.
  return (wide * 10 + runs * 13 + 9) / 10;
}

}  // namespace core_store::recall
