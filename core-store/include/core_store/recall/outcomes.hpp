// Settling recall exposures against the verdicts of their follow-up
// sessions. Runs on the caller's connection inside the caller's transaction
// (it starts none of its own); one thread at a time, like the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

namespace core_store::recall {

// What one settling run examined and changed.
struct ReconcileReport {
  uint64_t checked = 0;             // real exposures examined
  uint64_t resolved_no_rework = 0;  // changed to 'no_rework' in this run
  uint64_t resolved_reworked = 0;   // changed to 'reworked' in this run
  std::vector<std::string> promoted_to_proven;   // settling changes no status: always empty
  std::vector<std::string> retired_to_archived;  // always empty
};

// JSON form, keys in declared order.
nlohmann::ordered_json to_json(const ReconcileReport& r);

// Exposure counts; the `_7d` ones over the 7 days before the summary time.
struct RecallStats {
  uint64_t hits_7d = 0;                  // every exposure
  uint64_t shadow_hits_7d = 0;           // mode shadow
  uint64_t active_hits_7d = 0;           // modes on and manual_copy
  uint64_t saved_7d = 0;                 // real exposures settled no_rework
  uint64_t false_triggers_7d = 0;        // real exposures settled reworked
  uint64_t shadow_ready_to_promote = 0;  // distinct cards with a no_rework shadow row, any time
  uint64_t total_outcomes = 0;           // every row, any time
};

// JSON form, keys in declared order.
nlohmann::ordered_json to_json(const RecallStats& s);

// Re-derives the outcome of every real exposure (of `follow_up_session_id`
// only, when given) and recomputes `reuse_count` / `no_rework_count` of each
// card whose exposures changed. `now_ms` is the settling time (the current
// time when absent). Errors are `Sqlite`.
StoreResult<ReconcileReport> reconcile_outcomes(db::sqlite::Connection& conn,
                                                std::optional<std::string> follow_up_session_id,
                                                std::optional<int64_t> now_ms = std::nullopt);

}  // namespace core_store::recall
