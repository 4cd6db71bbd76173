// The live monitor panel's own handling of the pointer: resizing by its
// edges (grips along the sides, wider near the bottom) and moving the whole
// panel once its page asked for it ("drag"), all before the page sees the
// events. Where it ends up after a move is settled on release: fully inside
// the screen that shares the most with it. Geometry is y-up; the window's
// frames are converted through the desktop's height. Main thread.
#pragma once

#include <functional>
#include <optional>
#include <set>

#include "quillmere_desktop/core/geometry.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

enum class MonitorEdge { left, right, top, bottom };

class LiveMonitorPanel {
 public:
  // `active_visible_frame` gives the fallback area (y-up) when the panel is
  // on no screen.
  LiveMonitorPanel(platform::Platform& platform, platform::Window& window, std::function<Rect()> active_visible_frame);

  // Sees every input event of the panel's window; true consumes it.
  bool handle_input(const platform::InputEvent& e);
  // The page asked to move the panel: from the recorded press on, when that
  // press grabbed no edge, the pointer moves the panel.
  void begin_move();

  bool moving() const { return moving_; }
  const std::set<MonitorEdge>& edges() const { return edges_; }

  std::function<void()> on_interaction;
  // A new size from an edge drag; none: back to the automatic size.
  std::function<void(std::optional<Size>)> on_resize;
  std::function<void()> on_resize_end;

  // The frame an edge drag of `delta` produces from `frame`, inside `area`.
  static Rect resized_monitor(const Rect& frame, Point delta, const std::set<MonitorEdge>& edges, const Rect& area);
  // The stored height ceiling after an edge drag to `height` of a panel
  // shown `shown` high whose ceiling was `before`.
  static double panel_ceiling(double height, double shown, double before);

  static constexpr double kMinWidth = 372;
  static constexpr double kMinHeight = 304;
  static constexpr double kScreenInset = 10;

 private:
  struct Press {
    Rect frame;
    Point point;
    Rect screen;
  };
  Rect frame_up() const;
  Rect screen_area(const Rect& frame) const;
  void set_frame_up(const Rect& r);

  platform::Platform& platform_;
  platform::Window& window_;
  std::function<Rect()> active_visible_frame_;
  std::optional<Press> press_;
  std::set<MonitorEdge> edges_;
  bool moving_ = false;
};

}  // namespace quillmere_desktop::core
