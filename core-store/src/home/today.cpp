// The today page and its pieces.
#include "core_store/home/today.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdlib>

#include "core_model/json.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/agent_sessions.hpp"
#include "core_store/db/store.hpp"
#include "core_store/home/labels.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/recall/outcomes.hpp"
#include "core_store/tasks/folders.hpp"
#include "core_store/tasks/verdicts.hpp"

namespace core_store::home::today {

namespace ct = core_model::types;
using ordered_json = nlohmann::ordered_json;

namespace {
// The rows of detected_agent_items follow this list, one for each id here whether or not it has
// sessions. An agent with sessions whose id is not listed gets no row. The later sort by session
// count is stable, so ids with equal counts keep this order on the page.
constexpr std::string_view kKnownAgents[] = {"claude-code", "codex", "cursor", "antigravity",
                                            "grok",        "opencode", "workbuddy"};

// Rounds to the nearest whole percent and clamps to 0..cap, so 2 of 3 gives 66.67 and then 67. A
// zero or negative denominator gives 0 instead of dividing. Keep cap at 255 or below, or the cast
// to uint8_t no longer fits.
uint8_t pct_of(double num, double den, double cap) {
  if (den <= 0) return 0;
  return static_cast<uint8_t>(std::clamp(std::round(num / den * 100.0), 0.0, cap));
}

// Starting from array() makes an empty list print as [] and not as null; the same holds for a card
// without evidence.
ordered_json bundled_json(const std::vector<BundledPlaybookCard>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& b : v) {
    ordered_json ev = ordered_json::array();
    for (const auto& e : b.evidence) ev.push_back(ct::to_json(e));
    a.push_back(ordered_json{{"card", ct::to_json(b.card)}, {"evidence", ev}});
  }
  return a;
}
}  // namespace

// A whole decimal number, trimmed; none otherwise.
std::optional<int64_t> parse_int(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string t(core_model::unicode::trim(*v));
  // Needed because strtoll reads empty text as 0 and leaves endp on the terminator, which the
  // check below would accept as a number.
  if (t.empty()) return std::nullopt;
  char* endp = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  const long long n = std::strtoll(t.c_str(), &endp, 10);
  // Text such as "12x" leaves endp on the x and is refused, and a number beyond 64 bits is refused
  // through errno.
  if (errno != 0 || endp == nullptr || *endp != '\0') return std::nullopt;
  return static_cast<int64_t>(n);
}

// Keeps the order of the input. add_card_lists does not sort the result, so the order of the
// stored list decides which candidates make the cut.
std::vector<ct::PlaybookCard> candidate_cards(std::span<const ct::PlaybookCard> cards) {
  std::vector<ct::PlaybookCard> out;
  for (const auto& c : cards)
    if (c.status == ct::CardStatus::candidate) out.push_back(c);
  return out;
}

// Confirmed and proven cards both count as learned; they come out in input order, and
// add_card_lists ranks them afterwards.
std::vector<ct::PlaybookCard> learned_cards(std::span<const ct::PlaybookCard> cards) {
  std::vector<ct::PlaybookCard> out;
  for (const auto& c : cards)
    if (c.status == ct::CardStatus::confirmed || c.status == ct::CardStatus::proven) out.push_back(c);
  return out;
}

// The size check matters: resize on a shorter list would pad it with blank cards.
std::vector<ct::PlaybookCard> first_cards(std::vector<ct::PlaybookCard> cards, std::size_t n) {
  if (cards.size() > n) cards.resize(n);
  return cards;
}

// An id without an entry in counts gets zero sessions and detected = false, so the page can still
// show it as not found.
std::vector<DetectedAgentItem> detected_agent_items(const std::unordered_map<std::string, uint64_t>& counts) {
  std::vector<DetectedAgentItem> out;
  for (auto id : kKnownAgents) {
    auto it = counts.find(std::string(id));
    const uint64_t n = it == counts.end() ? 0 : it->second;
    out.push_back({std::string(id), std::string(agent_display_label(id)), n, n > 0});
  }
  return out;
}

