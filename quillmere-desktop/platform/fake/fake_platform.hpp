// A recording Platform for tests: every call lands in `calls` as one line,
// time is a virtual clock that only `advance` moves, and the test answers
// HTTP requests, feeds the child's output, finishes page loads, posts page
// messages, sends input to windows and clicks notifications itself.
// Single-threaded; callbacks run only inside `advance`, `run_posted` and the
// test's own feeding calls.
#pragma once

#include <deque>
#include <map>

#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::platform::fake {

class FakePlatform;

class FakeWebView : public WebView {
 public:
  explicit FakeWebView(FakePlatform& p) : p_(p) {}
  void add_message_handler(const std::string& name, std::function<void(const ScriptMessage&)> fn) override;
  void add_reply_handler(const std::string& name, std::function<void(const ScriptMessage&, Reply)> fn) override;
  void add_user_script(const std::string& source) override;
  void load_url(const std::string& url, std::chrono::milliseconds timeout) override;
  void load_html(const std::string& html) override;
  void call_function(const std::string& body, const Json& args) override;
  void call_function_with_result(const std::string& body, const Json& args,
                                 std::function<void(std::expected<Json, std::string>)> done) override;
  std::string uri() const override { return uri_; }
  void set_transparent(bool t) override;
  void on_load_failed(std::function<void(const LoadFailure&)> fn) override { load_failed_ = std::move(fn); }
  void on_load_finished(std::function<void(const std::string&)> fn) override { load_finished_ = std::move(fn); }
  void on_web_process_terminated(std::function<void()> fn) override { terminated_ = std::move(fn); }
  void set_navigation_filter(std::function<bool(const std::string&)> allow) override {
    filter = std::move(allow);
  }
  void run_editing_command(const std::string& command) override;
  bool is_loading() const override { return loading; }
  bool loading = false;
  std::function<bool(const std::string&)> filter;

  // Test side: a page at `uri` posts `body` to `handler`; the reply (if the
  // handler has one) is returned.
  std::optional<std::expected<Json, std::string>> post(const std::string& handler, const Json& body,
                                                      const std::string& uri);
  void fail_load(const LoadFailure& f) { if (load_failed_) load_failed_(f); }
  void crash_web_process() { if (terminated_) terminated_(); }
  // The page finished loading at `uri` (the last loaded address by default).
  void finish_load(std::optional<std::string> uri = std::nullopt);

  struct Call {
    std::string body;
    Json args;
  };
  std::vector<Call> function_calls;  // both kinds, in order; refused calls never run
  std::vector<std::function<void(std::expected<Json, std::string>)>> pending_results;
  std::vector<std::string> user_scripts;
  std::string last_html;
  std::string uri_;

 private:
  static std::optional<std::string> refused(const Json& args);
  FakePlatform& p_;
  std::map<std::string, std::function<void(const ScriptMessage&)>> handlers_;
  std::map<std::string, std::function<void(const ScriptMessage&, Reply)>> reply_handlers_;
  std::function<void(const LoadFailure&)> load_failed_;
  std::function<void(const std::string&)> load_finished_;
  std::function<void()> terminated_;
};

class FakeWindow : public Window {
 public:
  FakeWindow(FakePlatform& p, const WindowOptions& opts);
  ~FakeWindow() override;
  void set_content(WebView&) override;
  void show(bool activate) override;
  void hide() override;
  bool is_visible() const override { return visible_; }
  bool is_minimized() const override { return minimized_; }
  void minimize() override;
  Rect frame() const override { return frame_; }
  void set_frame(const Rect& frame, const Motion& motion, std::function<void()> done = nullptr) override;
  void fade_to(double alpha, const Motion& motion, std::function<void()> done) override;
  void set_opacity(double alpha) override;
  void set_floating(bool floating) override;
  void begin_move_drag() override;
  void on_close_request(std::function<void()> fn) override { close_ = std::move(fn); }
  void set_drawing(DrawFn draw) override { draw_ = std::move(draw); }
  void redraw() override { ++redraws; }
  void on_input(InputFn fn) override { input_ = std::move(fn); }
  void on_moved(std::function<void()> fn) override { moved_ = std::move(fn); }
  bool is_occluded() const override { return occluded_; }
  void on_occlusion(std::function<void()> fn) override { occlusion_ = std::move(fn); }
  void set_cursor(Cursor c) override;
  void set_tooltip(const std::string& text) override;
  void set_overlay(DrawFn draw, InputFn input) override;
  void remove_overlay(const Motion& motion) override;
  bool has_overlay() const override { return static_cast<bool>(overlay_draw_); }
  void set_menu_bar(const std::vector<MenuItem>& menus, MenuAction act) override;
  void popup_menu(const std::vector<MenuItem>& menu, MenuAction act) override;

