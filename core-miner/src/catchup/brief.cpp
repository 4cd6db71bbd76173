/*
 * Builds the catch-up request for the provider and turns its answer back into a brief.
 * `catchup_prompt` writes the threads and saved hints as JSON under fixed instructions, and
 * `catchup_schema` describes the reply they ask for. `hydrate_brief` then needs the same threads
 * again, because the answer names each one only by its `s` key. What the answer leaves blank or
 * omits is filled from the offline brief, the thread's own data or fixed defaults, so only an
 * undecodable answer is an error. Nothing is kept between calls.
 */
#include "core_miner/catchup/brief.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core_miner/provider/scratch.hpp"
#include "core_model/redact.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "core_store/tasks/text.hpp"

namespace core_miner::catchup {

namespace unicode = core_model::unicode;
using core_store::tasks::text::clamp_chars;
using J = nlohmann::json;  // objects keep their keys sorted

namespace {

std::string redacted(std::string_view text) { return core_model::redact::redact_text(text).redacted; }

struct AgentName {
  std::string_view id, name;
};
// Looked up by exact, case-sensitive id. The empty id has a name of its own, and both the
// underscore and the hyphen spelling of Claude Code are listed.
constexpr AgentName kAgentNames[] = {
    {"", "Agent"},          {"grok", "Grok"},       {"codex", "Codex"},
    {"cursor", "Cursor"},   {"opencode", "OpenCode"}, {"claude_code", "Claude Code"},
    {"claude-code", "Claude Code"}, {"antigravity", "Antigravity"},
};

// Every text below is redacted before it is clamped: what reaches the
// provider never carries a local path, address or secret.
J thread_json(const ThreadPacket& p) {
  J j = J::object();
  j["s"] = p.s;
  j["agent"] = redacted(p.agent_label);
  j["project"] = redacted(p.project_name);
  if (p.task) j["task"] = redacted(*p.task);
  // Absent or blank optional texts leave their key out instead of writing null or "", so the
  // provider sees only what is known.
  if (p.task_summary && !unicode::trim(*p.task_summary).empty()) j["task_summary"] = clamp_chars(redacted(*p.task_summary), 120);
  if (p.live_status) j["live_status"] = *p.live_status;
  j["minutes_ago"] = p.minutes_ago;
  // A blank goal falls back to the detail text. With neither, the view stays empty and the "goal"
  // key is left out.
  std::string_view goal_source = p.goal;
  if (unicode::trim(p.goal).empty()) goal_source = p.detail ? std::string_view(*p.detail) : std::string_view();
  if (std::string goal = clamp_chars(redacted(goal_source), 140); !goal.empty()) j["goal"] = std::move(goal);
  if (std::string summary = clamp_chars(redacted(p.live_summary), 140); !summary.empty())
    j["live_summary"] = std::move(summary);
  if (!p.recent_actions.empty()) {
    J actions = J::array();
    // The first three entries are taken, so the packet's order decides which actions are seen.
    for (std::size_t i = 0; i < p.recent_actions.size() && i < 3; ++i)
      actions.push_back(clamp_chars(redacted(p.recent_actions[i]), 80));
    j["recent_actions"] = std::move(actions);
  }
  if (!p.edited_files.empty()) {
    J files = J::array();
    for (std::size_t i = 0; i < p.edited_files.size() && i < 5; ++i) files.push_back(redacted(p.edited_files[i]));
    j["edited_files"] = std::move(files);
  }
  // A plan needs both counts and a non-zero total: 3 of 7 with step "tests" gives "3/7 · tests",
  // without a step just "3/7".
  if (p.todo_done && p.todo_total && *p.todo_total != 0) {
    j["plan"] = p.todo_step && !p.todo_step->empty()
                    ? fmt::format("{}/{} · {}", *p.todo_done, *p.todo_total, redacted(*p.todo_step))
                    : fmt::format("{}/{}", *p.todo_done, *p.todo_total);
  }
  if (p.digest && !p.digest->steps.empty()) {
    J lines = J::array();
    for (std::size_t i = 0; i < p.digest->steps.size() && i < 5; ++i) {
      const auto& step = p.digest->steps[i];
      lines.push_back(fmt::format("[{}] {}", step.label, clamp_chars(redacted(step.quote), 140)));
    }
    j["user_lines"] = std::move(lines);
  }
  std::string last;
  // The digest's last line wins. The deliverable stands in when there is no digest or its line
  // comes out empty after redaction and clamping.
  if (p.digest) last = clamp_chars(redacted(p.digest->last_line), 220);
  if (last.empty()) last = clamp_chars(redacted(p.deliverable), 220);
  if (!last.empty()) j["agent_last"] = std::move(last);
  // Written even when zero, unlike the optional members above.
  j["interrupts"] = p.interrupts;
  j["corrections"] = p.corrections;
  return j;
}

// Hints are redacted but not clamped, so their length passes into the prompt unchanged.
J hint_json(const CatchupMemoryHint& h) {
  return J{{"title", redacted(h.title)}, {"when", redacted(h.when)}, {"do_this", redacted(h.do_this)},
           {"avoid", redacted(h.avoid)}};
}

// One array entry is one prompt line. Neighbouring literals without a comma join into the same
// line, so a dropped comma silently merges two lines.
constexpr std::string_view kHead[] = {
    "重要执行约束：这是一次纯文本 JSON 摘要任务。严禁调用任何工具、严禁执行任何 shell/终端命令、严禁读取或搜索任何本地文件！只能根据下方输入 "
    "JSON 直接一次性返回结果。",
    "",
};
// The two halves of one sentence; `catchup_prompt` writes the minutes between them.
constexpr std::string_view kAwayBefore = "你是用户的本地工作接续助手。用户刚刚离开电脑 ";
constexpr std::string_view kAwayAfter = " 分钟回到桌前，想用 3 秒钟看清刚才每个 Coding Agent 做到哪一步、接下来顺手该干嘛。";
// The lengths asked for here are tighter than the cuts in `hydrate_brief` (headline 26 against 64,
// label 14 against 28), so a slight overrun survives whole. The state and kind names must stay in
// step with `catchup_schema`, `state_from_answer` and `normalize_action_kind`. The last entry
// introduces the JSON document and has to stay last.
constexpr std::string_view kBody[] = {
    "",
    "硬性要求：",
    "1. 称呼用户用「你」，语言干净、自然、克制，像一位靠谱搭档留的便签。禁止输出“优化代码”“补充文档”“检查逻辑”这种空洞套话，禁止出现 "
    "`<LOCAL_PATH>` 或原始终端命令串，也不要使用「轮」「场」「追问」「消息」「返工」这些词。",
    "2. `headline`：一句话点明当前最值得先看的一两件事（26 字以内，不要重复写“离开 N 分钟”）。",
    "3. 对每个会话（`s` 必须原样填输入里的 `S1`/`S2`…）：",
    "   - `title`：干净好读的短标题（20 字以内，概括这件事本身，不要贴长句原话，绝不含 `<LOCAL_PATH>`）。",
    "   - `state`：`waiting`（等用户拍板）| `dropped`（停在半路/未验完）| `ongoing`（正在后台推进）| `finished`（本次已交付）。",
    "   - `where_you_left_off`：用一两句舒服好读的人话说清“刚才推进到了哪一步 / 交付了什么”（55 "
    "字以内，只提关键文件名或结论，不要粘命令行代码）。",
    "   - `memory_hint`：只有当 `saved_memory_hints` 里确实有高度匹配的一条经验时，才写一句简短提醒（36 "
    "字以内）；否则必须填空字符串 `\"\"`。",
    "   - `suggestions`：给 2 个最值得顺手做的具体动作：",
    "     - `label`：干净的动宾短语（14 字以内）；",
    "     - `why`：半句话点明价值（22 字以内）；",
    "     - `prompt`：用户复制粘贴给该 Agent 就能直接开跑的一句话指令（具体自然，25–80 字）；",
    "     - `kind`：`decide` | `resume` | `verify` | `followup`。",
    "",
    "只返回合法 JSON，不要附带任何解释。",
    "",
    "输入数据：",
};

// Blank and unknown states differ: a blank one is inferred from the thread, while an unrecognised
// word counts as dropped, as does "dropped" itself. Case and outer spaces are ignored, so " Done "
// gives finished.
ThreadState state_from_answer(std::string_view raw, const ThreadPacket& thread) {
  const std::string_view trimmed = unicode::trim(raw);
  if (trimmed.empty()) return infer_thread_state(thread);
  const std::string s = unicode::ascii_lower(trimmed);
  if (s == "waiting" || s == "needs_input") return ThreadState::waiting;
  if (s == "ongoing" || s == "working") return ThreadState::ongoing;
  if (s == "finished" || s == "done") return ThreadState::finished;
  return ThreadState::dropped;
}

// The offline item of one thread, as a brief of that thread alone makes it.
CatchupItem offline_item(const ThreadPacket& thread, uint32_t away_minutes, int64_t now) {
  // Relies on the offline brief holding an item for its single thread, since `front()` on an empty
  // list is undefined. The item is moved out before the temporary brief is destroyed.
  return std::move(build_offline_brief(std::span(&thread, 1), away_minutes, std::nullopt, now).items.front());
}

}  // namespace

// An id missing from the table is returned unchanged as its own label.
std::string agent_display_name(std::string_view agent_id) {
  for (const auto& a : kAgentNames)
    if (a.id == agent_id) return std::string(a.name);
  return std::string(agent_id);
}

std::string catchup_prompt(std::span<const ThreadPacket> threads, std::span<const CatchupMemoryHint> hints,
                           uint32_t away_minutes) {
  std::string document;
  // A failure while building or writing the JSON leaves "{}" as the document, so the caller still
  // gets a complete prompt.
  try {
    J input = J::object();
    input["away_minutes"] = away_minutes;
    J h = J::array();
    for (const auto& hint : hints) h.push_back(hint_json(hint));
    input["saved_memory_hints"] = std::move(h);
    J t = J::array();
    for (const auto& thread : threads) t.push_back(thread_json(thread));
    input["threads"] = std::move(t);
    // Compact output with non-ASCII text left unescaped. The `replace` handler turns invalid UTF-8
    // into U+FFFD; the default handler would throw and lose the whole document to the catch below.
    document = input.dump(-1, ' ', false, J::error_handler_t::replace);
  } catch (const std::exception&) {
    document = "{}";
  }
  std::string prompt;
  for (std::string_view line : kHead) {
    prompt += line;
    prompt += '\n';
  }
  prompt += kAwayBefore;
  prompt += std::to_string(away_minutes);
  prompt += kAwayAfter;
  prompt += '\n';
  for (std::string_view line : kBody) {
    prompt += line;
    prompt += '\n';
  }
  prompt += document;
  return prompt;
}

nlohmann::json catchup_schema() {
  // Makes a closed object: properties outside the list are forbidden, and the callers below name
  // each property as required. An item without a hint therefore has to send an empty string.
  auto object = [](J properties, std::initializer_list<const char*> required) {
    J o = J::object();
    o["type"] = "object";
    o["additionalProperties"] = false;
    J names = J::array();
    for (const char* n : required) names.push_back(n);
    o["required"] = std::move(names);
    o["properties"] = std::move(properties);
    return o;
  };
  const J string_type = {{"type", "string"}};
  const J action = object({{"label", string_type},
                           {"why", string_type},
                           {"prompt", string_type},
                           {"kind", {{"type", "string"}, {"enum", J::array({"resume", "verify", "followup", "decide"})}}}},
                          {"label", "why", "prompt", "kind"});
  const J item = object({{"s", string_type},
                         {"title", string_type},
                         {"state", {{"type", "string"}, {"enum", J::array({"waiting", "dropped", "ongoing", "finished"})}}},
                         {"where_you_left_off", string_type},
                         {"memory_hint", string_type},
                         {"suggestions", {{"type", "array"}, {"items", action}}}},
                        {"s", "title", "state", "where_you_left_off", "memory_hint", "suggestions"});
  return object({{"headline", string_type}, {"items", {{"type", "array"}, {"items", item}}}}, {"headline", "items"});
}

// A known kind is kept after trimming and lower-casing, so " Verify" gives "verify". Anything else
// is chosen by state: "decide" for waiting, "verify" for finished, "resume" for dropped or
// ongoing.
std::string normalize_action_kind(std::string_view kind, ThreadState state) {
  const std::string k = unicode::ascii_lower(unicode::trim(kind));
  if (k == "resume" || k == "verify" || k == "followup" || k == "decide") return k;
  if (state == ThreadState::waiting) return "decide";
  if (state == ThreadState::finished) return "verify";
  return "resume";
}

std::expected<CatchupBrief, provider::DecodeError> hydrate_brief(std::span<const ThreadPacket> threads,
                                                                 std::string_view answer, uint32_t away_minutes,
                                                                 provider::ProviderKind kind,
                                                                 std::optional<int64_t> now_ms) {
  auto raw = provider::decode_answer<RawCatchupOutput>(provider::extract_json_object(answer));
  if (!raw) return std::unexpected(std::move(raw.error()));
  // One instant serves the brief's timestamp and every offline item, so their times agree.
  const int64_t now = now_ms.value_or(core_model::types::now_ms());
  CatchupBrief brief;
  // The `s` keys already answered. They block repeated items and later show which threads the
  // answer missed, so each thread needs a distinct `s`.
  std::set<std::string> used;
  for (const RawCatchupItem& a : raw->items) {
    const std::string_view key = unicode::trim(a.s);
    auto thread = std::find_if(threads.begin(), threads.end(), [&](const ThreadPacket& t) { return t.s == key; });
    // An unknown key is dropped, and of several items for one thread the first wins. The end check
    // must come first, because the insertion dereferences the iterator.
    if (thread == threads.end() || !used.insert(thread->s).second) continue;
    const ThreadPacket& t = *thread;
    const ThreadState state = state_from_answer(a.state, t);
    CatchupItem item;
    // Identity comes from the packet, never from the answer, which supplies only wording, state
    // and suggestions.
    item.session_id = t.session_id;
    item.agent_id = t.agent_id;
    item.agent_label = t.agent_label;
    item.project_name = t.project_name;
    item.directory = t.directory;
    item.title = thread_title(a.title, t.project_name, t.edited_files, t.agent_label);
    item.state = state_name(state);
    item.state_label = state_label(state);
    item.minutes_ago = t.minutes_ago;
    // Tidying runs before the cut, so the 110 characters are counted on the tidied text.
    const std::string_view left_off = unicode::trim(a.where_you_left_off);
    item.where_you_left_off = left_off.empty() ? offline_item(t, away_minutes, now).where_you_left_off
                                               : clamp_chars(tidy_brief_text(left_off), 110);
    if (const std::string_view hint = unicode::trim(a.memory_hint); !hint.empty()) item.memory_hint = clamp_chars(hint, 80);
    item.edited_files.assign(t.edited_files.begin(),
                             t.edited_files.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(t.edited_files.size(), 4)));
    for (const RawCatchupAction& s : a.suggestions) {
      // Counts accepted suggestions, not those read: if the second of five lacks a prompt, the
      // first, third and fourth are kept.
      if (item.suggestions.size() == 3) break;
      const std::string_view label = unicode::trim(s.label), prompt = unicode::trim(s.prompt);
      if (label.empty() || prompt.empty()) continue;
      item.suggestions.push_back({clamp_chars(label, 28), clamp_chars(unicode::trim(s.why), 56), clamp_chars(prompt, 180),
                                  normalize_action_kind(s.kind, state)});
    }
    if (item.suggestions.empty()) item.suggestions = default_suggestions(t, state);
    brief.items.push_back(std::move(item));
  }
  // Missed threads follow the answered ones in input order: for S1, S2, S3 and an answer of S3, S1
  // the brief lists S3, S1, S2.
  for (const ThreadPacket& t : threads)
    if (!used.contains(t.s)) brief.items.push_back(offline_item(t, away_minutes, now));
  const std::string_view headline = unicode::trim(raw->headline);
  // A blank headline is replaced by the offline one, built over all threads rather than only the
  // missed ones.
  brief.headline = headline.empty() ? build_offline_brief(threads, away_minutes, std::nullopt, now).headline
                                    : clamp_chars(headline, 64);
  brief.generated_at_ms = now;
  brief.away_minutes = away_minutes;
  brief.provider = provider::json_name(kind);
  brief.model = provider::fast_model_label(kind);
  // Set for any decoded answer, even when none of its items matched a thread and the offline path
  // made them all.
  brief.ai_powered = true;
  return brief;
}

}  // namespace core_miner::catchup
