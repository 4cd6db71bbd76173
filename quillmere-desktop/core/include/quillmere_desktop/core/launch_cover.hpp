// What the main window shows until the engine's page has painted: a drawn
// layer over the whole content with a small pixel farm and the user's
// mascot, the product name, a status line and three pulsing dots; once the
// engine announced its address the status says the records are loading,
// and 15 s later a reload button appears. Dragging anywhere else on it
// moves the window. It fades out when the page reports its first frame and
// vanishes at once when an error page takes its place; it never returns.
//
// Geometry is the layer's own y-up space. Main thread only; its timers do
// nothing once the cover is gone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "quillmere_desktop/core/up_canvas.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

class LaunchCover {
 public:
  // Lays the cover over `window`'s content; reads the mascot kind once.
  LaunchCover(platform::Platform& platform, platform::Window& window);
  ~LaunchCover();
  LaunchCover(const LaunchCover&) = delete;
  LaunchCover& operator=(const LaunchCover&) = delete;

  // The loading state; `retry` is what the reload button does.
  void loading_records(std::function<void()> retry);
  // Fades the cover out (at once with reduced motion) and takes it away.
  void dismiss();
  // Takes it away at once.
  void remove();

  const std::string& status() const { return model_->status; }
  const std::string& kind() const { return model_->kind; }
  bool has_reload_button() const { return model_->button; }

  // What the layer shows, `bounds` big (the drawing of the layer).
  struct Model {
    std::string kind;
    std::string status;
    bool button = false;
    bool reduce_motion = false;
    int64_t started_ms = 0;
    bool button_pressed = false;
  };
  static void draw(const Model& m, platform::Painter& painter, Size bounds, int64_t now_ms);
  // The card (280 × 244, centred) and, within the layer, the reload button.
  static Rect card(Size bounds);
  static Rect button_rect(platform::Painter* painter, platform::Platform* platform, Size bounds);
  // Opacity of dot `i` at `t` seconds after the cover was built.
  static double dot_opacity(int i, double t);

  static constexpr std::string_view kOpeningText = "正在打开农场";
  static constexpr std::string_view kLoadingText = "正在读取本地记录";
  static constexpr std::string_view kReloadText = "重新载入";
  static constexpr std::chrono::milliseconds kReloadDelay{15000};
  static constexpr std::chrono::milliseconds kDotFrame{50};
  static constexpr std::chrono::milliseconds kFadeOut{180};

 private:
  bool handle_input(const platform::InputEvent& e);

  platform::Platform& platform_;
  platform::Window& window_;
  std::shared_ptr<Model> model_;
  std::function<void()> retry_;
  std::unique_ptr<platform::Timer> dots_;
  std::unique_ptr<platform::Timer> reload_;
  Size bounds_;
  bool gone_ = false;
  std::shared_ptr<LaunchCover*> self_;
};

}  // namespace quillmere_desktop::core
