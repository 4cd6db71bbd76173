/*
 * Turns recorded sessions into role-tagged evidence items that fit a character budget. Events are
 * rendered to text, preferring what the payload holds over the stored summary, with base64 data
 * dropped, redaction applied and long text clamped. Lookup calls get no line of their own: their
 * labels gather in a pending list shared across the event loop and come out as one counted line
 * before the next visible event, or at the end of the session. After the last session a budget
 * pass chooses by priority which items survive and puts them back in their original order.
 */
#include "core_miner/review_engine/transcript.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core_model/redact.hpp"
#include "core_model/unicode.hpp"
#include "core_store/payload/raw.hpp"

namespace core_miner::review_engine {

namespace ct = core_model::types;
namespace unicode = core_model::unicode;
using core_store::fieldguide::ReviewRole;
using Json = nlohmann::json;

namespace {

// These limits count characters, not bytes. USER_CHARS bounds assistant text as well as user text.
constexpr std::size_t USER_CHARS = 12000;
constexpr std::size_t ERROR_CHARS = 1100;
constexpr std::size_t CALL_SUMMARY_CHARS = 240;
constexpr std::size_t MARKER_LINE_CHARS = 185;
constexpr std::size_t HEAD_LINE_CHARS = 150;
constexpr std::size_t FALLBACK_LINE_CHARS = 160;
constexpr std::size_t TOOL_VALUE_CHARS = 140;
constexpr std::size_t HEADER_GOAL_CHARS = 80;
constexpr std::size_t TASK_NAME_CHARS = 32;
// fit_budget holds back this many characters for the note it places first, so the note is not
// charged against the items.
constexpr std::size_t BUDGET_NOTE_RESERVE = 30;

// render_event keeps what stands between the first opening tag and the next closing tag; a text
// lacking either is used whole.
constexpr std::string_view kRequestOpen = "<USER_REQUEST>";
constexpr std::string_view kRequestClose = "</USER_REQUEST>";
constexpr std::string_view kBackgroundMarker = "Tool is running as a background task with task id:";

// Lookup tools whose calls fold into one context line.
constexpr std::array<std::string_view, 22> kLookupNames = {
    "read",   "read_file", "view_file",  "view_file_outline", "view_code_item",   "grep",
    "grep_search", "rg",   "glob",       "find_by_name",      "list_dir",         "ls",
    "cat",    "head",      "tail",       "search",            "find",             "web_search",
    "search_web", "read_url_content", "list_resources", "read_resource"};
// These must match the whole tool name, and a match alone does not fold the call: is_folded_tool
// also examines the command.
constexpr std::array<std::string_view, 5> kShellNames = {"bash", "exec", "shell", "terminal", "run_command"};
// The trailing space keeps a longer word such as "lsof" from matching "ls". A bare "ls" does not
// match either, because the command is trimmed before the test.
constexpr std::array<std::string_view, 7> kLookupCommands = {"rg ", "ls ", "cat ", "find ", "head ", "tail ", "sed -n "};
// The order is a priority: tool_use_line shows the first key that holds a non-blank string, so a
// call with both a path and a pattern shows the path.
constexpr std::array<std::string_view, 12> kInputKeys = {"file_path", "path",     "Path",    "TargetFile",
                                                         "AbsolutePath", "command", "CommandLine", "pattern",
                                                         "Query",     "query",    "url",     "Url"};
// Each row is a key and a nested key, tried from top to bottom by payload_text; an empty second
// entry means the value sits directly under the first. An error object therefore yields its
// message, while an error that is a plain string is found by the next row.
constexpr std::array<std::array<std::string_view, 2>, 9> kFallbackPointers = {{{"payload", "message"},
                                                                              {"payload", "text"},
                                                                              {"payload", "content"},
                                                                              {"payload", "output"},
                                                                              {"content", ""},
                                                                              {"text", ""},
                                                                              {"error", "message"},
                                                                              {"error", ""},
                                                                              {"output", ""}}};
// Lines starting with these are dropped before classification, so they cannot use up one of the
// two head slots.
constexpr std::array<std::string_view, 5> kSkippedLines = {"There were sandbox errors", "Log:", "Created At:",
                                                           "Completed At:", "Command output:"};
constexpr std::array<std::string_view, 3> kExitPrefixes = {"Command exited with code ", "Process exited with code ",
                                                           "Exit code: "};
constexpr std::array<std::string_view, 4> kPassPrefixes = {"PASS ", "PASS:", "test result: ok.", "# pass "};
// Compared case-sensitively with the start of the trimmed line, so "error:" in the middle of a
// sentence does not mark a failure.
constexpr std::array<std::string_view, 8> kFailPrefixes = {"FAIL ",  "test result: FAILED", "AssertionError",
                                                           "error:", "Error:",              "TypeError:",
                                                           "ReferenceError:", "[cause]: Error:"};
// These lines are kept out of the heads alone; the exit code, pass and failure checks come earlier
// and still see them.
constexpr std::array<std::string_view, 3> kQuietHeadPrefixes = {"ok | call=", "[Message]", "Duration:"};

template <std::size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::string redacted(std::string_view text) { return core_model::redact::redact_text(text).redacted; }

// The first `n` characters of `s` (whole units; an invalid byte is one).
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  // The size check ends the walk when the text has fewer than n characters, and stepping by the
  // decoded length keeps the cut off the middle of a multi-byte character.
  for (std::size_t k = 0; k < n && at < s.size(); ++k) at += unicode::decode(s, at).len;
  return s.substr(0, at);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// One JSON value from a text, or none (a second value, or anything that is
// not JSON, fails).
std::optional<Json> parse_one(std::string_view text) {
  // With exceptions turned off, a parse failure comes back as a discarded value instead of being
  // thrown.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// A null or non-object input gives null, so lookups can be nested without checks between the
// steps. The returned pointer refers into the given document and must not outlive it.
const Json* member(const Json* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

const std::string* string_member(const Json& v, std::string_view key) {
  const Json* m = member(&v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

bool has_type(const Json& element, std::string_view type) {
  const std::string* t = string_member(element, "type");
  return t && *t == type;
}

// The "[tool:…]" line of a tool request inside an assistant message.
std::string tool_use_line(const Json& element) {
  const std::string* name = string_member(element, "name");
  const std::string label = name ? *name : std::string("tool");
  std::string value;
  if (const Json* input = member(&element, "input"); input && input->is_object()) {
    for (std::string_view key : kInputKeys) {
      const std::string* s = string_member(*input, key);
      // A blank value is passed over, so a call with an empty file_path can still show its
      // command.
      if (!s || unicode::trim(*s).empty()) continue;
      std::string_view v = unicode::trim(*s);
      // A bare path shows as its last component.
      if (contains(v, "/") && !contains(v, " ")) v = v.substr(v.rfind('/') + 1);
      // "/a/src/main.cpp" arrives here as "main.cpp", while "rg foo src/x" is whole because it
      // contains a space. A path ending in "/" leaves nothing, and the line then shows the label
      // alone.
      value = clamp_chars_clean(v, TOOL_VALUE_CHARS);
      break;
    }
  }
  return value.empty() ? fmt::format("[tool:{}]", label) : fmt::format("[tool:{} {}]", label, value);
}

// The text a raw payload carries, by the first rule that yields one.
std::optional<std::string> payload_text(const Json& value) {
  const Json* content = member(member(&value, "message"), "content");
  // A plain string is returned as it is, even when empty; the fallback keys are not tried after
  // it.
  if (content && content->is_string()) return content->get<std::string>();
  if (content && content->is_array() && !content->empty()) {
    std::vector<std::string> texts;
    for (const Json& element : *content) {
      // Tool results are left out of message text; for tool result events result_output reads
      // these blocks itself.
      if (has_type(element, "tool_result")) continue;
      if (has_type(element, "tool_use")) {
        texts.push_back(tool_use_line(element));
        continue;
      }
      if (const std::string* t = string_member(element, "text")) {
        texts.push_back(*t);
        continue;
      }
      // A block without its own text may nest it under "content", as one string or as a list of
      // parts. Parts without text add nothing.
      const Json* inner = member(&element, "content");
      if (inner && inner->is_string()) {
        texts.push_back(inner->get<std::string>());
      } else if (inner && inner->is_array()) {
        for (const Json& part : *inner)
          if (const std::string* t = string_member(part, "text")) texts.push_back(*t);
      }
    }
    // An array that yields nothing, such as one holding just tool results, falls through to the
    // fallback keys.
    if (!texts.empty()) return join(texts, "\n");
  }
  for (const auto& path : kFallbackPointers) {
    const Json* v = member(&value, path[0]);
    if (!path[1].empty()) v = member(v, path[1]);
    if (!v) continue;
    if (v->is_string()) {
      // A blank string does not end the search; the next row is tried.
      if (!unicode::trim(v->get_ref<const std::string&>()).empty()) return v->get<std::string>();
      continue;
    }
    if (v->is_array()) {
      std::vector<std::string> texts;
      for (const Json& element : *v)
        if (const std::string* t = string_member(element, "text")) texts.push_back(*t);
      if (!texts.empty()) return join(texts, "\n");
    }
  }
  return std::nullopt;
}

// The clamp comes last, so that redaction sees the whole text and not a secret cut in half.
std::string clean_summary(std::string_view summary, std::size_t max) {
  return clamp_chars_clean(redacted(strip_base64_blobs(unicode::trim(summary))), max);
}

// The readable text of one event: its payload's text when that is at least
// as long as the summary, else the summary.
std::string event_text(const ct::EventCore& e, std::size_t max, const PayloadReader& read_payload) {
  auto raw = read_payload(e.pointer);
  if (!raw) return clean_summary(e.short_summary, max);
  std::string candidate;
  // Stripping before the parse keeps large embedded data out of the JSON tree.
  const std::string stripped = strip_base64_blobs(unicode::trim(*raw));
  if (!stripped.empty()) {
    if (auto value = parse_one(stripped)) {
      const std::string text = payload_text(*value).value_or(std::string());
      // The decoded text is stripped again, because unescaping can join an encoded run that
      // backslashes had split in the raw JSON.
      candidate = clamp_chars_clean(redacted(strip_base64_blobs(text)), max);
    }
  }
  // The clamped candidate against the summary before clamping: a long
  // summary wins over a payload text that had to be cut.
  if (!candidate.empty() && unicode::char_count(candidate) >= unicode::char_count(unicode::trim(e.short_summary)))
    return candidate;
  // Reached when the payload is not JSON, holds no readable text or comes out shorter than the
  // summary. With max at 1100, a 2000-character summary beats a payload cut to 1100 and is then
  // cut to 1100 itself.
  return clean_summary(e.short_summary, max);
}

// Decides from the label and the summary whether a call is a mere lookup. It is asked for calls
// and for results that are not errors; without a label nothing folds.
bool is_folded_tool(const std::optional<std::string>& label, std::string_view summary) {
  if (!label) return false;
  const std::string name = unicode::ascii_lower(unicode::trim(*label));
  // A name matches whole or at an underscore on either side: "mcp_read" and "read_many" both fold
  // through "read", but "thread" does not.
  for (std::string_view n : kLookupNames) {
    if (name == n) return true;
    if (name.size() > n.size() && name.ends_with(n) && name[name.size() - n.size() - 1] == '_') return true;
    if (name.size() > n.size() && name.starts_with(n) && name[n.size()] == '_') return true;
  }
  if (std::find(kShellNames.begin(), kShellNames.end(), name) == kShellNames.end()) return false;
  // These characters can chain, pipe, redirect or background a command, so one that begins with
  // "cat " might also write something. Such a call keeps its own line.
  if (summary.find_first_of("\n&;>|") != std::string_view::npos) return false;
  std::string_view command = unicode::trim(summary);
  // The summary may repeat the label: with label "bash", "bash rg foo" is tested as "rg foo". The
  // label is compared as recorded, not in lower case.
  if (command.starts_with(*label)) command = unicode::trim(command.substr(label->size()));
  return starts_with_any(command, kLookupCommands);
}

// A signed 32-bit decimal: one optional sign, then digits only.
std::optional<int32_t> parse_exit_code(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    // A magnitude of 2147483648 may pass here so that -2147483648 can be formed; the range check
    // below rejects the positive one. Leaving early also keeps v from overflowing on a long row of
    // digits.
    if (v > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

struct ToolText {
  std::string text;
  ReviewRole role = ReviewRole::observation;
};

// What a tool result's payload says: the one tool_result block of a message,
// else its text, else the summary.
std::string result_output(const ct::EventCore& e, const PayloadReader& read_payload) {
  auto raw = read_payload(e.pointer);
  if (!raw) return e.short_summary;
  auto value = parse_one(*raw);
  if (!value) return e.short_summary;
  const Json* content = member(member(&*value, "message"), "content");
  if (content && content->is_array()) {
    // Exactly one tool_result block must be present; with none or several the summary is used.
    const Json* found = nullptr;
    for (const Json& element : *content) {
      if (!has_type(element, "tool_result")) continue;
      if (found) return e.short_summary;  // two results: neither is this event's alone
      found = &element;
    }
    if (!found) return e.short_summary;
    // A block whose content is a list instead of a string also falls back to the summary.
    const std::string* text = string_member(*found, "content");
    return text ? *text : e.short_summary;
  }
  return payload_text(*value).value_or(e.short_summary);
}

// Sorts the output's lines into exit code, passing, failing and leading lines, then joins a
// selection of them into one line and derives the role. None means the result shows nothing.
std::optional<ToolText> tool_result_text(const ct::EventCore& e, const PayloadReader& read_payload) {
  const std::string label = e.tool_name ? *e.tool_name : std::string("工具");
  // Errors are exempt, so a failed lookup still gets a line of its own although its call may have
  // been folded.
  if (!e.is_error && is_folded_tool(e.tool_name, e.short_summary)) return std::nullopt;
  const std::string output = result_output(e, read_payload);

  std::vector<std::string> results, failures, heads;
  std::optional<int32_t> exit_code;
  bool pass = false, fail = false;
  for (std::string_view raw_line : core_model::unicode::lines_of(output)) {
    const std::string_view line = unicode::trim(raw_line);
    if (line.empty() || starts_with_any(line, kSkippedLines)) continue;
    bool consumed = false;
    for (std::string_view prefix : kExitPrefixes) {
      if (!line.starts_with(prefix)) continue;
      std::string_view rest = line.substr(prefix.size());
      while (rest.ends_with('.')) rest.remove_suffix(1);
      // "Exit code: 2." gives 2 once the full stop is gone. "Exit code: unknown" does not parse
      // and goes on to be classified like an ordinary line.
      if (auto code = parse_exit_code(rest)) {
        // The first code found wins; later exit lines are consumed without changing it.
        if (!exit_code) exit_code = code;
        consumed = true;
      }
      break;
    }
    if (consumed) continue;
    if (starts_with_any(line, kPassPrefixes) || (line.starts_with("ALL ") && contains(line, "PASSED"))) {
      // Suites that ran nothing pass nothing.
      if (!contains(line, ". 0 passed;") && line != "# pass 0") pass = true;
      // The line is kept even when it did not set pass: "test result: ok. 0 passed; 0 failed" is
      // shown but does not earn the passed role.
      results.push_back(clamp_chars_clean(line, MARKER_LINE_CHARS));
    } else if (starts_with_any(line, kFailPrefixes)) {
      fail = true;
      failures.push_back(clamp_chars_clean(line, MARKER_LINE_CHARS));
    } else if (line.starts_with("actual:") || line.starts_with("expected:")) {
      // Assertion details are listed with the failures but do not by themselves make the result an
      // error.
      failures.push_back(clamp_chars_clean(line, MARKER_LINE_CHARS));
    } else if (heads.size() < 2 && !starts_with_any(line, kQuietHeadPrefixes) && !contains(line, "SYSTEM_MESSAGE")) {
      // At most two leading lines are kept, as a hint for an errored result that has no passing
      // lines to show.
      heads.push_back(clamp_chars_clean(line, HEAD_LINE_CHARS));
    }
  }

  // Either sign is enough: a failure line outweighs exit code 0, and a nonzero code outweighs
  // passing lines.
  const bool bad = (exit_code && *exit_code != 0) || fail;
  const bool errored = e.is_error || bad;
  if (results.empty()) {
    if (errored) {
      results = heads;
    } else if (auto at = output.find(kBackgroundMarker); at != std::string::npos) {
      // Looks at the rest of the marker's line and keeps what follows the last "/", so an ending
      // of "logs/task-7" yields "task-7". A tail that does not start with "task-" adds nothing,
      // and the result is then dropped.
      std::string_view tail = std::string_view(output).substr(at);
      tail = tail.substr(0, tail.find('\n'));
      if (auto slash = tail.rfind('/'); slash != std::string_view::npos) tail = tail.substr(slash + 1);
      tail = unicode::trim(tail);
      if (tail.size() >= 5 && tail.starts_with("task-"))
        results.push_back(fmt::format("已启动 {}，尚未完成", clamp_chars_clean(tail, TASK_NAME_CHARS)));
    } else if (label.size() >= 5 && label.starts_with("task-") && exit_code) {
      // The exit code must be 0 here, since any other code took the errored branch above.
      results.push_back("后台命令结束，未见明确验收");
    } else if (exit_code || e.short_summary.starts_with("ok | call=")) {
      // nothing worth a line
    } else {
      results.push_back(clamp_chars_clean(e.short_summary, FALLBACK_LINE_CHARS));
    }
    // An errored result goes on even with no lines, so that its label and exit code remain
    // visible.
    if (results.empty() && !errored) return std::nullopt;
  }
  // Keeps the first line and the last four: of nine lines, numbers 1, 6, 7, 8 and 9 remain.
  if (results.size() > 5) results.erase(results.begin() + 1, results.end() - 4);

  std::vector<std::string> shown;
  if (!failures.empty()) {
    // Up to three failures lead, followed by the passing lines or, when there were none, whatever
    // was chosen above.
    shown.assign(failures.begin(), failures.begin() + std::min<std::size_t>(3, failures.size()));
    shown.insert(shown.end(), results.begin(), results.end());
  } else {
    shown = results;
    // A closing test summary leads.
    if (pass && !shown.empty()) std::rotate(shown.begin(), shown.end() - 1, shown.end());
  }
  const std::string exit_note = exit_code ? fmt::format(" 退出码 {}", *exit_code) : std::string();
  const std::string text = fmt::format("{}{} {}", label, exit_note, join(shown, " · "));
  ToolText out;
  // The trim removes the space left after the label when there was nothing to join.
  out.text = redacted(strip_base64_blobs(unicode::trim(text)));
  // Error outranks passed: a run with "PASS " lines and exit code 1 is reported as an error.
  out.role = errored ? ReviewRole::error : (pass ? ReviewRole::passed : ReviewRole::observation);
  return out;
}

std::string tool_call_text(const ct::EventCore& e) {
  const std::string label = e.tool_name ? *e.tool_name : std::string("工具");
  std::string summary(unicode::trim(redacted(e.short_summary)));
  // The ellipsis counts towards the limit: a summary of 241 characters becomes 239 plus the
  // ellipsis, which is 240.
  if (unicode::char_count(summary) > CALL_SUMMARY_CHARS) {
    summary = std::string(first_chars(summary, CALL_SUMMARY_CHARS - 1));
    summary += "…";
  }
  // A summary that already begins with the label is left alone, so the name does not appear twice.
  return summary.starts_with(label) ? summary : fmt::format("{} {}", label, summary);
}

// Items made here set no session or event ids, unlike those built from events in
// review_transcript.
ReviewEvidence context_item(std::string text) {
  ReviewEvidence item;
  item.role = ReviewRole::context;
  item.text = std::move(text);
  return item;
}

// Turns a run of lookups into one line with up to three distinct labels in order of first use and
// the count of all calls: read, read, grep, read, ls, cat gives "read/grep/ls ×6". An empty run
// adds no line.
void flush_folded_tools(std::vector<std::string>& pending, std::vector<ReviewEvidence>& out) {
  if (pending.empty()) return;
  const std::size_t count = pending.size();
  std::vector<std::string> kept;
  const std::string* previous = nullptr;
  for (const auto& label : pending) {
    if (previous && *previous == label) continue;
    previous = &label;
    if (kept.size() < 3 && std::find(kept.begin(), kept.end(), label) == kept.end()) kept.push_back(label);
  }
  out.push_back(context_item(fmt::format("[工具略] {} ×{}", join(kept, "/"), count)));
  pending.clear();
}

// The role and text of one event, or none when it shows nothing. Lookups
// go to `pending` instead.
std::optional<std::pair<ReviewRole, std::string>> render_event(const ct::EventCore& e, std::vector<std::string>& pending,
                                                               const PayloadReader& read_payload) {
  switch (e.kind) {
    case ct::EventKind::system: return std::nullopt;
    case ct::EventKind::user: {
      // Injected user events are dropped, so they cannot pass for the user's first or last words
      // in fit_budget.
      if (e.user_origin && *e.user_origin == "injected") return std::nullopt;
      const std::string text = event_text(e, USER_CHARS, read_payload);
      const auto open = text.find(kRequestOpen);
      if (open != std::string::npos) {
        const auto inner = open + kRequestOpen.size();
        // The search starts behind the opening tag, so a closing tag that stands earlier in the
        // text is ignored.
        const auto close = text.find(kRequestClose, inner);
        if (close != std::string::npos)
          return std::pair{ReviewRole::user, std::string(unicode::trim(std::string_view(text).substr(inner, close - inner)))};
      }
      return std::pair{ReviewRole::user, std::string(unicode::trim(text))};
    }
    case ct::EventKind::assistant: return std::pair{ReviewRole::assistant, event_text(e, USER_CHARS, read_payload)};
    case ct::EventKind::error: return std::pair{ReviewRole::error, event_text(e, ERROR_CHARS, read_payload)};
    case ct::EventKind::tool_call:
      if (is_folded_tool(e.tool_name, e.short_summary)) {
        // The label waits here until the next flush. Returning none keeps the run open, because
        // review_transcript flushes just before a visible event.
        pending.push_back(e.tool_name ? *e.tool_name : std::string("工具"));
        return std::nullopt;
      }
      return std::pair{ReviewRole::tool, tool_call_text(e)};
    case ct::EventKind::tool_result: {
      auto r = tool_result_text(e, read_payload);
      if (!r) return std::nullopt;
      return std::pair{r->role, std::move(r->text)};
    }
  }
  return std::nullopt;
}

// Fits `items` into `max_chars`, keeping the user's first and last words,
// the opening, the latest items and every decisive moment with its cause.
std::vector<ReviewEvidence> fit_budget(std::vector<ReviewEvidence> items, std::size_t max_chars) {
  // Each item costs one more than its characters, which is why a cut item is clamped to item_cap -
  // 1.
  auto cost = [](const ReviewEvidence& item) { return unicode::char_count(item.text) + 1; };
  std::size_t total = 0;
  for (const auto& item : items) total += cost(item);
  if (total <= max_chars) return items;

  // With max_chars at 8000, 7970 characters are left to spend and cap is 1000. At 30 or less
  // nothing is left, and the result is the note alone.
  std::size_t remaining = max_chars > BUDGET_NOTE_RESERVE ? max_chars - BUDGET_NOTE_RESERVE : 0;
  const std::size_t cap = max_chars / 8;
  std::vector<bool> taken(items.size(), false);
  // Asking twice for the same index does nothing the second time. An item that does not fit is
  // skipped without charge, so a smaller one may still get in later.
  auto take = [&](std::size_t i, std::size_t item_cap) {
    if (i >= items.size() || taken[i] || remaining == 0) return;
    const std::size_t c = cost(items[i]);
    const std::size_t spend = std::min(c, item_cap);
    if (spend > remaining) return;
    // Under a cap of 1000, an item of 5000 characters is cut to 999 and charged 1000.
    if (item_cap < c) items[i].text = clamp_chars_clean(items[i].text, item_cap > 0 ? item_cap - 1 : 0);
    remaining -= spend;
    taken[i] = true;
  };
  auto is_user = [](const ReviewEvidence& item) { return item.role == ReviewRole::user; };
  // The passes from here on run from most to least important, because they all spend from the same
  // remaining budget; reordering them changes what survives.
  const auto first_user = std::find_if(items.begin(), items.end(), is_user);
  if (first_user != items.end()) {
    take(static_cast<std::size_t>(first_user - items.begin()), cap);
    const auto last_user = std::find_if(items.rbegin(), items.rend(), is_user);
    // Converts the reverse iterator to a forward index. With a single user item it is the index
    // just taken, and take ignores it.
    take(static_cast<std::size_t>(items.rend() - last_user) - 1, cap);
  }
  // The opening item may use a sixth of the budget instead of an eighth, unless it was already
  // taken above as a user item.
  take(0, max_chars / 6);
  for (std::size_t k = 0; k < 8 && k < items.size(); ++k) take(items.size() - 1 - k, cap);
  for (std::size_t i = items.size(); i-- > 0;) {
    const ReviewRole r = items[i].role;
    if (r != ReviewRole::user && r != ReviewRole::passed && r != ReviewRole::error) continue;
    take(i, cap);
    // The item just before is offered after the decisive one, so it goes in if there is still
    // room.
    if (i > 0) take(i - 1, cap);
  }
  // Whatever budget is left goes to the remaining items, newest first.
  for (std::size_t i = items.size(); i-- > 0;) take(i, cap);

  std::vector<ReviewEvidence> out;
  out.push_back(context_item(std::string(kBudgetNote)));
  // Items were chosen by priority but are emitted in their original order.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (taken[i]) out.push_back(std::move(items[i]));
  return out;
}

}  // namespace

std::string clamp_chars_clean(std::string_view text, std::size_t max) {
  // Trimming before measuring keeps surrounding whitespace from counting towards max.
  const std::string_view t = unicode::trim(text);
  if (unicode::char_count(t) <= max) return std::string(t);
  // The ellipsis takes one place: with max 5, "abcdefg" becomes "abcd…".
  std::string out(max == 0 ? std::string_view() : first_chars(t, max - 1));
  out += "…";
  return out;
}

// Works in two passes: data URLs are replaced by a short note first, then long encoded runs that
// stand without such a prefix.
std::string strip_base64_blobs(std::string_view text) {
  constexpr std::string_view kBase64Marker = ";base64,";
  static constexpr auto kIsB64 = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
             c == '=';
    return t;
  }();
  // The cast is needed because char may be signed, and a byte of a multi-byte character would
  // otherwise give a negative index.
  auto is_b64 = [](char c) { return kIsB64[static_cast<unsigned char>(c)]; };
  // Pass 1: the base64 part of data URLs. Untouched text is copied in one
  // piece up to each replacement.
  std::string first;
  first.reserve(text.size());
  std::size_t at = 0, copied = 0;
  for (;;) {
    const std::size_t d = text.find("data:", at);
    if (d == std::string_view::npos) break;
    // Only a marker whose ";" stands within 48 bytes of the "d" can count,
    // so the search stays inside that window (a text full of "data:" would
    // otherwise be read to its end once per occurrence).
    const std::size_t marker = text.substr(0, d + 47 + kBase64Marker.size()).find(kBase64Marker, d + 5);
    if (marker == std::string_view::npos) {
      at = d + 5;
      continue;
    }
    // The replaced span begins at "data:" and not at the marker, so the media type disappears with
    // the data. It ends at the first byte outside the alphabet, such as a closing quote.
    std::size_t end = marker + kBase64Marker.size();
    while (end < text.size() && is_b64(text[end])) ++end;
    first.append(text.substr(copied, d - copied));
    first += "[base64数据已省略]";
    at = copied = end;
  }
  first.append(text.substr(copied));
  // A text of 256 bytes or fewer is returned here, with any encoded run it holds left in place.
  if (first.size() <= 256) return first;

  // Pass 2: long encoded runs.
  std::string out;
  out.reserve(first.size());
  const std::string_view all(first);
  std::size_t i = 0;
  copied = 0;
  while (i < all.size()) {
    std::size_t j = i;
    // The text is split into alternating stretches of alphabet and other bytes; run says which
    // kind starts at i.
    const bool run = is_b64(all[i]);
    while (j < all.size() && is_b64(all[j]) == run) ++j;
    const std::string_view piece = all.substr(i, j - i);
    // Length alone is not enough: an uppercase letter and a digit are required too, so a long row
    // of "=" or a lowercase path without digits stays.
    const bool encoded = run && piece.size() > 140 && !contains(piece, "http") &&
                         std::any_of(piece.begin(), piece.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
                         std::any_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (encoded) {
      out.append(all.substr(copied, i - copied));
      out += "[编码数据已省略]";
      copied = j;
    }
    i = j;
  }
  // A replacement sets copied to j, which is above zero, so zero here means nothing was replaced.
  if (copied == 0) return first;
  out.append(all.substr(copied));
  return out;
}

std::vector<ReviewEvidence> review_transcript(std::span<const TranscriptPair> pairs, std::size_t max_chars,
                                              const PayloadReader& read_payload) {
  std::vector<ReviewEvidence> out;
  std::vector<std::string> pending;
  const std::size_t n = pairs.size();
  for (std::size_t i = 0; i < n; ++i) {
    const TranscriptPair& pair = pairs[i];
    // A single session needs no header to set it apart from others.
    if (n != 1)
      out.push_back(context_item(fmt::format("会话 {}/{} · {} · {}", i + 1, n, pair.session.agent_id,
                                             clamp_chars_clean(redacted(pair.session.clean_goal), HEADER_GOAL_CHARS))));
    for (const ct::EventCore& e : pair.events) {
      auto rendered = render_event(e, pending, read_payload);
      // An event that shows nothing leaves pending alone, so lookups on both sides of it still
      // fold into one line.
      if (!rendered || rendered->second.empty()) continue;
      std::string text = std::move(rendered->second);
      // An event whose session differs from the pair's own is marked as belonging to a subtask.
      if (e.session_id != pair.session.session_id) text = "子任务 · " + text;
      // A fold line always precedes the event that ended the run of lookups.
      flush_folded_tools(pending, out);
      ReviewEvidence item;
      item.session_id = e.session_id;
      item.event_id = e.event_id;
      item.event_seq = e.seq;
      item.ts_ms = e.ts_ms;
      item.role = rendered->first;
      item.text = std::move(text);
      out.push_back(std::move(item));
    }
    // Flushing per pair keeps the fold line under its own session's header.
    flush_folded_tools(pending, out);
  }
  // The budget is applied once over all sessions, so a session header competes for room like other
  // items.
  return fit_budget(std::move(out), max_chars);
}

std::vector<ReviewEvidence> review_transcript(std::span<const TranscriptPair> pairs, std::size_t max_chars) {
  // Built on the first call and reused afterwards; initialisation of a function-local static is
  // thread-safe.
  static const PayloadReader kStoreReader = [](const ct::PayloadPointer& p) {
    return core_store::payload::read_raw_payload(p);
  };
  return review_transcript(pairs, max_chars, kStoreReader);
}

std::pair<std::vector<std::string>, std::size_t> build_full_matter_transcript(std::span<const TranscriptPair> pairs,
                                                                              std::size_t max_chars) {
  std::pair<std::vector<std::string>, std::size_t> out{{}, 0};
  for (const auto& item : review_transcript(pairs, max_chars)) {
    out.first.push_back(item.display_line());
    // The total counts the characters of the display lines, without separators between them.
    out.second += unicode::char_count(out.first.back());
  }
  return out;
}

}  // namespace core_miner::review_engine
