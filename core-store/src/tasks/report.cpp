/*
 * Assembles the report of one task, which may be a folder, a project, a role or an AI card,
 * together with the evidence packet a review is based on. collect_task_sessions loads the sessions
 * and splits them by window; Store::task_report orders them newest first, summarises them,
 * describes each as a subtask and compares the packet's hash with the cached review's to tell
 * whether that is stale. Store::build_task_evidence_packet builds on the finished report. Errors
 * from the store end the work, except that a failed contrast pick only leaves that part out.
 */
#include <sqlite3.h>
#include "core_store/tasks/report.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core_model/json.hpp"
#include "core_model/redact.hpp"
#include "core_model/saturating.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/analytics/window.hpp"
#include "core_store/db/sessions.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/tasks/ai_cards.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/packet.hpp"
#include "core_store/tasks/quote_rules.hpp"
#include "core_store/tasks/routines.hpp"
#include "core_store/tasks/session_facts.hpp"
#include "core_store/tasks/skill.hpp"
#include "core_store/tasks/text.hpp"
#include "db/json_list.hpp"
#include "home/rows_stream.hpp"

namespace core_store::tasks {

namespace ct = core_model::types;
using Json = nlohmann::ordered_json;

// The first match wins, so the order matters: an unresolved outcome outranks a "recovered"
// verdict, and a recovered session stays error_recovered however many corrections it has.
SubtaskExecutionMode subtask_execution_mode(const ct::SessionRecord& s) {
  const auto label = text::effective_verdict_label(s);
  if (label == "failed" || s.outcome == ct::SessionOutcome::unresolved) return SubtaskExecutionMode::unresolved;
  if (label == "recovered") return SubtaskExecutionMode::error_recovered;
  if (s.user_correction_count == 0 && s.agent_error_count == 0 && s.turn_count < 2) return SubtaskExecutionMode::one_shot;
  if (s.user_correction_count > 0 || s.user_interrupt_count > 0) return SubtaskExecutionMode::human_iterated;
  // Sessions with corrections or interrupts have returned by now. Without agent errors the turn
  // count here is at least 2, since otherwise the one_shot test above would have matched.
  return s.agent_error_count == 0 ? SubtaskExecutionMode::multi_turn_smooth : SubtaskExecutionMode::one_shot;
}

// The result refers either to the caller's text or to a literal, so callers copy it into a string
// before the record can go away.
std::string_view reported_verdict_source(std::string_view stored) {
  if (stored == "llm" || stored == "human") return stored;
  return "rule";
}

// Takes up to 5 recovered, 5 failed and 2 smooth sessions, 12 at most, in that order. The pointers
// refer into newest_first, so that storage must stay in place while the result is used.
std::vector<const ct::SessionRecord*> select_packet_sessions(std::span<const ct::SessionRecord> newest_first) {
  std::vector<const ct::SessionRecord*> out;
  const auto take = [&](std::string_view label, std::size_t n) {
    std::vector<const ct::SessionRecord*> group;
    for (const auto& s : newest_first) {
      if (text::effective_verdict_label(s) == label) group.push_back(&s);
    }
    // Moves sessions judged by a person to the front and keeps newest first within both parts, so
    // the resize below cuts the oldest of the others first. With 7 failed sessions of which the
    // oldest has a human verdict, that one leads and the four newest follow.
    std::stable_partition(group.begin(), group.end(),
                          [](const ct::SessionRecord* s) { return s->verdict_source == "human"; });
    if (group.size() > n) group.resize(n);
    out.insert(out.end(), group.begin(), group.end());
  };
  take("recovered", 5);
  take("failed", 5);
  take("smooth", 2);
  // Reached when no session carries one of the three labels, for example when all are "unknown";
  // the four newest then stand in.
  if (out.empty()) {
    for (std::size_t i = 0; i < newest_first.size() && i < 4; ++i) out.push_back(&newest_first[i]);
  }
  return out;
}

Json to_json(const EvidencePacketSession& v) {
  Json events = Json::array();
  for (const auto& e : v.events) events.push_back(to_json(e));
  Json j;
  j["session_id"] = v.session_id;
  j["agent_id"] = v.agent_id;
  j["verdict_label"] = v.verdict_label;
  j["verdict_source"] = v.verdict_source;
  j["goal"] = v.goal;
  j["turn_count"] = v.turn_count;
  j["correction_count"] = v.correction_count;
  j["interrupt_count"] = v.interrupt_count;
  j["agent_error_count"] = v.agent_error_count;
  j["tool_error_count"] = v.tool_error_count;
  j["events"] = std::move(events);
  return j;
}

Json to_json(const TaskEvidencePacket& v) {
  Json rows = Json::array(), sessions = Json::array();
  for (const auto& r : v.feature_comparisons) rows.push_back(to_json(r));
  for (const auto& s : v.sessions) sessions.push_back(to_json(s));
  Json j;
  j["task_id"] = v.task_id;
  j["task_name"] = v.task_name;
  j["role_id"] = v.role_id;
  j["role_title"] = v.role_title;
  j["window_days"] = v.window_days;
  j["input_hash"] = v.input_hash;
  j["feature_comparisons"] = std::move(rows);
  j["sessions"] = std::move(sessions);
  return j;
}

Json to_json(const SubtaskItem& v) {
  Json j;
  j["session_id"] = v.session_id;
  j["agent_id"] = v.agent_id;
  j["goal"] = v.goal;
  j["deliverable"] = v.deliverable;
  j["artifacts_touched"] = v.artifacts_touched;
  j["execution_mode"] = to_string(v.execution_mode);
  j["execution_label"] = v.execution_label;
  j["outcome"] = v.outcome;
  j["session_kind"] = v.session_kind;
  j["verdict_label"] = v.verdict_label;
  j["verdict_source"] = v.verdict_source;
  j["verdict_confidence"] = v.verdict_confidence;
  j["verdict_reason"] = v.verdict_reason;
  j["active_duration_secs"] = v.active_duration_secs;
  j["duration_secs"] = core_model::json::or_null(v.duration_secs);
  j["real_input_tokens"] = v.real_input_tokens;
  j["real_output_tokens"] = v.real_output_tokens;
  j["real_cache_tokens"] = v.real_cache_tokens;
  j["token_source"] = v.token_source;
  j["est_output_tokens"] = v.est_output_tokens;
  j["turn_count"] = v.turn_count;
  j["queued_count"] = v.queued_count;
  j["user_interrupt_count"] = v.user_interrupt_count;
  j["agent_error_count"] = v.agent_error_count;
  j["tool_error_count"] = v.tool_error_count;
  j["error_count"] = v.error_count;
  j["correction_count"] = v.correction_count;
  j["event_count"] = v.event_count;
  j["triage_bucket"] = v.triage_bucket;
  core_model::json::put_if(j, "turning_point_quote", v.turning_point_quote);
  core_model::json::put_if(j, "turning_point_event_id", v.turning_point_event_id);
  core_model::json::put_if(j, "turning_point_event_seq", v.turning_point_event_seq);
  j["started_at_ms"] = v.started_at_ms;
  j["ended_at_ms"] = v.ended_at_ms;
  return j;
}

Json to_json(const RepresentativeCase& v) {
  Json j;
  j["session_id"] = v.session_id;
  j["short_id"] = v.short_id;
  j["agent_id"] = v.agent_id;
  j["verdict_label"] = v.verdict_label;
  j["quote"] = v.quote;
  core_model::json::put_if(j, "event_id", v.event_id);
  core_model::json::put_if(j, "event_seq", v.event_seq);
  return j;
}

Json to_json(const TaskReport& v) {
  Json rows = Json::array(), reps = Json::array(), subs = Json::array();
  for (const auto& r : v.feature_comparisons) rows.push_back(to_json(r));
  for (const auto& r : v.representative_sessions) reps.push_back(to_json(r));
  for (const auto& s : v.subtasks) subs.push_back(to_json(s));
  Json j;
  j["window_days"] = v.window_days;
  j["summary"] = to_json(v.summary);
  j["feature_comparisons"] = std::move(rows);
  j["representative_sessions"] = std::move(reps);
  j["subtasks"] = std::move(subs);
  // Without a readable cached review, or without a contrast pair further down, the key is left out
  // instead of being written as null.
  if (v.cached_review) j["cached_review"] = to_json(*v.cached_review);
  j["review_input_hash"] = v.review_input_hash;
  if (v.contrast_pair) j["contrast_pair"] = *v.contrast_pair;
  return j;
}

}  // namespace core_store::tasks

