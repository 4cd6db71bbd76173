// Reading a session's stored verdict: the label that counts for statistics
// and display, the one-line factual reason shown beside it, and the
// execution mode of a session inside a task with its Chinese label.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_model/types.hpp"

namespace core_store::tasks {

// What kind of work a session was inside a task.
enum class SubtaskExecutionMode { one_shot, multi_turn_smooth, human_iterated, error_recovered, unresolved };

// The snake_case JSON text of a mode.
std::string_view to_string(SubtaskExecutionMode mode);
// The mode named by its JSON text, or none.
std::optional<SubtaskExecutionMode> subtask_execution_mode_from(std::string_view text);

// The mode's Chinese label for `turns` turns and `corrections` corrections,
// e.g. "纠偏迭代（5 轮 / 3 次纠正）" (at least 2 turns are shown).
std::string zh_label(SubtaskExecutionMode mode, int64_t turns, int64_t corrections);

}  // namespace core_store::tasks

namespace core_store::tasks::text {

// True for a counted session: not a sub-agent, kind exactly "interactive",
// and turns plus queued messages at least 1.
bool is_counted_session(const core_model::types::SessionRecord& session);

// "smooth", "recovered" or "failed" when the session is counted and stores
// exactly that label; "unknown" otherwise. A static text.
std::string_view effective_verdict_label(const core_model::types::SessionRecord& session);

// One-line Chinese reason for the effective label, by verdict source: the AI
// judge ("AI 判：…"), the user ("人工改判：…") or the ingest rules.
std::string factual_verdict_reason(const core_model::types::SessionRecord& session);

}  // namespace core_store::tasks::text
