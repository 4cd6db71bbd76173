/*
 * Turns the weekly counts of a window into rates, baseline samples and finding texts, and writes
 * the finished analytics structs as JSON. The metric functions read plain counts and hold no
 * state: week_metric_value defines each rate, and baseline_samples applies it to a run of past
 * weeks so that both sides of a comparison are rounded alike. The finding builders return structs
 * that the window pass collects. On the JSON side, the overload for WindowAnalytics calls down
 * through the nested types, using list_json for vectors and map_json for maps, and keys appear in
 * the order they are assigned.
 */
#include "core_store/analytics/window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core_model/json.hpp"
#include "core_model/signals.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/analytics/helpers.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/labels.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/text.hpp"

namespace core_store::analytics {

namespace ct = core_model::types;
using ordered_json = nlohmann::ordered_json;

namespace {

// A past week needs at least this many messages to serve as a baseline sample: 49 is skipped, 50
// is taken.
constexpr int64_t kSampleMin = 50;

// For these agents the interrupt rate is reported as absent, not as 0. The same list stands in
// window_store.cpp for the length tally, so a change belongs in both places.
bool no_intr_agent(std::string_view a) {
  return a == "grok" || a == "cursor" || a == "opencode" || a == "workbuddy" || a == "antigravity";
}

struct AutoKindLabel {
  std::string_view kind, label;
};
constexpr AutoKindLabel kAutoKindLabels[] = {
    {"cross_review", "交叉审查"}, {"guardian", "守护审查"}, {"scheduled", "定时指令"},
    {"subagent", "子代理"},       {"other", "其他"},
};

// An absent number becomes JSON null, so the key is still there for readers.
ordered_json opt_num(const std::optional<double>& v) { return v ? ct::json_number(*v) : ordered_json(nullptr); }

}  // namespace

// Scales, rounds and scales back, with halves going away from zero: 0.125 at 2 decimals becomes
// 12.5, then 13, then 0.13.
double round_to(double v, int decimals) {
  const double p = std::pow(10.0, decimals);
  return std::round(v * p) / p;
}

// An empty result means the metric has no value for this agent and week, which callers must keep
// apart from a measured 0. Shares are whole percents, while the two rates per ten messages keep
// two decimals: 3 corrections in 40 messages give 0.75.
std::optional<double> week_metric_value(const WeekBucket& b, std::string_view agent_id, std::string_view key) {
  const int64_t m = b.msgs();
  if (key == "queued_pct") {
    // Claude Code alone has a queued share. The message test also keeps the division below from
    // dividing by zero; 7 queued of 40 is 17.5 and rounds to 18.
    if (agent_id != "claude-code" || m < 1) return std::nullopt;
    return std::round(static_cast<double>(b.queued) / static_cast<double>(m) * 100.0);
  }
  if (key == "long_pct") {
    // This share is over sessions, not messages, so it needs its own zero test.
    if (b.sessions == 0) return std::nullopt;
    return std::round(static_cast<double>(b.long_sessions) / static_cast<double>(b.sessions) * 100.0);
  }
  if (key == "corr10") {
    if (m < 1) return std::nullopt;
    return round_to(static_cast<double>(b.corr) / static_cast<double>(m) * 10.0, 2);
  }
  if (key == "intr10") {
    if (m < 1 || no_intr_agent(agent_id)) return std::nullopt;
    return round_to(static_cast<double>(b.intr) / static_cast<double>(m) * 10.0, 2);
  }
  // An unknown key also has no value, and vital_row then flags the metric as not_recorded.
  return std::nullopt;
}

// The range is half-open and must be contiguous; vital_row passes the four weeks before the
// current one. Order is kept, but skipped weeks leave no gap marker, so a sample's position does
// not tell its week.
std::vector<double> baseline_samples(const WeekBucket* begin, const WeekBucket* end, std::string_view agent_id,
                                     std::string_view key) {
  std::vector<double> out;
  for (auto* b = begin; b != end; ++b) {
    if (b->msgs() < kSampleMin) continue;
    if (auto v = week_metric_value(*b, agent_id, key)) out.push_back(*v);
  }
  return out;
}

// Takes no agent id, so the caller must pass Claude Code's buckets. The rounding matches
// queued_pct, and the sample minimum keeps the divisor above zero.
std::vector<double> queued_share_samples(const WeekBucket* begin, const WeekBucket* end) {
  std::vector<double> out;
  for (auto* b = begin; b != end; ++b) {
    if (b->msgs() < kSampleMin) continue;
    out.push_back(std::round(static_cast<double>(b->queued) / static_cast<double>(b->msgs()) * 100.0));
  }
  return out;
}

// Gives three rows in band order even when a band is empty. The labels must agree with the limits
// in tally_session_lengths, which picks the index.
std::vector<LengthAgentGroup> length_group_rows(const std::array<LengthTally, 3>& tallies) {
  static constexpr std::string_view kLabels[] = {"2–5 句", "6–20 句", "21 句以上"};
  std::vector<LengthAgentGroup> out;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& t = tallies[i];
    // Friction is per ten messages: 12 over 80 messages gives 1.5. A band without messages gets
    // 0.0 instead of a division by zero.
    out.push_back({std::string(kLabels[i]), t.sessions,
                   t.msgs <= 0 ? 0.0 : round_to(static_cast<double>(t.friction) / static_cast<double>(t.msgs) * 10.0, 2)});
  }
  return out;
}

