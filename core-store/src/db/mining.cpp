/*
 * Stores what digesting a session produced and finds the sessions that still wait for it. A mark
 * passes through mark_sessions_mined_tx, which writes outcome, digest and time to the sessions row
 * and then replaces the session's row in sessions_fts. Store::update_session_digest wraps one mark
 * in a transaction; any other caller has to hold one itself, or a failure midway leaves the two
 * tables out of step. Both lookups test mined_at_ms IS NULL, so a mark takes its session out of
 * both.
 */
#include "core_store/db/mining.hpp"

#include <unordered_map>

#include "core_model/tokenize.hpp"
#include "core_model/try.hpp"
#include "core_store/db/digest.hpp"
#include "core_store/db/sessions.hpp"
#include "db/json_list.hpp"

namespace core_store {

namespace ct = core_model::types;

namespace {

// A NULL cluster id keeps the stored cluster and an empty goal keeps the stored clean_goal.
// Outcome, digest and mined time are overwritten by every mark, so marking again replaces the
// earlier result.
constexpr const char* kMarkMined =
    "UPDATE sessions SET outcome = ?2, cluster_id = COALESCE(?3, cluster_id), "
    "clean_goal = CASE WHEN ?4 <> '' THEN ?4 ELSE clean_goal END, digest_json = ?5, mined_at_ms = ?6, "
    "updated_at_ms = ?6 WHERE session_id = ?1";
constexpr const char* kFtsScan = "SELECT rowid, session_id FROM sessions_fts";
constexpr const char* kFtsDelete = "DELETE FROM sessions_fts WHERE rowid = ?1";
constexpr const char* kFtsInsert = "INSERT INTO sessions_fts(session_id, tokens) VALUES(?1, ?2)";
// The ids arrive as one JSON list in one parameter, so the cached statement serves a list of any
// length. The join drops ids that have no sessions row.
constexpr const char* kUnmined =
    "SELECT s.session_id FROM json_each(?1) AS j JOIN sessions AS s ON s.session_id = j.value "
    "WHERE s.mined_at_ms IS NULL";

}  // namespace

namespace db {

// The spaces keep the last word of one field from fusing with the first of the next. Goal "fix
// login" and summary "done" start the text "fix login done"; an empty field adds only a space.
std::string digest_search_text(const ct::SessionDigest& digest) {
  std::string text = digest.goal;
  for (const std::string* part : {&digest.summary, &digest.key_turning_point, &digest.workstream_label}) {
    text += ' ';
    text += *part;
  }
  for (const auto& e : digest.errors_and_fixes) {
    text += ' ';
    text += e.error_signal;
    text += ' ';
    text += e.fix_action;
  }
  return text;
}

StoreResult<void> mark_sessions_mined_tx(sqlite::Connection& conn, std::span<const MinedMark> marks, int64_t now_ms) {
  QM_ASSIGN_OR_RETURN(auto mark, conn.cached(kMarkMined));
  std::unordered_map<std::string, std::string> tokens_of;  // sessions whose digest yields tokens
  for (const MinedMark& m : marks) {
    QM_TRY(mark->run(m.session_id, ct::to_string(m.outcome), m.cluster_id, m.digest->goal,
                     write_session_digest(*m.digest), now_ms));
    std::string tokens = core_model::tokenize::tokenize_for_fts(digest_search_text(*m.digest));
    // For a session marked twice, the later text that yields tokens replaces the earlier one.
    if (!tokens.empty()) tokens_of[std::string(m.session_id)] = std::move(tokens);
  }
  if (tokens_of.empty()) return {};
  // The session id is not indexed in the full-text table: one pass finds the
  // rows of every marked session, which are then replaced by rowid.
  std::vector<int64_t> rows;
  {
    // The rowids are collected first and the scan ends with its block, so no row is deleted under
    // an open cursor.
    QM_ASSIGN_OR_RETURN(auto scan, conn.prepare(kFtsScan));
    for (;;) {
      QM_ASSIGN_OR_RETURN(bool row, scan.step());
      if (!row) break;
      if (tokens_of.contains(std::string(scan.column_text(1)))) rows.push_back(scan.column_int64(0));
    }
  }
  QM_ASSIGN_OR_RETURN(auto del, conn.cached(kFtsDelete));
  for (int64_t rowid : rows) QM_TRY(del->run(rowid));
  QM_ASSIGN_OR_RETURN(auto ins, conn.cached(kFtsInsert));
  for (const MinedMark& m : marks) {
    auto it = tokens_of.find(std::string(m.session_id));
    if (it == tokens_of.end()) continue;
    QM_TRY(ins->run(m.session_id, it->second));
    tokens_of.erase(it);  // a session marked twice gets one row
  }
  return {};
}

StoreResult<std::unordered_set<std::string>> unmined_among(sqlite::Connection& conn,
                                                           std::span<const std::string> session_ids) {
  std::unordered_set<std::string> out;
  if (session_ids.empty()) return out;
  QM_ASSIGN_OR_RETURN(const std::string list, json_text_list(session_ids));
  QM_ASSIGN_OR_RETURN(auto st, conn.cached(kUnmined));
  QM_TRY(st->bind(1, list));
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, st->step());
    if (!row) break;
    out.emplace(st->column_text(0));
  }
  return out;
}

}  // namespace db

// Best triage score first, and the later end time first among equal scores. Subagent sessions are
// left out whatever their bucket.
StoreResult<std::vector<ct::SessionRecord>> Store::list_unmined_high_value_sessions(uint64_t limit) {
  static const std::string sql = std::string("SELECT ") + db::kSessionColumns +
                                 " FROM sessions WHERE is_subagent = 0 AND triage_bucket IN ('high_value', "
                                 "'candidate') AND mined_at_ms IS NULL ORDER BY triage_score DESC, ended_at_ms DESC "
                                 "LIMIT ?1";
  QM_ASSIGN_OR_RETURN(auto st, conn_.cached(sql));
  // SQLite's integers are signed: a limit past them means no limit.
  QM_TRY(st->bind(1, limit > static_cast<uint64_t>(INT64_MAX) ? int64_t{-1} : static_cast<int64_t>(limit)));
  std::vector<ct::SessionRecord> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, st->step());
    if (!row) break;
    QM_ASSIGN_OR_RETURN(auto s, db::session_from_row(*st));
    out.push_back(std::move(s));
  }
  return out;
}

// The mark only borrows the arguments, which outlive it here. An error returns before the commit.
StoreResult<void> Store::update_session_digest(std::string_view session_id, ct::SessionOutcome outcome,
                                               std::optional<std::string_view> cluster_id,
                                               const ct::SessionDigest& digest) {
  QM_ASSIGN_OR_RETURN(auto tx, db::sqlite::Transaction::begin(conn_));
  const db::MinedMark mark{session_id, outcome, cluster_id, &digest};
  QM_TRY(db::mark_sessions_mined_tx(conn_, std::span(&mark, 1), ct::now_ms()));
  QM_TRY(tx.commit());
  return {};
}

}  // namespace core_store
