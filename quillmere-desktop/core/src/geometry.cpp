/*
 * Computes where windows and the mascot go, using plain rectangles and keeping no state between
 * calls. Most placements follow one path: best_visible_frame() picks the screen area that suits a
 * frame, then the frame or point is shifted, and if needed shrunk, into that area. The easing
 * functions at the end map linear progress from 0 to 1 onto a curve.
 */
#include "quillmere_desktop/core/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere_desktop::core {

double round_half_away(double v) { return std::round(v); }  // std::round rounds halves away from zero

Rect intersection(const Rect& a, const Rect& b) {
  const double x0 = std::max(a.min_x(), b.min_x()), x1 = std::min(a.max_x(), b.max_x());
  const double y0 = std::max(a.min_y(), b.min_y()), y1 = std::min(a.max_y(), b.max_y());
  // Rectangles that merely share an edge count as not overlapping and get zero size, which callers
  // test for.
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

// Applying it twice restores the input: in a space 800 high, y 100 with height 200 becomes 500,
// and 500 becomes 100 again.
Rect flip_y(const Rect& r, double space_height) { return {r.x, space_height - r.y - r.height, r.width, r.height}; }

MascotAnchor::MascotAnchor(const Rect& pill, const Rect& screen)
    : right(pill.mid_x() > screen.mid_x()), top(pill.mid_y() > screen.mid_y()) {}

std::string MascotAnchor::corner() const {
  return std::string(right ? "right" : "left") + (top ? " top" : " bottom");
}

Point MascotAnchor::origin(const Rect& pill, const Size& size, const Rect& area, double pad) const {
  // The anchored edges stay put while the size changes: a right-anchored pill ending at x 500
  // gives x 380 for a new width of 120.
  const Point p{right ? pill.max_x() - size.width : pill.min_x(), top ? pill.max_y() - size.height : pill.min_y()};
  return clamp_mascot_origin(p, size, area, pad);
}

Point clamp_mascot_origin(const Point& p, const Size& size, const Rect& area, double pad) {
  // When the area is too small, lo exceeds hi and the result is lo; std::clamp would be undefined
  // for such bounds.
  auto clamp = [](double v, double lo, double hi) { return std::min(std::max(lo, hi), std::max(v, lo)); };
  return {clamp(p.x, area.min_x() + pad, area.max_x() - size.width - pad),
          clamp(p.y, area.min_y() + pad, area.max_y() - size.height - pad)};
}

Rect best_visible_frame(const Rect& frame, const std::vector<Rect>& candidates, const Rect& fallback) {
  if (candidates.empty()) return fallback;
  const Rect* best = nullptr;
  double best_area = 0;
  for (const Rect& c : candidates) {
    const Rect i = intersection(frame, c);
    if (i.width <= 0 || i.height <= 0) continue;
    const double area = i.width * i.height;
    // Equal overlaps keep the earlier candidate.
    if (!best || area > best_area) {
      best = &c;
      best_area = area;
    }
  }
  if (best) return *best;
  // Nothing overlaps, so the candidate nearest to the frame's centre wins. Squared distances are
  // enough for comparing.
  const double cx = frame.mid_x(), cy = frame.mid_y();
  double best_d = std::numeric_limits<double>::infinity();
  for (const Rect& c : candidates) {
    const double nx = std::clamp(cx, c.min_x(), c.max_x()), ny = std::clamp(cy, c.min_y(), c.max_y());
    const double d = (nx - cx) * (nx - cx) + (ny - cy) * (ny - cy);
    if (!best || d < best_d) {
      best = &c;
      best_d = d;
    }
  }
  return *best;
}

Rect fit_frame(const Rect& frame, const Rect& area) {
  // Shrinking comes before shifting, so the far edge can always fit. With an area from 0 to 1000,
  // a frame at x 900 and 400 wide moves to x 600.
  const double w = std::min(area.width, frame.width), h = std::min(area.height, frame.height);
  return {std::min(area.max_x() - w, std::max(frame.min_x(), area.min_x())),
          std::min(area.max_y() - h, std::max(frame.min_y(), area.min_y())), w, h};
}

Rect default_main_window_frame(const Rect& v) {
  const double a = std::floor(v.width * 0.5), b = std::floor(v.height * 1.7);
  // An area of 1920 by 1080 gives a half width of 960, raised to 1088, and a height of 640. At
  // 2560 by 1440 the result is 1280 by 753. The area itself is the last limit, so a small screen
  // overrides the minimum sizes.
  const double w = std::min(v.width, std::max(1088.0, std::min({a, 1420.0, b})));
  const double h = std::min(v.height, std::max(640.0, round_half_away(w / 1.7)));
  return {round_half_away(v.mid_x() - w * 0.5), round_half_away(v.mid_y() - h * 0.5), w, h};
}

Rect main_window_zoom_target(const Rect& current, const Rect& v) {
  const Rect d = default_main_window_frame(v);
  // The margin is at most half of what the default frame leaves free, so the large frame is never
  // smaller than the default one and the toggle below works on small screens too.
  const double dx = std::min((v.width - d.width) * 0.5, 12.0), dy = std::min((v.height - d.height) * 0.5, 12.0);
  const Rect big{v.x + dx, v.y + dy, v.width - 2 * dx, v.height - 2 * dy};
  if (current.width >= big.width && current.height >= big.height) return d;
  return big;
}

Rect frame_to_show(const Rect& frame, const std::vector<Rect>& screens) {
  if (screens.empty()) return frame;
  const Rect v = best_visible_frame(frame, screens, screens.front());
  const Rect i = intersection(frame, v);
  // A frame that could fit and still shows at least 100 by 100 is left alone, even if it is partly
  // off the screen.
  if (i.width >= 100 && i.height >= 100 && v.width >= frame.width && v.height >= frame.height) return frame;
  return fit_frame(frame, v);
}

Point resolve_mascot_origin(const std::optional<Point>& saved_origin, const std::optional<double>& saved_width,
                            const Size& size, const std::vector<Rect>& visible_frames, const Rect& fallback,
                            double pad) {
  if (!saved_origin)
    return clamp_mascot_origin({fallback.max_x() - size.width - 18, fallback.min_y() + 24}, size, fallback, pad);
  const bool width_counts = saved_width && *saved_width > 0;
  const Rect probe{saved_origin->x, saved_origin->y, width_counts ? *saved_width : size.width, size.height};
  const Rect v = best_visible_frame(probe, visible_frames, fallback);
  double x = saved_origin->x;
  // In the right half the right edge is kept: a saved x of 1700 with width 200 and a new width of
  // 120 gives x 1780, still ending at 1900.
  if (width_counts && saved_origin->x + *saved_width * 0.5 > v.mid_x()) x = saved_origin->x + *saved_width - size.width;
  return clamp_mascot_origin({x, saved_origin->y}, size, v, pad);
}

namespace {
// y of the cubic Bézier (0,0) (x1,y1) (x2,y2) (1,1) at the parameter whose x is t.
double cubic_bezier(double x1, double y1, double x2, double y2, double t) {
  t = std::clamp(t, 0.0, 1.0);
  auto coord = [](double p1, double p2, double s) {
    const double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
  };
  double lo = 0, hi = 1, s = t;
  for (int i = 0; i < 60; ++i) {  // bisection: x(s) is monotonic for control x in [0, 1]
    s = (lo + hi) * 0.5;
    if (coord(x1, x2, s) < t) lo = s;
    else hi = s;
  }
  return coord(y1, y2, s);
}
}  // namespace

double standard_ease(double t) { return cubic_bezier(0.22, 1.0, 0.36, 1.0, t); }
double ease_in(double t) { return cubic_bezier(0.42, 0.0, 1.0, 1.0, t); }

}  // namespace quillmere_desktop::core
