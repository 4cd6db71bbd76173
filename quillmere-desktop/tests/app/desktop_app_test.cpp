// The app on the recording fake: start-up order, the engine's life, the page
// hand-over, and the message checks.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>

#include "fake_platform.hpp"
#include "quillmere_desktop/core/desktop_app.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using platform::fake::FakePlatform;

namespace {

const std::string kEngine = "/opt/qm/bin/quillmere-engine";
const std::string kBase = "http://127.0.0.1:48236/";

struct Started {
  FakePlatform p;
  std::unique_ptr<DesktopApp> app;
  explicit Started(bool engine_present = true, AppOptions options = {}) {
    if (engine_present) p.executables[kEngine] = 1;
    app = std::make_unique<DesktopApp>(p, std::move(options));
    app->start();
  }
  std::string env(const std::string& name) const {
    for (const auto& e : p.last_opts.environment)
      if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    return {};
  }
  std::size_t count(const std::string& prefix) const {
    return static_cast<std::size_t>(
        std::count_if(p.calls.begin(), p.calls.end(), [&](const auto& c) { return c.starts_with(prefix); }));
  }
};

int exited(int code) { return code << 8; }  // a wait status of a normal exit

}  // namespace

TEST(DesktopApp, StartUpOrder) {
  Started s;
  const std::vector<std::string> expected = {
      "view.create",
      "view.handler desktop",
      "view.reply_handler workshop",
      "view.user_script",
      "view.transparent on",
      // 1920 × 1050 work area: 1088 × 640, centred.
      "window.create Quillmere 416,205 1088x640 min 980x640",
      "window.content",
      "window.overlay",  // the launch cover
      "window.show activate",
      "pipe.create",
  };
  ASSERT_GE(s.p.calls.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(s.p.calls.begin(), s.p.calls.begin() + expected.size()), expected);
  // Then the mascot (pill shown, panel not), notifications, and the engine last.
  auto at = [&](const std::string& c) { return std::find(s.p.calls.begin(), s.p.calls.end(), c) - s.p.calls.begin(); };
  EXPECT_LT(at("window.show"), at("notify.permission"));
  EXPECT_EQ(s.p.calls.back(), "spawn /opt/qm/bin/quillmere-engine --port 0 --auto-ingest --desktop-input");
  EXPECT_TRUE(s.app->launch_covered());
  EXPECT_EQ(s.p.view->user_scripts[0],
            "window.__QM_NATIVE_MAC = true; window.__QM_RETURN_IDLE_MIN = 10; "
            "document.documentElement.classList.add('qm-native-mac');");
  // The engine reads the app's command pipe and gets both secrets.
  EXPECT_EQ(s.p.last_opts.stdin_pipe, s.p.pipe);
  EXPECT_TRUE(s.p.last_opts.die_with_parent);
  EXPECT_EQ(s.env("RIRIR_ARAVURUR_EZIZ_IDA").size(), 36u);
  EXPECT_EQ(s.env("QUILLMERE_ACCESS_TOKEN").size(), 64u);
  EXPECT_EQ(s.env("HOME"), "/home/u");
  // Nothing loads and nothing polls before the engine's line.
  EXPECT_EQ(s.count("view.load"), 0u);
  EXPECT_EQ(s.count("http"), 0u);
}

