// The task board: day rows and presence minutes from the window analytics,
// lessons, cached reviews attached to cards and their saved statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>

#include "core_store/analytics/helpers.hpp"
#include "core_store/analytics/window.hpp"
#include "core_store/tasks/board.hpp"
#include "core_model/testing/scoped_tz.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

namespace tk = core_store::tasks;

using core_model::testing::ScopedTz;

// Provider and title are derived from the id, so a check can tell which card a board value was
// taken from.
tk::AiTaskCardRecord card(const std::string& id, std::vector<std::string> sessions, int64_t updated = 5) {
  tk::AiTaskCardRecord c;
  c.card_id = id;
  c.title = "title " + id;
  c.provider = "prov-" + id;
  c.session_ids = std::move(sessions);
  c.updated_at_ms = updated;
  return c;
}

ct::SessionRecord counted(const std::string& id, const std::string& agent, int64_t ended, std::string label) {
  auto s = session(id);
  s.agent_id = agent;
  s.ended_at_ms = ended;
  s.verdict_label = std::move(label);
  return s;
}

// The arguments are not in the order of the struct's fields: corrections come last here but third
// there, before a field fixed at 0 and the slots.
tk::BoardDayActivity day(int64_t typed, int64_t queued, std::vector<int64_t> slots, int64_t corr = 0) {
  return {typed, queued, corr, 0, std::move(slots)};
}

// 2026-04-01 00:30 in Berlin, two days after the clocks went forward: six
// whole days back is 2026-03-26 by the calendar but 03-25 23:30 by 144 hours.
constexpr int64_t kNow = 1774996200000;

