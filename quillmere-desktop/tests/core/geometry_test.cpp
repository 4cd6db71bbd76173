// Placement geometry: the examples the rules were written from.
#include <gtest/gtest.h>

#include "quillmere_desktop/core/geometry.hpp"

namespace qd = quillmere_desktop;
using namespace quillmere_desktop::core;

namespace quillmere_desktop {
void PrintTo(const Rect& r, std::ostream* os) { *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")"; }
void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
}  // namespace quillmere_desktop

TEST(Geometry, DefaultMainWindowFrame) {
  const struct {
    qd::Rect visible, expected;
  } cases[] = {
      {{0, 0, 1440, 875}, {176, 118, 1088, 640}},
      {{0, 0, 2560, 1415}, {640, 331, 1280, 753}},
      {{0, 0, 3840, 2135}, {1210, 650, 1420, 835}},
      {{0, 0, 1000, 600}, {0, 0, 1000, 600}},
  };
  for (const auto& c : cases) EXPECT_EQ(default_main_window_frame(c.visible), c.expected) << c.visible.width;
}

TEST(Geometry, ZoomTargetTogglesBetweenBigAndDefault) {
  const qd::Rect v{0, 0, 1440, 875};
  EXPECT_EQ(main_window_zoom_target({100, 100, 1100, 650}, v), (qd::Rect{12, 12, 1416, 851}));
  EXPECT_EQ(main_window_zoom_target({12, 12, 1416, 851}, v), default_main_window_frame(v));
}

TEST(Geometry, BestVisibleFrame) {
  const qd::Rect left{0, 0, 1000, 800}, right{1000, 0, 1000, 800}, far{3000, 0, 1000, 800};
  const qd::Rect fallback{9, 9, 9, 9};
  // The larger part wins; equal parts go to the first screen.
  EXPECT_EQ(best_visible_frame({900, 100, 400, 300}, {left, right}, fallback), right);
  EXPECT_EQ(best_visible_frame({700, 100, 400, 300}, {left, right}, fallback), left);
  EXPECT_EQ(best_visible_frame({900, 100, 200, 300}, {left, right}, fallback), left);
  // In the gap between screens: the one nearest to the centre, never the fallback.
  EXPECT_EQ(best_visible_frame({1100, 100, 300, 300}, {left, far}, fallback), left);
  EXPECT_EQ(best_visible_frame({2600, 100, 300, 300}, {left, far}, fallback), far);
  EXPECT_EQ(best_visible_frame({0, 0, 10, 10}, {}, fallback), fallback);
}

TEST(Geometry, FrameToShowAndFit) {
  const qd::Rect screen{0, 0, 1440, 900};
  // 100 × 100 still on screen: kept.
  EXPECT_EQ(frame_to_show({1340, 800, 600, 400}, {screen}), (qd::Rect{1340, 800, 600, 400}));
  // Only 80 points visible: pulled in.
  EXPECT_EQ(frame_to_show({1360, 100, 600, 400}, {screen}), (qd::Rect{840, 100, 600, 400}));
  EXPECT_EQ(frame_to_show({5, 5, 5, 5}, {}), (qd::Rect{5, 5, 5, 5}));
  EXPECT_EQ(fit_frame({-50, 0, 2000, 500}, screen), (qd::Rect{0, 0, 1440, 500}));
}

TEST(Geometry, MascotClampAnchorAndResolve) {
  const qd::Rect area{0, 0, 1000, 800};
  EXPECT_EQ(clamp_mascot_origin({-10, 900}, {100, 40}, area), (qd::Point{4, 756}));
  EXPECT_EQ(clamp_mascot_origin({500, 500}, {2000, 40}, area), (qd::Point{4, 500}));
  EXPECT_EQ(MascotAnchor({10, 10, 100, 40}, area).corner(), "left bottom");
  EXPECT_EQ(MascotAnchor({900, 700, 100, 40}, area).corner(), "right top");
  // The exact middle counts as left and bottom.
  EXPECT_EQ(MascotAnchor({450, 380, 100, 40}, area).corner(), "left bottom");
  EXPECT_EQ(MascotAnchor(true, true).origin({800, 600, 100, 40}, {300, 200}, area, 4), (qd::Point{600, 440}));

  const qd::Rect v{0, 25, 1440, 850};
  EXPECT_EQ(resolve_mascot_origin(std::nullopt, std::nullopt, {120, 40}, {v}, v), (qd::Point{1302, 49}));
  // A pill 200 wide on the right half, now 120 wide: its right edge stays.
  EXPECT_EQ(resolve_mascot_origin(qd::Point{1000, 300}, 200.0, {120, 40}, {v}, v), (qd::Point{1080, 300}));
  EXPECT_EQ(resolve_mascot_origin(qd::Point{100, 300}, 200.0, {120, 40}, {v}, v), (qd::Point{100, 300}));
}

TEST(Geometry, RoundingFlipAndEase) {
  EXPECT_EQ(round_half_away(2.5), 3);
  EXPECT_EQ(round_half_away(-2.5), -3);
  EXPECT_EQ(flip_y({10, 20, 30, 40}, 1000), (qd::Rect{10, 940, 30, 40}));
  EXPECT_EQ(flip_y(flip_y({10, 20, 30, 40}, 1000), 1000), (qd::Rect{10, 20, 30, 40}));
  EXPECT_NEAR(standard_ease(0), 0, 1e-9);
  EXPECT_NEAR(standard_ease(1), 1, 1e-9);
  EXPECT_GT(standard_ease(0.3), 0.3);  // fast out, slow in
  for (double t = 0; t < 1; t += 0.05) EXPECT_LE(standard_ease(t), standard_ease(t + 0.05) + 1e-12);
}