// On a software GL renderer the web views are made unaccelerated, before
// the first one exists; on a GPU WebKit decides.
TEST(DesktopApp, SoftwareGlMakesTheWebViewsUnaccelerated) {
  const struct {
    std::string renderer;
    bool software;
  } cases[] = {{"llvmpipe (LLVM 15.0.6, 256 bits)", true},  {"softpipe", true},
               {"Software Rasterizer", true},                {"Google SwiftShader", true},
               {"", true},                                   {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
               {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)", false}};
  for (const auto& c : cases) {
    FakePlatform p;
    p.executables[kEngine] = 1;
    p.renderer = c.renderer;
    DesktopApp app(p, AppOptions{});
    app.start();
    const auto on = std::find(p.calls.begin(), p.calls.end(), "web views software on");
    const auto first_view = std::find(p.calls.begin(), p.calls.end(), "view.create");
    EXPECT_EQ(on != p.calls.end(), c.software) << c.renderer;
    if (c.software) {
      EXPECT_LT(on, first_view) << c.renderer;
    }
  }
}

TEST(DesktopApp, StoredIdleThresholdReachesThePage) {
  FakePlatform p;
  p.settings_.values["qm_return_idle_secs"] = 300.0;
  DesktopApp app(p, {});
  app.start();
  EXPECT_NE(p.view->user_scripts[0].find("__QM_RETURN_IDLE_MIN = 5;"), std::string::npos);
}

TEST(DesktopApp, BaseUrlLineLoadsThePageWithTheTokenAndStartsThePoll) {
  Started s;
  const std::string token = s.env("QUILLMERE_ACCESS_TOKEN"), key = s.env("RIRIR_ARAVURUR_EZIZ_IDA");
  s.p.process->out("http://127.0.0.1:4823");
  EXPECT_EQ(s.count("view.load"), 0u);
  s.p.process->out("6/\n");
  EXPECT_EQ(s.app->loaded_url(), kBase);
  const std::string page = kBase + "#token=" + token;
  EXPECT_EQ(s.count("view.load " + page + " 60000"), 1u);
  // The live panel's page, with the same token.
  EXPECT_EQ(s.count("view.load " + kBase + "live-hud.html#token=" + token + " 60000"), 1u);
  EXPECT_EQ(s.app->launch_cover()->status(), "正在读取本地记录");
  // The read-key script quotes its values as JSON and matches the page only.
  ASSERT_EQ(s.p.view->user_scripts.size(), 2u);
  EXPECT_EQ(s.p.view->user_scripts[1], "if (location.href === \"" + page + "\" || location.href === \"" + kBase +
                                           "\") Object.defineProperty(window, 'zudazArorazazOda', {value: \"" + key +
                                           "\"});");
  // The first poll goes out at once, with the token.
  ASSERT_EQ(s.p.requests.size(), 1u);
  EXPECT_EQ(s.p.requests[0].request.url, kBase + "api/live/sessions");
  const auto& h = s.p.requests[0].request.headers;
  EXPECT_NE(std::find(h.begin(), h.end(), std::pair<std::string, std::string>{"x-quillmere-token", token}), h.end());
  // A second line changes nothing.
  s.p.process->out("http://127.0.0.1:1/\n");
  EXPECT_EQ(s.count("view.load"), 2u);
  EXPECT_EQ(s.p.view->user_scripts.size(), 2u);
}

TEST(DesktopApp, TwoLaunchesHandOverDifferentSecrets) {
  FakePlatform p1, p2;
  p1.executables[kEngine] = p2.executables[kEngine] = 1;
  p2.random_seed = 77;
  DesktopApp a1(p1, {}), a2(p2, {});
  a1.start();
  a2.start();
  EXPECT_NE(p1.last_opts.environment, p2.last_opts.environment);
}

TEST(DesktopApp, ErrorPages) {
  const struct {
    const char* what;
    std::function<void(Started&)> act;
    std::string shown;  // part of the error page; empty: no error page
  } cases[] = {
      {"bad first line", [](Started& s) { s.p.process->out("http://localhost:48236/\n"); }, "本地服务地址无效。"},
      {"ended before its line",
       [](Started& s) {
         s.p.process->err("database <locked>\n");
         s.p.process->exit(exited(1));
       },
       "本地服务启动失败。\ndatabase &lt;locked>\n"},
      {"ended after its line",
       [](Started& s) {
         s.p.process->out(kBase + "\n");
         s.p.process->exit(exited(0));
       },
       ""},
      {"page load failed",
       [](Started& s) {
         s.p.process->out(kBase + "\n");
         s.p.view->fail_load({false, "Connection refused"});
       },
       "无法打开农场。\nConnection refused"},
      {"cancelled load", [](Started& s) {
         s.p.process->out(kBase + "\n");
         s.p.view->fail_load({true, "cancelled"});
       }, ""},
      {"failure after the first frame",
       [](Started& s) {
         s.p.process->out(kBase + "\n");
         s.p.view->post("desktop", {{"cmd", "firstFrame"}}, kBase);
         s.p.view->fail_load({false, "gone"});
       },
       ""},
  };
  for (const auto& c : cases) {
    Started s;
    c.act(s);
    if (c.shown.empty()) {
      EXPECT_EQ(s.count("view.load_html"), 0u) << c.what;
    } else {
      EXPECT_EQ(s.count("view.load_html"), 1u) << c.what;
      EXPECT_NE(s.p.view->last_html.find(c.shown), std::string::npos) << c.what << ": " << s.p.view->last_html;
      EXPECT_FALSE(s.app->launch_covered()) << c.what;
    }
    // No second engine, ever.
    EXPECT_EQ(s.count("spawn"), 1u) << c.what;
  }

  Started missing(false);
  EXPECT_EQ(missing.count("spawn"), 0u);
  EXPECT_NE(missing.p.view->last_html.find("找不到 quillmere-engine 程序"), std::string::npos);

  FakePlatform p;
  p.executables[kEngine] = 1;
  p.fail_spawn = true;
  DesktopApp app(p, {});
  app.start();
  EXPECT_NE(p.view->last_html.find("无法启动内置服务：No such file or directory"), std::string::npos);
}

TEST(DesktopApp, RetryAndCrashReloadTheSamePage) {
  Started s;
  s.app->retry_launch();  // no address yet: nothing
  EXPECT_EQ(s.count("view.load"), 0u);
  s.p.view->crash_web_process();
  EXPECT_EQ(s.count("view.load"), 0u);
  s.p.process->out(kBase + "\n");
  s.app->retry_launch();
  EXPECT_EQ(s.count("view.load " + kBase + "#token="), 2u);
  s.p.view->post("desktop", {{"cmd", "firstFrame"}}, kBase);
  s.app->retry_launch();  // the cover is gone: nothing
  EXPECT_EQ(s.count("view.load " + kBase + "#token="), 2u);
  s.p.view->crash_web_process();  // a crash still reloads
  EXPECT_EQ(s.count("view.load " + kBase + "#token="), 3u);
}

TEST(DesktopApp, MessagesOnlyFromTheOwnPage) {
  Started s;
  // Before the engine's address is known nothing is obeyed.
  s.p.view->post("desktop", {{"cmd", "drag"}}, kBase);
  EXPECT_EQ(s.count("window.drag"), 0u);
  s.p.process->out(kBase + "\n");
  for (const std::string& uri : {std::string("http://127.0.0.1:9/"), kBase + "live-hud.html", std::string("about:blank")})
    s.p.view->post("desktop", {{"cmd", "drag"}}, uri);
  s.p.view->post("desktop", Json::array({"drag"}), kBase);
  s.p.view->post("desktop", {{"cmd", 5}}, kBase);
  EXPECT_EQ(s.count("window.drag"), 0u);
  // Another fragment is another address, the token's own is the page.
  s.p.view->post("desktop", {{"cmd", "drag"}}, kBase + "#fieldguide");
  s.p.view->post("desktop", {{"cmd", "drag"}}, kBase + "#token=x");
  EXPECT_EQ(s.count("window.drag"), 0u);
  const std::string loaded = s.p.view->uri();  // the base with the token fragment
  s.p.view->post("desktop", {{"cmd", "drag"}}, loaded);
  s.p.view->post("desktop", {{"cmd", "minimize"}}, kBase);
  EXPECT_EQ(s.count("window.drag"), 1u);
  EXPECT_EQ(s.count("window.minimize"), 1u);
  // While the view itself shows another address nothing is obeyed.
  s.p.view->uri_ = kBase + "#fieldguide";
  s.p.view->post("desktop", {{"cmd", "drag"}}, kBase);
  EXPECT_EQ(s.count("window.drag"), 1u);
  s.p.view->uri_ = kBase;
  // The window is minimised: the workshop is not answered until it is back.
  auto minimised = s.p.view->post("workshop", {{"cmd", "copy"}, {"text", "x"}}, kBase);
  ASSERT_TRUE(minimised && !*minimised);
  EXPECT_EQ(minimised->error(), "请检查当前窗口");
  s.app->show_main_window();
  auto reply = s.p.view->post("workshop", {{"cmd", "copy"}, {"text", "x"}}, kBase);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, "copied");
  // Frames may only go to the engine's pages.
  ASSERT_TRUE(s.p.view->filter);
  EXPECT_TRUE(s.p.view->filter(kBase + "index.html"));
  EXPECT_FALSE(s.p.view->filter("https://example.org/"));
}

TEST(DesktopApp, ZoomUsesTheWorkArea) {
  Started s;
  s.p.process->out(kBase + "\n");
  s.p.view->post("desktop", {{"cmd", "zoom"}}, kBase);
  EXPECT_EQ(s.count("window.frame 12,12 1896x1026 180ms"), 1u) << s.p.calls.back();
  s.p.view->post("desktop", {{"cmd", "zoom"}}, kBase);
  EXPECT_EQ(s.count("window.frame 416,205 1088x640 180ms"), 1u) << s.p.calls.back();
}

TEST(DesktopApp, ShowAndHideTheMainWindow) {
  Started s;
  s.p.window->hide();
  s.app->show_main_window();
  EXPECT_EQ(s.count("window.fade 1 180ms"), 1u);
  EXPECT_EQ(s.count("view.call window.__ihOnDisplayWake && window.__ihOnDisplayWake(); {}"), 1u);
  s.app->show_main_window();  // already visible: no fade
  EXPECT_EQ(s.count("window.fade"), 1u);
  s.app->hide_to_mascot();
  s.p.advance(std::chrono::milliseconds(150));
  EXPECT_FALSE(s.p.window->is_visible());
  EXPECT_DOUBLE_EQ(s.p.window->opacity, 1.0);

  s.p.reduced_motion = true;
  s.app->show_main_window();
  s.app->hide_to_mascot();
  EXPECT_EQ(s.count("window.fade"), 2u);  // no more fades
  EXPECT_FALSE(s.p.window->is_visible());
  // A window off every screen comes back onto one.
  s.p.window->set_frame({5000, 5000, 800, 600}, platform::Motion::at_once());
  s.app->show_main_window();
  EXPECT_EQ(s.p.window->frame(), (Rect{1120, 450, 800, 600}));
}

// Quitting says so before anything else, once: the program stops reading
// second starts there, so none made while the engine stops is swallowed.
TEST(DesktopApp, QuittingIsSaidBeforeTheEngineIsStopped) {
  std::vector<std::string>* calls = nullptr;
  int said = 0;
  AppOptions options;
  options.on_quitting = [&] {
    ++said;
    calls->push_back("app.quitting");
  };
  Started s(true, std::move(options));
  calls = &s.p.calls;
  s.app->will_terminate();
  s.app->will_terminate();
  EXPECT_EQ(said, 1);
  const auto at = [&](const std::string& c) { return std::find(s.p.calls.begin(), s.p.calls.end(), c) - s.p.calls.begin(); };
  ASSERT_LT(at("app.quitting"), std::ptrdiff_t(s.p.calls.size()));
  EXPECT_LT(at("app.quitting"), at("process.stop_reading"));
  EXPECT_LT(at("app.quitting"), at("process.terminate"));
}

TEST(DesktopApp, QuitEndsTheEngineOnce) {
  Started s;
  s.p.process->err("Open http://127.0.0.1:48236/#token=" + s.env("QUILLMERE_ACCESS_TOKEN") + " in a browser\n");
  ASSERT_FALSE(s.p.logs.empty());
  EXPECT_EQ(s.p.logs.back(), "quillmere-engine: Open http://127.0.0.1:48236/#token=… in a browser");
  s.app->will_terminate();
  s.app->will_terminate();
  EXPECT_EQ(s.count("process.terminate"), 1u);
  EXPECT_EQ(s.count("process.stop_reading"), 1u);
  // The app waits for the engine it stopped, so it leaves none behind.
  EXPECT_EQ(s.count("process.wait_exit 3000 ms"), 1u);
  EXPECT_FALSE(s.p.process->running());

  Started gone;
  gone.p.process->exit(exited(0));
  gone.app->will_terminate();
  EXPECT_EQ(gone.count("process.terminate"), 0u);
  EXPECT_EQ(gone.count("process.wait_exit 3000 ms"), 0u);

  // An engine that outlasts the wait is named, and the app still ends.
  Started stuck;
  stuck.p.process->ends_when_waited = false;
  stuck.app->will_terminate();
  EXPECT_EQ(stuck.count("process.wait_exit 3000 ms"), 1u);
  ASSERT_FALSE(stuck.p.logs.empty());
  EXPECT_EQ(stuck.p.logs.back(), "Quillmere desktop: the engine has not ended yet");
}
