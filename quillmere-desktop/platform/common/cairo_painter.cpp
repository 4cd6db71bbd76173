/*
 * Draws rectangles, curves, text and images through cairo, and builds shadows by redirecting
 * drawing into a separate layer. Drawing goes to `current_`, which is the caller's context until
 * `set_shadow` swaps in a transparent image as large as the target. The matching `restore` takes
 * the layer's alpha, blurs and tints it, and paints that and then the layer onto the context
 * below. The order is therefore `save`, `set_shadow`, drawing, `restore`. Text is laid out by
 * Pango from one shared context, and the layout that measures a line is built like the one that
 * draws it.
 */
#include "cairo_painter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillmere_desktop::platform {

namespace {

void set_colour(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Configures the layout it is given and returns the same one, so the caller still owns the
// reference and must unref it. The size is absolute, in device units rather than points, so it
// does not vary with the font resolution.
PangoLayout* make_layout(PangoLayout* layout, const std::string& family, std::string_view text, const Font& font) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, font.monospace ? "Monospace" : family.c_str());
  pango_font_description_set_absolute_size(d, font.size * PANGO_SCALE);
  pango_font_description_set_weight(d, font.semibold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, d);
  pango_font_description_free(d);
  if (font.tabular_digits) {
    PangoAttrList* attrs = pango_attr_list_new();
    // The list takes ownership of the attribute, so only the list is released.
    pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum=1"));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  // Line breaks in the text do not start a new paragraph. The length is passed below because a
  // string_view need not end in a null byte.
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

// One context for every painter: a fresh one per layout would lose Pango's
// font caches on every line drawn. Main thread only, like the painter.
PangoContext* g_context = nullptr;

PangoLayout* layout_for(cairo_t* cr) {
  if (!g_context) g_context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  // The shared context must take on this cairo context's transformation and font options before
  // each layout; otherwise it would keep those of the context used before.
  pango_cairo_update_context(cr, g_context);
  return pango_layout_new(g_context);
}

// Uses the logical rectangle, which includes line height and advance, rather than the ink, so a
// line of spaces still has a size. Pango counts in 1/1024 units: 20480 becomes 20.0.
Size logical_size(PangoLayout* layout) {
  PangoRectangle ink, logical;
  pango_layout_get_extents(layout, &ink, &logical);
  return {double(logical.width) / PANGO_SCALE, double(logical.height) / PANGO_SCALE};
}

// Three box-blur passes of radius `r` over the alpha bytes (A8, `stride`)
// of the box `x0, y0, w, h`; both directions walk memory in order.
void blur_alpha(unsigned char* data, int stride, int x0, int y0, int w, int h, int r) {
  if (r <= 0 || w <= 0 || h <= 0) return;
  const int span = 2 * r + 1;
  // Rounded down, so the product never exceeds the true average and still fits a byte. With r = 2
  // the span is 5 and `mul` 13107; a sum of 1000 gives 199 where exact division gives 200. The
  // largest product stays below 2^24, well inside 32 bits.
  const uint32_t mul = (1u << 16) / static_cast<uint32_t>(span);  // sum / span as a product
  // `r` zero bytes on either side of the row let the window run past the box without bounds
  // checks; pixels outside the box count as transparent.
  std::vector<unsigned char> line(static_cast<std::size_t>(w) + 2 * r);
  std::vector<unsigned char> copy(static_cast<std::size_t>(w) * (h + 2 * r));
  std::vector<uint32_t> sums(static_cast<std::size_t>(w));
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < h; ++y) {  // along the rows
      unsigned char* row = data + (y0 + y) * stride + x0;
      std::fill(line.begin(), line.end(), 0);
      std::copy(row, row + w, line.begin() + r);
      uint32_t sum = 0;
      // Primes the window with all but its last byte; each step then adds the entering byte,
      // writes the average and drops the leaving one. With r = 2, the sum for x = 0 covers
      // line[0..4], which is the row from -2 to 2. The cost per pixel does not depend on the
      // radius.
      for (int k = 0; k < span - 1; ++k) sum += line[k];
      for (int x = 0; x < w; ++x) {
        sum += line[x + span - 1];
        row[x] = static_cast<unsigned char>((sum * mul) >> 16);
        sum -= line[x];
      }
    }
    // Down the columns, a running sum per column.
    std::fill(copy.begin(), copy.end(), 0);
    // The columns read from a copy because results are written back into `data`, and later rows
    // still need the values from before this step. The copy has `r` blank rows above and below,
    // like the padding of `line`.
    for (int y = 0; y < h; ++y) std::copy_n(data + (y0 + y) * stride + x0, w, copy.begin() + (y + r) * w);
    std::fill(sums.begin(), sums.end(), 0);
    for (int k = 0; k < span - 1; ++k)
      for (int x = 0; x < w; ++x) sums[x] += copy[k * w + x];
    for (int y = 0; y < h; ++y) {
      // `in` is the row entering the window and `out` the one leaving it, seen from output row
      // `y`, which sits at `y + r` in the copy.
      const unsigned char* in = copy.data() + (y + span - 1) * w;
      const unsigned char* out = copy.data() + y * w;
      unsigned char* row = data + (y0 + y) * stride + x0;
      for (int x = 0; x < w; ++x) {
        sums[x] += in[x];
        row[x] = static_cast<unsigned char>((sums[x] * mul) >> 16);
        sums[x] -= out[x];
      }
    }
  }
}

}  // namespace

