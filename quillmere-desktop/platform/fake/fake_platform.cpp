/*
 * Plays the desktop platform in memory, so that code written against it can run without a window
 * system, network or real clock. Calls are written down as short text through `record`, and their
 * effects are kept in plain fields to read or preset. Callbacks that would come later wait in one
 * of two places: the `post` queue, emptied by `run_posted`, or the timer list, which `advance`
 * works through on a clock of its own. HTTP answers, page loads and background jobs wait for
 * `respond`, `finish_load` and `run_background`. `RecordingPainter` turns drawing into text lines
 * with the same number format.
 */
#include "fake_platform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillmere_desktop::platform::fake {

namespace {

// Gives a number one short spelling, so recorded lines compare as plain strings: 100 becomes
// "100.000", then "100"; 0.250 becomes "0.25".
std::string num(double v) {
  char buf[64];
  // Tiny values are set to zero first, since -0.0001 would print as "-0.000" and end up as "-0".
  std::snprintf(buf, sizeof buf, "%.3f", std::abs(v) < 0.0005 ? 0.0 : v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  // The loop above stops at the decimal point at the latest, so zeros before it survive: 100 keeps
  // both of its own.
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string motion_text(const Motion& m) { return std::to_string(m.duration.count()) + "ms"; }

}  // namespace

std::string rect_text(const Rect& r) { return num(r.x) + "," + num(r.y) + " " + num(r.width) + "x" + num(r.height); }

std::string colour_text(const Color& c) {
  char buf[32];
  auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", byte(c.red), byte(c.green), byte(c.blue));
  return std::string(buf) + "@" + num(c.alpha);
}

// ---- web view -------------------------------------------------------------------

void FakeWebView::add_message_handler(const std::string& name, std::function<void(const ScriptMessage&)> fn) {
  p_.record("view.handler " + name);
  handlers_[name] = std::move(fn);
}
void FakeWebView::add_reply_handler(const std::string& name, std::function<void(const ScriptMessage&, Reply)> fn) {
  p_.record("view.reply_handler " + name);
  reply_handlers_[name] = std::move(fn);
}
void FakeWebView::add_user_script(const std::string& source) {
  p_.record("view.user_script");
  user_scripts.push_back(source);
}
// The timeout is only written down; no timer starts here. The page counts as loaded when
// `finish_load` is called.
void FakeWebView::load_url(const std::string& url, std::chrono::milliseconds timeout) {
  p_.record("view.load " + url + " " + std::to_string(timeout.count()));
  uri_ = url;
}
void FakeWebView::load_html(const std::string& html) {
  p_.record("view.load_html");
  last_html = html;
  uri_ = "about:blank";
}
// WebKit takes numbers, strings, arrays and dictionaries as a call's
// arguments and refuses the call for anything else (a boolean, a null);
// the refusal names the top-level argument.
std::optional<std::string> FakeWebView::refused(const Json& args) {
  if (!args.is_object()) return "arguments are not a dictionary";
  // Calls itself for nested values, hence a `std::function` and not a plain lambda. An empty array
  // or dictionary passes, because `all_of` over nothing is true.
  std::function<bool(const Json&)> takes = [&](const Json& v) {
    if (v.is_number() || v.is_string()) return true;
    if (v.is_array() || v.is_object()) return std::all_of(v.begin(), v.end(), takes);
    return false;
  };
  // For {"a": {"b": true}} the message names "a", though the boolean sits under "b".
  for (auto it = args.begin(); it != args.end(); ++it)
    if (!takes(it.value())) return "Invalid parameter " + it.key() + " passed as argument of async function call";
  return std::nullopt;
}
// A refused call leaves a record but no entry in `function_calls`, which thus holds just the calls
// that got through.
void FakeWebView::call_function(const std::string& body, const Json& args) {
  if (auto why = refused(args)) {
    p_.record("view.call refused " + *why);
    return;
  }
  p_.record("view.call " + body + " " + args.dump());
  function_calls.push_back({body, args});
}
void FakeWebView::call_function_with_result(const std::string& body, const Json& args,
                                            std::function<void(std::expected<Json, std::string>)> done) {
  if (auto why = refused(args)) {
    p_.record("view.call_async refused " + *why);
    // The refusal is queued, so `done` does not run inside the caller's own call, and
    // `pending_results` gets no entry for it.
    p_.post([done = std::move(done), why = *why] { done(std::unexpected(why)); });
    return;
  }
  p_.record("view.call_async " + body + " " + args.dump());
  function_calls.push_back({body, args});
  // `done` is kept here until it is answered by hand. Indexes do not match `function_calls`, which
  // also gets the calls of `call_function` that expect no result.
  pending_results.push_back(std::move(done));
}
void FakeWebView::set_transparent(bool t) { p_.record(std::string("view.transparent ") + (t ? "on" : "off")); }

// Pass `uri` when the page ended up elsewhere than asked, as after a redirect; without it the
// address of the last load is reported.
void FakeWebView::finish_load(std::optional<std::string> uri) {
  if (uri) uri_ = *uri;
  if (load_finished_) load_finished_(uri_);
}

// Plays a script message from the page and runs the handler at once. A message handler wins over a
// reply handler of the same name. `nullopt` comes back for a message handler, for an unknown name
// and for a reply handler that returned without replying.
std::optional<std::expected<Json, std::string>> FakeWebView::post(const std::string& handler, const Json& body,
                                                                 const std::string& uri) {
  ScriptMessage m{handler, body, uri};
  if (auto it = handlers_.find(handler); it != handlers_.end()) {
    it->second(m);
    return std::nullopt;
  }
  if (auto it = reply_handlers_.find(handler); it != reply_handlers_.end()) {
    std::optional<std::expected<Json, std::string>> got;
    it->second(m, [&got](std::expected<Json, std::string> r) { got = std::move(r); });
    return got;
  }
  return std::nullopt;
}

// ---- windows --------------------------------------------------------------------

FakeWindow::FakeWindow(FakePlatform& p, const WindowOptions& s)
    : opts(s), p_(p), name_(s.title), frame_(s.frame), self_(std::make_shared<FakeWindow*>(this)) {
  p_.windows.push_back(this);
}

// Queued callbacks hold a weak pointer to `self_`, so once the window is gone they find nothing
// and do nothing. `window` is cleared too, which lets the next window created take its place.
FakeWindow::~FakeWindow() {
  *self_ = nullptr;
  std::erase(p_.windows, this);
  if (p_.window == this) p_.window = nullptr;
}

void FakeWindow::set_content(WebView&) { p_.record("window.content"); }
void FakeWindow::show(bool activate) {
  const bool was = visible_;
  visible_ = true;
  minimized_ = false;
  p_.record(std::string("window.show") + (activate ? " activate" : ""));
  // Only a real change from hidden to shown is reported, and later, through the queue. The
  // listener is looked up again on delivery, since window or listener may be gone by then.
  if (!was && occlusion_) p_.post([w = std::weak_ptr<FakeWindow*>(self_)] {
    if (auto s = w.lock(); s && *s && (*s)->occlusion_) (*s)->occlusion_();
  });
}
void FakeWindow::hide() {
  const bool was = visible_;
  visible_ = false;
  p_.record("window.hide");
  if (was && occlusion_) p_.post([w = std::weak_ptr<FakeWindow*>(self_)] {
    if (auto s = w.lock(); s && *s && (*s)->occlusion_) (*s)->occlusion_();
  });
}
void FakeWindow::minimize() {
  minimized_ = true;
  p_.record("window.minimize");
}
// The new frame holds at once, even with a motion; the duration only delays `done`. The move
// report is queued before `done`, so with no duration the listener hears of the move first.
void FakeWindow::set_frame(const Rect& frame, const Motion& motion, std::function<void()> done) {
  // A change of size alone is no move and queues no report.
  const bool moved = frame.x != frame_.x || frame.y != frame_.y;
  frame_ = frame;
  p_.record("window.frame " + rect_text(frame) + " " + motion_text(motion));
  std::weak_ptr<FakeWindow*> weak = self_;
  // The window system reports a move later, as X11's configure events do.
  if (moved) p_.post([weak] {
    if (auto s = weak.lock(); s && *s && (*s)->moved_) (*s)->moved_();
  });
  if (!done) return;
  if (motion.duration.count() <= 0) p_.post(std::move(done));
  else moves_.push_back(p_.start_timer(motion.duration, false, std::move(done)));
}
// A new fade (or opacity) takes over from a running one, whose end action
// still runs, soon after.
void FakeWindow::fade_to(double alpha, const Motion& motion, std::function<void()> done) {
  p_.record("window.fade " + num(alpha) + " " + motion_text(motion));
  // Only the end action of the old fade is saved. Its timer dies with the old `Fade` when `fade_`
  // is replaced below, so its target opacity is never applied.
  if (fade_ && fade_->done) p_.post(std::move(fade_->done));
  auto f = std::make_shared<Fade>();
  f->done = std::move(done);
  // The `Fade` owns the timer and the timer's action refers back to the `Fade`; a strong pointer
  // here would make a cycle that keeps both alive.
  std::weak_ptr<Fade> wf = f;
  f->timer = p_.start_timer(motion.duration, false, [this, alpha, wf] {
    auto fade = wf.lock();
    if (!fade) return;
    opacity = alpha;
    // The end action is taken out and `fade_` emptied before it runs, so it may start a new fade
    // without being queued a second time as the end action of this one.
    auto d = std::move(fade->done);
    fade_.reset();
    if (d) d();
  });
  fade_ = std::move(f);
}
// Takes effect at once, whereas `fade_to` leaves `opacity` alone until its timer fires, even with
// a duration of zero.
void FakeWindow::set_opacity(double alpha) {
  if (fade_ && fade_->done) p_.post(std::move(fade_->done));
  fade_.reset();
  opacity = alpha;
  p_.record("window.opacity " + num(alpha));
}
void FakeWindow::set_floating(bool floating) { p_.record(std::string("window.floating ") + (floating ? "on" : "off")); }
void FakeWindow::begin_move_drag() { p_.record("window.drag"); }
void FakeWindow::set_cursor(Cursor c) {
  p_.record(std::string("window.cursor ") + (c == Cursor::pointing_hand ? "hand" : "arrow"));
}
void FakeWindow::set_tooltip(const std::string& text) {
  tooltip = text;
  p_.record("window.tooltip " + text);
}
void FakeWindow::set_overlay(DrawFn draw, InputFn input) {
  overlay_draw_ = std::move(draw);
  overlay_input_ = std::move(input);
  p_.record("window.overlay");
}
void FakeWindow::remove_overlay(const Motion& motion) {
  overlay_draw_ = nullptr;
  overlay_input_ = nullptr;
  p_.record("window.overlay_removed " + motion_text(motion));
}
// While an overlay has an input handler it gets the event alone: if it returns false, the window's
// own handler is still not asked.
bool FakeWindow::input(const InputEvent& e) {
  if (overlay_input_) return overlay_input_(e);
  return input_ && input_(e);
}
// Tells the listener directly and on each call, even if the value is the same, unlike `show` and
// `hide`, which queue their report.
void FakeWindow::set_occluded(bool v) {
  occluded_ = v;
  if (occlusion_) occlusion_();
}
bool FakeWindow::draw(Painter& painter) const {
  if (!draw_) return false;
  draw_(painter, frame_.size());
  return true;
}
bool FakeWindow::draw_overlay(Painter& painter) const {
  if (!overlay_draw_) return false;
  overlay_draw_(painter, frame_.size());
  return true;
}

// ---- processes, settings, notifications -----------------------------------------

void FakeProcess::terminate() { p_.record("process.terminate"); }
// No time passes here. With `ends_when_waited` the process ends during the wait; otherwise a
// running one stays running and the result is false, as after a limit that ran out.
bool FakeProcess::wait_exit(std::chrono::milliseconds limit) {
  p_.record("process.wait_exit " + std::to_string(limit.count()) + " ms");
  if (running_ && ends_when_waited) running_ = false;
  return !running_;
}
void FakeProcess::stop_reading() {
  reading_ = false;
  p_.record("process.stop_reading");
}

std::optional<Json> FakeSettings::get(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void FakeNotifications::request_permission(std::function<void(bool, std::optional<std::string>)> done) {
  ++permission_requests;
  p_.record("notify.permission");
  // `granted` and `error` are read when the queue runs, so they can still be set after the request
  // was made.
  p_.post([this, done = std::move(done)] { done(granted, error); });
}

std::expected<void, std::string> FakeNotifications::post(const Notification& n) {
  p_.record("notify.post " + n.identifier);
  if (fail_post) return std::unexpected(*fail_post);
  posted.push_back(n);
  return {};
}

// Searches from the newest back, as `posted` keeps each notification even when an identifier is
// used again.
const Notification* FakeNotifications::shown(const std::string& identifier) const {
  for (auto it = posted.rbegin(); it != posted.rend(); ++it)
    if (it->identifier == identifier) return &*it;
  return nullptr;
}

void FakeNotifications::click(const std::string& identifier, bool default_action) {
  const Notification* n = shown(identifier);
  if (!n || !response_) return;
  // Copied first, because the handler may post again and so change `posted`, into which `n`
  // points.
  const Json info = n->user_info;
  response_(info, default_action);
}

// ---- the platform ------------------------------------------------------------------

class FakePlatform::FakeTimer : public Timer {
 public:
  explicit FakeTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
  // Dropping the handle only marks the shared state. The entry leaves `timers_` on the next pass
  // of `advance`, so an action may drop timers, its own included, while that loop runs.
  ~FakeTimer() override { s_->cancelled = true; }

 private:
  std::shared_ptr<TimerState> s_;
};

FakePlatform::FakePlatform() { screen_list.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1050}, true}); }

