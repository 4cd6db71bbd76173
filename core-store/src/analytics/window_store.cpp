// The window analytics pass and the baseline checkup and attention items it
// assembles.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core_model/signals.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/analytics/helpers.hpp"
#include "core_store/analytics/window.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/labels.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/tasks/evidence.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/text.hpp"

namespace core_store {

namespace ct = core_model::types;
namespace an = analytics;

namespace {

// A fixed 24-hour day. The starts of the earlier weeks are stepped with it, while day bounds come
// from local midnights.
constexpr int64_t kDayMs = 86'400'000;
// Below this many messages this week, a card is marked as having too small a sample and its vitals
// are not compared. window.cpp applies the same limit to past weeks.
constexpr int64_t kSampleMin = 50;
// One label for all temporary workspaces, so their runs add up in a single folder row.
constexpr std::string_view kTmpFolderLabel = "临时目录（Agent 调起）";
constexpr std::string_view kNoDir = "(无目录)";

// The length tally takes interrupts as 0 for these agents. Keep the list equal to the one in
// window.cpp, which withholds their interrupt rate.
bool no_intr_agent(std::string_view a) {
  return a == "grok" || a == "cursor" || a == "opencode" || a == "workbuddy" || a == "antigravity";
}

struct MetricDef {
  std::string_view key, label, subtitle, unit, worse_when;
  uint8_t decimals;
};
// The order here is the order of vitals on a card. A key must be one that week_metric_value
// handles, or the vital is always not_recorded; "up" in worse_when lets a high value move ahead in
// the attention items.
constexpr MetricDef kMetrics[] = {
    {"corr10", "纠偏", "每 10 句", "", "up", 2},
    {"intr10", "打断（Esc）", "每 10 句", "", "up", 2},
    {"queued_pct", "插话占比", "它干活时你说的", "%", "up", 0},
    {"long_pct", "长会话占比", "超过 20 句", "%", "neutral", 0},
};

// The first `n` characters of `s`, without an ellipsis.
std::string_view prefix_view(std::string_view s, std::size_t n) {
  // Steps by whole decoded characters, so the cut falls between characters and not inside a
  // multi-byte one. A shorter string comes back whole. The result points into `s` and must not
  // outlive it.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i += core_model::unicode::decode(s, i).len;
    ++count;
  }
  return s.substr(0, i);
}

// The local calendar day of `ms`, as days since the epoch.
int64_t local_day_number(int64_t ms) {
  // Month and day are read from the end and the year takes the rest, so the year may have more
  // than four digits. For "2024-03-09" the pieces are "2024", "03" and "09". A label that is too
  // short gives day 0.
  const std::string ymd = an::format_local_ymd(ms);
  if (ymd.size() < 10) return 0;
  const int y = std::atoi(ymd.substr(0, ymd.size() - 6).c_str());
  const unsigned m = static_cast<unsigned>(std::atoi(ymd.substr(ymd.size() - 5, 2).c_str()));
  const unsigned d = static_cast<unsigned>(std::atoi(ymd.substr(ymd.size() - 2, 2).c_str()));
  return an::days_from_civil(y, m, d);
}

// Going through the calendar date instead of multiplying by 24 hours keeps midnight right in zones
// where some days last 23 or 25 hours.
int64_t midnight_of_day_number(int64_t day) { return an::local_midnight_ms(core_model::calendar::civil_from_days(day)); }

// Local day labels of event times, recomputed only when a time leaves the
// local day seen last (events arrive in time order).
struct DayLabels {
  // The cached day is the half-open range from lo to hi. Equal values match no time, so 0 and 0
  // mean that nothing is cached.
  int64_t lo = 0, hi = 0;
  std::string ymd, md;
  void at(int64_t t) {
    if (t >= lo && t < hi) return;
    ymd = an::format_local_ymd(t);
    md = an::format_local_md(t);
    const int64_t day = local_day_number(t);
    lo = midnight_of_day_number(day);
    // The next midnight is looked up on its own, since adding 24 hours would miss it on a
    // clock-change day.
    hi = midnight_of_day_number(day + 1);
    if (!(t >= lo && t < hi)) lo = hi = 0;  // odd zone edge: no caching
  }
};

// Six slots make an hour, so 4 slots are 0.67 and show as 0.7. Callers pass the size of a set of
// slots, which is why overlapping sessions do not add up.
double hours_of(std::size_t slots) { return an::round_to(static_cast<double>(slots) / 6.0, 1); }

// The strings are copies because SQLite's column text is gone after the next step, while rows wait
// here until their whole instant is read. `sess` points to the caller's record.
struct EventRow {
  std::string event_id, session_id, agent_id, kind, summary, tool_name, user_origin;
  int64_t ts = 0, seq = 0;
  const ct::SessionRecord* sess = nullptr;
};

// The temporary test comes first, so such a path does not show up under its own name.
// build_folder_traces matches these labels against its display_dir as plain strings, so both must
// shorten paths the same way.
std::string folder_label_of(const ct::SessionRecord& s) {
  if (s.directory && core_model::signals::is_tmp_workspace_dir(*s.directory)) return std::string(kTmpFolderLabel);
  if (s.directory && !s.directory->empty()) return an::shorten_home_path(*s.directory);
  return std::string(kNoDir);
}

// Decides which sessions count as the user's own. The query in find_first_user_messages repeats
// the kind, subagent and auto_kind tests, so a change here must be carried over there.
bool counted_interactive(const ct::SessionRecord& s) {
  return !s.is_subagent && s.session_kind == "interactive" && s.auto_kind.empty() && s.turn_count + s.queued_count >= 1;
}

// The id breaks ties, which makes the order independent of the hash set the sessions come from.
bool later_end(const ct::SessionRecord* a, const ct::SessionRecord* b) {
  if (a->ended_at_ms != b->ended_at_ms) return a->ended_at_ms > b->ended_at_ms;
  return a->session_id < b->session_id;
}

}  // namespace

StoreResult<an::WindowAnalytics> Store::compute_window_analytics(
    int64_t window_days, std::span<const ct::SessionRecord> sessions,
    std::span<const home::taxonomy::RoleTaxonomyItem> taxonomy, std::optional<int64_t> now_ms) {
  // Zero or negative lengths are treated as one day.
  const int64_t days = std::max<int64_t>(window_days, 1);
  const int64_t end = now_ms ? *now_ms : ct::now_ms();
  // The window is today so far plus days - 1 whole local days before it: 7 days starts at the
  // midnight six days back, and 1 day starts at today's midnight.
  const int64_t start = midnight_of_day_number(local_day_number(end) - (days - 1));
  return compute_window_analytics_range(start, end, days, sessions, taxonomy);
}

