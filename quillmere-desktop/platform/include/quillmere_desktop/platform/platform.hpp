// The one seam between the desktop app's rules and the machine it runs on.
//
// Every facility the app needs from the desktop (the main loop's clock and
// timers, screens, windows and what is drawn in them, web views, child
// processes and pipes, the HTTP client to the engine, settings,
// notifications, idle time, sleep and screen changes, application icons, the
// system log) is a small interface here,
// in the app's own terms. Two implementations exist: the real one on GTK 3,
// WebKitGTK 4.1 and libsoup on X11, and a recording fake with a virtual clock
// for tests. No implementation holds a rule; they only do what they are told.
//
// Threads: every call and every callback happens on the main loop's thread.
// Callbacks are never run from inside the call that registers them; objects
// handed out stop calling back once destroyed.
//
// Rectangles are in X11's global space: origin at the top-left of the whole
// desktop, y growing downwards, in logical pixels.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmere_desktop/core/geometry.hpp"

namespace quillmere_desktop::platform {

using Json = nlohmann::ordered_json;

// A running timer; destroying it cancels it.
class Timer {
 public:
  virtual ~Timer() = default;
};

// A picture the platform loaded (an application's icon, a PNG file).
class Image {
 public:
  virtual ~Image() = default;
  virtual Size size() const = 0;
};

// The desktop's interface font at a size in logical pixels.
struct Font {
  double size = 13;
  bool semibold = false;
  bool tabular_digits = false;  // every digit one width, so counts do not jitter
  bool monospace = false;       // the desktop's fixed-width font instead
};

// Paints into a window's surface (or an image): coordinates in logical
// pixels, origin at the surface's top-left, y growing downwards; colours
// sRGB with alpha. Only valid during the drawing call that hands it out.
class Painter {
 public:
  virtual ~Painter() = default;
  // State: antialiasing, transform, shadow. Restore undoes the matching save.
  virtual void save() = 0;
  virtual void restore() = 0;
  // Hard-edged fills when off.
  virtual void set_antialias(bool on) = 0;
  // Following drawing is scaled by (sx, sy), then moved by (dx, dy).
  virtual void transform(double dx, double dy, double sx, double sy) = 0;
  // What is drawn from here to the matching restore casts one shadow
  // together: `color`, moved by `offset`, blurred over `blur` pixels.
  virtual void set_shadow(const Color& color, Point offset, double blur) = 0;
  // Makes `r` fully transparent.
  virtual void clear(const Rect& r) = 0;
  virtual void fill_rect(const Rect& r, const Color& c) = 0;
  // Many rectangles of one colour at once (they must not overlap).
  virtual void fill_rects(const std::vector<Rect>& rects, const Color& c) = 0;
  virtual void fill_rounded_rect(const Rect& r, double rx, double ry, const Color& c) = 0;
  virtual void stroke_rounded_rect(const Rect& r, double rx, double ry, const Color& c, double width) = 0;
  virtual void fill_ellipse(const Rect& r, const Color& c) = 0;
  // An open path through `points`, round caps and joins.
  virtual void stroke_polyline(const std::vector<Point>& points, const Color& c, double width) = 0;
  // The size one line of `text` takes.
  virtual Size measure_text(std::string_view text, const Font& font) = 0;
  // One line with its box's top-left at `box`'s, cut with "…" at the tail
  // where it is wider than `box`.
  virtual void draw_text(std::string_view text, const Font& font, const Color& c, const Rect& box) = 0;
  // `image` scaled into `r`.
  virtual void draw_image(const Image& image, const Rect& r) = 0;
};

// Pointer and key input over a window, delivered before its content sees it.
struct InputEvent {
  enum class Kind { enter, leave, press, drag, release, right_press, key, scroll };
  Kind kind = Kind::press;
  Point local;              // in the window, y down
  Point screen;             // global, y down
  double time_s = 0;        // the event's own time stamp, in seconds
  int click_count = 1;      // 2 for the second press of a double click (and its release)
  std::string key;          // key: its name, "Escape" for the escape key, "Return"
  double scroll_dy = 0;     // scroll: lines downwards (negative: upwards)
};

enum class Cursor { arrow, pointing_hand };

struct Screen {
  Rect frame;      // the monitor
  Rect work_area;  // without panels and docks
  bool primary = false;
};

// How a window moves or fades: at once, or over `duration` with `curve`
// mapping elapsed fraction to progress.
struct Motion {
  std::chrono::milliseconds duration{0};
  std::function<double(double)> curve;
  static Motion at_once() { return {}; }
};

struct WindowOptions {
  std::string title;
  Rect frame;
  Size min_size;
  bool borderless = true;
  bool floating = false;        // stays above other windows
  bool all_workspaces = false;  // shown on every workspace
  bool skip_taskbar = false;    // a panel, not a window of its own in task lists
  // The window's own drawing under its content: a rounded, bordered card.
  Color background;
  Color border;
  double border_width = 0;
  double corner_radius = 0;
  // No card: what is not drawn is see-through (where the desktop can
  // composite; elsewhere the window is cut to what is drawn).
  bool transparent = false;
  // false: clicks never take the keyboard focus from the active application.
  bool accepts_focus = true;
};

// Draws a window's natively drawn content; `size` is the drawn area's.
using DrawFn = std::function<void(Painter&, Size size)>;
// Sees an input event first; true consumes it (the content never sees it).
using InputFn = std::function<bool(const InputEvent&)>;

class WebView;

// One entry of a menu. A separator, a plain item, a check item (`checked`
// set) or a submenu (`submenu` not empty).
struct MenuItem {
  std::string title;
  std::string action;            // handed to the menu's action callback; empty: none
  std::string icon;              // a themed icon name; empty: none
  std::string shortcut;          // "<Control>w", "<Shift><Control>z"; empty: none
  bool enabled = true;
  bool separator = false;
  std::optional<bool> checked;
  std::vector<MenuItem> submenu;
  bool operator==(const MenuItem&) const = default;
};
using MenuAction = std::function<void(const std::string& action)>;

// A top-level window.
class Window {
 public:
  virtual ~Window() = default;
  // Makes `view` fill the window.
  virtual void set_content(WebView& view) = 0;
  // Maps the window; with `activate`, gives it the keyboard focus.
  virtual void show(bool activate) = 0;
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual void minimize() = 0;
  virtual Rect frame() const = 0;
  // Moves and resizes, with an eased motion or at once; `done` runs once the
  // frame got there.
  virtual void set_frame(const Rect& frame, const Motion& motion, std::function<void()> done = nullptr) = 0;
  // Fades the window's opacity to `alpha`; `done` runs when it got there.
  virtual void fade_to(double alpha, const Motion& motion, std::function<void()> done) = 0;
  virtual void set_opacity(double alpha) = 0;
  virtual void set_floating(bool floating) = 0;
  // Starts a move under the pointer, as a drag on a title bar would.
  virtual void begin_move_drag() = 0;
  // The window manager asked to close the window (the window stays).
  virtual void on_close_request(std::function<void()> fn) = 0;

