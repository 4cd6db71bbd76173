// The fixed texts of the one-shot answer check: its rejection messages, in
// the order the checks can produce them, and the reason of a skip that gave
// none.
#pragma once

#include <string_view>

namespace core_miner::fieldguide_seed {

// Rejection and skip texts, in the order the checks can produce them.
namespace msg {
inline constexpr std::string_view kSpeciesLeak = "图鉴文案混入了工作复盘";
inline constexpr std::string_view kIncomplete = "缺少具体结果、关键动作、适用条件或例外";
inline constexpr std::string_view kRefsMismatch = "结论与引用没有一一对应";
inline constexpr std::string_view kBadRef = "引用编号无效";
inline constexpr std::string_view kNoEvent = "引用没有指向真实事件";
inline constexpr std::string_view kNoUserWords = "没有用户原话支持这项判断";
inline constexpr std::string_view kNoUserStop = "没有证据表明用户叫停";
inline constexpr std::string_view kBadDecision = "决策依据需早于所引动作或结果，且不能仅用助手自述";
inline constexpr std::string_view kTooManyGoals = "待确认目标超过三项";
inline constexpr std::string_view kGoalWithoutUser = "待确认目标缺少对应的用户原话";
inline constexpr std::string_view kOnlyAssistant = "只有助手自述，缺少独立证据";
inline constexpr std::string_view kNoPassed = "缺少对应的检查通过记录";
inline constexpr std::string_view kNoDeviation = "缺少前一次偏离的证据";
inline constexpr std::string_view kNoFix = "缺少检查通过前的修正动作";
inline constexpr std::string_view kNoFailure = "缺少对应的失败记录";
inline constexpr std::string_view kDefaultSkip = "常规或顺利对话，暂无需记为新规则";
}  // namespace msg

}  // namespace core_miner::fieldguide_seed
