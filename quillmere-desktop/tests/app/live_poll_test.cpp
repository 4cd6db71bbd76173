// The live poll on the virtual clock: one request in flight, failures and
// their texts, stale answers, menus, completions and notifications.
#include <gtest/gtest.h>

#include "../core/live_fixtures.hpp"
#include "fake_platform.hpp"
#include "quillmere_desktop/core/mascot_controller.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using namespace live_fixtures;
using platform::HttpResponse;
using platform::fake::FakePlatform;
using std::chrono::milliseconds;

namespace {

const std::string kBase = "http://127.0.0.1:48236/";

// The sequence numbers of the notifications posted so far.
std::vector<uint64_t> notified(const FakePlatform& p) {
  // The list keeps posting order, so comparing it with a vector checks the order of the
  // notifications as well as their numbers.
  std::vector<uint64_t> out;
  for (const auto& n : p.notifications_.posted) out.push_back(n.user_info["sequence"].get<uint64_t>());
  return out;
}

// The platform stands before the controller because members are built in that order and the
// controller is built on p. Destruction runs the other way, so the controller goes while its
// platform still exists.
struct Poll {
  FakePlatform p;
  MascotController c{p};
  int menus = 0;
  Poll() {
    // The callback captures this, so a Poll has to stay where it was built; a copy would go on
    // counting in the first one.
    c.on_menus_changed = [this] { ++menus; };
    c.setup_notifications();
  }
  // Acknowledgements are POSTs and stay out of this count, and answered and open GETs count alike.
  std::size_t gets() const {
    std::size_t n = 0;
    for (const auto& r : p.requests) n += r.request.method == "GET";
    return n;
  }
  void answer(Json snap) { p.respond(HttpResponse{200, snap.dump()}); }
};

Json row_of(std::string id, std::string status, uint64_t seq, bool unread, int64_t since) {
  Json r = row(std::move(id), std::move(status));
  r["notify_seq"] = seq;
  r["unread"] = unread;
  r["status_since_ms"] = since;
  return r;
}

}  // namespace

