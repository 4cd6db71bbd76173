// The store side of playbook mining that runs inside the miner's own
// transaction: marking a session mined with its digest, and which sessions of
// a window are still unmined. `Store::list_unmined_high_value_sessions` and
// `Store::update_session_digest` (db/store.hpp) are the stand-alone forms.
// Every function uses the caller's connection (its thread).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core_model/types.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

namespace core_store::db {

// A session to mark mined, with the values the mark writes.
struct MinedMark {
  std::string_view session_id;
  core_model::types::SessionOutcome outcome;
  std::optional<std::string_view> cluster_id;  // none: unchanged
  const core_model::types::SessionDigest* digest;
};

// Marks the sessions mined at `now_ms` inside the caller's transaction: each
// gets its outcome, cluster id (when given), goal (when the digest's is not
// empty), digest, `mined_at_ms` and `updated_at_ms`, and its full-text row
// rebuilt from the digest when the digest yields any token (otherwise the row
// stays as it is).
StoreResult<void> mark_sessions_mined_tx(sqlite::Connection& conn, std::span<const MinedMark> marks, int64_t now_ms);

// The ids among `session_ids` whose `mined_at_ms` is still null.
StoreResult<std::unordered_set<std::string>> unmined_among(sqlite::Connection& conn,
                                                           std::span<const std::string> session_ids);

// The searchable text of a digest: goal, summary, key turning point and
// workstream label joined by single spaces, then " {signal} {fix}" for each
// error-fix entry.
std::string digest_search_text(const core_model::types::SessionDigest& digest);

}  // namespace core_store::db
