// The Painter on cairo, with text through Pango: what the GTK platform
// draws its windows with, and what the pixel tests draw into image
// surfaces with. Shadows need an image surface as the target (the platform
// always draws into one first). Main thread only.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <vector>

#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::platform {

// An image held as a cairo surface (ARGB32).
class CairoImage : public Image {
 public:
  explicit CairoImage(cairo_surface_t* surface) : surface_(surface) {}
  ~CairoImage() override { cairo_surface_destroy(surface_); }
  CairoImage(const CairoImage&) = delete;
  CairoImage& operator=(const CairoImage&) = delete;
  Size size() const override;
  cairo_surface_t* surface() const { return surface_; }

 private:
  cairo_surface_t* surface_;
};

// A PNG file as an image; none when it is not one.
std::shared_ptr<Image> load_png(const std::string& path);

// One line of text laid out in `font` of family `family`.
Size measure_text(PangoContext* context, const std::string& family, std::string_view text, const Font& font);

class CairoPainter : public Painter {
 public:
  // Draws through `cr`, whose target is an image surface.
  CairoPainter(cairo_t* cr, std::string font_family);
  ~CairoPainter() override;
  CairoPainter(const CairoPainter&) = delete;
  CairoPainter& operator=(const CairoPainter&) = delete;

  void save() override;
  void restore() override;
  void set_antialias(bool on) override;
  void transform(double dx, double dy, double sx, double sy) override;
  void set_shadow(const Color& color, Point offset, double blur) override;
  void clear(const Rect& r) override;
  void fill_rect(const Rect& r, const Color& c) override;
  void fill_rects(const std::vector<Rect>& rects, const Color& c) override;
  void fill_rounded_rect(const Rect& r, double rx, double ry, const Color& c) override;
  void stroke_rounded_rect(const Rect& r, double rx, double ry, const Color& c, double width) override;
  void fill_ellipse(const Rect& r, const Color& c) override;
  void stroke_polyline(const std::vector<Point>& points, const Color& c, double width) override;
  Size measure_text(std::string_view text, const Font& font) override;
  void draw_text(std::string_view text, const Font& font, const Color& c, const Rect& box) override;
  void draw_image(const Image& image, const Rect& r) override;

 private:
  // One save level; a shadowed one draws into its own layer until restored.
  struct Level {
    bool shadow = false;
    Color color;
    Point offset;
    double blur = 0;
    cairo_t* layer = nullptr;
  };
  cairo_t* cr() const { return current_; }
  void rounded_path(const Rect& r, double rx, double ry);
  void composite_shadow(const Level& level);

  cairo_t* base_;
  cairo_t* current_;
  std::string family_;
  std::vector<Level> levels_;
};

}  // namespace quillmere_desktop::platform