std::unique_ptr<Timer> FakePlatform::start_timer(std::chrono::milliseconds interval, bool repeating,
                                                 std::function<void()> fire) {
  auto s = std::make_shared<TimerState>();
  s->due = now_ + interval.count();
  s->interval = interval.count();
  s->repeating = repeating;
  // The running number decides between timers due at the same time: the one started first fires
  // first.
  s->order = timer_order_++;
  s->fire = std::move(fire);
  timers_.push_back(s);
  return std::make_unique<FakeTimer>(s);
}

// Moves the clock step by step through each due timer. A repeating 100 ms timer started at 0 fires
// at 100 and 200 under `advance(250)`; the clock ends at 250 and the next round is due at 300.
void FakePlatform::advance(std::chrono::milliseconds by) {
  // Work already queued runs before the clock moves, so timers it starts count from the old time.
  run_posted();
  const int64_t end = now_ + by.count();
  for (;;) {
    // Done on each pass, because the action just run may have cancelled others.
    std::erase_if(timers_, [](const auto& t) { return t->cancelled; });
    std::shared_ptr<TimerState> next;
    for (const auto& t : timers_)
      if (t->due <= end && (!next || t->due < next->due || (t->due == next->due && t->order < next->order))) next = t;
    if (!next) break;
    now_ = std::max(now_, next->due);
    // The next round is set before the action runs. The step is at least 1 ms, as a repeating
    // timer with interval 0 would stay due and keep this loop from ending.
    if (next->repeating) next->due += std::max<int64_t>(next->interval, 1);
    else next->cancelled = true;
    auto keep = next;  // the action may drop its own timer
    keep->fire();
    // What the action queued runs at this timer's time, before a later timer gets its turn; a
    // timer started there still fires in this call if due by `end`.
    run_posted();
  }
  now_ = end;
}