// The result points into the caller's sessions, so that storage must stay alive and must not grow
// while the pointers are in use. Order follows sessions, not the id set.
std::vector<const ct::SessionRecord*> window_sessions(std::span<const ct::SessionRecord> sessions,
                                                      const std::unordered_set<std::string>& ids) {
  std::vector<const ct::SessionRecord*> out;
  if (ids.empty()) return out;
  for (const auto& s : sessions)
    if (ids.contains(s.session_id)) out.push_back(&s);
  return out;
}

// Adds up the weights of the roles that have sessions. "general" is left out because
// focus_area_from_role makes no item for it, so it must not dilute the other shares. With weights
// a = 30, b = 10 and general = 60 the total is 40, and a gets 75 percent.
uint64_t total_role_weight(const RoleAggMap& aggs, const std::unordered_map<std::string, uint64_t>& role_weights) {
  uint64_t total = 0;
  for (const auto& [role, _] : aggs) {
    if (role == "general") continue;
    if (auto it = role_weights.find(role); it != role_weights.end()) total += it->second;
  }
  return total;
}

// The sort is stable, so pairs with equal counts keep the caller's order. Given a:3, b:3, c:5 and
// n = 2, the result is c, a.
std::vector<std::string> top_folder_names(std::vector<std::pair<std::string, uint64_t>> pairs, std::size_t n) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pairs.size() && i < n; ++i) out.push_back(std::move(pairs[i].first));
  return out;
}

// The comparison adds 1 or 0 per session, and a session last active exactly at the threshold
// counts.
uint64_t count_active_since(const analytics::SessionStatsMap& stats, int64_t threshold_ms) {
  uint64_t n = 0;
  for (const auto& [_, s] : stats) n += s.last_ms >= threshold_ms;
  return n;
}

// Turns the tally of one role into a page item, or none when the role has no sessions or is
// "general". The tally is taken by value because its agent list is moved out.
std::optional<FocusAreaItem> focus_area_from_role(const std::string& role_id, RoleAgg agg, Store& store,
                                                  const FocusContext& ctx) {
  if (agg.session_count == 0 || role_id == "general") return std::nullopt;
  FocusAreaItem f;
  f.role_id = role_id;
  auto meta = store.resolve_role_meta(role_id);
  f.title = std::move(meta.title);
  f.subtitle = std::move(meta.subtitle);
  f.judged_count = agg.success_count + agg.fail_count;
  // With no judged session the rate stays unset and prints as null, which keeps "not judged" apart
  // from a true 0 percent. Successes are part of judged_count, so the result cannot pass 100
  // despite the wide cap.
  if (f.judged_count > 0)
    f.success_rate_pct = pct_of(static_cast<double>(agg.success_count), static_cast<double>(f.judged_count), 255);
  auto w = ctx.role_weights.find(role_id);
  const double weight = w == ctx.role_weights.end() ? 0 : static_cast<double>(w->second);
  // Shares come from role weights when there are any, and a role without a weight then shows 0.
  // When the total is zero, the share of sessions stands in: 3 of 12 sessions gives 25. The floor
  // of 1 keeps the divisor above zero.
  f.share_pct = ctx.total_weight > 0
                    ? pct_of(weight, static_cast<double>(ctx.total_weight), 100)
                    : pct_of(static_cast<double>(agg.session_count),
                             static_cast<double>(std::max<uint64_t>(ctx.session_total, 1)), 100);
  auto h = ctx.role_hours.find(role_id);
  f.you_hours = h == ctx.role_hours.end() ? 0 : h->second;
  f.agent_ids = std::move(agg.agent_ids);
  std::sort(f.agent_ids.begin(), f.agent_ids.end());
  std::vector<std::pair<std::string, uint64_t>> pairs(agg.folder_counts.begin(), agg.folder_counts.end());
  std::sort(pairs.begin(), pairs.end());  // a fixed order among equal counts
  f.top_folders = top_folder_names(std::move(pairs), 2);
  // The first group of this role wins, so the order of ai_groups decides the task shown; without a
  // match top_task stays unset.
  for (const auto& g : ctx.ai_groups)
    if (g.role_id == role_id) {
      f.top_task = g.task_name;
      break;
    }
  f.session_count = agg.session_count;
  f.last_ms = agg.last_ms;
  return f;
}

