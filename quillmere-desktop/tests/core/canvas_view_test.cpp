// The pill's view on the fake: its three forms and sizes, the refresh and
// size reports, the 20 Hz animation, the perch side, and press, drag and
// throw on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fake_platform.hpp"
#include "quillmere_desktop/core/canvas_view.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using platform::InputEvent;
using platform::fake::FakePlatform;
using platform::fake::FakeWindow;
using platform::fake::RecordingPainter;
using Kind = InputEvent::Kind;
using std::chrono::milliseconds;

namespace {

LiveCapsule capsule(LiveCapsule::Tone tone, std::optional<std::string> text, std::vector<std::string> agents = {}) {
  LiveCapsule c;
  c.tone = tone;
  c.text = std::move(text);
  c.agents = std::move(agents);
  return c;
}

// A view in a pill window on one 1920 × 1080 screen (work area to 1050).
struct Pill {
  FakePlatform p;
  std::unique_ptr<platform::Window> window;
  MascotCanvasView view{p};
  std::vector<Size> sizes;
  std::vector<Point> drops;
  int clicks = 0, doubles = 0;
  explicit Pill(Rect frame_down = {1700, 900, 80, 80}) {
    platform::WindowOptions opts;
    opts.title = "pill";
    opts.frame = frame_down;
    window = p.create_window(opts);
    window->show(false);
    window->on_occlusion([this] { view.occlusion_changed(); });
    view.move_to_window(window.get());
    view.on_preferred_size_changed = [this](Size s, bool) { sizes.push_back(s); };
    view.on_position_changed = [this](Point o) { drops.push_back(o); };
    view.on_click = [this] { ++clicks; };
    view.on_double_click = [this] { ++doubles; };
  }
  FakeWindow& w() const { return static_cast<FakeWindow&>(*window); }
  // An event at screen point (x, y) (y down), `t` seconds.
  bool send(Kind k, double x, double y, double t, int clicks = 1) {
    InputEvent e;
    e.kind = k;
    e.screen = {x, y};
    e.time_s = t;
    e.click_count = clicks;
    return view.handle_input(e);
  }
};

}  // namespace

TEST(CanvasView, FormsAndPreferredSizes) {
  FakePlatform p;
  MascotCanvasView v(p);
  EXPECT_EQ(v.form(), MascotCanvasView::Form::mascot_only);
  EXPECT_EQ(v.preferred_pill_size(), (Size{80, 80}));
  // The fake measures 0.56 × 12.5 = 7 per character.
  const struct {
    LiveCapsule c;
    MascotCanvasView::Form form;
    Size size;
  } cases[] = {
      {capsule(LiveCapsule::Tone::waiting, std::nullopt), MascotCanvasView::Form::waiting, {284, 118}},
      {capsule(LiveCapsule::Tone::quiet, "abcdef"), MascotCanvasView::Form::active, {128, 102}},
      // 40 wide, one agent: 40 + (28 + 8 + 5) + 19 + 13 = 113.
      {capsule(LiveCapsule::Tone::working, std::string(40 / 7, 'x') + "", {"codex"}), MascotCanvasView::Form::active,
       {std::ceil(std::ceil(5 * 7.0) + 41 + 19 + 13) + 20, 102}},
      {capsule(LiveCapsule::Tone::done, std::string(200, 'x'), {"a", "b"}), MascotCanvasView::Form::active, {300, 102}},
  };
  for (const auto& c : cases) {
    v.set_live(c.c);
    EXPECT_EQ(v.form(), c.form);
    EXPECT_EQ(v.preferred_pill_size(), c.size) << c.size.width;
  }
  EXPECT_DOUBLE_EQ(MascotCanvasView::logo_stack_width(0), 0);
  EXPECT_DOUBLE_EQ(MascotCanvasView::logo_stack_width(3), 68);
}

TEST(CanvasView, RefreshReportsOnlySizeChangesAboveHalfAPoint) {
  Pill t;
  t.view.refresh_visual_state(false);
  ASSERT_EQ(t.sizes.size(), 1u);
  EXPECT_EQ(t.sizes[0], (Size{80, 80}));
  const int before = t.w().redraws;
  t.view.set_badge_count(0);  // same value: still a refresh, no report
  EXPECT_GT(t.w().redraws, before);
  EXPECT_EQ(t.sizes.size(), 1u);
  // A changed lead title alone refreshes; a changed lead label alone does not.
  LiveCapsule w = capsule(LiveCapsule::Tone::waiting, "在等你");
  t.view.set_live(w);
  EXPECT_EQ(t.sizes.size(), 2u);
  const int r1 = t.w().redraws;
  w.lead_agent_label = "Codex 等你";
  t.view.set_live(w);
  EXPECT_EQ(t.w().redraws, r1);
  w.lead_title = "x";
  t.view.set_live(w);
  EXPECT_GT(t.w().redraws, r1);
}

