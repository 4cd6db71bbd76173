/*
 * Turns a task board into ranked ideas, one for each task or loose session, and reads a provider's
 * answer into the same three idea fields. candidates() filters the sessions, derives a few flags
 * from the task settings and the session, and lets choose() turn mood and flags into a score and
 * fixed texts. The score only orders the picks and is then dropped. Board text and answer text
 * both go through clamp_line() before they are used.
 */
#include "core_miner/workshop/ideas.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "core_miner/provider/decode.hpp"
#include "core_miner/provider/scratch.hpp"
#include "core_model/redact.hpp"
#include "core_model/unicode.hpp"
#include "core_store/tasks/text.hpp"

namespace core_miner::workshop {

namespace unicode = core_model::unicode;
using core_store::tasks::FarmSession;
using core_store::tasks::TaskSettings;

namespace {

// Looked up as substrings of the lowercased title, so Latin entries must be written in lowercase.
constexpr std::array<std::string_view, 8> kInterfaceWords = {"界面", "排版", "样式", "前端", "按钮", "布局", "ui", "css"};

constexpr std::string_view kLightTail = "找一件几乎不用做决定、随时可停的小事。只做一份可预览的对比或整理清单，不覆盖原文件。";
constexpr std::string_view kPolishTail = "挑交付里一个容易遗漏的边界，先复现再验证，列出看得见的通过条件。";
constexpr std::string_view kChallengeTail = "找出最值得挑战但尚未验证的假设，设计最小反例，给出两个结果分别意味着什么。";
constexpr std::string_view kExploreTail =
    "从这件事延伸一个大胆的新用法。用合成数据做一个可丢弃的小样，说明验证哪个想法，不碰正式环境。";

// The views point at string literals, so a Choice can be returned by value without owning any
// text.
struct Choice {
  int32_t score;
  std::string_view action;
  std::string_view why;
  std::string_view tail;
};

// The mood table.
Choice choose(Mood mood, bool interface, bool trouble, bool polishing, bool has_evidence, const FarmSession& s,
              const TaskSettings* settings) {
  // Within a mood the first matching signal wins. For light, an interface title scores 5 even when
  // the task is in trouble; without one, trouble lowers the score from 2 to 0. For polish, the
  // score is 6 when polishing, else 3 with evidence, else 1.
  switch (mood) {
    case Mood::light:
      if (interface) return {5, "挑一个界面细节", "只看两张对比图，挑出更容易看清的一版。", kLightTail};
      return {trouble ? 0 : 2, "顺手理一份清单", "把上次的产物按用途列出来，标出重名项。只看预览就可以停。", kLightTail};
    case Mood::polish:
      return {polishing ? 6 : (has_evidence ? 3 : 1), "补一次边界验收", "从上次交付找一个没覆盖到的边界，用真实结果核对。",
              kPolishTail};
    case Mood::challenge:
      if (trouble)
        return {6, "换个办法破局", "上次有卡点。先核对后来是否解决，再用反例检验原来的判断。", kChallengeTail};
      return {s.corrections >= 1 ? 4 : 1, "挑战一个前提", "挑一个会影响结论的前提，找出能推翻它的最小例子。",
              kChallengeTail};
    case Mood::explore:
      return {settings && settings->posture == "exploring" ? 5 : 1, "试一个新点子",
              "把上次的成果换个使用场景，先做一个小样看值不值得继续。", kExploreTail};
  }
  // Reached only by a mood value outside the four cases.
  return {0, "", "", ""};
}

}  // namespace

nlohmann::ordered_json to_json(const Pick& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["session_id"] = p.session_id;
  j["title"] = p.title;
  j["project"] = p.project;
  j["evidence"] = p.evidence;
  j["idea"] = p.idea;
  return j;
}

std::string clamp_line(std::string_view text, std::size_t n) {
  // Redaction comes first because a cut through the middle of a path or address could leave a
  // piece that no pattern recognises. The limit therefore counts characters of the redacted text.
  return core_store::tasks::text::clamp_chars(core_model::redact::redact_text(text).redacted, n);
}

std::vector<Pick> candidates(const core_store::tasks::FarmBoard& board, std::span<const TaskSettings> settings,
                             const std::unordered_set<std::string>& excluded, Mood mood) {
  std::unordered_map<std::string, std::string> titles;
  for (const auto& t : board.tasks) titles.emplace(t.task_id, t.title);
  std::unordered_map<std::string, const TaskSettings*> by_task;
  // Holds pointers into the caller's span, which are used only during this call. emplace keeps the
  // first entry of a repeated task id.
  for (const auto& s : settings) by_task.emplace(s.task_id, &s);
  // A task with a session the live monitor shows as busy gets no pick.
  std::unordered_set<std::string> seen;
  for (const auto& s : board.sessions)
    if (s.task_id && excluded.contains(s.session_id)) seen.insert(*s.task_id);

  std::vector<std::pair<int32_t, Pick>> scored;
  for (const FarmSession& s : board.sessions) {
    if (excluded.contains(s.session_id)) continue;
    // A session without a task is keyed by its own id, so it can earn a pick by itself.
    const std::string key = s.task_id ? *s.task_id : s.session_id;
    // The first session of a task decides for the whole task.
    if (!seen.insert(key).second) continue;
    const auto found = by_task.find(key);
    const TaskSettings* set = found == by_task.end() ? nullptr : found->second;
    // The key is already in seen, so skipping here drops the whole task: a later session of it
    // cannot step in.
    if (set && (set->energy == "fridge" || set->stage == "done")) continue;
    const auto title_it = titles.find(key);
    // The goal stands in only when the key has no title on the board.
    const std::string title = clamp_line(title_it != titles.end() ? std::string_view(title_it->second) : s.goal, 48);
    if (title.empty()) continue;
    const std::string evidence = clamp_line(s.deliverable, 165);
    const bool trouble = (set && set->posture == "stuck") || s.verdict == "failed";
    const bool polishing = set && (set->posture == "polishing" || set->stage == "finishing");
    const std::string lowered = unicode::to_lower(title);
    const bool interface = std::any_of(kInterfaceWords.begin(), kInterfaceWords.end(),
                                       [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
    const Choice c = choose(mood, interface, trouble, polishing, !evidence.empty(), s, set);
    Pick pick;
    pick.session_id = s.session_id;
    pick.title = title;
    pick.project = clamp_line(s.folder_name, 32);
    pick.evidence = evidence;
    pick.idea = nlohmann::ordered_json::object();
    pick.idea["action"] = std::string(c.action);
    pick.idea["why"] = std::string(c.why);
    pick.idea["prompt"] = fmt::format("围绕「{}」，{}{}", title, c.why, c.tail);
    scored.emplace_back(c.score, std::move(pick));
  }
  // A stable sort keeps board order among equal scores.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Pick> out;
  out.reserve(scored.size());
  for (auto& [score, pick] : scored) out.push_back(std::move(pick));
  return out;
}

std::expected<nlohmann::ordered_json, std::string> parse_idea(std::string_view answer) {
  const auto fail = std::unexpected(std::string(kIdeaIncomplete));
  auto value = provider::decode_json_value(provider::extract_json_object(answer));
  if (!value) return fail;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The table fixes the order of the output keys and each length limit; other keys in the answer
  // are dropped.
  for (const auto& [key, n] : {std::pair<const char*, std::size_t>{"action", 20}, {"why", 64}, {"prompt", 180}}) {
    if (!value->is_object()) return fail;
    const auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return fail;
    const std::string line = clamp_line(it->get<std::string>(), n);
    // A text that is empty after clamping rejects the whole answer, so a caller never gets a
    // partial idea.
    if (line.empty()) return fail;
    out[key] = line;
  }
  return out;
}

}  // namespace core_miner::workshop