// Role ids are sorted before the items are built, so the stable sort in focus_areas settles ties
// by role id and the page does not depend on map order. Each tally is moved out of aggs once,
// leaving nothing there to reuse.
std::vector<FocusAreaItem> focus_area_items(RoleAggMap aggs, Store& store, const FocusContext& ctx) {
  std::vector<std::string> roles;
  for (const auto& [r, _] : aggs) roles.push_back(r);
  std::sort(roles.begin(), roles.end());
  std::vector<FocusAreaItem> out;
  for (const auto& r : roles)
    if (auto f = focus_area_from_role(r, std::move(aggs[r]), store, ctx)) out.push_back(std::move(*f));
  return out;
}

ordered_json to_json(const FocusAreaItem& v) {
  ordered_json j;
  j["role_id"] = v.role_id;
  j["title"] = v.title;
  j["subtitle"] = v.subtitle;
  j["session_count"] = v.session_count;
  j["share_pct"] = v.share_pct;
  j["you_hours"] = v.you_hours;
  j["agent_ids"] = v.agent_ids;
  // An unset rate is written as null, while an unset top_task below is left out altogether;
  // readers have to handle both forms.
  j["success_rate_pct"] = v.success_rate_pct ? ordered_json(*v.success_rate_pct) : ordered_json(nullptr);
  j["judged_count"] = v.judged_count;
  j["top_folders"] = v.top_folders;
  if (v.top_task) j["top_task"] = *v.top_task;
  j["last_ms"] = v.last_ms;
  return j;
}

ordered_json to_json(const DetectedAgentItem& v) {
  return ordered_json{{"agent_id", v.agent_id}, {"label", v.label}, {"sessions", v.sessions}, {"detected", v.detected}};
}

// Members appear in the order they are assigned, since ordered_json keeps insertion order.
ordered_json to_json(const TodaySummary& v) {
  ordered_json j;
  j["window_days"] = v.window_days;
  j["pending_review_count"] = v.pending_review_count;
  j["pending_cards"] = bundled_json(v.pending_cards);
  const auto& h = v.weekly_harvest;
  j["weekly_harvest"] = ordered_json{{"hits_7d", h.hits_7d},
                                     {"shadow_hits_7d", h.shadow_hits_7d},
                                     {"active_hits_7d", h.active_hits_7d},
                                     {"saved_7d", h.saved_7d},
                                     {"false_triggers_7d", h.false_triggers_7d},
                                     {"proven_cards", h.proven_cards},
                                     {"reviewed_today", h.reviewed_today},
                                     {"review_xp_today", h.review_xp_today},
                                     {"review_xp_daily_cap", h.review_xp_daily_cap},
                                     {"outcome_xp", h.outcome_xp}};
  ordered_json agents = ordered_json::array();
  for (const auto& a : v.detected_agents) agents.push_back(to_json(a));
  j["detected_agents"] = agents;
  const auto& f = v.noise_funnel;
  j["noise_funnel"] = ordered_json{{"total_sessions", f.total_sessions},
                                   {"interactive_sessions", f.interactive_sessions},
                                   {"automated_or_subagent", f.automated_or_subagent},
                                   {"noise_sessions", f.noise_sessions}};
  ordered_json focus = ordered_json::array();
  for (const auto& x : v.focus_areas) focus.push_back(to_json(x));
  j["focus_areas"] = focus;
  j["baseline_checkup"] = analytics::to_json(v.baseline_checkup);
  ordered_json groups = ordered_json::array();
  for (const auto& g : v.ai_task_cards) groups.push_back(tasks::to_json(g));
  j["ai_task_cards"] = groups;
  j["learned_memories"] = bundled_json(v.learned_memories);
  ordered_json traces = ordered_json::array();
  for (const auto& t : v.folder_traces_detailed) traces.push_back(analytics::to_json(t));
  j["folder_traces_detailed"] = traces;
  ordered_json autos = ordered_json::array();
  for (const auto& a : v.auto_only_folders) autos.push_back(analytics::to_json(a));
  j["auto_only_folders"] = autos;
  // The same value as numbers_at_ms in the refresh object below, repeated at the top level.
  j["overview_updated_at_ms"] = v.refresh.numbers_at_ms;
  j["refresh_interval_mins"] = 30;
  // Meta values that are not stored leave their members out.
  const auto& r = v.refresh;
  ordered_json refresh;
  refresh["numbers_at_ms"] = r.numbers_at_ms;
  core_model::json::put_if(refresh, "prev_numbers_at_ms", r.prev_numbers_at_ms);
  refresh["interval_mins"] = r.interval_mins;
  core_model::json::put_if(refresh, "last_error", r.last_error);
  refresh["since_prev_sessions"] = r.since_prev_sessions;
  refresh["since_prev_memory_updates"] = r.since_prev_memory_updates;
  j["refresh"] = std::move(refresh);
  ordered_json ai;
  ai["auto"] = v.ai.auto_;
  core_model::json::put_if(ai, "provider", v.ai.provider);
  ai["daily_cap"] = v.ai.daily_cap;
  core_model::json::put_if(ai, "paused_reason", v.ai.paused_reason);
  j["ai"] = std::move(ai);
  j["presence"] = analytics::to_json(v.presence);
  // The member is present even without a contrast, then as null, unlike the optional members of
  // refresh and ai.
  j["featured_contrast"] = v.featured_contrast ? analytics::to_json(*v.featured_contrast) : ordered_json(nullptr);
  j["archived_cards_count"] = v.archived_cards_count;
  return j;
}

}  // namespace core_store::home::today

