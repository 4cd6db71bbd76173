// The desktop app itself: start-up order, the main window with the engine's
// web interface, and the life of the engine as the app's child process, from
// its base-URL line to SIGTERM at quit. One launch runs one engine; there is
// no automatic restart.
//
// Owns the main window, its web view, the engine process and the one
// MascotController. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere_desktop/core/claude_hook.hpp"
#include "quillmere_desktop/core/engine_launch.hpp"
#include "quillmere_desktop/core/idle_return.hpp"
#include "quillmere_desktop/core/app_menus.hpp"
#include "quillmere_desktop/core/launch_cover.hpp"
#include "quillmere_desktop/core/mascot_controller.hpp"
#include "quillmere_desktop/core/session_jump.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

struct AppOptions {
  // The engine program to run instead of the one found beside the app.
  std::optional<std::filesystem::path> engine;
  // Diagnostic lines for tests and measurements: the page's first frame and
  // every change the live poll applies ("Quillmere trace: …").
  bool trace = false;
  // Called first thing when the app starts quitting, before the engine is
  // stopped: a second start from then on must not take it for running.
  std::function<void()> on_quitting;
};

class DesktopApp {
 public:
  DesktopApp(platform::Platform& platform, AppOptions options);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Builds everything in start-up order and starts the engine last.
  void start();
  // Says so through `on_quitting`, stops the poll, stops reading the engine,
  // sends it SIGTERM when it still runs and waits up to kEngineStopWait for
  // it to end (it withdraws its rendezvous files first). Called once as the
  // app ends.
  void will_terminate();

  // Brings the main window back onto a screen, fading in unless motion is
  // reduced or it is already visible.
  void show_main_window();
  // Folds the main window away (into the mascot once it exists).
  void hide_to_mascot();
  // Loads the accepted base URL again while the launch is still covered.
  void retry_launch();
  // `hide_to_mascot` when the main window shows, else `show_main_window`.
  void toggle_window();
  // A second start of the app on the same data folder: the main window
  // shows and takes the focus.
  void bring_forward();

  // Menus: the main window's bar and the status item's quick menu follow
  // the app's state; the mascot's context menu is built when asked for.
  void refresh_menus();
  std::vector<platform::MenuItem> build_quick_menu(bool from_mascot) const;
  // One menu command by its action name.
  void menu_action(const std::string& action);
  bool is_pinned() const { return pinned_; }
  void toggle_pin();
  void toggle_launch_at_login();
  bool launch_at_login() const;
  // Asks consent, then points to the release page; fetches nothing.
  void check_for_updates();

  // Brings the place where `s` runs to the front (tools in the background).
  void jump(const LiveSessionDTO& s);
  void finish_jump(const LiveSessionDTO& s, const SessionFocusResult& r);
  // The main window with the session in the page's task workshop; the live
  // panel when the page cannot show it.
  void open_task_workshop(const LiveSessionDTO& s);
  // Preview (no approved preview) or apply the Claude live hook change.
  void request_claude_hook(bool removing, const std::optional<ClaudeHookPreview>& approved);

  // One sample of the user's idle time; tells the page and the live panel
  // when the user came back from a break.
  void check_system_idle_return();
  // Screens changed: the mascot goes back onto one, the page redraws.
  void handle_screen_parameters_changed();
  // The machine woke: as for a screen change, and again 1.2 s later with an
  // idle check.
  void handle_system_wake();

  const std::optional<std::string>& loaded_url() const { return loaded_url_; }
  bool launch_covered() const { return cover_ != nullptr; }
  LaunchCover* launch_cover() const { return cover_.get(); }
  const IdleReturnTracker& idle_tracker() const { return idle_tracker_; }
  MascotController* mascot() const { return mascot_.get(); }
  platform::Window* window() const { return window_.get(); }
  platform::WebView* web_view() const { return web_view_.get(); }

  static constexpr std::chrono::milliseconds kPageLoadTimeout{60000};
  static constexpr std::chrono::milliseconds kIdleSampleInterval{2000};
  static constexpr std::chrono::milliseconds kWakeRecheck{1200};
  static constexpr std::chrono::milliseconds kEngineStopWait{3000};
  static constexpr std::size_t kMaxEngineStderr = 64 * 1024;
  static constexpr std::string_view kReleasePage = "https://quillmere.app/releases";

 private:
  void start_engine();
  void handle_stdout(std::string_view chunk);
  void handle_stderr(std::string_view chunk);
  void engine_exited(int status);
  void show_error(const std::string& message);
  void load_page();
  void navigation_failed(const platform::LoadFailure& failure);
  void web_process_terminated();
  void desktop_message(const platform::ScriptMessage& message);
  void workshop_message(const platform::ScriptMessage& message, platform::WebView::Reply reply);
  bool from_own_page(const platform::ScriptMessage& message) const;
  bool is_page_address(const std::string& uri) const;
  void jump_from_page(const Json& body);
  void set_return_idle_minutes(int64_t minutes);
  void page_action(const std::string& argument, bool show_window);
  void claude_hook_answer(bool removing, const std::optional<ClaudeHookPreview>& approved,
                          const std::expected<platform::HttpResponse, std::string>& outcome);
  MenuState menu_state() const;
  std::vector<Rect> work_areas_y_up() const;
  void trace(const std::string& line);
  // Runs `body` in the main page with `named` packed by `page_args`.
  void run_page_script(const std::string& body, const Json& named);

  platform::Platform& platform_;
  AppOptions options_;
  int64_t started_ms_ = 0;
  std::unique_ptr<platform::WebView> web_view_;
  std::unique_ptr<platform::Window> window_;
  std::unique_ptr<MascotController> mascot_;
  std::unique_ptr<platform::ChildProcess> server_;
  BaseUrlReader output_;
  std::string error_buffer_;
  std::string error_line_;  // the engine's stderr line being collected
  std::optional<std::string> loaded_url_;
  std::string page_url_;
  std::unique_ptr<LaunchCover> cover_;
  IdleReturnTracker idle_tracker_;
  std::unique_ptr<platform::Timer> idle_timer_;
  std::unique_ptr<platform::Timer> wake_timer_;
  bool terminated_ = false;
  const std::string read_key_;
  const std::string token_;
  int64_t idle_minutes_ = 10;
  std::string last_trace_;
  bool pinned_ = false;
  std::unique_ptr<platform::StatusItem> status_item_;
  std::vector<platform::MenuItem> main_menu_;
  std::optional<ToolLocations> tools_;
  std::shared_ptr<DesktopApp*> self_;
};

}  // namespace quillmere_desktop::core