  std::vector<MenuItem> menu_bar;
  MenuAction menu_bar_action;
  std::vector<MenuItem> popup;
  MenuAction popup_action;

  // Test side.
  void request_close() { if (close_) close_(); }
  // The window system's word on the frame, as X11's configure events give
  // it: it may lag behind a frame asked for (a resize on its way).
  void report_frame(const Rect& r) { frame_ = r; }
  // The event goes to the overlay when there is one, else to the window's
  // input function; whether it was consumed.
  bool input(const InputEvent& e);
  void set_occluded(bool v);
  // Draws the content (or the overlay) with `painter` at the window's size.
  bool draw(Painter& painter) const;
  bool draw_overlay(Painter& painter) const;

  const WindowOptions opts;
  double opacity = 1;
  int redraws = 0;
  std::string tooltip;

 private:
  FakePlatform& p_;
  std::string name_;
  Rect frame_;
  bool visible_ = false;
  bool minimized_ = false;
  bool occluded_ = false;
  std::function<void()> close_;
  DrawFn draw_;
  InputFn input_;
  std::function<void()> moved_;
  std::function<void()> occlusion_;
  DrawFn overlay_draw_;
  InputFn overlay_input_;
  struct Fade {
    std::unique_ptr<Timer> timer;
    std::function<void()> done;
  };
  std::shared_ptr<Fade> fade_;
  std::vector<std::unique_ptr<Timer>> moves_;
  std::shared_ptr<FakeWindow*> self_;
};

class FakePipe : public CommandPipe {
 public:
  bool write_line(std::string_view line) override {
    lines.emplace_back(line);
    return true;
  }
  int read_end() const override { return 42; }
  std::vector<std::string> lines;
};

class FakeProcess : public ChildProcess {
 public:
  FakeProcess(FakePlatform& p, ProcessEvents events) : p_(p), events_(std::move(events)) {}
  bool running() const override { return running_; }
  int pid() const override { return 4242; }
  void terminate() override;
  bool wait_exit(std::chrono::milliseconds limit) override;
  void stop_reading() override;
  // Test side: whether the child ends within a wait.
  bool ends_when_waited = true;
  void out(std::string_view s) { if (reading_ && events_.on_stdout) events_.on_stdout(s); }
  void err(std::string_view s) { if (reading_ && events_.on_stderr) events_.on_stderr(s); }
  void exit(int status) {
    running_ = false;
    if (events_.on_exit) events_.on_exit(status);
  }

 private:
  FakePlatform& p_;
  ProcessEvents events_;
  bool running_ = true;
  bool reading_ = true;
};

class FakeSettings : public Settings {
 public:
  std::optional<Json> get(const std::string& key) const override;
  void set(const std::string& key, Json value) override { values[key] = std::move(value); }
  void remove(const std::string& key) override { values.erase(key); }
  std::map<std::string, Json> values;
};

class FakeImage : public Image {
 public:
  explicit FakeImage(std::string name, Size size = {64, 64}) : name(std::move(name)), size_(size) {}
  Size size() const override { return size_; }
  const std::string name;

 private:
  Size size_;
};

class FakeNotifications : public Notifications {
 public:
  explicit FakeNotifications(FakePlatform& p) : p_(p) {}
  bool available() const override { return service; }
  void request_permission(std::function<void(bool, std::optional<std::string>)> done) override;
  std::expected<void, std::string> post(const Notification& n) override;
  void on_response(std::function<void(const Json&, bool)> fn) override { response_ = std::move(fn); }

  // Test side: the user answers the shown notification with this identifier.
  void click(const std::string& identifier, bool default_action = true);
  const Notification* shown(const std::string& identifier) const;

  bool service = true;
  bool granted = true;
  std::optional<std::string> error;
  std::optional<std::string> fail_post;
  std::vector<Notification> posted;  // every post, in order
  int permission_requests = 0;

 private:
  FakePlatform& p_;
  std::function<void(const Json&, bool)> response_;
};

// Outside programs answered from a table: "exe arg arg" -> output (none:
// the run fails). Every run is recorded.
class FakeTools : public Tools {
 public:
  std::optional<std::string> run(const std::string& executable, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) override;
  bool is_executable(const std::string& path) const override { return executables.count(path) > 0; }
  std::map<std::string, std::optional<std::string>> answers;
  std::map<std::string, int> executables;
  std::vector<std::string> runs;
};