Size CairoImage::size() const {
  return {double(cairo_image_surface_get_width(surface_)), double(cairo_image_surface_get_height(surface_))};
}

std::shared_ptr<Image> load_png(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  // Cairo reports failure through a surface in an error state, not a null pointer, so the failed
  // surface has to be destroyed too. On success the CairoImage takes over the reference.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_width(s) <= 0) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return std::make_shared<CairoImage>(s);
}

Size measure_text(PangoContext* context, const std::string& family, std::string_view text, const Font& font) {
  PangoLayout* layout = make_layout(pango_layout_new(context), family, text, font);
  const Size s = logical_size(layout);
  g_object_unref(layout);
  return s;
}

CairoPainter::CairoPainter(cairo_t* cr, std::string font_family)
    : base_(cr), current_(cr), family_(std::move(font_family)) {}

// Unwinds levels the caller left open, so pending shadows are still painted, their layers freed
// and the saves on the base context balanced. The base context itself is not destroyed.
CairoPainter::~CairoPainter() {
  while (!levels_.empty()) restore();
}

void CairoPainter::save() {
  cairo_save(current_);
  levels_.push_back({});
}

void CairoPainter::restore() {
  if (levels_.empty()) return;
  Level level = levels_.back();
  levels_.pop_back();
  if (level.layer) {
    cairo_t* layer = level.layer;
    // Finds the context that was current before this level's `set_shadow`: the nearest enclosing
    // layer, or the base when there is none. It must be in place before compositing, so that a
    // nested shadow lands in the outer layer.
    current_ = levels_.empty() ? base_ : [&] {
      for (auto it = levels_.rbegin(); it != levels_.rend(); ++it)
        if (it->layer) return it->layer;
      return base_;
    }();
    composite_shadow(level);
    cairo_destroy(layer);
  }
  // Pairs with the `cairo_save` made in `save`, which ran on this context before any layer
  // replaced it.
  cairo_restore(current_);
}

