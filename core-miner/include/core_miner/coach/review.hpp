// The coach's evidence review of one task: what went well and badly, three
// takeaways, one better way to ask, and up to three candidate cards, every
// statement backed by events of the task's evidence packet. The review is
// cached per task under the packet's input hash; an unchanged task is served
// from the cache without a provider call unless `force` is set.
//
// `generate_evidence_review` and `save_evidence_review` block and open their
// own stores; no connection is held while the provider works, and a run
// abandoned meanwhile stores nothing. The rest is pure. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_miner/coach/answer.hpp"
#include "core_miner/miner/context.hpp"
#include "core_miner/miner/error.hpp"
#include "core_miner/provider/kinds.hpp"
#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/packet.hpp"

namespace core_miner::coach {

using core_store::tasks::EvidenceTaskReview;
using core_store::tasks::TaskEvidencePacket;

// The message of a task that has no report in the window.
inline constexpr std::string_view kTaskNotFound = "找不到该大任务";
// Stands in for a missing takeaway when the offline review has none either.
inline constexpr std::string_view kDefaultTakeaway = "先锁定目标范围与验证命令，再分步修改。";

// The answer schema: points, takeaways, the prompt upgrade and cards, every
// object closed with all its properties required; no lengths or counts.
nlohmann::json evidence_review_schema();

// The review an answer gives: only statements whose citations name events of
// the packet are kept (each quote taken from the packet), texts redacted and
// clamped, counts limited, empty sections filled from `offline`. Cards must
// cite 2 distinct sessions (1 when the packet has fewer than 2). Never fails;
// `updated_at_ms` is `now_ms` (the current time when absent).
EvidenceTaskReview finalize_evidence_review(LlmEvidenceReviewOutput answer, const TaskEvidencePacket& packet,
                                            const EvidenceTaskReview& offline, std::string provider_label,
                                            std::optional<int64_t> now_ms = std::nullopt);

// The review prompt around the packet's compact JSON (texts of the packet
// redacted, ids kept so citations resolve); `Json` when it cannot be written.
miner::MineResult<std::string> evidence_review_prompt(const TaskEvidencePacket& packet);

// One review of `task_id` over `window_days` with `kind`: the cached one
// (`cached` true) while the packet's input hash is unchanged and `force` is
// false (an offline review is not served once an AI is chosen), the offline
// review for the offline kind, else the provider's answer finalised against
// the offline review. Store failures (and "找不到该大任务") as `Store`, a
// failed call as `Provider`, an unreadable answer as `Json`; nothing is
// stored then.
miner::MineResult<EvidenceTaskReview> generate_evidence_review(const miner::MineContext& ctx, std::string_view task_id,
                                                               int64_t window_days, provider::ProviderKind kind,
                                                               bool force);

// Stores `review` as the task's cached review and returns it with its cards'
// saved statuses refreshed.
miner::MineResult<EvidenceTaskReview> save_evidence_review(const miner::MineContext& ctx, std::string_view task_id,
                                                           EvidenceTaskReview review);

}  // namespace core_miner::coach
