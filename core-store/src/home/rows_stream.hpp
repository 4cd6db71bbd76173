// Streaming readers shared by the home views: sessions one row at a time (so
// a whole-database pass keeps only its counters in memory), the evidence of
// every local card in one query, and small window and count helpers.
// Internal to core_store.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core_model/try.hpp"
#include "core_model/types.hpp"
#include "core_store/db/sessions.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"
#include "db/rows.hpp"

namespace core_store::home {

// Steps `st` (which selected `db::kSessionColumns`) and hands each session
// to `fn`; `fn` returns false to stop early.
template <class Fn>
StoreResult<void> for_each_session(db::sqlite::Statement& st, Fn&& fn) {
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) return {};
    QM_ASSIGN_OR_RETURN(auto s, db::session_from_row(st));
    if (!fn(std::move(s))) return {};
  }
}

// now − days × 86,400,000 ms, saturating at the smallest time.
inline int64_t window_start(int64_t now, int64_t days) {
  if (days <= 0) return now;
  const int64_t span = days > INT64_MAX / 86'400'000 ? INT64_MAX : days * 86'400'000;
  return now < INT64_MIN + span ? INT64_MIN : now - span;
}

// The first column of a one-row count query; 0 when it fails.
inline uint64_t count_or_zero(db::sqlite::Connection& conn, const char* sql) {
  auto st = conn.prepare(sql);
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return static_cast<uint64_t>(std::max<int64_t>(0, st->column_int64(0)));
}

// The first 8 evidence rows (insertion order) of every card of the local
// collection, keyed by card id: the rows `Store::get_playbook_evidence` gives
// one card, for all of them at once.
inline StoreResult<std::unordered_map<std::string, std::vector<core_model::types::PlaybookEvidence>>>
local_card_evidence(db::sqlite::Connection& conn) {
  QM_ASSIGN_OR_RETURN(
      auto st,
      conn.prepare("SELECT card_id, session_id, event_id, event_seq, quote_excerpt FROM ("
                   "SELECT e.id, e.card_id, e.session_id, e.event_id, e.event_seq, e.quote_excerpt, "
                   "ROW_NUMBER() OVER (PARTITION BY e.card_id ORDER BY e.id) AS rn "
                   "FROM playbook_evidence e JOIN playbooks p ON p.card_id = e.card_id "
                   "WHERE p.collection_id = 'local') WHERE rn <= 8 ORDER BY card_id, id"));
  std::unordered_map<std::string, std::vector<core_model::types::PlaybookEvidence>> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    QM_ASSIGN_OR_RETURN(auto e, db::rows::evidence_from_row(st));
    out[e.card_id].push_back(std::move(e));
  }
  return out;
}

}  // namespace core_store::home
