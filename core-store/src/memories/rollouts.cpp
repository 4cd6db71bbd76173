/*
 * Converts rollouts, each a summary and a slug, to and from strictly checked JSON, and stores them
 * with a revision, one row per session. Single lookups go through query_text_triple, whose "no
 * rows" error Store::memory_rollout turns into an empty result. Interactive top-level sessions can
 * be listed newest first. A lease row in the meta table keeps runs apart: claim_memory_run comes
 * first, and the token it returns goes to finish_memory_run.
 */
#include "core_store/memories/rollouts.hpp"

#include <algorithm>

#include <sqlite3.h>

#include <fmt/format.h>

#include "core_model/try.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"
#include "docs/strict.hpp"

namespace core_store::memories {

namespace {

constexpr std::string_view kSummary = "rollout_summary";
constexpr std::string_view kSlug = "rollout_slug";

// Indexed by SQLite's column type codes, which run from 1 for integers to 5 for NULL; the blank
// entry fills the unused index 0. The order must not change.
constexpr const char* kTypeNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};

// Resets the statement when the reading ends, however it ends.
struct ResetOnExit {
  db::sqlite::Statement& st;
  ~ResetOnExit() { st.reset(); }
};

}  // namespace

nlohmann::ordered_json to_json(const Rollout& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o[kSummary] = r.rollout_summary;
  o[kSlug] = r.rollout_slug;
  return o;
}

// Accepts an array of exactly two strings, summary first, or an object with both keys in either
// order. Unknown keys, missing keys and other JSON types are errors, so no half-filled rollout is
// returned.
std::expected<Rollout, core_model::json::JsonError> rollout_from_json(const nlohmann::ordered_json& v) {
  Rollout r;
  if (v.is_array()) {
    if (v.size() != 2)
      return std::unexpected(
          docs::fail(fmt::format("invalid length {}, expected struct Rollout with 2 elements", v.size())));
    QM_ASSIGN_OR_RETURN(r.rollout_summary, docs::string_of(v[0], kSummary));
    QM_ASSIGN_OR_RETURN(r.rollout_slug, docs::string_of(v[1], kSlug));
    return r;
  }
  if (!v.is_object()) return std::unexpected(docs::fail("invalid type: expected struct Rollout"));
  bool has_summary = false, has_slug = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // Points at the flag of the matching field, or is null for an unknown key. A flag that is
    // already set means the key came twice, which fails instead of letting the later value win.
    bool* seen = key == kSummary ? &has_summary : key == kSlug ? &has_slug : nullptr;
    if (!seen)
      return std::unexpected(docs::fail("unknown field `" + key + "`, expected `rollout_summary` or `rollout_slug`"));
    if (*seen) return std::unexpected(docs::fail("duplicate field `" + key + "`"));
    *seen = true;
    QM_ASSIGN_OR_RETURN(std::string text, docs::string_of(it.value(), key));
    (key == kSummary ? r.rollout_summary : r.rollout_slug) = std::move(text);
  }
  // Both fields are required; for {} the summary is the one reported.
  if (!has_summary) return std::unexpected(docs::missing(kSummary));
  if (!has_slug) return std::unexpected(docs::missing(kSlug));
  return r;
}

std::expected<Rollout, core_model::json::JsonError> rollout_from_text(std::string_view text) {
  QM_ASSIGN_OR_RETURN(auto doc, core_model::json::parse_strict(text));
  return rollout_from_json(doc);
}

