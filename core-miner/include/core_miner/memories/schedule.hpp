// The operations around the consolidation run: the read-only memory view of
// a scope, switching automatic consolidation on or off, and one automatic
// run of the maintenance loop. The Markdown export is `Overview::export_to`
// (workspace.hpp). Blocking; each works on the connection it is given or,
// for the automatic run, opens its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_miner/memories/workspace.hpp"
#include "core_miner/miner/context.hpp"
#include "core_miner/provider/kinds.hpp"

namespace core_miner::memories {

inline constexpr std::string_view kScheduleOfflineRefused = "请先选择已登录的 AI。";
inline constexpr std::string_view kNothingToExport = "还没有可导出的摘要。";
inline constexpr std::string_view kExportSourcesChanged = "上次摘要的部分来源已更新，请重新整理后导出。";
inline constexpr std::string_view kConfirmedProviderKey = "confirmed_ai_provider";
// When the next automatic run is due after a successful and a failed one.
inline constexpr int64_t kAutomaticAfterSuccessMs = 86'400'000;
inline constexpr int64_t kAutomaticAfterFailureMs = 3'600'000;

// The memory view of the scope `task_id`; writes nothing.
MineResult<Overview> overview(core_store::Store& store, std::string_view task_id);

// Switches automatic consolidation on for the scope and provider (refusing
// the offline rules and an unknown task card) or off (nothing checked), and
// returns the scope's view afterwards. One schedule per database.
MineResult<Overview> schedule(core_store::Store& store, std::string_view task_id, provider::ProviderKind provider,
                              bool enabled);

// What one automatic run did.
struct AutomaticOutcome {
  bool ran = false;                  // a consolidation was started
  std::optional<std::string> error;  // its failure, when it failed
};

// One wake-up of the maintenance loop: when the schedule is due and its
// provider is the confirmed one, runs `consolidate` for it and writes the
// next due time back (24 hours after a success, 1 hour after a failure),
// unless the schedule changed meanwhile. Errors of reading the schedule
// are returned; the run's own failure is in the outcome.
MineResult<AutomaticOutcome> run_automatic(const miner::MineContext& ctx);

}  // namespace core_miner::memories
