/*
 * Sorts each tool call into a class such as plan, edit, read or verify, using the lower-cased tool
 * name and, for shell tools, the words of the command. classify_tool tries its rules in a fixed
 * order and the first match wins, so moving a rule changes results for names that fit several.
 * Shell calls are passed on to shell_class, which splits the command with command_words. The class
 * name then becomes a counter slot through class_index, and kind_counts turns filled counters into
 * a ranked list.
 */
#include "core_store/zivid/classify.hpp"

#include <algorithm>
#include <string>

#include "core_model/unicode.hpp"
#include "core_store/tasks/quote_rules.hpp"

namespace core_store::zivid {

namespace {


constexpr std::array<std::string_view, 3> kPlanExact{"task", "agent", "skill"};
constexpr std::array<std::string_view, 22> kPlanContains{
    "todowrite",   "update_plan", "update_steps", "manage_task", "task_boundary", "plan_mode",
    "planmode",    "spawn_agent", "subagent",     "send_message", "sendmessage",  "listagents",
    "swarm",       "post_message", "update_focus", "taskcreate",  "taskupdate",   "taskstop",
    "schedule",    "cron",        "ask_question", "askuserquestion"};
constexpr std::array<std::string_view, 7> kShellPrefixes{"exec",        "bash",        "shell",       "terminal",
                                                         "write_stdin", "run_command", "run_terminal"};
constexpr std::array<std::string_view, 3> kBrowserContains{"cua", "playwright", "browser"};
constexpr std::array<std::string_view, 6> kResearchContains{"search", "web", "grep", "find_by_name", "exa", "fetch"};
// Matched as whole names, since "ls" as a substring would also hit a name like "tools".
constexpr std::array<std::string_view, 4> kReadExact{"ls", "read", "glob", "view"};
constexpr std::array<std::string_view, 3> kReadPrefixes{"read_", "view_", "list_"};

constexpr std::array<std::string_view, 3> kVerifyWords{"pytest", "unittest", "curl"};
// A word followed directly by one of a set of words.
struct Pair {
  // Unfilled slots are empty views; the membership test refuses empty words, so they match
  // nothing.
  std::array<std::string_view, 4> first;
  std::array<std::string_view, 4> second;
};
// "run" is listed as a first word so that "npm run test" matches through the neighbours "run" and
// "test".
constexpr std::array<Pair, 3> kVerifyPairs{{
    {{"cargo"}, {"test", "clippy"}},
    {{"node"}, {"--check", "--test"}},
    {{"npm", "pnpm", "yarn", "run"}, {"test", "lint", "build"}},
}};
constexpr std::array<std::string_view, 9> kReadWords{"rg", "ls", "find", "cat", "head", "tail", "pwd", "grep", "wc"};
constexpr std::array<Pair, 2> kReadPairs{{
    {{"sed"}, {"-n"}},
    {{"git"}, {"status", "log", "diff", "show"}},
}};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view w) {
  return !w.empty() && std::find(set.begin(), set.end(), w) != set.end();
}
template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::any_of(set.begin(), set.end(),
                     [&](std::string_view p) { return !p.empty() && s.find(p) != std::string_view::npos; });
}
template <std::size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::any_of(set.begin(), set.end(), [&](std::string_view p) { return s.starts_with(p); });
}

bool any_word(const std::vector<std::string_view>& words, const auto& set) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return in(set, w); });
}
bool any_pair(const std::vector<std::string_view>& words, const auto& pairs) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    for (const auto& p : pairs) {
      // Only direct neighbours count: "git status" matches, but "git -C dir status" does not and
      // ends up as "run".
      if (in(p.first, words[i]) && in(p.second, words[i + 1])) return true;
    }
  }
  return false;
}

std::string_view shell_class(std::string_view command) {
  const auto words = command_words(command);
  // Verification is tested before reading, so "cat log && cargo test" is "verify" although it
  // contains "cat".
  if (any_word(words, kVerifyWords) || any_pair(words, kVerifyPairs)) return "verify";
  if (any_word(words, kReadWords) || any_pair(words, kReadPairs)) return "read";
  return "run";
}

// Dashes and dots belong to words so that "--check" and "-n" stay whole. A slash separates, so
// "/usr/bin/grep" still yields "grep".
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::size_t class_index(std::string_view kind) {
  for (std::size_t i = 0; i < kToolClasses.size(); ++i) {
    if (kToolClasses[i] == kind) return i;
  }
  // An unknown class name gets slot 7, which lets callers index their counters without handling a
  // failure.
  return 7;
}

std::vector<KindCount> kind_counts(const ClassCounters& counters) {
  std::vector<KindCount> out;
  for (std::size_t i = 0; i < counters.size(); ++i) {
    if (counters[i] > 0) out.push_back({std::string(kToolClasses[i]), counters[i]});
  }
  // The stable sort keeps ties in class order, so the first entry is the same on every run.
  std::stable_sort(out.begin(), out.end(), [](const KindCount& a, const KindCount& b) { return a.n > b.n; });
  return out;
}

// The returned views point into the command's own characters, so that string has to outlive them.
std::vector<std::string_view> command_words(std::string_view command) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && !word_char(command[i])) ++i;
    const std::size_t start = i;
    while (i < command.size() && word_char(command[i])) ++i;
    // Trailing separators leave start at the end of the command, and this test keeps an empty word
    // out.
    if (i > start) out.push_back(command.substr(start, i - start));
  }
  return out;
}

std::string_view classify_tool(std::string_view tool_name, std::string_view short_summary) {
  const std::string name = core_model::unicode::ascii_lower(tool_name);
  std::string_view rest = short_summary;
  // The summary may begin with the tool's name, which must not be read as part of the command:
  // "Bash: ls -la" for the tool "Bash" leaves ": ls -la", classed as "read". The comparison uses
  // the original case, so it comes before lower-casing.
  if (rest.starts_with(tool_name)) rest.remove_prefix(tool_name.size());
  const std::string command = core_model::unicode::ascii_lower(rest);

  if (in(kPlanExact, name) || contains_any(name, kPlanContains)) return "plan";
  // Has to precede the shell rule, because "exec" is a shell prefix too and the patch would
  // otherwise be classed by its words.
  if (name == "exec" && command.find("apply_patch") != std::string::npos) return "edit";
  if (starts_with_any(name, kShellPrefixes)) return shell_class(command);
  if (tasks::text::is_write_tool(tool_name)) return "edit";
  // Comes before the research rule, since a name such as "web_browser" fits both.
  if (contains_any(name, kBrowserContains)) return "browser";
  // A tool named "grep" is "research", whereas the word "grep" inside a shell command makes the
  // call "read".
  if (contains_any(name, kResearchContains)) return "research";
  if (in(kReadExact, name) || starts_with_any(name, kReadPrefixes)) return "read";
  return "other";
}

nlohmann::ordered_json to_json(const KindCount& v) { return {{"kind", v.kind}, {"n", v.n}}; }

}  // namespace core_store::zivid