void FakePlatform::run_posted() {
  while (!posted_.empty()) {
    // The queue is taken out whole, since actions may post more while it is walked. Those land in
    // the emptied `posted_` and run in the next round, until nothing is left.
    auto batch = std::move(posted_);
    posted_.clear();
    for (auto& fn : batch) fn();
  }
}

void FakePlatform::sleep_and_wake(std::chrono::milliseconds asleep) {
  if (sleep_) sleep_(true);
  // Asleep, no timer runs: the clock jumps.
  now_ += asleep.count();
  // Overdue timers are moved up to the present and fire on the next `advance`. A repeating 100 ms
  // timer due at 300, with the clock going from 250 to 1250, fires once at 1250 and then at 1350,
  // with no catching up on missed rounds.
  for (auto& t : timers_)
    if (!t->cancelled && t->due < now_) t->due = now_;
  if (sleep_) sleep_(false);
}

// Predictable on purpose of use: the bytes count up from `random_seed`, and the next call carries
// on where this one stopped.
std::vector<uint8_t> FakePlatform::random_bytes(std::size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = random_seed++;
  return out;
}

std::unique_ptr<Window> FakePlatform::create_window(const WindowOptions& opts) {
  record("window.create " + opts.title + " " + rect_text(opts.frame) + " min " +
         std::to_string(static_cast<int>(opts.min_size.width)) + "x" +
         std::to_string(static_cast<int>(opts.min_size.height)));
  auto w = std::make_unique<FakeWindow>(*this, opts);
  // `window` stays with the first window while that lives, whereas `pipe`, `process` and
  // `status_item` follow the newest. The caller owns the object; these are plain pointers to it.
  if (!window) window = w.get();
  return w;
}