// Runs one board by hand-made inputs, so that calendar days, shared ten-minute slots and the
// choice of sessions can be checked against exact numbers.
TEST(TaskBoard, DaysMinutesAndTotalsAcrossDaylightSavingChange) {
  ScopedTz tz("Europe/Berlin");
  tk::TaskBoardInputs in;
  in.now_ms = kNow;
  // Card a names s1 twice and an id without a session. Card b holds just sessions that are left
  // out, and card c one without recent activity.
  in.cards = {card("ai-card:a", {"s1", "s2", "s1", "s3", "ghost"}, 7), card("ai-card:b", {"quiet", "sub"}, 9),
              card("ai-card:c", {"early"})};
  // A session with no turns and a subagent session both have a smooth verdict and end now, so if
  // either were kept it would show in card b's agents and idle days.
  auto quiet = counted("quiet", "codex", kNow, "smooth");
  quiet.turn_count = 0;
  auto sub = counted("sub", "codex", kNow, "smooth");
  sub.is_subagent = true;
  in.sessions = {counted("s1", "codex", kNow - 1000, "smooth"), counted("s2", "claude-code", kNow - 2000, "failed"),
                 counted("s3", "claude-code", kNow - 500, "unknown"),
                 counted("early", "codex", 1774008000000, "unknown"),  // 2026-03-20
                 quiet, sub, counted("loose", "codex", kNow, "unknown")};
  // 03-30 has a slot but no message. It gets no day row and adds no minutes to the card, yet its
  // slot 8 still counts in the board's own weekly total.
  in.activity["s1"] = {4, {{"2026-03-25", day(1, 0, {3})}, {"2026-03-26", day(1, 1, {1, 2})},
                           {"2026-03-30", day(0, 0, {8})}, {"2026-03-31", day(1, 0, {2, 4}, 1)}}};
  in.activity["s2"] = {3, {{"2026-03-31", day(2, 1, {4, 5})}}};
  in.activity["loose"] = {1, {{"2026-03-30", day(1, 0, {7})}, {"2026-03-20", day(1, 0, {99})}}};
  // Activity without a message: slot 50 adds to the board's minutes, but the session must not be
  // counted as a loose one.
  in.activity["idle"] = {0, {{"2026-03-31", day(0, 0, {50})}}};
  in.settings = {{"ai-card:a", "halfway", "", "main", "", 42}};
  // The evidence points at the session that card b names but the board leaves out, to show which
  // of the two lists lessons are matched against.
  tk::BoardLessonEntry lesson{{"pb-1", "t", "d", "a", "confirmed"}, {"quiet"}};
  in.lessons = {lesson};

  std::vector<std::string> asked;
  // Records the ids it is asked for, so the test can see how many summaries are read and not just
  // what the board displays.
  auto board = tk::assemble_task_board(in, [&](std::string_view id) -> core_store::StoreResult<std::optional<std::string>> {
    asked.emplace_back(id);
    if (id == "s1") return std::optional<std::string>("done s1");
    return std::optional<std::string>();
  });
  ASSERT_TRUE(board.has_value()) << board.error().message();
  EXPECT_EQ(board->today, "2026-04-01");
  // The time is the newest of the cards' 7, 9 and 5, while the provider comes from the first card,
  // even though card b is the newer one.
  EXPECT_EQ(board->organized_at_ms, 9);
  EXPECT_EQ(board->organized_by, "prov-ai-card:a");
  // Summaries are requested just for the sessions of a card's latest day. s3 has no day, and s1 is
  // asked about once although it has earlier days too.
  EXPECT_EQ(asked, (std::vector<std::string>{"s1", "s2"}));

  const auto& a = board->tasks.at(0);
  std::vector<std::string> dates;
  for (const auto& d : a.days) dates.push_back(d.date);
  // Only days with messages get a row, in ascending order, so 03-30 is missing.
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-03-25", "2026-03-26", "2026-03-31"}));
  // 03-25 is today − 7: shown, not counted in the week; slot 4 is shared.
  EXPECT_EQ(a.you_week_min, 40);
  const auto& last = a.days.back();
  // One message from s1 and two typed plus one queued from s2: queued messages are part of the
  // total.
  EXPECT_EQ(last.msgs, 4);  // s1 once although listed twice
  EXPECT_EQ(last.queued, 1);
  EXPECT_EQ(last.corr, 1);
  // Slots 2 and 4 from s1 and 4 and 5 from s2 make three different slots, 10 minutes each. Adding
  // the sessions up separately would give 40.
  EXPECT_EQ(last.you_min, 30);
  ASSERT_EQ(last.sessions.size(), 2u);
  EXPECT_EQ(last.sessions[0].session_id, "s2");  // most messages first
  EXPECT_EQ(last.sessions[1].last_line, "done s1");
  // The summary describes how a session ended, so an earlier day row of the same session leaves it
  // empty.
  EXPECT_EQ(a.days[1].sessions[0].last_line, "");
  // Counted from the last day with messages, 03-31, and not from the sessions' end times, which
  // already fall on 04-01 in Berlin.
  EXPECT_EQ(a.idle_days, 1);
  // Newest end first. s3 ended last of the three, but its label is unknown and is passed over.
  EXPECT_EQ(a.last_judged, (std::vector<std::string>{"smooth", "failed"}));
  // Counts sessions, not messages: s3 is included without any activity, and the repeated s1 counts
  // once. The larger count comes first.
  EXPECT_EQ(a.agents, (std::vector<std::pair<std::string, int64_t>>{{"claude-code", 2}, {"codex", 1}}));
  EXPECT_EQ(a.settings.stage, "halfway");
  EXPECT_TRUE(a.lessons.empty());

  const auto& b = board->tasks.at(1);
  EXPECT_TRUE(b.days.empty());
  EXPECT_TRUE(b.agents.empty());
  EXPECT_FALSE(b.idle_days.has_value());
  // A card without saved settings gets empty ones that still carry its own id.
  EXPECT_EQ(b.settings, (tk::TaskSettings{"ai-card:b", "", "", "", "", 0}));
  ASSERT_EQ(b.lessons.size(), 1u);  // through the card's ids, not the kept sessions

  const auto& c = board->tasks.at(2);
  EXPECT_TRUE(c.days.empty());
  // With no day rows, the session's end is used instead: 20 to 31 March is 11 days, and one more
  // reaches 1 April.
  EXPECT_EQ(c.idle_days, 12);  // from 2026-03-20

  EXPECT_EQ(board->loose_sessions, 1u);
  // Slot 99 belongs to 03-20, outside the week, which leaves slot 7 alone.
  EXPECT_EQ(board->loose_week_min, 10);
  // Seven different slots at 10 minutes each, over all sessions whether on a card or not. Slot 3
  // is missing because 03-25 is outside the week.
  EXPECT_EQ(board->you_week_min, 70);  // slots 1 2 4 5 7 8 50

  const auto j = tk::to_json(*board);
  // The agent and its count are written as a two-element array, not an object. Missing values such
  // as idle_days are written as null, so the keys stay present.
  EXPECT_EQ(j["tasks"][0]["agents"][0], nlohmann::ordered_json::array({"claude-code", 2}));
  EXPECT_TRUE(j["tasks"][1]["idle_days"].is_null());
  EXPECT_TRUE(j["tasks"][1]["review"].is_null());
  EXPECT_EQ(j.begin().key(), "now_ms");
  EXPECT_EQ(j["days"], 14);
}