namespace {

// What the steps of one window computation share, in step order.
struct WindowPass {
  // Events count from start_ms up to, but not including, end_ms.
  int64_t start_ms = 0, end_ms = 0, days = 1;
  // 1. Calendar anchors.
  int64_t end_day = 0, last7_start = 0, ws = 0, earliest = 0;
  // 2. Rules and labels.
  core_model::signals::AutoPromptRules rules;
  // Keyed by event id; the first half of the value is the label that count_event compares with
  // "correction".
  db::MessageLabelMap labels;
  // 3. Session pass.
  int64_t data_through = 0;
  // Points into the caller's session span, which must stay alive and unmoved for the whole pass.
  std::unordered_map<std::string, const ct::SessionRecord*> index;
  // The keys are views of the records' own session_id strings. It is filled together with `index`,
  // so an id found in one can be read from the other.
  std::unordered_map<std::string_view, const ct::SessionRecord*> by_view;  // the same, found without a copy
  // Run counts by display label, not by path, ready to be matched with the folder rows.
  std::unordered_map<std::string, uint64_t> auto_folders;
  // 4. First user message per session.
  std::unordered_map<std::string, int64_t> first_user;
  // 5. Event pass.
  std::unordered_map<std::string, an::WeekBuckets> buckets;
  // Sessions with a counted user message in each week, indexed as week_of returns it, so 4 is the
  // current week.
  std::array<std::unordered_set<std::string>, 5> week_sessions;
  // The sessions active in each time slot. A session with many events in a slot is still one
  // entry, so the set's size is the concurrency of that slot.
  std::unordered_map<int64_t, std::unordered_set<const ct::SessionRecord*>> agent_slots;  // one record per id
  std::unordered_set<int64_t> you_slots;
  // The day maps use the short month-day label as key, which build_daily_bars must reproduce
  // exactly; role_slot_sets is keyed by role id.
  std::unordered_map<std::string, std::unordered_set<int64_t>> day_you, day_ai, role_slot_sets;
  std::unordered_map<std::string, std::string> role_of;
  int64_t labelled_total = 0;
  // 6. Week sessions.
  std::unordered_set<std::string> five_weeks;
  // 7. Window sessions, latest end first.
  std::vector<const ct::SessionRecord*> win;

  // Which of the five weeks `t` falls in (4: this one), -1 for none.
  int week_of(int64_t t) const {
    // Week 4 runs from ws to the end, and each earlier week is exactly seven 24-hour days: week 3
    // starts 7 days before ws, week 0 starts 28 days before it. In a 60-day window the oldest
    // events therefore count for the window but get -1 here.
    if (t >= ws && t < end_ms) return 4;
    for (int w = 3; w >= 0; --w) {
      const int64_t lo = ws - (4 - w) * 7 * kDayMs;
      if (t >= lo && t < lo + 7 * kDayMs) return w;
    }
    return -1;
  }
};

// The repeat tests of the event pass within one agent and instant: kind and
// text for activity, text for the user's messages; one interrupt counts per
// instant.
struct InstantSeen {
  // The keys carry no session id, so the same text at the same instant in two sessions is a
  // repeat. The caller clears the sets and the flag for each new instant; the day labels carry on.
  std::unordered_set<std::string> activity_seen, user_seen;
  bool intr_seen = false;
  DayLabels day_labels;
  std::string key;
};

// 1. Calendar anchors.
void set_calendar_anchors(WindowPass& w) {
  // end_ms is exclusive, so an end exactly at midnight belongs to the day before; without the - 1,
  // an empty day would be added.
  w.end_day = local_day_number(w.end_ms - 1);
  w.last7_start = midnight_of_day_number(w.end_day - 6);
  // For a 7-day window the current week is the window itself, so both show the same figures. Any
  // other length uses the last seven calendar days.
  w.ws = w.days == 7 ? w.start_ms : w.last7_start;
  // The oldest time that the window, the five weeks or the daily bars need. A 30-day window still
  // reads back to four weeks before the current one.
  w.earliest = std::min({w.start_ms, w.ws - 28 * kDayMs, w.last7_start});
}

// 2. Rules and labels.
void load_rules_and_labels(Store& store, WindowPass& w) {
  w.rules = store.load_auto_prompt_rules();
  // A failed load is not passed on. The map stays empty, and corrections are then judged by
  // keywords alone.
  if (auto l = store.load_all_message_labels()) w.labels = std::move(*l);
}

// 3. Session pass: the interactive sessions the event pass counts, and the
// automation runs of the window by kind and folder.
void pass_sessions(WindowPass& w, an::WindowAnalytics& out, std::span<const ct::SessionRecord> sessions) {
  namespace sg = core_model::signals;
  auto& ab = out.presence.auto_breakdown;
  for (const auto& s : sessions) {
    // Taken before any filter, so sessions too old for the pass, automation runs and noise also
    // move this mark. Sessions ending after the window do not.
    if (s.ended_at_ms <= w.end_ms) w.data_through = std::max(w.data_through, s.ended_at_ms);
    // Keeps sessions whose lifetime touches the range from earliest to the end, even if they began
    // before it.
    if (s.ended_at_ms < w.earliest || s.started_at_ms >= w.end_ms) continue;
    if (counted_interactive(s)) {
      // The first record of a repeated id wins, and by_view is filled only in that case so that
      // both maps name the same record.
      if (w.index.emplace(s.session_id, &s).second) w.by_view.emplace(s.session_id, &s);
      continue;
    }
    // An interactive session without a single message is neither counted nor a run, so it falls
    // through and is dropped.
    const bool run = s.is_subagent || s.session_kind != "interactive" || !s.auto_kind.empty();
    // Runs are reported for the window alone, so they are tested against start_ms and not against
    // the older `earliest`.
    if (!run || s.ended_at_ms < w.start_ms || s.session_kind == "noise") continue;
    ++ab.total;
    std::string label;
    const auto& k = s.auto_kind;
    // A set auto_kind decides before the subagent flags do. Each run enters exactly one of
    // cross_review, guardian, subagent, scheduled and other, so those five add up to the total. An
    // exec run counts as a cross review but keeps its own name in by_kind: 2 exec and 1
    // cross_review give cross_review 3, with by_kind holding 2 and 1.
    if (k == "exec") {
      ++ab.cross_review, ++ab.cross_review_codex_exec, label = "exec";
    } else if (k == "guardian") {
      ++ab.guardian, label = "guardian";
    } else if (k == "subagent") {
      ++ab.subagent, label = "subagent";
    } else if (k == "scheduled") {
      ++ab.scheduled, label = "scheduled";
    } else if (k == "cross_review") {
      ++ab.cross_review, label = "cross_review";
      if (s.agent_id == "antigravity" && s.directory && sg::is_tmp_workspace_dir(*s.directory))
        ++ab.cross_review_ag_tmp;
    } else if (s.is_subagent || s.session_kind == "subagent") {
      ++ab.subagent, label = "subagent";
    } else {
      ++ab.other, label = "other";
    }
    ++ab.by_kind[label];
    ++w.auto_folders[folder_label_of(s)];
    // Runs whose directory yields an id are also counted per id. The largest of these counts
    // becomes the note in build_auto_runs_finding.
    if (s.directory)
      if (auto id = an::uuid_dir_short_id(*s.directory)) ++ab.derived_by[*id];
  }
}

// 4. First user message per session (sessions first: the time range picks a
// few thousand of them, the events then come by session).
StoreResult<void> find_first_user_messages(db::sqlite::Connection& conn, WindowPass& w) {
  // The first message is the first row of the session's user index in time
  // order (no grouping of all of its messages).
  QM_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT s.session_id, (SELECT e.ts_ms FROM events_core e "
                                            "WHERE e.session_id = s.session_id AND e.kind = 'user' "
                                            "AND COALESCE(e.user_origin, 'typed') <> 'injected' AND "
                                            "e.ts_ms > 0 ORDER BY e.ts_ms LIMIT 1) FROM sessions s "
                                            "WHERE s.ended_at_ms >= ?1 AND s.started_at_ms < ?2 "
                                            "AND s.session_kind = 'interactive' AND s.is_subagent = "
                                            "0 AND s.auto_kind = ''"));
  // Only the sessions the event pass can count need their first message.
  QM_TRY(st.bind(1, w.earliest));
  QM_TRY(st.bind(2, w.end_ms));
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    // The subquery gives NULL when a session has no user message that qualifies. Without an entry,
    // count_event treats none of its messages as the opening one.
    if (st.column_is_null(1)) continue;
    w.first_user.emplace(std::string(st.column_text(0)), st.column_int64(1));
  }
  return {};
}