class FakeStatusItem : public StatusItem {
 public:
  void set_menu(const std::vector<MenuItem>& m, MenuAction act) override {
    menu = m;
    action = std::move(act);
    ++menus_set;
  }
  std::string id, icon_svg, tooltip;
  std::vector<MenuItem> menu;
  MenuAction action;
  int menus_set = 0;
};

struct PendingRequest {
  HttpRequest request;
  std::function<void(std::expected<HttpResponse, std::string>)> done;
  bool answered = false;
};

class FakePlatform : public Platform {
 public:
  FakePlatform();

  int64_t now_ms() const override { return now_; }
  std::unique_ptr<Timer> start_timer(std::chrono::milliseconds interval, bool repeating,
                                     std::function<void()> fire) override;
  void post(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }
  void quit() override;
  std::vector<uint8_t> random_bytes(std::size_t n) override;
  std::string program_path() const override { return program; }
  std::vector<std::string> environment() const override { return env; }
  bool is_executable(const std::string& path) const override { return executables.count(path) > 0; }
  std::vector<Screen> screens() const override { return screen_list; }
  std::size_t active_screen() const override { return active; }
  double desktop_height() const override { return desktop_h; }
  bool reduce_motion() const override { return reduced_motion; }
  std::unique_ptr<Window> create_window(const WindowOptions& opts) override;
  std::unique_ptr<WebView> create_web_view() override;
  std::string gl_renderer() override { return renderer; }
  void set_software_web_views(bool software) override { record(std::string("web views software ") + (software ? "on" : "off")); }
  std::string renderer = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
  std::expected<std::unique_ptr<CommandPipe>, std::string> create_pipe() override;
  std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const ProcessOptions& opts,
                                                                  ProcessEvents events) override;
  void http(const HttpRequest& request, std::function<void(std::expected<HttpResponse, std::string>)> done) override;
  Settings& settings() override { return settings_; }
  void log(std::string_view line) override { logs.emplace_back(line); }
  // Every character 0.56 × the font size wide (a CJK one twice that), the
  // line 1.25 × the size high.
  Size measure_text(std::string_view text, const Font& font) override;
  std::shared_ptr<Image> app_icon_for_scheme(const std::string& scheme) override;
  std::shared_ptr<Image> load_image(const std::string& path) override;
  std::vector<std::string> list_directory(const std::string& path) override;
  std::string home_folder() const override { return "/home/u"; }
  Notifications& notifications() override { return notifications_; }
  double seconds_since_input() override { return idle_seconds; }
  void on_screens_changed(std::function<void()> fn) override { screens_changed_ = std::move(fn); }
  void on_sleep(std::function<void(bool)> fn) override { sleep_ = std::move(fn); }

  Tools& tools() override { return tools_; }
  void run_in_background(std::function<std::function<void()>()> work) override { background.push_back(std::move(work)); }
  std::vector<RunningApp> running_apps() override { return apps; }
  void activate_app(uint64_t window) override { record("activate " + std::to_string(window)); }
  std::optional<AppInfo> app_for_scheme(const std::string& scheme) override;
  bool open_uri(const std::string& uri) override;
  bool open_with(const AppInfo& app, const std::string& path) override;
  bool path_exists(const std::string& path) override { return paths.count(path) > 0; }
  bool set_clipboard_text(const std::string& text) override;
  std::optional<std::string> clipboard_text() override { return clipboard; }
  int run_modal(Window& window) override;
  void end_modal(int code) override;
  Window* modal_window() const override { return modal_stack_.empty() ? nullptr : modal_stack_.back().window; }
  std::unique_ptr<StatusItem> create_status_item(const std::string& id, const std::string& icon_svg,
                                                 const std::string& tooltip) override;
  void show_about(const std::string& name, const std::string& comments) override;
  std::string config_folder() const override { return "/home/u/.config"; }
  std::optional<std::string> read_text_file(const std::string& path) override;
  std::expected<void, std::string> write_text_file(const std::string& path, const std::string& text) override;
  std::expected<void, std::string> remove_file(const std::string& path) override;

  // Test side.
  // Runs the background work handed over so far and then its main-loop part.
  void run_background();
  std::vector<std::function<std::function<void()>()>> background;
  FakeTools tools_;
  std::vector<RunningApp> apps;
  std::map<std::string, AppInfo> schemes;
  std::map<std::string, int> paths;
  bool open_ok = true;
  std::optional<std::string> clipboard;
  bool clipboard_refuses = false;
  // What the user does while a modal window's nested loop runs (keys,
  // clicks, `advance` for time passing in the dialog); without it the run
  // ends at once with -1, as when the script ends without an answer.
  std::function<void(FakeWindow&)> modal_script;
  // A quit reached the main loop (through every modal run open).
  bool main_loop_ended = false;
  std::vector<std::string> modal_titles;  // every modal run, in order
  FakeStatusItem* status_item = nullptr;
  std::map<std::string, std::string> files;
  std::optional<std::string> fail_writes;

  // Moves the clock forward, firing due timers in time order.
  void advance(std::chrono::milliseconds by);
  void run_posted();
  // Answers the oldest unanswered request.
  void respond(std::expected<HttpResponse, std::string> outcome);
  std::size_t unanswered() const;
  void record(std::string line) { calls.push_back(std::move(line)); }
  void change_screens(std::vector<Screen> list) {
    screen_list = std::move(list);
    if (screens_changed_) screens_changed_();
  }
  void sleep_and_wake(std::chrono::milliseconds asleep);
  // The live window with this title, if any.
  FakeWindow* window_titled(const std::string& title) const;
  // The live web views, oldest first.
  std::vector<FakeWebView*> views;

  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::deque<PendingRequest> requests;
  std::string program = "/opt/qm/bin/quillmere-desktop";
  std::vector<std::string> env = {"HOME=/home/u", "PATH=/usr/bin"};
  std::map<std::string, int> executables;
  std::vector<Screen> screen_list;
  std::size_t active = 0;
  double desktop_h = 1080;
  bool reduced_motion = false;
  bool fail_spawn = false;
  uint8_t random_seed = 1;
  double idle_seconds = 0;
  std::map<std::string, std::shared_ptr<Image>> scheme_icons;
  std::map<std::string, std::shared_ptr<Image>> images;
  std::map<std::string, std::vector<std::string>> folders;
  ProcessOptions last_opts;
  FakeProcess* process = nullptr;  // the last spawned child (owned by the caller)
  FakeWebView* view = nullptr;     // the first created view (the main page's in the app)
  FakeWindow* window = nullptr;    // the first created window (the main window in the app)
  FakePipe* pipe = nullptr;
  FakeSettings settings_;
  FakeNotifications notifications_{*this};
  std::vector<FakeWindow*> windows;  // live windows, oldest first

 private:
  struct TimerState {
    int64_t due = 0;
    int64_t interval = 0;
    bool repeating = false;
    bool cancelled = false;
    uint64_t order = 0;
    std::function<void()> fire;
  };
  class FakeTimer;
  int64_t now_ = 1'700'000'000'000;
  uint64_t timer_order_ = 0;
  std::vector<std::shared_ptr<TimerState>> timers_;
  std::vector<std::function<void()>> posted_;
  std::function<void()> screens_changed_;
  std::function<void(bool)> sleep_;
  // A modal run: its window, its answer, and whether its nested loop was
  // told to end.
  struct ModalRun {
    Window* window;
    std::optional<int> code;
    bool loop_ended = false;
  };
  // Ends the innermost running loop, as gtk_main_quit does.
  void end_loop();
  std::vector<ModalRun> modal_stack_;
  bool quitting_ = false;
};

