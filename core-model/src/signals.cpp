/*
 * Classifies prompts, user messages and paths by comparing them with phrase lists. The
 * configurable lists sit in AutoPromptRules, and one field table drives their defaults, parsing
 * and serialisation, so the three agree on keys and members. Session classification tries its
 * rules in a fixed order and returns at the first match. The free functions at the end use
 * built-in lists and need no rules object.
 */
#include "core_model/signals.hpp"

#include <array>

#include "core_model/json.hpp"
#include "core_model/unicode.hpp"

namespace core_model::signals {
namespace {

using unicode::to_lower;
using unicode::trim;
using unicode::trim_start;

// Looked up anywhere in the text and not as whole words, so "wrong" also hits inside "wrongly".
// Keep that in mind before adding a short entry.
constexpr std::string_view kCorrectionKeywords[] = {
    "不对", "错了", "改错了", "搞反了", "太丑", "别这样", "不是这个", "不是让你",
    "我说的不是", "没按要求", "超范围了", "不要动", "不要新开", "记住了", "还是不行",
    "依然不行", "依然报错", "还是报错", "依然失败", "没生效", "回退", "漏了", "漏掉了",
    "不要一上来", "有问题啊", "显示是错误", "全清掉", "重做", "打断",
    "wrong", "incorrect", "still failing", "still broken", "revert", "roll back",
    "don't do", "not what i asked", "try again", "doesn't work", "didn't work", "didn't fix",
};

// A user giving up on what the agent is doing.
constexpr std::string_view kAbandonPhrases[] = {
    "算了",      "放弃",      "先不管",  "不做了",   "别改了",           "先不跑了",
    "全清掉",    "回退吧",    "彻底坏了", "越改越糟", "搞砸了",           "never mind",
    "nevermind", "forget it", "give up", "abort",    "revert everything", "made it worse"};

// One of these is enough by itself, unlike the pair below.
constexpr std::string_view kInterruptMarkers[] = {
    "[request interrupted by user", "<turn_aborted>", "the user interrupted the previous turn",
    "user aborted request",        "operation cancelled by user", "request aborted by user",
};
// Both must occur, in either order.
constexpr std::string_view kInterruptPair[] = {"<user_action>", "was interrupted"};

// An automated entry whose prefix form contains one of these marks a
// scheduled run; any other automated entry marks an "other" run.
constexpr std::string_view kScheduledHints[] = {"scheduled", "cron", "heartbeat",
                                                "daily-",    "定时", "无人值守"};
// Entries containing these also match anywhere in the prompt, not only at its start.
constexpr std::string_view kAnywhereLowered = "daily-";
constexpr std::string_view kAnywhereVerbatim[] = {"定时", "无人值守"};

// Leading characters dropped from a prompt before classifying it.
constexpr std::string_view kPromptLeadChars = " \"#'>";

// Compared with a whole line and with its case intact, unlike the phrase lists above.
constexpr std::string_view kAnalysisMarker = "[automated] Quillmere";
constexpr std::string_view kUserRequestTag = "<USER_REQUEST>";
// The trailing slash keeps out siblings such as "/tmpfiles", and also the bare "/tmp".
constexpr std::string_view kTmpPrefixes[] = {"/private/tmp/", "/tmp/"};

// An empty needle is found in every text, so a possibly blank entry has to be skipped before it
// gets here, as classify_prompt_session() does.
bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Trimmed, then fully lower-cased; "" never matches.
std::string prefix_form(std::string_view entry) { return to_lower(trim(entry)); }

// The caller must pass text that is already lower-cased, because the entries are brought to that
// form here and the comparison itself is exact.
bool begins_with_any(std::string_view lowered, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    const std::string p = prefix_form(e);
    if (!p.empty() && lowered.starts_with(p)) return true;
  }
  return false;
}

// Skips leading white space, lower-cases the rest and tests the prefixes.
bool starts_with_entry(std::string_view text, const std::vector<std::string>& entries) {
  const std::string_view rest = trim_start(text);
  if (rest.empty()) return false;
  return begins_with_any(to_lower(rest), entries);
}

using Field = std::vector<std::string> AutoPromptRules::*;
// Ties a JSON key to its member and its default list. Parsing, defaults and serialisation all loop
// over these rows, so a new rule list takes part in them only once it has a row in kFields.
struct FieldRow {
  std::string_view key;
  Field field;
  std::vector<std::string> (*defaults)();
};
// Declaration order is the JSON key order.
const FieldRow kFields[] = {
    {"injected_prefixes", &AutoPromptRules::injected_prefixes, default_injected_prefixes},
    {"codex_scheduled_prefixes", &AutoPromptRules::codex_scheduled_prefixes,
     default_codex_scheduled_prefixes},
    {"automated_prefixes", &AutoPromptRules::automated_prefixes, default_automated_prefixes},
    {"subagent_always_prefixes", &AutoPromptRules::subagent_always_prefixes,
     default_subagent_always_prefixes},
    {"subagent_short_prefixes", &AutoPromptRules::subagent_short_prefixes,
     default_subagent_short_prefixes},
};

// Rejects the whole document when it does not parse, is not an object, or has a listed field that
// is anything but an array of strings. A missing key is milder and takes the default for that
// field alone. For example, {"injected_prefixes": []} gives an empty injected list, which matches
// nothing, and defaults for the other four.
std::optional<AutoPromptRules> parse_rules(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  AutoPromptRules rules;
  for (const FieldRow& f : kFields) {
    auto it = doc->find(f.key);
    if (it == doc->end()) {
      rules.*f.field = f.defaults();
      continue;
    }
    if (!it->is_array()) return std::nullopt;
    std::vector<std::string> list;
    list.reserve(it->size());
    for (const auto& item : *it) {
      if (!item.is_string()) return std::nullopt;
      list.push_back(item.get<std::string>());
    }
    rules.*f.field = std::move(list);
  }
  return rules;
}

}  // namespace