// ---- store methods -------------------------------------------------------------

namespace core_store {

namespace ct = core_model::types;
namespace tt = tasks::text;
using core_model::sat_mul;
using core_model::sat_sub;

namespace {

constexpr int64_t kDayMs = 86'400'000;
// Keeps the number of bound parameters in one statement well under SQLite's limit.
constexpr std::size_t kIdChunk = 200;

// The sessions of one task, split as the task listings split a bucket.
struct TaskSessions {
  std::string label;
  std::optional<std::string> folder_path;
  // Previous stays empty for AI cards, for a window below 1 and when the caller does not ask for
  // it.
  std::vector<ct::SessionRecord> current, previous;
  // Sessions of the current set that fail is_counted_session; uncounted ones from the previous
  // window are not added.
  uint64_t excluded = 0;
  // Set only for "ai-card:" ids; task_report uses it to decide whether card texts replace the
  // computed ones.
  std::optional<tasks::AiTaskCardRecord> card;
};

// Sessions by id (sub-agents left out), in chunks of 200 ids per statement.
StoreResult<std::vector<ct::SessionRecord>> sessions_by_id(db::sqlite::Connection& conn,
                                                           const std::vector<std::string>& ids) {
  // The statement has no ORDER BY and ids are read in chunks, so callers must sort the result
  // themselves. An id without a matching row is simply absent from it.
  std::vector<ct::SessionRecord> out;
  for (std::size_t at = 0; at < ids.size(); at += kIdChunk) {
    const std::size_t n = std::min(kIdChunk, ids.size() - at);
    std::string sql = std::string("SELECT ") + db::kSessionColumns +
                      " FROM sessions WHERE is_subagent = 0 AND session_kind != 'subagent' AND session_id IN (?";
    // The SQL already holds the first placeholder, so the loop starts at 1: n = 3 adds two and
    // gives (?,?,?).
    for (std::size_t k = 1; k < n; ++k) sql += ",?";
    sql += ")";
    QM_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
    for (std::size_t k = 0; k < n; ++k) QM_TRY(st.bind_static(static_cast<int>(k + 1), ids[at + k]));
    QM_TRY(home::for_each_session(st, [&](ct::SessionRecord&& s) {
      out.push_back(std::move(s));
      return true;
    }));
  }
  return out;
}

// The first named tool call of each session is a read tool or not: one
// statement for the list, one index probe per session.
StoreResult<tasks::store::ReadFirstMap> first_tool_reads(db::sqlite::Connection& conn,
                                                         std::span<const ct::SessionRecord> sessions) {
  tasks::store::ReadFirstMap out;
  std::vector<std::string> ids;
  ids.reserve(sessions.size());
  for (const auto& s : sessions) ids.push_back(s.session_id);
  // The ids travel as one JSON array in a single parameter, so this query needs no chunks, unlike
  // sessions_by_id.
  QM_ASSIGN_OR_RETURN(const auto keys, db::json_text_list(ids));
  QM_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT j.value, (SELECT tool_name FROM events_core "
                                            "WHERE session_id = j.value AND kind = 'tool_call' AND "
                                            "tool_name IS NOT NULL ORDER BY seq LIMIT 1) FROM json_each(?1) j"));
  QM_TRY(st.bind_all(keys));
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    if (st.column_is_null(1)) continue;
    out[std::string(st.column_text(0))] = tt::is_read_tool(st.column_text(1));
  }
  // Sessions without a named tool call were skipped above and get false here, so each listed
  // session has an entry. try_emplace leaves the answers already stored as they are.
  for (const auto& s : sessions) out.try_emplace(s.session_id, false);
  return out;
}

