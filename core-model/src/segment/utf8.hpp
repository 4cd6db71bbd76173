// The little UTF-8 decoding and the character classes the segmenter needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core_model::segment::detail {

// Stands for one byte that does not start a well-formed UTF-8 sequence; it is
// in no character class, so it becomes a piece of its own.
inline constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

struct Char {
  std::uint32_t cp;
  std::size_t len;  // bytes, at least 1
};

// Decodes the character at `p` (< text.size()). Overlong forms, surrogates,
// code points above U+10FFFF and truncated sequences give kInvalid for their
// first byte only; decoding resumes at the next byte.
inline Char decode(std::string_view text, std::size_t p) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + p;
  const std::size_t left = text.size() - p;
  const unsigned c = s[0];
  if (c < 0x80) return {c, 1};
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < left && s[i] >= lo && s[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {((c & 0x1Fu) << 6) | (s[1] & 0x3Fu), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2))
      return {((c & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu), 3};
  } else if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return {((c & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu),
              4};
  }
  return {kInvalid, 1};
}

inline bool is_ascii_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }

inline bool is_ascii_alnum(std::uint32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// CJK characters the HMM knows (finalseg's re_han).
inline bool is_hmm_han(std::uint32_t c) { return c >= 0x4E00 && c <= 0x9FD5; }

// Characters that form blocks for the dictionary (jieba's re_han_default).
inline bool is_block_char(std::uint32_t c) {
  if (c < 0x80) {
    switch (c) {
      case '+': case '#': case '&': case '.': case '_': case '%': case '-': return true;
      default: return is_ascii_alnum(c);
    }
  }
  return is_hmm_han(c);
}

}  // namespace core_model::segment::detail