std::vector<std::string> default_injected_prefixes() {
  return {"<artifact-content-authored-by-others", "【来自", "This session is being continued"};
}

std::vector<std::string> default_codex_scheduled_prefixes() {
  return {"Please follow the instructions in /", "请严格按照 /"};
}

std::vector<std::string> default_automated_prefixes() {
  return {"system prompt", "[system prompt]", "<system_prompt>", "reply with only the word ok",
          "[scheduled]",   "[cron]",          "[heartbeat]",     "[automated]",
          "<scheduled-task>", "每日定时",     "定时巡检",        "定时汇总",
          "无人值守"};
}

std::vector<std::string> default_subagent_always_prefixes() { return {"you are an adversarial"}; }

std::vector<std::string> default_subagent_short_prefixes() {
  return {"you are a ",
          "you are an ",
          "you are the ",
          "you are running a ",
          "you are auditing ",
          "you are doing a ",
          "you are reviewing ",
          "you are evaluating ",
          "perform an independent read-only",
          "confirmation read of ",
          "final narrow re-read",
          "narrow re-read of ",
          "review the current code changes",
          "review round ",
          "请你作为独立代码审查者"};
}

AutoPromptRules AutoPromptRules::defaults() {
  AutoPromptRules rules;
  for (const FieldRow& f : kFields) rules.*f.field = f.defaults();
  return rules;
}

// Absent text and rejected text both end in the full defaults, so a caller cannot tell from the
// result that its JSON was unusable.
AutoPromptRules AutoPromptRules::from_json_or_default(std::optional<std::string_view> text) {
  if (!text) return defaults();
  if (auto rules = parse_rules(*text)) return std::move(*rules);
  return defaults();
}

// Writes every list, including those that were filled from defaults. Once such output is stored
// and read back, those lists are explicit and no longer follow changes to the defaults.
std::string AutoPromptRules::to_json() const {
  json::Json doc = json::Json::object();
  for (const FieldRow& f : kFields) doc[std::string(f.key)] = this->*f.field;
  return json::dump_compact(doc);
}

bool AutoPromptRules::is_injected_user_text(std::string_view text) const {
  return starts_with_entry(text, injected_prefixes);
}

bool AutoPromptRules::is_codex_scheduled_prompt(std::string_view text) const {
  return starts_with_entry(text, codex_scheduled_prefixes);
}