// Elapsed time counts only from 1 second to 14,400 seconds, which is 4 hours. 999 ms rounds down
// to 0 and gives none, and so does a session left open for 5 hours.
std::optional<int64_t> wall_secs(const ct::SessionRecord& s) {
  if (s.started_at_ms <= 0 || s.ended_at_ms <= s.started_at_ms) return std::nullopt;
  const int64_t secs = sat_sub(s.ended_at_ms, s.started_at_ms) / 1000;
  if (secs < 1 || secs > 14'400) return std::nullopt;
  return secs;
}

bool is_blank(std::string_view s) { return core_model::unicode::trim(s).empty(); }

}  // namespace

namespace {

// The contrast pair of a task report: a rough and a smooth session among
// its sessions (thresholds 6 and 3, no window statistics). A failed pick
// leaves the report without one.
std::optional<nlohmann::ordered_json> task_report_contrast_pair(Store& store,
                                                                std::span<const ct::SessionRecord> newest_first,
                                                                std::string_view title) {
  auto pick = store.pick_contrast_review_pair_with_thresholds(newest_first, {}, title, 6, 3);
  if (!pick || !*pick) return std::nullopt;
  return analytics::to_json(**pick);
}

// An empty optional means that the AI card does not exist. A folder, project or role id that
// matches nothing gives a value with empty lists instead. For a card the listed sessions are taken
// whatever their age, so window_days and with_previous have no effect.
StoreResult<std::optional<TaskSessions>> collect_task_sessions(Store& store, db::sqlite::Connection& conn,
                                                               std::string_view task_id, int64_t window_days,
                                                               bool with_previous) {
  TaskSessions out;
  if (task_id.starts_with("ai-card:")) {
    QM_ASSIGN_OR_RETURN(auto card, store.get_ai_task_card(task_id));
    if (!card) return std::optional<TaskSessions>();
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& id : card->session_ids) {
      // Ids are made unique first, because two copies that fell into different chunks of
      // sessions_by_id would load the same session twice and count it twice.
      if (seen.insert(id).second) ids.push_back(id);
    }
    QM_ASSIGN_OR_RETURN(auto sessions, sessions_by_id(conn, ids));
    for (auto& s : sessions) {
      if (!tt::is_counted_session(s)) {
        ++out.excluded;
        continue;
      }
      out.current.push_back(std::move(s));
    }
    out.label = card->title;
    // The title has to be copied before this line, which moves the card away.
    out.card = std::move(card);
    // The folder path is the first that the newest-first sessions give.
    std::stable_sort(out.current.begin(), out.current.end(),
                     [](const auto& x, const auto& y) { return x.ended_at_ms > y.ended_at_ms; });
    for (const auto& s : out.current) {
      if (auto f = tt::derive_task_folder(s); f.folder_path) {
        out.folder_path = std::move(f.folder_path);
        break;
      }
    }
    return std::optional<TaskSessions>(std::move(out));
  }

