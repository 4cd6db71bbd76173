/*
 * Draws the desktop mascot with its status pill and turns pointer input into clicks, drags and
 * throws of its window. The live capsule selects one of three forms (mascot alone, active pill,
 * waiting card), and a change of capsule or badge passes through refresh_visual_state, which
 * updates the pulse timer, repaints and reports a new preferred size to the owner. Geometry is
 * computed with y running up and flipped when it is read from or handed to the platform. Callbacks
 * given to the timer and the window move hold a weak reference to self_, since they may fire after
 * the view is gone.
 */
#include "quillmere_desktop/core/canvas_view.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "quillmere_desktop/core/geometry.hpp"
#include "quillmere_desktop/core/sprites.hpp"

namespace quillmere_desktop::core {

namespace {

using platform::Font;

// Used both to measure the text in preferred_pill_size and to draw it in draw_active; with two
// different fonts the pill would no longer fit its text.
const Font kCapsuleFont{12.5, true, true};
const Font kTagFont{10.5, true, false};
const Font kTitleFont{12.5, true, false};
const Font kSubtitleFont{11.2, false, false};

constexpr uint32_t kShadowColour = 0x181008;

}  // namespace

// The colours of one theme.
struct MascotCanvasView::Theme {
  // tint_alpha replaces the alpha of alert when the waiting card is washed with that colour, so
  // alert itself stays opaque for tags and the badge.
  Color fill, border, primary, secondary, bars, check, alert, shadow;
  double tint_alpha;

