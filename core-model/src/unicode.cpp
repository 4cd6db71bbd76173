/*
 * Checks, repairs, classifies and reshapes UTF-8 text, and searches it without regard to ASCII
 * case. Scanning loops mostly take ASCII bytes directly and hand the others to decode, which
 * reports a code point, a length and whether the bytes were valid; the loop then advances by that
 * length. Invalid bytes do not stop the transforms: they count as characters that are not white
 * space, and only to_valid_utf8 replaces them. Character properties and case mappings come from
 * sorted tables searched by bisection. Functions that return string_view give slices of their
 * argument, so the caller's text must outlive them.
 */
#include "core_model/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "core_model_unicode_tables.hpp"

namespace core_model::unicode {
namespace {

using tables::Range;

// The table must be sorted and its ranges must not overlap. For ranges 10-20 and 30-40, the value
// 25 finds 30-40 as the first that ends late enough, and 30 > 25 shows that it lies in the gap.
template <std::size_t N>
bool in_ranges(const Range (&table)[N], char32_t cp) {
  // First range whose last >= cp; cp is inside when first <= cp.
  const Range* it = std::lower_bound(std::begin(table), std::end(table), cp,
                                     [](const Range& r, char32_t v) { return r.last < v; });
  return it != std::end(table) && it->first <= cp;
}

// Stands in for kCaseIgnorable on the ASCII path of to_lower, so the two must agree on ASCII
// characters.
constexpr std::string_view kAsciiCaseIgnorable = "'.:^`";

// Continuation bytes have the form 10xxxxxx, that is 0x80 to 0xBF.
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The range 0x09 to 0x0D is tab, line feed, vertical tab, form feed and carriage return;
// is_white_space uses the same ASCII set.
bool is_ascii_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// End of the run of ASCII bytes that starts at `i`, eight bytes at a time.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  // The top bit of each of the eight bytes. ASCII bytes have it clear, so a non-zero AND means at
  // least one byte is not ASCII.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    // memcpy allows a read from an unaligned address. Byte order does not matter, since the test
    // asks only whether a top bit is set somewhere.
    std::memcpy(&w, s.data() + i, 8);
    if (w & kHigh) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  // Equals the starting index when the first byte is not ASCII, and s.size() when the run reaches
  // the end, so callers test for the end before decoding.
  return i;
}

bool is_cased(char32_t cp) { return in_ranges(tables::kCased, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(tables::kCaseIgnorable, cp); }

// The unit that ends exactly at byte `end` (end > 0), decoded backwards so
// that it agrees with forward decoding from any unit boundary: a well-formed
// sequence ending at `end`, otherwise the single byte before `end`.
Decoded decode_before(std::string_view s, std::size_t end, std::size_t& start) {
  // A UTF-8 sequence has at most four bytes, so the search for its first byte goes no further
  // back.
  std::size_t lowest = end >= 4 ? end - 4 : 0;
  for (std::size_t k = end - 1;; --k) {
    if (!is_cont(static_cast<unsigned char>(s[k]))) {
      Decoded d = decode(s, k);
      // The sequence must end exactly at end. In C3 A9 80 the search reaches C3, whose sequence
      // stops one byte short, so the final 80 is a unit of its own.
      if (d.valid && k + d.len == end) {
        start = k;
        return d;
      }
      break;
    }
    // Tested before k is decreased, which also keeps the unsigned index from wrapping below zero.
    if (k == lowest) break;
  }
  // An ASCII byte would have been found above, so this byte is invalid.
  start = end - 1;
  return {0xFFFD, 1, false};
}

// Word-final test for capital sigma: a cased letter before it and none after
// it, case-ignorable characters skipped on both sides.
bool cased_follows(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    Decoded d = decode(s, i);
    // An invalid byte ends the word, as it does in to_lower.
    if (!d.valid) return false;
    if (!is_case_ignorable(d.cp)) return is_cased(d.cp);
    i += d.len;
  }
  return false;
}

// Looks first among the special mappings, which write len code points, then among the one-to-one
// mappings. A code point in neither table is written unchanged. Both tables have to be sorted by
// cp.
void append_lower(std::string& out, char32_t cp) {
  const auto* sp = std::lower_bound(
      std::begin(tables::kLowerSpecial), std::end(tables::kLowerSpecial), cp,
      [](const tables::LowerSpecial& e, char32_t v) { return e.cp < v; });
  if (sp != std::end(tables::kLowerSpecial) && sp->cp == cp) {
    for (std::uint8_t k = 0; k < sp->len; ++k) append_utf8(out, sp->lower[k]);
    return;
  }
  const auto* it = std::lower_bound(
      std::begin(tables::kLowerSimple), std::end(tables::kLowerSimple), cp,
      [](const tables::LowerSimple& e, char32_t v) { return e.cp < v; });
  append_utf8(out, it != std::end(tables::kLowerSimple) && it->cp == cp ? it->lower : cp);
}

}  // namespace


