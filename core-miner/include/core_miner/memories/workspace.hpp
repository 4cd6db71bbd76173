// The memory workspace: the in-memory picture of one memory scope (every
// interactive session, or the sessions of one AI task card) that every
// memory operation starts from. It says which sessions belong to the scope,
// which are settled (ended at least 30 minutes ago), which have a current
// rollout summary, which consolidated sessions changed since, and whether
// the stored consolidation still matches the scope. `Workspace::view` turns
// it into the `Overview` the memory page shows.
//
// A workspace is loaded fresh by each operation and owned by it; nothing is
// cached between operations (a consolidation run builds its later
// workspaces from the rows it read first while no other connection has
// committed). Loading is blocking (it reads the store).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_miner/memories/documents.hpp"
#include "core_miner/miner/error.hpp"
#include "core_model/types.hpp"
#include "core_store/db/store.hpp"
#include "core_store/memories/rollouts.hpp"

namespace core_miner::memories {

using miner::MineError;
using miner::MineResult;

// Meta keys of the memory documents.
inline constexpr std::string_view kIndexKeyPrefix = "memory.v2.index.";
inline constexpr std::string_view kAutomaticKey = "memory.v2.automatic";
// How long a session must have ended before it is settled.
inline constexpr int64_t kSettleMs = 1'800'000;
// Most sessions one run extracts.
inline constexpr std::size_t kExtractionsPerRun = 4;

inline constexpr std::string_view kTaskChanged = "任务已变化，请重新选择，未切换到全部轨迹。";

// "t" and the first 20 hex digits of the text's SHA-256: a session's thread
// id in memory, and the name of a task card's scope.
std::string token(std::string_view text);
// "v2.2-{ended_at_ms}-{event_count}-{derive_version}".
std::string revision(const core_model::types::SessionRecord& session);
// A stored "v2.1-A-B-C-D" read as "v2.2-B-C-D"; every other text unchanged.
std::string migrate_revision(std::string_view stored);
// The refusal shown to the user as it stands: the store's message error
// carrying `message`, as a store `MineError`.
MineError invalid(std::string_view message);
// True for an error made by `invalid` (or any store message error).
bool is_invalid(const MineError& error);

// The memory scope rule: an interactive, top-level session with turns and
// events that is not one of the system's own analysis sessions.
bool in_memory_scope(const core_model::types::SessionRecord& session);

// The memory page's view of one scope. JSON members in field order.
struct Overview {
  std::optional<Automatic> automatic;
  std::string task_id;
  std::vector<std::pair<std::string, std::string>> tasks;  // (card_id, title)
  uint64_t total = 0;
  uint64_t idle = 0;
  uint64_t pending = 0;
  uint64_t empty = 0;
  uint64_t indexed = 0;
  uint64_t next_batch = 0;
  int64_t updated_at_ms = 0;
  std::optional<provider::ProviderKind> provider;
  bool stale = false;
  bool scope_changed = false;
  std::string memory_summary;
  std::vector<Pointer> sources;

  // Writes the scope's memory as Markdown files in a new folder
  // "memories-{id}" inside `base` and returns the folder's path. Refuses an
  // empty summary and one that fails the summary check against `sources`
  // (message errors); file-system failures are `Io` errors, and what was
  // written before stays.
  core_store::StoreResult<std::filesystem::path> export_to(const std::filesystem::path& base) const;
};

nlohmann::ordered_json to_json(const Overview& overview);
// Compact JSON texts as the meta table keeps them.
std::string index_text(const Index& index);
std::string automatic_text(const Automatic& automatic);

// The stored schedule: none when absent or null; an unreadable value is the
// JSON error.
MineResult<std::optional<Automatic>> automatic(core_store::Store& store);

// The stored rows a workspace is made of, as one read of the store gives
// them. A run that knows the store unchanged since (but for its own writes,
// which it applies here) builds its later workspaces from them again.
struct WorkspaceRows {
  std::string key;                                          // meta key of the scope's index
  std::vector<std::pair<std::string, std::string>> tasks;   // (card_id, title)
  std::vector<core_model::types::SessionRecord> sessions;   // in scope, newest end first
  std::vector<std::string> tokens;                          // the token of each of `sessions`
  Index index;                                              // as stored, or the empty index
  // session id -> (stored revision, rollout)
  std::unordered_map<std::string, std::pair<std::string, core_store::memories::Rollout>> rollouts;
  std::optional<Automatic> automatic;

  // The rows of the scope `task_id` ("" for every interactive session). An
  // unknown task card is refused with `kTaskChanged`; store errors and
  // unreadable stored documents are returned.
  static MineResult<WorkspaceRows> read(core_store::Store& store, std::string_view task_id);
};

// The stored index text read back as `WorkspaceRows::read` reads it.
MineResult<Index> parse_index(std::string_view text);

struct Workspace {
  std::string key;    // meta key of the scope's index
  Index index;        // as loaded, or the empty index
  std::vector<std::pair<std::string, std::string>> tasks;
  std::vector<core_model::types::SessionRecord> sessions;  // newest end first; changed ones first
  std::vector<std::string> tokens;  // the token of each of `sessions`, same order
  std::optional<Automatic> automatic;
  std::unordered_set<std::string> changed;  // tokens
  std::map<std::string, core_store::memories::Rollout> rollouts;  // token -> current rollout of a settled session
  uint64_t idle = 0;
  int64_t cutoff_ms = 0;
  bool scope_reset = false;
  // For each of `sessions`, its place in the rows it was built from; empty
  // when the order is the rows' own.
  std::vector<std::size_t> read_order;

  // The workspace of the scope `task_id` ("" for every interactive
  // session) at `now_ms` (the current time when absent). An unknown task
  // card is refused with `kTaskChanged`; store errors and unreadable stored
  // documents are returned.
  static MineResult<Workspace> load(core_store::Store& store, std::string_view task_id,
                                    std::optional<int64_t> now_ms = std::nullopt);
  // The workspace `load` makes of `rows` at `now_ms` (the current time when
  // absent).
  static Workspace build(WorkspaceRows rows, std::optional<int64_t> now_ms = std::nullopt);

  // Whether a consolidation must run before more extraction: a current,
  // non-empty rollout is not yet (or no longer) part of the index.
  bool consolidation_due() const;
  // The settled sessions without a current rollout, in `sessions` order, at
  // most `limit`; none while a consolidation is due.
  std::vector<const core_model::types::SessionRecord*> unprocessed(std::size_t limit) const;

  // The view of the scope `task_id`; consumes the workspace.
  Overview view(std::string_view task_id) &&;
};

}  // namespace core_miner::memories
