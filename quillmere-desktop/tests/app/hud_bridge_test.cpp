// The live panel's page through the fake web view: loading, the payload
// push (a named argument, never script text), the "liveHud" commands and
// their checks, workshop messages, and the draft panel.
#include <gtest/gtest.h>

#include "../core/live_fixtures.hpp"
#include "fake_platform.hpp"
#include "quillmere_desktop/core/mascot_controller.hpp"
#include "quillmere_desktop/core/page_texts.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using namespace live_fixtures;
using platform::HttpResponse;
using platform::fake::FakePlatform;
using platform::fake::FakeWebView;
using platform::fake::FakeWindow;
using std::chrono::milliseconds;

namespace {

const std::string kBase = "http://127.0.0.1:48236/";
const std::string kHud = kBase + "live-hud.html";

// The live panel's controller on the fake platform, already started with the engine's base address
// and the token "tok". The callbacks are set before start, and each appends a line to `seen`, so a
// test can check which actions ran and in what order. `p` is declared before `c` because the
// controller is built from it and must be destroyed first.
struct Hud {
  FakePlatform p;
  MascotController c{p};
  std::vector<std::string> seen;
  Hud() {
    c.on_open_main = [this] { seen.push_back("open main"); };
    c.on_open_catchup = [this](int64_t m) { seen.push_back("catchup " + std::to_string(m)); };
    c.on_mascot_changed = [this](const std::string& k) { seen.push_back("mascot " + k); };
    c.on_jump_session = [this](const LiveSessionDTO& s) { seen.push_back("jump " + s.session_id); };
    c.on_configure_hook = [this](bool r) { seen.push_back(std::string("hook ") + (r ? "remove" : "install")); };
    c.start(kBase, "tok");
  }
  // The first view created is the panel's own page; the draft editor's view comes after it, as
  // views[1].
  FakeWebView& view() const { return *p.views[0]; }
  // The fake finishes a load only when told to, so a test chooses the moment at which the page
  // counts as ready.
  void ready() { view().finish_load(kHud); }  // the page dropped its token fragment
  void answer(Json snap) { p.respond(HttpResponse{200, snap.dump()}); }
  void send(Json body, const std::string& uri = kHud) { view().post("liveHud", body, uri); }
  // The last payload the page got.
  Json payload() const {
    // Searches from the newest call backwards and skips other scripts, so the result is the latest
    // state pushed. It is null when nothing has been pushed.
    for (auto it = view().function_calls.rbegin(); it != view().function_calls.rend(); ++it)
      if (it->body == LiveMonitorContentView::kPayloadScript) return page_values(it->args).at("payload");
    return nullptr;
  }
  std::size_t pushes() const {
    std::size_t n = 0;
    for (const auto& f : view().function_calls) n += f.body == LiveMonitorContentView::kPayloadScript;
    return n;
  }
};

}  // namespace

TEST(HudView, LoadsThePageAndPushesOnlyOnceReady) {
  Hud t;
  EXPECT_EQ(std::count(t.p.calls.begin(), t.p.calls.end(), "view.load " + kHud + "#token=tok 60000"), 1);
  // This change and the collapse command below come before the page has finished loading, so
  // neither may cause a push.
  t.c.set_return_away_minutes(5);
  t.send({{"cmd", "collapse"}});
  EXPECT_EQ(t.pushes(), 0u);
  // A page that ends elsewhere is not ready either.
  t.view().finish_load(kBase + "live-hud.html?x=1");
  t.c.set_return_away_minutes(5);
  EXPECT_EQ(t.pushes(), 0u);
  t.ready();
  // Exactly one push, although the minutes were set twice while the page was loading: earlier
  // changes are not replayed, the page just gets the current state.
  ASSERT_EQ(t.pushes(), 1u);  // ready refreshes at once
  const Json p = t.payload();
  // The whole object is compared, so a key added to or dropped from the payload fails here. No
  // poll has been answered yet, hence the null snapshot, and the panel has not opened, hence the
  // empty corner.
  EXPECT_EQ(p, Json::parse(R"({"muted":false,"detachedDraft":true,"mascot":"farmer","theme":"wheat",
    "return_away_minutes":5,"opening":false,"completion_seqs":[],"recent_since_ms":0,"corner":"","issue":null,
    "snapshot":null})"));
}

