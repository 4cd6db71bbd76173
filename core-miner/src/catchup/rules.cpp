#include "core_miner/catchup/rules.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core_model/redact.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "core_store/tasks/text.hpp"

namespace core_miner::catchup {

namespace unicode = core_model::unicode;
using core_store::tasks::text::clamp_chars;

namespace {

// Erased from tidied text and refused as a project title, so both checks depend on this matching
// the redaction marker's exact spelling.
constexpr std::string_view kLocalPath = "<LOCAL_PATH>";
constexpr std::size_t kTitleChars = 42;
constexpr std::size_t kLeftOffChars = 84;
constexpr std::size_t kStepChars = 32;
constexpr std::size_t kTodoStepChars = 28;

// Live phrases that say nothing about the work.
constexpr std::string_view kIdleActions[] = {"已结束", "继续处理", "已给出答复", "等待新任务", "正在使用工具", "正在处理工具结果"};

// One description shared by up to four program names. Slots a row doesn't fill stay empty views,
// which the lookup has to skip.
struct CommandWord {
  std::string_view words[4];
  std::string_view description;
};

constexpr CommandWord kCommandWords[] = {
    {{"sh", "zsh", "bash"}, "执行打包构建脚本"},
    {{"rg", "git"}, "检查工作区代码改动"},
    {{"npm", "bun", "pnpm", "yarn"}, "运行前端命令"},
    {{"node"}, "运行 Node 校验"},
    {{"open", "osascript"}, "启动并验证桌面应用"},
    {{"cargo"}, "运行 Rust 构建与测试"},
    {{"swift", "swiftc"}, "编译验证 Swift 模块"},
    {{"pytest", "python", "python3"}, "运行 Python 验证脚本"},
    {{"codesign"}, "校验应用签名"},
};

// The prompt is a format string parsed only at run time, with one argument for the files or
// project. A stray brace or a second placeholder would therefore build cleanly and throw once its
// row is used.
struct Suggestion {
  std::string_view label, why, prompt, kind;
};

// Two per state: waiting, ongoing, finished, then dropped (and anything else).
constexpr Suggestion kSuggestions[4][2] = {
    {{"先看它的确认点并拍板", "Agent 停在这里等你回复，拍板后就能继续跑",
      "先用 3 句话总结当前在 {} 卡住的选项和你的推荐方案，确认后直接继续推进。", "decide"},
     {"先让它给出影响面再决定", "避免盲目放行导致改动面失控",
      "在继续改动 {} 之前，先列出你会动的文件和可能影响到的地方，我确认后再改。", "verify"}},
    {{"让它汇报当前进展和剩余步数", "快速对齐它刚才在后台做了什么",
      "简要同步一下 {} 刚才完成了哪几步、当前卡在哪里，以及还剩哪几项验证。", "resume"},
     {"做完后自动跑一遍验收", "确保这轮改动真跑通而不是只改完代码",
      "完成当前步骤后，请针对 {} 跑一次完整验证并把真实结果和遗留风险发给我。", "verify"}},
    {{"核对改动并跑边界验收", "刚才交付完毕，趁上下文还在把边界和回归验完",
      "请对照刚才对 {} 的改动，列出最容易漏掉的 2 个边界场景并帮我补跑验证。", "verify"},
     {"基于这次结果推进下一环", "顺手把后续待办接上，不让任务断档",
      "刚才 {} 这一步已经完成，基于当前代码状态，你建议紧接着优先做哪 2 件最有价值的下一步？", "followup"}},
    {{"从断点继续收尾", "把上次停在半路的上下文接回来直接推进",
      "我们从刚才 {} 的断点接着做：先用 2 句话确认当前进度和未完成项，然后直接继续完成并验证。", "resume"},
     {"先做一次现状体检再动", "离开了一会儿，先确认工作区改动和报错状态",
      "帮我检查一下 {} 当前未提交的改动和最近的测试/构建状态，告诉我下一步最该先修什么。", "verify"}},
};

// Strips any run of quotes from both ends without pairing them, so a word made only of quotes
// comes back empty and callers must expect that.
std::string_view strip_quotes(std::string_view w) {
  constexpr std::string_view quotes = "\"'`";
  while (!w.empty() && quotes.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && quotes.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

bool quoted_at_both_ends(std::string_view w) {
  constexpr std::string_view quotes = "\"'`";
  // The length test stops a lone quote character from counting as both its own opening and closing
  // quote. The two quotes may be of different kinds.
  return w.size() >= 2 && quotes.find(w.front()) != std::string_view::npos &&
         quotes.find(w.back()) != std::string_view::npos;
}

// An agent's report of a failed model call ("API Error: 400 …"), which
// delivers nothing.
bool is_api_error_report(std::string_view text) { return unicode::trim(text).starts_with("API Error"); }

// The last non-empty part between slashes; the whole word when it has none.
std::string_view last_path_part(std::string_view w) {
  std::string_view last;
  std::size_t start = 0;
  // Start may equal the size after a trailing slash, which gives one last empty part. Empty parts
  // never replace the previous one, so "/srv/app/" yields "app".
  while (start <= w.size()) {
    const std::size_t slash = w.find('/', start);
    const std::string_view part = w.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return last.empty() ? w : last;
}

std::string join(std::span<const std::string> parts, std::string_view sep, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < limit; ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string where_you_left_off(const ThreadPacket& t, ThreadState state, const std::vector<std::string>& steps) {
  if (t.todo_done && t.todo_total && *t.todo_total != 0) {
    std::string step;
    if (t.todo_step) {
      const std::string tidied = tidy_brief_text(*t.todo_step);
      if (!tidied.empty()) step = fmt::format("，当前在「{}」", clamp_chars(tidied, kTodoStepChars));
    }
    return fmt::format("任务清单已推进到 {}/{}{}。", *t.todo_done, *t.todo_total, step);
  }
  const std::string_view deliverable = unicode::trim(t.deliverable);
  if (state == ThreadState::finished && !deliverable.empty())
    return clamp_chars(tidy_brief_text(deliverable), kLeftOffChars);
  if (steps.empty()) {
    if (!deliverable.empty()) return clamp_chars(tidy_brief_text(deliverable), kLeftOffChars);
    const std::string_view goal = unicode::trim(t.goal);
    if (goal.empty()) return fmt::format("{} 在 {} 的最近一次工作会话。", t.agent_label, t.project_name);
    return clamp_chars(fmt::format("围绕「{}」推进中。", tidy_brief_text(goal)), kLeftOffChars);
  }
  std::string files;
  if (!t.edited_files.empty()) {
    files = "已更新 " + join(t.edited_files, "、", 2);
    // The number is the total, not the remainder: files a, b and c read "已更新 a、b 等 3 个文件，".
    if (t.edited_files.size() >= 3) files += fmt::format(" 等 {} 个文件", t.edited_files.size());
    files += "，";
  }
  // Only the first two steps are used, in the order recent_actions supplied them.
  return clamp_chars(fmt::format("{}最近一步在{}。", files, join(steps, "，随后", 2)), kLeftOffChars);
}

std::vector<std::string> first_files(const std::vector<std::string>& files) {
  // The minimum keeps the end iterator inside lists shorter than four.
  return {files.begin(), files.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(files.size(), 4))};
}

}  // namespace

std::string_view state_name(ThreadState state) {
  switch (state) {
    case ThreadState::waiting: return "waiting";
    case ThreadState::dropped: return "dropped";
    case ThreadState::ongoing: return "ongoing";
    case ThreadState::finished: return "finished";
  }
  // Reached only for a value outside the four cases; it reads as dropped, in line with state_label
  // and the last suggestion row.
  return "dropped";
}

std::string_view state_label(ThreadState state) {
  switch (state) {
    case ThreadState::waiting: return "等你拍板";
    case ThreadState::dropped: return "停在半路";
    case ThreadState::ongoing: return "还在推进";
    case ThreadState::finished: return "刚才做完";
  }
  return "停在半路";
}

ThreadState infer_thread_state(const ThreadPacket& t) {
  if (t.live_status) {
    if (*t.live_status == "working") return ThreadState::ongoing;
    if (*t.live_status == "needs_input") return ThreadState::waiting;
    if (*t.live_status == "done") return ThreadState::finished;
  }
  if (t.todo_done && t.todo_total && *t.todo_done < *t.todo_total) return ThreadState::dropped;
  // A thread whose last answer is a failed model call stopped there, however
  // the session was judged before it.
  if (is_api_error_report(t.deliverable)) return ThreadState::dropped;
  if (t.verdict) {
    if (*t.verdict == "smooth" || *t.verdict == "recovered") return ThreadState::finished;
    if (*t.verdict == "failed" || *t.verdict == "ongoing") return ThreadState::dropped;
  }
  // Interrupts count only when no recognised verdict has settled the state; after that, a
  // non-blank deliverable is what separates finished from dropped.
  if (t.interrupts > 0) return ThreadState::dropped;
  return unicode::trim(t.deliverable).empty() ? ThreadState::dropped : ThreadState::finished;
}

// Falls back from the tidied text to the project name, the first edited file and finally the agent
// label. Text that tidies down to fewer than two characters is passed over, so a source holding
// nothing but a path marker doesn't become an empty title.
std::string thread_title(std::string_view text, std::string_view project_name, std::span<const std::string> edited_files,
                         std::string_view agent_label) {
  const std::string tidied = tidy_brief_text(text);
  const std::string_view proposed = unicode::trim(tidied);
  if (unicode::char_count(proposed) >= 2) return clamp_chars(proposed, kTitleChars);
  const std::string_view project = unicode::trim(project_name);
  if (!project.empty() && project != kLocalPath) return clamp_chars(project, kTitleChars);
  if (!edited_files.empty()) return clamp_chars(edited_files.front(), kTitleChars);
  return fmt::format("{} 会话", agent_label);
}

// Redaction runs on the whole text before it is split, so patterns that span several words are
// still intact when it looks for them.
std::string tidy_brief_text(std::string_view text) {
  std::string rest = core_model::redact::redact_text(text).redacted;
  // After an erase the following text has moved to this position, so the search resumes here;
  // stepping past it would miss a marker directly behind.
  for (auto at = rest.find(kLocalPath); at != std::string::npos; at = rest.find(kLocalPath, at))
    rest.erase(at, kLocalPath.size());
  std::string out;
  for (const std::string_view written : unicode::split_white_space(rest)) {
    std::string_view word = strip_quotes(written);
    if (word.empty() || word == "*" || word == "-" || word == "&&" || word == "||" || word == "<<" || word == "cd")
      continue;
    // Drops a here-document opener such as <<EOF, but not the words of its body.
    if (word.size() > 2 && word.starts_with("<<")) continue;
    // Paths shrink to their last part. If redaction leaves the words alone, cd ~/work/app && "npm
    // test" becomes app "npm test": cd and && are dropped, and each half-quoted word gets its
    // quote back.
    if (word.size() >= 3 && (word.starts_with("~/") || word.starts_with("/"))) word = last_path_part(word);
    // A word quoted at one end only opens or closes a quoted phrase; its
    // quote stays, or the phrase would be left with half its quotes.
    else if (!quoted_at_both_ends(written)) word = written;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::vector<CatchupAction> default_suggestions(const ThreadPacket& t, ThreadState state) {
  const std::string target = t.edited_files.empty() ? t.project_name : join(t.edited_files, "、", 2);
  // Row 3 serves dropped and any unexpected state, so the index stays inside the table. The rows
  // must keep the order waiting, ongoing, finished, dropped.
  std::size_t row = 3;
  if (state == ThreadState::waiting) row = 0;
  if (state == ThreadState::ongoing) row = 1;
  if (state == ThreadState::finished) row = 2;
  std::vector<CatchupAction> out;
  for (const Suggestion& s : kSuggestions[row])
    out.push_back({std::string(s.label), std::string(s.why), fmt::format(fmt::runtime(s.prompt), target),
                   std::string(s.kind)});
  return out;
}

// Returns nothing for an entry that gives no usable step, and the caller skips it. Entries with
// the "跑 " prefix hold a command and go to describe_command, however often the prefix is repeated;
// other entries are tidied as plain text.
std::optional<std::string> describe_recent_action(std::string_view action) {
  std::string_view entry = unicode::trim(action);
  if (entry.empty() || std::find(std::begin(kIdleActions), std::end(kIdleActions), entry) != std::end(kIdleActions))
    return std::nullopt;
  constexpr std::string_view kRun = "跑 ";
  if (entry.starts_with(kRun)) {
    while (entry.starts_with(kRun)) entry.remove_prefix(kRun.size());
    return describe_command(unicode::trim(entry));
  }
  const std::string tidied = tidy_brief_text(entry);
  if (tidied.empty()) return std::nullopt;
  return clamp_chars(tidied, kStepChars);
}

// Finds the first word that looks like a program and describes only that one. In "cd app && CI=1
// /usr/bin/python3 check.py" it skips cd with its folder, && and the assignment, cuts the path to
// python3 and returns "运行 Python 验证脚本". If every word is skipped, the result is "执行 命令".
std::string describe_command(std::string_view command) {
  const auto words = unicode::split_white_space(command);
  std::string_view word = "命令";
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "cd") {
      ++i;  // and the folder after it
      continue;
    }
    if (w == "&&" || w == "||" || w == ";" || w.find('=') != std::string_view::npos || w.starts_with("-") ||
        w.starts_with("<"))
      continue;
    word = w;
    break;
  }
  word = strip_quotes(word);
  if (const auto slash = word.rfind('/'); slash != std::string_view::npos) word = word.substr(slash + 1);
  // Stripping quotes or cutting after a trailing slash can leave the word empty; without the
  // emptiness test it would match the first unfilled slot in the table.
  for (const CommandWord& c : kCommandWords)
    for (std::string_view w : c.words)
      if (!w.empty() && w == word) return std::string(c.description);
  return fmt::format("执行 {}", word);
}

CatchupBrief build_offline_brief(std::span<const ThreadPacket> threads, uint32_t away_minutes,
                                 std::optional<std::string> fallback_reason, std::optional<int64_t> now_ms) {
  CatchupBrief brief;
  brief.generated_at_ms = now_ms.value_or(core_model::types::now_ms());
  brief.away_minutes = away_minutes;
  brief.provider = kOfflineProvider;
  brief.model = kOfflineModel;
  brief.ai_powered = false;
  brief.fallback_reason = std::move(fallback_reason);
  // Leaves early because with no threads every count is zero and the headline below would have
  // nothing to list.
  if (threads.empty()) {
    brief.headline = kNoThreadsHeadline;
    return brief;
  }
  std::array<std::size_t, 4> counts{};  // by ThreadState
  for (const ThreadPacket& t : threads) {
    const ThreadState state = infer_thread_state(t);
    // The index relies on ThreadState values running from 0 to 3; a new state needs a larger array
    // and its own entry in kParts.
    ++counts[static_cast<std::size_t>(state)];
    // Title sources in order are task, goal, detail and project name. A blank detail is still
    // taken, and thread_title then falls back by itself.
    std::string_view title_source = t.project_name;
    if (t.task && !unicode::trim(*t.task).empty()) {
      title_source = *t.task;
    } else if (!unicode::trim(t.goal).empty()) {
      title_source = t.goal;
    } else if (t.detail) {
      title_source = *t.detail;
    }
    std::vector<std::string> steps;
    for (const auto& action : t.recent_actions) {
      auto step = describe_recent_action(action);
      // Only neighbouring repeats are merged. Running rg and then git gives the same description
      // twice and leaves one step, while the same step returning after a different one is kept.
      if (step && (steps.empty() || steps.back() != *step)) steps.push_back(std::move(*step));
    }
    CatchupItem item;
    item.session_id = t.session_id;
    item.agent_id = t.agent_id;
    item.agent_label = t.agent_label;
    item.project_name = t.project_name;
    item.directory = t.directory;
    item.title = thread_title(title_source, t.project_name, t.edited_files, t.agent_label);
    item.state = state_name(state);
    item.state_label = state_label(state);
    item.minutes_ago = t.minutes_ago;
    item.where_you_left_off = where_you_left_off(t, state, steps);
    item.edited_files = first_files(t.edited_files);
    item.suggestions = default_suggestions(t, state);
    brief.items.push_back(std::move(item));
  }
  // This order is the order in the headline. With one waiting and two finished it reads "当前有 1
  // 件等你拍板，2 件刚交付完毕，点选即可接上。"
  constexpr std::pair<ThreadState, std::string_view> kParts[] = {
      {ThreadState::waiting, "{} 件等你拍板"},
      {ThreadState::ongoing, "{} 件正在后台推进"},
      {ThreadState::dropped, "{} 件停在半路可接着收尾"},
      {ThreadState::finished, "{} 件刚交付完毕"},
  };
  std::string parts;
  for (const auto& [state, text] : kParts) {
    const std::size_t n = counts[static_cast<std::size_t>(state)];
    if (n == 0) continue;
    if (!parts.empty()) parts += "，";
    parts += fmt::format(fmt::runtime(text), n);
  }
  brief.headline = fmt::format("当前有 {}，点选即可接上。", parts);
  return brief;
}

}  // namespace core_miner::catchup