  // A strong border, used while hovered or with the panel expanded, differs only in its alpha. Any
  // kind other than "pine" and "espresso" gets the light palette.
  static Theme of(const std::string& kind, bool strong) {
    if (kind == "pine")
      return {qm_color(0x1D382B, 0.98), qm_color(0xFFFFFF, strong ? 0.28 : 0.16), qm_color(0xF3F8F4),
              qm_color(0xA7C2B2),       qm_color(0xA3E6B8),                       qm_color(0xA3E6B8),
              qm_color(0xD94E1A),       qm_color(kShadowColour, 0.2),             0.14};
    if (kind == "espresso")
      return {qm_color(0x221D18, 0.98), qm_color(0xFFE2B8, strong ? 0.28 : 0.16), qm_color(0xF5EDE2),
              qm_color(0xB5A594),       qm_color(0x4ADE80),                       qm_color(0xFBBF24),
              qm_color(0xFF7A45),       qm_color(kShadowColour, 0.45),            0.14};
    return {qm_color(0xFFFDF6, 0.985), qm_color(0x704A24, strong ? 0.24 : 0.18), qm_color(0x2A1A0E),
            qm_color(0x725840),        qm_color(0x2D7A36),                       qm_color(0xB06F08),
            qm_color(0xB8421B),        qm_color(kShadowColour, 0.2),             0.08};
  }
};

MascotCanvasView::MascotCanvasView(platform::Platform& platform)
    : platform_(platform), logos_(platform), self_(std::make_shared<MascotCanvasView*>(this)) {}

// Clears the shared slot that callbacks look through, so one that still manages to lock it finds
// null and does nothing.
MascotCanvasView::~MascotCanvasView() { *self_ = nullptr; }

// A null window detaches the view. The timer is updated last because should_pulse reads window_,
// so detaching also stops the animation.
void MascotCanvasView::move_to_window(platform::Window* window) {
  window_ = window;
  if (window_) window_moved();
  update_pulse_timer();
}

void MascotCanvasView::redraw() {
  if (window_) window_->redraw();
}

void MascotCanvasView::set_mascot_kind(std::string kind) {
  mascot_kind_ = std::move(kind);
  redraw();
}
void MascotCanvasView::set_theme_kind(std::string theme) {
  theme_kind_ = std::move(theme);
  redraw();
}
void MascotCanvasView::set_panel_expanded(bool v) {
  panel_expanded_ = v;
  redraw();
}
void MascotCanvasView::set_hovered(bool v) {
  hovered_ = v;
  redraw();
}
void MascotCanvasView::set_pressed(bool v) {
  pressed_ = v;
  redraw();
}
void MascotCanvasView::set_badge_count(int64_t n) {
  badge_count_ = n;
  refresh_visual_state(true);
}

// The titles are compared on their own besides the capsule's operator==, so a change in just one
// of them still repaints the waiting card. An equal capsule costs no redraw.
void MascotCanvasView::set_live(const LiveCapsule& capsule) {
  const bool changed = !(capsule == live_) || capsule.lead_title != live_.lead_title ||
                       capsule.lead_subtitle != live_.lead_subtitle;
  live_ = capsule;
  if (changed) refresh_visual_state(true);
}

// Waiting is tested first and needs no text. The mascot stands alone only when the tone is quiet
// and there is no text; a quiet capsule with text still gets the active pill.
MascotCanvasView::Form MascotCanvasView::form() const {
  if (live_.tone == LiveCapsule::Tone::waiting) return Form::waiting;
  if (!live_.text && live_.tone == LiveCapsule::Tone::quiet) return Form::mascot_only;
  return Form::active;
}

void MascotCanvasView::refresh_visual_state(bool animated) {
  update_pulse_timer();
  redraw();
  const Size s = preferred_pill_size();
  // Differences of up to half a unit are ignored, so tiny changes in measured text do not resize
  // the window. The size is stored before the callback runs, so a nested refresh does not report
  // it again.
  if (std::abs(s.width - last_reported_size_.width) > 0.5 || std::abs(s.height - last_reported_size_.height) > 0.5) {
    last_reported_size_ = s;
    if (on_preferred_size_changed) on_preferred_size_changed(s, animated);
  }
}

// The widths mirror the layout in draw_active and have to change with it. With text 100 wide, no
// agents and the working tone, g = 100 + 13 + 19 + 13 = 145, plus the shadow padding on both
// sides. Text 60 wide gives 105, below 108, so the fixed width 128 is used; above 280 the pill
// stops growing and the text gets less room than it measured.
Size MascotCanvasView::preferred_pill_size() const {
  if (live_.tone == LiveCapsule::Tone::waiting) return {284, 118};
  if (!live_.text) return {kPillHeight, kPillHeight};
  const double w = std::ceil(platform_.measure_text(*live_.text, kCapsuleFont).width);
  const std::size_t n = live_.agents.size();
  const double logo_block = n > 0 ? logo_stack_width(n) + 8 + 5 : 13;
  const double extra = live_.tone == LiveCapsule::Tone::working ? 19 : live_.tone == LiveCapsule::Tone::done ? 17 : 0;
  const double g = std::ceil(w + logo_block + extra + 13);
  return {g >= 108 ? std::min(g, 280.0) + 2 * kShadowPad : 128, 102};
}

// ---- the animation --------------------------------------------------------

bool MascotCanvasView::should_pulse() const {
  return live_.tone == LiveCapsule::Tone::working && !platform_.reduce_motion() && window_ && window_->is_visible() &&
         !window_->is_occluded();
}

// Can be called at any time: it starts a timer only when none runs, and drops it once pulsing is
// no longer wanted. The phase goes back to 0 so the next run starts from the same picture.
void MascotCanvasView::update_pulse_timer() {
  if (should_pulse()) {
    if (pulse_timer_) return;
    std::weak_ptr<MascotCanvasView*> weak = self_;
    pulse_timer_ = platform_.start_timer(kPulseInterval, true, [weak] {
      if (auto s = weak.lock(); s && *s) (*s)->pulse_tick();
    });
  } else if (pulse_timer_) {
    pulse_timer_.reset();
    pulse_phase_ = 0;
  }
}

void MascotCanvasView::pulse_tick() {
  // The window may have been hidden or covered since the last tick without any call to this view,
  // so the conditions are checked again and the timer ends itself here.
  if (!should_pulse()) {
    update_pulse_timer();
    return;
  }
  // One round of the phase takes about 40 ticks, since 2π / 0.16 ≈ 39.3.
  pulse_phase_ = std::fmod(pulse_phase_ + 0.16, 2 * std::numbers::pi);
  redraw();
}

// ---- where the window is --------------------------------------------------

Point MascotCanvasView::to_up(Point p) const { return {p.x, platform_.desktop_height() - p.y}; }

Rect MascotCanvasView::window_frame_up() const {
  return window_ ? flip_y(window_->frame(), platform_.desktop_height()) : Rect{};
}

std::vector<Rect> MascotCanvasView::visible_frames_up() const {
  std::vector<Rect> out;
  const double h = platform_.desktop_height();
  for (const auto& s : platform_.screens()) out.push_back(flip_y(s.work_area, h));
  return out;
}

void MascotCanvasView::window_moved() {
  // While the button is down the perch side stays as it is, so the mascot does not jump across the
  // pill in mid-drag. mouse_up clears pressed_ first and calls this again once the window has
  // landed.
  if (pressed_ || !window_) return;
  const Rect f = window_frame_up();
  const Rect v = best_visible_frame(f, visible_frames_up(), f);
  const bool right = MascotAnchor(f, v).right;
  if (right != perch_right_) {
    perch_right_ = right;
    redraw();
  }
}

// ---- input ------------------------------------------------------------------

bool MascotCanvasView::handle_input(const platform::InputEvent& e) {
  using Kind = platform::InputEvent::Kind;
  switch (e.kind) {
    case Kind::enter:
      set_hovered(true);
      if (window_) window_->set_cursor(platform::Cursor::pointing_hand);
      return true;
    case Kind::leave:
      set_hovered(false);
      set_pressed(false);
      if (window_) window_->set_cursor(platform::Cursor::arrow);
      return true;
    case Kind::press: {
      if (!window_) return true;
      set_pressed(true);
      // Positions are kept in screen coordinates, not window ones, because the window moves along
      // with the pointer during the drag.
      drag_start_screen_ = to_up(e.screen);
      win_start_origin_ = window_frame_up().origin();
      moved_ = false;
      drag_samples_ = {{drag_start_screen_, e.time_s}};
      return true;
    }
    case Kind::drag: {
      if (!window_) return true;
      const Point at = to_up(e.screen);
      const Point d{at.x - drag_start_screen_.x, at.y - drag_start_screen_.y};
      // Once set, this stays set until the next press, even if the pointer comes back. An offset
      // of (3, 5) is 5.8 long and still counts as a click; (5, 4) is 6.4 and makes it a drag.
      if (std::hypot(d.x, d.y) > 6) moved_ = true;
      // At most six samples are kept, so the speed at release reflects the end of the drag and not
      // its whole path.
      if (drag_samples_.size() >= 6) drag_samples_.erase(drag_samples_.begin());
      drag_samples_.push_back({at, e.time_s});
      const Rect f = window_frame_up();
      // The press origin plus the total offset, not a step added to the current frame, so rounding
      // by the window system cannot build up.
      const Rect to{win_start_origin_.x + d.x, win_start_origin_.y + d.y, f.width, f.height};
      window_->set_frame(flip_y(to, platform_.desktop_height()), platform::Motion::at_once());
      return true;
    }
    case Kind::release:
      mouse_up(e);
      return true;
    case Kind::right_press:
      if (on_context_menu) on_context_menu(e);
      return true;
    case Kind::key:
    // Keys and scrolling are reported as unhandled, so the caller can pass them on.
    case Kind::scroll:
      return false;
  }
  return false;
}

void MascotCanvasView::mouse_up(const platform::InputEvent& e) {
  set_pressed(false);
  // Without a drag the release is a click. A count of two or more goes to on_double_click alone,
  // and on_click is not used as a substitute when that callback is unset.
  if (!moved_) {
    if (e.click_count >= 2) {
      if (on_double_click) on_double_click();
    } else if (on_click) {
      on_click();
    }
    return;
  }
  if (!window_) return;
  const Rect f = window_frame_up();
  Point o = f.origin();
  // The throw: the speed between the oldest and newest kept samples.
  if (drag_samples_.size() >= 2) {
    const Sample& first = drag_samples_.front();
    const Sample& last = drag_samples_.back();
    const double dt = last.t - first.t;
    // Under 5 ms the division would give wild speeds, and from 250 ms on the movement was too slow
    // to be a throw. For example, 30 units in 0.1 s is a speed of 300 per second, which is
    // multiplied by kThrowSeconds and limited to kMaxThrow on each axis.
    if (dt > 0.005 && dt < 0.25) {
      const double vx = (last.pt.x - first.pt.x) / dt, vy = (last.pt.y - first.pt.y) / dt;
      o.x += std::clamp(vx * kThrowSeconds, -kMaxThrow, kMaxThrow);
      o.y += std::clamp(vy * kThrowSeconds, -kMaxThrow, kMaxThrow);
    }
  }
  // Keep it on a screen.
  const auto frames = visible_frames_up();
  if (!frames.empty()) {
    const Rect reference = best_visible_frame(f, frames, frames.front());
    // The screen is chosen by where the throw would end, with the screen of the current frame as
    // the fallback, so a throw can carry the mascot to a neighbouring screen. With no screens
    // reported the origin is left unclamped.
    const Rect w = best_visible_frame({o.x, o.y, f.width, f.height}, frames, reference);
    o = clamp_mascot_origin(o, f.size(), w, 4);
  }
  const Rect target = flip_y({o.x, o.y, f.width, f.height}, platform_.desktop_height());
  // With reduced motion the window jumps and the perch side is updated directly; otherwise that
  // update waits for the end of the animation, when the frame is final.
  if (platform_.reduce_motion()) {
    window_->set_frame(target, platform::Motion::at_once());
    window_moved();
  } else {
    std::weak_ptr<MascotCanvasView*> weak = self_;
    window_->set_frame(target, {kDropMove, standard_ease}, [weak] {
      if (auto s = weak.lock(); s && *s) (*s)->window_moved();
    });
  }
  // Reports the target origin in y-up coordinates, not a frame read back from the window. Plain
  // clicks never get here.
  if (on_position_changed) on_position_changed(o);
}

// ---- drawing ----------------------------------------------------------------

Rect MascotCanvasView::body(Size bounds) const {
  const Form f = form();
  const double h = f == Form::mascot_only ? kQuietBodyHeight : f == Form::waiting ? kWaitingBodyHeight
                                                                                  : kActiveBodyHeight;
  // Since y runs up, hovering lifts the pill by 1 and pressing sinks it by 0.8. Pressed comes
  // first because the pointer is normally over the pill at that moment too.
  const double y0 = pressed_ ? 9.2 : hovered_ ? 11 : 10;
  return {kShadowPad, y0, bounds.width - 2 * kShadowPad, h};
}

void MascotCanvasView::draw(platform::Painter& painter, Size bounds) {
  const UpCanvas c(painter, bounds.height);
  painter.clear({0, 0, bounds.width, bounds.height});
  const Theme t = Theme::of(theme_kind_, hovered_ || panel_expanded_);
  const Form f = form();
  const Rect b = body(bounds);
  const double radius = f == Form::mascot_only ? 16 : f == Form::waiting ? 12 : 11;

  // The pill.
  c.save();
  if (pressed_) c.set_shadow(t.shadow, {0, -1.5}, 5);
  else if (hovered_) c.set_shadow(t.shadow, {0, -5}, 13);
  else c.set_shadow(t.shadow, {0, -3.5}, 10);
  c.fill_rounded_rect(b, radius, t.fill);
  c.restore();
  if (f == Form::waiting) {
    Color tint = t.alert;
    tint.alpha = t.tint_alpha;
    c.fill_rounded_rect(b, radius, tint);
  }
  c.save();
  Color edge = f == Form::waiting ? t.alert : t.border;
  if (f == Form::waiting) edge.alpha = 0.55;
  c.stroke_rounded_rect(b, radius, edge, 1);
  c.restore();

  if (f == Form::mascot_only) {
    draw_mascot(c, mascot_kind_, 2.2, round_half_away(b.mid_x() - 22), round_half_away(b.mid_y() - 22));
    if (badge_count_ > 0) c.fill_ellipse({b.max_x() - 12, b.max_y() - 12, 9, 9}, t.alert);
    return;
  }

  // The perched mascot.
  const double mx = round_half_away(perch_right_ ? b.max_x() - 12 - 42 : b.min_x() + 12);
  // Starts two units below the pill's top edge, so the mascot overlaps it and seems to sit on it.
  const double my = round_half_away(b.max_y() - 2);
  c.save();
  c.set_shadow({0, 0, 0, 0.16}, {0, -2}, 3.5);
  draw_mascot(c, mascot_kind_, 2.1, mx, my);
  c.restore();

  if (f == Form::waiting) draw_waiting(c, t, b, mx);
  else draw_active(c, t, b);
}

// mx is the left edge of the perched mascot, and the tag goes on its inner side. With mx = 100 and
// a tag 50 wide, a mascot on the right puts the tag at 44 to 94, six units before it; on the left
// the tag starts at 148.
void MascotCanvasView::draw_waiting(const UpCanvas& c, const Theme& t, const Rect& b, double mx) {
  // The tag beside the mascot.
  const std::string label = live_.lead_agent_label.value_or("等你确认");
  const Size ls = c.measure_text(label, kTagFont);
  const double tag_w = std::ceil(ls.width) + 14;
  const Rect tag{perch_right_ ? mx - 6 - tag_w : mx + 42 + 6, b.max_y() + 8, tag_w, 18};
  c.save();
  c.fill_rounded_rect(tag, 5.5, t.alert);
  c.restore();
  // The inset of 7 is half of the 14 added to the label's width, which centres the text in the
  // tag.
  c.draw_text_at(label, kTagFont, qm_color(0xFFFFFF), {tag.min_x() + 7, tag.mid_y() - ls.height * 0.5 + 0.5});

  // The logo of who waits, then the title and subtitle.
  const std::string agent = live_.agents.empty() ? std::string("codex") : live_.agents.front();
  const Rect logo{b.min_x() + 8, round_half_away(b.mid_y() - 18), 34, 34};
  AgentLogo::draw(c, *logos_.image(agent), logo);
  const double x = logo.max_x() + 7;
  const double w = b.max_x() - x - 12;
  c.draw_text_in(live_.lead_title.value_or("需要你确认"), kTitleFont, t.primary, {x, b.mid_y() - 0.5, w, 16});
  // The subtitle falls back to the capsule's text and then to a fixed placeholder, so the second
  // line is filled even when few details are known.
  const std::string sub = live_.lead_subtitle ? *live_.lead_subtitle
                          : live_.text        ? *live_.text
                                              : std::string(kWaitingPlaceholder);
  c.draw_text_in(sub, kSubtitleFont, t.secondary, {x, b.mid_y() - 16.5, w, 15});
}

void MascotCanvasView::draw_active(const UpCanvas& c, const Theme& t, const Rect& b) {
  // The logo stack, the first agent on top.
  const std::size_t n = live_.agents.size();
  const double x0 = b.min_x() + 8;
  const double stack = logo_stack_width(n);
  // Counts down so the first agent is painted last and ends up on top: three agents are drawn as
  // 2, 1, 0. The test happens before the decrement, which keeps the unsigned index from wrapping
  // when there are none.
  for (std::size_t k = n; k-- > 0;) {
    const Rect sq{x0 + double(k) * kLogoStep, round_half_away(b.mid_y() - 14), kLogoSize, kLogoSize};
    // With overlapping logos, a plate in the pill's colour first covers the logo beneath, so it
    // does not show through transparent parts of the one above.
    if (n >= 2) {
      const double inset = sq.width * 0.08;
      const Rect plate{sq.x + inset, sq.y + inset, sq.width - 2 * inset, sq.height - 2 * inset};
      c.fill_rounded_rect(plate, plate.width * 0.24, t.fill);
    }
    AgentLogo::draw(c, *logos_.image(live_.agents[k]), sq);
  }

  // The line of text.
  const double text_x = stack > 0 ? x0 + stack + 5 : b.min_x() + 13;
  // The same room that preferred_pill_size adds behind the text: 19 + 13 for the bars, 17 + 13 for
  // the tick, 13 for the bare margin.
  const double reserve = live_.tone == LiveCapsule::Tone::working ? 32 : live_.tone == LiveCapsule::Tone::done ? 30 : 13;
  if (live_.text) {
    const double h = c.measure_text(*live_.text, kCapsuleFont).height;
    c.draw_text_in(*live_.text, kCapsuleFont, t.primary,
                   {text_x, round_half_away(b.mid_y() - h * 0.5) - 0.5, std::max(b.max_x() - text_x - reserve, 24.0),
                    std::ceil(h) + 1});
  }

  if (live_.tone == LiveCapsule::Tone::working) {
    static constexpr double kAmp[3] = {6, 11, 8};
    static constexpr double kShift[3] = {0, 1.1, 2.2};
    const bool still = platform_.reduce_motion();
    // Three bars 4.2 apart and 2.2 wide take 2 × 4.2 + 2.2 = 10.6, which fits the 11 set aside
    // before the right margin of 13.
    const double bx = b.max_x() - 13 - 11;
    c.save();
    for (int k = 0; k < 3; ++k) {
      // The sine is mapped to 0.48 to 1 of the bar's amplitude, and kShift makes the bars move one
      // after another. At phase 0 the first bar is 6 × 0.74 = 4.44 high; its lowest value, 2.88,
      // is raised to 3. With reduced motion the bars stand at 85 percent.
      const double hgt = still ? 0.85 * kAmp[k]
                               : std::max(3.0, kAmp[k] * (0.48 + 0.52 * (0.5 + 0.5 * std::sin(1.4 * pulse_phase_ - kShift[k]))));
      c.fill_rounded_rect({bx + 4.2 * k, b.mid_y() - hgt / 2, 2.2, hgt}, 1.1, t.bars);
    }
    c.restore();
  } else if (live_.tone == LiveCapsule::Tone::done) {
    const double cx = b.max_x() - 13 - 10, cy = b.mid_y();
    c.save();
    // In y-up coordinates the stroke runs down 3 to the corner of the tick and then up 6.
    c.stroke_polyline({{cx + 1, cy + 0.2}, {cx + 3.8, cy - 2.8}, {cx + 9.2, cy + 3.2}}, t.check, 1.8);
    c.restore();
  }
}

}  // namespace quillmere_desktop::core
