// The mascot's presentation state machine and placement over fake screens,
// on the virtual clock: first launch, restored settings, expand and
// collapse with their fades, screens going away, drags and panel sizes.
#include <gtest/gtest.h>

#include "../core/live_fixtures.hpp"
#include "fake_platform.hpp"
#include "quillmere_desktop/core/mascot_controller.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using platform::fake::FakePlatform;
using platform::fake::FakeWindow;
using P = MascotController::Presentation;
using std::chrono::milliseconds;

namespace {

struct Mascot {
  FakePlatform p;
  std::unique_ptr<MascotController> c;
  int menus = 0;
  explicit Mascot(std::function<void(FakePlatform&)> setup = nullptr) {
    if (setup) setup(p);
    c = std::make_unique<MascotController>(p);
    c->on_menus_changed = [this] { ++menus; };
  }
  FakeWindow& pill() const { return static_cast<FakeWindow&>(c->pill_window()); }
  FakeWindow& panel() const { return static_cast<FakeWindow&>(c->panel_window()); }
  // Frames y-up, as the rules speak of them.
  Rect up(const FakeWindow& w) const { return flip_y(w.frame(), p.desktop_h); }
  const platform::Json& setting(const std::string& k) const { return p.settings_.values.at(k); }
};

}  // namespace

TEST(Presentation, FirstLaunchShowsThePillAtTheLowerRight) {
  Mascot m;
  EXPECT_EQ(m.c->presentation(), P::collapsed);
  EXPECT_EQ(m.c->kind(), "farmer");
  EXPECT_EQ(m.c->theme(), "wheat");
  EXPECT_TRUE(m.pill().is_visible());
  EXPECT_FALSE(m.panel().is_visible());
  // Work area y-up (0, 30, 1920, 1050): 18 from the right, 24 up.
  EXPECT_EQ(m.up(m.pill()), (Rect{1822, 54, 80, 80}));
  EXPECT_EQ(m.panel().frame().size(), (Size{416, 200}));
  EXPECT_FALSE(m.pill().opts.accepts_focus);
  EXPECT_TRUE(m.pill().opts.floating && m.pill().opts.all_workspaces && m.pill().opts.skip_taskbar);
  EXPECT_EQ(m.menus, 0);
}

TEST(Presentation, RestoredSettings) {
  const struct {
    platform::Json size;
    std::optional<Size> custom;
  } cases[] = {{platform::Json::array({371, 600}), std::nullopt},
               {platform::Json::array({372, 200}), Size{372, 200}},
               {platform::Json::array({500, 199}), std::nullopt},
               {platform::Json::array({500}), std::nullopt},
               {platform::Json("500x400"), std::nullopt}};
  for (const auto& c : cases) {
    Mascot m([&](FakePlatform& p) { p.settings_.values["qm_panel_size"] = c.size; });
    EXPECT_EQ(m.c->custom_size(), c.custom) << c.size.dump();
    EXPECT_EQ(m.p.settings_.values.at("qm_panel_size"), c.size);  // a bad one is left stored
  }
  Mascot hidden([](FakePlatform& p) {
    p.settings_.values["ih_mascot_visible"] = false;
    p.settings_.values["ih_mascot"] = "cat";
    p.settings_.values["qm_hud_theme"] = "pine";
  });
  EXPECT_EQ(hidden.c->presentation(), P::hidden);
  EXPECT_FALSE(hidden.pill().is_visible());
  EXPECT_EQ(hidden.c->kind(), "cat");
  EXPECT_EQ(hidden.c->theme(), "pine");
  hidden.c->set_expanded(true);
  EXPECT_EQ(hidden.setting("ih_mascot_visible"), true);
  // A stored kind outside the four shows (and goes on) as the farmer.
  Mascot odd([](FakePlatform& p) { p.settings_.values["ih_mascot"] = "'); alert(1); ('"; });
  EXPECT_EQ(odd.c->kind(), "farmer");
}

TEST(Presentation, ExpandAndCollapseWithTheirFades) {
  Mascot m;
  m.c->set_expanded(true);
  EXPECT_EQ(m.c->presentation(), P::expanded);
  EXPECT_EQ(m.c->anchor().corner(), "right bottom");
  EXPECT_TRUE(m.c->mascot_view().panel_expanded());
  // The panel shares the pill's lower-right corner.
  EXPECT_EQ(m.up(m.panel()), (Rect{1486, 54, 416, 200}));
  EXPECT_TRUE(m.panel().is_visible());
  EXPECT_EQ(m.menus, 1);
  m.p.advance(milliseconds(179));
  EXPECT_TRUE(m.pill().is_visible());
  m.p.advance(milliseconds(1));
  EXPECT_FALSE(m.pill().is_visible());
  EXPECT_EQ(m.pill().opacity, 1);
  EXPECT_EQ(m.panel().opacity, 1);

  m.c->set_expanded(true);  // no change: nothing, not even the menus
  EXPECT_EQ(m.menus, 1);

  m.c->set_expanded(false);
  EXPECT_EQ(m.c->presentation(), P::collapsed);
  EXPECT_TRUE(m.pill().is_visible());
  m.p.advance(milliseconds(140));
  EXPECT_FALSE(m.panel().is_visible());
  EXPECT_EQ(m.panel().opacity, 1);
  EXPECT_EQ(m.pill().opacity, 1);
  // Parked at the panel's corner and remembered.
  EXPECT_EQ(m.up(m.pill()).origin(), (Point{1822, 54}));
  EXPECT_EQ(m.setting("qm_mascot_x"), 1822);
  EXPECT_EQ(m.setting("qm_mascot_y"), 54);
  EXPECT_EQ(m.setting("qm_mascot_w"), 80);
  EXPECT_EQ(m.menus, 2);
  m.c->set_expanded(false);
  EXPECT_EQ(m.menus, 2);
}