// One event of the event pass, in its agent and instant's order.
void count_event(Store& store, WindowPass& w, an::WindowAnalytics& out, InstantSeen& seen, const EventRow& r,
                 const ct::SessionRecord& sess, std::span<const home::taxonomy::RoleTaxonomyItem> taxonomy) {
  namespace sg = core_model::signals;
  auto& p = out.presence;
  auto& key = seen.key;
  auto& day_labels = seen.day_labels;
  const int64_t t = r.ts;
  const bool in_window = t >= w.start_ms && t < w.end_ms;
  // This can hold outside the window: with a 1-day window the daily bars still show the six days
  // before it.
  const bool in_last7 = t >= w.last7_start && t < w.end_ms;
  const int week = w.week_of(t);
  const int64_t slot = an::slot_of(t);
  // Repeats are judged on the first 200 characters, so two texts at one instant that differ only
  // later count as the same.
  const std::string_view text200 = prefix_view(r.summary, 200);
  const bool is_user = r.kind == "user";
  // Labels are refreshed only for these times. Code that reads ymd or md under another condition
  // would see those of an earlier event.
  if (in_window || in_last7) day_labels.at(t);

  // Injected text leaves before anything is counted, so it adds no activity either. Queued
  // messages skip the text rules, because only their origin is known to matter; the rules apply to
  // the remaining origins.
  if (is_user &&
      (r.user_origin == "injected" || (r.user_origin != "queued" && w.rules.is_injected_user_text(r.summary)))) {
    if (in_window) ++p.notes.excluded.injected[r.agent_id];
    return;
  }
  // Every event left counts as activity, the user's own messages too.
  key.assign(r.kind).push_back('\x1f');
  // The separator keeps kind and text apart, so a kind ending in the text's first letters cannot
  // form the same key. The key string lives in `seen` to reuse its buffer.
  key.append(text200);
  // A repeat adds no activity for its own session. Within an instant, the slot goes to the session
  // that flush sorted first.
  if (seen.activity_seen.insert(key).second) {
    if (in_window) w.agent_slots[slot].insert(&sess);
    if (in_last7) w.day_ai[day_labels.md].insert(slot);
  }
  if (!is_user) {
    // Interrupts are looked for in events that are not user messages. The flag is set even when
    // the time lies in no week, and later copies at the same instant are ignored.
    if (!seen.intr_seen && sg::is_user_interrupt_text(r.summary)) {
      seen.intr_seen = true;
      if (week >= 0) ++w.buckets[r.agent_id][week].intr;
      if (in_window) {
        // This may create statistics for a session that is never added to window_sessions, since
        // only a counted user message does that.
        auto& ss = out.session_stats[sess.session_id];
        ++ss.intr;
        ++ss.days[day_labels.ymd].intr;
        ss.last_ms = std::max(ss.last_ms, t);
      }
    }
    return;
  }
  key.assign(text200);
  // A message that repeats the text of an earlier one at this instant is noted as excluded and
  // reaches none of the counters below.
  if (!seen.user_seen.insert(key).second) {
    if (in_window) ++p.notes.excluded.duplicate[r.agent_id];
    return;
  }
  // Either field may mark a message as queued, so both are checked.
  const bool queued = r.user_origin == "queued" || r.tool_name == "queued";
  bool corr = false, labelled = false;
  const auto fit = w.first_user.find(sess.session_id);
  const auto lit = w.labels.find(r.event_id);
  // The opening message has nothing before it to correct, so it is never a correction, whatever
  // its label or wording; its label still counts towards coverage. It is recognised by its time.
  if (fit != w.first_user.end() && fit->second == t) {
    labelled = lit != w.labels.end();
  } else if (lit != w.labels.end()) {
    labelled = true;
    // A label outranks the keyword test: text that reads like a correction but is labelled
    // otherwise does not count.
    corr = lit->second.first == "correction";
  } else {
    corr = sg::is_user_correction_text(r.summary);
  }
  if (week >= 0) {
    w.week_sessions[week].insert(sess.session_id);
    auto& b = w.buckets[r.agent_id][week];
    // Each message is either queued or typed, never both, so the two counts can be added up later.
    ++(queued ? b.queued : b.typed);
    b.corr += corr;
    b.labelled += labelled;
  }
  if (in_window) {
    out.window_sessions.insert(sess.session_id);
    w.you_slots.insert(slot);
    // The role is worked out once per session and then reused for its later messages.
    auto rit = w.role_of.find(sess.session_id);
    if (rit == w.role_of.end())
      rit = w.role_of.emplace(sess.session_id, store.effective_role_id_for_session(sess, taxonomy)).first;
    w.role_slot_sets[rit->second].insert(slot);
    auto& ss = out.session_stats[sess.session_id];
    ss.user_slots.insert(slot);
    ++(queued ? ss.queued : ss.typed);
    ss.corr += corr;
    ss.labelled += labelled;
    ss.last_ms = std::max(ss.last_ms, t);
    // The per-day statistics use the full date as key, while the day sets for the bars use month
    // and day.
    auto& d = ss.days[day_labels.ymd];
    ++(queued ? d.queued : d.typed);
    d.corr += corr;
    d.slots.insert(slot);
    // Counts the same messages as total_msgs, which makes the coverage percentage a true share.
    w.labelled_total += labelled;
  }
  if (in_last7) w.day_you[day_labels.md].insert(slot);
}

// The agents that have events, in byte order; each found by a seek, which
// needs no table statistics.
StoreResult<std::vector<std::string>> event_agents(db::sqlite::Connection& conn) {
  // Asks for the smallest id above the last one found, so each step jumps over all rows of an
  // agent. With agents a and b, the calls give a, then b, then NULL.
  QM_ASSIGN_OR_RETURN(auto next_agent, conn.prepare("SELECT MIN(agent_id) FROM events_core WHERE agent_id > ?1"));
  QM_ASSIGN_OR_RETURN(auto first_agent, conn.prepare("SELECT MIN(agent_id) FROM events_core"));
  std::vector<std::string> agents;
  QM_ASSIGN_OR_RETURN(bool row, first_agent.step());
  // MIN over no rows still returns one row holding NULL, so the null test, not the missing row,
  // tells that there is nothing left.
  if (row && !first_agent.column_is_null(0)) {
    agents.emplace_back(first_agent.column_text(0));
    for (;;) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      next_agent.reset();
      QM_TRY(next_agent.bind(1, agents.back()));
      QM_ASSIGN_OR_RETURN(bool more, next_agent.step());
      if (!more || next_agent.column_is_null(0)) break;
      agents.emplace_back(next_agent.column_text(0));
    }
  }
  return agents;
}

