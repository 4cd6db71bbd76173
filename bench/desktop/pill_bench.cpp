// The mascot pill's redraw as the platform does it 20 times a second while a
// session works: clear an image surface, draw the view with the cairo
// painter (text through Pango), copy the result to the window's surface.
#include <benchmark/benchmark.h>

#include <cairo.h>

#include "common/cairo_painter.hpp"
#include "fake_platform.hpp"
#include "quillmere_desktop/core/canvas_view.hpp"

using namespace quillmere_desktop;
using namespace quillmere_desktop::core;

namespace {

// Times one fixed pill state under one theme. The view and both surfaces are built before the
// loop, so their setup stays out of the figures, while both cairo contexts and the painter are
// made anew for each frame.
void frame(benchmark::State& state, LiveCapsule capsule, const char* theme) {
  platform::fake::FakePlatform fp;
  MascotCanvasView view(fp);
  view.set_theme_kind(theme);
  view.set_live(capsule);
  // Read after the theme and capsule are set, then kept for the whole run. The casts drop
  // fractions, so a width of 120.6 gives 120 pixels, while draw still gets 120.6.
  const Size size = view.preferred_pill_size();
  const int w = int(size.width), h = int(size.height);
  cairo_surface_t* off = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_t* window = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  for (auto _ : state) {
    cairo_t* cr = cairo_create(off);
    // CLEAR zeroes alpha too, so the last frame cannot show through transparent parts; OVER must
    // be back before the view draws.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    {
      // The inner scope ends the painter before its context is destroyed.
      platform::CairoPainter painter(cr, "Sans");
      view.draw(painter, size);
    }
    cairo_destroy(cr);
    cairo_surface_flush(off);
    cairo_t* win = cairo_create(window);
    // SOURCE replaces the pixels, alpha included, so this surface needs no clearing.
    cairo_set_operator(win, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(win, off, 0, 0);
    cairo_paint(win);
    cairo_destroy(win);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(window));
  }
  cairo_surface_destroy(off);
  cairo_surface_destroy(window);
  state.counters["width"] = w;
}

void BM_WorkingPillFrame(benchmark::State& state) {
  LiveCapsule c;
  c.tone = LiveCapsule::Tone::working;
  c.text = "2 个工作中 · 1 刚完成";
  c.agents = {"claude_code", "codex"};
  frame(state, c, "wheat");
}

void BM_WaitingPillFrame(benchmark::State& state) {
  LiveCapsule c;
  c.tone = LiveCapsule::Tone::waiting;
  c.text = "在等你";
  c.agents = {"claude_code"};
  c.lead_agent_label = "Claude Code 等你 · 1 工作中";
  c.lead_title = "invoice-tool";
  c.lead_subtitle = "需要你授权 · Bash";
  frame(state, c, "espresso");
}

// An untouched default capsule gives a baseline for the two filled ones.
void BM_MascotOnlyFrame(benchmark::State& state) { frame(state, LiveCapsule{}, "pine"); }

}  // namespace

BENCHMARK(BM_WorkingPillFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WaitingPillFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MascotOnlyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