TEST(Presentation, CollapseDuringTheExpandFadeLeavesThePillShowing) {
  Mascot m;
  m.c->set_expanded(true);
  m.p.advance(milliseconds(100));
  m.c->set_expanded(false);
  m.p.advance(milliseconds(500));
  EXPECT_EQ(m.c->presentation(), P::collapsed);
  EXPECT_TRUE(m.pill().is_visible());
  EXPECT_EQ(m.pill().opacity, 1);
  EXPECT_FALSE(m.panel().is_visible());
  EXPECT_EQ(m.panel().opacity, 1);
  // And the other way: expand again inside the collapse fade.
  m.c->set_expanded(true);
  m.p.advance(milliseconds(250));
  m.c->set_expanded(false);
  m.p.advance(milliseconds(50));
  m.c->set_expanded(true);
  m.p.advance(milliseconds(500));
  EXPECT_TRUE(m.panel().is_visible());
  EXPECT_FALSE(m.pill().is_visible());
  EXPECT_EQ(m.pill().opacity, 1);
}

TEST(Presentation, ReducedMotionSwitchesAtOnce) {
  Mascot m;
  m.p.reduced_motion = true;
  const auto fades = [&] { return std::count_if(m.p.calls.begin(), m.p.calls.end(), [](auto& c) { return c.starts_with("window.fade"); }); };
  m.c->set_expanded(true);
  EXPECT_FALSE(m.pill().is_visible());
  EXPECT_EQ(m.panel().opacity, 1);
  m.c->set_expanded(false);
  EXPECT_FALSE(m.panel().is_visible());
  EXPECT_TRUE(m.pill().is_visible());
  EXPECT_EQ(fades(), 0);
}

