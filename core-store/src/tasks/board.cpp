/*
 * Builds the task board: each card with its active days, minutes, verdicts, review and lessons,
 * plus totals for the week. `Store::task_board` gathers cards, sessions, activity, settings,
 * reviews and lessons into one input value, `assemble_task_board` joins them by session key and
 * card id, and the `to_json` overloads write the result out. Time is measured by collecting slot
 * numbers in sets and counting ten minutes for each distinct slot, so overlapping sessions are not
 * counted twice. The card loop must finish before the totals, because it records which sessions a
 * card covers.
 */
#include "core_store/tasks/board.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core_model/json.hpp"
#include "core_model/redact.hpp"
#include "core_model/saturating.hpp"
#include "core_model/try.hpp"
#include "core_store/analytics/helpers.hpp"
#include "core_store/analytics/window.hpp"
#include "core_store/db/playbooks.hpp"
#include "core_store/db/sessions.hpp"
#include "core_store/home/taxonomy.hpp"
#include "core_store/tasks/session_facts.hpp"
#include "core_store/tasks/text.hpp"
#include "core_store/tasks/verdicts.hpp"
#include "core_store/tasks/window_stats.hpp"
#include "db/json_list.hpp"
#include "tasks/local_day.hpp"

namespace core_store::tasks {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t kGoalChars = 80;
constexpr std::size_t kLastJudged = 2;

// The zero padding makes string order equal to date order, which the comparisons with `week_start`
// depend on.
std::string ymd(const analytics::CalendarDay& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

}  // namespace

// The JSON type keeps insertion order, so in these writers the order of the entries is the order
// of the keys in the output.
Json to_json(const BoardLesson& v) {
  return {{"card_id", v.card_id}, {"title", v.title}, {"do_this", v.do_this}, {"avoid", v.avoid}, {"status", v.status}};
}

Json to_json(const BoardReview& v) {
  Json cards = Json::array();
  for (const auto& c : v.cards) cards.push_back(to_json(c));
  Json j;
  j["updated_at_ms"] = v.updated_at_ms;
  j["provider"] = v.provider;
  j["takeaways"] = v.takeaways;
  j["prompt_upgrade"] = v.prompt_upgrade;
  j["cards"] = std::move(cards);
  return j;
}

Json to_json(const BoardDaySession& v) {
  return {{"session_id", v.session_id}, {"agent_id", v.agent_id}, {"goal", v.goal},         {"msgs", v.msgs},
          {"corr", v.corr},             {"intr", v.intr},         {"last_line", v.last_line}};
}

Json to_json(const BoardDay& v) {
  Json sessions = Json::array();
  for (const auto& s : v.sessions) sessions.push_back(to_json(s));
  Json j;
  j["date"] = v.date;
  j["msgs"] = v.msgs;
  // `msgs` already contains the queued messages; adding the two would count them twice.
  j["queued"] = v.queued;
  j["corr"] = v.corr;
  j["intr"] = v.intr;
  j["you_min"] = v.you_min;
  j["sessions"] = std::move(sessions);
  return j;
}

Json to_json(const BoardTask& v) {
  Json agents = Json::array(), days = Json::array(), lessons = Json::array();
  // Written as `[agent, count]` pairs in an array, not as an object, so the sorting by count is
  // explicit in the output.
  for (const auto& [agent, n] : v.agents) agents.push_back(Json::array({agent, n}));
  for (const auto& d : v.days) days.push_back(to_json(d));
  for (const auto& l : v.lessons) lessons.push_back(to_json(l));
  Json j;
  j["task_id"] = v.task_id;
  j["title"] = v.title;
  j["summary"] = v.summary;
  j["latest_deliverable"] = v.latest_deliverable;
  j["ai_status"] = v.ai_status;
  j["provider"] = v.provider;
  j["folders"] = v.folders;
  j["agents"] = std::move(agents);
  j["settings"] = to_json(v.settings);
  j["you_week_min"] = v.you_week_min;
  // An unknown idle time is written as null and the key stays; `review` below works the same way.
  j["idle_days"] = v.idle_days ? Json(*v.idle_days) : Json();
  j["last_judged"] = v.last_judged;
  j["days"] = std::move(days);
  j["review"] = v.review ? to_json(*v.review) : Json();
  j["lessons"] = std::move(lessons);
  return j;
}

Json to_json(const TaskBoard& v) {
  Json tasks = Json::array();
  for (const auto& t : v.tasks) tasks.push_back(to_json(t));
  Json j;
  j["now_ms"] = v.now_ms;
  j["today"] = v.today;
  j["days"] = v.days;
  j["organized_at_ms"] = v.organized_at_ms;
  j["organized_by"] = v.organized_by;
  j["you_week_min"] = v.you_week_min;
  j["loose_sessions"] = v.loose_sessions;
  j["loose_week_min"] = v.loose_week_min;
  j["tasks"] = std::move(tasks);
  return j;
}

// Loads the sessions named by the cards that are not already in `known`, leaving out subagents.
// The records are only partly filled, so a new reader of another session field must also extend
// the query and the copying loop. The known sessions are not part of the result.
StoreResult<std::vector<core_model::types::SessionRecord>> load_card_sessions(
    Store& store, std::span<const AiTaskCardRecord> cards, std::optional<int64_t> ended_before,
    std::span<const core_model::types::SessionRecord> known) {
  // Holds views into the strings of `known` and `cards`, so both must stay unchanged while the set
  // is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(known.size());
  for (const auto& s : known) seen.insert(s.session_id);
  // Counts the distinct known keys, so that `seen.size() - skipped` later equals the number of
  // keys asked for.
  const std::size_t skipped = seen.size();
  std::vector<std::string> keys;
  for (const auto& c : cards) {
    for (const auto& id : c.session_ids) {
      // One set filters out both known sessions and ids repeated within or between cards, since
      // the insert succeeds only the first time.
      if (seen.insert(id).second) keys.push_back(id);
    }
  }
  // The keys travel as one JSON array bound to a single parameter, so their number does not run
  // into SQLite's limit on bound variables.
  QM_ASSIGN_OR_RETURN(const auto text, db::json_text_list(keys));
  // Only the fields the board reads of a card session, all from one index.
  QM_ASSIGN_OR_RETURN(auto st, store.connection().prepare(
                                   "SELECT session_id, agent_id, ended_at_ms, session_kind, turn_count, queued_count, "
                                   "verdict_label FROM sessions WHERE is_subagent = 0 AND ended_at_ms < ?2 "
                                   "AND session_id IN (SELECT value FROM json_each(?1))"));
  // The bound is exclusive: a session that ended exactly at `ended_before` is not returned.
  // Without a bound the largest integer stands in for it.
  QM_TRY(st.bind_all(text, ended_before.value_or(INT64_MAX)));
  // A column that is not text reads as empty. The views are copied at once with `assign`, because
  // SQLite may release column text at the next step.
  auto text_at = [&](int col) { return st.column_type(col) == SQLITE_TEXT ? st.column_text(col) : std::string_view(); };
  std::vector<core_model::types::SessionRecord> out;
  // Room for the known ones too: callers join them to the list.
  out.reserve(seen.size() - skipped + known.size());
  for (;;) {
    QM_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    auto& s = out.emplace_back();
    s.session_id.assign(text_at(0));
    s.agent_id.assign(text_at(1));
    s.ended_at_ms = st.column_int64(2);
    s.session_kind.assign(text_at(3));
    s.turn_count = st.column_int64(4);
    s.queued_count = st.column_int64(5);
    s.verdict_label.assign(text_at(6));
  }
  return out;
}

namespace {

using SessionPtrs = std::vector<const core_model::types::SessionRecord*>;
using SessionsByKey = std::unordered_map<std::string_view, const core_model::types::SessionRecord*>;

// A card's sessions, each once, that the board counts; each is marked as
// covered by a card. A key has one record, so the records tell repeats
// apart; a short list is searched, a long one hashed.
SessionPtrs card_sessions(const AiTaskCardRecord& card, const SessionsByKey& by_key,
                          std::unordered_set<std::string_view>& covered) {
  SessionPtrs kept;
  std::unordered_set<const core_model::types::SessionRecord*> seen;
  const bool hashed = card.session_ids.size() > 32;
  for (const auto& id : card.session_ids) {
    auto it = by_key.find(id);
    // An id without a loaded record, or a session the board does not count, is dropped before it
    // is marked as covered. If such a session has messages in the window, it therefore shows up
    // among the loose ones.
    if (it == by_key.end() || !text::is_counted_session(*it->second)) continue;
    const bool repeat = hashed ? !seen.insert(it->second).second
                               : std::find(kept.begin(), kept.end(), it->second) != kept.end();
    if (repeat) continue;
    kept.push_back(it->second);
    // The view is taken from the session record, so `covered` stays valid only as long as the
    // input sessions do.
    covered.insert(it->second->session_id);
  }
  return kept;
}

// The task's active days, oldest first, each with its sessions busiest
// first; the slots of the last week go to `week_slots`.
StoreResult<void> add_task_days(const SessionPtrs& kept, const TaskBoardInputs& in, const std::string& week_start,
                                const SummaryLookup& last_summary, BoardTask& task,
                                std::unordered_set<int64_t>& week_slots) {
  // Collects the slots beside the day itself; their number becomes the day's minutes once all
  // sessions have been added.
  struct DayAcc {
    BoardDay day;
    std::unordered_set<int64_t> slots;
  };
  // The map sorts by date string, which is what yields the days oldest first.
  std::map<std::string, DayAcc> days;
  for (const auto* s : kept) {
    auto act = in.activity.find(s->session_id);
    if (act == in.activity.end()) continue;
    std::vector<const std::pair<const std::string, BoardDayActivity>*> active;
    for (const auto& entry : act->second.days) {
      // A day without typed or queued messages is not active, and its slots and counters are left
      // out of the task as well.
      if (entry.second.typed + entry.second.queued >= 1) active.push_back(&entry);
    }
    if (active.empty()) continue;
    // Asked for only when the session has an active day. A failing lookup ends the whole assembly
    // with its error.
    QM_ASSIGN_OR_RETURN(auto summary, last_summary(s->session_id));
    const std::string goal = text::clean_display_text(s->clean_goal, kGoalChars);
    for (std::size_t i = 0; i < active.size(); ++i) {
      const auto& [date, d] = *active[i];
      auto& acc = days[date];
      acc.day.date = date;
      acc.day.msgs += d.typed + d.queued;
      acc.day.queued += d.queued;
      acc.day.corr += d.corr;
      acc.day.intr += d.intr;
      // Sessions active in the same slot share it: slots {1, 2} and {2, 3} make three slots, or 30
      // minutes, not 40.
      acc.slots.insert(d.slots.begin(), d.slots.end());
      // The week set joins several days, so it adds up correctly only when slot numbers differ
      // from day to day.
      if (date >= week_start) week_slots.insert(d.slots.begin(), d.slots.end());
      // The summary goes only to the session's last active day, in the order of its `days`;
      // earlier days get an empty line.
      const bool last = i + 1 == active.size();
      acc.day.sessions.push_back({s->session_id, s->agent_id, goal, d.typed + d.queued, d.corr, d.intr,
                                  last && summary ? *summary : std::string()});
    }
  }
  for (auto& [date, acc] : days) {
    acc.day.you_min = 10 * static_cast<int64_t>(acc.slots.size());
    // The stable sort leaves sessions with equal message counts in the order of the card.
    std::stable_sort(acc.day.sessions.begin(), acc.day.sessions.end(),
                     [](const BoardDaySession& a, const BoardDaySession& b) { return a.msgs > b.msgs; });
    task.days.push_back(std::move(acc.day));
  }
  return {};
}

// Days since the task's last active day, else since its newest session ended.
void set_idle_days(const SessionPtrs& kept, const analytics::CalendarDay& today, BoardTask& task) {
  // Needs the days filled in oldest first, so `add_task_days` has to run before this. With neither
  // active days nor counted sessions, `idle_days` stays empty and is written as null.
  if (!task.days.empty()) {
    task.idle_days = text::days_since_ymd(task.days.back().date, today);
  } else if (!kept.empty()) {
    // The list is not sorted by time, so the newest end has to be searched for.
    int64_t newest = kept.front()->ended_at_ms;
    for (const auto* s : kept) newest = std::max(newest, s->ended_at_ms);
    task.idle_days = text::days_since_ymd(analytics::format_local_ymd(newest), today);
  }
}

// The verdicts of the latest judged sessions, and the agents by session count.
void add_verdicts_and_agents(const SessionPtrs& kept, BoardTask& task) {
  SessionPtrs judged;
  for (const auto* s : kept) {
    // Sessions without a verdict are skipped and do not use up one of the few places in
    // `last_judged`.
    if (text::effective_verdict_label(*s) != "unknown") judged.push_back(s);
  }
  std::stable_sort(judged.begin(), judged.end(),
                   [](const auto* a, const auto* b) { return a->ended_at_ms > b->ended_at_ms; });
  for (std::size_t i = 0; i < judged.size() && i < kLastJudged; ++i) {
    // Newest first, and fewer entries when fewer sessions were judged.
    task.last_judged.emplace_back(text::effective_verdict_label(*judged[i]));
  }

  for (const auto* s : kept) {
    auto it = std::find_if(task.agents.begin(), task.agents.end(),
                           [&](const auto& p) { return p.first == s->agent_id; });
    if (it == task.agents.end()) task.agents.emplace_back(s->agent_id, 1);
    else ++it->second;
  }
  // Agents were added in the order they first appear, and the stable sort keeps that order on
  // ties: sessions of a, b, b and c give b 2, a 1, c 1.
  std::stable_sort(task.agents.begin(), task.agents.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
}

// The card's settings (taken out of `settings`), review (taken out of
// `reviews`) and the lessons of its sessions.
void attach_settings_and_lessons(const AiTaskCardRecord& card, std::unordered_map<std::string, TaskSettings>& settings,
                                 TaskBoardInputs& in, BoardTask& task) {
  // The settings are moved out, so a second card with the same id would find none and get the
  // defaults.
  if (auto it = settings.find(card.card_id); it != settings.end()) {
    task.settings = std::move(it->second);
    settings.erase(it);
  } else {
    // Without stored settings the defaults apply, but they still have to name their task.
    task.settings.task_id = card.card_id;
  }
  if (auto it = in.reviews.find(card.card_id); it != in.reviews.end()) {
    task.review = std::move(it->second);
    in.reviews.erase(it);
  }
  // Matching uses the ids listed on the card, including those of sessions the board does not
  // count. A lesson is added once per card however many sessions match, and may appear under
  // several cards.
  for (const auto& l : in.lessons) {
    const bool hit = std::any_of(card.session_ids.begin(), card.session_ids.end(),
                                 [&](const std::string& id) { return l.sessions.count(id) > 0; });
    if (hit) task.lessons.push_back(l.lesson);
  }
}

// The board's week totals, loose sessions and organising stamp.
void add_board_totals(const TaskBoardInputs& in, const std::unordered_set<std::string_view>& covered,
                      const std::string& week_start, TaskBoard& board) {
  std::unordered_set<int64_t> week, loose;
  for (const auto& [key, act] : in.activity) {
    // Loose means at least one message in the window and no card covering the session, so the card
    // loop must have filled `covered` by now.
    const bool is_loose = act.msgs >= 1 && !covered.count(key);
    // Counts loose sessions over the whole activity window, whereas the loose minutes below come
    // from the last week only.
    if (is_loose) ++board.loose_sessions;
    for (const auto& [date, d] : act.days) {
      if (date < week_start) continue;
      // Holds the slots of covered and loose sessions together, so the total can be less than the
      // sum of its parts: a task with slots {1, 2} and a loose session with {2, 3} give 30
      // minutes, not 40.
      week.insert(d.slots.begin(), d.slots.end());
      if (is_loose) loose.insert(d.slots.begin(), d.slots.end());
    }
  }
  board.you_week_min = 10 * static_cast<int64_t>(week.size());
  board.loose_week_min = 10 * static_cast<int64_t>(loose.size());
  for (const auto& c : in.cards) board.organized_at_ms = std::max(board.organized_at_ms, c.updated_at_ms);
  if (!in.cards.empty()) board.organized_by = in.cards.front().provider;
}

}  // namespace

// Takes the inputs by value because settings and reviews are moved out of them along the way. The
// session list must not change during the assembly, since `by_key` and `covered` point into it.
StoreResult<TaskBoard> assemble_task_board(TaskBoardInputs in, const SummaryLookup& last_summary) {
  TaskBoard board;
  board.now_ms = in.now_ms;
  const auto today = detail::local_day_of(in.now_ms);
  board.today = ymd(today);
  // Six days back plus today makes a week of seven days: for 2024-05-10 it starts on 2024-05-04.
  const std::string week_start = ymd(detail::add_days(today, -6));

  SessionsByKey by_key;
  by_key.reserve(in.sessions.size());
  // If a key occurs twice, the first record is kept.
  for (const auto& s : in.sessions) by_key.try_emplace(s.session_id, &s);
  std::unordered_map<std::string, TaskSettings> settings;
  // If a task id occurs twice, the later settings win.
  for (auto& s : in.settings) settings.insert_or_assign(s.task_id, std::move(s));

  std::unordered_set<std::string_view> covered;
  for (const auto& card : in.cards) {
    BoardTask task;
    const SessionPtrs kept = card_sessions(card, by_key, covered);
    std::unordered_set<int64_t> week_slots;
    // Fills `task.days`, which `set_idle_days` reads next, so these two calls must keep their
    // order.
    QM_TRY(add_task_days(kept, in, week_start, last_summary, task, week_slots));
    set_idle_days(kept, today, task);
    add_verdicts_and_agents(kept, task);
    attach_settings_and_lessons(card, settings, in, task);
    task.you_week_min = 10 * static_cast<int64_t>(week_slots.size());
    task.task_id = card.card_id;
    task.title = card.title;
    task.summary = card.summary;
    task.latest_deliverable = card.latest_deliverable;
    task.ai_status = card.status;
    task.provider = card.provider;
    task.folders = card.source_folders;
    board.tasks.push_back(std::move(task));
  }
  add_board_totals(in, covered, week_start, board);
  return board;
}

}  // namespace core_store::tasks

namespace core_store {

namespace {

constexpr int64_t kBoardDays = 14;
// The window analytics look back at most five weeks (this week and the four
// before it); six weeks of sessions give them everything they read.
constexpr int64_t kBoardSessionLookbackMs = 42 * 86'400'000LL;

}  // namespace

// Reads the clock once and uses that moment for the session cutoff, the analytics window and
// today's date, so the parts of the board agree with each other.
StoreResult<tasks::TaskBoard> Store::task_board() {
  tasks::TaskBoardInputs in;
  in.now_ms = core_model::types::now_ms();
  QM_ASSIGN_OR_RETURN(in.cards, list_ai_task_card_records());
  // Older sessions matter only where a card names them: those come by key,
  // with the fields the board reads.
  const int64_t since = in.now_ms - kBoardSessionLookbackMs;
  QM_ASSIGN_OR_RETURN(in.sessions, list_all_sessions(since, false));
  QM_ASSIGN_OR_RETURN(const auto taxonomy, list_role_taxonomy());
  // Has to come before the lists are joined: it reads the recent sessions from `in.sessions`,
  // whose records are moved out below.
  QM_ASSIGN_OR_RETURN(auto window, compute_window_analytics(kBoardDays, in.sessions, taxonomy, in.now_ms));
  // The window's sessions join the (usually more) older ones: the two sets
  // share no key, so their order does not matter.
  QM_ASSIGN_OR_RETURN(auto older, tasks::load_card_sessions(*this, in.cards, since, in.sessions));
  older.reserve(older.size() + in.sessions.size());
  older.insert(older.end(), std::make_move_iterator(in.sessions.begin()), std::make_move_iterator(in.sessions.end()));
  in.sessions = std::move(older);
  in.activity.reserve(window.session_stats.size());
  for (auto& [key, stats] : window.session_stats) {
    tasks::BoardSessionActivity act;
    // The sum stops at the limit of the integer type and does not overflow.
    act.msgs = core_model::sat_add(stats.typed, stats.queued);
    for (auto& [date, d] : stats.days) {
      act.days.emplace(date, tasks::BoardDayActivity{d.typed, d.queued, d.corr, d.intr,
                                                     std::vector<int64_t>(d.slots.begin(), d.slots.end())});
    }
    in.activity.emplace(key, std::move(act));
  }
  QM_ASSIGN_OR_RETURN(in.settings, list_task_settings());
  QM_ASSIGN_OR_RETURN(in.reviews, board_reviews(in.cards));
  QM_ASSIGN_OR_RETURN(in.lessons, board_lessons());
  // The last summaries the board shows (card sessions active on some day of
  // the board) in one read; the lookup falls back to one session at a time.
  std::vector<std::string> shown;
  {
    // Keeps a session that several cards name from being asked for twice.
    std::unordered_set<std::string_view> seen;
    for (const auto& card : in.cards) {
      for (const auto& id : card.session_ids) {
        auto act = in.activity.find(id);
        if (act == in.activity.end() || !seen.insert(id).second) continue;
        // This is the same test that `add_task_days` uses for an active day. If the two drift
        // apart, the board stays right but missing summaries are read one by one.
        const bool active = std::any_of(act->second.days.begin(), act->second.days.end(),
                                        [](const auto& d) { return d.second.typed + d.second.queued >= 1; });
        if (active) shown.push_back(id);
      }
    }
  }
  QM_ASSIGN_OR_RETURN(auto summaries, tasks::last_clean_summaries_of(*this, shown));
  std::unordered_map<std::string_view, std::optional<std::string>> summary_of;
  // `summaries[i]` belongs to `shown[i]`. The keys are views into `shown`, which must therefore
  // stay unchanged until the assembly returns.
  for (std::size_t i = 0; i < shown.size(); ++i) summary_of.emplace(shown[i], std::move(summaries[i]));
  return tasks::assemble_task_board(
      std::move(in), [&](std::string_view id) -> StoreResult<std::optional<std::string>> {
        // An entry holding an empty optional is also an answer: the session has no summary, and no
        // second read is made.
        if (auto it = summary_of.find(id); it != summary_of.end()) return it->second;
        return last_clean_assistant_summary(id);
      });
}

// Returns the confirmed and proven local playbooks, most recently updated first, each with the set
// of sessions that back it. The join leaves out playbooks without evidence.
StoreResult<std::vector<tasks::BoardLessonEntry>> Store::board_lessons() {
  QM_ASSIGN_OR_RETURN(auto st, conn_.prepare("SELECT p.card_id, p.title, p.do_this, p.avoid, p.status, e.session_id "
                                             "FROM playbooks p JOIN playbook_evidence e ON e.card_id = p.card_id "
                                             "WHERE p.collection_id = 'local' AND p.status IN ('confirmed', 'proven') "
                                             "ORDER BY p.updated_at_ms DESC, p.card_id"));
  std::vector<tasks::BoardLessonEntry> out;
  auto text = [&](int col) { return std::string(st.column_type(col) == SQLITE_TEXT ? st.column_text(col) : ""); };
  for (;;) {
    QM_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    std::string card_id = text(0);
    // The query gives one row per evidence session, and a changed card id starts a new entry. This
    // needs the rows of a card side by side, which the `card_id` tie-break ensures when two cards
    // have the same update time.
    if (out.empty() || out.back().lesson.card_id != card_id) {
      out.push_back({{std::move(card_id), text(1), text(2), text(3), text(4)}, {}});
    }
    out.back().sessions.insert(text(5));
  }
  return out;
}

// Sets `saved` on each candidate card to the status of the stored playbook with the same scope and
// content, or to an empty string if there is none.
StoreResult<void> Store::refresh_review_card_statuses(tasks::EvidenceTaskReview& review) {
  namespace redact = core_model::redact;
  // Either form of the content hash may match, the scoped or the plain one. The comparison in the
  // ordering yields 0 or 1, so a row that is not archived beats an archived one, and among equals
  // the newest wins.
  QM_ASSIGN_OR_RETURN(auto st, conn_.prepare("SELECT status FROM playbooks WHERE collection_id = 'local' "
                                             "AND scope_key = ?1 AND content_hash IN (?2, ?3) "
                                             "AND status NOT IN ('withdrawn', 'suspended') "
                                             "ORDER BY (status = 'archived') ASC, updated_at_ms DESC LIMIT 1"));
  for (auto& card : review.candidate_cards) {
    // Both hashes are taken over the redacted texts, not over the texts as the review holds them.
    core_model::types::PlaybookBody body{
        redact::redact_text(card.title).redacted, redact::redact_text(card.when_to_use).redacted,
        redact::redact_text(card.do_this).redacted, redact::redact_text(card.avoid).redacted,
        redact::redact_text(card.dont_use_when).redacted};
    const std::string scope = db::normalize_playbook_scope_key(card.workstream.value_or(""), std::nullopt);
    // SQLite does not accept new bindings on a statement that has been stepped and not reset, so
    // this must come before each bind.
    st.reset();
    QM_TRY(st.bind_all(scope, db::scoped_playbook_content_hash(body, scope), body.content_hash()));
    QM_ASSIGN_OR_RETURN(const bool row, st.step());
    card.saved = row ? std::string(st.column_text(0)) : std::string();
  }
  return {};
}

// Finds at most one cached review per card: first by task id, then by shared sessions for reviews
// whose id no longer belongs to a card. Cards without a match are missing from the result.
StoreResult<std::unordered_map<std::string, tasks::BoardReview>> Store::board_reviews(
    std::span<const tasks::AiTaskCardRecord> cards) {
  std::unordered_set<std::string_view> current;
  for (const auto& c : cards) current.insert(c.card_id);
  std::unordered_map<std::string, tasks::EvidenceTaskReview> attached;
  std::vector<tasks::EvidenceTaskReview> orphans;
  {
    QM_ASSIGN_OR_RETURN(auto st, conn_.prepare("SELECT task_id, review_json, updated_at_ms FROM task_review_cache "
                                               "ORDER BY updated_at_ms DESC"));
    for (;;) {
      QM_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      auto review = tasks::evidence_task_review_from_json(st.column_text(1));
      if (!review) continue;  // an unreadable cached review is not shown
      review->updated_at_ms = st.column_int64(2);
      std::string task_id(st.column_text(0));
      // Rows arrive newest first and `try_emplace` keeps what is there, so the newest review would
      // win if a task id occurred twice.
      if (current.count(task_id)) attached.try_emplace(std::move(task_id), std::move(*review));
      else orphans.push_back(std::move(*review));
    }
  }
  // A review cached under an older task id goes to the card that holds most
  // of its sessions (the later card on a tie), unless that card has one.
  for (auto& orphan : orphans) {
    // The views point into the orphan itself, so the counting has to be finished before the orphan
    // is moved.
    std::unordered_set<std::string_view> keys;
    for (const auto* points : {&orphan.good_points, &orphan.bad_points}) {
      for (const auto& p : *points) {
        for (const auto& r : p.refs) keys.insert(r.session_id);
      }
    }
    for (const auto& c : orphan.candidate_cards) {
      for (const auto& r : c.evidence) keys.insert(r.session_id);
    }
    std::size_t best_count = 0;
    const tasks::AiTaskCardRecord* best = nullptr;
    for (const auto& card : cards) {
      std::size_t n = 0;
      for (const auto& id : card.session_ids) n += keys.count(id);
      if (!best || n >= best_count) {
        best_count = n;
        best = &card;
      }
    }
    // A review that shares no session with a card is dropped. Orphans are still in newest-first
    // order, so the newest gets the card; an older one with the same best card is dropped too and
    // does not try its second choice.
    if (!best || best_count == 0 || attached.count(best->card_id)) continue;
    attached.emplace(best->card_id, std::move(orphan));
  }
  std::unordered_map<std::string, tasks::BoardReview> out;
  for (auto& [card_id, review] : attached) {
    // Must run before the candidate cards are moved out, because it writes `saved` into them.
    QM_TRY(refresh_review_card_statuses(review));
    out.emplace(card_id, tasks::BoardReview{review.updated_at_ms, review.provider, std::move(review.human_takeaways),
                                            std::move(review.human_prompt_upgrade),
                                            std::move(review.candidate_cards)});
  }
  return out;
}

}  // namespace core_store
