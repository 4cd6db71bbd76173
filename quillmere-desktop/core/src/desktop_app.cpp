/*
 * Runs the desktop app around an engine child process. Starting builds the web view, the window
 * with its launch cover, the mascot and the status item, then spawns the engine. The address read
 * from the engine's standard output becomes loaded_url_, and from then on the page is loaded and
 * its messages are accepted. Callbacks given to the platform hold a weak reference to self_ and do
 * nothing once the app is gone. Shutting down goes through will_terminate, which stops the timers,
 * the mascot and the engine.
 */
#include "quillmere_desktop/core/desktop_app.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>

#include "core_model/unicode.hpp"
#include "quillmere_desktop/core/geometry.hpp"
#include "quillmere_desktop/core/live_capsule.hpp"
#include "quillmere_desktop/core/page_texts.hpp"
#include "quillmere_desktop/core/rendering.hpp"

namespace quillmere_desktop::core {

namespace {

template <std::size_t N>
std::array<uint8_t, N> random_array(platform::Platform& p) {
  std::array<uint8_t, N> out{};
  const auto bytes = p.random_bytes(N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// The main window's own card under the page.
constexpr uint32_t kWindowBackground = 0xF5ECD8;
constexpr uint32_t kWindowBorder = 0x7A4F26;
constexpr double kWindowBorderAlpha = 0.24;
constexpr double kWindowCornerRadius = 15;
constexpr Size kMainMinSize{980, 640};

const std::string kWakeScript = guarded_call("__ihOnDisplayWake", "");
const std::string kReturnedScript = guarded_call("__ihOnReturnedFromAway", "minutes");
const std::string kCatchupScript = guarded_call("__ihOpenCatchup", "minutes");
const std::string kSetMascotScript = guarded_call("__ihSetMascot", "kind");

// A whole JSON number (15 or 15.0); none for fractions, texts and the rest.
std::optional<int64_t> whole_number(const Json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(j.get<uint64_t>(), INT64_MAX));
  if (j.is_number_float()) {
    const double d = j.get<double>();
    // The bound keeps the cast within int64_t, whose maximum is about 9.22e18: 15.0 gives 15,
    // while 15.5 and 1e19 give none.
    if (std::isfinite(d) && std::floor(d) == d && std::abs(d) < 9e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// The read key and the token are drawn anew for each app object, so they last for one run. self_
// is a shared box holding a plain pointer to the app; it does not own the app, and callbacks must
// check both the box and the pointer in it.
DesktopApp::DesktopApp(platform::Platform& platform, AppOptions options)
    : platform_(platform),
      options_(std::move(options)),
      started_ms_(platform.now_ms()),
      read_key_(format_read_key(random_array<16>(platform))),
      token_(format_token(random_array<32>(platform))),
      self_(std::make_shared<DesktopApp*>(this)) {}

// Nulled before the members are destroyed, so a callback that fires while they go down finds no
// app.
DesktopApp::~DesktopApp() { *self_ = nullptr; }

void DesktopApp::start() {
  std::weak_ptr<DesktopApp*> weak = self_;
  // Wraps a handler so that it gets the living app as its first argument and is skipped when there
  // is none. The wrapper returns nothing, which is why the navigation filter below, which has to
  // give an answer, does its own check.
  auto with_app = [weak](auto fn) {
    return [weak, fn](auto&&... args) {
      if (auto s = weak.lock(); s && *s) fn(**s, std::forward<decltype(args)>(args)...);
    };
  };

  // Before any web view exists: on a software GL renderer they draw without
  // GPU compositing.
  if (const std::string gl = platform_.gl_renderer(); software_renderer(gl)) {
    platform_.set_software_web_views(true);
    trace("software GL renderer (" + (gl.empty() ? std::string("none") : gl) + "): web views unaccelerated");
  }

  // The idle-return threshold, handed to the page in whole minutes.
  std::optional<double> stored;
  // A setting that is missing or not a number is passed on as none, and return_idle_seconds
  // settles the threshold.
  if (auto v = platform_.settings().get("qm_return_idle_secs"); v && v->is_number()) stored = v->get<double>();
  idle_tracker_ = IdleReturnTracker(return_idle_seconds(stored));
  idle_minutes_ = return_idle_minutes(idle_tracker_.threshold_seconds);

  // The main web view with its two handlers and the start-up script.
  web_view_ = platform_.create_web_view();
  web_view_->add_message_handler("desktop", with_app([](DesktopApp& a, const platform::ScriptMessage& m) {
                                   a.desktop_message(m);
                                 }));
  web_view_->add_reply_handler(
      "workshop", with_app([](DesktopApp& a, const platform::ScriptMessage& m, platform::WebView::Reply r) {
        a.workshop_message(m, std::move(r));
      }));
  web_view_->add_user_script(native_startup_script(idle_minutes_));
  web_view_->set_transparent(true);
  web_view_->on_load_failed(with_app([](DesktopApp& a, const platform::LoadFailure& f) { a.navigation_failed(f); }));
  web_view_->on_web_process_terminated(with_app([](DesktopApp& a) { a.web_process_terminated(); }));
  // With the app gone every navigation is refused. Until the engine's address is known,
  // allow_navigation is asked with an empty loaded_url_.
  web_view_->set_navigation_filter([weak](const std::string& uri) {
    auto s = weak.lock();
    return s && *s && allow_navigation(uri, (*s)->loaded_url_);
  });

  // The main window at its default frame on the active screen.
  const auto screens = platform_.screens();
  // The frame helpers take y-up rectangles and the platform does not, so frames are flipped on the
  // way in and again on the way out, both times with this height.
  const double h = platform_.desktop_height();
  Rect visible{0, 0, 1280, 800};
  // The index is held to the last screen: with two screens an index of 5 picks the second. Without
  // screens the 1280 by 800 area stands.
  if (!screens.empty()) visible = screens[std::min(platform_.active_screen(), screens.size() - 1)].work_area;
  const Rect frame_up = default_main_window_frame(flip_y(visible, h));
  platform::WindowOptions opts;
  opts.title = "Quillmere";
  opts.frame = flip_y(frame_up, h);
  // The minimum never exceeds the first frame. If a small screen gives a frame 900 wide, the
  // minimum width is 900, not 980.
  opts.min_size = {std::min(frame_up.width, kMainMinSize.width), std::min(frame_up.height, kMainMinSize.height)};
  opts.borderless = true;
  opts.background = qm_color(kWindowBackground);
  opts.border = qm_color(kWindowBorder, kWindowBorderAlpha);
  opts.border_width = 1;
  opts.corner_radius = kWindowCornerRadius;
  window_ = platform_.create_window(opts);
  window_->set_content(*web_view_);
  // The window is never closed, only folded away; the menus quit.
  window_->on_close_request(with_app([](DesktopApp& a) { a.hide_to_mascot(); }));
  // cover_ also marks the launch phase. While it exists, the first frame, a failed load and a
  // retry are acted on; resetting it ends that phase for good.
  cover_ = std::make_unique<LaunchCover>(platform_, *window_);
  window_->show(true);

  // The mascot controller, whose pipe becomes the engine's standard input.
  mascot_ = std::make_unique<MascotController>(platform_, window_.get(), flip_y(visible, h));
  mascot_->on_open_main = with_app([](DesktopApp& a) { a.show_main_window(); });
  mascot_->on_open_catchup = with_app([](DesktopApp& a, int64_t minutes) {
    a.show_main_window();
    a.run_page_script(kCatchupScript, Json{{"minutes", minutes}});
  });
  mascot_->on_mascot_changed = with_app([](DesktopApp& a, const std::string& kind) {
    a.run_page_script(kSetMascotScript, Json{{"kind", kind}});
  });
  mascot_->on_menus_changed = with_app([](DesktopApp& a) { a.refresh_menus(); });
  mascot_->context_menu = with_app([](DesktopApp& a, const platform::InputEvent&) {
    std::weak_ptr<DesktopApp*> w = a.self_;
    a.mascot_->pill_window().popup_menu(a.build_quick_menu(true), [w](const std::string& action) {
      if (auto s = w.lock(); s && *s) (*s)->menu_action(action);
    });
  });
  mascot_->on_jump_session = with_app([](DesktopApp& a, const LiveSessionDTO& s) { a.jump(s); });
  mascot_->on_open_workshop = with_app([](DesktopApp& a, const LiveSessionDTO& s) { a.open_task_workshop(s); });
  mascot_->on_configure_hook = with_app([](DesktopApp& a, bool remove) {
    // No preview is passed, so this only asks the engine for one; the change itself waits for the
    // user's consent in claude_hook_answer.
    if (a.loaded_url_) a.request_claude_hook(remove, std::nullopt);
  });
  mascot_->on_trace = with_app([](DesktopApp& a, const std::string& line) { a.trace(line); });
  mascot_->setup_notifications();

  // The status item with the sprout and the quick menu.
  status_item_ = platform_.create_status_item("quillmere", sprout_icon_svg(), std::string(kStatusTooltip));

  // Screens, sleep and the user's idle time.
  platform_.on_screens_changed(with_app([](DesktopApp& a) { a.handle_screen_parameters_changed(); }));
  platform_.on_sleep(with_app([](DesktopApp& a, bool going_to_sleep) {
    if (!going_to_sleep) a.handle_system_wake();
  }));
  idle_timer_ = platform_.start_timer(kIdleSampleInterval, true, with_app([](DesktopApp& a) { a.check_system_idle_return(); }));

  refresh_menus();
  // Comes last: the engine takes the mascot's pipe as its input, and the handlers of its output
  // use the web view, the cover and the mascot.
  start_engine();
}

// A missing engine and a failed spawn both end on the error page and leave server_ empty, which
// workshop_message answers as engine not ready.
void DesktopApp::start_engine() {
  auto engine = find_engine(platform_.program_path(), options_.engine,
                            [this](const std::filesystem::path& p) { return platform_.is_executable(p.string()); });
  if (!engine) {
    show_error(std::string(kEngineMissingText));
    return;
  }
  platform::ProcessOptions opts;
  opts.executable = engine->string();
  opts.args = engine_arguments();
  // The key and the token travel in the environment; engine_arguments is given neither, so they do
  // not appear on the command line.
  opts.environment = engine_environment(platform_.environment(), read_key_, token_);
  opts.stdin_pipe = mascot_->workshop_input();
  opts.die_with_parent = true;

  std::weak_ptr<DesktopApp*> weak = self_;
  platform::ProcessEvents events;
  events.on_stdout = [weak](std::string_view chunk) {
    if (auto s = weak.lock(); s && *s) (*s)->handle_stdout(chunk);
  };
  events.on_stderr = [weak](std::string_view chunk) {
    if (auto s = weak.lock(); s && *s) (*s)->handle_stderr(chunk);
  };
  events.on_exit = [weak](int status) {
    if (auto s = weak.lock(); s && *s) (*s)->engine_exited(status);
  };
  auto child = platform_.spawn(opts, std::move(events));
  if (!child) {
    show_error(std::string(kEngineLaunchFailedText) + child.error());
    return;
  }
  server_ = std::move(*child);
}

// A pipe may deliver the address in pieces, so output_ keeps its state between calls. Only an
// accepted address goes on to the page; an invalid one shows the error page, and the other two
// verdicts change nothing.
void DesktopApp::handle_stdout(std::string_view chunk) {
  const auto r = output_.feed(chunk);
  switch (r.verdict) {
    case BaseUrlReader::Verdict::wait:
    case BaseUrlReader::Verdict::ignored:
      return;
    case BaseUrlReader::Verdict::invalid:
      show_error(std::string(kBadBaseUrlText));
      return;
    case BaseUrlReader::Verdict::accepted:
      break;
  }
  page_url_ = page_url(r.url, token_);
  // Has to be added before load_page, since a user script takes effect in pages loaded after it
  // was added.
  web_view_->add_user_script(read_key_script(page_url_, r.url, read_key_));
  // From here on is_page_address can match, handle_stderr stops collecting start-up text, and an
  // engine exit no longer brings up the error page.
  loaded_url_ = r.url;
  if (cover_) {
    std::weak_ptr<DesktopApp*> weak = self_;
    cover_->loading_records([weak] {
      if (auto s = weak.lock(); s && *s) (*s)->retry_launch();
    });
  }
  load_page();
  mascot_->start(r.url, token_);
}

// The first load, a retry and the reload after a lost web process all come through here, so each
// uses the same address with its token.
void DesktopApp::load_page() { web_view_->load_url(page_url_, kPageLoadTimeout); }

void DesktopApp::handle_stderr(std::string_view chunk) {
  // Start-up text is kept for the error page until the address is known, up to kMaxEngineStderr
  // bytes. With 10 bytes of room left, a chunk of 25 adds its first 10.
  if (!loaded_url_ && error_buffer_.size() < kMaxEngineStderr)
    error_buffer_.append(chunk.substr(0, kMaxEngineStderr - error_buffer_.size()));
  // The engine's diagnostics go on to ours, line by line, without secrets.
  error_line_.append(chunk);
  // Only finished lines are logged and the tail waits for the next chunk, so a token split between
  // two chunks is whole again when it is masked.
  for (std::size_t nl; (nl = error_line_.find('\n')) != std::string::npos;) {
    platform_.log("quillmere-engine: " + mask_secret(mask_secret(error_line_.substr(0, nl), token_), read_key_));
    error_line_.erase(0, nl + 1);
  }
  // A tail that outgrows the limit without a newline is dropped unlogged, which keeps the buffer
  // bounded.
  if (error_line_.size() > kMaxEngineStderr) error_line_.clear();
}

void DesktopApp::engine_exited(int status) {
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  platform_.log("Quillmere engine ended (" +
                (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(code)) +
                ")");
  // Once the address has been read the page stays up; only an exit during start-up puts the
  // engine's own words on the error page.
  if (loaded_url_) return;
  std::string message(kEngineEndedText);
  // The size limit can cut a character in half. Text that is not valid UTF-8 is left out as a
  // whole and the fixed message stands alone.
  if (core_model::unicode::is_valid_utf8(error_buffer_)) message += mask_secret(error_buffer_, token_);
  show_error(message);
}

// The cover goes first, or it would stay over the message. With cover_ empty, a later load failure
// cannot replace this page with another.
void DesktopApp::show_error(const std::string& message) {
  if (cover_) cover_->remove();
  cover_.reset();
  web_view_->load_html(error_page_html(message));
}

// Does nothing after the first frame or an error page has ended the launch.
void DesktopApp::retry_launch() {
  if (!loaded_url_ || !cover_) return;
  load_page();
}

// Failures count only during the launch; later ones leave the view as it is. A cancelled load is
// not an error.
void DesktopApp::navigation_failed(const platform::LoadFailure& failure) {
  if (!cover_ || failure.cancelled) return;
  show_error(std::string(kPageLoadFailedText) + failure.description);
}

void DesktopApp::web_process_terminated() {
  if (!loaded_url_) return;
  platform_.log("Quillmere web process ended; reloading the page");
  load_page();
}

// WebKitGTK's script-message signals name neither the sending frame nor its
// address, so the check is what can be known: the handler belongs to this
// view's own content manager (no other view can post to it), the view shows
// the engine's root page, and the navigation filter keeps every frame of the
// view on the engine's own pages.
bool DesktopApp::from_own_page(const platform::ScriptMessage& m) const {
  // The address in the message and the view's present one must both match, so a message is dropped
  // if the view has since moved to another page.
  return is_page_address(m.view_uri) && is_page_address(web_view_->uri());
}

// The loaded address exactly, or it with the token fragment it was loaded
// with; another path, a query or any other fragment is not the page.
bool DesktopApp::is_page_address(const std::string& uri) const {
  return loaded_url_ && (uri == *loaded_url_ || uri == page_url_);
}

// Takes commands from the page as objects with a text "cmd". Malformed messages and unknown
// commands are dropped without an answer.
void DesktopApp::desktop_message(const platform::ScriptMessage& m) {
  if (!from_own_page(m) || !m.body.is_object()) return;
  const auto cmd = m.body.find("cmd");
  if (cmd == m.body.end() || !cmd->is_string()) return;
  const std::string& c = cmd->get_ref<const std::string&>();
  if (c == "firstFrame") {
    // Only the first report counts: the cover is gone afterwards, so a reloaded page neither
    // dismisses it again nor traces a second start-up time.
    if (cover_) {
      trace("first frame after " + std::to_string(platform_.now_ms() - started_ms_) + " ms");
      cover_->dismiss();
      cover_.reset();
    }
  } else if (c == "drag") {
    window_->begin_move_drag();
  } else if (c == "minimize") {
    window_->minimize();
  } else if (c == "hideToMascot") {
    hide_to_mascot();
  } else if (c == "zoom") {
    const double h = platform_.desktop_height();
    const Rect current = flip_y(window_->frame(), h);
    const Rect v = best_visible_frame(current, work_areas_y_up(), current);
    const platform::Motion motion = platform_.reduce_motion() ? platform::Motion::at_once()
                                                    : platform::Motion{std::chrono::milliseconds(kShowFadeMs), standard_ease};
    window_->set_frame(flip_y(main_window_zoom_target(current, v), h), motion);
  } else if (c == "togglePin") {
    toggle_pin();
  } else if (c == "quit") {
    // Runs before quit, so the engine is stopped while the app is still there to wait for it.
    will_terminate();
    platform_.quit();
  } else if (c == "setMascot") {
    if (const auto k = m.body.find("mascot"); k != m.body.end() && k->is_string() && mascot_)
      mascot_->set_mascot(k->get<std::string>(), false);
  } else if (c == "setBadge") {
    // A count that is a fraction or a text leaves the badge alone; it is not read as zero.
    if (const auto n = m.body.find("count"); n != m.body.end() && mascot_)
      if (const auto v = whole_number(*n)) mascot_->set_badge_count(*v);
  } else if (c == "jumpSession") {
    jump_from_page(m.body);
  } else if (c == "setReturnIdleMinutes") {
    if (const auto n = m.body.find("minutes"); n != m.body.end())
      if (const auto v = whole_number(*n)) set_return_idle_minutes(*v);
  } else if (c == "clearReturnBadge") {
    if (mascot_) mascot_->set_return_away_minutes(0);
  }
}

std::vector<Rect> DesktopApp::work_areas_y_up() const {
  std::vector<Rect> out;
  const double h = platform_.desktop_height();
  for (const auto& s : platform_.screens()) out.push_back(flip_y(s.work_area, h));
  return out;
}

void DesktopApp::show_main_window() {
  const double h = platform_.desktop_height();
  const Rect current = flip_y(window_->frame(), h);
  const Rect target = frame_to_show(current, work_areas_y_up());
  // Moved at once and before the fade, so the window appears in its final place.
  if (target != current) window_->set_frame(flip_y(target, h), platform::Motion::at_once());
  // A window already visible gets no fade, because fading in starts from zero opacity and would
  // make it blink.
  if (platform_.reduce_motion() || window_->is_visible()) {
    window_->set_opacity(1);
    window_->show(true);
  } else {
    // Opacity drops to zero before the window is shown; the other way round it would flash at full
    // strength first.
    window_->set_opacity(0);
    window_->show(true);
    window_->fade_to(1, {std::chrono::milliseconds(kShowFadeMs), standard_ease}, nullptr);
  }
  web_view_->call_function(kWakeScript, Json::object());
  refresh_menus();
}

void DesktopApp::bring_forward() {
  // A second start may come before the window is built or after shutdown has begun; both are
  // ignored.
  if (!window_ || terminated_) return;
  trace("brought forward by a second start");
  show_main_window();
}

void DesktopApp::hide_to_mascot() {
  if (mascot_) mascot_->show_for_main_window_collapse();
  if (platform_.reduce_motion()) {
    window_->hide();
    refresh_menus();
    return;
  }
  std::weak_ptr<DesktopApp*> weak = self_;
  // The window is hidden only when the fade has ended, and its opacity returns to 1 out of sight.
  // The menus are refreshed last because menu_state reads the window's visibility.
  window_->fade_to(0, {std::chrono::milliseconds(kHideFadeMs), ease_in}, [weak] {
    auto s = weak.lock();
    if (!s || !*s) return;
    (*s)->window_->hide();
    (*s)->window_->set_opacity(1);
    (*s)->refresh_menus();
  });
}

void DesktopApp::will_terminate() {
  if (terminated_) return;
  // Set before anything else, so a repeated call, even one made from on_quitting, returns at once.
  // Both the page's quit command and the menu's come through here.
  terminated_ = true;
  if (options_.on_quitting) options_.on_quitting();
  idle_timer_.reset();
  wake_timer_.reset();
  if (mascot_) mascot_->stop();
  if (server_) {
    // Comes before terminate, so that what the engine writes while ending is no longer read.
    server_->stop_reading();
    // Reaped here, the engine is gone when the app is: left to whoever
    // adopts it, it would linger until reaped.
    if (server_->running()) {
      server_->terminate();
      // The wait is bounded by kEngineStopWait: a slow engine can delay quitting but not hold it
      // up for good.
      if (!server_->wait_exit(kEngineStopWait)) platform_.log("Quillmere desktop: the engine has not ended yet");
    }
  }
}

void DesktopApp::run_page_script(const std::string& body, const Json& named) {
  if (web_view_) web_view_->call_function(body, page_args(named));
}

void DesktopApp::check_system_idle_return() {
  const double idle = platform_.seconds_since_input();
  // The tracker works in seconds, as its threshold does: 90500 ms becomes 90.5.
  const double now = double(platform_.now_ms()) / 1000.0;
  const auto minutes = idle_tracker_.sample(now, idle);
  // A tick ends here unless the tracker reports a return; only then do the mascot and the page get
  // the minutes.
  if (!minutes) return;
  trace("returned after " + std::to_string(*minutes) + " minutes away");
  run_page_script(kWakeScript, Json::object());
  if (mascot_) mascot_->set_return_away_minutes(*minutes);
  run_page_script(kReturnedScript, Json{{"minutes", *minutes}});
}

void DesktopApp::handle_screen_parameters_changed() {
  if (mascot_) mascot_->reconcile_screen_position();
  run_page_script(kWakeScript, Json::object());
}

// Checks at once and again after kWakeRecheck, since screens may still be settling right after a
// wake. A further wake replaces wake_timer_, so only the latest recheck is kept.
void DesktopApp::handle_system_wake() {
  handle_screen_parameters_changed();
  std::weak_ptr<DesktopApp*> weak = self_;
  wake_timer_ = platform_.start_timer(kWakeRecheck, false, [weak] {
    auto s = weak.lock();
    if (!s || !*s) return;
    (*s)->handle_screen_parameters_changed();
    (*s)->check_system_idle_return();
  });
}

void DesktopApp::trace(const std::string& line) {
  // Drops a line equal to the one before it, so a, a, b, a is logged as a, b, a. That keeps
  // repeated menu refreshes from filling the log.
  if (!options_.trace || line == last_trace_) return;
  last_trace_ = line;
  platform_.log("Quillmere trace: " + line);
}

}  // namespace quillmere_desktop::core
