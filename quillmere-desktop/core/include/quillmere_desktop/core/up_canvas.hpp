// The drawing rules speak of a view whose origin is its bottom-left corner,
// y growing upwards; the platform's painter has its origin at the top-left.
// `UpCanvas` takes rectangles and points the rules' way and hands them to the
// painter flipped within a surface `height` high. Only valid while the
// painter is. Main thread.
#pragma once

#include <string_view>
#include <vector>

#include "quillmere_desktop/core/geometry.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

class UpCanvas {
 public:
  UpCanvas(platform::Painter& painter, double height) : p_(painter), h_(height) {}

  platform::Painter& painter() const { return p_; }
  double height() const { return h_; }
  // `r` in the painter's y-down space.
  Rect down(const Rect& r) const { return {r.x, h_ - r.y - r.height, r.width, r.height}; }
  Point down(const Point& pt) const { return {pt.x, h_ - pt.y}; }

  void save() const { p_.save(); }
  void restore() const { p_.restore(); }
  void set_antialias(bool on) const { p_.set_antialias(on); }
  // The offset the rules' way: a negative y casts the shadow downwards.
  void set_shadow(const Color& c, Point offset, double blur) const { p_.set_shadow(c, {offset.x, -offset.y}, blur); }
  void fill_rect(const Rect& r, const Color& c) const { p_.fill_rect(down(r), c); }
  void fill_rects(const std::vector<Rect>& rs, const Color& c) const {
    std::vector<Rect> d;
    d.reserve(rs.size());
    for (const auto& r : rs) d.push_back(down(r));
    p_.fill_rects(d, c);
  }
  void fill_rounded_rect(const Rect& r, double radius, const Color& c) const {
    p_.fill_rounded_rect(down(r), radius, radius, c);
  }
  void stroke_rounded_rect(const Rect& r, double radius, const Color& c, double width) const {
    p_.stroke_rounded_rect(down(r), radius, radius, c, width);
  }
  void fill_ellipse(const Rect& r, const Color& c) const { p_.fill_ellipse(down(r), c); }
  void stroke_polyline(const std::vector<Point>& pts, const Color& c, double width) const {
    std::vector<Point> d;
    d.reserve(pts.size());
    for (const auto& pt : pts) d.push_back(down(pt));
    p_.stroke_polyline(d, c, width);
  }
  Size measure_text(std::string_view text, const platform::Font& f) const { return p_.measure_text(text, f); }
  // Text drawn from the top of `r`, cut at its width.
  void draw_text_in(std::string_view text, const platform::Font& f, const Color& c, const Rect& r) const {
    p_.draw_text(text, f, c, down(r));
  }
  // Text whose box's lower-left corner lies at `at`.
  void draw_text_at(std::string_view text, const platform::Font& f, const Color& c, Point at) const {
    const Size s = p_.measure_text(text, f);
    p_.draw_text(text, f, c, down(Rect{at.x, at.y, s.width + 1, s.height}));
  }
  void draw_image(const platform::Image& image, const Rect& r) const { p_.draw_image(image, down(r)); }

 private:
  platform::Painter& p_;
  double h_;
};

}  // namespace quillmere_desktop::core