std::unique_ptr<WebView> FakePlatform::create_web_view() {
  record("view.create");
  auto v = std::make_unique<FakeWebView>(*this);
  if (!view) view = v.get();
  views.push_back(v.get());
  return v;
}

// Compares the title given at creation; of several equal ones the earliest created is returned.
FakeWindow* FakePlatform::window_titled(const std::string& title) const {
  for (auto* w : windows)
    if (w->opts.title == title) return w;
  return nullptr;
}

std::expected<std::unique_ptr<CommandPipe>, std::string> FakePlatform::create_pipe() {
  record("pipe.create");
  auto p = std::make_unique<FakePipe>();
  pipe = p.get();
  return p;
}

std::expected<std::unique_ptr<ChildProcess>, std::string> FakePlatform::spawn(const ProcessOptions& opts,
                                                                              ProcessEvents events) {
  std::string line = "spawn " + opts.executable;
  for (const auto& a : opts.args) line += " " + a;
  record(line);
  // Kept even when the start fails, so the options can be checked; `process` then still points to
  // whatever it did before.
  last_opts = opts;
  if (fail_spawn) return std::unexpected(std::string("No such file or directory"));
  auto p = std::make_unique<FakeProcess>(*this, std::move(events));
  process = p.get();
  return p;
}

void FakePlatform::http(const HttpRequest& request,
                        std::function<void(std::expected<HttpResponse, std::string>)> done) {
  record("http " + request.method + " " + request.url);
  requests.push_back({request, std::move(done), false});
}

