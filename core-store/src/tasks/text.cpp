#include "core_store/tasks/text.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "core_model/redact.hpp"
#include "core_model/unicode.hpp"

namespace core_store::tasks::text {
namespace {

// ---- UTF-8 and white space -------------------------------------------------

namespace unicode = core_model::unicode;

// Byte length of the unit at `s[i]` (an invalid byte is one unit).
std::size_t unit_len(std::string_view s, std::size_t i) { return unicode::decode(s, i).len; }

// Byte length of the white-space character at `s[i]`, 0 when there is none.
std::size_t white_at(std::string_view s, std::size_t i) {
  const unicode::Decoded d = unicode::decode(s, i);
  return d.valid && unicode::is_white_space(d.cp) ? d.len : 0;
}

// Byte offset where the `n`th character begins (or the size when fewer).
std::size_t byte_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; n > 0 && i < s.size(); --n) i += unit_len(s, i);
  return i;
}

bool starts_with_ignoring_ascii_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (unicode::ascii_lower(s[i]) != prefix[i]) return false;
  return true;
}

void erase_all(std::string& s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (std::size_t j; (j = s.find(what, i)) != std::string::npos; i = j + what.size()) out.append(s, i, j - i);
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

// ---- the passes of the display cleaning -------------------------------------

// [label](target) and ![alt](target) become their label.
std::string strip_markdown_links(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;  // start of the text not yet emitted
  std::size_t i = 0;
  // The first ']' after a '[' only moves forward as the scan does; caching it
  // keeps runs of unmatched brackets linear.
  std::size_t close = 0;
  while ((i = s.find('[', i)) != std::string_view::npos) {
    if (close <= i) close = s.find(']', i + 1);
    if (close == std::string_view::npos) break;  // no ']' anywhere further on
    const std::string_view label = s.substr(i + 1, close - i - 1);
    const std::size_t next_open = s.find('[', i + 1);
    const bool label_has_open = next_open != std::string_view::npos && next_open < close;
    if (close + 1 < s.size() && s[close + 1] == '(' && !label_has_open) {
      std::size_t end = close + 2;
      while (end < s.size() && s[end] != ')' && white_at(s, end) == 0) end += unit_len(s, end);
      if (end < s.size() && s[end] == ')') ++end;
      std::size_t before_end = i;
      if (before_end > copied && s[before_end - 1] == '!') --before_end;
      out.append(s.substr(copied, before_end - copied));
      out.append(label);
      copied = i = end;
      continue;
    }
    ++i;
  }
  out.append(s.substr(copied));
  return out;
}

// The characters besides white space that end a home-folder path.
bool ends_path(char c) {
  return c == ',' || c == ';' || c == ':' || c == '\'' || c == '"' || c == '`' || c == ')' || c == ']';
}

// Home-folder paths become their last component ("~" when too short to have one).
std::string shorten_home_paths(std::string_view s) {
  static constexpr std::string_view kRoots[] = {"/Users/", "/home/"};
  static constexpr std::string_view kFileScheme = "file://";
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  // Next occurrence of each root at or after `pos`; kept between rounds so
  // that each root is searched for only once per occurrence.
  std::size_t next[std::size(kRoots)] = {};
  for (std::size_t r = 0; r < std::size(kRoots); ++r) next[r] = s.find(kRoots[r]);
  for (;;) {
    std::size_t start = std::string_view::npos;
    for (std::size_t r = 0; r < std::size(kRoots); ++r) {
      if (next[r] != std::string_view::npos && next[r] < pos) next[r] = s.find(kRoots[r], pos);
      start = std::min(start, next[r]);
    }
    if (start == std::string_view::npos) break;
    std::size_t end = start;
    while (end < s.size() && !ends_path(s[end]) && white_at(s, end) == 0) end += unit_len(s, end);
    std::size_t before_end = start;
    if (before_end - pos >= kFileScheme.size() &&
        s.substr(before_end - kFileScheme.size(), kFileScheme.size()) == kFileScheme)
      before_end -= kFileScheme.size();
    out.append(s.substr(pos, before_end - pos));

    std::string_view last;
    std::size_t components = 0;
    const std::string_view path = s.substr(start, end - start);
    for (std::size_t a = 0; a < path.size();) {
      std::size_t b = path.find('/', a);
      if (b == std::string_view::npos) b = path.size();
      if (b > a) {
        ++components;
        last = path.substr(a, b - a);
      }
      a = b + 1;
    }
    if (components < 3) out.push_back('~');
    else out.append(last);
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

// Wrapper blocks that agents inject into transcripts, removed in this order.
constexpr std::array<std::string_view, 11> kWrapperTags{
    "external_codex_apps_open_page", "system-reminder",       "task-notification",
    "command-name",                  "command-message",       "command-args",
    "local-command-caveat",          "local-command-stdout",  "environment_context",
    "turn_aborted",                  "INSTRUCTIONS",
};

// One forward pass per name: the space left by a removed block cannot start
// an opening form, so searching on after a block is the same as searching the
// edited text from its start again.
void strip_wrapper_blocks(std::string& s) {
  for (std::string_view name : kWrapperTags) {
    // Built by appending: g++ 12 warns falsely (-Wrestrict) on "<" + string.
    std::string open("<");
    open.append(name);
    std::string close("</");
    close.append(name).append(">");
    if (s.find(open) == std::string::npos) continue;
    std::string out;
    out.reserve(s.size());
    std::size_t from = 0;
    bool closes_left = true;  // once no closing form follows, none follows later ones
    for (;;) {
      const std::size_t at = s.find(open, from);
      if (at == std::string::npos) break;
      const std::size_t after_open = at + open.size();
      std::size_t end = std::string::npos;
      if (closes_left) {
        if (const std::size_t c = s.find(close, after_open); c != std::string::npos) end = c + close.size();
        else closes_left = false;
      }
      if (end == std::string::npos) {
        const std::size_t gt = s.find('>', after_open);
        if (gt == std::string::npos) break;
        end = gt + 1;
      }
      out.append(s, from, at - from);
      out.push_back(' ');
      from = end;
    }
    out.append(s, from, std::string::npos);
    s = std::move(out);
  }
}

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

// <br>, </div>, <user_query>, <EMAIL> and the like become a space.
std::string strip_short_tags(std::string_view s) {
  constexpr std::size_t kMaxTag = 48;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && j - i - 1 <= kMaxTag && tag_char(s[j])) ++j;
    const std::size_t len = j - i - 1;
    if (j < s.size() && s[j] == '>' && len >= 1 && len <= kMaxTag) {
      out.push_back(' ');
      i = j + 1;
    } else {
      out.push_back('<');
      ++i;
    }
  }
  return out;
}

// Drops leading URLs that are followed by real words; a URL alone stays.
std::string strip_leading_urls(std::string_view s) {
  for (;;) {
    const std::string_view t = unicode::trim_start(s);
    if (!t.starts_with("http://") && !t.starts_with("https://")) break;
    std::size_t end = 0;
    while (end < t.size() && white_at(t, end) == 0) end += unit_len(t, end);
    const std::string_view rest = unicode::trim(t.substr(end));
    if (byte_of_char(rest, 3) >= rest.size()) break;  // fewer than 4 characters
    s = rest;
  }
  return std::string(s);
}

std::string drop_hash_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::string_view w : unicode::split_white_space(s)) {
    if (w.find_first_not_of('#') == std::string_view::npos) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

constexpr std::array<std::string_view, 3> kCorrectionPrefixes{"中途纠偏：", "用户纠偏：", "纠偏："};

}  // namespace