// A poll before start is dropped, not kept for later: after start exactly one GET exists.
TEST(LivePoll, NothingBeforeStartThenEvery1500msOneAtATime) {
  Poll t;
  t.c.poll_live_sessions();
  t.c.ack_live_session(std::nullopt, true);
  EXPECT_TRUE(t.p.requests.empty());

  t.c.start(kBase, "tok");
  ASSERT_EQ(t.gets(), 1u);
  const auto& req = t.p.requests[0].request;
  EXPECT_EQ(req.url, kBase + "api/live/sessions");
  EXPECT_EQ(req.timeout, milliseconds(4000));
  // Unanswered: the ticks send nothing more.
  t.p.advance(milliseconds(1500 * 3));
  // The 4500 ms passed here exceed the request's 4000 ms timeout, yet it stays in flight. On the
  // fake, a request ends when the test answers it, not by the clock.
  EXPECT_EQ(t.gets(), 1u);
  t.answer(snapshot(Json::array(), t.p.now_ms()));
  EXPECT_FALSE(t.c.request_pending());
  // The answer itself triggers no new poll. It came at 4500 ms, so the next GET belongs to the
  // tick at 6000 ms: none yet at 5999, one at 6000.
  t.p.advance(milliseconds(1499));
  EXPECT_EQ(t.gets(), 1u);
  t.p.advance(milliseconds(1));
  EXPECT_EQ(t.gets(), 2u);

  t.c.stop();
  // The second GET is still open when the controller stops. Neither its late failure nor ten more
  // seconds may start another.
  t.p.respond(std::unexpected(std::string("x")));
  t.p.advance(milliseconds(10'000));
  EXPECT_EQ(t.gets(), 2u);
}

TEST(LivePoll, FailuresSetTheIssueAndLogOnce) {
  Poll t;
  t.c.start(kBase, "tok");
  t.p.respond(std::unexpected(std::string("Connection refused")));
  EXPECT_EQ(t.c.live_issue(), "连接中断，正在重试");
  t.p.advance(milliseconds(1500));
  t.p.respond(HttpResponse{500, "{}"});
  // Two polls in a row failed, the second with status 500, but only the first failure of a run is
  // logged.
  ASSERT_EQ(t.p.logs.size(), 1u);
  EXPECT_EQ(t.p.logs[0], "Quillmere live sessions: Connection refused");

  // A failing acknowledgement has its own text; the next failing poll turns it back.
  t.c.ack_live_session(std::string("claude:1"), false);
  const auto& ack = t.p.requests.back().request;
  EXPECT_EQ(ack.method, "POST");
  EXPECT_EQ(ack.url, kBase + "api/live/ack");
  EXPECT_EQ(*ack.body, "{\"all\":false,\"session_id\":\"claude:1\"}");
  // Status 200 is not enough: an acknowledgement whose body does not parse counts as failed.
  t.p.respond(HttpResponse{200, "not json"});
  EXPECT_EQ(t.c.live_issue(), "未能标为已读");
  t.p.advance(milliseconds(1500));
  // Cutting off the first character removes the opening brace, so a complete-looking 200 answer
  // fails to parse and the poll counts as failed.
  t.p.respond(HttpResponse{200, snapshot().dump().substr(1)});
  EXPECT_EQ(t.c.live_issue(), "连接中断，正在重试");
  // Neither the failed acknowledgement nor the third failed poll added a line, because no good
  // snapshot came in between.
  EXPECT_EQ(t.p.logs.size(), 1u);

  // A good snapshot clears it; the next failure is logged again.
  t.p.advance(milliseconds(1500));
  t.answer(snapshot(Json::array(), t.p.now_ms()));
  EXPECT_EQ(t.c.live_issue(), std::nullopt);
  t.p.advance(milliseconds(1500));
  t.p.respond(std::unexpected(std::string("timed out")));
  EXPECT_EQ(t.p.logs.size(), 2u);

  Poll all;
  all.c.start(kBase, "tok");
  all.c.ack_live_session(std::nullopt, true);
  // With all set, the body carries no session_id key at all, not a null one.
  EXPECT_EQ(*all.p.requests.back().request.body, "{\"all\":true}");
}

// The lag is generated_at_ms minus scanned_at_ms, and the limit is exclusive: a scan at 9,980,000
// is 20,000 ms old and passes, one at 9,979,999 shows the text. A scan time of 0 means no scan yet
// and is no lag, although the difference would be 10,000,000.
TEST(LivePoll, ScanLagText) {
  const struct {
    std::optional<int64_t> lag;
    bool shown;
  } cases[] = {{std::nullopt, false}, {20'000, false}, {20'001, true}};
  for (const auto& c : cases) {
    Poll t;
    t.c.start(kBase, "tok");
    Json s = snapshot(Json::array(), 10'000'000);
    if (c.lag) s["scanned_at_ms"] = 10'000'000 - *c.lag;
    else s["scanned_at_ms"] = 0;
    t.answer(s);
    EXPECT_EQ(t.c.live_issue().has_value(), c.shown);
    if (c.shown) {
      EXPECT_EQ(*t.c.live_issue(), "更新延迟，显示上次进度");
    }
  }
}

TEST(LivePoll, StaleAnswerLosesToTheAcknowledgement) {
  Poll t;
  t.c.start(kBase, "tok");                        // GET in flight
  t.c.ack_live_session(std::nullopt, true);       // sent at once
  EXPECT_EQ(t.p.requests.size(), 2u);
  // The acknowledgement answers first with the newer snapshot.
  auto& get = t.p.requests[0];
  // Marking the GET as answered by hand makes the next respond() go to the acknowledgement. The
  // GET's callback is kept and called afterwards, which swaps the order of the answers.
  get.answered = true;
  auto get_done = get.done;
  t.p.respond(HttpResponse{200, snapshot(Json::array({row_of("a", "idle", 3, false, 1)}), 2000).dump()});
  // This snapshot was generated at 1000, before the one already held from 2000, so it is dropped.
  // Taking it would turn the acknowledged row back to unread.
  get_done(HttpResponse{200, snapshot(Json::array({row_of("a", "done", 3, true, 1)}), 1000).dump()});
  ASSERT_TRUE(t.c.latest_snapshot());
  EXPECT_EQ(t.c.latest_snapshot()->generated_at_ms, 2000);
  // A dropped answer still ends its request; otherwise polling would stop for good.
  EXPECT_FALSE(t.c.request_pending());
}

TEST(LivePoll, MenusOnlyWhenCountsChange) {
  Poll t;
  t.c.start(kBase, "tok");
  t.answer(snapshot(Json::array(), 1000));
  EXPECT_EQ(t.menus, 1);  // the first snapshot always
  t.p.advance(milliseconds(1500));
  t.answer(snapshot(Json::array(), 2000));
  EXPECT_EQ(t.menus, 1);
  t.p.advance(milliseconds(1500));
  Json s = snapshot(Json::array({row_of("a", "working", 1, false, 1)}), 3000);
  s["working_count"] = 1;
  t.answer(s);
  EXPECT_EQ(t.menus, 2);
}

TEST(LivePoll, CompletionOpensAndFoldsAfter12s) {
  Poll t;
  t.c.start(kBase, "tok");
  const int64_t now = t.p.now_ms();
  t.answer(snapshot(Json::array({row_of("a", "done", 7, true, now - 1000), row_of("b", "needs_input", 5, true, now)}), now));
  // The rows came as 7 then 5, but the notifications go out in rising sequence.
  EXPECT_EQ(notified(t.p), (std::vector<uint64_t>{5, 7}));
  ASSERT_TRUE(t.c.completion());
  // The waiting session is notified but does not join the completion, which holds finished ones.
  EXPECT_EQ(t.c.completion()->sequences, std::vector<uint64_t>{7});
  EXPECT_TRUE(t.c.is_expanded());
  t.p.advance(milliseconds(11'999));
  EXPECT_TRUE(t.c.is_expanded());
  t.p.advance(milliseconds(1));
  EXPECT_FALSE(t.c.is_expanded());
  EXPECT_FALSE(t.c.completion());

  // Touched in between: the panel stays open, only the completion ends.
  Poll u;
  u.c.start(kBase, "tok");
  const int64_t n2 = u.p.now_ms();
  u.answer(snapshot(Json::array({row_of("a", "done", 7, true, n2 - 1000)}), n2));
  u.c.panel_touched();
  u.p.advance(milliseconds(12'000));
  EXPECT_TRUE(u.c.is_expanded());
  EXPECT_FALSE(u.c.completion());
}

TEST(LivePoll, NewCompletionRestartsThe12s) {
  Poll t;
  t.c.start(kBase, "tok");
  int64_t now = t.p.now_ms();
  t.answer(snapshot(Json::array({row_of("a", "done", 7, true, now - 1000)}), now));
  t.p.advance(milliseconds(10'500));  // expanded: the poll keeps running
  while (t.p.unanswered() > 0) t.p.respond(std::unexpected(std::string("skip")));
  t.p.advance(milliseconds(1500));
  now = t.p.now_ms();
  // Row a is still done and unread, but its sequence 7 was already shown, so the new completion
  // holds 9 alone. Its 12 seconds count from this answer: open after 11,000 ms, folded after
  // 12,000.
  t.answer(snapshot(Json::array({row_of("a", "done", 7, true, now - 1000), row_of("b", "done", 9, true, now - 10)}), now));
  ASSERT_TRUE(t.c.completion());
  EXPECT_EQ(t.c.completion()->sequences, std::vector<uint64_t>{9});
  EXPECT_TRUE(t.c.completion()->auto_collapse);  // it popped open by itself, so it keeps folding by itself
  t.p.advance(milliseconds(11'000));
  EXPECT_TRUE(t.c.is_expanded());
  t.p.advance(milliseconds(1000));
  EXPECT_FALSE(t.c.is_expanded());
}

TEST(LivePoll, HiddenMascotOpensNothingButStillNotifies) {
  // Settings are read when the controller is built.
  FakePlatform p;
  p.settings_.values["ih_mascot_visible"] = false;
  MascotController c(p);
  c.setup_notifications();
  c.start(kBase, "tok");
  const int64_t now = p.now_ms();
  p.respond(HttpResponse{200, snapshot(Json::array({row_of("a", "done", 7, true, now - 1000)}), now).dump()});
  EXPECT_FALSE(c.completion());
  EXPECT_FALSE(c.is_expanded());
  // Hiding the mascot holds back the completion and the panel; posting does not depend on it.
  EXPECT_EQ(notified(p), std::vector<uint64_t>{7});
}

TEST(LivePoll, DestroyedControllerIgnoresLateAnswersAndTimers) {
  FakePlatform p;
  auto c = std::make_unique<MascotController>(p);
  c->start(kBase, "tok");
  // The GET is in flight when the controller goes, so its callback and the poll timer outlive it
  // and must not touch it. The 5000 ms below would cover three more polls.
  c.reset();
  p.respond(HttpResponse{200, snapshot().dump()});
  p.advance(milliseconds(5000));
  EXPECT_EQ(p.requests.size(), 1u);
}
