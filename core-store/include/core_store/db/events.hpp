// Events as stored rows: the fixed event column list and its row reader.
// Every read that returns whole events selects `kEventColumns` from
// `events_core e` joined to `sessions s` and maps rows with `event_from_row`.
// Pure apart from reading the given statement.
#pragma once

#include <string_view>

#include "core_model/types.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

namespace core_store::db {

// The 15 event columns; an empty event source path falls back to the session's.
inline constexpr const char* kEventColumns =
    "e.event_id, e.session_id, e.agent_id, e.dotted_order, e.seq, e.ts_ms, e.kind, e.tool_name, e.is_error, "
    "e.short_summary, CASE WHEN length(e.source_path) > 0 THEN e.source_path ELSE s.source_path END, "
    "e.byte_offset, e.byte_len, e.external_ref, e.user_origin";

// The event on the current row of a statement that selected `kEventColumns`.
// A NULL or wrongly typed required column, or text that is not UTF-8, is a
// `Sqlite` error.
StoreResult<core_model::types::EventCore> event_from_row(const sqlite::Statement& row);

// Event kind of a stored kind text: "user"/"user_message" user,
// "assistant"/"agent_text" assistant, "tool_call", "tool_result", "error" as
// named, anything else system.
core_model::types::EventKind event_kind_from_stored(std::string_view text);

}  // namespace core_store::db
