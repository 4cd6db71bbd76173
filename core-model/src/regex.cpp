// Compiles patterns with PCRE2 and runs them over UTF-8 text, reporting positions as byte offsets.
// A constructor compiles its pattern once; matching then goes through match_at, which works in the
// calling thread's scratch memory and copies the offsets out before returning. match_from keeps a
// failed match apart from no match, while search, find and replace treat both alike. The width
// must be defined before pcre2.h is included, since the header picks its 8-bit types and functions
// by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core_model/regex.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace core_model::regex {
namespace {

// Per-thread scratch: match data with room for 10 groups, and a JIT stack
// large enough for lazy block patterns over long pasted texts.
struct Scratch {
  pcre2_match_data* data = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_context* ctx = nullptr;
  Scratch() {
    data = pcre2_match_data_create(10, nullptr);
    ctx = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    // With a null callback, PCRE2 takes the third argument itself as the stack for JIT matches run
    // with this context.
    if (stack != nullptr) pcre2_jit_stack_assign(ctx, nullptr, stack);
  }
  ~Scratch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(ctx);
    if (stack != nullptr) pcre2_jit_stack_free(stack);
  }
};

// A match overwrites the match data, so each thread has its own; const calls on one Regex can then
// run in several threads at once.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

Regex::Regex(std::string_view pattern) {
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  // Fixes the newline as \n whatever the library's build default, so a dot matches \r but stops at
  // \n.
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE off = 0;
  // Invalid UTF-8 in the subject does not make the match fail with an error; such bytes just never
  // match. \w, \d and \b follow Unicode properties, and $ does not match before a final \n.
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY,
                             &err, &off, cctx);
  pcre2_compile_context_free(cctx);
  if (code == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    std::fprintf(stderr, "bad built-in pattern %.*s: %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), reinterpret_cast<const char*>(msg));
    std::abort();
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when absent
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

// Fills `pairs` start/end pairs, so `ov` needs room for 2 * pairs values; a negative return leaves
// it untouched.
int Regex::match_at(std::string_view text, std::size_t start, std::size_t* ov, int pairs) const {
  auto& s = scratch();
  auto* code = static_cast<pcre2_code*>(code_);
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  if (s.data == nullptr) return PCRE2_ERROR_NOMEMORY;
  int rc = pcre2_match(code, subject, text.size(), start, 0, s.data, s.ctx);
  // The interpreter does not use the JIT stack, so a text that exhausts it gets a second try
  // there.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(code, subject, text.size(), start, PCRE2_NO_JIT, s.data, s.ctx);
  }
  if (rc < 0) return rc;
  const PCRE2_SIZE* v = pcre2_get_ovector_pointer(s.data);
  const int have = static_cast<int>(pcre2_get_ovector_count(s.data));
  for (int i = 0; i < pairs; ++i) {
    // rc is one more than the highest group set: a pattern without groups gives 1, so a requested
    // pair 1 becomes -1.
    if (i < rc && i < have && v[2 * i] != PCRE2_UNSET) {
      ov[2 * i] = v[2 * i];
      ov[2 * i + 1] = v[2 * i + 1];
    } else {
      ov[2 * i] = ov[2 * i + 1] = static_cast<std::size_t>(-1);
    }
  }
  return rc;
}

// `start` is an offset into the whole text, not a cut, so \b and lookbehind still see the bytes
// before it.
std::expected<std::optional<Regex::Span>, int> Regex::match_from(std::string_view text,
                                                                 std::size_t start) const {
  std::size_t ov[2];
  const int rc = match_at(text, start, ov, 1);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Span>();
  if (rc < 0) return std::unexpected(rc);
  return std::optional<Span>(Span{ov[0], ov[1]});
}

bool Regex::search(std::string_view text) const {
  std::size_t ov[2];
  return match_at(text, 0, ov, 1) >= 0;
}

std::optional<Regex::Span> Regex::find(std::string_view text, int group) const {
  // Ten pairs, for groups 0 to 9; group 2 asks for three pairs and reads ov[4] and ov[5].
  std::size_t ov[20];
  if (group < 0 || group > 9 || match_at(text, 0, ov, group + 1) < 0) return std::nullopt;
  if (ov[2 * group] == static_cast<std::size_t>(-1)) return std::nullopt;
  return std::make_pair(ov[2 * group], ov[2 * group + 1]);
}

// Returns nullopt when nothing matched. Only "$1" is expanded, to nothing if the group is unset;
// "$2" stays literal.
std::optional<std::string> Regex::replace(std::string_view text, std::string_view replacement,
                                          bool global) const {
  std::size_t ov[4];
  std::size_t pos = 0;
  std::size_t copied = 0;
  std::optional<std::string> out;
  while (pos <= text.size() && match_at(text, pos, ov, 2) >= 0) {
    if (!out) out.emplace();
    out->append(text.substr(copied, ov[0] - copied));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      if (replacement[i] == '$' && i + 1 < replacement.size() && replacement[i + 1] == '1') {
        if (ov[2] != static_cast<std::size_t>(-1)) out->append(text.substr(ov[2], ov[3] - ov[2]));
        ++i;
      } else {
        out->push_back(replacement[i]);
      }
    }
    copied = ov[1];
    if (!global) break;
    // Without this step an empty match would repeat at the same place forever. Replacing x* by "-"
    // in "ab" gives "-a-b-".
    if (ov[1] == ov[0]) {
      // Empty match: step over one whole UTF-8 character.
      if (ov[1] >= text.size()) break;
      std::size_t next = ov[1] + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      out->append(text.substr(copied, next - copied));
      copied = next;
      pos = next;
    } else {
      pos = ov[1];
    }
  }
  if (!out) return std::nullopt;
  out->append(text.substr(copied));
  return out;
}

std::optional<std::string> Regex::replace_all(std::string_view text,
                                              std::string_view replacement) const {
  return replace(text, replacement, true);
}

std::optional<std::string> Regex::replace_first(std::string_view text,
                                                std::string_view replacement) const {
  return replace(text, replacement, false);
}

std::string error_message(int code) {
  PCRE2_UCHAR msg[256];
  // A negative result means PCRE2 has no full text for the code, so the number is shown instead.
  if (pcre2_get_error_message(code, msg, sizeof msg) < 0) return "unknown error " + std::to_string(code);
  return reinterpret_cast<const char*>(msg);
}

}  // namespace core_model::regex
