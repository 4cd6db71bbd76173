// The app's page calls and bridge replies on the real WebKit (under Xvfb):
// the core makes every call it makes in the app (through the recording
// fake, driven as the app drives it), each is replayed into a real web view
// showing a stand-in page, and the page tells what its functions received.
// WebKit refuses some argument values that the fake took before; here
// nothing stands between the app's arguments and the real engine.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/live_fixtures.hpp"
#include "fake_platform.hpp"
#include "gtk/gtk_platform.hpp"
#include "quillmere_desktop/core/desktop_app.hpp"
#include "quillmere_desktop/core/draft_panel.hpp"
#include "quillmere_desktop/core/mascot_controller.hpp"
#include "quillmere_desktop/core/page_texts.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using namespace live_fixtures;
using platform::HttpResponse;
using platform::fake::FakePlatform;
using platform::fake::FakeWebView;

namespace {

const std::string kEngine = "/opt/qm/bin/quillmere-engine";
const std::string kBase = "http://127.0.0.1:48236/";

// Every function the app calls, recording its arguments as the page got
// them; the awaited ones answer true.
constexpr const char* kStandInPage = R"(<!doctype html><meta charset="utf-8"><script>
window.__got = [];
const keep = (fn) => function () { window.__got.push({fn, args: Array.from(arguments)}); return true; };
window.openTaskWorkshop = async function (id, seq) { return keep('openTaskWorkshop').apply(null, arguments); };
for (const fn of ['__qmOpenDraft', '__qmApplyLivePayload', '__qmEndDraft', '__ihDesktopAction', '__ihOnDisplayWake',
                  '__ihOnReturnedFromAway', '__ihOpenCatchup', '__ihSetMascot'])
  window[fn] = keep(fn);
window.__ask = (n) => window.webkit.messageHandlers.workshop.postMessage({n}).then(
  (v) => window.__got.push({reply: n, value: v}), (e) => window.__got.push({reply: n, error: String(e && e.message)}));
</script>)";

// Runs the main loop until `done` or 60 s (a web process starts slowly on a busy machine).
bool spin_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  return done();
}

struct RealView {
  std::unique_ptr<platform::Platform> platform;
  std::unique_ptr<platform::WebView> view;
  RealView() {
    const auto settings = std::filesystem::temp_directory_path() / ("qm-webkit-test-" + std::to_string(::getpid()));
    platform = platform::gtk::make_platform(settings / "settings.json");
    view = platform->create_web_view();
    view->set_navigation_filter([](const std::string& uri) { return allow_navigation(uri, std::nullopt); });
  }
  void load() {
    bool loaded = false;
    view->on_load_finished([&](const std::string&) { loaded = true; });
    view->load_html(kStandInPage);
    ASSERT_TRUE(spin_until([&] { return loaded; }));
  }
  std::expected<Json, std::string> call(const std::string& body, const Json& args) {
    std::optional<std::expected<Json, std::string>> got;
    view->call_function_with_result(body, args, [&](std::expected<Json, std::string> r) { got = std::move(r); });
    if (!spin_until([&] { return got.has_value(); })) return std::unexpected(std::string("no answer"));
    return *got;
  }
  Json got() { return call("return window.__got;", Json::object()).value_or(Json(nullptr)); }
};

// Each call the app made into one recording view, and how.
struct Made {
  std::string what;
  FakeWebView::Call call;
  bool awaited;
};

std::vector<Made> calls_of(FakePlatform& p, const FakeWebView& v, const std::string& what) {
  std::vector<Made> out;
  for (const auto& c : v.function_calls) {
    const bool async = std::any_of(p.calls.begin(), p.calls.end(),
                                   [&](const std::string& l) { return l == "view.call_async " + c.body + " " + c.args.dump(); });
    out.push_back({what, c, async});
  }
  return out;
}

class PageCallsOnWebKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("GDK_BACKEND", "x11", 1);
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no X display";
  }
};

}  // namespace

