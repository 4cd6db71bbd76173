// Overview counters and the numbers-refresh audit trail.
#include "core_store/db/counters.hpp"

#include "core_store/db/agent_sessions.hpp"

#include <array>
#include <string>

#include "core_model/types.hpp"
#include "core_model/try.hpp"
#include "core_store/db/store.hpp"

namespace core_store::db {

namespace {

// Gathers the overview numbers from the database, turns them into JSON, and logs each refresh of
// those numbers. The stats method runs the fixed counting queries, then the per-agent and
// workstream groupings, and names each workstream from a small label table. Recording a refresh
// writes a run row and, on success, moves the refresh timestamps kept in the meta entries. The
// last-error lookup reads those run rows back.
struct WorkstreamLabel {
  std::string_view key;
  std::string_view label;
};
constexpr std::array<WorkstreamLabel, 5> kWorkstreamLabels{{
    {"ui-design", "界面原型与前端交互"},
    {"debug-ops", "工具排错与本地环境"},
    {"data-backend", "数据管线与后端开发"},
    {"agent-workflow", "AI 工作流与自动化"},
    {"research-writing", "调研分析与内容写作"},
}};
// Shown for the 'general' group and for any cluster id that the table lacks.
constexpr std::string_view kGeneralLabel = "综合探索与日常任务";

// 30 * 24 * 60 * 60 * 1000 milliseconds. The value is above the 32-bit signed maximum of
// 2,147,483,647, so it has to stay a 64-bit type.
constexpr int64_t k30DaysMs = 2'592'000'000;
constexpr const char* kDefaultRefreshError = "后台刷新失败";

// The counting queries of `overview_stats`, in the order they run; ?1 is the
// start of the 30-day window where a query uses it.
// `total_sessions` is the sum of `sessions_per_agent`.
constexpr std::array<const char*, 10> kCountSql{{
    "SELECT COUNT(*) FROM sessions WHERE is_subagent = 0 AND ended_at_ms >= ?1",
    "SELECT COUNT(*) FROM sessions WHERE is_subagent = 0 AND triage_bucket = 'high_value'",
    "SELECT COUNT(*) FROM sessions WHERE is_subagent = 0 AND triage_bucket = 'candidate'",
    "SELECT COUNT(*) FROM sessions WHERE is_subagent = 0 AND triage_bucket = 'noise'",
    "SELECT COUNT(*) FROM events_core",
    "SELECT COUNT(*) FROM playbooks WHERE status != 'archived'",
    "SELECT COUNT(*) FROM playbooks WHERE status = 'candidate'",
    "SELECT COUNT(*) FROM playbooks WHERE status = 'confirmed'",
    "SELECT COUNT(*) FROM playbooks WHERE status = 'proven'",
    "SELECT COUNT(*) FROM recall_outcomes WHERE mode = 'shadow'",
}};

constexpr const char* kAgentCountsSql =
    "SELECT agent_id, COUNT(*) AS n FROM sessions WHERE is_subagent = 0 GROUP BY agent_id ORDER BY n DESC";
// Sessions without a cluster are grouped under 'general'. Rows whose triage_bucket is NULL drop
// out along with the noise, because comparing NULL with != is not true in SQL. High-value count
// ranks before size: a cluster with 3 high-value sessions out of 4 comes ahead of one with 2 out
// of 50. Only the top eight groups are kept, so their counts need not add up to the session total.
constexpr const char* kWorkstreamsSql =
    "SELECT COALESCE(cluster_id, 'general') AS k, COUNT(*) AS n, "
    "SUM(CASE WHEN triage_bucket = 'high_value' THEN 1 ELSE 0 END) AS hv, "
    "SUM(CASE WHEN error_count > 0 THEN 1 ELSE 0 END), COALESCE(SUM(user_correction_count), 0), "
    "MAX(ended_at_ms) FROM sessions WHERE is_subagent = 0 AND triage_bucket != 'noise' "
    "GROUP BY k ORDER BY hv DESC, n DESC LIMIT 8";

}  // namespace

// Matches the id exactly, case included, and falls back to the general label, so the result is
// never empty. The returned view points at static text and stays valid for the life of the
// program.
std::string_view workstream_label(std::string_view cluster_id) {
  for (const auto& w : kWorkstreamLabels) {
    if (w.key == cluster_id) return w.label;
  }
  return kGeneralLabel;
}

nlohmann::ordered_json to_json(const WorkstreamStat& v) {
  return {{"cluster_id", v.cluster_id},         {"label", v.label},
          {"session_count", v.session_count},   {"high_value_count", v.high_value_count},
          {"error_sessions", v.error_sessions}, {"correction_total", v.correction_total},
          {"latest_ts_ms", v.latest_ts_ms}};
}

// Keys come out in the order they are assigned here, since ordered_json keeps insertion order.
// Each agent becomes a two-element array such as ["x", 3], not an object, which preserves the
// order of the list.
nlohmann::ordered_json to_json(const OverviewStats& v) {
  nlohmann::ordered_json agents = nlohmann::ordered_json::array();
  for (const auto& [agent, n] : v.agent_counts) agents.push_back(nlohmann::ordered_json::array({agent, n}));
  nlohmann::ordered_json ws = nlohmann::ordered_json::array();
  for (const auto& w : v.workstreams) ws.push_back(to_json(w));
  nlohmann::ordered_json j;
  j["total_sessions"] = v.total_sessions;
  j["recent_30d_sessions"] = v.recent_30d_sessions;
  j["high_value_sessions"] = v.high_value_sessions;
  j["candidate_sessions"] = v.candidate_sessions;
  j["noise_sessions"] = v.noise_sessions;
  j["total_events_core"] = v.total_events_core;
  j["total_playbooks"] = v.total_playbooks;
  j["pending_review_playbooks"] = v.pending_review_playbooks;
  j["confirmed_playbooks"] = v.confirmed_playbooks;
  j["proven_playbooks"] = v.proven_playbooks;
  j["shadow_hits_total"] = v.shadow_hits_total;
  j["db_size_bytes"] = v.db_size_bytes;
  j["agent_counts"] = std::move(agents);
  j["workstreams"] = std::move(ws);
  return j;
}

// Counts main sessions only, largest agent first; agents with equal counts have no fixed order. An
// empty table gives an empty list.
StoreResult<std::vector<std::pair<std::string, int64_t>>> sessions_per_agent(Store& store) {
  std::vector<std::pair<std::string, int64_t>> out;
  QM_ASSIGN_OR_RETURN(auto st, store.connection().prepare(kAgentCountsSql));
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    out.emplace_back(std::string(st.column_text(0)), st.column_int64(1));
  }
  return out;
}

}  // namespace core_store::db

