// The mascot's pill: the one view of the floating mascot window. It draws,
// natively, a rounded status pill with the pixel mascot inside it (nothing
// live) or perched on top of it, the live capsule (tone, agents' logos, one
// line of text, or a title and subtitle while someone waits), a badge dot,
// and three bars that move 20 times a second while a session works. It turns
// the pointer into hover and press feedback, clicks, double clicks, context
// menu requests and drags of its window (with a short throw when let go at
// speed), and reports the size it wants and where it was dropped.
//
// The view never resizes its window and never talks to the engine; the
// mascot controller feeds it and reacts to its callbacks. Geometry follows
// the view's own y-up space (origin at the bottom-left); the window frames
// it reads and writes are converted through the desktop's height. Main
// thread only; its timer and the end of a drag's move do nothing once the
// view is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmere_desktop/core/agent_logo.hpp"
#include "quillmere_desktop/core/live_capsule.hpp"
#include "quillmere_desktop/core/up_canvas.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

class MascotCanvasView {
 public:
  enum class Form { mascot_only, waiting, active };

  explicit MascotCanvasView(platform::Platform& platform);
  ~MascotCanvasView();
  MascotCanvasView(const MascotCanvasView&) = delete;
  MascotCanvasView& operator=(const MascotCanvasView&) = delete;

  // Puts the view into `window` (its whole content) or, with null, out of
  // any: the perch side and the animation follow.
  void move_to_window(platform::Window* window);
  platform::Window* window() const { return window_; }

  // Each setter stores the value and asks for a redraw.
  void set_mascot_kind(std::string kind);
  void set_theme_kind(std::string theme);
  void set_panel_expanded(bool v);
  void set_hovered(bool v);
  void set_pressed(bool v);
  // Also refreshes (animated), even when the value did not change.
  void set_badge_count(int64_t n);
  // Refreshes (animated) only when the capsule, its lead title or its lead
  // subtitle changed.
  void set_live(const LiveCapsule& capsule);

  const std::string& mascot_kind() const { return mascot_kind_; }
  const std::string& theme_kind() const { return theme_kind_; }
  int64_t badge_count() const { return badge_count_; }
  const LiveCapsule& live() const { return live_; }
  bool panel_expanded() const { return panel_expanded_; }
  bool hovered() const { return hovered_; }
  bool pressed() const { return pressed_; }
  bool perch_right() const { return perch_right_; }
  double pulse_phase() const { return pulse_phase_; }
  bool pulse_running() const { return pulse_timer_ != nullptr; }
  Form form() const;

  // Starts or stops the animation, asks for a redraw, and reports a
  // preferred size that moved by more than half a pixel.
  void refresh_visual_state(bool animated);
  // The size the view wants for the current capsule.
  Size preferred_pill_size() const;

  // Draws the whole view of `bounds` size.
  void draw(platform::Painter& painter, Size bounds);
  // Pointer input over the window; true when consumed.
  bool handle_input(const platform::InputEvent& e);
  // The window moved: the perched mascot takes the side away from the
  // screen's edge (not while the button is down).
  void window_moved();
  void occlusion_changed() { update_pulse_timer(); }

  std::function<void()> on_click;
  std::function<void()> on_double_click;
  std::function<void(const platform::InputEvent&)> on_context_menu;
  // The window's new origin (y-up) after a drag, before it got there.
  std::function<void(Point)> on_position_changed;
  std::function<void(Size, bool animated)> on_preferred_size_changed;

  static constexpr double kShadowPad = 10;
  static constexpr double kPerchRoom = 44;
  static constexpr double kQuietBodyHeight = 60;
  static constexpr double kActiveBodyHeight = 38;
  static constexpr double kWaitingBodyHeight = 54;
  static constexpr double kPillHeight = 80;
  static constexpr double kLogoSize = 28;
  static constexpr double kLogoStep = 20;
  // The throw carries the release speed on for this long (in seconds).
  static constexpr double kThrowSeconds = 0.09899999999999992;
  static constexpr double kMaxThrow = 220;
  static constexpr std::chrono::milliseconds kPulseInterval{50};
  static constexpr std::chrono::milliseconds kDropMove{260};
  // The waiting form's subtitle when the capsule gives none.
  static constexpr std::string_view kWaitingPlaceholder = "回到会话看看它在问什么";

  static double logo_stack_width(std::size_t n) { return n == 0 ? 0 : double(n - 1) * kLogoStep + kLogoSize; }

 private:
  struct Sample {
    Point pt;
    double t;
  };
  struct Theme;

  bool should_pulse() const;
  void update_pulse_timer();
  void pulse_tick();
  Rect body(Size bounds) const;
  Point to_up(Point screen_down) const;
  Rect window_frame_up() const;
  std::vector<Rect> visible_frames_up() const;
  void redraw();
  void draw_waiting(const UpCanvas& c, const Theme& t, const Rect& b, double mascot_x);
  void draw_active(const UpCanvas& c, const Theme& t, const Rect& b);
  void mouse_up(const platform::InputEvent& e);

  platform::Platform& platform_;
  AgentLogo logos_;
  platform::Window* window_ = nullptr;
  std::string mascot_kind_ = "farmer";
  std::string theme_kind_ = "wheat";
  int64_t badge_count_ = 0;
  LiveCapsule live_;
  bool panel_expanded_ = false;
  bool hovered_ = false;
  bool pressed_ = false;
  Point drag_start_screen_;
  Point win_start_origin_;
  bool moved_ = false;
  std::vector<Sample> drag_samples_;
  double pulse_phase_ = 0;
  std::unique_ptr<platform::Timer> pulse_timer_;
  Size last_reported_size_;
  bool perch_right_ = false;
  std::shared_ptr<MascotCanvasView*> self_;
};

}  // namespace quillmere_desktop::core
