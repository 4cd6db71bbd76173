/*
 * Parses text into an integer or a flag: malformed numbers come back as nullopt, while
 * unrecognised flag text is simply false.
 */
#include "core_store/db/meta.hpp"

#include <charconv>

namespace core_store::db {

std::optional<int64_t> meta_int(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Empty text and a lone sign stop here, so text[0] below exists.
  if (digits.empty()) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view num = (text[0] == '+') ? digits : text;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // Digits can still overflow: "9223372036854775808" yields nullopt, yet fits with a leading '-'.
  if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  return v;
}

bool meta_flag(std::string_view text) {
  if (text == "1") return true;
  if (text.size() != 4) return false;
  constexpr std::string_view want = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char ch = text[i];
    // Folds ASCII capitals only, so "TRUE" and "True" match.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != want[i]) return false;
  }
  return true;
}

}  // namespace core_store::db
