// Exact pixels on cairo image surfaces: the four figures, the pill's three
// forms in each theme, and the launch cover's farm.
#if QM_DESKTOP_CAIRO
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>

#include "common/cairo_painter.hpp"
#include "fake_platform.hpp"
#include "quillmere_desktop/core/canvas_view.hpp"
#include "quillmere_desktop/core/launch_cover.hpp"
#include "quillmere_desktop/core/live_capsule.hpp"
#include "quillmere_desktop/core/sprites.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;
using platform::fake::FakePlatform;

// Fontconfig, Pango and cairo keep their font caches for the life of the
// process; the leak checker is told so.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n"
         "leak:libcairo.so\nleak:libharfbuzz.so\nleak:libfreetype.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n";
}

namespace {

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Rgba& c) {
  return o << "(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

Rgba rgb(uint32_t c) { return {int(c >> 16 & 0xFF), int(c >> 8 & 0xFF), int(c & 0xFF), 255}; }

// An ARGB surface to paint on, read back without premultiplication.
class Surface {
 public:
  Surface(int w, int h) : s_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)), cr_(cairo_create(s_)) {}
  ~Surface() {
    cairo_destroy(cr_);
    cairo_surface_destroy(s_);
  }
  template <class F>
  void paint(F&& f) {
    {
      platform::CairoPainter painter(cr_, "DejaVu Sans");
      f(painter);
    }
    cairo_surface_flush(s_);
  }
  Rgba at(int x, int y) const {
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s_) + y * cairo_image_surface_get_stride(s_));
    const uint32_t p = row[x];
    const int a = int(p >> 24);
    if (a == 0) return {0, 0, 0, 0};
    auto un = [a](int v) { return (v * 255 + a / 2) / a; };
    return {un(int(p >> 16 & 0xFF)), un(int(p >> 8 & 0xFF)), un(int(p & 0xFF)), a};
  }

 private:
  cairo_surface_t* s_;
  cairo_t* cr_;
};

// The colour within `tol` per channel (alpha aside).
::testing::AssertionResult near(const Rgba& got, const Rgba& want, int tol) {
  if (std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol && std::abs(got.b - want.b) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " is not " << want;
}

// `top` at `alpha` over the opaque `under`.
Rgba over(Rgba under, uint32_t top, double alpha) {
  const Rgba t = rgb(top);
  auto mix = [alpha](int u, int v) { return int(std::lround(v * alpha + u * (1 - alpha))); };
  return {mix(under.r, t.r), mix(under.g, t.g), mix(under.b, t.b), 255};
}

}  // namespace

TEST(Pixels, FiguresAtThreeArePaintedExactly) {
  for (const char* kind : {"farmer", "shiba", "cat", "bot"}) {
    Surface s(60, 60);
    s.paint([&](platform::Painter& p) { draw_mascot(UpCanvas(p, 60), kind, 3, 0, 0); });
    const PixelSprite sprite = mascot_sprite20(kind);
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 60; ++x) {
        const char ch = sprite.rows[y / 3][x / 3];
        const auto it = sprite.palette.find(ch);
        const Rgba want = it == sprite.palette.end() ? Rgba{0, 0, 0, 0} : rgb(it->second);
        ASSERT_EQ(s.at(x, y), want) << kind << " at " << x << "," << y;
      }
  }
  // The farmer's first pixel: row 1, column 5 → (15, 54) up from the corner.
  Surface f(60, 60);
  f.paint([](platform::Painter& p) { draw_mascot(UpCanvas(p, 60), "farmer", 3, 0, 0); });
  EXPECT_EQ(f.at(15, 3), rgb(0x4A2A12));
  EXPECT_EQ(f.at(14, 3).a, 0);
  EXPECT_EQ(f.at(15, 2).a, 0);
  // Only the bot touches the top row.
  Surface b(60, 60);
  b.paint([](platform::Painter& p) { draw_mascot(UpCanvas(p, 60), "bot", 3, 0, 0); });
  EXPECT_EQ(b.at(24, 0), rgb(0x263242));
}

TEST(Pixels, FractionalSquaresAbutWithoutGaps) {
  Surface s(44, 44);
  s.paint([](platform::Painter& p) { draw_mascot(UpCanvas(p, 44), "cat", 2.2, 0, 0); });
  const PixelSprite sprite = mascot_sprite20("cat");
  for (int y = 0; y < 44; ++y)
    for (int x = 0; x < 44; ++x) {
      const double up = 44 - (y + 0.5);
      const int row = 19 - int(std::floor(up / 2.2)), col = int(std::floor((x + 0.5) / 2.2));
      const auto it = sprite.palette.find(sprite.rows[row][col]);
      const Rgba want = it == sprite.palette.end() ? Rgba{0, 0, 0, 0} : rgb(it->second);
      ASSERT_EQ(s.at(x, y), want) << x << "," << y;
    }
}