TEST(CanvasView, PulseRunsOnlyWhileWorkingVisibleAndMotionAllowed) {
  Pill t;
  EXPECT_FALSE(t.view.pulse_running());
  t.view.set_live(capsule(LiveCapsule::Tone::working, "工作中"));
  EXPECT_TRUE(t.view.pulse_running());
  t.p.advance(milliseconds(50 * 10));
  EXPECT_NEAR(t.view.pulse_phase(), 1.6, 1e-9);  // 0.16 a tick, 3.2 rad a second
  t.p.advance(milliseconds(50 * 30));
  EXPECT_NEAR(t.view.pulse_phase(), std::fmod(0.16 * 40, 2 * std::numbers::pi), 1e-9);
  // Covered: the next tick stops it and resets the phase.
  t.w().set_occluded(true);
  EXPECT_FALSE(t.view.pulse_running());
  EXPECT_EQ(t.view.pulse_phase(), 0);
  t.w().set_occluded(false);
  EXPECT_TRUE(t.view.pulse_running());
  // Reduced motion: stops at the next tick; static bars.
  t.p.reduced_motion = true;
  t.p.advance(milliseconds(50));
  EXPECT_FALSE(t.view.pulse_running());
  RecordingPainter painter(t.p);
  t.view.draw(painter, {133, 102});
  std::vector<std::string> bars;
  for (const auto& l : painter.lines)
    if (l.find("#2D7A36") != std::string::npos) bars.push_back(l);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_NE(bars[0].find("x5.1 r1.1"), std::string::npos) << bars[0];
  EXPECT_NE(bars[1].find("x9.35 r1.1"), std::string::npos) << bars[1];
  EXPECT_NE(bars[2].find("x6.8 r1.1"), std::string::npos) << bars[2];
  // Not working: no timer at all.
  t.p.reduced_motion = false;
  t.view.set_live(capsule(LiveCapsule::Tone::done, "刚完成"));
  EXPECT_FALSE(t.view.pulse_running());
}

TEST(CanvasView, DragFollowsThePointerAndThrowsOnRelease) {
  const struct {
    const char* what;
    std::vector<std::pair<double, double>> moves;  // (dx, t) after the press at t = 0
    double landed_x;                               // window x after release (y down space)
  } cases[] = {
      // 50 to the right within 0.1 s: 500 px/s × 0.099 = 49.5 further.
      {"throw", {{10, 0.02}, {30, 0.06}, {50, 0.1}}, 1000 + 50 + 49.5},
      {"too slow to throw", {{20, 0.1}, {50, 0.3}}, 1050},
      {"a flick throws at most 220", {{50, 0.01}, {400, 0.02}}, 1000 + 400 + 220},
  };
  for (const auto& c : cases) {
    Pill t({1000, 500, 80, 80});
    t.send(Kind::press, 1040, 540, 0);
    EXPECT_TRUE(t.view.pressed());
    for (auto [dx, tt] : c.moves) t.send(Kind::drag, 1040 + dx, 540, tt);
    EXPECT_DOUBLE_EQ(t.w().frame().x, 1000 + c.moves.back().first) << c.what;  // follows at once
    t.send(Kind::release, 1040 + c.moves.back().first, 540, 0.5);
    EXPECT_FALSE(t.view.pressed());
    ASSERT_EQ(t.drops.size(), 1u) << c.what;
    EXPECT_NEAR(t.w().frame().x, c.landed_x, 1e-9) << c.what;
    // The origin reported is y-up: 1080 − 500 − 80.
    EXPECT_NEAR(t.drops[0].y, 500, 1e-9) << c.what;
    EXPECT_EQ(t.clicks, 0) << c.what;
  }
}

TEST(CanvasView, ShortDragIsAClickAndDropsStayOnScreen) {
  Pill t({1000, 500, 80, 80});
  t.send(Kind::press, 1040, 540, 0);
  t.send(Kind::drag, 1045, 540, 0.05);  // 5 points: the window moved, but it is a click
  t.send(Kind::release, 1045, 540, 0.1);
  EXPECT_EQ(t.clicks, 1);
  EXPECT_TRUE(t.drops.empty());
  EXPECT_DOUBLE_EQ(t.w().frame().x, 1005);
  t.send(Kind::press, 1045, 540, 0.3);
  t.send(Kind::release, 1045, 540, 0.35, 2);
  EXPECT_EQ(t.doubles, 1);
  EXPECT_EQ(t.clicks, 1);

  // Thrown off the right edge: clamped 4 inside the work area (1920 − 80 − 4).
  Pill edge({1800, 500, 80, 80});
  edge.send(Kind::press, 1840, 540, 0);
  edge.send(Kind::drag, 1900, 540, 0.05);
  edge.send(Kind::release, 1900, 540, 0.06);
  EXPECT_DOUBLE_EQ(edge.w().frame().x, 1836);
}

TEST(CanvasView, PerchSideFollowsTheScreenHalfButNotWhilePressed) {
  Pill t({1700, 500, 80, 80});
  EXPECT_TRUE(t.view.perch_right());
  t.send(Kind::press, 1740, 540, 0);
  t.send(Kind::drag, 140, 540, 0.3);  // to the left half, still pressed
  t.view.window_moved();
  EXPECT_TRUE(t.view.perch_right());
  t.p.reduced_motion = true;  // the drop lands at once
  t.send(Kind::release, 140, 540, 0.6);
  EXPECT_FALSE(t.view.perch_right());
}

TEST(CanvasView, HoverLiftsThePillAndLeavingClearsThePress) {
  Pill t;
  t.send(Kind::enter, 0, 0, 0);
  EXPECT_TRUE(t.view.hovered());
  EXPECT_EQ(t.p.calls.back(), "window.cursor hand");
  RecordingPainter hovered(t.p);
  t.view.draw(hovered, {80, 80});
  // The pill's body rises one point: y0 11 → top at 80 − 11 − 60 = 9.
  EXPECT_NE(std::find(hovered.lines.begin(), hovered.lines.end(), "rounded 10,9 60x60 r16 #FFFDF6@0.985"),
            hovered.lines.end());
  t.send(Kind::press, 10, 10, 1);
  t.send(Kind::leave, 0, 0, 2);
  EXPECT_FALSE(t.view.hovered());
  EXPECT_FALSE(t.view.pressed());
  EXPECT_EQ(t.p.calls.back(), "window.cursor arrow");
}