  const int64_t now = ct::now_ms();
  int64_t current_start = 0, previous_start = 0;
  // A value below 1 means no window, and both starts stay 0. With 7, current covers the last 7
  // days and previous the 7 days before them. The saturating arithmetic keeps a huge day count
  // from overflowing.
  if (window_days >= 1) {
    current_start = sat_sub(now, sat_mul(window_days, kDayMs));
    previous_start = with_previous ? sat_sub(now, sat_mul(sat_mul(window_days, 2), kDayMs)) : current_start;
  }
  // A light pass over the window reads only what the folder rule needs; the
  // task's own sessions are then read whole, by id.
  std::vector<std::string> ids;
  {
    // The SQL keeps a superset of the rows whose folder can be the task's
    // (the name is a byte substring of the column it comes from); the folder
    // rule below decides exactly.
    std::string_view key;
    const char* filter = "";
    if (task_id.starts_with("dir:")) {
      key = task_id.substr(4);
      // The casts make instr compare bytes. Rows under the .grok session path pass without the
      // name test and are left to the folder rule, which also covers those whose directory is
      // null.
      filter =
          " AND (instr(CAST(directory AS BLOB), CAST(?2 AS BLOB)) > 0 OR "
          "instr(CAST(source_path AS BLOB), CAST('/.grok/sessions/' AS BLOB)) > 0)";
    } else if (task_id.starts_with("proj:")) {
      key = task_id.substr(5);
      filter = " AND instr(CAST(source_path AS BLOB), CAST('/.claude/projects/' || ?2 AS BLOB)) > 0";
    } else if (task_id.starts_with("role:")) {
      // A session with no cluster is treated as belonging to the role "general".
      key = task_id.substr(5);
      // A directory that ends in a letter or digit, in a last component
      // other than "Users", always names a folder; the test matches the
      // partial index of the rows left.
      filter =
          " AND (cluster_id = ?2 OR (cluster_id IS NULL AND ?2 = 'general')) AND (directory IS NULL OR "
          "typeof(directory) != 'text' OR directory NOT GLOB '*[A-Za-z0-9]' OR directory GLOB '*Users')";
    }
    QM_ASSIGN_OR_RETURN(auto st,
                        conn.prepare(std::string("SELECT session_id, directory, source_path, cluster_id FROM sessions "
                                                 "WHERE is_subagent = 0 AND session_kind != 'subagent' AND "
                                                 "ended_at_ms >= ?1") +
                                     filter + " ORDER BY ended_at_ms DESC"));
    QM_TRY(st.bind(1, window_days >= 1 ? previous_start : INT64_MIN));
    // An empty filter also signals that the statement has no second parameter, so a bind here
    // would fail.
    if (*filter) QM_TRY(st.bind_static(2, key));
    // Only the directory, cluster and source path are filled in. If derive_task_folder comes to
    // read another field of the record, the SELECT above must supply it, or this pass will judge
    // differently from a whole record.
    ct::SessionRecord probe;
    for (;;) {
      QM_ASSIGN_OR_RETURN(auto row, st.step());
      if (!row) break;
      // The probe is reused for each row, so the optional fields are cleared first; otherwise a
      // null column would keep the value of the row before.
      probe.directory.reset();
      probe.cluster_id.reset();
      if (!st.column_is_null(1)) probe.directory = std::string(st.column_text(1));
      probe.source_path.assign(st.column_text(2));
      if (!st.column_is_null(3)) probe.cluster_id = std::string(st.column_text(3));
      auto folder = tt::derive_task_folder(probe);
      if (folder.folder_id != task_id) continue;
      // Rows arrive newest first, so the label and path come from the latest matching session.
      if (ids.empty()) {
        out.label = std::move(folder.folder_name);
        out.folder_path = std::move(folder.folder_path);
      }
      ids.emplace_back(st.column_text(0));
    }
  }
  QM_ASSIGN_OR_RETURN(auto sessions, sessions_by_id(conn, ids));
  // Restores the newest-first order that sessions_by_id does not keep. The keys are views into
  // ids, which must not change while rank is in use, and at() finds each session because the rows
  // were fetched by these same ids.
  std::unordered_map<std::string_view, std::size_t> rank;
  for (std::size_t i = 0; i < ids.size(); ++i) rank.emplace(ids[i], i);
  std::sort(sessions.begin(), sessions.end(), [&](const auto& x, const auto& y) {
    return rank.at(x.session_id) < rank.at(y.session_id);
  });
  for (auto& s : sessions) {
    const bool counted = tt::is_counted_session(s);
    // A session that ended exactly at current_start belongs to the current window, so no session
    // lands in both lists.
    if (s.ended_at_ms >= current_start) {
      if (counted)
        out.current.push_back(std::move(s));
      else
        ++out.excluded;
    } else if (s.ended_at_ms >= previous_start && counted) {
      out.previous.push_back(std::move(s));
    }
  }
  return std::optional<TaskSessions>(std::move(out));
}

}  // namespace