TEST_F(PageCallsOnWebKit, EveryCallTheAppMakesReachesThePage) {
  std::vector<Made> made;
  // The main page: the task workshop, a menu's page action, a mascot
  // change, the wake and the return from away.
  FakePlatform main;
  main.executables[kEngine] = 1;
  AppOptions options;
  options.engine = kEngine;
  auto app = std::make_unique<DesktopApp>(main, options);
  app->start();
  main.process->out(kBase + "\n");
  FakeWebView& page = *main.view;
  const std::size_t before = page.function_calls.size();
  app->open_task_workshop(dto(row("claude:9")));
  main.status_item->action("menuQuickSync");
  main.status_item->action("menuPickMascot:cat");
  app->hide_to_mascot();
  main.advance(std::chrono::milliseconds(500));
  app->show_main_window();
  main.idle_seconds = 700;
  main.advance(std::chrono::milliseconds(2000));
  main.idle_seconds = 1;
  main.advance(std::chrono::milliseconds(2000));
  auto all = calls_of(main, page, "main page");
  made.insert(made.end(), all.begin() + static_cast<std::ptrdiff_t>(before), all.end());

  // The live panel: the payload with a snapshot (nulls and booleans in it),
  // and the draft panel's open and end.
  FakePlatform hud;
  MascotController c{hud};
  c.start(kBase, "tok");
  hud.views[0]->finish_load(kBase + "live-hud.html");
  Json r = row("claude:1", "done");
  r["unread"] = true;
  r["notify_seq"] = 3;
  hud.respond(HttpResponse{200, snapshot(Json::array({r})).dump()});
  c.set_expanded(true, true);
  for (auto& m : calls_of(hud, *hud.views[0], "live panel")) made.push_back(m);
  FakePlatform drafts;
  DraftPanel d(drafts, kBase, "tok");
  d.show(dto(row("codex:7", "working")), 2, "cat", true, {0, 0, 1440, 875});
  drafts.views[0]->finish_load(kBase + "live-hud.html?draft=1");
  d.dismiss_draft();
  for (auto& m : calls_of(drafts, *drafts.views[0], "draft panel")) made.push_back(m);

  ASSERT_TRUE(std::any_of(made.begin(), made.end(), [](const Made& m) { return m.call.body.find("openTaskWorkshop") != std::string::npos; }));
  ASSERT_TRUE(std::any_of(made.begin(), made.end(), [](const Made& m) { return m.call.body == LiveMonitorContentView::kOpenDraftScript; }));
  ASSERT_TRUE(std::any_of(made.begin(), made.end(), [](const Made& m) { return m.call.body.find("__ihOnReturnedFromAway") != std::string::npos; }));
  ASSERT_TRUE(std::any_of(made.begin(), made.end(), [](const Made& m) {
    return m.call.body == LiveMonitorContentView::kPayloadScript && !page_values(m.call.args)["payload"]["snapshot"].is_null();
  }));

  RealView real;
  real.load();
  std::size_t seen = 0;
  for (const auto& m : made) {
    SCOPED_TRACE(m.what + ": " + m.call.body);
    // Made as the app made it: awaited calls answer true, the others leave
    // only their trace in the page.
    if (m.awaited) {
      const auto answer = real.call(m.call.body, m.call.args);
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, Json(true));
    } else {
      real.view->call_function(m.call.body, m.call.args);
    }
    Json got;
    ASSERT_TRUE(spin_until([&] {
      got = real.got();
      return got.is_array() && got.size() > seen;
    })) << "the page function was not called";
    ASSERT_EQ(got.size(), seen + 1);
    const Json& call = got[seen++];
    // What the page got, argument by argument, is what the app meant.
    const Json want = page_values(m.call.args);
    const Json& args = call["args"];
    const std::string fn = call["fn"];
    // Each function's parameters, in order.
    static const std::map<std::string, std::vector<std::string>> kParameters = {
        {"openTaskWorkshop", {"id", "seq"}},      {"__qmOpenDraft", {"row", "level", "mascot", "muted"}},
        {"__qmApplyLivePayload", {"payload"}},    {"__ihDesktopAction", {"action"}},
        {"__ihSetMascot", {"kind"}},              {"__ihOnReturnedFromAway", {"minutes"}},
        {"__ihOpenCatchup", {"minutes"}}};
    Json expected = Json::array();
    if (const auto it = kParameters.find(fn); it != kParameters.end())
      for (const auto& name : it->second) expected.push_back(want.at(name));
    if (fn == "__qmEndDraft") expected = Json::array({false});  // in the script text
    // Compared as values: the page keeps no key order.
    EXPECT_EQ(nlohmann::json::parse(args.dump()), nlohmann::json::parse(expected.dump())) << fn;
    if (fn == "__qmOpenDraft") {
      EXPECT_EQ(args[0]["session_id"], "codex:7");
      EXPECT_EQ(args[3], true);
    }
    if (fn == "openTaskWorkshop") {
      EXPECT_EQ(args, Json::array({"claude:9", nullptr}));
    }
  }
}

// The workshop bridge's answers (texts, and errors) as the page's promise
// sees them.
TEST_F(PageCallsOnWebKit, BridgeRepliesReachThePage) {
  const std::vector<std::expected<Json, std::string>> replies = {
      Json("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"), Json("unknown"), Json("copied"), Json("failed"),
      Json("rejected"), Json("cancelled"), std::unexpected(std::string("窗口尚未就绪"))};
  RealView real;
  real.view->add_reply_handler("workshop", [&](const platform::ScriptMessage& m, platform::WebView::Reply reply) {
    reply(replies.at(m.body.at("n").get<std::size_t>()));
  });
  real.load();
  for (std::size_t i = 0; i < replies.size(); ++i) real.view->call_function("const {n} = JSON.parse(args); window.__ask(n);", page_args({{"n", i}}));
  Json got;
  ASSERT_TRUE(spin_until([&] {
    got = real.got();
    return got.is_array() && got.size() == replies.size();
  })) << got;
  for (const Json& g : got) {
    const auto& want = replies.at(g.at("reply").get<std::size_t>());
    if (want) {
      EXPECT_EQ(g["value"], *want) << g;
    } else {
      EXPECT_EQ(g["error"], want.error()) << g;
    }
  }
}
