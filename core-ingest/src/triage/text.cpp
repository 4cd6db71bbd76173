// Text cleaning and the small classifiers of triage.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core_ingest/triage.hpp"
#include "core_model/regex.hpp"
#include "core_model/signals.hpp"
#include "core_model/unicode.hpp"
#include "triage/patterns.hpp"

namespace core_ingest::triage {
namespace unicode = core_model::unicode;
using core_model::regex::Regex;

namespace detail_patterns {

// Reduces raw message text to short prompts and goals, and sorts messages, errors and sessions by
// matching them against fixed phrases and the compiled patterns. Goal cleaning builds on user-text
// cleaning, which rejects, extracts, strips and normalises in that order, and both shorten their
// result through `truncate_chars`. An empty string is how cleaning reports that nothing usable
// remained. Where a classifier returns at its first matching test, the order of the tests decides
// the answer. The one Patterns object, built by the first call here and constant afterwards, is
// shared by the functions that need it.
const Patterns& patterns() {
  // If compiling a pattern throws, the static stays uninitialised and the next call tries again.
  static const Patterns p;
  return p;
}

}  // namespace detail_patterns

namespace {

using detail_patterns::patterns;

// Compares bytes, case included. An empty entry in the list would match every text.
bool starts_with_any(std::string_view s, std::span<const std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

bool contains_any(std::string_view s, std::span<const std::string_view> needles) {
  for (auto n : needles)
    if (s.find(n) != std::string_view::npos) return true;
  return false;
}

using unicode::LowerForAscii;

// The usage-limit notice of Claude's web service (36 bytes).
constexpr std::string_view kUsageLimitNotice = "your claude.ai usage limit has reset";

// Compared with the trimmed input in its original case, before any extraction can drop the marker.
constexpr std::array<std::string_view, 3> kRejectCased = {
    "[SYSTEM NOTIFICATION - NOT USER INPUT]", "Another Claude session sent a message:",
    "[Subagent hand-back]"};

// Entries must be lower case, because they are compared with the lowered input.
constexpr std::array<std::string_view, 6> kRejectLower = {
    "this session is being continued from a previous conversation",
    kUsageLimitNotice,
    "the user sent a new message while you were working:",
    "you did not call any tools.",
    "task from the coordinator",
    "the following is a <system_message>"};

// Tested as prefixes once the wrappers are gone, which catches a marker that stood behind a
// removed block and so was not at the start of the input.
constexpr std::array<std::string_view, 10> kRejectCleaned = {
    "# AGENTS.md instructions",
    "Referenced ChatGPT conversation",
    "The following is the Codex agent history",
    "<turn_aborted>",
    "This session is being continued",
    "1. Primary Request and Intent:",
    "Comments on artifact URI:",
    "[SYSTEM NOTIFICATION",
    "Another Claude session sent a message:",
    "[Subagent hand-back]"};

// Replaces every match of `re` in `text`; keeps `text` when nothing matched.
void replace_in_place(std::string& text, const Regex& re, std::string_view with) {
  if (auto r = re.replace_all(text, with)) text = std::move(*r);
}

}  // namespace

// Counts characters, not bytes, and adds the ellipsis on top of the limit: "abcd" with limit 3
// becomes "abc…", while "abc" comes back unchanged.
std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Tested before the next character is decoded, so `i` sits on a character boundary and the cut
    // cannot split a UTF-8 sequence.
    if (count == limit) {
      std::string out(text.substr(0, i));
      out += "…";
      return out;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    // ASCII bytes skip the decoder. The loop relies on `decode` reporting a length above zero to
    // move on.
    i += b < 0x80 ? 1 : unicode::decode(text, i).len;
    ++count;
  }
  return std::string(text);
}

// Returns an empty string for rejected text. For example, "<user_request> Fix [login](page) [Image
// #1] </user_request>" is cut to its inner text, the image mark becomes a space, the link shrinks
// to its label, and trimming leaves "Fix login".
std::string clean_user_text(std::string_view text, std::size_t limit) {
  const auto& p = patterns();
  // Stage 1: rejections on the input.
  {
    std::string_view t = unicode::trim(text);
    if (t.empty()) return {};
    if (core_model::signals::is_user_interrupt_text(t)) return {};
    if (starts_with_any(t, kRejectCased)) return {};
    const LowerForAscii l(t);
    if (l.starts_with_any(kRejectLower)) return {};
    // Searched anywhere in the text, and without the closing bracket so that a tag with attributes
    // also matches.
    if (l.contains("<artifact-content-authored-by-others")) return {};
    if (l.equals("tool loaded.")) return {};
  }
  // Stage 2: extraction of the request block.
  std::string work;
  // The first complete block replaces the whole text, and anything outside it is dropped. A
  // user_query block is tried only when no user_request block matches.
  if (auto g = p.user_request.find(text, 1)) {
    work.assign(text.substr(g->first, g->second - g->first));
  } else if (auto q = p.user_query.find(text, 1)) {
    work.assign(text.substr(q->first, q->second - q->first));
  } else {
    work.assign(text);
  }
  // Stage 3: removal of wrappers and blocks.
  for (const Regex* re : p.removals) replace_in_place(work, *re, " ");
  // Kept apart from the loop because the label must survive. The loop inserts a space so that the
  // words on either side of a removed block do not join.
  replace_in_place(work, p.markdown_link, "$1");
  // Stage 4: rejections on the result.
  std::string_view t = unicode::trim(work);
  // `t` is a view into `work`, so `work` must not change from here on. A message made only of
  // removable blocks ends here.
  if (t.empty()) return {};
  if (starts_with_any(t, kRejectCleaned)) return {};
  // Repeated because the interrupt text may have been hidden inside a wrapper during the first
  // check.
  if (core_model::signals::is_user_interrupt_text(t)) return {};
  if (p.slash_command.search(t)) return {};
  // Stage 5: normalisation.
  std::string norm = unicode::collapse_white_space(t);
  if (norm.empty() || p.slash_command.search(norm)) return {};
  return truncate_chars(norm, limit);
}

// Cleans the text, then drops leading links so that the goal starts with words.
std::string clean_goal_text(std::string_view text, std::size_t limit) {
  // Leaves room for links that are stripped afterwards: limit 100 gives 260, limit 200 gives 400.
  const std::size_t inner = std::max<std::size_t>(limit * 2, 260);
  std::string c = clean_user_text(text, inner);
  if (c.empty()) return {};
  std::string g;
  if (auto r = patterns().leading_urls.replace_first(c, "")) {
    g = std::string(unicode::trim(*r));
  } else {
    g = std::string(unicode::trim(c));
  }
  const LowerForAscii gl(g);
  // Falls back to the cleaned text, links included, when too little is left. A link followed by
  // "fix" leaves three characters, so the link stays.
  const bool use_c =
      unicode::char_count(g) < 4 || gl.starts_with("http://") || gl.starts_with("https://");
  return truncate_chars(use_c ? c : g, limit);
}

bool looks_like_error(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kSuccess = {"exited with code 0",
                                                               "exit code: 0", "exit code 0"};
  // Both are pure; the rarer error match goes first so most texts are scanned once.
  if (!patterns().error_signal.search(text)) return false;
  // A success phrase overrides the error match, so output holding both "fatal:" and "exit code 0"
  // is not an error.
  return !LowerForAscii(text).contains_any(kSuccess);
}

// True means the failure is put down to the agent. Event kinds other than error and tool_result
// give false.
bool classify_error_is_agent(const EventCore& event) {
  using core_model::types::EventKind;
  const auto& p = patterns();
  // Checked first so that the environment wins when both causes appear: "patch failed: permission
  // denied" gives false.
  if (p.environment_error.search(event.short_summary)) return false;
  // An error event needs no further evidence, whereas a tool result must also match a known
  // tool-misuse phrase.
  if (event.kind == EventKind::error) return true;
  if (event.kind == EventKind::tool_result) return p.agent_tool_error.search(event.short_summary);
  return false;
}

bool is_automated_prompt(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  static constexpr std::array<std::string_view, 3> kCased = {
      "[SYSTEM NOTIFICATION - NOT USER INPUT]", "<task-notification>", "<subagent_notification>"};
  // These markers count anywhere in the text, not just at its start.
  if (contains_any(t, kCased)) return true;
  if (t.starts_with("Another Claude session sent a message:") ||
      t.find("[Subagent hand-back]") != std::string_view::npos)
    return true;
  const LowerForAscii l(t);
  static constexpr std::array<std::string_view, 5> kLowerStarts = {
      kUsageLimitNotice, "the user sent a new message while you were working:",
      "you did not call any tools.", "task from the coordinator",
      "the following is a <system_message>"};
  if (l.starts_with_any(kLowerStarts) || l.equals("tool loaded.")) return true;
  static constexpr std::array<std::string_view, 4> kTags = {"[scheduled]", "[cron]", "[heartbeat]",
                                                            "[automated]"};
  // Tags count only at the start: "[cron] nightly run" is automated, "fix the [cron] job" is not.
  if (l.starts_with_any(kTags)) return true;
  static constexpr std::array<std::string_view, 5> kLowerContains = {
      "automated background-task", "this is an automated scheduled",
      "you are running as an automated", "<scheduled-task>", "heartbeat check"};
  if (l.contains_any(kLowerContains)) return true;
  static constexpr std::array<std::string_view, 4> kChinese = {"每日定时", "定时巡检", "定时汇总",
                                                               "无人值守"};
  return contains_any(t, kChinese);
}

namespace {

// Checked before the approvals because phrases overlap: "不好用" contains the approval "好用" but is
// stopped by "不好".
constexpr std::array<std::string_view, 8> kNegations = {
    "不行", "不对", "不好", "还没", "没解决", "not good", "not fixed", "not working"};

// Matched as substrings of lowered text, so Latin letters here must be lower case.
constexpr std::array<std::string_view, 39> kApprovalPhrases = {
    "可以了",      "可以的",  "没问题",  "搞定",      "太好了", "完美",      "不错",
    "很好",        "挺好",    "好用",    "解决了",    "生效了", "对了",      "谢谢",
    "感谢",        "真棒",    "厉害",    "就这样",    "收工",   "通过了",    "ok了",
    "满意",        "行了",    "稳了",    "赞",        "looks good", "lgtm", "works now",
    "that worked", "worked!", "perfect", "awesome",   "great job", "thanks", "thank you",
    "solved",      "all good", "ship it", "nice!"};

}  // namespace

bool is_hard_abandon_message(std::string_view text) { return core_model::signals::is_hard_abandon_text(text); }

// Length, correction and negation checks can each veto before a phrase is looked for. "Looks good,
// but not fixed" is therefore no approval.
bool is_approval_message(std::string_view text) {
  const std::string l = unicode::to_lower(text);
  if (unicode::char_count(l) < 2) return false;
  if (core_model::signals::is_user_correction_text(text)) return false;
  if (contains_any(l, kNegations)) return false;
  return contains_any(l, kApprovalPhrases);
}

bool is_substantive_goal(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  // Counts characters, so "修复登录" is too short with 4, although it takes 12 bytes.
  if (unicode::char_count(t) < 6) return false;
  static constexpr std::array<std::string_view, 10> kBare = {
      "ok", "yes", "继续", "好的", "可以", "proceed", "继续。", "继续吧", "可以的", "可以的。"};
  const std::string l = unicode::to_lower(t);
  // Only an exact match is refused: "Proceed" fails, "proceed with the tests" passes.
  for (auto b : kBare)
    if (l == b) return false;
  return true;
}

// A recognised hint settles the kind, so " Guardian " gives "guardian" whatever the text says. An
// unknown hint is ignored and the text decides. The kinds "exec" and "subagent" can come only from
// the hint.
std::string classify_auto_kind(std::string_view first_user_text, std::string_view hint) {
  std::string h(unicode::trim(hint));
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 5> kKinds = {"exec", "guardian", "subagent",
                                                             "scheduled", "cross_review"};
  for (auto k : kKinds)
    if (h == k) return h;
  const std::string l = unicode::to_lower(unicode::trim(first_user_text));
  static constexpr std::array<std::string_view, 11> kReview = {
      "adversarial",           "cross-review",   "cross review",
      "code review",           "review round",   "review the current code changes",
      "confirmation read of ", "narrow re-read", "独立代码审查",
      "交叉审查",              "代码审查"};
  // Review phrases are tested first, so a code review that mentions a guardian is still
  // "cross_review".
  if (contains_any(l, kReview)) return "cross_review";
  if (l.find("guardian") != std::string::npos) return "guardian";
  static constexpr std::array<std::string_view, 8> kScheduled = {
      "<scheduled-task>", "[scheduled]", "[cron]",   "heartbeat",
      "每日定时",         "定时巡检",    "定时汇总", "无人值守"};
  if (contains_any(l, kScheduled)) return "scheduled";
  return "other";
}

namespace {

// Both members are views, so the key and the keyword array must outlive the group. The arrays used
// here have static storage.
struct WorkstreamGroup {
  std::string_view key;
  std::span<const std::string_view> keywords;
};

constexpr std::array<std::string_view, 27> kUiDesign = {
    "ui",      "ux",         "html", "css",  "tailwind", "demo",       "前端", "界面", "页面",
    "原型",    "设计",       "排版", "弹窗", "截图",     "swiftui",    "react", "next", "figma",
    "browser", "playwright", "视觉", "样式", "组件",     "onboarding", "像素", "赛博", "牧场"};
constexpr std::array<std::string_view, 26> kDebugOps = {
    "bug",    "fix",  "error",  "timeout", "503",     "排错",    "报错",   "修复", "超时",
    "调试",   "阻塞", "崩溃",   "deploy",  "gcloud",  "docker",  "sandbox", "permission",
    "sqlite", "rust", "cargo",  "build",   "compile", "server",  "cli",    "brew", "dmg"};
constexpr std::array<std::string_view, 23> kResearchWriting = {
    "paper", "arxiv", "调研", "论文",  "文档", "报告",   "总结", "研究", "投研", "财报", "股票", "分析",
    "写作",  "文章",  "文案", "flyer", "pdf",  "小红书", "竞品", "资料", "整理", "采访", "访谈"};
// Three of these are tracing, observability and shared-memory products for
// language-model applications.
constexpr std::array<std::string_view, 17> kAgentWorkflow = {
    "agent",  "skill",    "mcp",    "hook",   "zivid", "langsmith", "langfuse", "mem0", "memory",
    "prompt", "workflow", "工作流", "自动化", "定时",  "记忆",      "复用",     "聚类"};
// Overlapping keywords each score: "数据库" also contains "数据" and so gives two points.
constexpr std::array<std::string_view, 16> kDataBackend = {
    "sql",    "postgres", "supabase", "database", "api",  "schema", "pipeline", "etl",
    "python", "pandas",   "数据",     "数据库",   "后端", "接口",   "爬虫",     "脚本"};

// The order is part of the result, because it settles ties. "sqlite" scores one for debug-ops and
// one, through "sql", for data-backend, and data-backend wins.
constexpr std::array<WorkstreamGroup, 5> kWorkstreams = {{
    {"ui-design", kUiDesign},
    {"debug-ops", kDebugOps},
    {"research-writing", kResearchWriting},
    {"agent-workflow", kAgentWorkflow},
    {"data-backend", kDataBackend},
}};

}  // namespace

// Scores each group by how many of its keywords occur in the goal, tool names and directory
// together. A keyword counts once however often it appears.
std::string classify_workstream(std::string_view goal, std::span<const std::string> tool_names,
                                std::optional<std::string_view> directory) {
  std::string hay = unicode::to_lower(goal);
  // Tool names after the twentieth have no influence on the score.
  for (std::size_t i = 0; i < tool_names.size() && i < 20; ++i) {
    // The space stops a keyword from forming across the join of two parts.
    hay += ' ';
    hay += unicode::to_lower(tool_names[i]);
  }
  if (directory) {
    hay += ' ';
    hay += unicode::to_lower(*directory);
  }
  std::string_view best = "general";
  // The comparison below accepts equal scores, so it also needs the test for a score above zero.
  // Without it, a group with no hits would replace "general".
  std::size_t best_score = 0;
  for (const auto& g : kWorkstreams) {
    std::size_t score = 0;
    for (auto k : g.keywords)
      if (hay.find(k) != std::string::npos) ++score;
    // Later groups win ties.
    if (score > 0 && score >= best_score) {
      best = g.key;
      best_score = score;
    }
  }
  return std::string(best);
}

}  // namespace core_ingest::triage