// Answers the oldest open request, then runs what that queued. With no open request the outcome is
// dropped.
void FakePlatform::respond(std::expected<HttpResponse, std::string> outcome) {
  for (auto& r : requests) {
    if (r.answered) continue;
    // Marked and copied before the call, because `done` may send a further request or call
    // `respond` again, and `r` refers into the list that grows.
    r.answered = true;
    auto done = r.done;
    done(std::move(outcome));
    run_posted();
    return;
  }
}

std::size_t FakePlatform::unanswered() const {
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return !r.answered; }));
}

// A rough, fixed measure: the lead byte gives the length of a UTF-8 character, and those of three
// or four bytes count double, as wide CJK text does. "a中" at size 10 is 3 units, so 16.8 wide and
// 12.5 high.
Size FakePlatform::measure_text(std::string_view text, const Font& font) {
  double units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    units += n >= 3 ? 2 : 1;
    i += n;
  }
  return {units * 0.56 * font.size, font.size * 1.25};
}

std::shared_ptr<Image> FakePlatform::app_icon_for_scheme(const std::string& scheme) {
  record("icon " + scheme);
  auto it = scheme_icons.find(scheme);
  return it == scheme_icons.end() ? nullptr : it->second;
}

std::shared_ptr<Image> FakePlatform::load_image(const std::string& path) {
  record("image " + path);
  auto it = images.find(path);
  return it == images.end() ? nullptr : it->second;
}