void CairoPainter::set_antialias(bool on) {
  cairo_set_antialias(current_, on ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

void CairoPainter::transform(double dx, double dy, double sx, double sy) {
  cairo_translate(current_, dx, dy);
  cairo_scale(current_, sx, sy);
}

void CairoPainter::set_shadow(const Color& color, Point offset, double blur) {
  // Ignored without an open level, since nothing would composite the layer, and on a level that
  // already has one, which would otherwise be lost.
  if (levels_.empty() || levels_.back().layer) return;  // shadows need their own save level
  cairo_surface_t* target = cairo_get_target(base_);
  cairo_surface_t* layer_surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(target),
                                 cairo_image_surface_get_height(target));
  cairo_t* layer = cairo_create(layer_surface);
  // The new context holds its own reference, so destroying it in `restore` frees the surface as
  // well.
  cairo_surface_destroy(layer_surface);
  cairo_matrix_t m;
  cairo_get_matrix(current_, &m);
  // With the same matrix and size, drawing in the layer falls on the same pixels as it would have
  // on the target, so it can later be painted back at 0, 0.
  cairo_set_matrix(layer, &m);
  cairo_set_antialias(layer, cairo_get_antialias(current_));
  Level& level = levels_.back();
  level = {true, color, offset, blur, layer};
  current_ = layer;
}

// The layer's alpha, blurred and tinted, under the layer itself.
void CairoPainter::composite_shadow(const Level& level) {
  cairo_surface_t* layer = cairo_get_target(level.layer);
  // Cairo must finish pending drawing before the pixels are read directly; the mask is marked
  // dirty below for the opposite reason, having been written behind cairo's back.
  cairo_surface_flush(layer);
  const int w = cairo_image_surface_get_width(layer), h = cairo_image_surface_get_height(layer);
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  unsigned char* m = cairo_image_surface_get_data(mask);
  const int ms = cairo_image_surface_get_stride(mask);
  const unsigned char* src = cairo_image_surface_get_data(layer);
  const int ss = cairo_image_surface_get_stride(layer);
  // Only the box of what was drawn, widened by the blur, is blurred.
  int bx0 = w, by0 = h, bx1 = -1, by1 = -1;
  for (int y = 0; y < h; ++y) {
    const auto* px = reinterpret_cast<const uint32_t*>(src + y * ss);
    for (int x = 0; x < w; ++x) {
      // An ARGB32 pixel is a native-endian 32-bit word with alpha in the top byte, so the shift
      // works on either byte order.
      const auto a = static_cast<unsigned char>(px[x] >> 24);
      m[y * ms + x] = a;
      if (a) {
        bx0 = std::min(bx0, x);
        bx1 = std::max(bx1, x);
        by0 = std::min(by0, y);
        by1 = std::max(by1, y);
      }
    }
  }
  const int radius = static_cast<int>(std::lround(level.blur / 2));
  // `bx1` stays -1 when nothing visible was drawn, and the mask is then left blank.
  if (bx1 >= 0) {
    // Each of the three passes spreads alpha by one radius. A blur of 12 gives radius 6 and a
    // margin of 18, so drawn columns 40 to 60 are blurred as 22 to 78, cut to the surface.
    const int grow = 3 * radius;
    bx0 = std::max(0, bx0 - grow);
    by0 = std::max(0, by0 - grow);
    bx1 = std::min(w - 1, bx1 + grow);
    by1 = std::min(h - 1, by1 + grow);
    blur_alpha(m, ms, bx0, by0, bx1 - bx0 + 1, by1 - by0 + 1, radius);
  }
  cairo_surface_mark_dirty(mask);

  cairo_save(current_);
  // Mask and layer are already in device pixels; the caller's transform would be applied a second
  // time. The shadow offset is therefore in device pixels too and does not scale.
  cairo_identity_matrix(current_);
  set_colour(current_, level.color);
  cairo_mask_surface(current_, mask, level.offset.x, level.offset.y);
  cairo_set_source_surface(current_, layer, 0, 0);
  cairo_paint(current_);
  cairo_restore(current_);
  cairo_surface_destroy(mask);
}

void CairoPainter::clear(const Rect& r) {
  cairo_save(current_);
  // Erases to transparent instead of painting a colour; the surrounding save keeps the operator
  // from affecting later drawing.
  cairo_set_operator(current_, CAIRO_OPERATOR_CLEAR);
  cairo_rectangle(current_, r.x, r.y, r.width, r.height);
  cairo_fill(current_);
  cairo_restore(current_);
}

void CairoPainter::fill_rect(const Rect& r, const Color& c) {
  set_colour(current_, c);
  cairo_rectangle(current_, r.x, r.y, r.width, r.height);
  cairo_fill(current_);
}

void CairoPainter::fill_rects(const std::vector<Rect>& rects, const Color& c) {
  if (rects.empty()) return;
  set_colour(current_, c);
  cairo_new_path(current_);
  // One path and one fill: under cairo's default winding rule, overlapping rectangles drawn in the
  // same direction are blended once, so a translucent colour does not darken where they meet.
  for (const auto& r : rects) cairo_rectangle(current_, r.x, r.y, r.width, r.height);
  cairo_fill(current_);
}

void CairoPainter::rounded_path(const Rect& r, double rx, double ry) {
  // Radii stop at half the side so that opposite corners cannot cross: a width of 10 with `rx` 8
  // uses 5, which leaves no straight part at the top.
  rx = std::clamp(rx, 0.0, r.width / 2);
  ry = std::clamp(ry, 0.0, r.height / 2);
  constexpr double k = 0.5522847498;  // control points of a quarter ellipse
  const double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
  cairo_t* c = current_;
  cairo_new_path(c);
  // Runs clockwise from the end of the top-left corner, alternating edges and corner curves, and
  // leaves the path on the context for the caller to fill or stroke.
  cairo_move_to(c, x0 + rx, y0);
  cairo_line_to(c, x1 - rx, y0);
  cairo_curve_to(c, x1 - rx + k * rx, y0, x1, y0 + ry - k * ry, x1, y0 + ry);
  cairo_line_to(c, x1, y1 - ry);
  cairo_curve_to(c, x1, y1 - ry + k * ry, x1 - rx + k * rx, y1, x1 - rx, y1);
  cairo_line_to(c, x0 + rx, y1);
  cairo_curve_to(c, x0 + rx - k * rx, y1, x0, y1 - ry + k * ry, x0, y1 - ry);
  cairo_line_to(c, x0, y0 + ry);
  cairo_curve_to(c, x0, y0 + ry - k * ry, x0 + rx - k * rx, y0, x0 + rx, y0);
  cairo_close_path(c);
}

void CairoPainter::fill_rounded_rect(const Rect& r, double rx, double ry, const Color& c) {
  rounded_path(r, rx, ry);
  set_colour(current_, c);
  cairo_fill(current_);
}

void CairoPainter::stroke_rounded_rect(const Rect& r, double rx, double ry, const Color& c, double width) {
  rounded_path(r, rx, ry);
  set_colour(current_, c);
  cairo_set_line_width(current_, width);
  cairo_stroke(current_);
}

void CairoPainter::fill_ellipse(const Rect& r, const Color& c) {
  cairo_save(current_);
  cairo_translate(current_, r.x + r.width / 2, r.y + r.height / 2);
  cairo_scale(current_, r.width / 2, r.height / 2);
  cairo_new_path(current_);
  cairo_arc(current_, 0, 0, 1, 0, 2 * M_PI);
  // A unit circle is stretched into the ellipse. Cairo's save and restore do not cover the path,
  // so the shape survives while the scaling is undone before the fill.
  cairo_restore(current_);
  set_colour(current_, c);
  cairo_fill(current_);
}

void CairoPainter::stroke_polyline(const std::vector<Point>& pts, const Color& c, double width) {
  if (pts.empty()) return;
  cairo_new_path(current_);
  cairo_move_to(current_, pts[0].x, pts[0].y);
  for (std::size_t i = 1; i < pts.size(); ++i) cairo_line_to(current_, pts[i].x, pts[i].y);
  set_colour(current_, c);
  cairo_set_line_width(current_, width);
  cairo_set_line_cap(current_, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(current_, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(current_);
}

Size CairoPainter::measure_text(std::string_view text, const Font& font) {
  PangoLayout* layout = make_layout(layout_for(current_), family_, text, font);
  const Size s = logical_size(layout);
  g_object_unref(layout);
  return s;
}

void CairoPainter::draw_text(std::string_view text, const Font& font, const Color& c, const Rect& box) {
  PangoLayout* layout = make_layout(layout_for(current_), family_, text, font);
  // A negative width would mean no limit to Pango, hence the minimum of 1. With the width set,
  // text that is too long ends in an ellipsis; the box height is not used.
  pango_layout_set_width(layout, static_cast<int>(std::max(box.width, 1.0) * PANGO_SCALE));
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  cairo_save(current_);
  set_colour(current_, c);
  cairo_move_to(current_, box.x, box.y);
  pango_cairo_show_layout(current_, layout);
  cairo_restore(current_);
  g_object_unref(layout);
}

void CairoPainter::draw_image(const Image& image, const Rect& r) {
  // Only images backed by a cairo surface can be drawn; another kind of Image is skipped silently.
  const auto* ci = dynamic_cast<const CairoImage*>(&image);
  if (!ci) return;
  const Size s = ci->size();
  if (s.width <= 0 || s.height <= 0) return;
  cairo_save(current_);
  cairo_translate(current_, r.x, r.y);
  cairo_scale(current_, r.width / s.width, r.height / s.height);
  // Set after the transform, because cairo fixes a source to the user space in force at that
  // moment. The filter belongs to this source and so must follow it.
  cairo_set_source_surface(current_, ci->surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(current_), CAIRO_FILTER_GOOD);
  cairo_paint(current_);
  cairo_restore(current_);
}

}  // namespace quillmere_desktop::platform