TEST(Presentation, UnpluggedScreenSendsThePillToARemainingOne) {
  Mascot m([](FakePlatform& p) {
    p.screen_list.push_back({{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, false});
    p.settings_.values["qm_mascot_x"] = 3000;
    p.settings_.values["qm_mascot_y"] = 300;
    p.settings_.values["qm_mascot_w"] = 80;
  });
  EXPECT_EQ(m.up(m.pill()).origin(), (Point{3000, 300}));
  // Still on its screen: a reconcile that changes nothing moves nothing.
  const auto moves = [&] { return std::count_if(m.p.calls.begin(), m.p.calls.end(), [](auto& c) { return c.starts_with("window.frame"); }); };
  const auto before = moves();
  m.c->reconcile_screen_position();
  EXPECT_EQ(moves(), before);
  m.p.screen_list.pop_back();
  m.c->reconcile_screen_position();
  EXPECT_EQ(m.up(m.pill()).origin(), (Point{1836, 300}));
  EXPECT_TRUE(m.pill().is_visible());
  // Nothing stored by a reconcile.
  EXPECT_EQ(m.setting("qm_mascot_x"), 3000);
}

TEST(Presentation, DraggedPillAndDraggedPanel) {
  Mascot m;
  m.c->set_expanded(true);
  // The pill dropped at the upper left: stored, the panel follows, animated.
  m.c->mascot_view().on_position_changed(Point{100, 900});
  EXPECT_EQ(m.setting("qm_mascot_x"), 100);
  EXPECT_EQ(m.c->anchor().corner(), "left top");
  EXPECT_EQ(m.p.calls.back().substr(m.p.calls.back().size() - 5), "200ms");
  EXPECT_EQ(m.up(m.panel()), (Rect{100, 780, 416, 200}));
  // The user moves the open panel to the lower right and collapses it: the
  // pill shows at the panel's anchored corner there, and that is kept.
  m.panel().set_frame(flip_y({1400, 300, 416, 200}, 1080), platform::Motion::at_once());
  m.p.run_posted();
  m.c->set_expanded(false);
  EXPECT_EQ(m.up(m.pill()).origin(), (Point{1400, 420}));
  EXPECT_EQ(m.setting("qm_mascot_x"), 1400);
  EXPECT_EQ(m.setting("qm_mascot_y"), 420);
}

TEST(Presentation, PanelSizeRules) {
  // A screen only 150 high still gets the minimum height.
  Mascot small([](FakePlatform& p) { p.screen_list[0].work_area = {0, 930, 1920, 150}; });
  small.c->set_expanded(true);
  EXPECT_EQ(small.panel().frame().height, 200);

  Mascot m([](FakePlatform& p) { p.settings_.values["qm_panel_size"] = platform::Json::array({500, 400}); });
  m.c->set_expanded(true);
  // The page asks for more than the user's height: the user's height wins.
  m.c->hud().on_preferred_height_changed(700);
  EXPECT_EQ(m.panel().frame().size(), (Size{500, 400}));
  // Resizing to exactly the stored size stores nothing.
  m.p.settings_.values.erase("qm_mascot_x");
  m.c->panel_touched();
  m.c->live_panel().on_resize(Size{500, 400});
  EXPECT_FALSE(m.p.settings_.values.contains("qm_mascot_x"));
  // A real change is stored and parks the pill.
  m.c->live_panel().on_resize(Size{520, 400});
  EXPECT_EQ(m.setting("qm_panel_size"), platform::Json::array({520, 400}));
  EXPECT_TRUE(m.p.settings_.values.contains("qm_mascot_x"));
  // A reset forgets it.
  m.c->live_panel().on_resize(std::nullopt);
  EXPECT_FALSE(m.p.settings_.values.contains("qm_panel_size"));
  EXPECT_FALSE(m.c->custom_size());
}

TEST(Presentation, VisibilityAndTheMainWindowFold) {
  Mascot m;
  m.c->set_visible(false, false);
  EXPECT_EQ(m.c->presentation(), P::hidden);
  EXPECT_FALSE(m.pill().is_visible());
  EXPECT_FALSE(m.p.settings_.values.contains("ih_mascot_visible"));
  EXPECT_EQ(m.menus, 1);
  m.c->show_for_main_window_collapse();
  EXPECT_EQ(m.c->presentation(), P::collapsed);
  EXPECT_EQ(m.setting("ih_mascot_visible"), true);
  EXPECT_TRUE(m.pill().is_visible());
  EXPECT_EQ(m.menus, 1);
  m.c->set_visible(false);
  EXPECT_EQ(m.setting("ih_mascot_visible"), false);
  m.c->set_visible(true);
  EXPECT_EQ(m.c->presentation(), P::collapsed);
  EXPECT_TRUE(m.pill().is_visible());
}

// The pill takes the size its label needs within the work area, whatever
// size its window reported last: a fold while a resize is on its way must
// neither cut the label nor leave the pill past the screen's edge.
TEST(Presentation, ThePillKeepsItsLabelsSizeWithinTheWorkArea) {
  Mascot m;
  m.c->start("http://127.0.0.1:48236/", "tok");
  const int64_t now = m.p.now_ms();
  Json done = live_fixtures::row("claude:1", "done");
  done["unread"] = true;
  done["status_since_ms"] = done["updated_at_ms"] = now - 1000;
  done["turn_started_ms"] = now - 1000 - 12 * 60'000;
  m.p.respond(platform::HttpResponse{200, live_fixtures::snapshot(Json::array({done}), now).dump()});
  ASSERT_EQ(m.c->capsule().tone, LiveCapsule::Tone::done);
  const Rect area{0, 30, 1920, 1050};
  const Rect sized = m.up(m.pill());
  ASSERT_GT(sized.width, 80);
  EXPECT_LE(sized.max_x(), area.max_x());

  // Reported at the quiet pill's size, 4 px from the right edge.
  const Rect stale{area.max_x() - 4 - 80, sized.y, 80, 80};
  m.pill().report_frame(flip_y(stale, m.p.desktop_h));
  m.c->show_for_main_window_collapse();
  const Rect folded = m.up(m.pill());
  EXPECT_EQ(folded.size(), sized.size());
  EXPECT_LE(folded.max_x(), area.max_x() - 4);
  EXPECT_GE(folded.min_x(), area.min_x());

  // The same after a screen change, and on a work area narrower than the
  // label: the pill fits in it.
  m.pill().report_frame(flip_y(stale, m.p.desktop_h));
  m.c->reconcile_screen_position();
  EXPECT_EQ(m.up(m.pill()).size(), sized.size());
  EXPECT_LE(m.up(m.pill()).max_x(), area.max_x() - 4);

  // A work area (y-down) narrower than the label holds the whole pill.
  const Rect narrow{0, 0, sized.width - 20, 1050};
  m.p.screen_list = {platform::Screen{{0, 0, narrow.width, 1080}, narrow, true}};
  m.c->reconcile_screen_position();
  const Rect fitted = m.pill().frame();
  EXPECT_LE(fitted.width, narrow.width - 8);
  EXPECT_GE(fitted.min_x(), narrow.min_x() + 4);
  EXPECT_LE(fitted.max_x(), narrow.max_x() - 4);
}