// Returns a kind and a detail, or nullopt when no rule claims the prompt. Order decides between
// overlapping rules: codex schedules first, then the automated entries in list order, then the two
// subagent lists.
std::optional<std::pair<std::string, std::string>> AutoPromptRules::classify_prompt_session(
    std::string_view agent_id, std::string_view prompt, int64_t turn_count) const {
  std::string_view stripped = trim(prompt);
  // Peels quoting and heading marks off the start, so "> # [cron] run" is classified as "[cron]
  // run". The second trim removes white space that the lead set does not list, such as a newline
  // after ">". A prompt made only of lead characters becomes empty and is left unclassified.
  const std::size_t lead = stripped.find_first_not_of(kPromptLeadChars);
  stripped = trim(lead == std::string_view::npos ? std::string_view() : stripped.substr(lead));
  const std::string lowered = to_lower(stripped);
  if (lowered.empty()) return std::nullopt;

  // The check lower-cases its argument itself, so it gets `stripped`. It applies only up to the
  // second turn; a longer codex session can still match the rules below.
  if (agent_id == "codex" && turn_count <= 2 && is_codex_scheduled_prompt(stripped)) {
    return std::pair{std::string("automated"), std::string("scheduled")};
  }

  for (const std::string& entry : automated_prefixes) {
    const std::string p = prefix_form(entry);
    if (p.empty()) continue;
    // An entry normally has to open the prompt. With the default entry "定时巡检", the prompt
    // "请执行定时巡检" fails that test but hits in the loop below, because the entry contains "定时".
    bool hit = lowered.starts_with(p) || (contains(p, kAnywhereLowered) && contains(lowered, p));
    for (std::string_view marker : kAnywhereVerbatim) {
      // Neither side is lower-cased here, so Latin letters in such an entry must match the
      // prompt's case when it occurs past the start.
      if (!hit && contains(p, marker)) hit = contains(stripped, trim(entry));
    }
    if (!hit) continue;
    // The detail depends on the wording of the matching entry, not on the prompt: "[cron]" gives
    // "scheduled", while "[automated]" gives "other" even if the prompt goes on to mention cron.
    bool scheduled = false;
    for (std::string_view hint : kScheduledHints) scheduled = scheduled || contains(p, hint);
    return std::pair{std::string("automated"), std::string(scheduled ? "scheduled" : "other")};
  }

  if (begins_with_any(lowered, subagent_always_prefixes)) {
    return std::pair{std::string("subagent"), std::string("subagent")};
  }
  // The short list counts only up to the third turn, while the list above applies to sessions of
  // any length.
  if (turn_count >= 4) return std::nullopt;
  if (begins_with_any(lowered, subagent_short_prefixes)) {
    return std::pair{std::string("subagent"), std::string("subagent")};
  }
  return std::nullopt;
}

bool is_correction_text(std::string_view text) {
  // Every keyword has at least two characters, so this only saves work.
  if (unicode::char_count(text) < 2) return false;
  const unicode::LowerForAscii lowered(text);
  for (std::string_view k : kCorrectionKeywords) {
    if (lowered.contains(k)) return true;
  }
  return false;
}

bool is_hard_abandon_text(std::string_view text) {
  const std::string lowered = to_lower(text);
  // The shortest phrases, such as "算了", have two characters, so this skips only texts that could
  // not match.
  if (unicode::char_count(lowered) < 2) return false;
  for (std::string_view k : kAbandonPhrases) {
    if (contains(lowered, k)) return true;
  }
  return false;
}

// The lists overlap only in part: "never mind" is found by the first check alone, "wrong" by the
// second alone.
bool is_user_correction_text(std::string_view text) { return is_hard_abandon_text(text) || is_correction_text(text); }

// True when the first line, after an optional request tag, is exactly the marker. Later lines are
// ignored, but any extra text on that line, even a trailing space, makes it false.
bool is_mere_analysis(std::string_view text) {
  std::string_view rest = trim_start(text);
  if (rest.starts_with(kUserRequestTag)) rest = trim_start(rest.substr(kUserRequestTag.size()));
  std::string_view line = rest.substr(0, rest.find('\n'));
  // The sizes differ only when a newline was found, so '\r' is dropped as part of CR LF; one at
  // the very end of the text stays and prevents the match.
  if (line.size() < rest.size() && line.ends_with('\r')) line.remove_suffix(1);
  return line == kAnalysisMarker;
}

bool is_tmp_workspace_dir(std::string_view path) {
  const std::string_view p = trim(path);
  for (std::string_view prefix : kTmpPrefixes) {
    if (p.starts_with(prefix)) return true;
  }
  return false;
}

bool is_user_interrupt_text(std::string_view text) {
  const unicode::LowerForAscii lowered(trim(text));
  for (std::string_view m : kInterruptMarkers) {
    if (lowered.contains(m)) return true;
  }
  // Reached when no single marker matched. Getting through this loop means that both halves were
  // found.
  for (std::string_view m : kInterruptPair) {
    if (!lowered.contains(m)) return false;
  }
  return true;
}

}  // namespace core_model::signals
