/*
 * Turns session rows into records and stores verdicts on them. A verdict label is first normalised
 * to a small vocabulary, which then picks the outcome text and, for a human verdict, the score
 * value. Both verdict writers work in one transaction: they update the session, add a row to
 * scores, reconcile outcomes and commit, then re-read the session through get_session. A human
 * verdict takes precedence over the model's: set_llm_verdict leaves the session's verdict columns
 * alone once their source is 'human'.
 */
#include "core_store/db/sessions.hpp"

#include <array>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core_model/unicode.hpp"
#include "core_model/try.hpp"
#include "core_store/db/digest.hpp"
#include "core_store/recall/outcomes.hpp"
#include "db/rows.hpp"

namespace core_store::db {

namespace ct = core_model::types;

// ---- label vocabulary ----------------------------------------------------------

namespace {

struct LabelAlias {
  std::string_view text;
  std::string_view label;
};
// Keys must be lower case, because normalize_verdict_label lowers its input before comparing. Each
// label on the right needs a row in kVerdictEffects, or effect_of would treat it as unknown.
constexpr std::array<LabelAlias, 11> kVerdictAliases{{
    {"good", "smooth"},
    {"smooth", "smooth"},
    {"success", "smooth"},
    {"partial", "recovered"},
    {"recovered", "recovered"},
    {"bad", "failed"},
    {"failed", "failed"},
    {"failure", "failed"},
    {"unresolved", "failed"},
    {"ongoing", "ongoing"},
    {"in_progress", "ongoing"},
}};

// Outcome written and human score value for each normalised label.
struct VerdictEffect {
  std::string_view label;
  std::string_view outcome;
  double human_value;
};
// Row order matters: effect_of falls back to index 3, so "unknown" has to stay fourth. Label and
// outcome can differ: "failed" is stored as outcome "unresolved", and "ongoing" as "unknown".
constexpr std::array<VerdictEffect, 5> kVerdictEffects{{
    {"smooth", "smooth", 1.0},
    {"recovered", "recovered", 0.75},
    {"failed", "unresolved", 0.0},
    {"unknown", "unknown", 0.5},
    {"ongoing", "unknown", 0.5},
}};

const VerdictEffect& effect_of(std::string_view label) {
  for (const auto& e : kVerdictEffects) {
    if (e.label == label) return e;
  }
  return kVerdictEffects[3];
}

struct OutcomeAlias {
  std::string_view text;
  ct::SessionOutcome outcome;
};
// Matched exactly, with no trimming or case folding. The outcomes written from kVerdictEffects
// read back through this table, except "unknown", which has no row and comes from the fallback in
// outcome_from_text.
constexpr std::array<OutcomeAlias, 6> kOutcomeAliases{{
    {"smooth", ct::SessionOutcome::smooth},
    {"success", ct::SessionOutcome::smooth},
    {"recovered", ct::SessionOutcome::recovered},
    {"partial", ct::SessionOutcome::recovered},
    {"unresolved", ct::SessionOutcome::unresolved},
    {"failure", ct::SessionOutcome::unresolved},
}};

}  // namespace

// Trims, lowers ASCII letters only, then looks the text up, so " Success " gives "smooth". An
// empty or unlisted label gives "unknown". The returned view points at a string literal, not at
// the local copy, so callers may keep it after the call.
std::string_view normalize_verdict_label(std::string_view label) {
  std::string_view t = core_model::unicode::trim(label);
  std::string lower(t);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const auto& a : kVerdictAliases) {
    if (a.text == lower) return a.label;
  }
  return "unknown";
}

ct::SessionOutcome outcome_from_text(std::string_view text) {
  for (const auto& a : kOutcomeAliases) {
    if (a.text == text) return a.outcome;
  }
  return ct::SessionOutcome::unknown;
}

// ---- row reader ----------------------------------------------------------------------

