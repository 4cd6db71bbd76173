// Placement geometry of the desktop app's windows: pure functions on
// rectangles, plus the app's one easing curve.
//
// Rectangles here live in a y-up space (origin at the bottom-left of the
// desktop, y growing upwards) because the placement rules speak of "bottom"
// and "top" that way; the platform layer reports X11's y-down rectangles and
// `flip_y` converts between the two. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere_desktop {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;

  double min_x() const { return x; }
  double min_y() const { return y; }
  double max_x() const { return x + width; }
  double max_y() const { return y + height; }
  double mid_x() const { return x + width * 0.5; }
  double mid_y() const { return y + height * 0.5; }
  Point origin() const { return {x, y}; }
  Size size() const { return {width, height}; }
  bool contains(const Point& p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
  bool operator==(const Rect&) const = default;
};

// An sRGB colour with components in [0, 1].
struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const Color&) const = default;
};

}  // namespace quillmere_desktop

namespace quillmere_desktop::core {

// 2.5 → 3, −2.5 → −3.
double round_half_away(double v);

// The intersection of two rectangles; width or height 0 when they miss.
Rect intersection(const Rect& a, const Rect& b);

// Mirrors `r` between y-down and y-up in a desktop `space_height` high (the
// same call converts both ways).
Rect flip_y(const Rect& r, double space_height);

// Which quarter of its screen the mascot's pill sits in: the corner from
// which the live panel opens.
struct MascotAnchor {
  bool right = false;
  bool top = false;

  MascotAnchor() = default;
  MascotAnchor(bool r, bool t) : right(r), top(t) {}
  // From the pill's frame and its screen's frame; the exact middle counts as
  // left and bottom.
  MascotAnchor(const Rect& pill, const Rect& screen);

  // "left top", "left bottom", "right top" or "right bottom".
  std::string corner() const;
  // Origin of a panel of `size` sharing the pill's outer corner, clamped
  // into `area` with margin `pad`.
  Point origin(const Rect& pill, const Size& size, const Rect& area, double pad) const;
  bool operator==(const MascotAnchor&) const = default;
};

// `p` moved so a box of `size` stays `pad` inside `area`; when it cannot
// fit, its left (bottom) side stays visible.
Point clamp_mascot_origin(const Point& p, const Size& size, const Rect& area, double pad = 4);

// The candidate holding the largest part of `frame` (first wins ties); when
// none overlaps, the one nearest to the frame's centre; `fallback` only when
// there are no candidates.
Rect best_visible_frame(const Rect& frame, const std::vector<Rect>& candidates, const Rect& fallback);

// `frame` pushed inside `area`, shrunk only where it is larger.
Rect fit_frame(const Rect& frame, const Rect& area);

// The main window's first frame on a screen's work area `visible`.
Rect default_main_window_frame(const Rect& visible);

// The frame after a zoom: nearly the whole work area, or back to the
// default frame when already that big.
Rect main_window_zoom_target(const Rect& current, const Rect& visible);

// Where to show a window again given the work areas of all screens.
Rect frame_to_show(const Rect& frame, const std::vector<Rect>& screens);

// Where the mascot's pill goes from its saved position (if any).
Point resolve_mascot_origin(const std::optional<Point>& saved_origin, const std::optional<double>& saved_width,
                            const Size& size, const std::vector<Rect>& visible_frames, const Rect& fallback,
                            double pad = 4);

// The standard motion: a cubic Bézier through (0.22, 1.0) and (0.36, 1.0);
// gives progress in [0, 1] for elapsed fraction `t` in [0, 1].
double standard_ease(double t);
// The standard ease-in curve (0.42, 0) – (1, 1), used for fading out.
double ease_in(double t);

// Show and hide fade durations of the main window, in milliseconds.
inline constexpr int kShowFadeMs = 180;
inline constexpr int kHideFadeMs = 150;

}  // namespace quillmere_desktop::core
