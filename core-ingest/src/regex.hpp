// A compiled PCRE2 pattern (UTF, Unicode classes, JIT where available) shared
// read-only by every thread. Match scratch space is kept per thread, so a
// `Regex` needs no lock. Patterns are program constants: one that fails to
// compile aborts the process at first use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core_ingest::detail {

class Regex {
 public:
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;

  // Byte range of group `group` (0 = whole match) of the leftmost match.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text,
                                                          int group = 0) const;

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
  // Runs one match from `start`; fills `ov` with group offsets. False on no match.
  bool match_at(std::string_view text, std::size_t start, std::size_t* ov, int pairs) const;

  void* code_ = nullptr;  // pcre2_code_8*
};

}  // namespace core_ingest::detail
