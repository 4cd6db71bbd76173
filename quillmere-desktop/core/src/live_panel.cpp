/*
 * Lets the pointer move and resize a panel window, calculating with y running upwards and flipping
 * only where it meets the platform. A press records the starting frame, pointer position, screen
 * area and grabbed edges; drags are worked out from that record, and release clears it. begin_move
 * has to follow a press that grabbed no edge, or the drag does nothing.
 */
#include "quillmere_desktop/core/live_panel.hpp"

#include <algorithm>

namespace quillmere_desktop::core {

namespace {

Rect inset(const Rect& r, double d) { return {r.x + d, r.y + d, r.width - 2 * d, r.height - 2 * d}; }

}  // namespace

LiveMonitorPanel::LiveMonitorPanel(platform::Platform& platform, platform::Window& window,
                                   std::function<Rect()> active_visible_frame)
    : platform_(platform), window_(window), active_visible_frame_(std::move(active_visible_frame)) {}

Rect LiveMonitorPanel::frame_up() const { return flip_y(window_.frame(), platform_.desktop_height()); }

void LiveMonitorPanel::set_frame_up(const Rect& r) {
  window_.set_frame(flip_y(r, platform_.desktop_height()), platform::Motion::at_once());
}

// The visible frame of the screen the panel is on, inset by the margin.
Rect LiveMonitorPanel::screen_area(const Rect& frame) const {
  std::vector<Rect> frames;
  const double h = platform_.desktop_height();
  for (const auto& s : platform_.screens()) frames.push_back(flip_y(s.work_area, h));
  // The largest overlap wins. If no screen overlaps the frame with a positive area, the active
  // visible frame is used.
  std::optional<Rect> on;
  double best = 0;
  for (const auto& f : frames) {
    const Rect i = intersection(f, frame);
    const double a = i.width * i.height;
    if (a > best) {
      best = a;
      on = f;
    }
  }
  return inset(on ? *on : active_visible_frame_(), kScreenInset);
}

void LiveMonitorPanel::begin_move() { moving_ = press_.has_value() && edges_.empty(); }

bool LiveMonitorPanel::handle_input(const platform::InputEvent& e) {
  using Kind = platform::InputEvent::Kind;
  const double h = platform_.desktop_height();
  switch (e.kind) {
    case Kind::press: {
      if (on_interaction) on_interaction();
      edges_.clear();
      moving_ = false;
      const Rect f = frame_up();
      // The area is fixed at press time, so a resize stays bound to the screen it began on.
      press_ = Press{f, {e.screen.x, h - e.screen.y}, screen_area(f)};
      const Point loc{e.local.x, f.height - e.local.y};
      // Grips widen near the bottom corners. At x = 20, y = 25 the left grip is 28 and the bottom
      // one 32, so both edges are taken; at x = 100, y = 25 the bottom grip is just 18 and nothing
      // is.
      const double grip = loc.y < 32 ? 28 : 16;
      if (loc.x < grip) edges_.insert(MonitorEdge::left);
      if (loc.x > f.width - grip) edges_.insert(MonitorEdge::right);
      if (loc.y < (edges_.empty() ? 18 : 32)) edges_.insert(MonitorEdge::bottom);
      if (loc.y > f.height - 8) edges_.insert(MonitorEdge::top);
      // The press record is kept here, since begin_move relies on it.
      if (edges_.empty()) return false;
      if (e.click_count == 2) {
        if (on_resize) on_resize(std::nullopt);
        // Dropping the record makes further drags do nothing, while the edges stay set so that
        // release still reports the end of the resize.
        press_.reset();
      }
      return true;
    }
    case Kind::drag: {
      if (!press_ || (!moving_ && edges_.empty())) return false;
      const Point d{e.screen.x - press_->point.x, (h - e.screen.y) - press_->point.y};
      if (moving_) {
        // Only the position comes from the press; the current size is kept in case it changed
        // during the move.
        const Rect cur = frame_up();
        set_frame_up({press_->frame.x + d.x, press_->frame.y + d.y, cur.width, cur.height});
      } else {
        const Rect r = resized_monitor(press_->frame, d, edges_, press_->screen);
        set_frame_up(r);
        if (on_resize) on_resize(r.size());
      }
      return true;
    }
    case Kind::release: {
      if (moving_) {
        const Rect f = frame_up();
        std::vector<Rect> frames;
        for (const auto& s : platform_.screens()) frames.push_back(flip_y(s.work_area, h));
        const Rect area = inset(best_visible_frame(f, frames, active_visible_frame_()), kScreenInset);
        set_frame_up(fit_frame(f, area));
      }
      moving_ = false;
      press_.reset();
      if (edges_.empty()) return false;
      edges_.clear();
      if (on_resize_end) on_resize_end();
      return true;
    }
    case Kind::right_press:
    case Kind::key:
    case Kind::scroll:
      if (on_interaction) on_interaction();
      return false;
    case Kind::enter:
    case Kind::leave:
      return false;
  }
  return false;
}

// The opposite edge stays put while one is dragged, and the area limit is applied after the
// minimum size, so it wins. With x = 100, width 400, an area starting at 10 and a drag of -150, x
// stops at 10 and the width becomes 490.
Rect LiveMonitorPanel::resized_monitor(const Rect& frame, Point delta, const std::set<MonitorEdge>& edges,
                                       const Rect& area) {
  double x = frame.min_x(), width = frame.width, y = frame.min_y(), height = frame.height;
  if (edges.contains(MonitorEdge::left)) {
    x = std::max(std::min(frame.min_x() + delta.x, frame.max_x() - kMinWidth), area.min_x());
    width = frame.max_x() - x;
  } else if (edges.contains(MonitorEdge::right)) {
    width = std::min(std::max(frame.width + delta.x, kMinWidth), area.max_x() - frame.min_x());
  }
  if (edges.contains(MonitorEdge::bottom)) {
    y = std::max(std::min(frame.min_y() + delta.y, frame.max_y() - kMinHeight), area.min_y());
    height = frame.max_y() - y;
  } else if (edges.contains(MonitorEdge::top)) {
    height = std::min(std::max(frame.height + delta.y, kMinHeight), area.max_y() - frame.min_y());
  }
  return fit_frame({x, y, width, height}, area);
}

// Follows a growing height at once, but a smaller one only when it is more than 24 below what is
// shown. With before = 500 and shown = 400, a height of 380 keeps 500, while 370 is taken.
double LiveMonitorPanel::panel_ceiling(double height, double shown, double before) {
  return (before <= height || height < shown - 24) ? height : before;
}

}  // namespace quillmere_desktop::core
