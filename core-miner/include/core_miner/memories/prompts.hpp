// The two AI steps of a memory consolidation run: their prompts, the
// consolidation payload, the clean-up of a rollout extraction answer and the
// check of a consolidated memory summary (also applied again before an
// export). Every text taken from a session passes through the memory
// redaction before it enters a prompt. Pure; any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_miner/miner/error.hpp"
#include "core_model/types.hpp"
#include "core_store/memories/rollouts.hpp"

namespace core_miner::memories {

inline constexpr std::string_view kMarkerLine = "[automated] Quillmere";
inline constexpr std::string_view kScopeTask = "one task only; keep its decisions local";
inline constexpr std::string_view kScopeAll = "all interactive sessions";

inline constexpr std::string_view kSummaryMalformed = "记忆摘要格式不完整，保留上次结果。";
inline constexpr std::string_view kSummaryOutOfScope = "记忆摘要引用了范围外或不存在的轨迹，未保存。";
inline constexpr std::string_view kSummaryUnsourced = "记忆摘要缺少可核对的来源，未保存。";

// Most bytes kept of a rollout summary, and of a whole memory summary.
inline constexpr std::size_t kRolloutSummaryBytes = 9000;
inline constexpr std::size_t kMemorySummaryBytes = 9999;

extern const std::string_view ROLLOUT_EXTRACTION_TEMPLATE;
extern const std::string_view ROLLOUT_EXTRACTION_SYSTEM;
extern const std::string_view CONSOLIDATION_INSTRUCTIONS;

// The prompt of one rollout extraction from the session and the display
// lines of its transcript.
std::string extraction_prompt(const core_model::types::SessionRecord& session,
                              const std::vector<std::string>& transcript_lines);

// One rollout summary offered to the consolidation.
struct AddedRollout {
  std::string thread_id;  // the session's token
  std::string date;       // local YYYY-MM-DD of its end
  std::string summary;
  std::string slug;
};

// The consolidation payload (keys ascending at every level).
nlohmann::json consolidation_payload(std::string_view previous, const std::vector<AddedRollout>& added,
                                     const std::vector<std::string>& changed_thread_ids, bool task_scope,
                                     const std::set<std::string>& valid_thread_ids);
// The consolidation prompt around the payload.
std::string consolidation_prompt(const nlohmann::json& payload);

// The extraction answer read strictly and cleaned: summary trimmed,
// redacted and cut to 9,000 bytes on a character boundary; slug redacted and
// kept to its first 64 ASCII letters, digits and "-".
miner::MineResult<core_store::memories::Rollout> clean_rollout(std::string_view answer);

// The heading rule: the lines beginning "## " are the four headings, each
// once, in order.
bool has_required_sections(std::string_view text);
// The summary format and its source pointers against `valid_ids`; each
// failure is a user-facing refusal (`invalid`).
miner::MineResult<void> check_memory_summary(std::string_view text, const std::set<std::string>& valid_ids);

}  // namespace core_miner::memories