std::vector<std::string> FakePlatform::list_directory(const std::string& path) {
  record("list " + path);
  auto it = folders.find(path);
  return it == folders.end() ? std::vector<std::string>{} : it->second;
}

// ---- jumps, dialogs, menus, files ------------------------------------------------

void FakeWebView::run_editing_command(const std::string& command) { p_.record("view.edit " + command); }

void FakeWindow::set_menu_bar(const std::vector<MenuItem>& menus, MenuAction act) {
  menu_bar = menus;
  menu_bar_action = std::move(act);
  p_.record("window.menu_bar");
}
void FakeWindow::popup_menu(const std::vector<MenuItem>& menu, MenuAction act) {
  popup = menu;
  popup_action = std::move(act);
  p_.record("window.popup_menu");
}

// `nullopt` means the program is not in `executables`; an empty string means it ran but has no
// entry in `answers`. Answers are looked up by the whole command line, joined with single spaces.
// The time limit is ignored.
std::optional<std::string> FakeTools::run(const std::string& executable, const std::vector<std::string>& args,
                                          std::chrono::milliseconds) {
  std::string line = executable;
  for (const auto& a : args) line += " " + a;
  runs.push_back(line);
  if (!executables.count(executable)) return std::nullopt;
  const auto it = answers.find(line);
  if (it == answers.end()) return std::string();
  return it->second;
}

// Runs jobs on the calling thread. The follow-up each job returns is queued, so a whole batch of
// jobs is done before the first follow-up runs; jobs added meanwhile form the next batch.
void FakePlatform::run_background() {
  while (!background.empty()) {
    auto jobs = std::move(background);
    background.clear();
    for (auto& job : jobs) {
      auto then = job();
      if (then) post(std::move(then));
    }
    run_posted();
  }
}

std::optional<AppInfo> FakePlatform::app_for_scheme(const std::string& scheme) {
  const auto it = schemes.find(scheme);
  if (it == schemes.end()) return std::nullopt;
  return it->second;
}
bool FakePlatform::open_uri(const std::string& uri) {
  record("open " + uri);
  return open_ok;
}
bool FakePlatform::open_with(const AppInfo& app, const std::string& path) {
  record("open_with " + app.id + " " + path);
  return open_ok;
}
bool FakePlatform::set_clipboard_text(const std::string& text) {
  record("clipboard.set");
  if (clipboard_refuses) return false;
  clipboard = text;
  return true;
}
void FakePlatform::quit() {
  record("quit");
  quitting_ = true;
  end_loop();
}
// Ends the innermost loop only. `run_modal` passes a quit outwards, one level at a time.
void FakePlatform::end_loop() {
  if (!modal_stack_.empty()) modal_stack_.back().loop_ended = true;
  else main_loop_ended = true;
}
// The nested loop runs the script. As on the real platform, only a quit
// ends it without an answer; the quit then ends this run with its window's
// cancel answer and goes on to the loop around it.
int FakePlatform::run_modal(Window& window) {
  auto* w = dynamic_cast<FakeWindow*>(&window);
  const std::string title = w ? w->opts.title : std::string("?");
  record("modal " + title);
  modal_titles.push_back(title);
  modal_stack_.push_back({&window, std::nullopt});
  // The script may open a further modal window, which adds to `modal_stack_` and removes its own
  // entry again. So the entry is reached through `back()` each time and not held by reference.
  if (!quitting_ && modal_script && w) modal_script(*w);
  if (modal_stack_.back().loop_ended && !modal_stack_.back().code) quitting_ = true;
  // Closing gives the window the chance to answer through `end_modal`; if it does not, the code is
  // -1. When a quit was already under way on entry, the script is skipped and this comes at once.
  if (quitting_ && !modal_stack_.back().code && w) w->request_close();
  const int code = modal_stack_.back().code.value_or(-1);
  modal_stack_.pop_back();
  record("modal_end " + std::to_string(code));
  // Must follow the `pop_back`, so that it marks the surrounding loop and not the one just
  // finished.
  if (quitting_) end_loop();
  return code;
}
void FakePlatform::end_modal(int code) {
  // The first answer stands; later ones, and one given with no modal open, change nothing.
  if (!modal_stack_.empty() && !modal_stack_.back().code) modal_stack_.back().code = code;
}
std::unique_ptr<StatusItem> FakePlatform::create_status_item(const std::string& id, const std::string& icon_svg,
                                                             const std::string& tooltip) {
  record("status_item " + id);
  auto s = std::make_unique<FakeStatusItem>();
  s->id = id;
  s->icon_svg = icon_svg;
  s->tooltip = tooltip;
  status_item = s.get();
  return s;
}
void FakePlatform::show_about(const std::string& name, const std::string&) { record("about " + name); }
std::optional<std::string> FakePlatform::read_text_file(const std::string& path) {
  const auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second;
}
std::expected<void, std::string> FakePlatform::write_text_file(const std::string& path, const std::string& text) {
  record("write " + path);
  if (fail_writes) return std::unexpected(*fail_writes);
  files[path] = text;
  return {};
}
std::expected<void, std::string> FakePlatform::remove_file(const std::string& path) {
  record("remove " + path);
  // `fail_writes` stops removals as well, and the file stays. Removing a path that is not there
  // succeeds.
  if (fail_writes) return std::unexpected(*fail_writes);
  files.erase(path);
  return {};
}