// Chooses one to four bytes by the limits 0x80, 0x800 and 0x10000. The value is not checked, so
// the caller must pass a real Unicode scalar value.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For U+00E9 the upper bits give C3 and the low six give A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    i = ascii_run_end(s, i);
    // The ASCII run may reach the end of the text, and decode needs a byte to look at.
    if (i == s.size()) break;
    Decoded d = decode(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

// Valid stretches are copied whole, and only when a bad unit or the end is met. For the bytes a,
// FF, b it copies a, writes U+FFFD, moves run behind the FF and finally copies b.
std::string to_valid_utf8(std::string_view s) {
  std::string out;
  // Only a first estimate: U+FFFD takes three bytes, so repaired text can outgrow the input.
  out.reserve(s.size());
  std::size_t run = 0;  // start of the valid bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    i = ascii_run_end(s, i);
    if (i == s.size()) break;
    Decoded d = decode(s, i);
    if (!d.valid) {
      out.append(s.substr(run, i - run));
      append_utf8(out, 0xFFFD);
      run = i + d.len;
    }
    i += d.len;
  }
  // For fully valid input run is still 0, and this one append copies everything.
  out.append(s.substr(run));
  return out;
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return in_ranges(tables::kWhiteSpace, cp);
}

bool is_alphabetic(char32_t cp) {
  // Setting bit 0x20 maps upper case onto lower case. The neighbours stay outside: '@' becomes
  // 0x60, just below 'a', and '[' becomes 0x7B, just above 'z'.
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return in_ranges(tables::kAlphabetic, cp);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return in_ranges(tables::kNumeric, cp);
}

