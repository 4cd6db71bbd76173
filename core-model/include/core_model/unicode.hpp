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

// Decodes the unit at byte `i` of `s` (i < s.size()). Overlong forms,
// surrogates, values above U+10FFFF and cut-off sequences are invalid for
// their first byte only. Inline: it sits on every text hot path.
inline Decoded decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  const Decoded bad{0xFFFD, 1, false};
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;        // overlong
    else if (b0 == 0xED) hi = 0x9F;   // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;        // overlong
    else if (b0 == 0xF4) hi = 0x8F;   // above U+10FFFF
  } else {
    return bad;
  }
  if (i + len > s.size()) return bad;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return bad;
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}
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

// ASCII letters A-Z lower-cased; every other byte (UTF-8 included) unchanged.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// `s` in double quotes, as error reports show a text: quote, backslash, line
// feed, carriage return, tab and NUL escaped with a backslash, other control
// characters as "\u{hex}", everything else (non-ASCII included) as it is.
std::string debug_quoted(std::string_view s);

// Unicode white space removed at both ends / at the start / at the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The lines of a text: split at line feeds, one trailing carriage return off
// each; a text without a line feed is one line (the empty text too).
std::vector<std::string_view> lines_of(std::string_view text);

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