namespace core_store {

namespace ct = core_model::types;
namespace td = home::today;

namespace {

using Cards = std::vector<ct::PlaybookCard>;

// The noise funnel over every stored session, sub-agents included, counted
// in SQL; only the sessions the window analytics can use are read whole.
StoreResult<void> count_noise_funnel(Store& store, td::NoiseFunnel& nf) {
  // Grouping by flag, kind and "has turns" lets SQLite do the counting, so the loop sees one row
  // per combination and not one per session.
  QM_ASSIGN_OR_RETURN(auto st, store.connection().prepare(
                                   "SELECT is_subagent, session_kind, turn_count > 0, COUNT(*) "
                                   "FROM sessions GROUP BY 1, 2, 3"));
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    const auto n = static_cast<uint64_t>(std::max<int64_t>(st.column_int64(3), 0));
    // This view refers to memory of the current row and is good until the next step, so it must
    // not be kept across loop turns.
    const std::string_view kind = st.column_text(1);
    // The order of the tests matters: a sub-agent or automated group is counted here even if it
    // has no turns. What remains is noise when marked so or when it has no turns, so 7 interactive
    // sessions without turns add 7 to noise. Each group lands in one bucket, and the three buckets
    // therefore add up to the total.
    if (st.column_int64(0) != 0 || kind == "subagent" || kind == "automated") nf.automated_or_subagent += n;
    else if (kind == "noise" || st.column_int64(2) == 0) nf.noise_sessions += n;
    else nf.interactive_sessions += n;
    nf.total_sessions += n;
  }
  return {};
}

// Each agent's sessions as the overview counts them, so that every count of
// an agent's sessions the user sees agrees.
StoreResult<std::unordered_map<std::string, uint64_t>> count_sessions_by_agent(Store& store) {
  std::unordered_map<std::string, uint64_t> per_agent;
  QM_ASSIGN_OR_RETURN(const auto counts, db::sessions_per_agent(store));
  // Adding merges repeated entries of one agent. A negative count is raised to zero first, as the
  // cast to unsigned would turn it into a huge number.
  for (const auto& [agent, n] : counts) per_agent[agent] += static_cast<uint64_t>(std::max<int64_t>(n, 0));
  return per_agent;
}

// Recall harvest and the experience points of cards, settled offers and
// today's reviews.
StoreResult<void> harvest_recall(Store& store, const Cards& cards, int64_t now, td::WeeklyHarvest& h) {
  for (const auto& c : cards) h.proven_cards += c.status == ct::CardStatus::proven;
  QM_ASSIGN_OR_RETURN(auto stats, store.recall_stats_summary(now));
  h.hits_7d = stats.hits_7d;
  h.shadow_hits_7d = stats.shadow_hits_7d;
  h.active_hits_7d = stats.active_hits_7d;
  h.saved_7d = stats.saved_7d;
  h.false_triggers_7d = stats.false_triggers_7d;
  // Settled offers count over all time, unlike the seven-day figures above. They earn points when
  // the mode is on or manual_copy and the exposure was real.
  uint64_t no_rework = 0;
  {
    QM_ASSIGN_OR_RETURN(auto st, store.connection().prepare(
                                     "SELECT COUNT(*) FROM recall_outcomes WHERE outcome = 'no_rework' "
                                     "AND mode IN ('on', 'manual_copy') AND is_real_exposure = 1"));
    QM_ASSIGN_OR_RETURN(bool row, st.step());
    if (row) no_rework = static_cast<uint64_t>(std::max<int64_t>(st.column_int64(0), 0));
  }
  // Reviews are optional here: a failed prepare, bind or step leaves reviewed_today as it was and
  // the page still loads, whereas the query above returns its error. The range is the last 24
  // hours up to now, not the calendar day.
  if (auto st = store.connection().prepare(
          "SELECT COUNT(*) FROM scores WHERE source = 'local_human' AND created_at_ms >= ?1")) {
    if (st->bind(1, now - 86'400'000))
      if (auto row = st->step(); row && *row) h.reviewed_today = static_cast<uint64_t>(std::max<int64_t>(st->column_int64(0), 0));
  }
  // Five points per review up to 30, reached at six reviews: 4 reviews give 20, and 9 give 30.
  h.review_xp_today = std::min<uint64_t>(30, 5 * h.reviewed_today);
  // For example, 2 proven cards, 3 settled offers and 4 reviews make 100 + 60 + 20 = 180.
  h.outcome_xp = 50 * h.proven_cards + 20 * no_rework + h.review_xp_today;
  return {};
}

// Window analytics; with no session of the reach ended by the window's end,
// the latest older one dates the data.
StoreResult<analytics::WindowAnalytics> window_analytics(Store& store, const td::TodaySummary& out,
                                                         std::span<const ct::SessionRecord> sessions,
                                                         std::span<const home::taxonomy::RoleTaxonomyItem> taxonomy,
                                                         int64_t now) {
  QM_ASSIGN_OR_RETURN(auto wa, store.compute_window_analytics(out.window_days, sessions, taxonomy, now));
  // A data date equal to the window's end is taken as the sign that no loaded session supplied
  // one. The query then searches the whole table, since the sessions passed in stop at the reach
  // set by today_summary.
  if (wa.presence.notes.data_through_ms == wa.presence.end_ms) {
    QM_ASSIGN_OR_RETURN(auto st,
                        store.connection().prepare("SELECT MAX(ended_at_ms) FROM sessions WHERE ended_at_ms <= ?1"));
    QM_TRY(st.bind(1, wa.presence.end_ms));
    QM_ASSIGN_OR_RETURN(bool row, st.step());
    // MAX over no matching rows still yields one row, holding NULL. In that case, or with a time
    // below 1, the date stays at the window's end.
    if (row && !st.column_is_null(0) && st.column_int64(0) >= 1) wa.presence.notes.data_through_ms = st.column_int64(0);
  }
  return wa;
}

// Pending reviews: task groups that failed or recovered, else such folders of
// the window; four at most.
uint64_t pending_reviews(const td::TodaySummary& out, const std::vector<const ct::SessionRecord*>& win) {
  uint64_t pending = 0;
  // When there are task groups they alone decide, even if none failed and the answer is 0; the
  // folders below serve just when the list is empty. A group with both failed and recovered
  // sessions counts once.
  if (!out.ai_task_cards.empty()) {
    for (const auto& g : out.ai_task_cards)
      if ((g.recovered_count != 0 || g.failed_count != 0) && pending < 4) ++pending;
    return pending;
  }
  // A set, so several bad sessions in one folder count as one review: five failures spread over
  // two folders give 2. The loop stops at four folders because more would not change the result.
  std::unordered_set<std::string> folders;
  for (const auto* s : win) {
    if (folders.size() >= 4) break;
    const auto label = tasks::text::effective_verdict_label(*s);
    if (label == "failed" || label == "recovered") folders.insert(tasks::text::derive_task_folder(*s).folder_id);
  }
  return folders.size();
}

// Focus areas: the window's sessions by role, busiest first; six at most.
std::vector<td::FocusAreaItem> focus_areas(Store& store, const td::TodaySummary& out,
                                           const std::vector<const ct::SessionRecord*>& win,
                                           std::span<const home::taxonomy::RoleTaxonomyItem> taxonomy,
                                           const analytics::WindowAnalytics& wa) {
  td::RoleAggMap aggs;
  for (const auto* s : win) {
    // The first session of a role creates its tally here, and later ones add to it.
    auto& a = aggs[store.effective_role_id_for_session(*s, taxonomy)];
    ++a.session_count;
    a.last_ms = std::max(a.last_ms, s->ended_at_ms);
    if (std::find(a.agent_ids.begin(), a.agent_ids.end(), s->agent_id) == a.agent_ids.end())
      a.agent_ids.push_back(s->agent_id);
    const auto label = tasks::text::effective_verdict_label(*s);
    // A recovered session is a success here, although pending_reviews also lists it for review.
    // Labels other than these three change neither count, so judged_count can be smaller than
    // session_count.
    a.success_count += label == "smooth" || label == "recovered";
    a.fail_count += label == "failed";
    const auto folder = tasks::text::derive_task_folder(*s);
    // Sessions without a folder path or name do not count towards the top folders. The key is the
    // name, so two paths with the same folder name share one count.
    if (folder.folder_path && !folder.folder_name.empty()) ++a.folder_counts[folder.folder_name];
  }
  // Has to run before aggs is moved into focus_area_items. It covers all tallied roles, not just
  // the six kept, so the shares shown may add up to less than 100.
  const uint64_t total_weight = td::total_role_weight(aggs, wa.role_slots);
  const td::FocusContext ctx{wa.role_slots, wa.role_hours, total_weight, std::max<uint64_t>(win.size(), 1),
                             out.ai_task_cards};
  auto areas = td::focus_area_items(std::move(aggs), store, ctx);
  // Hours come first and session counts break ties. Cutting to six has to wait until after this
  // sort, or busy roles late in the alphabet could be lost.
  std::stable_sort(areas.begin(), areas.end(), [](const auto& a, const auto& b) {
    if (a.you_hours != b.you_hours) return a.you_hours > b.you_hours;
    return a.session_count > b.session_count;
  });
  if (areas.size() > 6) areas.resize(6);
  return areas;
}

// Learned memories and pending cards, with their evidence.
StoreResult<void> add_card_lists(Store& store, const Cards& cards, td::TodaySummary& out) {
  auto learned = td::learned_cards(cards);
  // Proven cards come before confirmed ones whatever their age; within each status the latest
  // update comes first.
  std::stable_sort(learned.begin(), learned.end(), [](const auto& a, const auto& b) {
    const bool ap = a.status == ct::CardStatus::proven, bp = b.status == ct::CardStatus::proven;
    if (ap != bp) return ap;
    return a.updated_at_ms > b.updated_at_ms;
  });
  // Evidence is fetched after the cut, so the two lists need at most eleven lookups. The id is
  // used before the card is moved into the result.
  for (auto& c : td::first_cards(std::move(learned), 6)) {
    QM_ASSIGN_OR_RETURN(auto ev, store.get_playbook_evidence(c.card_id));
    out.learned_memories.push_back({std::move(c), std::move(ev)});
  }
  for (auto& c : td::first_cards(td::candidate_cards(cards), 5)) {
    QM_ASSIGN_OR_RETURN(auto ev, store.get_playbook_evidence(c.card_id));
    out.pending_cards.push_back({std::move(c), std::move(ev)});
  }
  return {};
}

// A meta value; a failed read counts as none.
std::optional<std::string> meta_value(Store& store, std::string_view key) {
  auto v = store.get_meta(key);
  return v ? *v : std::nullopt;
}

// Refresh state.
void add_refresh_state(Store& store, const Cards& cards, const analytics::WindowAnalytics& wa, int64_t now,
                       td::RefreshState& r) {
  const auto at = td::parse_int(meta_value(store, "overview_refreshed_at_ms"));
  // A stored time that is missing, unreadable or below 1 gives way to the date of the data, which
  // window_analytics may already have corrected.
  r.numbers_at_ms = at && *at >= 1 ? *at : wa.presence.notes.data_through_ms;
  if (const auto prev = td::parse_int(meta_value(store, "overview_prev_refreshed_at_ms")); prev && *prev > 0)
    r.prev_numbers_at_ms = prev;
  if (auto e = store.last_numbers_refresh_error()) r.last_error = *e;
  // Without a valid earlier refresh the comparison starts 30 minutes before now. Both since_prev
  // counts use this point and include it.
  const int64_t ref = r.prev_numbers_at_ms ? *r.prev_numbers_at_ms : now - 1'800'000;
  r.since_prev_sessions = td::count_active_since(wa.session_stats, ref);
  for (const auto& c : cards) r.since_prev_memory_updates += c.updated_at_ms >= ref;
}

// AI overview settings.
void add_ai_settings(Store& store, td::AiOverviewSettings& ai) {
  const auto auto_v = meta_value(store, "overview_ai_auto");
  // Only "1" or "true" in any letter case turns this on; a missing value or a word such as "yes"
  // leaves it off.
  ai.auto_ = auto_v && (*auto_v == "1" || core_model::unicode::ascii_lower(*auto_v) == "true");
  // Empty text is treated like a missing value, so the member stays out of the JSON.
  if (auto p = meta_value(store, "overview_ai_provider"); p && !p->empty()) ai.provider = p;
  // A missing or unreadable number leaves the cap at the value it already had.
  if (auto cap = td::parse_int(meta_value(store, "overview_ai_daily_cap"))) ai.daily_cap = *cap;
  if (auto p = meta_value(store, "overview_ai_paused_reason"); p && !p->empty()) ai.paused_reason = p;
}

}  // namespace