// ---- the recording painter ----------------------------------------------------------

void RecordingPainter::transform(double dx, double dy, double sx, double sy) {
  lines.push_back("transform " + num(dx) + "," + num(dy) + " " + num(sx) + "x" + num(sy));
}
void RecordingPainter::set_shadow(const Color& c, Point o, double blur) {
  lines.push_back("shadow " + colour_text(c) + " " + num(o.x) + "," + num(o.y) + " " + num(blur));
}
void RecordingPainter::clear(const Rect& r) { lines.push_back("clear " + rect_text(r)); }
void RecordingPainter::fill_rect(const Rect& r, const Color& c) {
  lines.push_back("rect " + rect_text(r) + " " + colour_text(c));
}
void RecordingPainter::fill_rects(const std::vector<Rect>& rects, const Color& c) {
  // Leaves one line per rectangle, the same as single fills, and none for an empty list.
  for (const auto& r : rects) fill_rect(r, c);
}
// Only the first radius is written down; the second is ignored, here and in `stroke_rounded_rect`.
void RecordingPainter::fill_rounded_rect(const Rect& r, double rx, double, const Color& c) {
  lines.push_back("rounded " + rect_text(r) + " r" + num(rx) + " " + colour_text(c));
}
void RecordingPainter::stroke_rounded_rect(const Rect& r, double rx, double, const Color& c, double width) {
  lines.push_back("stroke " + rect_text(r) + " r" + num(rx) + " " + colour_text(c) + " w" + num(width));
}
void RecordingPainter::fill_ellipse(const Rect& r, const Color& c) {
  lines.push_back("ellipse " + rect_text(r) + " " + colour_text(c));
}
void RecordingPainter::stroke_polyline(const std::vector<Point>& pts, const Color& c, double width) {
  std::string l = "polyline";
  for (const auto& p : pts) l += " " + num(p.x) + "," + num(p.y);
  lines.push_back(l + " " + colour_text(c) + " w" + num(width));
}
void RecordingPainter::draw_text(std::string_view text, const Font& f, const Color& c, const Rect& box) {
  lines.push_back("text \"" + std::string(text) + "\" " + num(f.size) + (f.semibold ? " semibold" : "") + " " +
                  colour_text(c) + " in " + rect_text(box));
}
void RecordingPainter::draw_image(const Image& image, const Rect& r) {
  const auto* f = dynamic_cast<const FakeImage*>(&image);
  lines.push_back("image " + (f ? f->name : std::string("?")) + " " + rect_text(r));
}

}  // namespace quillmere_desktop::platform::fake
