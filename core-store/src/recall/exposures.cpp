// The store side of recall exposures: recording what was sent, settling it
// in one transaction, the 7-day counts, and the card scope switch.
#include <array>

#include <sqlite3.h>

#include "core_model/try.hpp"
#include "core_store/db/playbooks.hpp"
#include "core_store/db/store.hpp"
#include "core_store/recall/outcomes.hpp"
#include "core_store/recall/recall.hpp"

namespace core_store {

namespace ct = core_model::types;

namespace {

constexpr int64_t kStatsWindowMs = 604'800'000;  // 7 days

// The query text is stored as an empty string and the outcome starts as 'unknown'. The
// placeholders ?1 to ?8 follow the argument order of the run() call in `record_sent`, so change
// both together.
constexpr const char* kInsertExposure =
    "INSERT INTO recall_outcomes(id, card_id, mode, query_text, matched_score, follow_up_session_id, outcome, "
    "is_real_exposure, created_at_ms, body_hash) VALUES(?1, ?2, ?3, '', ?4, ?5, 'unknown', ?6, ?7, ?8)";

// The counts of `RecallStats`, in the order they run; ?1, where present, is
// the window start.
struct StatCount {
  uint64_t recall::RecallStats::*field;
  const char* sql;
};
// The first and last entries take no window and count over the whole table. A real exposure still
// 'unknown' is a hit but neither saved nor a false trigger. The last entry counts cards, not rows:
// three 'no_rework' shadow rows of one card add 1.
constexpr std::array<StatCount, 7> kStatCounts{{
    {&recall::RecallStats::total_outcomes, "SELECT count(*) FROM recall_outcomes"},
    {&recall::RecallStats::hits_7d, "SELECT count(*) FROM recall_outcomes WHERE created_at_ms >= ?1"},
    {&recall::RecallStats::shadow_hits_7d,
     "SELECT count(*) FROM recall_outcomes WHERE mode = 'shadow' AND created_at_ms >= ?1"},
    {&recall::RecallStats::active_hits_7d,
     "SELECT count(*) FROM recall_outcomes WHERE mode IN ('on', 'manual_copy') AND created_at_ms >= ?1"},
    {&recall::RecallStats::saved_7d,
     "SELECT count(*) FROM recall_outcomes WHERE is_real_exposure = 1 AND mode IN ('on', 'manual_copy') "
     "AND outcome = 'no_rework' AND created_at_ms >= ?1"},
    {&recall::RecallStats::false_triggers_7d,
     "SELECT count(*) FROM recall_outcomes WHERE is_real_exposure = 1 AND mode IN ('on', 'manual_copy') "
     "AND outcome = 'reworked' AND created_at_ms >= ?1"},
    {&recall::RecallStats::shadow_ready_to_promote,
     "SELECT count(DISTINCT card_id) FROM recall_outcomes WHERE mode = 'shadow' AND outcome = 'no_rework'"},
}};

constexpr std::string_view kProjectPrefix = "project:";
constexpr std::string_view kSharedPrefix = "shared:";

}  // namespace

// An ordered object keeps insertion order, so the order of these assignments is the key order of
// the output.
nlohmann::ordered_json recall::to_json(const RecallStats& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["hits_7d"] = s.hits_7d;
  o["shadow_hits_7d"] = s.shadow_hits_7d;
  o["active_hits_7d"] = s.active_hits_7d;
  o["saved_7d"] = s.saved_7d;
  o["false_triggers_7d"] = s.false_triggers_7d;
  o["shadow_ready_to_promote"] = s.shadow_ready_to_promote;
  o["total_outcomes"] = s.total_outcomes;
  return o;
}

StoreResult<void> Store::record_sent(const std::vector<const recall::PlaybookHit*>& hits, recall::RecallMode mode,
                                     std::optional<std::string_view> follow_up_session_id,
                                     std::optional<int64_t> now_ms) {
  // Returning before the transaction begins means an empty send never takes the write lock.
  if (hits.empty()) return {};
  const int64_t now = now_ms ? *now_ms : ct::now_ms();
  // Only shadow mode is recorded as not real; every other mode counts as a real exposure.
  const int64_t real = mode == recall::RecallMode::shadow ? 0 : 1;
  // Immediate, as in `reconcile_recall_outcomes`: the write lock is waited
  // for up front instead of failing the commit.
  auto tx = db::sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(StoreError(tx.error()));
  auto st = conn_.cached(kInsertExposure);
  if (!st) return std::unexpected(StoreError(st.error()));
  for (const recall::PlaybookHit* h : hits) {
    if (!h) continue;
    // All rows of one call share the same `now`. A failed insert returns before the commit below.
    // The hash covers the body without the scope key, unlike the one `set_playbook_shared` stores.
    QM_TRY((*st)->run(ct::new_id(), h->card.card_id, recall::to_string(mode), h->score, follow_up_session_id, real, now,
                      h->card.body.content_hash()));
  }
  QM_TRY(tx->commit());
  return {};
}

StoreResult<recall::ReconcileReport> Store::reconcile_recall_outcomes(std::optional<int64_t> now_ms) {
  // Immediate: a read transaction that later writes cannot wait for the
  // write lock (SQLite fails it at once when another connection holds it or
  // wrote meanwhile); taking the lock first waits through the busy time-out.
  auto tx = db::sqlite::Transaction::begin(conn_, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(StoreError(tx.error()));
  QM_ASSIGN_OR_RETURN(auto report, recall::reconcile_outcomes(conn_, std::nullopt, now_ms));
  QM_TRY(tx->commit());
  return report;
}

StoreResult<recall::RecallStats> Store::recall_stats_summary(std::optional<int64_t> now_ms) {
  const int64_t now = now_ms ? *now_ms : ct::now_ms();
  recall::RecallStats stats;
  for (const auto& c : kStatCounts) {
    auto st = conn_.prepare(c.sql);
    if (!st) return std::unexpected(StoreError(st.error()));
    // Binding ?1 on a statement without parameters would be a range error, so the two unwindowed
    // counts skip it. With now = 1,000,000,000 the window starts at 395,200,000, and a row stamped
    // exactly then still counts.
    if (sqlite3_bind_parameter_count(st->handle()) > 0) QM_TRY(st->bind(1, now - kStatsWindowMs));
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    const int64_t n = *row ? st->column_int64(0) : 0;
    stats.*c.field = n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  return stats;
}

// Switches a card between project and shared scope by swapping the prefix of its scope key; the
// rest of the key stays, so the switch can be reversed.
StoreResult<ct::PlaybookCard> Store::set_playbook_shared(std::string_view card_id, bool shared) {
  const std::string_view target = shared ? kSharedPrefix : kProjectPrefix;
  const std::string_view other = shared ? kProjectPrefix : kSharedPrefix;
  QM_ASSIGN_OR_RETURN(auto found, get_playbook(card_id));
  if (!found) return std::unexpected(StoreError::not_found(std::string(card_id)));
  const ct::PlaybookCard& card = *found;
  // A card already in the wanted scope is returned without a write, so repeating a call is
  // harmless.
  if (card.scope_key.starts_with(target)) return card;
  // A key with neither prefix has no folder part to carry over, so it is refused.
  if (!card.scope_key.starts_with(other)) return std::unexpected(StoreError::invalid("这条记忆没有绑定文件夹。"));
  // For example, "project:/work/a" loses its 8-character prefix and becomes "shared:/work/a".
  const std::string key = std::string(target) + card.scope_key.substr(other.size());
  // The content hash is computed from the scope key as well as the body, so both columns must
  // change in the same update.
  const std::string hash = db::scoped_playbook_content_hash(card.body, key);
  auto st = conn_.cached("UPDATE playbooks SET scope_key = ?1, content_hash = ?2 WHERE card_id = ?3");
  if (!st) return std::unexpected(StoreError(st.error()));
  QM_TRY((*st)->run(key, hash, card_id));
  // An UPDATE that matches no row is not an SQLite error; reading the card again reports one that
  // has vanished and returns the stored state otherwise.
  QM_ASSIGN_OR_RETURN(auto again, get_playbook(card_id));
  if (!again) return std::unexpected(StoreError::not_found(std::string(card_id)));
  return std::move(*again);
}

}  // namespace core_store