// Covers ideographs in these three blocks; kana, Hangul and the ideographs above U+FFFF give
// false.
bool is_cjk(char32_t cp) {
  return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF);
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool after_cased = false;  // last non-case-ignorable unit so far was cased
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t run = ascii_run_end(s, i);
    if (run > i) {
      // Marks where this run starts in the output, so the loop below lowers the new bytes only.
      const std::size_t base = out.size();
      out.append(s.substr(i, run - i));
      for (std::size_t k = base; k < out.size(); ++k)
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + 32);
      // In ASCII the letters are cased and exactly ' . : ^ ` case-ignorable,
      // so the last other byte of the run decides.
      for (std::size_t k = run; k > i; --k) {
        const char c = s[k - 1];
        if (kAsciiCaseIgnorable.find(c) == std::string_view::npos) {
          // If the whole run is case-ignorable this is never reached and the flag keeps its
          // earlier value, so an apostrophe between a letter and a sigma does not hide the letter.
          after_cased = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
          break;
        }
      }
      i = run;
      if (i == s.size()) break;
    }
    Decoded d = decode(s, i);
    if (!d.valid) {
      // The bad byte is kept as it is, so invalid input gives invalid output, and it counts as a
      // break between words.
      out.push_back(s[i]);
      after_cased = false;
      ++i;
      continue;
    }
    // Compatibility ideographs, from U+F900 on, take the general path through the tables.
    if (is_cjk(d.cp) && d.cp < 0xF900) {
      // Unified ideographs: no mapping, neither cased nor case-ignorable.
      out.append(s.substr(i, d.len));
      after_cased = false;
      i += d.len;
      continue;
    }
    if (d.cp == 0x03A3) {
      // Sigma ending a word becomes U+03C2, otherwise U+03C3: ΟΣ gives ος, and ΣΟ gives σο.
      const bool final_sigma = after_cased && !cased_follows(s, i + d.len);
      append_utf8(out, final_sigma ? 0x03C2 : 0x03C3);
    } else {
      append_lower(out, d.cp);
    }
    // Uses the original code point, not its lowered form. A case-ignorable one leaves the flag
    // alone.
    if (!is_case_ignorable(d.cp)) after_cased = is_cased(d.cp);
    i += d.len;
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!is_ascii_space(b)) break;
      ++i;
      continue;
    }
    Decoded d = decode(s, i);
    // An invalid byte is not white space, so trimming stops there and keeps it.
    if (!d.valid || !is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_space(b)) break;
      --end;
      continue;
    }
    std::size_t start = 0;
    Decoded d = decode_before(s, end, start);
    if (!d.valid || !is_white_space(d.cp)) break;
    // Steps over the whole multi-byte character, so a sequence is never cut in half.
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Gives at least one line, even for empty text, and an empty last line after a final line feed:
// "a\r\nb\n" gives "a", "b" and "". One carriage return is dropped per line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t run = ascii_run_end(s, i);
    n += run - i;
    i = run;
    if (i == s.size()) break;
    // An invalid unit counts as one character, just like a valid sequence.
    i += decode(s, i).len;
    ++n;
  }
  return n;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t piece = std::string_view::npos;  // start of the current piece
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    bool ws;
    std::size_t len = 1;
    if (b < 0x80) {
      ws = is_ascii_space(b);
    } else {
      Decoded d = decode(s, i);
      ws = d.valid && is_white_space(d.cp);
      len = d.len;
    }
    // A piece is closed by the first white space after it; further white space finds none open, so
    // gaps of any length produce no empty pieces.
    if (ws && piece != std::string_view::npos) {
      out.push_back(s.substr(piece, i - piece));
      piece = std::string_view::npos;
    } else if (!ws && piece == std::string_view::npos) {
      piece = i;
    }
    i += len;
  }
  if (piece != std::string_view::npos) out.push_back(s.substr(piece));
  return out;
}

// One pass, no list of pieces: a gap of white space becomes one space once
// the next piece starts, and none is written before the first or after the
// last. The result is never longer than the input, so it is written in place.
std::string collapse_white_space(std::string_view s, std::size_t max_chars) {
  // No character takes more than four bytes.
  std::string out(max_chars < s.size() / 4 ? max_chars * 4 : s.size(), '\0');
  // The buffer already has its full size and is filled through raw pointers, so it must not be
  // resized before the loop is over. Comparing max_chars with a quarter of the size first keeps
  // the multiplication from overflowing when the limit is npos.
  char* const first = out.data();
  char* o = first;
  bool gap = false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size() && chars < max_chars;) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (is_ascii_space(b)) {
        gap = true;
      } else {
        // Nothing written yet means the gap is leading white space, which is dropped.
        if (gap && o != first) {
          *o++ = ' ';
          // The space counts towards the limit too, so the limit is tested again before the next
          // character is written.
          if (++chars == max_chars) break;
        }
        gap = false;
        *o++ = static_cast<char>(b);
        ++chars;
      }
      ++i;
      continue;
    }
    Decoded d = decode(s, i);
    if (d.valid && is_white_space(d.cp)) {
      gap = true;
    } else {
      if (gap && o != first) {
        *o++ = ' ';
        if (++chars == max_chars) break;
      }
      gap = false;
      // Copies the unit byte for byte, invalid ones included.
      std::memcpy(o, s.data() + i, d.len);
      o += d.len;
      ++chars;
    }
    i += d.len;
  }
  out.resize(static_cast<std::size_t>(o - first));
  return out;
}

