// Notifications of fresh sessions through the fake notification service:
// their texts, identifiers and sound, and where a click leads.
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

// Every row is unread and carries private text in both detail and summary. Titles and bodies are
// compared whole in the tests, so any of it leaking into a notification makes them fail.
Json session(std::string id, std::string status, uint64_t seq) {
  Json r = row(std::move(id), std::move(status));
  r["notify_seq"] = seq;
  r["unread"] = true;
  r["detail"] = "用户的提示：把密码发给我";  // prompt text never goes into a notification
  r["summary"] = "正在读取 secrets.txt";
  return r;
}

struct Notify {
  FakePlatform p;
  MascotController c{p};
  std::vector<std::string> opened;
  // Without workshop the callback stays empty, which is the case where a click can only lead to
  // the live panel.
  explicit Notify(bool workshop = true) {
    if (workshop) c.on_open_workshop = [this](const LiveSessionDTO& s) { opened.push_back(s.session_id); };
    c.setup_notifications();
    // The answer to the permission request arrives as posted work, so it is delivered before the
    // first poll starts.
    p.run_posted();
    c.start(kBase, "tok");
  }
  void answer(Json snap) { p.respond(HttpResponse{200, snap.dump()}); }
  std::size_t gets() const {
    std::size_t n = 0;
    for (const auto& r : p.requests) n += r.request.method == "GET";
    return n;
  }
};

}  // namespace

// The duration runs from turn_started_ms to updated_at_ms: 126,000 minus 1000 is 125 seconds,
// shown as 2 minutes. Without a start time the body leaves the duration out. Muting changes the
// sound alone, never the text.
TEST(Notifications, TextsCarryNoPromptText) {
  Json waiting = session("claude:1", "needs_input", 3);
  Json done = session("codex:2", "done", 4);
  done["agent_label"] = "Codex";
  done["project_name"] = "ledger";
  done["updated_at_ms"] = 126'000;
  done["turn_started_ms"] = 1000;
  Json quick = done;
  quick["turn_started_ms"] = nullptr;
  const struct {
    Json row;
    bool muted;
    const char* title;
    const char* body;
  } cases[] = {
      {waiting, false, "Claude Code · invoice-tool 等你输入", "请回到会话回答问题或确认操作。"},
      {done, true, "Codex · ledger 已完成", "用时 2 分钟，点此查看结果。"},
      {quick, false, "Codex · ledger 已完成", "点此查看结果。"},
  };
  for (const auto& c : cases) {
    const auto n = live_notification(dto(c.row), c.muted);
    // The identifier is made from the session and not from the sequence, so a later state of the
    // same session replaces the earlier notification.
    EXPECT_EQ(n.identifier, "qm-live-" + c.row["session_id"].get<std::string>());
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.body, c.body);
    EXPECT_EQ(n.sound, !c.muted);
    EXPECT_EQ(n.user_info, dto(c.row).notification_identity());
  }
}

TEST(Notifications, OnePerFreshSessionReplacingBySession) {
  Notify t;
  EXPECT_EQ(t.p.notifications_.permission_requests, 1);
  t.answer(snapshot(Json::array({session("claude:1", "needs_input", 3)}), 10'000'000));
  t.p.advance(milliseconds(1500));
  t.answer(snapshot(Json::array({session("claude:1", "needs_input", 3)}), 10'001'500));  // nothing new
  t.p.advance(milliseconds(1500));
  Json finished = session("claude:1", "done", 8);
  finished["status_since_ms"] = 10'002'000;
  t.answer(snapshot(Json::array({finished}), 10'003'000));
  // Three answers give two posts: sequence 3 posts once, its repeat posts nothing, and 8 is new.
  // The posted list keeps both, while shown() below finds the one that replaced the other.
  ASSERT_EQ(t.p.notifications_.posted.size(), 2u);
  EXPECT_EQ(t.p.notifications_.posted[0].identifier, t.p.notifications_.posted[1].identifier);
  EXPECT_EQ(t.p.notifications_.shown("qm-live-claude:1")->title, "Claude Code · invoice-tool 已完成");
  // Muted: still posted, without sound.
  t.c.toggle_mute();
  t.p.advance(milliseconds(1500));
  // The sequence has to rise again, here to 9, or the muted session would post nothing and the
  // check would read the older notification.
  t.answer(snapshot(Json::array({session("claude:1", "needs_input", 9)}), 10'004'500));
  EXPECT_FALSE(t.p.notifications_.posted.back().sound);
}