StoreResult<ct::SessionRecord> session_from_row(const sqlite::Statement& row) {
  // The numbers below are positions in the SELECT list, so they must follow the column order of
  // db::kSessionColumns, which the queries here use. Adding or moving a column there means
  // renumbering here.
  rows::Reader r(row, "sessions");
  ct::SessionRecord s;
  r.text(0, s.session_id);
  r.text(1, s.agent_id);
  r.text(2, s.source_path);
  r.opt_text(3, s.directory);
  r.i64(4, s.started_at_ms);
  r.i64(5, s.ended_at_ms);
  r.i64(6, s.event_count);
  r.i64(7, s.turn_count);
  r.i64(8, s.error_count);
  r.i64(9, s.user_correction_count);
  int64_t sub = 0;
  r.i64(10, sub);
  s.is_subagent = sub != 0;
  r.f64(11, s.triage_score);
  std::string bucket;
  r.text(12, bucket);
  // A bucket text that is neither of the two named ones reads as noise instead of failing the row.
  s.triage_bucket = bucket == "candidate"    ? ct::TriageBucket::candidate
                    : bucket == "high_value" ? ct::TriageBucket::high_value
                                             : ct::TriageBucket::noise;
  std::string reasons;
  r.text(13, reasons);
  r.opt_text(14, s.cluster_id);
  r.text(15, s.clean_goal);
  std::string outcome;
  r.text(16, outcome);
  s.outcome = outcome_from_text(outcome);
  std::optional<std::string> digest;
  r.opt_text(17, digest);
  r.i64(18, s.updated_at_ms);
  r.text(19, s.session_kind);
  r.i64(20, s.real_input_tokens);
  r.i64(21, s.real_output_tokens);
  r.i64(22, s.real_cache_tokens);
  r.text(23, s.token_source);
  r.i64(24, s.active_duration_secs);
  r.i64(25, s.user_interrupt_count);
  r.i64(26, s.agent_error_count);
  r.i64(27, s.tool_error_count);
  r.text(28, s.verdict_label);
  r.text(29, s.verdict_source);
  r.f64(30, s.verdict_confidence);
  r.i32(31, s.derive_version);
  r.i64(32, s.queued_count);
  r.text(33, s.auto_kind);
  r.opt_text(34, s.parent_session_id);
  // Column errors are checked once, after the last read and before the two documents are parsed,
  // so a row with a bad column is rejected whole.
  if (auto e = r.error()) return std::unexpected(*e);
  // The two documents are read tolerantly: a damaged one never hides the session.
  if (auto v = read_triage_reasons(reasons)) s.triage_reasons = std::move(*v);
  if (digest) {
    if (auto v = read_session_digest(*digest)) s.digest = std::move(*v);
  }
  return s;
}

}  // namespace core_store::db

// ---- Store: session reads and verdicts ------------------------------------------------

namespace core_store {

namespace ct = core_model::types;
using db::sqlite::Transaction;

namespace {

// Steps until the statement is done. The first failing step or row ends the call with its error,
// and the records gathered so far are dropped.
StoreResult<std::vector<ct::SessionRecord>> collect_sessions(db::sqlite::Statement& st) {
  std::vector<ct::SessionRecord> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    QM_ASSIGN_OR_RETURN(auto s, db::session_from_row(st));
    out.push_back(std::move(s));
  }
  return out;
}

// Adds a row on each call, so earlier verdicts remain as history. The meaning of value depends on
// the caller: a model's "failed" at confidence 0.9 stores 0.9, while a human's "failed" stores
// 0.0.
StoreResult<void> insert_verdict_score(db::sqlite::Connection& c, std::string_view session_id,
                                       std::string_view source, double value, std::string_view label,
                                       std::optional<std::string_view> note, int64_t now) {
  QM_ASSIGN_OR_RETURN(
      auto st,
      c.cached("INSERT INTO scores(id, target_type, target_id, source, name, value, label, note, created_at_ms) "
               "VALUES(?1, 'session', ?2, ?3, 'verdict', ?4, ?5, ?6, ?7)"));
  QM_TRY(st->run(ct::new_id(), session_id, source, value, label, note, now));
  return {};
}

}  // namespace

StoreResult<std::optional<ct::SessionRecord>> Store::get_session(std::string_view session_id) {
  static const std::string sql = std::string("SELECT ") + db::kSessionColumns + " FROM sessions WHERE session_id = ?1";
  QM_ASSIGN_OR_RETURN(auto st, conn_.cached(sql));
  auto& s = *st;
  QM_TRY(s.bind(1, session_id));
  QM_ASSIGN_OR_RETURN(auto row, s.step());
  if (!row) return std::optional<ct::SessionRecord>();
  auto rec = db::session_from_row(s);
  // Only after the row has been decoded: a reset ends the row, and its column text with it.
  s.reset();
  if (!rec) return std::unexpected(rec.error());
  return std::optional<ct::SessionRecord>(std::move(*rec));
}

