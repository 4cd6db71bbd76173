// Memory rollouts: the short summary and slug that memory consolidation keeps
// per session (table `memory_rollouts`), the strict reading of a provider's
// rollout answer, and the one-row text reader the store's small lookups use.
// The lease of a consolidation run and the rollout rows are `Store` methods
// (db/store.hpp). Pure functions: any thread; `query_text_triple` uses the
// statement's connection (its thread).
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/json.hpp"
#include "core_model/types.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

namespace core_store::memories {

// The rollout of one session. JSON members in field order.
struct Rollout {
  std::string rollout_summary;  // empty: extraction found nothing to keep
  std::string rollout_slug;

  friend bool operator==(const Rollout&, const Rollout&) = default;
};

nlohmann::ordered_json to_json(const Rollout& r);

// Strict reading: an object with exactly the two members (no other member,
// none repeated), or the array [summary, slug].
std::expected<Rollout, core_model::json::JsonError> rollout_from_json(const nlohmann::ordered_json& value);
// As above from JSON text (one document, only white space after it).
std::expected<Rollout, core_model::json::JsonError> rollout_from_text(std::string_view text);

// SQLite code of the error `query_text_triple` gives when no row came back.
inline constexpr int kNoRowsCode = 101;  // SQLITE_DONE

// Runs `st` (exactly one parameter, ?1 = `value`) and returns columns 0-2 of
// its first row as texts. Errors (all `Sqlite`): a statement with another
// parameter count (not run), no row (code `kNoRowsCode`), a column that is not
// text or not UTF-8, or beyond the result. The statement is reset on return.
StoreResult<std::array<std::string, 3>> query_text_triple(db::sqlite::Statement& st, std::string_view value);

// Every stored rollout keyed by session id, with its revision: the bulk form
// of `Store::memory_rollout` for a reader that wants most of them. Errors
// as `query_text_triple`'s for a column that is not UTF-8 text.
StoreResult<std::unordered_map<std::string, std::pair<std::string, Rollout>>> all_memory_rollouts(Store& store);

// The sessions memory may take in, newest end first, with only the fields
// memory reads (id, agent, folder, end time, counters, goal, derive
// version): interactive, top level, with events and turns or queued
// prompts. The light form of `Store::list_all_sessions` for the memory
// workspace, which reads every session of the store on each load.
StoreResult<std::vector<core_model::types::SessionRecord>> list_memory_sessions(Store& store);

}  // namespace core_store::memories