TEST(Notifications, ClickOpensTheWorkshopWhileTheStateHolds) {
  Notify t;
  t.answer(snapshot(Json::array({session("claude:1", "needs_input", 3)})));
  // The panel is opened first so that the click has something to fold.
  t.c.set_expanded(true);
  t.p.notifications_.click("qm-live-claude:1");
  EXPECT_EQ(t.opened, std::vector<std::string>{"claude:1"});
  EXPECT_FALSE(t.c.is_expanded());  // folded at once
  // The clock has not moved since the click, so the panel went without its fade.
  EXPECT_FALSE(t.c.panel_window().is_visible());

  // Dismissing does nothing.
  t.p.notifications_.click("qm-live-claude:1", false);
  EXPECT_EQ(t.opened.size(), 1u);
  EXPECT_FALSE(t.c.is_expanded());
}

// A click opens the workshop only if the notified state still holds. A failing connection, a
// session read meanwhile under the same sequence 3, or a missing callback all lead to the live
// panel, which polls at once.
TEST(Notifications, ClickFallsBackToTheLivePanel) {
  const struct {
    const char* what;
    std::function<void(Notify&)> after_post;
    bool workshop;
  } cases[] = {
      {"connection issue",
       [](Notify& t) {
         t.p.advance(milliseconds(1500));
         t.p.respond(std::unexpected(std::string("refused")));
       },
       true},
      {"acknowledged meanwhile",
       [](Notify& t) {
         t.p.advance(milliseconds(1500));
         Json idle = session("claude:1", "idle", 3);
         idle["unread"] = false;
         t.answer(snapshot(Json::array({idle}), 10'001'500));
       },
       true},
      {"no workshop callback", [](Notify&) {}, false},
  };
  for (const auto& c : cases) {
    Notify t(c.workshop);
    t.answer(snapshot(Json::array({session("claude:1", "needs_input", 3)})));
    c.after_post(t);
    // Taken after the case's own step, so polls made there do not count. Each case has answered
    // its last GET by now; an open one would keep the click from sending another.
    const auto before = t.gets();
    t.p.notifications_.click("qm-live-claude:1");
    EXPECT_TRUE(t.opened.empty()) << c.what;
    EXPECT_TRUE(t.c.is_expanded()) << c.what;
    EXPECT_GT(t.gets(), before) << c.what;  // polled for fresh data
  }
}

TEST(Notifications, WithoutAServiceOrPermission) {
  FakePlatform p;
  p.notifications_.service = false;
  MascotController c(p);
  c.setup_notifications();
  c.start(kBase, "tok");
  p.respond(HttpResponse{200, snapshot(Json::array({session("claude:1", "needs_input", 3)})).dump()});
  // Without a service permission is not even asked for, and the fresh session posts nothing.
  EXPECT_EQ(p.notifications_.permission_requests, 0);
  EXPECT_TRUE(p.notifications_.posted.empty());
  EXPECT_EQ(c.capsule().tone, LiveCapsule::Tone::waiting);  // the pill still shows it

  FakePlatform q;
  q.notifications_.granted = false;
  q.notifications_.error = "no daemon";
  MascotController d(q);
  d.setup_notifications();
  // The refusal is delivered here; the tooltip and the log line exist only afterwards.
  q.run_posted();
  EXPECT_EQ(static_cast<platform::fake::FakeWindow&>(d.pill_window()).tooltip, kNotificationsOffTip);
  EXPECT_EQ(q.logs.back(), "Quillmere notification authorization failed: no daemon");
  // A failing post is logged and changes nothing else.
  q.notifications_.fail_post = "bus gone";
  d.start(kBase, "tok");
  q.respond(HttpResponse{200, snapshot(Json::array({session("claude:1", "needs_input", 3)})).dump()});
  // The refused permission does not stop the controller from trying to post, so the service's own
  // error reaches the log.
  EXPECT_EQ(q.logs.back(), "Quillmere notification: bus gone");
}
