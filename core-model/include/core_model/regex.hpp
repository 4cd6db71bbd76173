// A compiled PCRE2 pattern (UTF, Unicode classes, JIT where available) shared
// read-only by every thread. Match scratch space is kept per thread, so a
// `Regex` needs no lock. Patterns are program constants: one that fails to
// compile aborts the process at first use. Invalid UTF-8 in a subject never
// makes a match fail: it is matched as non-characters.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core_model::regex {

class Regex {
 public:
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Byte range [first, second) of a match.
  using Span = std::pair<std::size_t, std::size_t>;

  // The leftmost match at or after byte `start`: none when there is none,
  // the PCRE2 error code when matching failed (a resource limit on a
  // pathological text).
  std::expected<std::optional<Span>, int> match_from(std::string_view text,
                                                     std::size_t start) const;

  // The methods below read a failed match as no match.

  // True when the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;

  // Byte range of group `group` (0 = whole match) of the leftmost match.
  std::optional<Span> find(std::string_view text, int group = 0) const;

  // Every non-overlapping match replaced by `replacement`, in which "$1"
  // stands for the first group. Returns nullopt when nothing matched, so the
  // caller can keep its text without a copy.
  std::optional<std::string> replace_all(std::string_view text,
                                         std::string_view replacement) const;

  // Only the first match replaced.
  std::optional<std::string> replace_first(std::string_view text,
                                           std::string_view replacement) const;

 private:
  std::optional<std::string> replace(std::string_view text, std::string_view replacement,
                                     bool global) const;
  // Runs one match from `start`; fills `ov` with group offsets. The PCRE2
  // result: negative on no match or failure.
  int match_at(std::string_view text, std::size_t start, std::size_t* ov, int pairs) const;

  void* code_ = nullptr;  // pcre2_code_8*
};

// The text of a PCRE2 error code.
std::string error_message(int code);

}  // namespace core_model::regex