TEST(Pixels, PillFormsInEachTheme) {
  const struct {
    const char* theme;
    uint32_t fill;
    double fill_alpha;
    uint32_t alert, bars;
    double tint;
  } themes[] = {{"wheat", 0xFFFDF6, 0.985, 0xB8421B, 0x2D7A36, 0.08},
                {"pine", 0x1D382B, 0.98, 0xD94E1A, 0xA3E6B8, 0.14},
                {"espresso", 0x221D18, 0.98, 0xFF7A45, 0x4ADE80, 0.14},
                {"", 0xFFFDF6, 0.985, 0xB8421B, 0x2D7A36, 0.08}};
  for (const auto& th : themes) {
    FakePlatform fp;
    // Mascot only, with a badge.
    {
      MascotCanvasView v(fp);
      v.set_theme_kind(th.theme);
      v.set_badge_count(1);
      Surface s(80, 80);
      s.paint([&](platform::Painter& p) { v.draw(p, {80, 80}); });
      const Rgba fill = s.at(13, 40);
      EXPECT_TRUE(near(fill, rgb(th.fill), 1)) << th.theme;
      EXPECT_GE(fill.a, std::lround(255 * th.fill_alpha) - 1) << th.theme;  // over its own shadow
      EXPECT_EQ(s.at(18, 32), rgb(0x4A2A12)) << th.theme;  // the farmer's row 6, columns 0 and 1, at 2.2
      EXPECT_EQ(s.at(21, 32), rgb(0xE2AF3C)) << th.theme;
      EXPECT_EQ(s.at(62, 17), rgb(th.alert)) << th.theme;   // the badge
      EXPECT_EQ(s.at(40, 2).a, 0) << th.theme;              // above the pill: clear (shadow falls below)
    }
    // Waiting: tinted, the mascot perched on the left, the tag beside it.
    {
      MascotCanvasView v(fp);
      v.set_theme_kind(th.theme);
      LiveCapsule c;
      c.tone = LiveCapsule::Tone::waiting;
      c.text = "在等你";
      c.agents = {"claude_code"};
      c.lead_agent_label = "Claude Code 等你";
      v.set_live(c);
      Surface s(284, 118);
      s.paint([&](platform::Painter& p) { v.draw(p, {284, 118}); });
      const Rgba base{rgb(th.fill).r, rgb(th.fill).g, rgb(th.fill).b, 255};
      EXPECT_TRUE(near(s.at(268, 104), over(base, th.alert, th.tint), 3)) << th.theme << " tint";
      EXPECT_EQ(s.at(33, 54), rgb(0x4A2A12)) << th.theme;  // the farmer's feet, row 19, at 2.1
      EXPECT_EQ(s.at(72, 37), rgb(th.alert)) << th.theme;  // the tag
    }
    // Working: the logo tile and the bars.
    {
      MascotCanvasView v(fp);
      v.set_theme_kind(th.theme);
      LiveCapsule c;
      c.tone = LiveCapsule::Tone::working;
      c.text = "刚开始";
      c.agents = {"codex"};
      v.set_live(c);
      const Size size = v.preferred_pill_size();
      Surface s(int(size.width), 102);
      s.paint([&](platform::Painter& p) { v.draw(p, size); });
      EXPECT_EQ(s.at(22, 73), rgb(0xB45309)) << th.theme;  // the codex tile
      EXPECT_EQ(s.at(int(size.width) - 29, 72), rgb(th.bars)) << th.theme;
      EXPECT_TRUE(near(s.at(int(size.width) - 14, 74), rgb(th.fill), 1)) << th.theme;
    }
  }
}

TEST(Pixels, LaunchCoverFarm) {
  LaunchCover::Model m;
  m.kind = "farmer";
  m.status = "正在打开农场";
  m.reduce_motion = true;
  Surface s(800, 600);
  s.paint([&](platform::Painter& p) { LaunchCover::draw(m, p, {800, 600}, 0); });
  EXPECT_EQ(s.at(5, 5), rgb(0xFFF9EA));
  EXPECT_EQ(s.at(335, 275), rgb(0xD2DCA1));  // ground, wide band
  EXPECT_EQ(s.at(345, 272), rgb(0xABC872));  // middle band
  EXPECT_EQ(s.at(380, 272), rgb(0x7DA64B));  // top strip
  EXPECT_EQ(s.at(353, 251), rgb(0x955218));  // the first flower's centre
  EXPECT_EQ(s.at(353, 262), rgb(0x49743B));  // its stem
  EXPECT_EQ(s.at(386, 215), rgb(0x4A2A12));  // the farmer, row 1, column 5, at 3
  EXPECT_EQ(s.at(389, 369), rgb(0x518141));  // the first dot, still with reduced motion
  // Pulsing, the dots follow one another 0.16 s apart.
  EXPECT_NEAR(LaunchCover::dot_opacity(0, 0), 0.25, 1e-9);
  EXPECT_NEAR(LaunchCover::dot_opacity(0, 0.42), 1.0, 1e-9);
  EXPECT_NEAR(LaunchCover::dot_opacity(1, 0.58), 1.0, 1e-9);
  EXPECT_NEAR(LaunchCover::dot_opacity(2, 1.2), 0.25, 1e-9);
}
#endif