// Gathers the whole page in one pass. Most reads end the call with their error, but the review
// count, the archived count, the refresh state and the AI settings tolerate failure and keep their
// earlier values.
StoreResult<td::TodaySummary> Store::today_summary(int64_t window_days, std::optional<int64_t> now_ms) {
  td::TodaySummary out;
  // Read once and handed to the steps that need a time, so their ranges share one end point.
  const int64_t now = now_ms ? *now_ms : ct::now_ms();
  out.window_days = window_days < 1 ? 30 : window_days;

  QM_TRY(count_noise_funnel(*this, out.noise_funnel));
  QM_ASSIGN_OR_RETURN(const auto per_agent, count_sessions_by_agent(*this));
  // The analytics reach back at most the window, a week and four weeks more;
  // two spare days cover any zone change.
  const int64_t reach = now - (out.window_days + 7 + 28 + 2) * 86'400'000;
  QM_ASSIGN_OR_RETURN(auto sessions, list_all_sessions(reach, true));

  // One list serves the harvest, the card lists and the count of memory updates, so they describe
  // the same cards.
  QM_ASSIGN_OR_RETURN(auto cards, list_playbooks({"local"}, std::nullopt, 200));
  QM_TRY(harvest_recall(*this, cards, now, out.weekly_harvest));

  out.detected_agents = td::detected_agent_items(per_agent);
  std::stable_sort(out.detected_agents.begin(), out.detected_agents.end(),
                   [](const auto& a, const auto& b) { return a.sessions > b.sessions; });

  QM_ASSIGN_OR_RETURN(auto taxonomy, list_role_taxonomy());
  QM_ASSIGN_OR_RETURN(auto wa, window_analytics(*this, out, sessions, taxonomy, now));
  // These are copied, not moved, because focus_areas and add_refresh_state still read wa further
  // down.
  out.presence = wa.presence;
  out.baseline_checkup = wa.baseline;
  out.folder_traces_detailed = wa.folder_traces;
  out.auto_only_folders = wa.auto_only_folders;
  out.featured_contrast = wa.featured_contrast;

  if (auto archived = list_playbooks({"local"}, ct::CardStatus::archived, 200)) out.archived_cards_count = archived->size();

  // Must come before pending_reviews and focus_areas, which both read the groups from out.
  QM_ASSIGN_OR_RETURN(out.ai_task_cards, list_ai_task_groups_windowed(std::nullopt, out.window_days, 12));
  if (out.ai_task_cards.size() > 12) out.ai_task_cards.resize(12);

  // The pointers refer to sessions above, which must stay unchanged until the focus areas are
  // built.
  const auto win = td::window_sessions(sessions, wa.window_sessions);
  out.pending_review_count = pending_reviews(out, win);
  out.focus_areas = focus_areas(*this, out, win, taxonomy, wa);
  QM_TRY(add_card_lists(*this, cards, out));
  add_refresh_state(*this, cards, wa, now, out.refresh);
  add_ai_settings(*this, out.ai);
  return out;
}

}  // namespace core_store
