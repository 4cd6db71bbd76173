/*
 * Covers a starting window with a mascot scene, a title, a status line, three pulsing dots and,
 * after a delay, a reload button. The constructor installs a window overlay: its paint callback
 * shares ownership of the model, while its input callback reaches the cover through a weak
 * pointer. State changes go into the model and then ask for a redraw. The cover ends with dismiss
 * or remove, whichever comes first, and afterwards it takes no input.
 */
#include "quillmere_desktop/core/launch_cover.hpp"

#include <cmath>

#include "quillmere_desktop/core/live_capsule.hpp"
#include "quillmere_desktop/core/sprites.hpp"

namespace quillmere_desktop::core {

namespace {

const platform::Font kTitleFont{22, true, false};
const platform::Font kStatusFont{13, false, false};
const platform::Font kButtonFont{13, false, false};

constexpr double kDotPeriod = 1.26;
constexpr double kDotStagger = 0.16;

void draw_centred(const UpCanvas& c, std::string_view text, const platform::Font& f, const Color& col, const Rect& r) {
  const Size s = c.measure_text(text, f);
  c.draw_text_at(text, f, col, {r.mid_x() - s.width / 2, r.mid_y() - s.height / 2});
}

// Painting passes a Painter and hit testing passes a Platform, so one of the two may be null but
// not both. A label 52.3 wide gives ceil(52.3) + 28 = 81.
Size button_size(platform::Painter* p, platform::Platform* pf) {
  const Size t = p ? p->measure_text(LaunchCover::kReloadText, kButtonFont)
                   : pf->measure_text(LaunchCover::kReloadText, kButtonFont);
  return {std::ceil(t.width) + 28, 24};
}

}  // namespace

LaunchCover::LaunchCover(platform::Platform& platform, platform::Window& window)
    : platform_(platform), window_(window), model_(std::make_shared<Model>()), self_(std::make_shared<LaunchCover*>(this)) {
  model_->status = std::string(kOpeningText);
  const auto k = platform_.settings().get("ih_mascot");
  // A missing or non-string setting becomes "farmer" before it is normalized.
  model_->kind = normalized_mascot_kind(k && k->is_string() ? k->get<std::string>() : "farmer");
  model_->reduce_motion = platform_.reduce_motion();
  model_->started_ms = platform_.now_ms();

  std::weak_ptr<LaunchCover*> weak = self_;
  std::shared_ptr<const Model> model = model_;
  platform::Platform* p = &platform_;
  window_.set_overlay(
      [model, p, weak](platform::Painter& painter, Size bounds) {
        // The size seen at the latest paint is what handle_input tests clicks against. The
        // painting itself uses only the captured model, so it still works once the cover object is
        // gone.
        if (auto s = weak.lock(); s && *s) (*s)->bounds_ = bounds;
        draw(*model, painter, bounds, p->now_ms());
      },
      [weak](const platform::InputEvent& e) {
        auto s = weak.lock();
        return s && *s && (*s)->handle_input(e);
      });
  // With reduced motion no frame timer runs, and draw shows the dots at full opacity.
  if (!model_->reduce_motion)
    dots_ = platform_.start_timer(kDotFrame, true, [weak] {
      if (auto s = weak.lock(); s && *s) (*s)->window_.redraw();
    });
}

// A callback that has already locked the shared slot then finds null instead of a dangling
// pointer.
LaunchCover::~LaunchCover() { *self_ = nullptr; }

void LaunchCover::loading_records(std::function<void()> retry) {
  model_->status = std::string(kLoadingText);
  retry_ = std::move(retry);
  window_.redraw();
  std::weak_ptr<LaunchCover*> weak = self_;
  reload_ = platform_.start_timer(kReloadDelay, false, [weak] {
    auto s = weak.lock();
    if (!s || !*s || (*s)->gone_) return;
    (*s)->model_->button = true;
    (*s)->window_.redraw();
  });
}

// Setting gone_ first turns later calls to dismiss or remove into no-ops. The easing curve is
// steepest at the start: t = 0.5 already gives 0.75.
void LaunchCover::dismiss() {
  if (gone_) return;
  gone_ = true;
  dots_.reset();
  reload_.reset();
  window_.remove_overlay(platform_.reduce_motion() ? platform::Motion::at_once()
                                                   : platform::Motion{kFadeOut, [](double t) { return 1 - (1 - t) * (1 - t); }});
}

void LaunchCover::remove() {
  if (gone_) return;
  gone_ = true;
  dots_.reset();
  reload_.reset();
  window_.remove_overlay(platform::Motion::at_once());
}

// Returns true for every event while the cover stands, whether or not the event did anything, and
// false once it is gone.
bool LaunchCover::handle_input(const platform::InputEvent& e) {
  using Kind = platform::InputEvent::Kind;
  if (gone_) return false;
  const Rect b = button_rect(nullptr, &platform_, bounds_);
  // Event y runs down from the top, but the card and button use y running up from the bottom.
  const Point at{e.local.x, bounds_.height - e.local.y};
  const bool on_button = model_->button && at.x >= b.min_x() && at.x < b.max_x() && at.y >= b.min_y() && at.y < b.max_y();
  if (e.kind == Kind::press) {
    if (on_button) {
      model_->button_pressed = true;
      window_.redraw();
    } else {
      window_.begin_move_drag();
    }
  } else if (e.kind == Kind::release && model_->button_pressed) {
    model_->button_pressed = false;
    window_.redraw();
    // Retry needs both the press and the release on the button. Letting go elsewhere only clears
    // the pressed look.
    if (on_button && retry_) retry_();
  }
  return true;
}

// Rounding the centre first keeps the card on whole units: a width of 801 gives 401 - 140 = 261.
Rect LaunchCover::card(Size bounds) {
  return {round_half_away(bounds.width * 0.5) - 140, round_half_away(bounds.height * 0.5) - 122, 280, 244};
}

// Shared by draw and handle_input, so the painted button and its clickable area follow one layout.
Rect LaunchCover::button_rect(platform::Painter* painter, platform::Platform* platform, Size bounds) {
  const Rect c = card(bounds);
  const Size s = button_size(painter, platform);
  return {c.x + round_half_away(c.width * 0.5 - s.width * 0.5), c.y + 6, s.width, s.height};
}

double LaunchCover::dot_opacity(int i, double t) {
  // Adding a full period keeps the fmod argument positive for the later dots, even at t = 0. For
  // dot 0 at t = 0.21, local is 1/6 and the opacity 0.625; dot 1 reaches that value 0.16 s later.
  const double local = std::fmod(t + kDotPeriod - kDotStagger * i, kDotPeriod) / kDotPeriod;
  // Key frames 0.25, 1, 0.25, 0.25 at equal steps.
  if (local < 1.0 / 3) return 0.25 + 0.75 * (local * 3);
  if (local < 2.0 / 3) return 1.0 - 0.75 * ((local - 1.0 / 3) * 3);
  return 0.25;
}

void LaunchCover::draw(const Model& m, platform::Painter& painter, Size bounds, int64_t now_ms) {
  const UpCanvas c(painter, bounds.height);
  c.fill_rect({0, 0, bounds.width, bounds.height}, qm_color(0xFFF9EA));

  // The farm.
  const double cx = round_half_away(bounds.width * 0.5), cy = round_half_away(bounds.height * 0.5);
  c.save();
  c.set_antialias(false);
  c.fill_rect({cx - 69, cy + 23, 138, 6}, qm_color(0xD2DCA1));
  c.fill_rect({cx - 57, cy + 26, 114, 6}, qm_color(0xABC872));
  c.fill_rect({cx - 39, cy + 26, 78, 3}, qm_color(0x7DA64B));
  // Column and height count cells of 3 units. The flower {15, 10} has its stem at cx + 45, 27
  // units tall, and the middle of its head starts at cy + 56.
  static constexpr struct {
    double col, h;
  } kFlowers[] = {{-16, 7}, {15, 10}, {21, 5}};
  for (const auto& f : kFlowers) {
    const double x = cx + 3 * f.col;
    c.fill_rect({x, cy + 29, 3, 3 * (f.h - 1)}, qm_color(0x49743B));
    c.fill_rect({cx + 3 * (f.col - 2), cy + 35, 6, 3}, qm_color(0x6B9F43));
    c.fill_rect({cx + 3 * (f.col + 1), cy + 32, 6, 3}, qm_color(0x6B9F43));
    c.fill_rect({cx + 3 * (f.col - 2), cy + 26 + 3 * (f.h - 1), 15, 9}, qm_color(0xED9C25));
    c.fill_rect({cx + 3 * (f.col - 1), cy + 26 + 3 * (f.h - 2), 9, 15}, qm_color(0xFFC73E));
    c.fill_rect({x, cy + 26 + 3 * f.h, 3, 3}, qm_color(0x955218));
  }
  c.restore();
  draw_mascot(c, m.kind, 3, cx - 30, cy + 29);

  // The card's labels, dots and button.
  const Rect card_r = card(bounds);
  draw_centred(c, "Quillmere", kTitleFont, qm_color(0x2A1A0E), {card_r.x, card_r.y + 96, 280, 29});
  draw_centred(c, m.status, kStatusFont, qm_color(0x725840), {card_r.x, card_r.y + 70, 280, 20});
  const double t = double(now_ms - m.started_ms) / 1000.0;
  for (int i = 0; i < 3; ++i) {
    Color dot = qm_color(0x518141, m.reduce_motion ? 1.0 : dot_opacity(i, t));
    c.fill_rounded_rect({card_r.x + 126 + 11.0 * i, card_r.y + 50, 6, 6}, 2, dot);
  }
  if (m.button) {
    const Rect b = button_rect(&painter, nullptr, bounds);
    c.fill_rounded_rect(b, 6, m.button_pressed ? qm_color(0xEFE4CC) : qm_color(0xFFFFFF));
    c.stroke_rounded_rect(b, 6, qm_color(0x704A24, 0.3), 1);
    draw_centred(c, kReloadText, kButtonFont, qm_color(0x2A1A0E), b);
  }
}

}  // namespace quillmere_desktop::core