std::string clamp_chars(std::string_view text, std::size_t max) {
  if (max == 0) return std::string();
  // One unit past the limit is enough to tell whether the text is cut.
  std::string collapsed = max == std::numeric_limits<std::size_t>::max() ? unicode::collapse_white_space(text)
                                                                         : unicode::collapse_white_space(text, max + 1);
  if (unicode::char_count(collapsed) <= max) return collapsed;
  if (max == 1) return "…";
  collapsed.resize(byte_of_char(collapsed, max - 1));
  collapsed.append("…");
  return collapsed;
}

std::string strip_attachment_placeholders(std::string_view text) {
  static constexpr std::string_view kPlaceholders[] = {"image:", "image ", "attachment:",
                                                       "request interrupted"};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('[', i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string_view after = text.substr(open + 1);
    bool placeholder = false;
    for (auto p : kPlaceholders) placeholder = placeholder || starts_with_ignoring_ascii_case(after, p);
    if (!placeholder) {
      out.push_back('[');
      i = open + 1;
      continue;
    }
    const std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) return out;
    out.push_back(' ');
    i = close + 1;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

std::string clean_display_text(std::string_view text, std::size_t max) {
  std::string s = strip_markdown_links(text);
  s = shorten_home_paths(s);
  s = core_model::redact::redact_text(s).redacted;
  strip_wrapper_blocks(s);
  s = strip_short_tags(s);
  s = unicode::collapse_white_space(strip_attachment_placeholders(s));
  s = strip_leading_urls(s);
  s.erase(0, s.find_first_not_of(" #*->"));
  erase_all(s, "**");
  erase_all(s, "`");
  erase_all(s, "<LOCAL_PATH>");
  s = drop_hash_words(s);
  for (std::string_view prefix : kCorrectionPrefixes) {
    if (s.starts_with(prefix)) s = std::string(unicode::trim(std::string_view(s).substr(prefix.size())));
  }
  return clamp_chars(s, max);
}

}  // namespace core_store::tasks::text
