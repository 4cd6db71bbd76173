// The little UTF-8 decoding and the character classes the segmenter needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core_model/unicode.hpp"

namespace core_model::segment::detail {

// Stands for one byte that does not start a well-formed UTF-8 sequence; it is
// in no character class, so it becomes a piece of its own.
inline constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

struct Char {
  std::uint32_t cp;
  std::size_t len;  // bytes, at least 1
};

// Decodes the character at `p` (< text.size()); an invalid byte is kInvalid
// for that byte only, and decoding resumes at the next byte.
inline Char decode(std::string_view text, std::size_t p) {
  const unicode::Decoded d = unicode::decode(text, p);
  return {d.valid ? static_cast<std::uint32_t>(d.cp) : kInvalid, d.len};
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