// 5. Event pass. Every repeat test is keyed by agent and time, so rows come by
// agent, then in time order (the agent/time index gives that order), and the
// seen-sets only ever hold the keys of the current agent and instant. The
// rows of one agent and instant are put in session start, session and
// sequence order here; rows of sessions the pass does not count are dropped
// before anything else is read.
StoreResult<void> pass_events(Store& store, WindowPass& w, an::WindowAnalytics& out,
                              std::span<const home::taxonomy::RoleTaxonomyItem> taxonomy) {
  db::sqlite::Connection& conn = store.connection();
  // One instance serves the whole pass; flush empties its sets, and the cached day labels survive
  // from instant to instant.
  InstantSeen seen;
  QM_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT session_id, agent_id, ts_ms, seq, event_id, "
                                            "kind, short_summary, tool_name, user_origin "
                                            "FROM events_core WHERE agent_id = ?1 AND ts_ms >= ?2 "
                                            "AND ts_ms < ?3 ORDER BY ts_ms"));
  QM_ASSIGN_OR_RETURN(const auto agents, event_agents(conn));
  // The rows of the current agent and instant; `group_n` of them in use.
  std::vector<EventRow> group;
  // Holds pointers into `group`, which may move while it grows, so flush rebuilds the list each
  // time.
  std::vector<std::pair<const ct::SessionRecord*, EventRow*>> order;
  // Used rows are overwritten, not destroyed, which keeps their string buffers. Every field must
  // therefore be set again for each new row.
  std::size_t group_n = 0;
  std::string group_agent;
  // Times below 1 are skipped further down, so -1 matches no row and the first one opens a new
  // group.
  int64_t group_ts = -1;
  auto flush = [&] {
    order.clear();
    for (std::size_t i = 0; i < group_n; ++i) order.emplace_back(group[i].sess, &group[i]);
    // This order decides which session is credited when several hold the same event at one
    // instant: the one that started first, then the smaller id, then the lower sequence number.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      if (a.first->started_at_ms != b.first->started_at_ms) return a.first->started_at_ms < b.first->started_at_ms;
      if (a.second->session_id != b.second->session_id) return a.second->session_id < b.second->session_id;
      return a.second->seq < b.second->seq;
    });
    seen.activity_seen.clear();
    seen.user_seen.clear();
    seen.intr_seen = false;
    for (const auto& [sess, r] : order) count_event(store, w, out, seen, *r, *sess, taxonomy);
    group_n = 0;
  };
  for (const auto& agent_key : agents) {
    st.reset();
    QM_TRY(st.bind(1, agent_key));
    QM_TRY(st.bind(2, w.earliest));
    QM_TRY(st.bind(3, w.end_ms));
    for (;;) {
      QM_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      const int64_t t = st.column_int64(2);
      if (t < 1) continue;
      // Looking up by view avoids building a string for rows that are about to be dropped.
      const auto sit = w.by_view.find(st.column_text(0));
      if (sit == w.by_view.end()) continue;
      const std::string_view agent = st.column_text(1);
      // The agent is compared too, because one agent's last instant can equal the next agent's
      // first, and their repeats must not cancel each other.
      if (t != group_ts || agent != group_agent) {
        if (group_n != 0) flush();
        group_ts = t;
        group_agent.assign(agent);
      }
      if (group_n == group.size()) group.emplace_back();
      EventRow& r = group[group_n++];
      r.sess = sit->second;
      r.ts = t;
      r.seq = st.column_int64(3);
      r.session_id.assign(sit->first);
      r.agent_id.assign(agent);
      r.kind.assign(st.column_text(5));
      r.summary.assign(st.column_text(6));
      // The id, tool and origin matter to the user's messages only.
      r.event_id.clear();
      // The row is reused, so without clearing, the origin of an earlier user message would stick
      // to this one.
      r.tool_name.clear();
      r.user_origin.clear();
      if (r.kind == "user") {
        r.event_id.assign(st.column_text(4));
        if (!st.column_is_null(7)) r.tool_name.assign(st.column_text(7));
        // A NULL origin stays empty and is handled like a typed message, which agrees with the
        // COALESCE in the queries.
        if (!st.column_is_null(8)) r.user_origin.assign(st.column_text(8));
      }
    }
  }
  // A group is flushed when the next one begins, so the last one needs this call or its events
  // would be lost.
  if (group_n != 0) flush();
  return {};
}

// 6. Week sessions.
void count_week_sessions(WindowPass& w) {
  // A session active in three of the weeks counts once in each of them, but only once in
  // five_weeks.
  for (int wk = 0; wk < 5; ++wk)
    for (const auto& key : w.week_sessions[wk]) {
      // The lookup cannot fail: week_sessions only receives ids whose record was found through
      // by_view.
      const auto* s = w.index.at(key);
      auto& b = w.buckets[s->agent_id][wk];
      ++b.sessions;
      // Length is the session's whole message count from its record, not what was said in that
      // week. 20 messages are not long, 21 are.
      if (s->turn_count + s->queued_count > 20) ++b.long_sessions;
      w.five_weeks.insert(key);
    }
}

