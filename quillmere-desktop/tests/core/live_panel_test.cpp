// The live panel's edges: which a press grabs, how a drag resizes within
// the screen, the height ceiling, double clicks, and moving with a snap.
#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "quillmere_desktop/core/live_panel.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using platform::InputEvent;
using platform::fake::FakePlatform;
using Kind = InputEvent::Kind;
using E = MonitorEdge;

namespace {

struct Panel {
  FakePlatform p;
  std::unique_ptr<platform::Window> window;
  std::unique_ptr<LiveMonitorPanel> panel;
  std::vector<std::optional<Size>> resizes;
  int interactions = 0, ends = 0;
  // A 416 × 400 panel at (500, 300) y-down on the one 1920 × 1080 screen.
  Panel() {
    platform::WindowOptions opts;
    opts.frame = {500, 300, 416, 400};
    window = p.create_window(opts);
    panel = std::make_unique<LiveMonitorPanel>(p, *window, [] { return Rect{0, 0, 1380, 860}; });
    panel->on_interaction = [this] { ++interactions; };
    panel->on_resize = [this](std::optional<Size> s) { resizes.push_back(s); };
    panel->on_resize_end = [this] { ++ends; };
  }
  // At `local` (from the panel's top-left, y down) and its screen point.
  bool send(Kind k, double lx, double ly, int clicks = 1) {
    InputEvent e;
    e.kind = k;
    e.local = {lx, ly};
    const Rect f = window->frame();
    e.screen = {f.x + lx, f.y + ly};
    e.click_count = clicks;
    return panel->handle_input(e);
  }
  bool drag_to(double sx, double sy) {
    InputEvent e;
    e.kind = Kind::drag;
    e.screen = {sx, sy};
    return panel->handle_input(e);
  }
};

}  // namespace

TEST(LivePanel, PressGrabsEdgesByItsGrips) {
  const struct {
    double x, y_from_bottom;
    std::set<E> edges;
  } cases[] = {
      {10, 20, {E::left, E::bottom}},  // 28-wide grip near the bottom, 32 band once a side is held
      {10, 40, {E::left}},             // 16-wide grip higher up
      {20, 40, {}},
      {200, 20, {}},                   // the bottom band alone is 18
      {200, 10, {E::bottom}},
      {410, 200, {E::right}},
      {200, 395, {E::top}},
  };
  for (const auto& c : cases) {
    Panel t;
    const bool consumed = t.send(Kind::press, c.x, 400 - c.y_from_bottom);
    EXPECT_EQ(t.panel->edges(), c.edges) << c.x << "," << c.y_from_bottom;
    EXPECT_EQ(consumed, !c.edges.empty());
    EXPECT_EQ(t.interactions, 1);
  }
}

TEST(LivePanel, ResizeKeepsMinimumsAndTheAllowedArea) {
  const Rect frame{500, 380, 416, 400};  // y-up
  const Rect area{10, 10, 1900, 1030};
  const struct {
    Point delta;
    std::set<E> edges;
    Rect want;
  } cases[] = {
      {{100, 0}, {E::left}, {544, 380, 372, 400}},        // stops at width 372
      {{-900, 0}, {E::left}, {10, 380, 906, 400}},        // stops at the area's left
      {{50, 0}, {E::right}, {500, 380, 466, 400}},
      {{0, 900}, {E::top}, {500, 380, 416, 660}},         // top never passes area.maxY
      {{0, -200}, {E::bottom}, {500, 180, 416, 600}},     // the top stays
      {{0, 300}, {E::bottom}, {500, 476, 416, 304}},      // at least 304
      {{-30, 30}, {E::left, E::right}, {470, 380, 446, 400}},  // left wins
  };
  for (const auto& c : cases)
    EXPECT_EQ(LiveMonitorPanel::resized_monitor(frame, c.delta, c.edges, area), c.want) << c.delta.x << "," << c.delta.y;
}

TEST(LivePanel, CeilingMovesOnlyForClearChanges) {
  EXPECT_EQ(LiveMonitorPanel::panel_ceiling(480, 500, 610), 610);
  EXPECT_EQ(LiveMonitorPanel::panel_ceiling(470, 500, 610), 470);
  EXPECT_EQ(LiveMonitorPanel::panel_ceiling(620, 500, 610), 620);
}

TEST(LivePanel, EdgeDragResizesAndDoubleClickResets) {
  Panel t;
  t.send(Kind::press, 410, 200);  // right edge
  EXPECT_TRUE(t.drag_to(500 + 410 + 40, 300 + 200));
  EXPECT_EQ(t.window->frame(), (Rect{500, 300, 456, 400}));
  ASSERT_EQ(t.resizes.size(), 1u);
  EXPECT_EQ(t.resizes[0], (Size{456, 400}));
  EXPECT_TRUE(t.send(Kind::release, 0, 0));
  EXPECT_EQ(t.ends, 1);

  t.send(Kind::press, 5, 200, 2);  // double click on the left edge
  ASSERT_EQ(t.resizes.size(), 2u);
  EXPECT_FALSE(t.resizes[1]);
  EXPECT_FALSE(t.drag_to(0, 0));  // and the drag after it resizes nothing
  EXPECT_EQ(t.resizes.size(), 2u);
}

TEST(LivePanel, MovesOnlyAfterTheRequestAndSnapsOnRelease) {
  Panel t;
  EXPECT_FALSE(t.send(Kind::press, 200, 200));  // the page gets it
  EXPECT_FALSE(t.drag_to(800, 600));            // no request: no move
  EXPECT_EQ(t.window->frame().x, 500);
  t.panel->begin_move();
  EXPECT_TRUE(t.panel->moving());
  EXPECT_TRUE(t.drag_to(500 + 200 + 1500, 300 + 200));  // half off the right side
  EXPECT_EQ(t.window->frame().x, 2000);
  t.send(Kind::release, 0, 0);
  // Inside the work area, 10 in: 1920 − 10 − 416.
  EXPECT_EQ(t.window->frame(), (Rect{1494, 300, 416, 400}));
  EXPECT_FALSE(t.panel->moving());
  // A request while an edge is held moves nothing.
  t.send(Kind::press, 5, 200);
  t.panel->begin_move();
  EXPECT_FALSE(t.panel->moving());
}