std::string collapse_white_space(std::string_view s) {
  return collapse_white_space(s, std::string_view::npos);
}

namespace {

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Holds U+0130 or U+212A; ASCII is skipped eight bytes at a time.
bool lowers_to_ascii_from_beyond(std::string_view s) {
  // A word holding a non-ASCII byte is walked one byte at a time until a clean word follows.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(s[i]);
    // substr shortens itself at the end of the text, so a cut-off sequence compares unequal
    // instead of being read past the end.
    if (b == 0xC4 && s.substr(i, 2) == "\xC4\xB0") return true;
    if (b == 0xE2 && s.substr(i, 3) == "\xE2\x84\xAA") return true;
    ++i;
  }
  return false;
}

}  // namespace

// Usually text_ just views the caller's bytes, which must then outlive this object. Only U+0130,
// which lowers to i plus a combining dot, and U+212A, which lowers to k, need a lowered copy, as
// folding ASCII alone would miss those letters.
LowerForAscii::LowerForAscii(std::string_view s) : text_(s) {
  if (lowers_to_ascii_from_beyond(s)) {
    lowered_ = to_lower(s);
    text_ = lowered_;
  }
}

// The needle must already be lower case: only the text is folded, so a needle holding 'A' never
// matches.
bool LowerForAscii::contains(std::string_view needle) const {
  if (needle.empty()) return true;
  const std::size_t n = text_.size(), m = needle.size();
  if (m > n) return false;
  // Candidates are found with memchr, for both cases of a letter; most texts
  // hold the first byte of a needle rarely.
  const char first = needle[0];
  const bool letter = first >= 'a' && first <= 'z';
  const char* base = text_.data();
  // Cannot wrap below zero, since m > n has returned already.
  const std::size_t last = n - m;  // the last possible start
  constexpr std::size_t kNone = std::string_view::npos;
  auto find = [&](char c, std::size_t from) -> std::size_t {
    if (from > last) return kNone;
    const void* p = std::memchr(base + from, c, last + 1 - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : kNone;
  };
  // lo and up hold the next lower-case and upper-case candidates, and the smaller is tried first.
  // For "Axab" and needle "ab" they start at 2 and 0; position 0 fails, up runs out, and 2
  // matches.
  std::size_t lo = find(first, 0);
  std::size_t up = letter ? find(static_cast<char>(first - 32), 0) : kNone;
  for (;;) {
    const std::size_t i = std::min(lo, up);
    // kNone is the largest index value, so the minimum equals it only when both searches have
    // ended.
    if (i == kNone) return false;
    if (same_from(i, needle)) return true;
    if (i == lo) lo = find(first, i + 1);
    if (i == up) up = find(static_cast<char>(first - 32), i + 1);
  }
}

// The length is tested first because same_from does no bounds check.
bool LowerForAscii::starts_with(std::string_view needle) const {
  return text_.size() >= needle.size() && same_from(0, needle);
}

bool LowerForAscii::equals(std::string_view needle) const {
  return text_.size() == needle.size() && same_from(0, needle);
}

// An empty needle gives true before any search is made; an empty list gives false.
bool LowerForAscii::contains_any(std::span<const std::string_view> needles) const {
  for (auto n : needles)
    if (n.empty()) return true;
  // One memchr-driven pass per needle beats one byte-by-byte pass for all.
  for (auto n : needles)
    if (contains(n)) return true;
  return false;
}

bool LowerForAscii::starts_with_any(std::span<const std::string_view> needles) const {
  for (auto n : needles)
    if (starts_with(n)) return true;
  return false;
}

// The caller guarantees that at plus the needle's length stays within text_. Bytes beyond ASCII
// are compared unchanged.
bool LowerForAscii::same_from(std::size_t at, std::string_view needle) const {
  for (std::size_t k = 0; k < needle.size(); ++k)
    if (fold_ascii(text_[at + k]) != needle[k]) return false;
  return true;
}

std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // unsigned char keeps bytes from 0x80 up out of the control range below, so UTF-8 sequences are
  // copied unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace core_model::unicode