StoreResult<std::vector<ct::SessionRecord>> Store::list_all_sessions(std::optional<int64_t> min_ended_at_ms,
                                                                     bool include_subagents) {
  std::string sql = std::string("SELECT ") + db::kSessionColumns + " FROM sessions WHERE 1=1";
  if (!include_subagents) sql += " AND is_subagent = 0 AND session_kind != 'subagent'";
  if (min_ended_at_ms) sql += " AND ended_at_ms >= ?1";
  sql += " ORDER BY ended_at_ms DESC";
  QM_ASSIGN_OR_RETURN(auto st, conn_.prepare(sql));
  // Bound under the same condition that appended ?1; without that clause the statement has no
  // parameter and the bind would fail.
  if (min_ended_at_ms) QM_TRY(st.bind(1, *min_ended_at_ms));
  return collect_sessions(st);
}

StoreResult<ct::SessionRecord> Store::set_llm_verdict(std::string_view session_id, std::string_view label,
                                                      double confidence, std::optional<std::string_view> note) {
  const std::string_view norm = db::normalize_verdict_label(label);
  const auto& effect = db::effect_of(norm);
  // NaN clamps to 0 as well: it is no confidence at all.
  const double conf = confidence > 1.0 ? 1.0 : (confidence >= 0.0 ? confidence : 0.0);
  const int64_t now = ct::now_ms();
  {
    // Declared before the statement leases, so on an early return they are released first and the
    // transaction then rolls back.
    QM_ASSIGN_OR_RETURN(auto tx, Transaction::begin(conn_));
    QM_ASSIGN_OR_RETURN(auto sel, conn_.cached("SELECT verdict_source FROM sessions WHERE session_id = ?1"));
    QM_TRY(sel->bind(1, session_id));
    QM_ASSIGN_OR_RETURN(auto row, sel->step());
    if (!row) return std::unexpected(StoreError::not_found(std::string(session_id)));
    // Compared before the reset, since column_text returns a view into the statement's current
    // row.
    const bool human = sel->column_text(0) == "human";
    sel->reset();
    QM_TRY(insert_verdict_score(conn_, session_id, "local_llm", conf, norm, note, now));
    // The model's score is recorded either way; a human verdict only keeps the session row,
    // including updated_at_ms, from changing.
    if (!human) {
      QM_ASSIGN_OR_RETURN(
          auto upd,
          conn_.cached(
              "UPDATE sessions SET verdict_label = ?1, verdict_source = 'llm', verdict_confidence = ?2, outcome = ?3, "
              "updated_at_ms = ?4 WHERE session_id = ?5"));
      QM_TRY(upd->run(norm, conf, effect.outcome, now, session_id));
    }
    // Runs inside the transaction, so a failure here also undoes the score and the session update.
    QM_TRY(recall::reconcile_outcomes(conn_, std::string(session_id)));
    QM_TRY(tx.commit());
  }
  QM_ASSIGN_OR_RETURN(auto s, get_session(session_id));
  if (!s) return std::unexpected(StoreError::not_found(std::string(session_id)));
  return std::move(*s);
}

StoreResult<ct::SessionRecord> Store::set_human_verdict(std::string_view session_id, std::string_view label,
                                                        std::optional<std::string_view> note) {
  const std::string_view norm = db::normalize_verdict_label(label);
  const auto& effect = db::effect_of(norm);
  const int64_t now = ct::now_ms();
  {
    QM_ASSIGN_OR_RETURN(auto tx, Transaction::begin(conn_));
    QM_ASSIGN_OR_RETURN(
        auto upd,
        conn_.cached(
            "UPDATE sessions SET verdict_label = ?1, verdict_source = 'human', verdict_confidence = 1.0, outcome = ?2, "
            "updated_at_ms = ?3 WHERE session_id = ?4"));
    QM_TRY(upd->run(norm, effect.outcome, now, session_id));
    // Zero changed rows means no such session. This must come right after the update, because the
    // insert below would replace the count.
    if (conn_.changes() == 0) return std::unexpected(StoreError::not_found(std::string(session_id)));
    QM_TRY(insert_verdict_score(conn_, session_id, "local_human", effect.human_value, norm, note, now));
    QM_TRY(recall::reconcile_outcomes(conn_, std::string(session_id)));
    QM_TRY(tx.commit());
  }
  QM_ASSIGN_OR_RETURN(auto s, get_session(session_id));
  if (!s) return std::unexpected(StoreError::not_found(std::string(session_id)));
  return std::move(*s);
}

}  // namespace core_store
