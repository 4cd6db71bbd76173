// Session batch finalisation: goal, triage, error/fix pairs, digest and rule
// scores; event ids and tool-result lines come from the pairing.
#include "core_ingest/parsers/finalize.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core_ingest/parsers/mod.hpp"
#include "core_model/signals.hpp"
#include "core_model/unicode.hpp"
#include "parsers/pairing.hpp"

namespace core_ingest::parsers {
namespace unicode = core_model::unicode;
using core_model::types::EventKind;
using core_model::types::TriageBucket;
using triage::truncate_chars;

namespace {

constexpr std::size_t kGoalLimit = 220;

// Only the exact origin "injected" excludes a user event; one with no origin counts as typed.
bool is_typed_user(const EventCore& e) {
  return e.kind == EventKind::user && !(e.user_origin && *e.user_origin == "injected");
}


// Tries the cleaned hint, then the first typed message that is substantive, then the first typed
// message with any text left after cleaning. The cleaned hint comes back last, so a weak hint such
// as a single word loses to any non-empty typed message, and the result is empty only when nothing
// has text.
std::string choose_goal(const std::string& hint, const std::vector<EventCore>& events) {
  std::string cleaned_hint = triage::clean_goal_text(hint, kGoalLimit);
  if (triage::is_substantive_goal(cleaned_hint)) return cleaned_hint;
  std::vector<std::string> cleaned;
  for (const auto& e : events) {
    if (!is_typed_user(e)) continue;
    cleaned.push_back(triage::clean_goal_text(e.short_summary, kGoalLimit));
    if (triage::is_substantive_goal(cleaned.back())) return cleaned.back();
  }
  for (auto& c : cleaned)
    if (!c.empty()) return c;
  return cleaned_hint;
}

// Pairs an error with the nearest later event that is a non-error assistant message or tool
// result, looking at most eight events ahead: an error at index 3 searches indexes 4 to 11.
// Another error in between does not end the search, so two errors in a row can share one fix. An
// error without a match still gets an entry, with an empty fix text. The list stops at five
// entries, in event order.
std::vector<core_model::types::ErrorFixEntry> error_fix_pairs(const std::vector<EventCore>& events) {
  std::vector<core_model::types::ErrorFixEntry> out;
  for (std::size_t i = 0; i < events.size() && out.size() < 5; ++i) {
    const auto& e = events[i];
    // Errors without a summary are passed over and do not use up one of the five places.
    if (!e.is_error || e.short_summary.empty()) continue;
    const EventCore* fix = nullptr;
    for (std::size_t j = i + 1; j < events.size() && j <= i + 8; ++j) {
      const auto& f = events[j];
      if (!f.is_error && (f.kind == EventKind::assistant || f.kind == EventKind::tool_result)) {
        fix = &f;
        break;
      }
    }
    out.push_back({truncate_chars(e.short_summary, 140),
                   fix ? truncate_chars(fix->short_summary, 140) : std::string(), e.seq});
  }
  return out;
}



std::string_view workstream_label(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLabels = {{
      {"ui-design", "界面原型与前端交互"},
      {"debug-ops", "工具排错与本地环境"},
      {"agent-workflow", "AI 工作流与自动化"},
      {"data-backend", "数据管线与后端开发"},
      {"research-writing", "调研分析与内容写作"},
  }};
  for (const auto& [k, label] : kLabels)
    if (k == key) return label;
  // Reached for an empty cluster id as well as for one that is not in the table.
  return "综合探索与日常任务";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// First and last positive event time; the fallback for both when none has one.
std::pair<int64_t, int64_t> session_times(const std::vector<EventCore>& events, int64_t fallback_ms) {
  int64_t started = 0, ended = 0;
  bool any_time = false;
  for (const auto& e : events) {
    // A time of 0 stands for "none read", so it must not take part in the minimum: times 0, 5000
    // and 3000 give 3000 and 5000, not a start at 0.
    if (e.ts_ms <= 0) continue;
    started = any_time ? std::min(started, e.ts_ms) : e.ts_ms;
    ended = any_time ? std::max(ended, e.ts_ms) : e.ts_ms;
    any_time = true;
  }
  if (!any_time) return {fallback_ms, fallback_ms};
  return {started, ended};
}

// A correction in a later typed message, else the first error that got a
// fix. Reads the typed user events before any rewriting.
std::string key_turning_point(const std::vector<EventCore>& events,
                              const std::vector<core_model::types::ErrorFixEntry>& fixes) {
  bool first = true;
  for (const auto& e : events) {
    if (!is_typed_user(e)) continue;
    // The first typed message has nothing before it to correct, so it is passed over even if its
    // wording looks like a correction.
    if (first) {
      first = false;
      continue;
    }
    if (core_model::signals::is_correction_text(e.short_summary))
      return "中途纠偏：" + truncate_chars(e.short_summary, 110);
  }
  if (!fixes.empty()) return "报错定位：" + truncate_chars(fixes.front().error_signal, 110);
  return {};
}

// Final ids and pairing lines, paths relative to the session's own file,
// and short tool-call summaries.
std::vector<EventCore> finish_events(const std::string& session_id, const std::string& source_path,
                                     std::vector<EventCore> events) {
  // Pairing comes first, while the events still hold their full paths and uncut summaries; the
  // loop below changes both.
  events = pairing::pair_tool_results(session_id, source_path, std::move(events));
  for (auto& e : events) {
    // An empty path stands for the session's own file, and events that point into another file
    // keep their path.
    if (e.pointer.source_path == source_path) e.pointer.source_path.clear();
    // Calls of `edit_file` keep their whole summary; a call with no tool name is cut like the
    // others.
    if (e.kind == EventKind::tool_call && !(e.tool_name && *e.tool_name == "edit_file"))
      e.short_summary = truncate_chars(e.short_summary, 80);
  }
  return events;
}

// The digest, when there is a goal or an error/fix pair to tell.
std::optional<core_model::types::SessionDigest> digest_of(const std::string& goal, const triage::SessionTriage& t,
                                                          std::string turning,
                                                          std::vector<core_model::types::ErrorFixEntry> fixes) {
  // Triage results alone do not make a digest: with neither a goal nor a pair, the reasons and
  // counts in `t` are left to the session record and the scores.
  if (fixes.empty() && goal.empty()) return std::nullopt;
  core_model::types::SessionDigest d;
  d.goal = goal;
  d.summary = join(t.triage_reasons, " · ");
  d.key_turning_point = std::move(turning);
  d.errors_and_fixes = std::move(fixes);
  d.workstream_label = std::string(workstream_label(t.cluster_id));
  d.user_corrections = static_cast<uint32_t>(t.user_correction_count);
  d.tool_errors = static_cast<uint32_t>(t.tool_error_count);
  return d;
}

// The rule scores: the triage value when above 0, the verdict of an interactive session.
std::vector<ScoreRecord> rule_scores(const std::string& session_id, const triage::SessionTriage& t, int64_t now) {
  std::vector<ScoreRecord> out;
  // The id depends only on the session and the kind of score, so finalising the same session again
  // gives the same ids. Session `grok:abc` gets `rule:grok:abc:triage` and
  // `rule:grok:abc:verdict`.
  auto score = [&](std::string_view what, std::string name, double value, std::string label) {
    ScoreRecord r;
    r.id = fmt::format("rule:{}:{}", session_id, what);
    r.target_type = "session";
    r.target_id = session_id;
    r.source = core_model::types::ScoreSource::local_rule;
    r.name = std::move(name);
    r.value = value;
    r.label = std::move(label);
    r.created_at_ms = now;
    return r;
  };
  if (t.triage_score > 0.0) {
    ScoreRecord r = score("triage", "triage_value", t.triage_score, std::string(core_model::types::to_string(t.triage_bucket)));
    r.note = join(t.triage_reasons, "；");
    out.push_back(std::move(r));
  }
  if (t.session_kind == "interactive") {
    ScoreRecord r = score("verdict", "verdict", t.verdict_confidence, t.verdict_label);
    if (!t.triage_reasons.empty()) r.note = join(t.triage_reasons, "；");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Works in an order set by the moves: whatever is derived from `in.events` is computed before
// `finish_events` takes the vector, and the strings of `in` go into the record only after the
// digest and scores have read them. The goal is chosen before triage because triage takes it as
// input. `in` is used up on return.
ParsedSessionBatch finalize_session_batch(ParsedSession in, const core_model::signals::AutoPromptRules& rules) {
  const auto [started, ended] = session_times(in.events, in.fallback_time_ms);
  const std::string goal = choose_goal(in.goal_hint, in.events);
  std::optional<std::string_view> dir_view;
  if (in.directory) dir_view = *in.directory;
  triage::SessionTriage t =
      triage::evaluate_session_triage(in.agent_id, in.events, goal, dir_view, in.is_subagent, in.extra, rules);
  const int64_t now = core_model::types::now_ms();

  // The pairs, the count and the turning point must be taken here, from the events as parsed.
  // `finish_events` empties `in.events` and shortens tool-call summaries to 80 characters.
  auto fixes = error_fix_pairs(in.events);
  const int64_t event_count = static_cast<int64_t>(in.events.size());
  std::string turning = key_turning_point(in.events, fixes);
  std::vector<EventCore> events = finish_events(in.session_id, in.source_path, std::move(in.events));

  ParsedSessionBatch b;
  SessionRecord& s = b.session;
  // The turning point has already read `fixes`, so both can now be moved into the digest.
  s.digest = digest_of(goal, t, std::move(turning), std::move(fixes));
  b.scores = rule_scores(in.session_id, t, now);

  s.session_id = std::move(in.session_id);
  s.agent_id = std::move(in.agent_id);
  s.source_path = std::move(in.source_path);
  s.directory = std::move(in.directory);
  s.parent_session_id = std::move(in.parent_session_id);
  s.is_subagent = in.is_subagent;
  s.started_at_ms = started;
  s.ended_at_ms = ended;
  s.event_count = event_count;
  s.clean_goal = goal;
  s.updated_at_ms = now;
  s.derive_version = kDeriveVersion;
  // Last use of `t`, which is given away here; the digest and the scores above needed it whole.
  triage::apply_triage(std::move(t), s);

  b.cursor = std::move(in.cursor);
  b.events = std::move(events);
  return b;
}

// Reduces `batches` to one per session id, the one whose file has the latest modification time,
// and returns the cursors of the others so that their read positions are not lost with their
// events. The first pass only records winning indexes and the second moves the batches, so both
// results keep the input order.
std::vector<IngestCursor> keep_newest_batch_per_session(std::vector<ParsedSessionBatch>& batches) {
  std::unordered_map<std::string, std::size_t> winner;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto [it, fresh] = winner.try_emplace(batches[i].session.session_id, i);
    // On equal times the later batch wins: times 5, 7, 7 for one session keep index 2.
    if (!fresh && batches[i].cursor.mtime_ns >= batches[it->second].cursor.mtime_ns) it->second = i;
  }
  std::vector<IngestCursor> dropped;
  std::vector<ParsedSessionBatch> kept;
  kept.reserve(winner.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    // The first pass entered every id, so the lookup finds its entry. Each batch is looked up
    // before it is moved, so its id is still intact.
    if (winner[batches[i].session.session_id] == i) {
      kept.push_back(std::move(batches[i]));
    } else {
      dropped.push_back(std::move(batches[i].cursor));
    }
  }
  batches = std::move(kept);
  return dropped;
}

}  // namespace core_ingest::parsers