namespace core_store {

namespace ct = core_model::types;

// Any failing query ends the method with its error, so a caller never sees partly filled stats.
// The clock is read once, at the start, to fix the 30-day window.
StoreResult<db::OverviewStats> Store::overview_stats() {
  const int64_t now = ct::now_ms();
  std::array<int64_t, db::kCountSql.size()> counts{};
  for (std::size_t i = 0; i < db::kCountSql.size(); ++i) {
    QM_ASSIGN_OR_RETURN(auto st, conn_.prepare(db::kCountSql[i]));
    // Only the first query has a ?1 parameter; SQLite reports an error when a value is bound to a
    // parameter the statement doesn't have. Moving that query within the array means changing this
    // index too.
    if (i == 0) {
      QM_TRY(st.bind(1, now - db::k30DaysMs));
    }
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    counts[i] = row ? st.column_int64(0) : 0;
  }
  db::OverviewStats out;
  // The indexes follow the order of kCountSql, and the compiler can't check the pairing. Inserting
  // or reordering a query there shifts the numbers into the wrong fields unless these lines change
  // with it.
  out.recent_30d_sessions = counts[0];
  out.high_value_sessions = counts[1];
  out.candidate_sessions = counts[2];
  out.noise_sessions = counts[3];
  out.total_events_core = counts[4];
  out.total_playbooks = counts[5];
  out.pending_review_playbooks = counts[6];
  out.confirmed_playbooks = counts[7];
  out.proven_playbooks = counts[8];
  out.shadow_hits_total = counts[9];

  QM_ASSIGN_OR_RETURN(out.agent_counts, db::sessions_per_agent(*this));
  // Summing the groups saves another count and keeps the total equal to the list: agents with 7
  // and 3 sessions give 10.
  for (const auto& [agent, n] : out.agent_counts) out.total_sessions += n;
  {
    QM_ASSIGN_OR_RETURN(auto st, conn_.prepare(db::kWorkstreamsSql));
    for (;;) {
      QM_ASSIGN_OR_RETURN(auto row, st.step());
      if (!row) break;
      db::WorkstreamStat w;
      w.cluster_id = std::string(st.column_text(0));
      w.label = std::string(db::workstream_label(w.cluster_id));
      w.session_count = st.column_int64(1);
      w.high_value_count = st.column_int64(2);
      w.error_sessions = st.column_int64(3);
      w.correction_total = st.column_int64(4);
      w.latest_ts_ms = st.column_int64(5);
      out.workstreams.push_back(std::move(w));
    }
  }
  out.db_size_bytes = db_size_bytes();
  return out;
}

// Logs the run whether it succeeded or failed; the presence of `error`, not its text, decides the
// outcome. The provider, model and hash columns are NULL and the size and token columns zero for
// this kind of run.
StoreResult<void> Store::record_numbers_refresh(std::string_view trigger, int64_t started_at_ms,
                                                int64_t finished_at_ms, std::optional<std::string_view> error) {
  const std::string run_id = ct::new_id();
  const std::string_view outcome = error ? "failed" : "ok";
  QM_ASSIGN_OR_RETURN(
      auto st,
      conn_.cached(
          "INSERT OR REPLACE INTO overview_runs(run_id, kind, trigger, started_at_ms, finished_at_ms, outcome, "
          "error, provider, model, input_hash, prompt_chars, output_chars, input_tokens, output_tokens) "
          "VALUES(?1, 'numbers', ?2, ?3, ?4, ?5, ?6, NULL, NULL, NULL, 0, 0, 0, 0)"));
  QM_TRY(st->run(run_id, trigger, started_at_ms, finished_at_ms, outcome, error));
  // A failed run leaves both timestamps alone, so they keep describing successful refreshes.
  if (error) return {};
  // The old value must be read and saved before it is overwritten below. With 1000 stored and a
  // run finishing at 2000, the previous entry becomes 1000 and the current one 2000. On the first
  // success there is nothing to carry over, and the previous entry isn't written.
  QM_ASSIGN_OR_RETURN(auto prev, get_meta("overview_refreshed_at_ms"));
  if (prev && !prev->empty()) {
    QM_TRY(set_meta("overview_prev_refreshed_at_ms", *prev));
  }
  return set_meta("overview_refreshed_at_ms", std::to_string(finished_at_ms));
}

// Looks at the latest finished run only, so a success after a failure clears the reported error.
// Empty means that the last run succeeded or that none was recorded.
StoreResult<std::optional<std::string>> Store::last_numbers_refresh_error() {
  QM_ASSIGN_OR_RETURN(
      auto st,
      conn_.cached(
          "SELECT outcome, error FROM overview_runs WHERE kind = 'numbers' ORDER BY finished_at_ms DESC LIMIT 1"));
  QM_ASSIGN_OR_RETURN(auto row, st->step());
  std::optional<std::string> out;
  if (row && st->column_text(0) == "failed") {
    // A failed row with a NULL error still has to report something, hence the default text; an
    // empty stored string is returned as it is.
    out = st->column_is_null(1) ? std::string(db::kDefaultRefreshError) : std::string(st->column_text(1));
  }
  // The column text has been copied into `out` by now, so resetting the cached statement can't
  // invalidate the result.
  st->reset();
  return out;
}

}  // namespace core_store