// Expects the sessions newest first, because select_packet_sessions takes its picks from the
// front. Both task_report and build_task_evidence_packet come through here, so their hashes are
// formed by the same rule.
StoreResult<tasks::TaskEvidencePacket> Store::build_task_evidence_packet_from_parts(
    const tasks::TaskGroupSummary& summary, const std::vector<tasks::FeatureStatRow>& feature_comparisons,
    std::span<const ct::SessionRecord> newest_first) {
  tasks::TaskEvidencePacket p;
  p.task_id = summary.task_id;
  p.task_name = summary.task_name;
  p.role_id = summary.role_id;
  p.role_title = summary.role_title;
  p.window_days = summary.window_days;
  p.feature_comparisons = feature_comparisons;
  // The hash covers the task id, the window, the feature percentages and, for each picked session,
  // its id, label and event ids. Goals, counters and event texts are not part of it, so a change
  // in those alone does not make a review stale. Altering this format changes the hashes, and
  // reviews cached before then show as stale.
  std::string hash_text = fmt::format("quillmere-evidence-v2|{}|{}", summary.task_id, summary.window_days);
  for (const auto& f : feature_comparisons) hash_text += fmt::format("|{}:{}:{}", f.feature, f.smooth_pct, f.failed_pct);
  const auto picked = tasks::select_packet_sessions(newest_first);
  std::vector<std::string> ids;
  ids.reserve(picked.size());
  for (const auto* s : picked) ids.push_back(s->session_id);
  QM_ASSIGN_OR_RETURN(auto turning, tasks::turning_events_of(*this, ids));
  for (std::size_t at = 0; at < picked.size(); ++at) {
    const auto* s = picked[at];
    // Relies on turning_events_of returning one entry per id in the order asked, so that the same
    // index fits picked and turning.
    auto events = std::move(turning[at]);
    const auto label = tt::effective_verdict_label(*s);
    hash_text += fmt::format("|{}:{}:{}", s->session_id, label, events.size());
    for (const auto& e : events) hash_text += ":" + e.event_id;
    tasks::EvidencePacketSession ps;
    ps.session_id = s->session_id;
    ps.agent_id = s->agent_id;
    ps.verdict_label = std::string(label);
    ps.verdict_source = std::string(tasks::reported_verdict_source(s->verdict_source));
    // Redacted before it is shortened, so that the cut cannot leave part of a secret that the
    // redaction would have recognised whole.
    ps.goal = tt::clamp_chars(core_model::redact::redact_text(s->clean_goal).redacted, 120);
    ps.turn_count = s->turn_count;
    ps.correction_count = s->user_correction_count;
    ps.interrupt_count = s->user_interrupt_count;
    ps.agent_error_count = s->agent_error_count;
    ps.tool_error_count = s->tool_error_count;
    ps.events = std::move(events);
    p.sessions.push_back(std::move(ps));
  }
  p.input_hash = tasks::skill::evidence_input_hash(hash_text);
  return p;
}

