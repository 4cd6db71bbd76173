/*
 * Turns stored verdict fields and execution modes into the words a reader sees. Verdict labels
 * pass one gate first: a session that does not count, or whose label is not smooth, recovered or
 * failed, is treated as unknown. The reason text then depends on the verdict source, with fixed
 * phrases for llm and human and otherwise a sentence built from the session's own counters.
 */
#include "core_store/tasks/verdicts.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace core_store::tasks {

namespace {
// The enum's numeric value is the index in both directions, so this order has to follow the enum's
// declaration order.
constexpr std::array<std::string_view, 5> kModeNames{"one_shot", "multi_turn_smooth", "human_iterated",
                                                     "error_recovered", "unresolved"};
}

std::string_view to_string(SubtaskExecutionMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

std::optional<SubtaskExecutionMode> subtask_execution_mode_from(std::string_view text) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == text) return static_cast<SubtaskExecutionMode>(i);
  }
  return std::nullopt;
}

std::string zh_label(SubtaskExecutionMode mode, int64_t turns, int64_t corrections) {
  // Multi-turn labels show at least 2 turns: turns 1 with corrections 3 reads as 2 turns and 3
  // corrections. The one_shot case tests the raw value instead, so 0 turns can still be told
  // apart.
  const int64_t shown = std::max<int64_t>(turns, 2);
  switch (mode) {
    case SubtaskExecutionMode::one_shot:
      return turns <= 0 ? "空记录 / 无有效对话" : "一次完成";
    case SubtaskExecutionMode::multi_turn_smooth:
      return fmt::format("多轮顺畅（{} 轮）", shown);
    case SubtaskExecutionMode::human_iterated:
      if (corrections <= 0) return fmt::format("多轮迭代（{} 轮）", shown);
      return fmt::format("纠偏迭代（{} 轮 / {} 次纠正）", shown, corrections);
    case SubtaskExecutionMode::error_recovered:
      return "遇错后恢复";
    case SubtaskExecutionMode::unresolved:
      return "未闭环 / 翻车";
  }
  return {};
}

}  // namespace core_store::tasks

namespace core_store::tasks::text {

namespace {

// Reason texts by source, for smooth, failed, recovered, ongoing, unknown.
struct SourceReasons {
  std::string_view source;
  std::array<std::string_view, 5> texts;
};
constexpr std::array<SourceReasons, 2> kJudgedReasons{{
    {"llm", {"AI 判：顺利", "AI 判：翻车", "AI 判：先错后对", "AI 判：还在做", "AI 判：说不准"}},
    {"human", {"人工改判：顺利", "人工改判：翻车", "人工改判：先错后对", "人工改判：还在做", "人工改判：看不出"}},
}};

}  // namespace

bool is_counted_session(const core_model::types::SessionRecord& s) {
  // Queued prompts count as conversation, so turn_count 0 with queued_count 1 passes.
  return !s.is_subagent && s.session_kind == "interactive" && s.turn_count + s.queued_count >= 1;
}

std::string_view effective_verdict_label(const core_model::types::SessionRecord& s) {
  // The label counts only for a real conversation; "greater than 0" here is
  // the same test as the counted-session rule.
  if (!is_counted_session(s)) return "unknown";
  // Returning the matched literal instead of the record's own string keeps the view valid after
  // the record is gone.
  for (std::string_view l : {"smooth", "recovered", "failed"}) {
    if (s.verdict_label == l) return l;
  }
  return "unknown";
}

std::string factual_verdict_reason(const core_model::types::SessionRecord& s) {
  const std::string_view e = effective_verdict_label(s);
  for (const auto& r : kJudgedReasons) {
    if (s.verdict_source != r.source) continue;
    if (e == "smooth") return std::string(r.texts[0]);
    if (e == "failed") return std::string(r.texts[1]);
    if (e == "recovered") return std::string(r.texts[2]);
    // The effective label has already folded "ongoing" into "unknown", so the raw label is read
    // again to tell the two apart.
    return std::string(s.verdict_label == "ongoing" ? r.texts[3] : r.texts[4]);
  }
  if (e == "smooth") return fmt::format("{} 句收口，结尾确认且无新纠偏", std::max<int64_t>(s.turn_count, 1));
  if (e == "failed") {
    std::string out;
    if (s.user_correction_count > 0) out = fmt::format("纠偏 {} 次未解决", s.user_correction_count);
    if (s.agent_error_count > 0) {
      if (!out.empty()) out += " · ";
      out += fmt::format("Agent 错 {} 次", s.agent_error_count);
    }
    return out.empty() ? std::string("结尾未闭环或中途放弃") : out;
  }
  if (e == "recovered") {
    const int64_t n = s.user_interrupt_count + s.user_correction_count;
    return n > 0 ? fmt::format("经历 {} 次纠偏/打断后修复收口", n) : std::string("中途遇阻后修复收口");
  }
  return "无明确强信号，暂不硬判";
}

}  // namespace core_store::tasks::text
