// Playbook cards as stored rows: the fixed card column list and its row
// reader, the scope key normal form and the scoped content hash that
// recognise a card, and the in-transaction card write used by callers that
// hold their own transaction. `Store` (db/store.hpp) carries the card
// operations that open their own transaction. Pure functions may be called
// from any thread; the others use the caller's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_model/types.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

namespace core_store::db {

// The 23 columns every whole-card read selects, in `playbook_from_row` order.
inline constexpr const char* kPlaybookColumns =
    "card_id, version, content_hash, supersedes_id, origin, collection_id, visibility, author_ref, status, "
    "title, when_to_use, do_this, avoid, dont_use_when, workstream, evidence_count, reuse_count, "
    "no_rework_count, peer_reuse_count, peer_no_rework_count, created_at_ms, updated_at_ms, scope_key";

// The card on the current row of a statement that selected `kPlaybookColumns`.
// Unknown enumeration texts read as their fallback; a NULL or wrongly typed
// required column, or a version beyond 32 bits, is a `Sqlite` error.
StoreResult<core_model::types::PlaybookCard> playbook_from_row(const sqlite::Statement& row);

// Scope of a card: the trimmed scope key when not blank, else the trimmed
// workstream ("workstream:" prefixed unless it holds a colon), else "".
std::string normalize_playbook_scope_key(std::optional<std::string_view> workstream,
                                         std::optional<std::string_view> scope_key);

// First 24 hex digits of SHA-256(trimmed scope key + "\n" + body.content_hash()).
std::string scoped_playbook_content_hash(const core_model::types::PlaybookBody& body, std::string_view scope_key);

// Writes `card` under `scope_key` inside the caller's transaction: merges into
// a live card of the same collection, scope and content (keeping its id and
// raising its status and counters), or inserts/updates the card by id; adds
// the evidence, settles `evidence_count` and rewrites the full-text row.
// Returns the id of the card that holds the content.
StoreResult<std::string> upsert_playbook_scoped_tx(sqlite::Connection& conn, const core_model::types::PlaybookCard& card,
                                                   std::string_view scope_key,
                                                   const std::vector<core_model::types::PlaybookEvidence>& evidence);

// Sets the card's status by the review action and records the human review
// score, inside the caller's transaction. `NotFound` for an unknown card
// (nothing written).
StoreResult<void> review_playbook_tx(sqlite::Connection& conn, std::string_view card_id,
                                     Store::PlaybookReviewAction action, std::optional<std::string_view> note,
                                     int64_t now_ms);

}  // namespace core_store::db
