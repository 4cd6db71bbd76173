// Recall exposures: recording, settling against time-shifted follow-up
// sessions (first offer only, the 24-hour rule), the recomputed counters, the
// 7-day counts and the card scope switch.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core_store/db/playbooks.hpp"
#include "core_store/recall/outcomes.hpp"
#include "recall_fixture.hpp"

namespace store_test {
namespace {

using V = std::vector<std::string>;

// A fixed time in milliseconds. The tests pass it, with offsets, wherever the store needs a time
// for an offer or a settling run, so the day-long rules can be tested without waiting.
constexpr int64_t T0 = 1'800'000'000'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;

// The usual path is put_sessions for the follow-up session, send to record an offer, settle with a
// chosen time, then outcomes and counters to see what changed. Cards c1 and c2 exist before every
// test and start with both counters at zero.
class Outcomes : public RecallStore {
 protected:
  void SetUp() override {
    put(card("c1", ct::CardStatus::confirmed, {"Lesson one", "w", "d", "a", ""}));
    put(card("c2", ct::CardStatus::proven, {"Lesson two", "w", "d", "a", ""}));
  }
  // A follow-up session that ran from T0 - 1 h to `ended`.
  static ct::SessionRecord follow_up(const std::string& id, const std::string& verdict, int64_t ended) {
    ct::SessionRecord s = session(id);
    // Starting an hour before T0 puts an offer made at T0 inside the session, provided that the
    // session ends later.
    s.started_at_ms = T0 - kHour;
    s.ended_at_ms = ended;
    s.verdict_label = verdict;
    s.outcome = verdict == "smooth" ? ct::SessionOutcome::smooth : ct::SessionOutcome::recovered;
    return s;
  }
  rc::PlaybookHit hit(const std::string& card_id, double score = 3.5) {
    auto c = store.get_playbook(card_id);
    // The result and the optional inside it are both checked, since the next line dereferences
    // both.
    EXPECT_TRUE(c && *c);
    return rc::PlaybookHit{**c, {}, score, {}};
  }
  void send(const std::string& card_id, rc::RecallMode mode, std::optional<std::string_view> session, int64_t at) {
    // record_sent takes pointers to hits, so the hit needs a name and must live until the call
    // returns.
    const rc::PlaybookHit h = hit(card_id);
    auto r = store.record_sent({&h}, mode, session, at);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  rc::ReconcileReport settle(int64_t now) {
    auto r = store.reconcile_recall_outcomes(now);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(rc::ReconcileReport{});
  }
  V outcomes() {
    // Reads over a second connection, so it shows only what the store has committed. Rows come in
    // order of offer time, not in the order in which the test sent them.
    auto c = raw(file);
    return column(c, "SELECT outcome FROM recall_outcomes ORDER BY created_at_ms, id");
  }
  std::pair<int64_t, int64_t> counters(const std::string& card_id) {
    auto c = store.get_playbook(card_id);
    EXPECT_TRUE(c && *c);
    // The first number is reuse_count and the second no_rework_count; the pairs expected in the
    // tests follow this order.
    return {(*c)->reuse_count, (*c)->no_rework_count};
  }
};

TEST_F(Outcomes, RecordSentWritesOneRowPerHit) {
  // An empty list of hits is a success that writes no row.
  ASSERT_TRUE(store.record_sent({}, rc::RecallMode::on, "s", T0).has_value());
  EXPECT_TRUE(outcomes().empty());
  const rc::PlaybookHit a = hit("c1", 4.25), b = hit("c2", 2.0);
  ASSERT_TRUE(store.record_sent({&a, &b}, rc::RecallMode::manual_copy, "s-x", T0).has_value());
  ASSERT_TRUE(store.record_sent({&a}, rc::RecallMode::shadow, std::nullopt, T0 + 1).has_value());
  auto c = raw(file);
  // Joining with || turns the whole line into NULL if one part is NULL, hence the coalesce for the
  // exposure without a session. The first two rows share a time, so their order here rests on
  // their ids. Only the shadow row has 0 for is_real_exposure.
  EXPECT_EQ(column(c, "SELECT card_id || '|' || mode || '|' || query_text || '|' || matched_score || '|' || "
                      "coalesce(follow_up_session_id, '-') || '|' || outcome || '|' || is_real_exposure || '|' || "
                      "created_at_ms FROM recall_outcomes ORDER BY created_at_ms, id"),
            (V{"c1|manual_copy||4.25|s-x|unknown|1|1800000000000", "c2|manual_copy||2.0|s-x|unknown|1|1800000000000",
               "c1|shadow||4.25|-|unknown|0|1800000000001"}));
  EXPECT_EQ(scalar(c, "SELECT body_hash FROM recall_outcomes WHERE card_id = 'c2'"), b.card.body.content_hash());
  for (const auto& id : column(c, "SELECT id FROM recall_outcomes")) EXPECT_TRUE(ct::canonical_uuid(id)) << id;
}

TEST_F(Outcomes, OnlyTheFirstOfferOfACardToASessionSettles) {
  put_sessions({follow_up("s-fail", "failed", T0 + kHour)});
  // Sent out of time order on purpose: the offer at T0 is written second but is the earliest, so
  // it is the one that settles. The offers of c1 at T0 + 10 and T0 + 20 stay unknown, and a manual
  // copy counts as a repeat offer as well. c2 is another card, so its offer at T0 + 30 is a first
  // one.
  send("c1", rc::RecallMode::on, "s-fail", T0 + 20);
  send("c1", rc::RecallMode::on, "s-fail", T0);
  send("c1", rc::RecallMode::manual_copy, "s-fail", T0 + 10);
  send("c2", rc::RecallMode::on, "s-fail", T0 + 30);
  // A failed session settles at once, however recent.
  const auto rep = settle(T0 + 2 * kHour);
  // All four offers are looked at, though only two of them settle.
  EXPECT_EQ(rep.checked, 4u);
  EXPECT_EQ(rep.resolved_reworked, 2u);
  EXPECT_EQ(rep.resolved_no_rework, 0u);
  EXPECT_EQ(outcomes(), (V{"reworked", "unknown", "unknown", "reworked"}));
  EXPECT_EQ(counters("c1"), std::make_pair(int64_t{1}, int64_t{0}));
  EXPECT_EQ(counters("c2"), std::make_pair(int64_t{1}, int64_t{0}));
  // Nothing changes on a second run.
  const auto again = settle(T0 + 3 * kHour);
  // The settled rows are looked at again, but the resolved numbers count changes, so they are zero
  // on this run.
  EXPECT_EQ(again.checked, 4u);
  EXPECT_EQ(again.resolved_reworked, 0u);
  EXPECT_EQ(rc::to_json(again).dump(),
            R"({"checked":4,"resolved_no_rework":0,"resolved_reworked":0,"promoted_to_proven":[],)"
            R"("retired_to_archived":[]})");
}

TEST_F(Outcomes, SmoothSessionsSettleOnlyADayAfterTheyEnded) {
  const int64_t ended = T0 + kHour;
  put_sessions({follow_up("s-ok", "smooth", ended)});
  send("c1", rc::RecallMode::on, "s-ok", T0);
  // 23 hours after the end is too early; the call below, exactly 24 hours after it, settles the
  // offer, so the limit itself is included. The time runs from the end of the session, not from
  // the offer.
  EXPECT_EQ(settle(ended + 23 * kHour).resolved_no_rework, 0u);
  EXPECT_EQ(outcomes(), V{"unknown"});
  EXPECT_EQ(counters("c1"), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(settle(ended + kDay).resolved_no_rework, 1u);
  EXPECT_EQ(outcomes(), V{"no_rework"});
  EXPECT_EQ(counters("c1"), std::make_pair(int64_t{1}, int64_t{1}));

  // A later verdict moves the settled exposure and the counters follow.
  ASSERT_TRUE(store.set_human_verdict("s-ok", "failed", std::nullopt).has_value());
  EXPECT_EQ(outcomes(), V{"reworked"});
  EXPECT_EQ(counters("c1"), std::make_pair(int64_t{1}, int64_t{0}));
  // Taking the verdict back to ongoing returns the exposure to unknown and both counters to zero.
  // That works because the counters are computed again from the exposures instead of being added
  // to. settle isn't called here; set_human_verdict does the work itself.
  ASSERT_TRUE(store.set_human_verdict("s-ok", "ongoing", std::nullopt).has_value());
  EXPECT_EQ(outcomes(), V{"unknown"});
  EXPECT_EQ(counters("c1"), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST_F(Outcomes, ExposuresThatNeverSettle) {
  auto corrected = follow_up("s-corr", "smooth", T0 + kHour);
  // One correction by the user is enough to keep a smooth session from counting as no rework.
  corrected.user_correction_count = 1;
  auto sub = follow_up("s-sub", "failed", T0 + kHour);
  sub.is_subagent = true;
  auto idle = follow_up("s-idle", "failed", T0 + kHour);
  idle.turn_count = 0;
  auto early = follow_up("s-early", "failed", T0 - 1);  // ended before the offer
  put_sessions({corrected, sub, idle, early, follow_up("s-ok", "smooth", T0 + kHour)});
  send("c1", rc::RecallMode::on, std::nullopt, T0);
  send("c1", rc::RecallMode::on, "s-missing", T0);
  send("c1", rc::RecallMode::on, "s-corr", T0);
  send("c1", rc::RecallMode::on, "s-sub", T0);
  send("c1", rc::RecallMode::on, "s-idle", T0);
  send("c1", rc::RecallMode::on, "s-early", T0);
  send("c2", rc::RecallMode::shadow, "s-ok", T0);  // shadow: never a real exposure
  // Ten days is far beyond the 24-hour rule, so waiting can't be the reason that these offers stay
  // unknown.
  const auto rep = settle(T0 + 10 * kDay);
  // The six offers of c1 are counted, including those with no session or an unknown one. The
  // shadow offer of c2 is left out.
  EXPECT_EQ(rep.checked, 6u);
  EXPECT_EQ(rep.resolved_no_rework + rep.resolved_reworked, 0u);
  for (const auto& o : outcomes()) EXPECT_EQ(o, "unknown");
  EXPECT_EQ(counters("c1"), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(counters("c2"), std::make_pair(int64_t{0}, int64_t{0}));
}

// Older prompt hooks recorded Claude Code's bare session id; the session is
// stored as "claude:" and that id. Those exposures settle with it too, also
// when only that session's verdict changes.
TEST_F(Outcomes, BareClaudeSessionIdsOfOlderHooksSettle) {
  // "claude:plain" is smooth and ended only an hour before the settling run. If the offer to
  // "plain" were matched to it, that offer would stay unknown, so the two reworked results prove
  // that the exact id is preferred.
  put_sessions({follow_up("claude:abc", "failed", T0 + kHour), follow_up("plain", "failed", T0 + kHour),
                follow_up("claude:plain", "smooth", T0 + kHour)});
  send("c1", rc::RecallMode::on, "abc", T0);
  send("c2", rc::RecallMode::on, "plain", T0);  // a session of that very id wins
  const auto rep = settle(T0 + 2 * kHour);
  EXPECT_EQ(rep.resolved_reworked, 2u);
  EXPECT_EQ(outcomes(), (V{"reworked", "reworked"}));
  EXPECT_EQ(counters("c1"), std::make_pair(int64_t{1}, int64_t{0}));
  // The verdict names the full id while the exposure holds only "abc"; c1 drops back to zero and
  // c2, tied to another session, keeps its count.
  ASSERT_TRUE(store.set_human_verdict("claude:abc", "ongoing", std::nullopt).has_value());
  EXPECT_EQ(counters("c1"), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(counters("c2"), std::make_pair(int64_t{1}, int64_t{0}));
}

TEST_F(Outcomes, SettlingRollsBackOnError) {
  put_sessions({follow_up("s-fail", "failed", T0 + kHour)});
  send("c1", rc::RecallMode::on, "s-fail", T0);
  auto c = raw(file);
  // The trigger makes the counter update on the card fail. The exposure must then still read
  // unknown, because outcomes and counters are saved together or not at all.
  exec(c, "CREATE TRIGGER no_recount BEFORE UPDATE ON playbooks BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  auto r = store.reconcile_recall_outcomes(T0 + kDay);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("blocked"), std::string::npos);
  EXPECT_EQ(outcomes(), V{"unknown"});
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(store.connection().in_transaction());
}

// Settling after an ingest while another process writes: the run waits for
// the write lock like any other writer instead of failing the moment it
// finds the lock taken after its first read.
TEST_F(Outcomes, SettlingWaitsForAnotherWriter) {
  put_sessions({follow_up("s-fail", "failed", T0 + kHour)});
  send("c1", rc::RecallMode::on, "s-fail", T0);
  auto writer = raw(file);
  // BEGIN IMMEDIATE takes the write lock at once, and the insert keeps a change pending until the
  // other thread commits about 300 ms later.
  exec(writer, "BEGIN IMMEDIATE; INSERT INTO meta(key, value) VALUES('held', '1');");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec(writer, "COMMIT");
  });
  auto r = store.reconcile_recall_outcomes(T0 + kDay);
  // Joined before the assertions: ASSERT_TRUE may return early, and destroying a thread that is
  // still joinable ends the program.
  release.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->resolved_reworked, 1u);
  EXPECT_EQ(outcomes(), V{"reworked"});
}

TEST_F(Outcomes, SevenDayStatistics) {
  put_sessions({follow_up("s-fail", "failed", T0 + kHour), follow_up("s-ok", "smooth", T0 + kHour)});
  // The summary is taken at T0 + 1 day, so its window starts at T0 - 6 days. This offer lies
  // before that and appears only in total_outcomes, which is 5 against 4 hits. Being the first
  // offer of c1 to this session, it also keeps the next one from settling, which is why
  // false_triggers_7d is 0.
  send("c1", rc::RecallMode::on, "s-fail", T0 - 8 * kDay);  // outside the window
  send("c1", rc::RecallMode::on, "s-fail", T0);  // not the first offer
  send("c2", rc::RecallMode::manual_copy, "s-ok", T0);
  send("c1", rc::RecallMode::shadow, "s-ok", T0);
  send("c2", rc::RecallMode::shadow, "s-fail", T0);
  settle(T0 + 2 * kDay);
  auto c = raw(file);
  // settle leaves shadow rows unknown, so the value is written by hand. Both rows then count as
  // ready to promote but not as saved: saved_7d stays 1, from the offer of c2 to the smooth
  // session.
  exec(c, "UPDATE recall_outcomes SET outcome = 'no_rework' WHERE mode = 'shadow'");  // as older stores hold
  auto s = store.recall_stats_summary(T0 + kDay);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(rc::to_json(*s).dump(),
            R"({"hits_7d":4,"shadow_hits_7d":2,"active_hits_7d":2,"saved_7d":1,"false_triggers_7d":0,)"
            R"("shadow_ready_to_promote":2,"total_outcomes":5})");
}

TEST_F(Outcomes, SharingAFolderBoundCard) {
  put(card("bound", ct::CardStatus::confirmed, {"Bound", "w", "d", "a", ""}, "project:/work/app"));
  put(card("open", ct::CardStatus::confirmed, {"Open", "w", "d", "a", ""}, "shared:/work/app"));
  put(card("ws", ct::CardStatus::confirmed, {"Ws", "w", "d", "a", ""}, "workstream:x"));

  auto shared = store.set_playbook_shared("bound", true);
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  // Sharing swaps the "project:" prefix for "shared:" and keeps the folder. The content hash
  // covers the scope as well as the body, so it has to change with the prefix in both directions.
  EXPECT_EQ(shared->scope_key, "shared:/work/app");
  EXPECT_EQ(shared->content_hash, core_store::db::scoped_playbook_content_hash(shared->body, "shared:/work/app"));
  auto back = store.set_playbook_shared("bound", false);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->scope_key, "project:/work/app");
  EXPECT_EQ(back->content_hash, core_store::db::scoped_playbook_content_hash(back->body, "project:/work/app"));

  // Sharing a card that is already shared succeeds and changes nothing in its scope.
  auto same = store.set_playbook_shared("open", true);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->scope_key, "shared:/work/app");

  // A workstream scope and the scope that c1 gets by default name no folder, so there is nothing
  // to share. An unknown id gives a different error, checked below.
  for (const char* id : {"ws", "c1"}) {
    auto bad = store.set_playbook_shared(id, true);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "这条记忆没有绑定文件夹。");
  }
  auto missing = store.set_playbook_shared("nope", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Record not found: nope");
}

// The recall loop end to end: what the hook sends is recorded, settled, and
// lifts the card's next score.
TEST_F(Outcomes, SettledReuseRaisesTheNextScore) {
  seed();
  const auto q = strict_route("sqlite migration lock busy_timeout");
  const auto first = run(q);
  ASSERT_EQ(card_ids(first), V{"wal"});
  auto sent = first.sent_hits(rc::RecallMode::on, std::nullopt);
  ASSERT_EQ(sent.size(), 1u);
  // The session is smooth, and the settling run comes more than a day after its end, so this offer
  // counts as reuse without rework.
  put_sessions({follow_up("s-next", "smooth", T0 + kHour)});
  ASSERT_TRUE(store.record_sent(sent, rc::RecallMode::on, "s-next", T0).has_value());
  settle(T0 + 2 * kDay);
  EXPECT_EQ(counters("wal"), std::make_pair(int64_t{1}, int64_t{1}));
  // The same query runs again with only the settled exposure in between, so the higher score must
  // come from the card's counters.
  const auto second = run(q);
  ASSERT_EQ(card_ids(second), V{"wal"});
  EXPECT_GT(second.playbooks[0].score, first.playbooks[0].score);
}

}  // namespace
}  // namespace store_test