StoreResult<std::optional<tasks::TaskReport>> Store::task_report(std::string_view task_id, int64_t window_days) {
  QM_ASSIGN_OR_RETURN(auto collected, collect_task_sessions(*this, conn_, task_id, window_days, true));
  // A task whose sessions all lie in the previous window gets no report; that list serves only as
  // a comparison for the summary.
  if (!collected || collected->current.empty()) return std::optional<tasks::TaskReport>();
  auto& ts = *collected;
  QM_ASSIGN_OR_RETURN(const auto taxonomy, list_role_taxonomy());
  std::stable_sort(ts.current.begin(), ts.current.end(),
                   [](const auto& x, const auto& y) { return x.ended_at_ms > y.ended_at_ms; });

  tasks::TaskReport r;
  r.window_days = window_days;
  QM_ASSIGN_OR_RETURN(r.summary, summarize_task_window(task_id, ts.label, ts.folder_path, window_days, ts.current,
                                                       ts.excluded, ts.previous, taxonomy));
  if (ts.card) {
    const auto& card = *ts.card;
    // The card's title replaces the computed name outright, while its summary, deliverable and
    // role do so only when they are not blank, so gaps in a card keep what the sessions gave.
    r.summary.task_name = card.title;
    if (!is_blank(card.summary)) r.summary.task_summary = card.summary;
    if (!is_blank(card.latest_deliverable)) r.summary.latest_deliverable = card.latest_deliverable;
    if (!is_blank(card.role_id)) {
      r.summary.role_id = card.role_id;
      r.summary.role_title = resolve_role_meta(card.role_id).title;
    }
    r.summary.is_folderless = false;
    r.summary.is_ai_card = true;
    r.summary.card_status = card.status;
    r.summary.source_folders = card.source_folders;
    r.summary.card_provider = card.provider;
  }

  QM_ASSIGN_OR_RETURN(const auto reads, first_tool_reads(conn_, ts.current));
  r.feature_comparisons = tasks::skill::compute_feature_comparisons(ts.current, reads);

  // Every per-session fact of the subtasks comes from one read per list.
  std::vector<std::string> ids, turning_ids;
  ids.reserve(ts.current.size());
  for (const auto& s : ts.current) {
    ids.push_back(s.session_id);
    const auto label = tt::effective_verdict_label(s);
    // This test must stay the same as the one in the loop below. turnings has one entry for each
    // id pushed here, and next_turning moves on by one for each session that passes there; if the
    // two differed, sessions would get each other's events or the index would run past the end.
    if (label == "failed" || label == "recovered") turning_ids.push_back(s.session_id);
  }
  QM_ASSIGN_OR_RETURN(auto delivs, tasks::deliverables_of(*this, ids));
  QM_ASSIGN_OR_RETURN(auto turnings, tasks::turning_events_of(*this, turning_ids));
  std::size_t next_turning = 0;

  for (std::size_t at = 0; at < ts.current.size(); ++at) {
    const auto& s = ts.current[at];
    tasks::SubtaskItem it;
    it.session_id = s.session_id;
    it.agent_id = s.agent_id;
    const std::string goal = tt::clean_display_text(s.clean_goal, 140);
    // Only the displayed goal gets the placeholder text. The local goal stays empty, and
    // is_quote_echoing_goal then answers false instead of comparing quotes with the placeholder.
    it.goal = goal.empty() ? std::string("（无明确起始指令）") : goal;
    auto& deliv = delivs[at];
    it.deliverable = std::move(deliv.first);
    it.artifacts_touched = std::move(deliv.second);
    it.execution_mode = tasks::subtask_execution_mode(s);
    it.execution_label = tasks::zh_label(it.execution_mode, s.turn_count, s.user_correction_count);
    it.outcome = std::string(ct::to_string(s.outcome));
    it.session_kind = s.session_kind;
    const auto label = tt::effective_verdict_label(s);
    it.verdict_label = std::string(label);
    it.verdict_source = std::string(tasks::reported_verdict_source(s.verdict_source));
    it.verdict_confidence = s.verdict_confidence;
    it.verdict_reason = tt::factual_verdict_reason(s);
    it.duration_secs = wall_secs(s);
    // Without a recorded active time the elapsed time stands in, and if wall_secs rejects that as
    // well the value is 0.
    it.active_duration_secs = s.active_duration_secs > 0 ? s.active_duration_secs : it.duration_secs.value_or(0);
    it.real_input_tokens = s.real_input_tokens;
    it.real_output_tokens = s.real_output_tokens;
    it.real_cache_tokens = s.real_cache_tokens;
    it.token_source = s.token_source;
    // A negative count would wrap to a huge number in the unsigned cast, so it becomes 0.
    it.est_output_tokens = s.real_output_tokens > 0 ? static_cast<uint64_t>(s.real_output_tokens) : 0;
    it.turn_count = s.turn_count;
    it.queued_count = s.queued_count;
    it.user_interrupt_count = s.user_interrupt_count;
    it.agent_error_count = s.agent_error_count;
    it.tool_error_count = s.tool_error_count;
    it.error_count = s.error_count;
    it.correction_count = s.user_correction_count;
    it.event_count = s.event_count;
    it.triage_bucket = std::string(ct::to_string(s.triage_bucket));
    it.started_at_ms = s.started_at_ms;
    it.ended_at_ms = s.ended_at_ms;
    if (label == "failed" || label == "recovered") {
      const auto events = std::move(turnings[next_turning++]);
      for (const auto& e : events) {
        // The first turning point whose quote is clean and does not repeat the goal is taken and
        // the loop stops; a rejected one lets the next event have its turn. If none fits, the
        // subtask keeps its turning point fields unset.
        if (e.role_hint != "turning_point") continue;
        auto q = tt::clean_natural_quote(e.text, 96);
        if (!q || tt::is_quote_echoing_goal(*q, goal)) continue;
        it.turning_point_quote = *q;
        it.turning_point_event_id = e.event_id;
        it.turning_point_event_seq = e.event_seq;
        // Sessions are visited newest first, so these are the four newest with a usable quote. The
        // subtask keeps up to 96 characters of it, the representative case 72.
        if (r.representative_sessions.size() < 4)
          r.representative_sessions.push_back({s.session_id, tt::short_session_tag(s.session_id), s.agent_id,
                                               it.verdict_label, tt::clamp_chars(*q, 72), e.event_id, e.event_seq});
        break;
      }
    }
    r.subtasks.push_back(std::move(it));
  }

  QM_ASSIGN_OR_RETURN(const auto packet,
                      build_task_evidence_packet_from_parts(r.summary, r.feature_comparisons, ts.current));
  // The report keeps nothing of the packet but its hash, which the cached review is measured
  // against below.
  r.review_input_hash = packet.input_hash;

  QM_ASSIGN_OR_RETURN(const auto cache, get_task_review_cache(task_id, std::nullopt));
  if (cache) {
    auto review = tasks::evidence_task_review_from_json(cache->review_json);
    if (!review) {
      // A cached review that cannot be decoded is logged and left out, and the rest of the report
      // is still returned.
      std::fprintf(stderr, "Cannot decode cached task review at line %zu, column %zu\n", review.error().line,
                   review.error().column);
    } else {
      review->cached = true;
      // A review based on other evidence is still shown, marked as stale. Both flags are set here,
      // whatever the stored JSON says.
      review->stale = review->input_hash != r.review_input_hash;
      QM_TRY(refresh_review_card_statuses(*review));
      r.cached_review = std::move(*review);
    }
  }
  r.contrast_pair = task_report_contrast_pair(*this, ts.current, r.summary.task_name);
  return std::optional<tasks::TaskReport>(std::move(r));
}

StoreResult<std::optional<tasks::TaskEvidencePacket>> Store::build_task_evidence_packet(std::string_view task_id,
                                                                                        int64_t window_days) {
  // The whole report is built first because the packet needs its summary and feature comparisons;
  // the session records themselves are not in it, so they are collected again below.
  QM_ASSIGN_OR_RETURN(auto report, task_report(task_id, window_days));
  if (!report) return std::optional<tasks::TaskEvidencePacket>();
  // The packet looks at the current window only.
  QM_ASSIGN_OR_RETURN(auto collected, collect_task_sessions(*this, conn_, task_id, window_days, false));
  // If an AI card is gone by the second read, the packet is built with no sessions instead of
  // failing.
  std::vector<ct::SessionRecord> sessions = collected ? std::move(collected->current) : std::vector<ct::SessionRecord>{};
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const auto& x, const auto& y) { return x.ended_at_ms > y.ended_at_ms; });
  QM_ASSIGN_OR_RETURN(auto packet,
                      build_task_evidence_packet_from_parts(report->summary, report->feature_comparisons, sessions));
  return std::optional<tasks::TaskEvidencePacket>(std::move(packet));
}

}  // namespace core_store
