/*
 * Builds the prompt for a mining run. pack_session_for_mining turns a session into a header, its
 * goal and a limited number of event lines, and build_sliding_window_prompt puts the fixed
 * instructions, the known cards and those packed sessions together. Goals, workstreams, event
 * summaries and card texts pass through redact_for_provider, and an error there ends the build
 * without a prompt. Packed sessions are appended as they are, so their text must have been
 * redacted before.
 */
#include "core_miner/mine/pack.hpp"

#include <fmt/format.h>

#include "core_miner/miner/steps.hpp"
#include "core_model/try.hpp"

namespace core_miner::mine {

namespace ct = core_model::types;
using miner::MineResult;
using miner::redact_for_provider;

namespace {

// Ends with the heading of the card list, because the card lines are appended directly after it.
// The limit of 10 sessions is only wording here, so a change of the window size needs a change of
// this text as well.
constexpr std::string_view kInstructions = R"(你是本机个人 AI 经验提炼引擎。下面给你最多 10 条已经剥离工具噪音的高价值历史对话，以及本机已有的经验卡清单。

请做两件事：
1. 只提炼真正有复盘价值的经验（特别是：真人中途打断纠正 AI 的坑、报错后找到根因并救回的做法、或者复杂任务一次走通的拆法）。一次性偶发小事直接 SKIP。
2. 对照“已有经验卡清单”，每条候选必须做出四选一门控裁决：
   - KEEP：确实是新经验，生成一张全新短卡。
   - MERGE：意思与某张旧卡相同，填入 target_card_id，合并精炼文字（不拉长篇幅）。
   - REPLACE：新办法修正了旧卡的副作用或更准，填入 target_card_id，用新卡替代旧卡。
   - SKIP：废话或一次性琐事，丢弃。

严格格式要求（依据 arXiv:2604.15097，长篇操作手册会拖累强模型）：
- 每张卡片四段总字数严格控制在 130 到 220 个中文字以内。
- 全程说大白话，严禁学术黑话或空洞套话，严禁包含本机路径、用户名、邮箱或密钥。
- 必须填写 dont_use_when（明确什么情况不要乱套这条经验）。

只返回纯 JSON，格式如下：
{
  "decisions": [
    {
      "action": "KEEP" | "MERGE" | "REPLACE" | "SKIP",
      "target_card_id": null | "已有卡片ID",
      "workstream": "ui-design" | "debug-ops" | "research-writing" | "data-backend" | "agent-workflow" | "general",
      "source_session_ids": ["session_id"],
      "quote_excerpt": "一句话摘录当时对话里的关键转折或报错",
      "reason": "一句话说明为什么 KEEP/MERGE/REPLACE/SKIP",
      "card": {
        "title": "15字以内直白标题",
        "when_to_use": "遇到什么具体情况时用",
        "do_this": "正确怎么做（1-2句具体动作）",
        "avoid": "千万别踩什么坑",
        "dont_use_when": "什么情况下别乱用这条"
      }
    }
  ]
}

已有经验卡清单：
)";

// The role word of an event that gives a line, or none.
const char* role_word(const ct::EventCore& e) {
  switch (e.kind) {
    case ct::EventKind::user: return "USER";
    case ct::EventKind::assistant: return "AI";
    case ct::EventKind::tool_result:
    // Both kinds give a line only with the error flag set, so successful tool results are left
    // out.
    case ct::EventKind::error: return e.is_error ? "ERR" : nullptr;
    default: return nullptr;
  }
}

}  // namespace

MineResult<std::string> pack_session_for_mining(const ct::SessionRecord& session,
                                                std::span<const ct::EventCore> events) {
  // A session without a cluster is given as "general", one of the workstream values the
  // instructions list.
  QM_ASSIGN_OR_RETURN(const std::string workstream, redact_for_provider(session.cluster_id.value_or("general")));
  QM_ASSIGN_OR_RETURN(const std::string goal, redact_for_provider(session.clean_goal));
  std::string out = fmt::format("=== SESSION {} [agent={}, workstream={}, corrections={}, errors={}] ===\nGOAL: {}",
                                session.session_id, session.agent_id, workstream, session.user_correction_count,
                                session.error_count, goal);
  std::size_t lines = 0;
  for (const auto& e : events) {
    // Counts lines written, not events seen, so events without a role or summary do not use up the
    // allowance.
    if (lines == kEventLines) break;
    const char* role = role_word(e);
    if (!role || e.short_summary.empty()) continue;
    QM_ASSIGN_OR_RETURN(const std::string summary, redact_for_provider(e.short_summary));
    // The number is padded to three digits: 7 becomes #007, while 1234 stays #1234.
    out += fmt::format("\n  [#{:03} {}] {}", e.seq, role, summary);
    ++lines;
  }
  return out;
}

MineResult<std::string> build_sliding_window_prompt(std::span<const std::string> packed,
                                                    std::span<const ct::PlaybookCard> cards) {
  std::string card_block;
  // Takes the first kPromptCards cards in the order given; later ones do not appear, so the order
  // decides what the model can name as a target.
  for (std::size_t i = 0; i < cards.size() && i < kPromptCards; ++i) {
    const auto& c = cards[i];
    QM_ASSIGN_OR_RETURN(const std::string title, redact_for_provider(c.body.title));
    QM_ASSIGN_OR_RETURN(const std::string when, redact_for_provider(c.body.when_to_use));
    QM_ASSIGN_OR_RETURN(const std::string what, redact_for_provider(c.body.do_this));
    if (!card_block.empty()) card_block += '\n';
    card_block += fmt::format("- id={} | title={} | when={} | do={}", c.card_id, title, when, what);
  }
  // Says in words that the list is empty, so the heading is never followed by nothing.
  if (card_block.empty()) card_block = "（当前为空）";
  std::string prompt(kInstructions);
  prompt += card_block;
  prompt += fmt::format("\n\n待提炼的高价值会话窗口（共 {} 条）：\n", packed.size());
  for (std::size_t i = 0; i < packed.size(); ++i) {
    // Puts a blank line between sessions but none before the first.
    if (i) prompt += "\n\n";
    prompt += packed[i];
  }
  prompt += '\n';
  return prompt;
}

}  // namespace core_miner::mine
