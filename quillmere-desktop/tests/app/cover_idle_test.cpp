// The launch cover's states and the return from a break, through the app
// on the fake.
#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "quillmere_desktop/core/desktop_app.hpp"
#include "quillmere_desktop/core/page_texts.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using platform::InputEvent;
using platform::fake::FakePlatform;
using std::chrono::milliseconds;

namespace {

const std::string kEngine = "/opt/qm/bin/quillmere-engine";
const std::string kBase = "http://127.0.0.1:48236/";

struct App {
  FakePlatform p;
  std::unique_ptr<DesktopApp> app;
  explicit App(std::function<void(FakePlatform&)> setup = nullptr) {
    p.executables[kEngine] = 1;
    if (setup) setup(p);
    app = std::make_unique<DesktopApp>(p, AppOptions{});
    app->start();
  }
  std::size_t count(const std::string& prefix) const {
    return static_cast<std::size_t>(
        std::count_if(p.calls.begin(), p.calls.end(), [&](const auto& c) { return c.starts_with(prefix); }));
  }
  bool cover_input(InputEvent::Kind k, Point local) {
    InputEvent e;
    e.kind = k;
    e.local = local;
    return p.window->input(e);
  }
};

}  // namespace

TEST(LaunchCover, OpeningLoadingThenTheReloadButton) {
  App a([](FakePlatform& p) { p.settings_.values["ih_mascot"] = "cat"; });
  LaunchCover* cover = a.app->launch_cover();
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->status(), "正在打开农场");
  EXPECT_EQ(cover->kind(), "cat");
  a.p.settings_.values["ih_mascot"] = "bot";  // read once
  // 20 s before the engine speaks: no button yet, it counts from loading.
  a.p.advance(milliseconds(20'000));
  a.p.process->out(kBase + "\n");
  EXPECT_EQ(cover->status(), "正在读取本地记录");
  EXPECT_EQ(cover->kind(), "cat");
  a.p.advance(milliseconds(14'999));
  EXPECT_FALSE(cover->has_reload_button());
  a.p.advance(milliseconds(1));
  EXPECT_TRUE(cover->has_reload_button());

  // The button reloads; a press elsewhere drags the window.
  platform::fake::RecordingPainter painter(a.p);
  a.p.window->draw_overlay(painter);  // the cover learns its size
  const Size bounds = a.p.window->frame().size();
  const Rect b = LaunchCover::button_rect(nullptr, &a.p, bounds);
  const Point on_button{b.mid_x(), bounds.height - b.mid_y()};
  const auto loads = a.count("view.load " + kBase + "#token=");
  EXPECT_TRUE(a.cover_input(InputEvent::Kind::press, on_button));
  EXPECT_TRUE(a.cover_input(InputEvent::Kind::release, on_button));
  EXPECT_EQ(a.count("view.load " + kBase + "#token="), loads + 1);
  a.cover_input(InputEvent::Kind::press, {5, 5});
  EXPECT_EQ(a.p.calls.back(), "window.drag");

  // The first frame fades it out and it is gone.
  a.p.view->post("desktop", {{"cmd", "firstFrame"}}, kBase);
  EXPECT_FALSE(a.app->launch_covered());
  EXPECT_EQ(a.count("window.overlay_removed 180ms"), 1u);
}

TEST(LaunchCover, GoesAtOnceForAnErrorOrWithReducedMotionAndNoButtonAfter) {
  App err;
  err.p.process->out("http://localhost:1/\n");  // a bad line: the error page
  EXPECT_FALSE(err.app->launch_covered());
  EXPECT_EQ(err.count("window.overlay_removed 0ms"), 1u);
  err.p.advance(milliseconds(30'000));  // no late button, no crash

  App still([](FakePlatform& p) { p.reduced_motion = true; });
  still.p.process->out(kBase + "\n");
  still.p.view->post("desktop", {{"cmd", "firstFrame"}}, kBase);
  EXPECT_EQ(still.count("window.overlay_removed 0ms"), 1u);
}

TEST(IdleReturnApp, ReturnTellsThePageAndTheLivePanel) {
  App a;
  a.p.idle_seconds = 700;
  a.p.advance(milliseconds(2000));
  a.p.idle_seconds = 1;
  a.p.advance(milliseconds(2000));
  EXPECT_EQ(a.app->mascot()->return_away_minutes(), 12);  // 700 s
  const auto& calls = a.p.view->function_calls;
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].body, "window.__ihOnDisplayWake && window.__ihOnDisplayWake();");
  EXPECT_EQ(calls.back().body,
            "const {minutes} = JSON.parse(args); window.__ihOnReturnedFromAway && window.__ihOnReturnedFromAway(minutes);");
  EXPECT_EQ(page_values(calls.back().args), (platform::Json{{"minutes", 12}}));
}

TEST(IdleReturnApp, WakeAfterSleepReportsTheGapLater) {
  App a;
  a.p.advance(milliseconds(2000));
  const auto returns = [&] { return a.count("view.call const {minutes} = JSON.parse(args); window.__ihOnReturnedFromAway"); };
  a.p.sleep_and_wake(milliseconds(20 * 60'000));
  // At once: the mascot is put back and the page redraws; the return is told later.
  EXPECT_EQ(a.count("view.call window.__ihOnDisplayWake"), 1u);
  a.p.advance(milliseconds(1200));
  EXPECT_EQ(returns(), 1u);
  EXPECT_EQ(a.app->mascot()->return_away_minutes(), 20);
}

TEST(IdleReturnApp, ScreenChangesRedrawButNeverReportAReturn) {
  App a;
  a.p.settings_.values["qm_mascot_x"] = 3000;
  a.p.settings_.values["qm_mascot_y"] = 300;
  a.p.change_screens({{{0, 0, 1280, 800}, {0, 0, 1280, 770}, true}});
  EXPECT_EQ(a.count("view.call window.__ihOnDisplayWake"), 1u);
  EXPECT_EQ(a.count("view.call const {minutes} = JSON.parse(args); window.__ihOnReturnedFromAway"), 0u);
  // The pill is back on the remaining screen.
  const Rect pill = a.app->mascot()->pill_window().frame();
  EXPECT_LE(pill.max_x(), 1280);
}
