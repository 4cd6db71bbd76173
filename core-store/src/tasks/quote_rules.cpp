/*
 * Decides whether a piece of session text reads like natural language or like logs, code and
 * markup, and picks display quotes and summaries by that test. clean_natural_quote and
 * pick_clean_summary both put text through clean_display_text and judge the result with
 * is_noisy_quote. The tool-name and pushback tests share contains_any on ASCII-lowered input, as
 * the noise tables are matched on lowered text too, so entries in those tables must be lower case.
 * The functions keep no state between calls.
 */
#include "core_store/tasks/quote_rules.hpp"

#include <array>
#include <span>
#include <algorithm>
#include <string>
#include <vector>

#include "core_model/unicode.hpp"
#include "core_store/tasks/text.hpp"

namespace core_store::tasks::text {

namespace {

namespace unicode = core_model::unicode;

constexpr std::array<std::string_view, 25> kNoisyPrefixes{
    "---",          "#!/",           "http/1.",         "http/2",       "exit code",
    "command exited", "stdout:",     "stderr:",         "tool_result",  "error:",
    "warning:",     "created at:",   "updated at:",     "timestamp:",   "traceback (",
    "diff --git",   "@@ -",          "select ",         "insert ",      "create table",
    "<command-",    "<system-reminder", "<task-notification", "<local-command",
    "base directory for this skill"};

constexpr std::array<std::string_view, 13> kNoisyContains{
    "command-metadata.json", "\"source_path\"",     "\"byte_offset\"",     "created at: 20",
    "exit code 1",           "exit code 2",         "exit code 127",       "--- name:",
    "<command-name>",        "<command-message>",   "<system-reminder>",   "<task-notification>",
    "traceback (most recent"};

constexpr std::array<std::string_view, 3> kTimestampYears{"2025-", "2026-", "2027-"};

constexpr std::string_view kSymbolPunct = "\"'/:;<=>[\\]{|}";

constexpr std::array<std::string_view, 16> kCodeExtensions{".rs",  ".ts",    ".tsx", ".js",   ".jsx", ".py",
                                                           ".swift", ".md", ".json", ".toml", ".sql", ".css",
                                                           ".html", ".sh",  ".yaml", ".yml"};

constexpr std::array<std::string_view, 5> kWriteVerbs{"write", "edit", "patch", "create", "replace"};

using core_model::unicode::ascii_lower;

constexpr std::array<std::string_view, 9> kReadVerbs{"read", "grep", "glob", "find", "list",
                                                     "search", "view", "ls", "inspect"};

constexpr std::array<std::string_view, 24> kPushbackPhrases{
    "不对",   "错了",   "不是",  "别改",   "不要",  "回滚",     "撤销",       "错了呀",
    "显示是错误", "还是不行", "依然报错", "又挂了", "重新",  "搞错了",   "漏了",       "没修好",
    "还在",   "wrong",  "don't", "do not", "revert", "still broken", "not what i", "broken"};

// These markers are searched in the raw payload, not in a lowered copy, so their capitals matter,
// unlike in the noise, verb and pushback tables.
constexpr std::array<std::string_view, 5> kWrittenPathMarkers{"\"file_path\"", "\"Path\"", "\"TargetFile\"",
                                                              "*** Add File: ", "*** Update File: "};

bool contains_any(std::string_view hay, std::span<const std::string_view> needles) {
  for (auto n : needles) {
    if (hay.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Letters and digits of `s` (any script), ASCII capitals folded.
std::u32string echo_key(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = unicode::decode(s, i);
    i += d.len;
    if (!d.valid || !unicode::is_alphanumeric(d.cp)) continue;
    out.push_back((d.cp >= 'A' && d.cp <= 'Z') ? d.cp - 'A' + 'a' : d.cp);
  }
  return out;
}

bool is_ideograph(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

}  // namespace

// Cheap rejections by length, first character and known fragments come first; what is left is
// judged by counting kinds of characters. True means that the text should not be shown as a quote.
bool is_noisy_quote(std::string_view text) {
  const std::string t = unicode::collapse_white_space(strip_attachment_placeholders(text));
  const std::string l = unicode::ascii_lower(t);
  if (unicode::char_count(t) < 6) return true;
  if (l.starts_with('{') || l.starts_with('[')) return true;
  for (auto p : kNoisyPrefixes) {
    if (l.starts_with(p)) return true;
  }
  for (auto p : kNoisyContains) {
    if (l.find(p) != std::string::npos) return true;
  }

  std::size_t chars = 0, ideographs = 0, non_white = 0, word = 0, symbol = 0;
  for (std::size_t i = 0; i < t.size();) {
    const auto d = unicode::decode(t, i);
    i += d.len;
    ++chars;
    // An invalid byte sequence counts as one replacement character, which adds to non_white but to
    // neither word nor symbol.
    const char32_t cp = d.valid ? d.cp : 0xFFFD;
    if (is_ideograph(cp)) ++ideographs;
    if (d.valid && unicode::is_white_space(cp)) continue;
    ++non_white;
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || is_ideograph(cp)) ++word;
    else if ((cp >= '0' && cp <= '9') || (cp < 0x80 && kSymbolPunct.find(static_cast<char>(cp)) != std::string_view::npos))
      ++symbol;
  }

  bool has_year = false;
  for (auto y : kTimestampYears) has_year = has_year || l.find(y) != std::string::npos;
  // Catches short timestamped lines: "2025-03-01T10:00 build started" has a listed year, a "t" and
  // a colon within 89 characters. Four or more ideographs exempt a line, so a Chinese sentence
  // that quotes a time can pass.
  if (has_year && l.find('t') != std::string::npos && l.find(':') != std::string::npos && chars <= 89 &&
      ideographs < 4)
    return true;

  if (word < 6 || non_white == 0) return true;
  // Digits and the listed punctuation may make up at most 42% of the visible characters.
  // "abcdef{}[]=" has 5 symbols in 11, about 0.45, and is noisy; without the "=" it is 4 in 10, or
  // 0.40, and passes.
  return static_cast<double>(symbol) / static_cast<double>(non_white) > 0.42;
}

// One slash or backtick anywhere is enough, so "and/or" counts too. Extensions are matched in
// lower case only and at any position, not just at the end.
bool mentions_file_path_or_code(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  if (t.empty()) return false;
  if (t.find('/') != std::string_view::npos || t.find('`') != std::string_view::npos) return true;
  for (auto ext : kCodeExtensions) {
    if (t.find(ext) != std::string_view::npos) return true;
  }
  return false;
}

bool is_write_tool(std::string_view tool_name) { return contains_any(ascii_lower(tool_name), kWriteVerbs); }

bool is_read_tool(std::string_view tool_name) { return contains_any(ascii_lower(tool_name), kReadVerbs); }

std::optional<std::string> clean_natural_quote(std::string_view text, std::size_t max) {
  if (is_noisy_quote(text)) return std::nullopt;
  // The text is cleaned with a limit of at least 120 even when max is smaller, so that the second
  // noise test is not run on a form already cut to max; the last clamp does that cut.
  std::string cleaned = clean_display_text(text, std::max<std::size_t>(max, 120));
  if (is_noisy_quote(cleaned)) return std::nullopt;
  return clamp_chars(cleaned, max);
}

// The outer optional says whether the list was enough to decide. With three noisy summaries and
// complete false the result is an outer nullopt, so that the caller can come back with more; with
// complete true it is the cleaned newest one, or an inner nullopt if that was empty.
std::optional<std::optional<std::string>> pick_clean_summary(std::span<const std::string> newest_first,
                                                             bool complete) {
  constexpr std::size_t kPicks = 8;
  std::vector<std::string_view> picked;
  for (const auto& s : newest_first) {
    if (picked.size() >= kPicks) break;
    // Entries under 8 characters do not use up one of the 8 places. The picks are views into
    // newest_first, which outlives them here.
    if (unicode::char_count(unicode::trim(s)) >= 8) picked.push_back(s);
  }
  std::optional<std::string> newest;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    std::string cleaned = clean_display_text(picked[i], 140);
    // The fallback comes from the first pick alone; if that cleans to nothing, a later noisy one
    // does not take its place.
    if (i == 0 && !cleaned.empty()) newest = cleaned;
    if (!cleaned.empty() && !is_noisy_quote(cleaned)) return std::optional<std::string>(std::move(cleaned));
  }
  if (!complete && picked.size() < kPicks) return std::nullopt;
  return newest;
}

// Compares letters and digits only, so punctuation, spacing and ASCII case make no difference. If
// either side has none of these, the answer is false.
bool is_quote_echoing_goal(std::string_view quote, std::string_view goal) {
  const std::u32string q = echo_key(quote), g = echo_key(goal);
  if (q.empty() || g.empty()) return false;
  if (q == g) return true;
  const auto head_in = [](const std::u32string& a, const std::u32string& b) {
    const std::u32string head = a.substr(0, 18);
    // A head under 8 characters is not searched for, since such a short piece could turn up in
    // unrelated text.
    return head.size() >= 8 && b.find(head) != std::u32string::npos;
  };
  if (head_in(g, q) || head_in(q, g)) return true;
  std::size_t common = 0;
  while (common < q.size() && common < g.size() && q[common] == g[common]) ++common;
  if (common >= 12) return true;
  const std::size_t shorter = std::max<std::size_t>(std::min(q.size(), g.size()), 1);
  // For short texts a shared start of 72% of the shorter one is enough: 6 of 8 characters give
  // 0.75 and count as an echo, 5 of 7 give 0.71 and do not.
  return static_cast<double>(common) / static_cast<double>(shorter) >= 0.72;
}

bool is_pushback_text(std::string_view text) { return contains_any(ascii_lower(text), kPushbackPhrases); }

// Paths come out grouped by marker, in the order of kWrittenPathMarkers, not by their position in
// the payload. Duplicates and values that do not start with a slash are dropped.
std::vector<std::string> written_file_paths(std::string_view payload) {
  std::vector<std::string> out;
  for (auto marker : kWrittenPathMarkers) {
    for (std::size_t at = payload.find(marker); at != std::string_view::npos; at = payload.find(marker, at)) {
      // Moving past the marker before anything else keeps the search going forward even when the
      // value is rejected by the continue below.
      at += marker.size();
      std::size_t i = at;
      while (i < payload.size() && (payload[i] == ' ' || payload[i] == '"' || payload[i] == ':' || payload[i] == '\\'))
        ++i;
      std::size_t end = i;
      while (end < payload.size() && payload[end] != '\n' && payload[end] != '"' && payload[end] != '\\') ++end;
      const std::string_view value = payload.substr(i, end - i);
      if (value.empty() || value.front() != '/' || value == "/") continue;
      if (std::find(out.begin(), out.end(), value) == out.end()) out.emplace_back(value);
    }
  }
  return out;
}

// Reads from the end and keeps the last four ASCII letters or digits in their original order:
// "ab-12-XY" gives "#12xy".
std::string short_session_tag(std::string_view session_id) {
  std::string tail;
  for (std::size_t i = session_id.size(); i > 0 && tail.size() < 4; --i) {
    const char c = session_id[i - 1];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) tail.insert(tail.begin(), unicode::ascii_lower(c));
  }
  return tail.empty() ? std::string("#s") : "#" + tail;
}

}  // namespace core_store::tasks::text