// 7. Window sessions, latest end first.
void order_window_sessions(WindowPass& w, an::WindowAnalytics& out) {
  auto& p = out.presence;
  auto& win = w.win;
  for (const auto& key : out.window_sessions) win.push_back(w.index.at(key));
  // The ids come from a set without a useful order; the sort makes "latest" mean the front of the
  // list, which build_folder_traces relies on.
  std::sort(win.begin(), win.end(), later_end);
  for (const auto* s : win) out.window_session_order.push_back(s->session_id);
  std::unordered_map<std::string, uint64_t> per_agent;
  for (const auto* s : win) {
    ++per_agent[s->agent_id];
    // An entry exists for each of these sessions, because count_event writes the statistics along
    // with window_sessions.
    const auto& ss = out.session_stats[s->session_id];
    p.typed_msgs += ss.typed;
    p.queued_msgs += ss.queued;
  }
  p.by_agent.assign(per_agent.begin(), per_agent.end());
  // Agents with most sessions come first and equal counts go by id, so the result does not change
  // with hash order.
  std::sort(p.by_agent.begin(), p.by_agent.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  p.interactive_sessions = win.size();
  p.total_msgs = p.typed_msgs + p.queued_msgs;
}

// 8–10. Recent sessions, concurrency, hours.
void sum_concurrency_and_hours(const WindowPass& w, an::WindowAnalytics& out) {
  auto& p = out.presence;
  std::unordered_set<const ct::SessionRecord*> recent;
  uint64_t slot_sum = 0;
  for (const auto& [slot, ids] : w.agent_slots) {
    // A slot counts if it starts within the last 30 minutes. With ten-minute slots and an end at
    // 12:05 the limit is 11:35, so the 11:30 slot is left out although part of it is later.
    if (slot * an::kSlotMs >= w.end_ms - 1'800'000) recent.insert(ids.begin(), ids.end());
    slot_sum += ids.size();
    p.concurrency_max = std::max<uint64_t>(p.concurrency_max, ids.size());
  }
  p.recent_30m_sessions = recent.size();
  // The average is over slots with activity, so idle time does not lower it: slots with 1, 3 and 1
  // sessions give 5 / 3, shown as 1.7.
  p.concurrency_avg = w.agent_slots.empty() ? 0.0
                                            : an::round_to(static_cast<double>(slot_sum) /
                                                               static_cast<double>(w.agent_slots.size()),
                                                           1);
  p.you_hours = hours_of(w.you_slots.size());
  // The AI hours count distinct slots, so three sessions working in one slot add it once.
  p.ai_hours = hours_of(w.agent_slots.size());
}

// 11. Daily bars.
void build_daily_bars(const WindowPass& w, an::WindowAnalytics& out) {
  // There are seven bars whatever the window length, and a day without activity gets zeros instead
  // of being left out.
  for (int64_t d = w.end_day - 6; d <= w.end_day; ++d) {
    // One millisecond past midnight lies within the day. The label must come from the same
    // formatter that keyed the day sets, or the lookups below find nothing.
    const std::string md = an::format_local_md(midnight_of_day_number(d) + 1);
    const auto y = w.day_you.find(md);
    const auto a = w.day_ai.find(md);
    out.presence.daily_bars.push_back({md, hours_of(y == w.day_you.end() ? 0 : y->second.size()),
                                       hours_of(a == w.day_ai.end() ? 0 : a->second.size())});
  }
}

// 12. Role hours.
void sum_role_hours(const WindowPass& w, an::WindowAnalytics& out) {
  // A slot with messages in sessions of two roles counts for both, so the role hours can add up to
  // more than the user's hours.
  for (const auto& [role, slots] : w.role_slot_sets) {
    out.role_slots[role] = slots.size();
    out.role_hours[role] = hours_of(slots.size());
  }
}

// 13. Folder traces and automation-only folders.
void build_folder_traces(const WindowPass& w, an::WindowAnalytics& out) {
  struct Group {
    tasks::text::TaskFolder folder;
    std::vector<const ct::SessionRecord*> sessions;
  };
  // Groups keep the order in which folders first appear in `win`, so each group's sessions also
  // run from the latest end to the earliest.
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto* s : w.win) {
    auto f = tasks::text::derive_task_folder(*s);
    // groups.size() is the index that a new group is about to get. For a known folder nothing is
    // inserted and the old index comes back.
    auto [it, fresh] = at.emplace(f.folder_id, groups.size());
    if (fresh) groups.push_back({std::move(f), {}});
    groups[it->second].sessions.push_back(s);
  }
  std::unordered_set<std::string> interactive_labels;
  for (auto& g : groups) {
    an::FolderZividRow row;
    row.task_id = g.folder.folder_id;
    row.folder_name = g.folder.folder_name;
    // Groups without a folder of their own have an id that starts with "role:".
    row.is_folderless = g.folder.folder_id.size() >= 5 && g.folder.folder_id.starts_with("role:");
    row.display_dir = g.folder.folder_path ? an::shorten_home_path(*g.folder.folder_path) : std::string(kNoDir);
    interactive_labels.insert(row.display_dir);
    // Every automation run under the same label is counted, including runs with no interactive
    // session near them in time.
    if (auto it = w.auto_folders.find(row.display_dir); it != w.auto_folders.end()) row.auto_count = it->second;
    std::set<int64_t> slots;
    int64_t labelled = 0;
    for (const auto* s : g.sessions) {
      if (std::find(row.agent_ids.begin(), row.agent_ids.end(), s->agent_id) == row.agent_ids.end())
        row.agent_ids.push_back(s->agent_id);
      auto it = out.session_stats.find(s->session_id);
      if (it == out.session_stats.end()) continue;
      row.turns += it->second.typed;
      row.queued += it->second.queued;
      row.corr += it->second.corr;
      row.intr += it->second.intr;
      labelled += it->second.labelled;
      // Slots are merged across the folder's sessions, so two sessions used in the same slot add
      // it once to you_h.
      slots.insert(it->second.user_slots.begin(), it->second.user_slots.end());
    }
    std::sort(row.agent_ids.begin(), row.agent_ids.end());
    const int64_t m = row.turns + row.queued;
    // Half or more of the messages must be labelled: 3 of 6 gives "label", 3 of 7 gives "keyword".
    // The first test keeps an empty folder from passing as 0 >= 0.
    row.corrections_source = m > 0 && 2 * labelled >= m ? "label" : "keyword";
    row.session_count = g.sessions.size();
    row.you_h = hours_of(slots.size());
    row.last_ms = g.sessions.empty() ? 0 : g.sessions.front()->ended_at_ms;
    row.last_label = an::format_local_md_hm(row.last_ms);
    // The sessions are ordered by latest end, so the first three are the most recent.
    for (std::size_t i = 0; i < g.sessions.size() && i < 3; ++i) {
      const auto* s = g.sessions[i];
      an::RecentFolderSession r;
      r.session_id = s->session_id;
      r.agent_id = s->agent_id;
      r.goal = tasks::text::clean_display_text(s->clean_goal, 78);
      auto it = out.session_stats.find(s->session_id);
      // Counts the messages inside the window; the record's totals for its whole life stand in
      // only if there are no statistics.
      r.turns = it != out.session_stats.end() ? it->second.typed + it->second.queued : s->turn_count + s->queued_count;
      r.last_ms = s->ended_at_ms;
      r.last_label = an::format_local_md_hm(s->ended_at_ms);
      row.recent_sessions.push_back(std::move(r));
    }
    out.folder_traces.push_back(std::move(row));
  }
  // Real folders come before role groups, then more user hours, more sessions and the later end
  // decide. Full ties keep their order of appearance.
  std::stable_sort(out.folder_traces.begin(), out.folder_traces.end(), [](const auto& a, const auto& b) {
    const bool ar = a.task_id.starts_with("role:"), br = b.task_id.starts_with("role:");
    if (ar != br) return !ar;
    if (a.you_h != b.you_h) return a.you_h > b.you_h;
    if (a.session_count != b.session_count) return a.session_count > b.session_count;
    return a.last_ms > b.last_ms;
  });
  for (const auto& [label, n] : w.auto_folders)
    if (n > 0 && !interactive_labels.contains(label)) out.auto_only_folders.push_back({label, n});
  // The labels come from a hash map, so the name has to break ties for a steady order.
  std::sort(out.auto_only_folders.begin(), out.auto_only_folders.end(),
            [](const auto& a, const auto& b) { return a.runs != b.runs ? a.runs > b.runs : a.dir < b.dir; });
}

// 14. Baseline checkup and the automation finding.
void add_baseline(Store& store, const WindowPass& w, an::WindowAnalytics& out) {
  // Needs the week buckets with their session counts and the finished session statistics, so it
  // must follow the event pass and count_week_sessions.
  out.baseline = store.build_baseline_checkup(w.buckets, w.five_weeks, w.index, out.session_stats, w.labels);
  if (auto f = an::build_auto_runs_finding(out.presence.auto_breakdown, w.days))
    out.baseline.findings.push_back(std::move(*f));
  // The checkup adds at most two findings and the automation one goes last, so it would be the
  // first to fall if another detector were added.
  if (out.baseline.findings.size() > 3) out.baseline.findings.resize(3);
}

// 15. Featured contrast; an error leaves none.
void pick_featured_contrast(Store& store, const WindowPass& w, an::WindowAnalytics& out) {
  std::vector<ct::SessionRecord> ordered;
  ordered.reserve(w.win.size());
  // Copies the records because the picker takes them by value in a vector, in latest-end order.
  for (const auto* s : w.win) ordered.push_back(*s);
  if (auto pick = store.pick_contrast_review_pair_with_thresholds(ordered, out.session_stats, "", 20, 8))
    out.featured_contrast = std::move(*pick);
}

// 16. Attention items.
StoreResult<void> pick_attention_items(Store& store, const WindowPass& w, an::WindowAnalytics& out) {
  // Unlike the contrast before it, a failed load here ends the whole computation.
  QM_ASSIGN_OR_RETURN(auto ai_cards, store.list_ai_task_card_records());
  out.presence.first3 = store.build_first3_items(out.featured_contrast, w.start_ms, out.baseline.agent_cards,
                                                 out.baseline.findings, ai_cards);
  return {};
}

