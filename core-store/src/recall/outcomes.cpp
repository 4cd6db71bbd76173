#include "core_store/recall/outcomes.hpp"

#include <unordered_set>
#include <utility>

#include "core_model/types.hpp"
#include "core_model/try.hpp"

namespace core_store::recall {

namespace {

constexpr int64_t kSettleDelayMs = 86'400'000;  // a smooth session counts only a day after it ended

// Every real exposure with its new outcome, computed in SQL: only the first
// offer of a card to a session can settle; then a failed or recovered verdict
// means rework, and a day-old smooth session without corrections means none.
// Older prompt hooks recorded Claude Code's bare session id: such an id
// names the stored "claude:" session when no session has the id itself.
constexpr const char* kOffersSql = R"SQL(
WITH exposures AS (
  SELECT r.id, r.card_id, r.outcome, r.created_at_ms,
         COALESCE((SELECT session_id FROM sessions WHERE session_id = r.follow_up_session_id),
                  (SELECT session_id FROM sessions WHERE session_id = 'claude:' || r.follow_up_session_id),
                  r.follow_up_session_id) AS follow_up_session_id
  FROM recall_outcomes r
  WHERE r.is_real_exposure = 1 AND r.mode IN ('on', 'manual_copy')
),
offers AS (
  SELECT e.*, ROW_NUMBER() OVER (PARTITION BY e.card_id, e.follow_up_session_id
                                 ORDER BY e.created_at_ms, e.id) AS ordinal
  FROM exposures e
  WHERE ?1 IS NULL OR e.follow_up_session_id = ?1
)
SELECT o.id, o.card_id, o.outcome,
  CASE
    WHEN o.ordinal != 1 OR s.session_id IS NULL OR s.is_subagent != 0 OR s.turn_count <= 0
         OR s.ended_at_ms < o.created_at_ms THEN 'unknown'
    WHEN s.verdict_label IN ('failed', 'recovered') THEN 'reworked'
    WHEN s.verdict_label = 'smooth' AND s.outcome = 'smooth' AND s.user_correction_count = 0
         AND s.ended_at_ms <= ?2 THEN 'no_rework'
    ELSE 'unknown'
  END
FROM offers o LEFT JOIN sessions s ON s.session_id = o.follow_up_session_id
)SQL";

constexpr const char* kRecountSql = R"SQL(
UPDATE playbooks SET
  reuse_count = (SELECT count(*) FROM recall_outcomes WHERE card_id = ?1 AND is_real_exposure = 1
                 AND mode IN ('on', 'manual_copy') AND outcome IN ('no_rework', 'reworked')),
  no_rework_count = (SELECT count(*) FROM recall_outcomes WHERE card_id = ?1 AND is_real_exposure = 1
                     AND mode IN ('on', 'manual_copy') AND outcome = 'no_rework')
WHERE card_id = ?1
)SQL";

}  // namespace

nlohmann::ordered_json to_json(const ReconcileReport& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["checked"] = r.checked;
  o["resolved_no_rework"] = r.resolved_no_rework;
  o["resolved_reworked"] = r.resolved_reworked;
  o["promoted_to_proven"] = r.promoted_to_proven;
  o["retired_to_archived"] = r.retired_to_archived;
  return o;
}

StoreResult<ReconcileReport> reconcile_outcomes(db::sqlite::Connection& conn,
                                                std::optional<std::string> follow_up_session_id,
                                                std::optional<int64_t> now_ms) {
  const int64_t now = now_ms ? *now_ms : core_model::types::now_ms();
  QM_ASSIGN_OR_RETURN(auto sel, conn.cached(kOffersSql));
  auto& s = *sel;
  QM_TRY(s.bind(1, follow_up_session_id));
  QM_TRY(s.bind(2, now - kSettleDelayMs));
  ReconcileReport report;
  std::vector<std::pair<std::string, std::string>> changes;  // row id, new outcome
  std::vector<std::string> cards;
  std::unordered_set<std::string> seen;
  for (;;) {
    auto row = s.step();
    if (!row) {
      s.reset();
      return std::unexpected(StoreError(row.error()));
    }
    if (!*row) break;
    ++report.checked;
    std::string_view stored = s.column_text(2);
    std::string_view fresh = s.column_text(3);
    if (stored == fresh) continue;
    if (fresh == "no_rework") ++report.resolved_no_rework;
    if (fresh == "reworked") ++report.resolved_reworked;
    std::string card(s.column_text(1));
    if (seen.insert(card).second) cards.push_back(card);
    changes.emplace_back(std::string(s.column_text(0)), std::string(fresh));
  }
  s.reset();
  QM_ASSIGN_OR_RETURN(auto upd, conn.cached("UPDATE recall_outcomes SET outcome = ?1 WHERE id = ?2"));
  for (const auto& [id, outcome] : changes) QM_TRY(upd->run(outcome, id));
  QM_ASSIGN_OR_RETURN(auto recount, conn.cached(kRecountSql));
  for (const auto& card : cards) QM_TRY(recount->run(card));
  return report;
}

}  // namespace core_store::recall