// Four runs or fewer give no finding; the fifth is the first to be reported.
std::optional<BaselineFinding> build_auto_runs_finding(const AutoBreakdown& a, int64_t window_days) {
  if (a.total <= 4) return std::nullopt;
  std::vector<std::string> parts;
  // The order must follow kAutoKindLabels, because the loop pairs the two by index; moving an
  // entry in one alone would print a count under the wrong label.
  const uint64_t counts[] = {a.cross_review, a.guardian, a.scheduled, a.subagent, a.other};
  for (std::size_t i = 0; i < 5; ++i)
    if (counts[i] > 0) parts.push_back(fmt::format("{} {}", kAutoKindLabels[i].label, counts[i]));
  uint64_t most = 0;
  for (const auto& [_, n] : a.derived_by) most = std::max(most, n);
  // The note needs at least two runs under one id, so single runs and an empty map add no
  // sentence.
  const std::string note = most >= 2 ? fmt::format("其中 {} 次是同一个会话调起的。", most) : std::string();
  BaselineFinding f;
  f.detector = "auto_runs";
  f.title = window_days == 7 ? fmt::format("这周 AI 还自己跑了 {} 次", a.total)
                             : fmt::format("近 {} 天 AI 还自己跑了 {} 次", window_days, a.total);
  // With 3 cross reviews and 2 subagent runs the body starts "交叉审查 3、子代理 2。", followed by the
  // note, if there is one.
  f.body = fmt::format("{}。{}不算进你的时间。", fmt::join(parts, "、"), note);
  return f;
}

// Appends after whatever is already in `out`. The names in `leave_out` are detectors whose text
// the caller has shown in another form.
void finding_items(const std::vector<BaselineFinding>& findings, const std::vector<std::string>& leave_out,
                   std::vector<First3Item>& out) {
  for (const auto& f : findings) {
    if (std::find(leave_out.begin(), leave_out.end(), f.detector) != leave_out.end()) continue;
    out.push_back({"finding", f.title, f.body, ""});
  }
}

// ---- JSON ----------------------------------------------------------------

template <class T>
ordered_json list_json(const std::vector<T>& v) {
  // Starting from an explicit array makes an empty vector come out as [] instead of null.
  ordered_json a = ordered_json::array();
  // The overload is looked up through the element type's namespace when the template is
  // instantiated, so the ones defined further down are found too.
  for (const auto& x : v) a.push_back(to_json(x));
  return a;
}