// Expects a statement with one parameter and at least three text columns, and copies the first
// three of the first row. Further rows are not read.
StoreResult<std::array<std::string, 3>> query_text_triple(db::sqlite::Statement& st, std::string_view value) {
  const int params = sqlite3_bind_parameter_count(st.handle());
  if (params != 1)
    return std::unexpected(StoreError::sqlite(
        fmt::format("Wrong number of parameters passed to query. Got 1, needed {}", params), SQLITE_RANGE));
  QM_TRY(st.bind(1, value));
  // Callers may pass a cached statement, as memory_rollout does. Left in the middle of a read it
  // could hold its read lock and refuse the next bind, so the guard covers all returns from here
  // on.
  ResetOnExit guard{st};
  QM_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return std::unexpected(StoreError::sqlite("Query returned no rows", kNoRowsCode));
  std::array<std::string, 3> out;
  for (int i = 0; i < 3; ++i) {
    // Checked inside the loop, after a row was found, so a query with too few columns and no rows
    // still reports "no rows".
    if (i >= st.column_count())
      return std::unexpected(StoreError::sqlite(fmt::format("Invalid column index: {}", i), SQLITE_RANGE));
    // The type is read before the text because SQLite converts on request: an integer 5 would
    // otherwise pass as "5".
    const int type = st.column_type(i);
    if (type != SQLITE_TEXT) {
      const char* name = st.column_name(i);
      return std::unexpected(
          StoreError::sqlite(fmt::format("Invalid column type {} at index: {}, name: {}",
                                         (type >= 1 && type <= 5) ? kTypeNames[type] : "?", i, name ? name : "?"),
                             SQLITE_MISMATCH));
    }
    const std::string_view text = st.column_text(i);
    if (!core_model::unicode::is_valid_utf8(text))
      return std::unexpected(StoreError::sqlite(
          fmt::format("Conversion error from type Text at index: {}, invalid UTF-8", i), SQLITE_MISMATCH));
    // Copied because the view ends when the guard resets the statement.
    out[i].assign(text);
  }
  return out;
}

StoreResult<std::unordered_map<std::string, std::pair<std::string, Rollout>>> all_memory_rollouts(Store& store) {
  std::unordered_map<std::string, std::pair<std::string, Rollout>> out;
  QM_ASSIGN_OR_RETURN(auto st, store.connection().prepare(
                                   "SELECT session_id, revision, rollout_summary, rollout_slug FROM memory_rollouts"));
  for (;;) {
    QM_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    // One value that is not valid text fails the whole read, so callers do not get a partial map.
    std::array<std::string, 4> cols;
    for (int i = 0; i < 4; ++i) {
      const std::string_view text = st.column_text(i);
      if (st.column_type(i) != SQLITE_TEXT || !core_model::unicode::is_valid_utf8(text))
        return std::unexpected(StoreError::sqlite(
            fmt::format("Conversion error from type {} at index: {}", st.column_type(i) == SQLITE_TEXT ? "Text" : "?", i),
            SQLITE_MISMATCH));
      cols[i].assign(text);
    }
    // Keyed by session id, with the revision first in the pair; a repeated id would keep the later
    // row.
    out.insert_or_assign(std::move(cols[0]), std::pair{std::move(cols[1]), Rollout{std::move(cols[2]), std::move(cols[3])}});
  }
  return out;
}

StoreResult<std::vector<core_model::types::SessionRecord>> list_memory_sessions(Store& store) {
  // A session with no turns but two queued messages passes the filter, since the two counts are
  // added. Only the columns named here and the kind are filled in, so the records are partial and
  // must not be treated as full ones.
  QM_ASSIGN_OR_RETURN(
      auto st, store.connection().prepare(
                   "SELECT session_id, agent_id, directory, ended_at_ms, event_count, turn_count, queued_count, "
                   "clean_goal, derive_version FROM sessions NOT INDEXED WHERE is_subagent = 0 "
                   "AND session_kind = 'interactive' AND turn_count + queued_count > 0 AND event_count > 0 "
                   "AND parent_session_id IS NULL"));
  std::vector<core_model::types::SessionRecord> out;
  // Room for every row up front: growing moves the large records again.
  QM_ASSIGN_OR_RETURN(const int64_t rows, store.count_sessions());
  out.reserve(static_cast<std::size_t>(std::max<int64_t>(rows, 0)));
  for (;;) {
    QM_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    core_model::types::SessionRecord s;
    s.session_id.assign(st.column_text(0));
    s.agent_id.assign(st.column_text(1));
    // A NULL directory stays unset, which keeps it apart from an empty one.
    if (!st.column_is_null(2)) s.directory.emplace(st.column_text(2));
    s.ended_at_ms = st.column_int64(3);
    s.event_count = st.column_int64(4);
    s.turn_count = st.column_int64(5);
    s.queued_count = st.column_int64(6);
    s.clean_goal.assign(st.column_text(7));
    s.derive_version = static_cast<int32_t>(st.column_int64(8));
    s.session_kind = "interactive";
    out.push_back(std::move(s));
  }
  // Read in table order and sorted here: walking the end-time index visits
  // the rows in random order, several times slower on a large store. The
  // records are large, so their order is sorted and each moved once.
  std::vector<std::size_t> order(out.size());
  // Sorts positions, not records: end times 10, 30, 20 give the order 1, 2, 0. Equal times stay in
  // the order they were read.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return out[a].ended_at_ms > out[b].ended_at_ms; });
  std::vector<core_model::types::SessionRecord> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

}  // namespace core_store::memories