// 17–18. Facts, notes, labels.
void write_facts_and_notes(const WindowPass& w, an::WindowAnalytics& out) {
  auto& p = out.presence;
  const auto& ab = p.auto_breakdown;
  // Counts are stored as doubles next to the fractional values; the JSON writer turns all but
  // you_h, ai_h and conc_avg back into whole numbers.
  p.facts = {{"window_days", static_cast<double>(w.days)},
             {"you_h", p.you_hours},
             {"ai_h", p.ai_hours},
             {"conc_avg", p.concurrency_avg},
             {"conc_max", static_cast<double>(p.concurrency_max)},
             {"sessions", static_cast<double>(p.interactive_sessions)},
             {"human_msgs", static_cast<double>(p.total_msgs)},
             {"typed_msgs", static_cast<double>(p.typed_msgs)},
             {"queued_msgs", static_cast<double>(p.queued_msgs)},
             {"auto_runs", static_cast<double>(ab.total)}};
  p.notes.excluded.auto_ = ab.total;
  if (p.total_msgs >= 1) {
    // 30 labelled of 40 messages give 75. The clamp comes before the cast, since converting a
    // double outside the range of uint8_t is undefined.
    const double pct = std::round(static_cast<double>(w.labelled_total) / static_cast<double>(p.total_msgs) * 100.0);
    p.notes.label_coverage_pct = static_cast<uint8_t>(std::clamp(pct, 0.0, 255.0));
  }
  // The mark is still 0 when no session ended by the end of the window; the window's end is then
  // reported instead.
  p.notes.data_through_ms = w.data_through < 1 ? w.end_ms : w.data_through;
  p.tz = an::format_local_offset(w.end_ms);
  p.window_start_label = an::format_local_md(w.start_ms);
  p.window_end_label = an::format_local_md_hm(w.end_ms);
}

}  // namespace

// The step order is fixed by what each reads: the event pass needs the session index and first
// messages, the week and window steps need its sets, and folders and contrast need the ordered
// `win`. The attention items use contrast and findings, and the facts use the finished totals.
// `sessions` must outlive the call, because the pass keeps pointers into it.
StoreResult<an::WindowAnalytics> Store::compute_window_analytics_range(
    int64_t start_ms, int64_t end_ms, int64_t window_days, std::span<const ct::SessionRecord> sessions,
    std::span<const home::taxonomy::RoleTaxonomyItem> taxonomy) {
  an::WindowAnalytics out;
  WindowPass w;
  w.start_ms = start_ms;
  w.end_ms = end_ms;
  w.days = std::max<int64_t>(window_days, 1);
  out.presence.window_days = w.days;
  out.presence.start_ms = start_ms;
  out.presence.end_ms = end_ms;

  set_calendar_anchors(w);
  load_rules_and_labels(*this, w);
  pass_sessions(w, out, sessions);
  QM_TRY(find_first_user_messages(conn_, w));
  QM_TRY(pass_events(*this, w, out, taxonomy));
  count_week_sessions(w);
  order_window_sessions(w, out);
  sum_concurrency_and_hours(w, out);
  build_daily_bars(w, out);
  sum_role_hours(w, out);
  build_folder_traces(w, out);
  add_baseline(*this, w, out);
  pick_featured_contrast(*this, w, out);
  QM_TRY(pick_attention_items(*this, w, out));
  write_facts_and_notes(w, out);
  return out;
}

