// Sessions as stored rows: the fixed session column list, its tolerant row
// reader, and the verdict label vocabulary. Pure apart from reading the
// given statement; any thread that owns the statement.
#pragma once

#include <string_view>

#include "core_model/types.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

namespace core_store::db {

// The 35 columns every whole-session read selects, in `session_from_row`
// order (all columns of `sessions` except `mined_at_ms`).
inline constexpr const char* kSessionColumns =
    "session_id, agent_id, source_path, directory, started_at_ms, ended_at_ms, event_count, turn_count, "
    "error_count, user_correction_count, is_subagent, triage_score, triage_bucket, triage_reasons_json, "
    "cluster_id, clean_goal, outcome, digest_json, updated_at_ms, session_kind, real_input_tokens, "
    "real_output_tokens, real_cache_tokens, token_source, active_duration_secs, user_interrupt_count, "
    "agent_error_count, tool_error_count, verdict_label, verdict_source, verdict_confidence, derive_version, "
    "queued_count, auto_kind, parent_session_id";

// The session on the current row of a statement that selected
// `kSessionColumns`. An unreadable reasons list or digest reads as empty /
// absent; a NULL or wrongly typed required column, text that is not UTF-8, or
// a `derive_version` beyond 32 bits is a `Sqlite` error.
StoreResult<core_model::types::SessionRecord> session_from_row(const sqlite::Statement& row);

// One of "smooth", "recovered", "failed", "ongoing", "unknown" for any text
// (trimmed, ASCII case ignored, synonyms such as "good" or "in_progress").
std::string_view normalize_verdict_label(std::string_view label);

// Stored outcome text read tolerantly ("success" = smooth, "partial" =
// recovered, "failure" = unresolved, anything unknown = unknown).
core_model::types::SessionOutcome outcome_from_text(std::string_view text);

}  // namespace core_store::db