ordered_json to_json(const DailyPresenceBar& v) {
  return ordered_json{{"day", v.day}, {"you_h", v.you_h}, {"ai_h", v.ai_h}};
}

ordered_json to_json(const VitalMetricRow& v) {
  ordered_json j;
  j["key"] = v.key;
  j["label"] = v.label;
  j["subtitle"] = v.subtitle;
  j["unit"] = v.unit;
  j["decimals"] = v.decimals;
  j["value"] = opt_num(v.value);
  j["band_min"] = opt_num(v.band_min);
  j["band_max"] = opt_num(v.band_max);
  j["flag"] = v.flag;
  j["worse_when"] = v.worse_when;
  core_model::json::put_if(j, "source", v.source);
  j["band_text"] = v.band_text;
  return j;
}

ordered_json to_json(const LengthAgentGroup& v) {
  return ordered_json{{"label", v.label}, {"sessions", v.sessions}, {"friction_per_10", v.friction_per_10}};
}

ordered_json to_json(const LengthAgentRow& v) {
  ordered_json j;
  j["agent_id"] = v.agent_id;
  j["label"] = v.label;
  j["total_sessions"] = v.total_sessions;
  j["rough"] = v.rough;
  j["bars"] = list_json(v.bars);
  return j;
}

ordered_json to_json(const RecentFolderSession& v) {
  ordered_json j;
  j["session_id"] = v.session_id;
  j["agent_id"] = v.agent_id;
  j["goal"] = v.goal;
  j["turns"] = v.turns;
  j["last_ms"] = v.last_ms;
  j["last_label"] = v.last_label;
  return j;
}

// Keys follow the map's own iteration order, and an empty map gives {} instead of null.
template <class M>
ordered_json map_json(const M& m) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

ordered_json to_json(const First3Item& v) {
  return ordered_json{{"kind", v.kind}, {"title", v.title}, {"detail", v.detail}, {"link", v.link}};
}

ordered_json to_json(const BaselineFinding& v) {
  ordered_json j;
  j["detector"] = v.detector;
  j["title"] = v.title;
  j["body"] = v.body;
  j["tip"] = ct::to_json(v.tip);
  j["evidence_session_ids"] = v.evidence_session_ids;
  j["agent_bars"] = list_json(v.agent_bars);
  core_model::json::put_if(j, "extra_note", v.extra_note);
  return j;
}

ordered_json to_json(const AgentBaselineCard& v) {
  ordered_json j;
  j["agent_id"] = v.agent_id;
  j["label"] = v.label;
  j["short_badge"] = v.short_badge;
  j["sessions"] = v.sessions;
  j["msgs"] = v.msgs;
  j["typed_msgs"] = v.typed_msgs;
  j["queued_msgs"] = v.queued_msgs;
  j["corr_count"] = v.corr_count;
  j["intr_count"] = v.intr_count;
  j["sample_sufficient"] = v.sample_sufficient;
  j["verdict"] = ct::to_json(v.verdict);
  j["vitals"] = list_json(v.vitals);
  return j;
}

ordered_json to_json(const BaselineCheckup& v) {
  ordered_json j;
  j["agent_cards"] = list_json(v.agent_cards);
  j["findings"] = list_json(v.findings);
  return j;
}

ordered_json to_json(const FolderZividRow& v) {
  ordered_json j;
  j["task_id"] = v.task_id;
  j["display_dir"] = v.display_dir;
  j["folder_name"] = v.folder_name;
  j["is_folderless"] = v.is_folderless;
  j["session_count"] = v.session_count;
  j["auto_count"] = v.auto_count;
  j["agent_ids"] = v.agent_ids;
  j["turns"] = v.turns;
  j["queued"] = v.queued;
  j["corr"] = v.corr;
  j["corrections_source"] = v.corrections_source;
  j["intr"] = v.intr;
  j["you_h"] = v.you_h;
  j["last_ms"] = v.last_ms;
  j["last_label"] = v.last_label;
  j["recent_sessions"] = list_json(v.recent_sessions);
  return j;
}