namespace {

using BucketsByAgent = std::unordered_map<std::string, an::WeekBuckets>;
using SessionIndex = std::unordered_map<std::string, const ct::SessionRecord*>;

// 1. Agents: the three main ones first when they have sessions this week,
// then the others by id; three at most.
std::vector<std::string> choose_baseline_agents(const BucketsByAgent& buckets) {
  std::vector<std::string> chosen;
  for (std::string_view a : {"claude-code", "antigravity", "codex"}) {
    auto it = buckets.find(std::string(a));
    // Index 4 is the current week, so an agent with only older sessions gets no card.
    if (it != buckets.end() && it->second[4].sessions != 0) chosen.emplace_back(a);
  }
  std::vector<std::string> others;
  for (const auto& [a, b] : buckets)
    if (b[4].sessions != 0 && std::find(chosen.begin(), chosen.end(), a) == chosen.end()) others.push_back(a);
  // Hash map order is arbitrary, so sorting is what makes the cut below repeatable. With
  // claude-code, codex, grok and cursor active, grok is dropped.
  std::sort(others.begin(), others.end());
  chosen.insert(chosen.end(), others.begin(), others.end());
  if (chosen.size() > 3) chosen.resize(3);
  return chosen;
}

// 2. Whether the length finding may be considered: half this week's messages
// or more carry a label.
bool length_finding_allowed(const BucketsByAgent& buckets) {
  // Adds up every agent, not just those chosen for cards. The test for more than zero messages is
  // needed because 0 >= 0 would otherwise allow the finding.
  int64_t all_msgs = 0, all_labelled = 0;
  for (const auto& [_, b] : buckets) all_msgs += b[4].msgs(), all_labelled += b[4].labelled;
  return all_msgs > 0 && 2 * all_labelled >= all_msgs;
}

// One vital of an agent's card: this week's value against the four weeks
// before, flagged.
an::VitalMetricRow vital_row(const MetricDef& def, const an::WeekBuckets& b, const std::string& agent, int64_t msgs,
                             const std::string& source) {
  const auto& cur = b[4];
  an::VitalMetricRow row;
  row.key = def.key;
  row.label = def.label;
  row.subtitle = def.subtitle;
  row.unit = def.unit;
  row.decimals = def.decimals;
  row.worse_when = def.worse_when;
  const auto value = an::week_metric_value(cur, agent, def.key);
  // The range stops before index 4, so the current week never becomes part of its own baseline.
  const auto samples = an::baseline_samples(b.data(), b.data() + 4, agent, def.key);
  // One past week gives no range to compare with; two is the least that does.
  const bool has_base = samples.size() >= 2;
  // The row keeps its labels but has no value, band or source.
  if (!value) {
    row.flag = "not_recorded";
    return row;
  }
  row.value = value;
  bool show = false;
  const bool is_corr = def.key == "corr10";
  // With too few messages the value is still shown, but not judged. The usual band may go with it,
  // except for corrections counted by keywords.
  if (msgs < kSampleMin) {
    row.flag = "low_sample";
    show = has_base && (!is_corr || source == "label");
  } else if (is_corr && source == "keyword") {
    // Corrections found mainly by keywords are not compared with the baseline at all, and no band
    // is shown.
    row.flag = "rough";
  } else if (!has_base) {
    row.flag = "no_baseline";
  } else {
    // With a band of 10 to 20, a value of 24 is high (above 23), 21 is slightly_high, 9 is
    // slightly_low and 8 is low (below 8.5). A value on an edge is normal. The 0.01 margin ignores
    // tiny differences, which matters most when the edge is 0 and 15 percent of it is nothing.
    const double lo = *std::min_element(samples.begin(), samples.end());
    const double hi = *std::max_element(samples.begin(), samples.end());
    const double v = *value;
    if (v > hi * 1.15 && std::abs(v - hi) > 0.01)
      row.flag = "high";
    else if (v > hi && std::abs(v - hi) > 0.01)
      row.flag = "slightly_high";
    else if (v < lo * 0.85 && std::abs(lo - v) > 0.01)
      row.flag = "low";
    else if (v < lo && std::abs(lo - v) > 0.01)
      row.flag = "slightly_low";
    else
      row.flag = "normal";
    show = true;
  }
  // `show` is only set when there are at least two samples, so the minimum and maximum exist.
  if (show) {
    row.band_min = *std::min_element(samples.begin(), samples.end());
    row.band_max = *std::max_element(samples.begin(), samples.end());
    // The unit goes on the upper edge alone, as in "平时 10–20%".
    row.band_text = fmt::format("平时 {}–{}", an::format_metric_value(def.decimals, "", *row.band_min),
                                an::format_metric_value(def.decimals, def.unit, *row.band_max));
  }
  if (is_corr) row.source = source;
  return row;
}

// 3. Cards; true when Claude Code's queued share is high (the queued-share
// finding is due).
bool build_agent_cards(const BucketsByAgent& buckets, const std::vector<std::string>& chosen,
                       an::BaselineCheckup& out) {
  bool queued_due = false;
  for (const auto& agent : chosen) {
    // Chosen ids were read from these buckets, so `at` finds them.
    const auto& b = buckets.at(agent);
    const auto& cur = b[4];
    an::AgentBaselineCard card;
    card.agent_id = agent;
    card.label = std::string(home::agent_display_label(agent));
    card.short_badge = an::agent_short_badge(agent);
    card.sessions = cur.sessions;
    card.msgs = cur.msgs();
    card.typed_msgs = cur.typed;
    card.queued_msgs = cur.queued;
    card.corr_count = cur.corr;
    card.intr_count = cur.intr;
    card.sample_sufficient = card.msgs >= kSampleMin;
    // Half the week's messages must be labelled for corrections to count as label-based. Without
    // the first test, an agent with no messages would qualify through 0 >= 0.
    const std::string source = card.msgs >= 1 && 2 * cur.labelled >= card.msgs ? "label" : "keyword";
    for (const auto& def : kMetrics) {
      an::VitalMetricRow row = vital_row(def, b, agent, card.msgs, source);
      // slightly_high is not enough. A true result also shows that Claude Code has a bucket, which
      // add_queued_share_finding takes for granted.
      if (agent == "claude-code" && def.key == "queued_pct" && row.flag == "high") queued_due = true;
      card.vitals.push_back(std::move(row));
    }
    out.agent_cards.push_back(std::move(card));
  }
  return queued_due;
}

// 4. Queued-share finding.
void add_queued_share_finding(const BucketsByAgent& buckets, const SessionIndex& index,
                              const an::SessionStatsMap& stats, an::BaselineCheckup& out) {
  // Must only be called after build_agent_cards returned true, since `at` throws when the agent is
  // absent.
  const auto& b = buckets.at("claude-code");
  const int64_t m = b[4].msgs(), q = b[4].queued;
  if (m < 1 || q < 1) return;
  // Rounded like the queued_pct vital, so title and card show the same percentage.
  const auto pct = static_cast<int64_t>(std::round(static_cast<double>(q) / static_cast<double>(m) * 100.0));
  const auto samples = an::queued_share_samples(b.data(), b.data() + 4);
  std::string base;
  if (samples.size() >= 2)
    base = fmt::format("平时 {}–{}%。", static_cast<int64_t>(*std::min_element(samples.begin(), samples.end())),
                       static_cast<int64_t>(*std::max_element(samples.begin(), samples.end())));
  // Most queued Claude Code session of the window; ties go to the smaller
  // key.
  std::optional<std::pair<std::string, int64_t>> best;
  // The statistics cover the window while the percentage covers the current week, so in a longer
  // window the session named may be older than the week.
  for (const auto& [key, ss] : stats) {
    auto it = index.find(key);
    if (it == index.end() || it->second->agent_id != "claude-code") continue;
    if (!best || ss.queued > best->second || (ss.queued == best->second && key < best->first))
      best = std::pair{key, ss.queued};
  }
  an::BaselineFinding f;
  f.detector = "queued_share";
  f.title = fmt::format("你在 Claude Code 里 {}% 的话，是它干活时插进去的", pct);
  f.body = fmt::format("{}本周你在 Claude Code 说了 {} 句，{} 句是插话。", base, m, q);
  if (best) f.evidence_session_ids.push_back(best->first);
  out.findings.push_back(std::move(f));
}

// The five weeks' sessions in three length bands per agent, with the longest
// session and its message count.
struct LengthTallies {
  std::unordered_map<std::string, std::array<an::LengthTally, 3>> by_agent;
  const ct::SessionRecord* longest = nullptr;
  // Starts below zero, so the first session examined becomes the longest even if it has no
  // messages.
  int64_t longest_n = -1;
};

LengthTallies tally_session_lengths(db::sqlite::Statement& st, const std::unordered_set<std::string>& week_set,
                                    const SessionIndex& index, const db::MessageLabelMap& labels) {
  LengthTallies out;
  std::vector<std::string> keys(week_set.begin(), week_set.end());
  // Sorted ids together with the strict comparison below mean that the smallest id wins among
  // equally long sessions.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    auto it = index.find(key);
    if (it == index.end()) continue;
    const auto& s = *it->second;
    std::vector<std::pair<std::string, std::string>> msgs;
    st.reset();
    if (st.bind(1, key)) {
      for (;;) {
        auto row = st.step();
        // A failed read discards the messages gathered so far, so a partly read session is not
        // filed under a shorter band.
        if (!row) {
          msgs.clear();
          break;
        }
        if (!*row) break;
        msgs.emplace_back(std::string(st.column_text(0)), std::string(st.column_text(1)));
      }
    }
    const auto n = static_cast<int64_t>(msgs.size());
    if (n > out.longest_n) out.longest_n = n, out.longest = &s;
    // A single message has no follow-up to measure. Such a session can still be the longest, which
    // was settled on the line before.
    if (n < 2) continue;
    // 5 messages fall in the first band, 6 and 20 in the second, 21 in the third, matching the
    // labels in length_group_rows.
    const int band = n < 6 ? 0 : n < 21 ? 1 : 2;
    int64_t corr = 0, labelled = 0;
    // Starts at the second message, because the opening one cannot correct anything.
    for (std::size_t i = 1; i < msgs.size(); ++i) {
      auto lit = labels.find(msgs[i].first);
      if (lit != labels.end()) {
        ++labelled;
        corr += lit->second.first == "correction";
      } else {
        corr += core_model::signals::is_user_correction_text(msgs[i].second);
      }
    }
    // The interrupt count is the session's total from its record; negative values are taken as 0.
    const int64_t intr = no_intr_agent(s.agent_id) ? 0 : std::max<int64_t>(s.user_interrupt_count, 0);
    auto& t = out.by_agent[s.agent_id][band];
    ++t.sessions;
    // The opening message is left out here as well, to match the loop. A session of 8 messages
    // with 2 corrections and 1 interrupt adds 7 messages and 3 friction, which alone would show as
    // 4.29 per ten.
    t.msgs += n - 1;
    t.friction += corr + intr;
    t.labelled += labelled;
  }
  return out;
}