// Records what is painted, one line per call, for tests that look at the
// order and arguments of drawing rather than its pixels.
class RecordingPainter : public Painter {
 public:
  explicit RecordingPainter(Platform& p) : p_(p) {}
  void save() override { lines.push_back("save"); }
  void restore() override { lines.push_back("restore"); }
  void set_antialias(bool on) override { lines.push_back(std::string("antialias ") + (on ? "on" : "off")); }
  void transform(double dx, double dy, double sx, double sy) override;
  void set_shadow(const Color& c, Point offset, double blur) override;
  void clear(const Rect& r) override;
  void fill_rect(const Rect& r, const Color& c) override;
  void fill_rects(const std::vector<Rect>& rects, const Color& c) override;
  void fill_rounded_rect(const Rect& r, double rx, double ry, const Color& c) override;
  void stroke_rounded_rect(const Rect& r, double rx, double ry, const Color& c, double width) override;
  void fill_ellipse(const Rect& r, const Color& c) override;
  void stroke_polyline(const std::vector<Point>& points, const Color& c, double width) override;
  Size measure_text(std::string_view text, const Font& font) override { return p_.measure_text(text, font); }
  void draw_text(std::string_view text, const Font& font, const Color& c, const Rect& box) override;
  void draw_image(const Image& image, const Rect& r) override;

  std::vector<std::string> lines;

 private:
  Platform& p_;
};

// "x,y wxh" with up to three decimals, trailing zeros dropped.
std::string rect_text(const Rect& r);
// "#RRGGBB@alpha".
std::string colour_text(const Color& c);

}  // namespace quillmere_desktop::platform::fake