TEST(HudView, PayloadCarriesTheSnapshotAsDataOnly) {
  Hud t;
  t.ready();
  Json r = row("claude:1", "done");
  // Pasted into script text, this name would end the call and start another. It has to reach the
  // page unchanged, as a plain string value.
  r["project_name"] = "\"); alert(1); (\"";
  r["unread"] = true;
  r["notify_seq"] = 9;
  r["status_since_ms"] = 9'999'000;
  Json s = snapshot(Json::array({r}));
  s["done_count"] = 1;
  t.answer(s);  // a completion: the panel opens, the page hears of it
  ASSERT_TRUE(t.c.is_expanded());
  const Json p = t.payload();
  EXPECT_EQ(p["corner"], "right bottom");
  EXPECT_EQ(p["completion_seqs"], Json::array({9}));
  // The cut-off lies 120 s back, at 9,880,000, so the row's status_since_ms of 9,999,000 falls
  // inside the recent span.
  EXPECT_EQ(p["recent_since_ms"], 10'000'000 - 120'000);
  EXPECT_EQ(p["snapshot"]["sessions"][0]["project_name"], "\"); alert(1); (\"");
  EXPECT_FALSE(p["snapshot"]["sessions"][0].contains("surface"));
  // The script text itself never changes.
  for (const auto& f : t.view().function_calls)
    if (f.body != LiveMonitorContentView::kPayloadScript) ADD_FAILURE() << f.body;
  // The push that came with the opening says so.
  bool opening = false;
  // A later push may carry false again, so one push with the flag set is enough. Reading "payload"
  // from each call relies on the loop above, which reports calls with a different script.
  for (const auto& f : t.view().function_calls)
    opening |= page_values(f.args).at("payload")["opening"].get<bool>();
  EXPECT_TRUE(opening);
}

TEST(HudView, CommandsReachTheirActions) {
  Hud t;
  t.ready();
  Json w = row("codex:7", "working");
  // Both sessions must be in the controller's snapshot first: the jump below is looked up by id,
  // and an id that is not there leaves no entry in `seen`.
  t.answer(snapshot(Json::array({w, row("claude:1", "needs_input")})));
  t.c.set_expanded(true);
  t.c.set_return_away_minutes(12);

  t.send({{"cmd", "toggleMute"}});
  EXPECT_TRUE(t.c.is_muted());
  EXPECT_EQ(t.p.settings_.values.at("qm_live_muted"), true);
  t.send({{"cmd", "setMascot"}, {"mascot", "cat"}});
  // An unknown mascot is not ignored: it falls back to "farmer", which is stored and announced
  // like any other choice. That is why `seen` holds "mascot cat" and then "mascot farmer".
  t.send({{"cmd", "setMascot"}, {"mascot", "<img src=x>"}});
  EXPECT_EQ(t.c.kind(), "farmer");
  EXPECT_EQ(t.p.settings_.values.at("ih_mascot"), "farmer");
  t.send({{"cmd", "setTheme"}, {"theme", "pine"}});
  EXPECT_EQ(t.c.theme(), "pine");
  t.send({{"cmd", "jumpSession"}, {"session_id", "codex:7"}});
  t.send({{"cmd", "jumpSession"}, {"session_id", "main-page-only"}});
  t.send({{"cmd", "configureHook"}, {"remove", true}});
  t.send({{"cmd", "configureHook"}, {"remove", "yes"}});  // wrong type: dropped
  t.send({{"cmd", "ackAll"}});
  t.send({{"cmd", "ack"}, {"session_id", "claude:1"}});
  // Counted from the back because the poll's request is already in the list. The single
  // acknowledgement was sent last, the one for all sessions just before it.
  EXPECT_EQ(*t.p.requests.back().request.body, "{\"all\":false,\"session_id\":\"claude:1\"}");
  EXPECT_EQ(*t.p.requests[t.p.requests.size() - 2].request.body, "{\"all\":true}");
  // Resize: a finite height above 0, rounded up.
  t.send({{"cmd", "resize"}, {"height", 301.2}});
  EXPECT_EQ(t.c.panel_window().frame().height, 302);
  for (Json h : {Json(0), Json(-5), Json("400"), Json(nullptr)}) t.send({{"cmd", "resize"}, {"height", h}});
  EXPECT_EQ(t.c.panel_window().frame().height, 302);
  t.send({{"cmd", "dismissReturnBanner"}});
  EXPECT_EQ(t.c.return_away_minutes(), 0);
  // The callback must get the minutes before they are cleared: `seen` records "catchup 7" although
  // the value reads 0 straight after the command.
  t.c.set_return_away_minutes(7);
  t.send({{"cmd", "openCatchup"}});
  EXPECT_EQ(t.c.return_away_minutes(), 0);
  EXPECT_FALSE(t.c.is_expanded());
  t.c.set_expanded(true);
  t.send({{"cmd", "openMain"}, {"tab", "tasks"}});
  EXPECT_FALSE(t.c.is_expanded());
  t.c.set_expanded(true);
  t.send({{"cmd", "collapse"}});
  EXPECT_FALSE(t.c.is_expanded());
  t.c.set_expanded(true);
  t.send({{"cmd", "collapse"}}, kHud + "#token=tok");  // before the page drops its fragment
  EXPECT_FALSE(t.c.is_expanded());
  const std::vector<std::string> want = {"mascot cat", "mascot farmer", "jump codex:7", "hook remove", "catchup 7",
                                         "open main"};
  EXPECT_EQ(t.seen, want);

  // From another address, or not an object with a text "cmd": dropped.
  t.c.set_expanded(true);
  t.send({{"cmd", "collapse"}}, kBase);
  t.send({{"cmd", "collapse"}}, kHud + "?draft=1");
  // Only the token fragment it was loaded with, not any other.
  t.send({{"cmd", "collapse"}}, kHud + "#elsewhere");
  // The fragment is compared whole. "#token=tok2" begins with the right token fragment, and a
  // prefix test would let it through.
  t.send({{"cmd", "collapse"}}, kHud + "#token=tok2");
  t.send(Json::array({"collapse"}));
  t.send({{"cmd", 3}});
  // One check covers all the messages above, since any one of them, if obeyed, would have folded
  // the panel.
  EXPECT_TRUE(t.c.is_expanded());
}

TEST(HudView, DragMovesThePanelOnlyAfterAPressInItsContent) {
  Hud t;
  t.ready();
  t.c.set_expanded(true);
  t.send({{"cmd", "drag"}});
  EXPECT_FALSE(t.c.live_panel().moving());
  platform::InputEvent press;
  press.kind = platform::InputEvent::Kind::press;
  press.local = {200, 100};
  // False means the panel did not consume the press, so it still reaches the page. The panel
  // remembers it all the same, and that lets the next drag command start a move.
  EXPECT_FALSE(static_cast<FakeWindow&>(t.c.panel_window()).input(press));  // the page gets it
  t.send({{"cmd", "drag"}});
  EXPECT_TRUE(t.c.live_panel().moving());
}

TEST(HudView, DraftOpensOnlyForAWorkingSessionAtLevelsOneToThree) {
  Hud t;
  t.ready();
  t.answer(snapshot(Json::array({row("codex:7", "working"), row("claude:1", "needs_input")})));
  const auto draft = [&](Json body) {
    body["cmd"] = "draft";
    t.send(body);
  };
  draft({{"session_id", "codex:7"}, {"level", 2}});  // the panel is not showing
  EXPECT_FALSE(t.c.draft());
  t.c.set_expanded(true);
  // Each of these fails one condition: a session that is not working, a level below 1, one above
  // 3, a fraction, and no level at all. The 3.0 further down passes because it is a whole number.
  for (Json b : {Json{{"session_id", "claude:1"}, {"level", 1}}, Json{{"session_id", "codex:7"}, {"level", 0}},
                 Json{{"session_id", "codex:7"}, {"level", 4}}, Json{{"session_id", "codex:7"}, {"level", 1.5}},
                 Json{{"session_id", "codex:7"}}})
    draft(b);
  EXPECT_FALSE(t.c.draft());
  draft({{"session_id", "codex:7"}, {"level", 3.0}});
  ASSERT_TRUE(t.c.draft());
  FakeWebView& editor = *t.p.views[1];
  EXPECT_EQ(editor.uri(), kBase + "live-hud.html?draft=1#token=tok");
  // The page is not ready yet: the panel waits, hidden.
  EXPECT_FALSE(t.c.draft()->window().is_visible());
  // Finishing the load shows the window and hands over the draft that was waiting. The address has
  // lost its token fragment but must keep "?draft=1".
  editor.finish_load(kBase + "live-hud.html?draft=1");
  EXPECT_TRUE(t.c.draft()->window().is_visible());
  ASSERT_FALSE(editor.function_calls.empty());
  const auto& open = editor.function_calls.back();
  EXPECT_EQ(open.body, LiveMonitorContentView::kOpenDraftScript);
  const Json got = page_values(open.args);
  EXPECT_EQ(got["row"]["session_id"], "codex:7");
  EXPECT_EQ(got["level"], 3);
  EXPECT_EQ(got["mascot"], "farmer");
  EXPECT_EQ(got["muted"], false);
  // A failing page call is only logged.
  editor.pending_results.back()(std::unexpected(std::string("TypeError")));
  EXPECT_EQ(t.p.logs.back(), "Quillmere draft: TypeError");
  // The draft page obeys only "closeDraft".
  editor.post("liveHud", {{"cmd", "collapse"}}, kBase + "live-hud.html?draft=1");
  EXPECT_TRUE(t.c.draft()->window().is_visible());
  editor.post("liveHud", {{"cmd", "closeDraft"}}, kBase + "live-hud.html?draft=1");
  EXPECT_FALSE(t.c.draft()->window().is_visible());
  // Closing does more than hide the window: the page is also told that the draft has ended.
  EXPECT_EQ(editor.function_calls.back().body, LiveMonitorContentView::kEndDraftScript);
}

TEST(DraftPanel, CentredSizesAndOnlyTheLastWaitingDraft) {
  FakePlatform p;
  DraftPanel d(p, kBase, "tok");
  const auto s = dto(row("codex:7", "working"));
  // Width 552 is centred: (1440 - 552) / 2 = 444. Height 424 in 875 leaves 225.5 below, rounded to
  // 226, and in 500 it leaves 38. At 400 the panel is cut to the available height and sits at 0.
  const struct {
    Rect visible;
    Rect want;  // y-up
  } cases[] = {{{0, 0, 1440, 875}, {444, 226, 552, 424}},
               {{0, 0, 1440, 500}, {444, 38, 552, 424}},
               {{0, 0, 1440, 400}, {444, 0, 552, 400}}};
  for (const auto& c : cases) {
    d.show(s, 1, "farmer", false, c.visible);
    EXPECT_EQ(flip_y(d.window().frame(), p.desktop_h), c.want);
  }
  auto t = dto(row("claude:2", "working"));
  d.show(t, 2, "cat", true, cases[0].visible);
  EXPECT_FALSE(d.window().is_visible());
  FakeWebView& editor = *p.views[0];
  editor.finish_load(kBase + "live-hud.html?draft=1");
  // Four drafts were requested before the page was ready, yet only one call is made, for the last
  // of them. Each request replaces the one still waiting.
  ASSERT_EQ(editor.function_calls.size(), 1u);
  EXPECT_EQ(page_values(editor.function_calls[0].args)["row"]["session_id"], "claude:2");
  EXPECT_EQ(page_values(editor.function_calls[0].args)["muted"], true);
  // Escape hides it and leaves nothing waiting; a new request reopens it
  // without loading the page again.
  platform::InputEvent esc;
  esc.kind = platform::InputEvent::Kind::key;
  esc.key = "Escape";
  EXPECT_TRUE(static_cast<FakeWindow&>(d.window()).input(esc));
  EXPECT_FALSE(d.window().is_visible());
  EXPECT_FALSE(d.has_pending());
  d.show(s, 1, "farmer", false, cases[0].visible);
  // The page is already loaded, so the window shows at once instead of waiting for another load.
  EXPECT_TRUE(d.window().is_visible());
  EXPECT_EQ(std::count_if(p.calls.begin(), p.calls.end(), [](auto& c) { return c.starts_with("view.load"); }), 1);
}

TEST(HudView, WorkshopMessagesWaitForThePageAndItsWindow) {
  Hud t;
  const Json copy = {{"cmd", "copy"}, {"text", "先跑测试"}};
  auto early = t.view().post("workshop", copy, kHud);
  // The outer optional says a reply came at once; the inner value is either the result or an error
  // text.
  ASSERT_TRUE(early && !*early);
  EXPECT_EQ(early->error(), "窗口尚未就绪");
  t.ready();
  // The panel is folded away: its page is not one the user sees.
  auto hidden = t.view().post("workshop", copy, kHud);
  ASSERT_TRUE(hidden && !*hidden);
  EXPECT_EQ(hidden->error(), "请检查当前窗口");
  t.c.set_expanded(true, true);
  auto shown = t.view().post("workshop", copy, kHud);
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ(**shown, "copied");
  EXPECT_EQ(t.p.clipboard, "先跑测试");
  // An acceptance is the main page's alone.
  auto accept = t.view().post("workshop", {{"cmd", "accept"}, {"session_id", "claude:1"}, {"completion_key", std::string(64, 'a')}}, kHud);
  // The refusal comes as an ordinary result, "rejected", and not as an error like the two above.
  ASSERT_TRUE(accept && *accept);
  EXPECT_EQ(**accept, "rejected");
}

// The fake refuses what WebKit refuses, so a call the real view would never
// run fails here too.
TEST(FakeWebView, RefusesBooleanAndNullArgumentsAsWebKitDoes) {
  FakePlatform p;
  auto v = p.create_web_view();
  auto& view = static_cast<FakeWebView&>(*v);
  view.call_function("f()", {{"n", 1}, {"s", "x"}, {"a", Json::array({1, "y"})}, {"o", {{"k", 2.5}}}});
  EXPECT_EQ(view.function_calls.size(), 1u);
  // The last two hide the refused value inside an array and an object, so a check of the top level
  // alone would miss them.
  for (const Json& bad : {Json{{"muted", false}}, Json{{"seq", nullptr}}, Json{{"a", Json::array({true})}},
                          Json{{"o", {{"k", nullptr}}}}}) {
    view.call_function("f()", bad);
    std::optional<std::string> error;
    view.call_function_with_result("return 1;", bad, [&](std::expected<Json, std::string> r) {
      if (!r) error = r.error();
    });
    // The error arrives through posted work, not during the call, so the queue has to run before
    // it can be checked.
    p.run_posted();
    ASSERT_TRUE(error) << bad;
    EXPECT_EQ(error->rfind("Invalid parameter ", 0), 0u) << *error;
  }
  // Still only the valid call from the start: a refused call is neither recorded nor left waiting
  // for a result.
  EXPECT_EQ(view.function_calls.size(), 1u);
  EXPECT_TRUE(view.pending_results.empty());
}