  // The window's whole content is drawn by `draw` (instead of a web view).
  virtual void set_drawing(DrawFn draw) = 0;
  // Asks for the drawn content (and the overlay) to be drawn again soon.
  virtual void redraw() = 0;
  // Every pointer and key event over the window goes to `fn` first.
  virtual void on_input(InputFn fn) = 0;
  // The window's position changed (by the app or by the user).
  virtual void on_moved(std::function<void()> fn) = 0;
  // Whether any of the window can be seen; `fn` runs when that changes.
  virtual bool is_occluded() const = 0;
  virtual void on_occlusion(std::function<void()> fn) = 0;
  virtual void set_cursor(Cursor cursor) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // A drawn layer over the whole content, which takes the pointer events
  // over it (`input` sees them as `on_input` would, consumed or not).
  virtual void set_overlay(DrawFn draw, InputFn input) = 0;
  // Removes the layer, fading it out first when `motion` has a duration.
  virtual void remove_overlay(const Motion& motion) = 0;
  virtual bool has_overlay() const = 0;

  // A menu bar along the window's top edge, replacing any earlier one; its
  // items' shortcuts work while the window has the focus.
  virtual void set_menu_bar(const std::vector<MenuItem>& menus, MenuAction act) = 0;
  // Pops `menu` up under the pointer.
  virtual void popup_menu(const std::vector<MenuItem>& menu, MenuAction act) = 0;
};

// Why a load failed.
struct LoadFailure {
  bool cancelled = false;  // a newer load or a stop replaced it
  std::string description;
};

// A message a page posted to one of the view's script handlers.
struct ScriptMessage {
  std::string handler;
  Json body;             // what the page posted, as JSON
  std::string view_uri;  // the view's address when the message arrived
};

// A web view in the page content world.
class WebView {
 public:
  virtual ~WebView() = default;
  // Handler without reply: `window.webkit.messageHandlers.<name>.postMessage(x)`.
  virtual void add_message_handler(const std::string& name, std::function<void(const ScriptMessage&)> fn) = 0;
  // Handler with reply: the page's postMessage promise resolves with the
  // JSON value given to `reply`, or rejects with the error text.
  using Reply = std::function<void(std::expected<Json, std::string>)>;
  virtual void add_reply_handler(const std::string& name, std::function<void(const ScriptMessage&, Reply)> fn) = 0;
  // A script injected at document start into the main frame only.
  virtual void add_user_script(const std::string& source) = 0;
  // Loads `url`; a load still going after `timeout` fails.
  virtual void load_url(const std::string& url, std::chrono::milliseconds timeout) = 0;
  // Shows an HTML text without a base address.
  virtual void load_html(const std::string& html) = 0;
  // Runs `body` as a function body whose named arguments are `args` (an
  // object), without waiting for its result. Argument values are numbers,
  // strings, arrays and objects of them: WebKit refuses the whole call for a
  // boolean or a null anywhere in them.
  virtual void call_function(const std::string& body, const Json& args) = 0;
  // The same, as an asynchronous function whose result (or error text)
  // reaches `done`.
  virtual void call_function_with_result(const std::string& body, const Json& args,
                                         std::function<void(std::expected<Json, std::string>)> done) = 0;
  virtual std::string uri() const = 0;
  // The view paints no background of its own until the page does.
  virtual void set_transparent(bool transparent) = 0;
  virtual void on_load_failed(std::function<void(const LoadFailure&)> fn) = 0;
  virtual void on_load_finished(std::function<void(const std::string& uri)> fn) = 0;
  virtual void on_web_process_terminated(std::function<void()> fn) = 0;
  // Which addresses any frame of the view may navigate to; the rest are
  // refused. Pages never open windows of their own.
  virtual void set_navigation_filter(std::function<bool(const std::string& uri)> allow) = 0;
  // The page's editing command: "Undo", "Redo", "Cut", "Copy", "Paste", "SelectAll".
  virtual void run_editing_command(const std::string& command) = 0;
  // Still loading a page.
  virtual bool is_loading() const = 0;
};

// The write end of the engine's private command pipe, and its read end for
// the child. Closed when destroyed.
class CommandPipe {
 public:
  virtual ~CommandPipe() = default;
  // Writes the whole line in one write; false when the reader is gone.
  virtual bool write_line(std::string_view line) = 0;
  // The descriptor the child gets as standard input.
  virtual int read_end() const = 0;
};

struct ProcessOptions {
  std::string executable;
  std::vector<std::string> args;        // after the program name
  std::vector<std::string> environment; // "NAME=value", the whole environment
  const CommandPipe* stdin_pipe = nullptr;
  bool die_with_parent = true;          // ends with the app even when it crashes
};

struct ProcessEvents {
  std::function<void(std::string_view chunk)> on_stdout;
  std::function<void(std::string_view chunk)> on_stderr;
  std::function<void(int status)> on_exit;  // wait status as waitpid gives it
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual bool running() const = 0;
  virtual int pid() const = 0;
  // SIGTERM; does not wait.
  virtual void terminate() = 0;
  // For the app's end: waits up to `limit` for the child to end and reaps
  // it; no exit callback follows. True when it has ended.
  virtual bool wait_exit(std::chrono::milliseconds limit) = 0;
  // No more output callbacks (the exit callback still comes).
  virtual void stop_reading() = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{4000};
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// One desktop notification.
struct Notification {
  std::string identifier;  // a later one with the same identifier replaces it
  std::string title;
  std::string body;
  bool sound = true;       // the desktop's default notification sound
  Json user_info;          // handed back when the user answers it
};

// The desktop's notification service (a notification daemon on the session
// bus).
class Notifications {
 public:
  virtual ~Notifications() = default;
  // False when this run cannot post at all (no service to talk to).
  virtual bool available() const = 0;
  // Asks whether notifications will show; `done` runs later on the main
  // loop with the answer and, when asking failed, the reason.
  virtual void request_permission(std::function<void(bool granted, std::optional<std::string> error)> done) = 0;
  virtual std::expected<void, std::string> post(const Notification& n) = 0;
  // The user clicked a notification of this run (default_action true) or
  // dismissed it (false).
  virtual void on_response(std::function<void(const Json& user_info, bool default_action)> fn) = 0;
};

// Settings of the user, kept between runs.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual std::optional<Json> get(const std::string& key) const = 0;
  virtual void set(const std::string& key, Json value) = 0;
  virtual void remove(const std::string& key) = 0;
};

// Runs outside programs (the jump's helpers). Unlike everything else here
// it blocks, and it may be called from any thread.
class Tools {
 public:
  virtual ~Tools() = default;
  // Runs `executable` with `args` exactly (no shell; this process's
  // environment and folder; standard input and error on the null device).
  // Its standard output when it ended with status 0; none when it could not
  // start, ended otherwise, or still ran at `limit` (its process group is
  // then ended).
  virtual std::optional<std::string> run(const std::string& executable, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) = 0;
  virtual bool is_executable(const std::string& path) const = 0;
};

// A top-level window of another application, as the window manager lists
// them.
struct RunningApp {
  uint64_t window = 0;
  std::string class_name;  // WM_CLASS class, "Gnome-terminal"
  std::string instance;    // WM_CLASS instance, "gnome-terminal-server"
};

// An installed application (a desktop entry).
struct AppInfo {
  std::string id;          // "code.desktop"
  std::string executable;  // its program's file name
  std::string wm_class;    // the class its windows carry, when the entry names one
};

// The app's icon in the desktop's status area, with its menu.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Replaces the menu.
  virtual void set_menu(const std::vector<MenuItem>& menu, MenuAction act) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Wall-clock milliseconds since the Unix epoch.
  virtual int64_t now_ms() const = 0;
  // Runs `fire` after `interval`, again and again when `repeating`.
  virtual std::unique_ptr<Timer> start_timer(std::chrono::milliseconds interval, bool repeating,
                                             std::function<void()> fire) = 0;
  // Runs `fn` soon on the main loop.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the main loop, after every modal run (see `run_modal`).
  virtual void quit() = 0;

