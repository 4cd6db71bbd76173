// Task organising: the user's recent interactive sessions become a short list
// of AI task cards. One brief per recent session (at most 90) goes to the
// chosen provider, which groups the numbered briefs into cards; every
// proposed card is checked and cleaned, and the result replaces the stored
// cards. With the offline provider, and whenever the provider fails, its
// answer does not read or no card survives the checks, the offline topic
// cards are saved instead and the run reports "offline_heuristic".
//
// Blocking: `organize_semantic_task_cards` opens its own store connection
// and keeps it across the provider call. Briefs and prompt texts are
// redacted before they are sent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_miner/miner/context.hpp"
#include "core_miner/miner/error.hpp"
#include "core_miner/organize/answer.hpp"
#include "core_miner/organize/brief_lines.hpp"
#include "core_miner/provider/kinds.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/tasks/evidence.hpp"

namespace core_miner::organize {

using miner::MineResult;

inline constexpr std::size_t kBriefLimit = 90;
inline constexpr std::size_t kAnswerEntries = 10;
inline constexpr int64_t kDefaultWindowDays = 30;
inline constexpr std::string_view kRunLabel = "任务整理";

// What one run did (JSON members in field order).
struct AiTaskCardsMeta {
  std::string provider;  // the answering kind's JSON name, or "offline_heuristic"
  int64_t window_days = 0;
  uint64_t sessions_analyzed = 0;
  uint64_t cards_count = 0;
  int64_t updated_at_ms = 0;
  std::vector<core_store::tasks::AiTaskCardRecord> cards;  // as saved
};
nlohmann::ordered_json to_json(const AiTaskCardsMeta& meta);

// The interactive sessions that ended in the last `window_days` days (below
// 1: 30), newest first, at most `limit`, as briefs numbered from 1.
core_store::StoreResult<std::vector<SessionBrief>> collect_recent_session_briefs(core_store::Store& store,
                                                                                  int64_t window_days,
                                                                                  std::size_t limit);

// The answer schema sent with the prompt.
nlohmann::json organize_output_schema();
// The prompt of `briefs` with the saved roles and the window used.
std::string organize_prompt(std::span<const SessionBrief> briefs,
                            std::span<const core_store::home::taxonomy::RoleTaxonomyItem> roles, int64_t window_days);

// The cards an answer yields (its first 10 entries, numbers naming no brief,
// repeats and sessions claimed earlier dropped), before saving.
std::vector<core_store::tasks::AiTaskCardRecord> cards_from_answer(
    const LlmOrganizeOutput& answer, std::span<const SessionBrief> briefs,
    std::span<const core_store::home::taxonomy::RoleTaxonomyItem> roles, std::string_view provider,
    int64_t window_days, int64_t timestamp_ms);

// The whole run on the context's database with `kind` over `window_days`
// (below 1: 30). Store failures are errors; everything else falls back to
// the offline cards.
MineResult<AiTaskCardsMeta> organize_semantic_task_cards(const miner::MineContext& ctx, provider::ProviderKind kind,
                                                         int64_t window_days);

}  // namespace core_miner::organize