TEST(TaskBoard, NoCardsMakesEverySessionLooseAndSummaryErrorsFail) {
  ScopedTz tz("UTC");
  tk::TaskBoardInputs in;
  in.now_ms = kNow;
  in.activity["x"] = {2, {{"2026-03-31", day(2, 0, {1})}}};
  // A default-built result is a success holding no summary, which is different from the error
  // returned further down.
  auto board = tk::assemble_task_board(in, [](std::string_view) { return core_store::StoreResult<std::optional<std::string>>(); });
  ASSERT_TRUE(board.has_value());
  EXPECT_TRUE(board->tasks.empty());
  EXPECT_EQ(board->organized_at_ms, 0);
  EXPECT_EQ(board->organized_by, "");
  // No session record was given for x, so loose sessions are counted from the activity.
  EXPECT_EQ(board->loose_sessions, 1u);

  // Once x is on a card, its latest day needs a summary, so the callback is reached and its error
  // fails the whole board.
  in.cards = {card("ai-card:a", {"x"})};
  in.sessions = {counted("x", "codex", kNow, "smooth")};
  auto failed = tk::assemble_task_board(in, [](std::string_view) -> core_store::StoreResult<std::optional<std::string>> {
    return std::unexpected(StoreError::sqlite("disk I/O error"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().detail(), "disk I/O error");
}

// Repeated ids give one session, unknown ids none, subagents are dropped and sessions on no card
// are not returned. The id with a quote, a bracket and dashes must be treated as plain data in the
// query.
TEST(TaskBoard, CardSessionsInOneQuery) {
  TempDir dir;
  Store store = open_ok(dir / "engine.sqlite3");
  auto sub = session("sub");
  sub.is_subagent = true;
  ASSERT_TRUE(store.upsert_ingest_batch({}, {session("a"), session("b'); --"), sub, session("other")}, {}, {}));
  const std::vector<tk::AiTaskCardRecord> cards{card("c1", {"a", "ghost", "a"}), card("c2", {"b'); --", "sub"})};
  auto got = tk::load_card_sessions(store, cards);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> ids;
  for (const auto& s : *got) ids.push_back(s.session_id);
  // Sorted because the test makes no demand on the order of the rows.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b'); --"}));
  // Sessions the caller holds already are not read again.
  const std::vector<ct::SessionRecord> known{session("a")};
  // With a already known, b is the one session left to read, and the result holds just the newly
  // read rows.
  auto rest = tk::load_card_sessions(store, cards, std::nullopt, known);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front().session_id, "b'); --");
}

// A session of `agent` whose user wrote at `user_times` (ascending, each
// "queued" when `queued` holds its index), with a closing assistant line.
struct Active {
  ct::SessionRecord session;
  std::vector<ct::EventCore> events;
};
// The times must not be empty, since the first and last are read directly. The session starts one
// second before the first message and ends two after the last, so the closing assistant line, one
// second after it, lies inside.
Active active(const std::string& id, const std::string& agent, const std::vector<int64_t>& user_times,
              std::optional<std::size_t> queued = std::nullopt) {
  Active a{session(id), {}};
  a.session.agent_id = agent;
  a.session.started_at_ms = user_times.front() - 1000;
  a.session.ended_at_ms = user_times.back() + 2000;
  a.session.turn_count = static_cast<int64_t>(user_times.size());
  int64_t seq = 1;
  for (std::size_t i = 0; i < user_times.size(); ++i) {
    auto e = event(id, seq++, ct::EventKind::user);
    e.agent_id = agent;
    e.ts_ms = user_times[i];
    e.short_summary = "请把第 " + std::to_string(i + 1) + " 个导出功能加上分页";
    if (queued && *queued == i) e.user_origin = "queued";
    a.events.push_back(std::move(e));
  }
  auto last = event(id, seq, ct::EventKind::assistant);
  last.agent_id = agent;
  last.ts_ms = user_times.back() + 1000;
  // The id at the end of the text lets a check tell whose summary was shown.
  last.short_summary = "分页已经加好，导出测试全部通过 " + id;
  a.events.push_back(std::move(last));
  return a;
}

// Takes the same board through ingest, analytics and the stored cards. The times are relative to
// the real clock, so the expected dates and slots are computed, not written out.
TEST(TaskBoard, BuiltFromTheStore) {
  ScopedTz tz("UTC");
  TempDir dir;
  Store store = open_ok(dir / "engine.sqlite3");
  const int64_t now = ct::now_ms(), d = 86'400'000;
  // The remainder by one day finds midnight in UTC, which matches the local day because the zone
  // is set to UTC above. Noon keeps the one-minute offsets well away from a change of date.
  const int64_t y = now - now % d - d / 2;  // yesterday noon (UTC)
  // Two messages three days ago and two yesterday; index 1 marks the second of the earlier pair as
  // queued.
  auto a1 = active("a1", "codex", {y - 2 * d, y - 2 * d + 60'000, y, y + 60'000}, 1);
  auto a2 = active("a2", "claude-code", {y});
  auto old = active("old", "codex", {now - 60 * d});  // older than the analytics look back
  old.session.verdict_label = "failed";
  auto loose = active("loose", "codex", {y - d});
  // On no card and outside the window, so it must not raise the count of loose sessions above 1.
  auto gone = active("gone", "codex", {now - 20 * d});  // before the 14 days
  auto sub = active("sub", "codex", {y});
  sub.session.is_subagent = true;
  std::vector<ct::SessionRecord> sessions;
  std::vector<ct::EventCore> events;
  for (auto* a : {&a1, &a2, &old, &loose, &gone, &sub}) {
    sessions.push_back(a->session);
    events.insert(events.end(), a->events.begin(), a->events.end());
  }
  ASSERT_TRUE(store.upsert_ingest_batch({}, sessions, events, {}));
  std::vector<tk::AiTaskCardRecord> cards{card("ai-card:a", {"a1", "ghost", "a2", "old", "sub"}, 20),
                                          card("ai-card:b", {"old"}, 30)};
  ASSERT_TRUE(store.save_ai_task_cards(cards));
  ct::PlaybookCard lesson;
  lesson.card_id = "pb-1";
  lesson.status = ct::CardStatus::confirmed;
  lesson.body = {"导出先分页", "when", "do", "avoid", "not"};
  lesson.content_hash = lesson.body.content_hash();
  lesson.evidence_count = 1;
  // The evidence names a2, which ties the lesson to the first card and not to the second.
  ASSERT_TRUE(store.upsert_playbook_scoped(lesson, "", {{"pb-1", "a2", "a2@100", 1, "q"}}));

  auto board = store.task_board();
  ASSERT_TRUE(board.has_value()) << board.error().message();
  namespace an = core_store::analytics;
  // Uses the board's own time, as midnight may pass between reading the clock above and building
  // the board.
  EXPECT_EQ(board->today, an::format_local_ymd(board->now_ms));
  EXPECT_EQ(board->organized_at_ms, 30);
  ASSERT_EQ(board->tasks.size(), 2u);

  const auto& a = board->tasks[0];
  // The cards keep their given order, although the second was updated later (30 against 20).
  EXPECT_EQ(a.task_id, cards[0].card_id);
  ASSERT_EQ(a.days.size(), 2u);
  EXPECT_EQ(a.days[0].date, an::format_local_ymd(y - 2 * d));
  EXPECT_EQ(a.days[0].msgs, 2);
  EXPECT_EQ(a.days[0].queued, 1);
  ASSERT_EQ(a.days[0].sessions.size(), 1u);
  EXPECT_EQ(a.days[0].sessions[0].last_line, "");  // not a1's latest day
  EXPECT_EQ(a.days[1].date, an::format_local_ymd(y));
  // Two messages from a1 and one from a2. The subagent wrote at the same time but is not counted.
  EXPECT_EQ(a.days[1].msgs, 3);
  ASSERT_EQ(a.days[1].sessions.size(), 2u);
  EXPECT_EQ(a.days[1].sessions[0].session_id, "a1");
  EXPECT_EQ(a.days[1].sessions[0].last_line, "分页已经加好，导出测试全部通过 a1");
  EXPECT_EQ(a.days[1].sessions[1].session_id, "a2");
  // Works out the expected minutes as 10 for each different slot. The set is needed because times
  // a minute apart can share a slot, which must count once.
  const auto slots = [](std::initializer_list<int64_t> ts) {
    std::set<int64_t> out;
    for (auto t : ts) out.insert(an::slot_of(t));
    return 10 * static_cast<int64_t>(out.size());
  };
  EXPECT_EQ(a.days[1].you_min, slots({y, y + 60'000}));
  EXPECT_EQ(a.you_week_min, slots({y - 2 * d, y - 2 * d + 60'000, y, y + 60'000}));
  EXPECT_EQ(a.idle_days, 1);
  // Codex has two sessions, a1 and old: a session too old for a day row still counts here, while
  // the subagent does not.
  EXPECT_EQ(a.agents, (std::vector<std::pair<std::string, int64_t>>{{"codex", 2}, {"claude-code", 1}}));
  ASSERT_EQ(a.lessons.size(), 1u);
  EXPECT_EQ(a.lessons[0].card_id, "pb-1");
  EXPECT_EQ(a.settings.task_id, a.task_id);

  // A card whose one session ended 60 days ago: no days, idle since then.
  const auto& b = board->tasks[1];
  EXPECT_TRUE(b.days.empty());
  EXPECT_EQ(b.you_week_min, 0);
  EXPECT_EQ(b.idle_days, 60);
  EXPECT_EQ(b.last_judged, (std::vector<std::string>{"failed"}));
  EXPECT_TRUE(b.lessons.empty());

  EXPECT_EQ(board->loose_sessions, 1u);
  EXPECT_EQ(board->loose_week_min, 10);
  // Adds the loose session's day to the times of card a. Messages from 20 and 60 days ago lie
  // outside the week.
  EXPECT_EQ(board->you_week_min,
            slots({y - 2 * d, y - 2 * d + 60'000, y - d, y, y + 60'000}));
}

// ---- lessons, reviews and statuses ------------------------------------------------

class BoardReviewTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / "engine.sqlite3";
  Store store = open_ok(file);

  // The other body texts are fixed, so the title alone decides the content hash: two lessons with
  // the same title have the same content.
  static ct::PlaybookCard lesson(const std::string& id, ct::CardStatus status, const std::string& title) {
    ct::PlaybookCard c;
    c.card_id = id;
    c.status = status;
    c.body = {title, "when", "do", "avoid", "not"};
    c.content_hash = c.body.content_hash();
    c.evidence_count = 1;
    c.created_at_ms = 10;
    c.updated_at_ms = 10;
    return c;
  }
  void put(const ct::PlaybookCard& c, std::vector<std::string> sessions) {
    std::vector<ct::PlaybookEvidence> ev;
    for (auto& s : sessions) ev.push_back({c.card_id, s, s + "@1", 1, "q"});
    auto r = store.upsert_playbook_scoped(c, "", ev);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Shares its fixed texts with lesson(), so an equal title means equal content. The saved status
  // is filled with a wrong value on purpose: the board must replace it with what the store knows.
  static tk::EvidenceCandidateCard candidate(const std::string& title, std::string session) {
    tk::EvidenceCandidateCard c;
    c.title = title;
    c.when_to_use = "when";
    c.do_this = "do";
    c.avoid = "avoid";
    c.dont_use_when = "not";
    c.saved = "stale text";
    c.evidence = {{std::move(session), std::nullopt, std::nullopt, "q"}};
    return c;
  }
  // The sessions go into the evidence of the good points, which is where a review without a card
  // finds its match. The update then sets the time by hand, going by task id alone, so the tests
  // decide which review is newer.
  void cache(const std::string& task_id, const std::string& provider, std::vector<std::string> sessions,
             int64_t at, std::vector<tk::EvidenceCandidateCard> cards = {}) {
    tk::EvidenceTaskReview r;
    r.task_id = task_id;
    r.provider = provider;
    r.human_takeaways = {"take " + provider};
    for (auto& s : sessions) r.good_points.push_back({"p", {{s, std::nullopt, std::nullopt, "q"}}});
    r.candidate_cards = std::move(cards);
    ASSERT_TRUE(store.save_task_review_cache(task_id, "h", provider, tk::to_json_text(r)));
    auto c = raw(file);
    exec(c, "UPDATE task_review_cache SET updated_at_ms = " + std::to_string(at) + " WHERE task_id = '" + task_id + "'");
  }
};

// Three evidence rows of one lesson become one entry with a set of sessions. The candidate is left
// out for its status, and the proven lesson because it has no evidence session.
TEST_F(BoardReviewTest, LessonsGroupTheirEvidenceSessions) {
  put(lesson("pb-1", ct::CardStatus::confirmed, "one"), {"s1", "s2", "s3"});
  put(lesson("pb-2", ct::CardStatus::candidate, "two"), {"s1"});
  put(lesson("pb-3", ct::CardStatus::proven, "three"), {});
  auto lessons = store.board_lessons();
  ASSERT_TRUE(lessons.has_value()) << lessons.error().message();
  ASSERT_EQ(lessons->size(), 1u);
  EXPECT_EQ(lessons->at(0).lesson.card_id, "pb-1");
  EXPECT_EQ(lessons->at(0).lesson.status, "confirmed");
  EXPECT_EQ(lessons->at(0).sessions, (std::unordered_set<std::string>{"s1", "s2", "s3"}));
}

// A card's own readable review comes first. A review whose task id is no longer a card goes to the
// card that shares its sessions, and is dropped when it shares none.
TEST_F(BoardReviewTest, ReviewsAttachToCardsAndOrphansFollowTheirSessions) {
  put(lesson("pb-live", ct::CardStatus::confirmed, "same"), {"s1"});
  put(lesson("pb-gone", ct::CardStatus::confirmed, "withdrawn one"), {"s1"});
  auto c = raw(file);
  // An archived copy of the live card's text, newer than it.
  exec(c, "CREATE TEMP TABLE copy AS SELECT * FROM playbooks WHERE card_id = 'pb-live';"
          "UPDATE copy SET card_id = 'pb-old', status = 'archived', updated_at_ms = 99;"
          "INSERT INTO playbooks SELECT * FROM copy;"
          "UPDATE playbooks SET status = 'withdrawn' WHERE card_id = 'pb-gone'");

  const std::vector<tk::AiTaskCardRecord> cards{card("ai-card:a", {"s1", "s2"}), card("ai-card:b", {"s3"}),
                                                card("ai-card:c", {"s4", "s5"})};
  cache("ai-card:a", "old", {"s1"}, 1);
  cache("ai-card:b", "broken", {}, 50);
  // Valid JSON, but the task id is a number where the review holds a string. Being the newest row,
  // at 50, must not let it block the fallback to old-b.
  exec(c, "UPDATE task_review_cache SET review_json = '{\"task_id\":1}' WHERE task_id = 'ai-card:b'");
  cache("old-b", "orphan-b", {"s3"}, 3);
  // Shares one session with card c (s4) and one with card a (s1), so neither card has the better
  // match.
  cache("old-tie", "orphan-tie", {"s4", "s1"}, 0);
  cache("old-none", "orphan-none", {"zz"}, 4);
  // Newer than the card's own review, which still wins.
  cache("old-a", "orphan-a", {"s1", "s2"}, 6);
  cache("ai-card:a", "new", {"s1"}, 2,
        {candidate("same", "s1"), candidate("withdrawn one", "s1"), candidate("never saved", "s1")});

  auto reviews = store.board_reviews(cards);
  ASSERT_TRUE(reviews.has_value()) << reviews.error().message();
  // Three cards, three reviews: old-none matches no session and leaves no entry.
  ASSERT_EQ(reviews->size(), 3u);
  const auto& a = reviews->at("ai-card:a");
  EXPECT_EQ(a.provider, "new");
  EXPECT_EQ(a.updated_at_ms, 2);
  EXPECT_EQ(a.takeaways, (std::vector<std::string>{"take new"}));
  ASSERT_EQ(a.cards.size(), 3u);
  // The live lesson's status is used, though the archived copy has the same content and a later
  // time. A withdrawn lesson and one not stored both give an empty status.
  EXPECT_EQ(a.cards[0].saved, "confirmed");
  EXPECT_EQ(a.cards[1].saved, "");
  EXPECT_EQ(a.cards[2].saved, "");
  EXPECT_EQ(reviews->at("ai-card:b").provider, "orphan-b");  // its own row does not read
  EXPECT_EQ(reviews->at("ai-card:c").provider, "orphan-tie");  // tie: the later card

  // A card on the board is written as a candidate card: `saved` first when
  // it has a status, left out while it is empty.
  const auto j = tk::to_json(a);
  EXPECT_EQ(j["cards"][0].begin().key(), "saved");
  EXPECT_EQ(j["cards"][0]["saved"], "confirmed");
  EXPECT_EQ(j["cards"][2].begin().key(), "title");
  EXPECT_FALSE(j["cards"][2].contains("saved"));
  EXPECT_FALSE(j["cards"][2].contains("workstream"));
}

}  // namespace
}  // namespace store_test