  // `n` bytes from the operating system's random source.
  virtual std::vector<uint8_t> random_bytes(std::size_t n) = 0;
  // The app's own executable and its inherited environment.
  virtual std::string program_path() const = 0;
  virtual std::vector<std::string> environment() const = 0;
  virtual bool is_executable(const std::string& path) const = 0;

  virtual std::vector<Screen> screens() const = 0;
  // The screen under the pointer (index into `screens()`).
  virtual std::size_t active_screen() const = 0;
  // Height of the whole desktop, for turning y-down rectangles y-up.
  virtual double desktop_height() const = 0;
  // The desktop's "reduce motion" choice (animations switched off).
  virtual bool reduce_motion() const = 0;

  virtual std::unique_ptr<Window> create_window(const WindowOptions& opts) = 0;
  virtual std::unique_ptr<WebView> create_web_view() = 0;
  // The display's GL renderer ("llvmpipe (LLVM 15.0.6, 256 bits)"); empty
  // when no GL context can be made.
  virtual std::string gl_renderer() = 0;
  // Web views created from now on composite without the GPU.
  virtual void set_software_web_views(bool software) = 0;

  virtual std::expected<std::unique_ptr<CommandPipe>, std::string> create_pipe() = 0;
  virtual std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const ProcessOptions& opts,
                                                                          ProcessEvents events) = 0;

  // Sends one request; `done` runs on the main loop with the response, or
  // with the error text (transport failure or time-out).
  virtual void http(const HttpRequest& request,
                    std::function<void(std::expected<HttpResponse, std::string>)> done) = 0;

  virtual Settings& settings() = 0;
  // One diagnostic line to the system log (standard error).
  virtual void log(std::string_view line) = 0;

  // The size one line of `text` takes in `font`.
  virtual Size measure_text(std::string_view text, const Font& font) = 0;
  // The icon of the application that opens `scheme`:// addresses, if any.
  virtual std::shared_ptr<Image> app_icon_for_scheme(const std::string& scheme) = 0;
  // A PNG file; none when it cannot be read as one.
  virtual std::shared_ptr<Image> load_image(const std::string& path) = 0;
  // The names in a folder (not recursive); empty when it cannot be listed.
  virtual std::vector<std::string> list_directory(const std::string& path) = 0;
  // The user's home folder.
  virtual std::string home_folder() const = 0;

  virtual Notifications& notifications() = 0;

  // Seconds since the user last pressed a key or moved the pointer.
  virtual double seconds_since_input() = 0;
  // Screens were added, removed, moved or resized.
  virtual void on_screens_changed(std::function<void()> fn) = 0;
  // The machine is about to sleep (true) or woke (false).
  virtual void on_sleep(std::function<void(bool going_to_sleep)> fn) = 0;

  // ---- jumps, dialogs, menus, files ----

  virtual Tools& tools() = 0;
  // Runs `work` on a worker thread; the function it gives back then runs on
  // the main loop.
  virtual void run_in_background(std::function<std::function<void()>()> work) = 0;
  // Top-level windows of other applications, in the window manager's order.
  virtual std::vector<RunningApp> running_apps() = 0;
  // Raises and focuses one of them (_NET_ACTIVE_WINDOW).
  virtual void activate_app(uint64_t window) = 0;
  // The application that opens `scheme`:// addresses.
  virtual std::optional<AppInfo> app_for_scheme(const std::string& scheme) = 0;
  // Opens an address with its default application; false when none took it.
  virtual bool open_uri(const std::string& uri) = 0;
  // Opens a file or folder with `app`, without waiting for it.
  virtual bool open_with(const AppInfo& app, const std::string& path) = 0;
  virtual bool path_exists(const std::string& path) = 0;

  // Plain text on the clipboard; false when it was refused.
  virtual bool set_clipboard_text(const std::string& text) = 0;
  virtual std::optional<std::string> clipboard_text() = 0;

  // Shows `window` as the app's modal window and runs a nested main loop
  // until `end_modal`; gives the code passed to it. The window stays shown.
  // A quit ends every modal run, innermost first, with the code its
  // window's owner answers to a close request (-1 without one), and then
  // the main loop; once quitting, a run ends that way at once, unshown.
  virtual int run_modal(Window& window) = 0;
  virtual void end_modal(int code) = 0;
  // The window of the innermost modal run, if any.
  virtual Window* modal_window() const = 0;

  // The icon (an SVG document) in the desktop's status area.
  virtual std::unique_ptr<StatusItem> create_status_item(const std::string& id, const std::string& icon_svg,
                                                         const std::string& tooltip) = 0;
  // The desktop's standard About window.
  virtual void show_about(const std::string& name, const std::string& comments) = 0;

  // The user's configuration folder ($XDG_CONFIG_HOME or ~/.config).
  virtual std::string config_folder() const = 0;
  virtual std::optional<std::string> read_text_file(const std::string& path) = 0;
  // Writes the whole file (folders made as needed).
  virtual std::expected<void, std::string> write_text_file(const std::string& path, const std::string& text) = 0;
  virtual std::expected<void, std::string> remove_file(const std::string& path) = 0;
};

}  // namespace quillmere_desktop::platform
