// Unicode helpers over UTF-8 text: decoding, the White_Space, Alphabetic and
// Numeric properties, CJK ranges and full lower-casing. Tables are generated
// at build time from Debian's Unicode data files. Invalid UTF-8 bytes are
// never dropped: they decode as single non-letter units and are copied
// through unchanged by the transforming functions. Pure; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core_model::unicode {

// One decoded unit: a scalar value, or (valid == false) one invalid byte
// reported as U+FFFD.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// Decodes the unit at byte `i` of `s` (i < s.size()).
Decoded decode(std::string_view s, std::size_t i);
// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);
// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// `s` with every invalid byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

bool is_white_space(char32_t cp);  // White_Space property
bool is_alphabetic(char32_t cp);   // Alphabetic property
bool is_numeric(char32_t cp);      // general category Nd, Nl or No
inline bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }
// U+3400–U+4DBF, U+4E00–U+9FFF, U+F900–U+FAFF.
bool is_cjk(char32_t cp);

// Full Unicode lower-casing (special casings and final sigma included).
std::string to_lower(std::string_view s);

// Unicode white space removed at both ends / at the start / at the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Number of units (scalar values; an invalid byte counts as one).
std::size_t char_count(std::string_view s);
// Pieces between runs of white space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view s);
// The pieces of `split_white_space` joined with single spaces.
std::string collapse_white_space(std::string_view s);
// The first `max_chars` units of `collapse_white_space(s)`, without
// collapsing the rest (for summaries cut to a length anyway).
std::string collapse_white_space(std::string_view s, std::size_t max_chars);

// The lower-cased form of a text as far as comparisons with lower-case
// needles can tell, mostly without a copy. Lower-casing maps ASCII letters to
// ASCII and every other character to non-ASCII bytes, except U+0130 (to "i"
// and a combining dot) and U+212A KELVIN SIGN (to "k"). Without those two, a
// needle of lower-case ASCII and caseless characters (CJK, punctuation)
// matches the lower-cased text exactly where it matches the text with ASCII
// letters folded; with them the full lower-cased copy is compared.
class LowerForAscii {
 public:
  explicit LowerForAscii(std::string_view s);
  LowerForAscii(const LowerForAscii&) = delete;
  LowerForAscii& operator=(const LowerForAscii&) = delete;

  bool contains(std::string_view needle) const;
  bool starts_with(std::string_view needle) const;
  bool equals(std::string_view needle) const;
  // One pass over the text for all needles.
  bool contains_any(std::span<const std::string_view> needles) const;
  bool starts_with_any(std::span<const std::string_view> needles) const;

 private:
  bool same_from(std::size_t at, std::string_view needle) const;

  std::string_view text_;
  std::string lowered_;
};

}  // namespace core_model::unicode