// 5. Session-length finding.
void add_length_finding(db::sqlite::Connection& conn, const std::unordered_set<std::string>& week_set,
                        const SessionIndex& index, const db::MessageLabelMap& labels, an::BaselineCheckup& out) {
  auto st = conn.prepare(
      "SELECT event_id, short_summary FROM events_core WHERE session_id = ?1 "
      "AND kind = 'user' "
      "AND COALESCE(user_origin, 'typed') <> 'injected' ORDER BY ts_ms, seq");
  // Without the query there is no finding, and the rest of the checkup stands.
  if (!st) return;
  const LengthTallies tallies = tally_session_lengths(*st, week_set, index, labels);
  std::vector<an::LengthAgentRow> rows;
  for (std::string_view a : {"claude-code", "antigravity", "codex"}) {
    auto it = tallies.by_agent.find(std::string(a));
    if (it == tallies.by_agent.end()) continue;
    const auto& t = it->second;
    // All three bands need ten sessions; a single thin band would make the comparison misleading,
    // so the agent is left out.
    if (t[0].sessions < 10 || t[1].sessions < 10 || t[2].sessions < 10) continue;
    an::LengthAgentRow row;
    row.agent_id = std::string(a);
    row.label = std::string(home::agent_display_label(a));
    int64_t m = 0, l = 0;
    for (const auto& g : t) row.total_sessions += g.sessions, m += g.msgs, l += g.labelled;
    // Marks the row as rough when fewer than half of the counted messages carry a label, or when
    // there are none.
    row.rough = m == 0 || 2 * l < m;
    row.bars = an::length_group_rows(t);
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return;
  an::BaselineFinding f;
  f.detector = "length_friction";
  f.title = "长会话更容易出问题吗？要分 Agent 看";
  f.body =
      "近 5 周每 10 句里的纠偏加打断，按会话长短分三档，每个 Agent "
      "单独算。";
  // The longest session is taken over every agent tallied, so it may belong to one without a row
  // here.
  if (const auto* longest = tallies.longest) {
    f.evidence_session_ids.push_back(longest->session_id);
    f.extra_note = fmt::format("最长那条会话从 {} 到 {}，累计 {} 句。", an::format_local_md(longest->started_at_ms),
                               an::format_local_md(longest->ended_at_ms), tallies.longest_n);
  }
  f.agent_bars = std::move(rows);
  out.findings.push_back(std::move(f));
}

}  // namespace

an::BaselineCheckup Store::build_baseline_checkup(
    const std::unordered_map<std::string, an::WeekBuckets>& buckets, const std::unordered_set<std::string>& week_set,
    const std::unordered_map<std::string, const ct::SessionRecord*>& index, const an::SessionStatsMap& stats,
    const db::MessageLabelMap& labels) {
  an::BaselineCheckup out;
  const std::vector<std::string> chosen = choose_baseline_agents(buckets);
  const bool length_ok = length_finding_allowed(buckets);
  // The cards come first because they decide whether the queued-share finding is due. The call
  // order also sets the order of findings: queued share, then session length.
  if (build_agent_cards(buckets, chosen, out)) add_queued_share_finding(buckets, index, stats, out);
  if (length_ok) add_length_finding(conn_, week_set, index, labels, out);
  return out;
}

std::vector<an::First3Item> Store::build_first3_items(const std::optional<an::ContrastReview>& contrast,
                                                      int64_t window_start_ms,
                                                      const std::vector<an::AgentBaselineCard>& cards,
                                                      const std::vector<an::BaselineFinding>& findings,
                                                      const std::vector<tasks::AiTaskCardRecord>& ai_cards) {
  std::vector<an::First3Item> out;
  std::unordered_map<std::string, std::string> task_title;
  // emplace keeps the first title, so a session listed on several cards is named after the
  // earliest of them.
  for (const auto& c : ai_cards)
    for (const auto& id : c.session_ids) task_title.emplace(id, c.title);
  // The review item is added first, so the cap at the end cannot remove it.
  if (contrast) {
    const auto& bad = contrast->bad;
    const auto& good = contrast->good;
    auto bt = task_title.find(bad.session_id);
    auto gt = task_title.find(good.session_id);
    an::First3Item item;
    item.kind = "review";
    item.title = bt != task_title.end()
                     ? fmt::format("值得复盘：「{}」", tasks::text::clamp_chars(bt->second, 24))
                     : fmt::format("「{}」里有一条会话值得复盘", tasks::text::clamp_chars(bad.title, 24));
    // Names the smoother session's task if it has one; otherwise a single space separates the
    // sentences.
    const std::string prefix =
        gt != task_title.end() ? fmt::format("在「{}」，", tasks::text::clamp_chars(gt->second, 18)) : std::string(" ");
    // Dates are added only for a session that began before the window, whose counts could
    // otherwise be read as the window's alone.
    auto span_note = [&](const an::SessionStrip& s) {
      return s.start_ms < window_start_ms
                 ? fmt::format("（{} 至 {}）", an::format_local_md(s.start_ms), an::format_local_md(s.end_ms))
                 : std::string();
    };
    item.detail = fmt::format(
        "{} 句里 {} 句是插话，按了 {} 次 Esc{}。对照的较顺那条{}{} 句，插话 "
        "{}，Esc {} 次{}。",
        bad.human_msgs, bad.queued_msgs, bad.intr_count, span_note(bad), prefix, good.human_msgs, good.queued_msgs,
        good.intr_count, span_note(good));
    item.link = fmt::format("#review/{}/{}", bad.session_id, good.session_id);
    out.push_back(std::move(item));
  }
  struct Vital {
    an::First3Item item;
    bool worse_first;
    double ratio;
  };
  std::vector<Vital> vitals;
  std::vector<std::string> used;
  const bool has_queued_finding =
      std::any_of(findings.begin(), findings.end(), [](const auto& f) { return f.detector == "queued_share"; });
  for (const auto& card : cards)
    for (const auto& row : card.vitals) {
      // The slight flags are not worth an item. The other tests allow the values to be
      // dereferenced below.
      if ((row.flag != "low" && row.flag != "high") || !row.value || !row.band_min || !row.band_max) continue;
      const bool high = row.flag == "high";
      const double edge = high ? *row.band_max : *row.band_min;
      // The ratio says how far the value lies from the edge it crossed: 30 against an upper edge
      // of 20 is 1.5, 4 against a lower edge of 8 is 0.5. The floor of 0.01 prevents a division by
      // zero when the edge is 0.
      Vital v{{}, high && row.worse_when == "up", *row.value / std::max(edge, 0.01)};
      v.item.kind = "vital";
      v.item.link = "#vitals";
      // The finding describes the same fact in more words, so its text replaces the generic one.
      // Recording the detector in `used` stops finding_items from adding it a second time.
      if (card.agent_id == "claude-code" && row.key == "queued_pct" && has_queued_finding) {
        const auto& f =
            *std::find_if(findings.begin(), findings.end(), [](const auto& f) { return f.detector == "queued_share"; });
        v.item.title = f.title;
        v.item.detail = f.body;
        used.push_back("queued_share");
      } else {
        v.item.title = fmt::format("{} 的{}{}常态", card.label, row.label, high ? "高于" : "低于");
        v.item.detail =
            fmt::format("本周 {}，平时 {}–{}。", an::format_metric_value(row.decimals, row.unit, *row.value),
                        an::format_metric_value(row.decimals, "", *row.band_min),
                        an::format_metric_value(row.decimals, row.unit, *row.band_max));
      }
      vitals.push_back(std::move(v));
    }
  // High values of metrics where up is worse lead, then larger ratios. Equal ones keep the order
  // of cards and vitals.
  std::stable_sort(vitals.begin(), vitals.end(), [](const Vital& a, const Vital& b) {
    if (a.worse_first != b.worse_first) return a.worse_first;
    return a.ratio > b.ratio;
  });
  for (auto& v : vitals) out.push_back(std::move(v.item));
  an::finding_items(findings, used, out);
  // The order is review, vitals, findings, so the cut starts at the end: one review, one vital and
  // two findings lose the last finding.
  if (out.size() > 3) out.resize(3);
  return out;
}

}  // namespace core_store