// ---- Store: rollout rows and the consolidation lease -------------------------

namespace core_store {

namespace {

// A run that dies without finishing blocks others for no longer than this; a run that takes longer
// can lose its lease to another.
constexpr int64_t kLeaseMs = 900'000;  // 15 minutes

// Inserts the lease if there is none, and otherwise replaces it once the stored expiry is at or
// before now. With 1000 stored, a claim at 999 changes nothing and one at 1000 succeeds. Text that
// is not a number casts to 0 and so counts as expired for any current time.
constexpr const char* kClaimSql =
    "INSERT INTO meta(key,value) VALUES('memory.v2.lease',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value "
    "WHERE CAST(value AS INTEGER)<=?2";
// Matching on the token stops a late run from deleting the lease of the run that replaced it.
constexpr const char* kFinishSql = "DELETE FROM meta WHERE key='memory.v2.lease' AND CAST(value AS INTEGER)=?1";
constexpr const char* kRolloutSelect =
    "SELECT revision, rollout_summary, rollout_slug FROM memory_rollouts WHERE session_id=?1";
// A second save for the same session replaces revision, summary and slug together, so they cannot
// drift apart.
constexpr const char* kRolloutUpsert =
    "INSERT INTO memory_rollouts(session_id,revision,rollout_summary,rollout_slug) VALUES(?1,?2,?3,?4) "
    "ON CONFLICT(session_id) DO UPDATE SET revision=excluded.revision, rollout_summary=excluded.rollout_summary, "
    "rollout_slug=excluded.rollout_slug";

}  // namespace

StoreResult<std::optional<std::pair<std::string, memories::Rollout>>> Store::memory_rollout(
    std::string_view session_id) {
  using Found = std::optional<std::pair<std::string, memories::Rollout>>;
  auto st = conn_.cached(kRolloutSelect);
  if (!st) return std::unexpected(StoreError(st.error()));
  auto row = memories::query_text_triple(**st, session_id);
  if (!row) {
    // This one code means the session has no rollout, a normal answer; other errors, such as a
    // column of the wrong type, go to the caller.
    if (row.error().kind() == StoreError::Kind::Sqlite && row.error().sqlite_code() == memories::kNoRowsCode)
      return Found();
    return std::unexpected(row.error());
  }
  auto& [revision, summary, slug] = *row;
  return Found(std::in_place, std::move(revision), memories::Rollout{std::move(summary), std::move(slug)});
}

StoreResult<void> Store::save_memory_rollout(std::string_view session_id, std::string_view revision,
                                             const memories::Rollout& rollout) {
  auto st = conn_.cached(kRolloutUpsert);
  if (!st) return std::unexpected(StoreError(st.error()));
  QM_TRY((*st)->run(session_id, revision, rollout.rollout_summary, rollout.rollout_slug));
  return {};
}

// Returns the lease's expiry as the token, or empty when another run still holds it. Claimed at
// 1,000,000, the token is 1,900,000.
StoreResult<std::optional<int64_t>> Store::claim_memory_run(std::optional<int64_t> now_ms) {
  const int64_t now = now_ms ? *now_ms : core_model::types::now_ms();
  const int64_t expiry = now + kLeaseMs;
  auto st = conn_.cached(kClaimSql);
  if (!st) return std::unexpected(StoreError(st.error()));
  // One conditional upsert: of two claimants SQLite lets only one change the row.
  QM_TRY((*st)->run(std::to_string(expiry), now));
  // Has to follow the upsert directly, as another write on this connection would replace the
  // count.
  if (conn_.changes() != 1) return std::optional<int64_t>();
  return std::optional<int64_t>(expiry);
}

// Returns 1 when the lease was still this run's and is now gone, and 0 when it had been replaced
// or removed already.
StoreResult<int64_t> Store::finish_memory_run(int64_t token) {
  auto st = conn_.cached(kFinishSql);
  if (!st) return std::unexpected(StoreError(st.error()));
  QM_TRY((*st)->run(token));
  return conn_.changes();
}

}  // namespace core_store