ordered_json to_json(const AutoOnlyFolderRow& v) { return ordered_json{{"dir", v.dir}, {"runs", v.runs}}; }

ordered_json to_json(const PresenceReport& v) {
  ordered_json j;
  j["window_days"] = v.window_days;
  j["start_ms"] = v.start_ms;
  j["end_ms"] = v.end_ms;
  j["tz"] = v.tz;
  j["window_start_label"] = v.window_start_label;
  j["window_end_label"] = v.window_end_label;
  j["you_hours"] = v.you_hours;
  j["ai_hours"] = v.ai_hours;
  j["concurrency_avg"] = v.concurrency_avg;
  j["concurrency_max"] = v.concurrency_max;
  j["interactive_sessions"] = v.interactive_sessions;
  ordered_json by_agent = ordered_json::array();
  // Each agent is a two-element array, so the ranking by session count survives readers that do
  // not keep object key order.
  for (const auto& [a, n] : v.by_agent) by_agent.push_back(ordered_json::array({a, n}));
  j["by_agent"] = by_agent;
  j["typed_msgs"] = v.typed_msgs;
  j["queued_msgs"] = v.queued_msgs;
  j["total_msgs"] = v.total_msgs;
  j["recent_30m_sessions"] = v.recent_30m_sessions;
  j["daily_bars"] = list_json(v.daily_bars);
  const auto& a = v.auto_breakdown;
  ordered_json ab;
  ab["total"] = a.total;
  ab["cross_review"] = a.cross_review;
  ab["cross_review_ag_tmp"] = a.cross_review_ag_tmp;
  ab["cross_review_codex_exec"] = a.cross_review_codex_exec;
  ab["subagent"] = a.subagent;
  ab["guardian"] = a.guardian;
  ab["scheduled"] = a.scheduled;
  ab["other"] = a.other;
  ab["by_kind"] = map_json(a.by_kind);
  ab["derived_by"] = map_json(a.derived_by);
  j["auto_breakdown"] = ab;
  j["brief_ai"] = ct::to_json(v.brief_ai);
  j["first3"] = list_json(v.first3);
  ordered_json facts = ordered_json::object();
  // All facts are stored as doubles. A new fractional fact must join the key test below, or 2.5
  // would be written as 2.
  for (const auto& [k, x] : v.facts) {
    // Hours and the average stay real numbers; the counts are whole.
    if (k == "you_h" || k == "ai_h" || k == "conc_avg") facts[k] = x;
    else facts[k] = static_cast<int64_t>(x);
  }
  j["facts"] = facts;
  ordered_json ex;
  ex["injected"] = map_json(v.notes.excluded.injected);
  ex["duplicate"] = map_json(v.notes.excluded.duplicate);
  ex["auto"] = v.notes.excluded.auto_;
  j["notes"] = ordered_json{{"excluded", ex},
                            {"label_coverage_pct", v.notes.label_coverage_pct},
                            {"data_through_ms", v.notes.data_through_ms}};
  return j;
}

// Role hours, session statistics and the window's session lists stay out of the JSON; they serve
// callers in the program.
ordered_json to_json(const WindowAnalytics& v) {
  ordered_json j;
  j["presence"] = to_json(v.presence);
  j["baseline_checkup"] = to_json(v.baseline);
  j["folder_traces_detailed"] = list_json(v.folder_traces);
  j["auto_only_folders"] = list_json(v.auto_only_folders);
  j["featured_contrast"] = v.featured_contrast ? to_json(*v.featured_contrast) : ordered_json(nullptr);
  return j;
}

}  // namespace core_store::analytics
