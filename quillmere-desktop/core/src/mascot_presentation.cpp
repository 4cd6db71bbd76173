// The mascot's presentation state machine and the placement of the pill and
// the live panel.
#include <algorithm>
#include <cmath>

#include "quillmere_desktop/core/mascot_controller.hpp"

namespace quillmere_desktop::core {

namespace {

// Padding handed to the anchor when the panel is placed beside the pill.
constexpr double kPanelPad = 10;
constexpr double kPillPad = 4;
// Kept free on both sides when the pill changes size, so it is subtracted twice.
constexpr double kResizedPillMargin = 12;
// Subtracted once from the screen's width and height, which equals kPanelPad on each side.
constexpr double kPanelScreenMargin = 20;

}  // namespace

// ---- screen queries ------------------------------------------------------------

std::vector<Rect> MascotController::current_visible_frames() const {
  std::vector<Rect> out;
  const double h = platform_.desktop_height();
  // The flip uses the height of the whole desktop, not of the single screen, so frames from
  // different screens share one coordinate system.
  for (const auto& s : platform_.screens()) out.push_back(flip_y(s.work_area, h));
  return out;
}

Rect MascotController::active_visible_frame() const {
  const auto screens = platform_.screens();
  const double h = platform_.desktop_height();
  // With no screen reported, a fixed area gives the placement code something non-empty to work
  // with.
  if (screens.empty()) return {0, 0, 1380, 860};
  const std::size_t at = platform_.active_screen();
  // The index is checked because it may not match a listed screen. The primary screen is tried
  // next, then the first one.
  if (at < screens.size()) return flip_y(screens[at].work_area, h);
  for (const auto& s : screens)
    if (s.primary) return flip_y(s.work_area, h);
  return flip_y(screens.front().work_area, h);
}

// Both coordinates must be present and numeric, or there is no saved position at all. The width is
// optional, since callers can do without it.
std::optional<MascotController::SavedPosition> MascotController::saved_mascot_position() const {
  platform::Settings& s = platform_.settings();
  const auto x = s.get("qm_mascot_x"), y = s.get("qm_mascot_y");
  if (!x || !y || !x->is_number() || !y->is_number()) return std::nullopt;
  SavedPosition p{{x->get<double>(), y->get<double>()}, std::nullopt};
  if (const auto w = s.get("qm_mascot_w"); w && w->is_number()) p.width = w->get<double>();
  return p;
}

// The work area of the screen that holds most of the main window, if the
// window is on any.
std::optional<Rect> MascotController::main_window_visible_frame() const {
  if (!main_window_) return std::nullopt;
  const double h = platform_.desktop_height();
  const Rect f = flip_y(main_window_->frame(), h);
  std::optional<Rect> best;
  double area = 0;
  for (const auto& s : platform_.screens()) {
    // Overlap is measured on the full screen frame, but the result is the work area. A window that
    // overlaps no screen leaves the result empty.
    const Rect i = intersection(flip_y(s.frame, h), f);
    if (i.width * i.height > area) {
      area = i.width * i.height;
      best = flip_y(s.work_area, h);
    }
  }
  return best;
}

// The page's content sets the height within limits. On a 900 high area with a custom height of 600
// and content of 450, min(880, 600, 450) gives 450. The minimum height is applied last, so it wins
// even on a very short screen.
Size MascotController::panel_size(const Rect& v) const {
  const double ceiling = custom_size_ ? custom_size_->height : LiveMonitorContentView::kMaxPanelHeight;
  const double width =
      std::min(v.width - kPanelScreenMargin, custom_size_ ? custom_size_->width : LiveMonitorContentView::kPanelWidth);
  const double height = std::max(LiveMonitorContentView::kMinPanelHeight,
                                 std::min({v.height - kPanelScreenMargin, ceiling, content_height_}));
  return {width, height};
}

Rect MascotController::pill_frame() const { return flip_y(pill_->frame(), platform_.desktop_height()); }
Rect MascotController::panel_frame() const { return flip_y(panel_->frame(), platform_.desktop_height()); }

// Caps the view's preferred size to the area less a margin on both sides: in an area 1000 wide the
// pill can be at most 992. The floor of 1 prevents a zero or negative size in a tiny area.
Size MascotController::pill_size(const Rect& area) const {
  const Size want = view_.preferred_pill_size();
  return {std::max(1.0, std::min(want.width, area.width - 2 * kPillPad)),
          std::max(1.0, std::min(want.height, area.height - 2 * kPillPad))};
}

// Moves the window at once and doesn't save the position; callers that want it kept use
// store_pill_position.
void MascotController::set_pill_frame(Point o, Size s) {
  pill_->set_frame(flip_y({o.x, o.y, s.width, s.height}, platform_.desktop_height()), platform::Motion::at_once());
}

// Saves flipped coordinates, the form in which saved_mascot_position returns them.
void MascotController::store_pill_position(Point o, double width) {
  platform::Settings& s = platform_.settings();
  s.set("qm_mascot_x", o.x);
  s.set("qm_mascot_y", o.y);
  s.set("qm_mascot_w", width);
}

// ---- placement steps -------------------------------------------------------------

void MascotController::position_live_panel_near_mascot(bool animated, std::optional<Point> destination) {
  const Rect cur = pill_frame();
  // A drag or a screen change passes the pill's new origin explicitly, while the size still comes
  // from the window.
  const Rect p = destination ? Rect{destination->x, destination->y, cur.width, cur.height} : cur;
  const Rect v = best_visible_frame(p, current_visible_frames(), active_visible_frame());
  const Size s = panel_size(v);
  const MascotAnchor anchor(p, v);
  const Point o = anchor.origin(p, s, v, kPanelPad);
  const platform::Motion motion = animated && !platform_.reduce_motion()
                                      ? platform::Motion{kPlacementMove, standard_ease}
                                      : platform::Motion::at_once();
  panel_->set_frame(flip_y({o.x, o.y, s.width, s.height}, platform_.desktop_height()), motion);
  presentation_ = Presentation::expanded;
  anchor_ = anchor;
}

// The reverse of placing the panel: puts the pill where the stored anchor says it belongs beside
// the panel, and saves that place. It does nothing unless expanded, so callers must run it before
// they change presentation_.
void MascotController::park_pill() {
  const Rect r = panel_frame();
  if (!is_expanded() || r.width <= 0 || r.height <= 0) return;
  const Rect v = best_visible_frame(r, current_visible_frames(), active_visible_frame());
  const Size s = pill_size(v);
  const Point o = anchor_.origin(r, s, v, kPillPad);
  set_pill_frame(o, s);
  store_pill_position(o, s.width);
}

void MascotController::fit_panel() {
  if (!is_expanded()) return;
  const Rect r = panel_frame();
  const Rect v = best_visible_frame(r, current_visible_frames(), active_visible_frame());
  const Size s = panel_size(v);
  // Differences of up to one unit are ignored: 400 against 400.6 leaves the frame alone, which
  // avoids needless moves when the page reports nearly the same height.
  if (std::abs(r.height - s.height) <= 1 && std::abs(r.width - s.width) <= 1) return;
  // Uses the anchor from the last expansion instead of working out a new one, so the panel keeps
  // its side of the pill as its height changes.
  const Point o = anchor_.origin(r, s, v, kPanelPad);
  panel_->set_frame(flip_y({o.x, o.y, s.width, s.height}, platform_.desktop_height()), platform::Motion::at_once());
}

void MascotController::pill_dragged(Point o) {
  // Saves the dropped origin first, then moves an open panel along with it.
  store_pill_position(o, pill_frame().width);
  if (is_expanded()) position_live_panel_near_mascot(true, o);
}

void MascotController::resize_floating_pill(Size wanted, bool animated) {
  const Rect r = pill_frame();
  const Rect v = best_visible_frame(r, current_visible_frames(), active_visible_frame());
  const Size size{std::max(1.0, std::min(wanted.width, v.width - 2 * kResizedPillMargin)),
                  std::max(1.0, std::min(wanted.height, v.height - 2 * kResizedPillMargin))};
  // A pill in the right half keeps its right edge, otherwise its left edge. In an area from 0 to
  // 1000, a pill at 900 that grows from 40 to 120 wide moves to 820, so its right edge stays at
  // 940.
  const double x = r.mid_x() > v.mid_x() ? r.max_x() - size.width : r.min_x();
  // Clamps the kept edge into the area less the margin. The new place isn't written to the
  // settings here.
  const Point o{std::min(std::max(x, v.min_x() + kResizedPillMargin), v.max_x() - size.width - kResizedPillMargin),
                std::min(std::max(r.min_y(), v.min_y() + kResizedPillMargin), v.max_y() - size.height - kResizedPillMargin)};
  const platform::Motion motion = animated && !platform_.reduce_motion()
                                      ? platform::Motion{kPlacementMove, standard_ease}
                                      : platform::Motion::at_once();
  pill_->set_frame(flip_y({o.x, o.y, size.width, size.height}, platform_.desktop_height()), motion);
}

void MascotController::panel_resized(std::optional<Size> size) {
  // No size means a return to the default: the stored size is removed, the panel is placed again
  // from the pill, and the pill is then parked to match.
  if (!size) {
    custom_size_.reset();
    platform_.settings().remove("qm_panel_size");
    position_live_panel_near_mascot(false, std::nullopt);
    park_pill();
    return;
  }
  // Turns the dragged height into a new ceiling, using the values panel_touched recorded when the
  // drag began.
  const double h = LiveMonitorPanel::panel_ceiling(size->height, drag_start_.shown, drag_start_.ceiling);
  // An unchanged size returns early, which saves a settings write on repeated events.
  if (custom_size_ && custom_size_->width == size->width && custom_size_->height == h) return;
  custom_size_ = Size{size->width, h};
  platform_.settings().set("qm_panel_size", Json::array({size->width, h}));
  park_pill();
}

// Keeps the hidden pill beside the panel while it is dragged, so a later collapse brings it back
// in the right place.
void MascotController::window_did_move() { park_pill(); }

// ---- presentation --------------------------------------------------------------

void MascotController::set_expanded(bool expand, bool immediate) {
  // A hidden mascot counts as not expanded, so a collapse request then does nothing and doesn't
  // bring the pill back.
  if (is_expanded() == expand) return;
  const bool still = immediate || platform_.reduce_motion();
  std::weak_ptr<MascotController*> weak = self_;
  if (expand) {
    // Opening the panel from the hidden state also makes the mascot visible again for the next
    // start.
    if (presentation_ == Presentation::hidden) platform_.settings().set("ih_mascot_visible", true);
    // Must come first: it sets the state and the anchor, which refresh_hud and the trace line
    // below read.
    position_live_panel_near_mascot(false, std::nullopt);
    view_.set_panel_expanded(true);
    refresh_hud(true);
    // Only a window that isn't showing starts at zero opacity. One still fading out continues from
    // its present opacity, without a jump.
    if (!panel_->is_visible()) panel_->set_opacity(still ? 1 : 0);
    panel_->show(false);
    if (still) {
      panel_->set_opacity(1);
      pill_->hide();
    } else {
      const platform::Motion m{kExpandFade, standard_ease};
      panel_->fade_to(1, m, nullptr);
      pill_->fade_to(0, m, [weak] {
        auto s = weak.lock();
        if (!s || !*s) return;
        MascotController& c = **s;
        // The state may have changed while the fade ran. The pill is hidden only if the panel is
        // still expanded, and its opacity is restored unless a collapse is now fading it back in.
        if (c.presentation_ == Presentation::expanded) c.pill_->hide();
        if (c.presentation_ != Presentation::collapsed) c.pill_->set_opacity(1);
      });
    }
    poll_live_sessions();
    trace("presentation expanded " + anchor_.corner());
  } else {
    cancel_completion();
    view_.set_panel_expanded(false);
    // Has to run before the state changes, since park_pill ignores any state but expanded.
    park_pill();
    presentation_ = Presentation::collapsed;
    if (!pill_->is_visible()) pill_->set_opacity(still ? 1 : 0);
    pill_->show(false);
    if (still) {
      pill_->set_opacity(1);
      panel_->hide();
      panel_->set_opacity(1);
    } else {
      const platform::Motion m{kCollapseFade, standard_ease};
      pill_->fade_to(1, m, nullptr);
      panel_->fade_to(0, m, [weak] {
        auto s = weak.lock();
        if (!s || !*s) return;
        MascotController& c = **s;
        // If the panel was opened again during the fade, hiding it here would close it under the
        // user. Otherwise full opacity is restored once it is hidden.
        if (c.presentation_ == Presentation::expanded) return;
        c.panel_->hide();
        c.panel_->set_opacity(1);
      });
    }
    trace("presentation collapsed");
  }
  if (on_menus_changed) on_menus_changed();
}

// With persist false the change lasts for this run only and the stored choice is kept. An open
// panel stays expanded when visible is true.
void MascotController::set_visible(bool visible, bool persist) {
  if (!visible && draft_) draft_->dismiss_draft();
  if (persist) platform_.settings().set("ih_mascot_visible", visible);
  if (visible) {
    if (presentation_ == Presentation::hidden) presentation_ = Presentation::collapsed;
    reconcile_screen_position();
  } else {
    // Saves the pill's place while the state is still expanded. Once it is set to hidden, this
    // call would do nothing.
    park_pill();
    cancel_completion();
    presentation_ = Presentation::hidden;
    view_.set_panel_expanded(false);
    panel_->hide();
    pill_->hide();
  }
  if (on_menus_changed) on_menus_changed();
}

void MascotController::show_for_main_window_collapse() {
  if (presentation_ == Presentation::hidden) {
    presentation_ = Presentation::collapsed;
    platform_.settings().set("ih_mascot_visible", true);
  }
  const auto main_screen = main_window_visible_frame();
  // Without a saved place, the pill goes to the default spot on the main window's screen. A saved
  // place, or a main window on no screen, goes through the general reconciliation.
  if (!saved_mascot_position() && main_screen) {
    const Size s = pill_size(*main_screen);
    set_pill_frame(resolve_mascot_origin(std::nullopt, std::nullopt, s, current_visible_frames(), *main_screen, kPillPad),
                   s);
  } else {
    reconcile_screen_position();
  }
  if (!is_expanded()) pill_->show(false);
}

void MascotController::reconcile_screen_position() {
  const auto frames = current_visible_frames();
  const Rect fallback = main_window_visible_frame().value_or(active_visible_frame());
  const Rect cur = pill_frame();
  // Sized for the label, not as the window last reported.
  const Size s = pill_size(best_visible_frame(cur, frames, fallback));
  Point o;
  // With nothing saved, the pill stays where it is and is only pushed inside the nearest work
  // area.
  if (const auto saved = saved_mascot_position(); !saved) {
    o = clamp_mascot_origin(cur.origin(), s, best_visible_frame(cur, frames, fallback), kPillPad);
  } else {
    // A missing or non-positive saved width is replaced by the current label width, so the saved
    // rectangle can be matched to a screen.
    const double w = saved->width && *saved->width > 0 ? *saved->width : s.width;
    const Rect saved_rect{saved->origin.x, saved->origin.y, w, s.height};
    const Rect here = best_visible_frame(cur, frames, fallback);
    // If the saved and current places belong to the same screen, the current one is kept and
    // clamped. If they differ, as when a second screen returns, the pill goes back to its saved
    // place.
    if (best_visible_frame(saved_rect, frames, fallback) == here)
      o = clamp_mascot_origin(cur.origin(), s, here, kPillPad);
    else
      o = resolve_mascot_origin(saved->origin, saved->width, s, frames, fallback, kPillPad);
  }
  // Changes of half a unit or less are skipped, so rounding alone doesn't move the window.
  if (std::abs(cur.x - o.x) > 0.5 || std::abs(cur.y - o.y) > 0.5 || std::abs(cur.width - s.width) > 0.5 ||
      std::abs(cur.height - s.height) > 0.5)
    set_pill_frame(o, s);
  switch (presentation_) {
    case Presentation::hidden:
      return;
    case Presentation::collapsed:
      pill_->show(false);
      return;
    case Presentation::expanded:
      // Passes the computed origin, so the panel is placed from the pill's target and not from the
      // window's reported origin.
      position_live_panel_near_mascot(false, o);
      panel_->show(false);
      return;
  }
}

}  // namespace quillmere_desktop::core
