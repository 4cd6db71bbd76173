#include "fake_platform.hpp"

#include <algorithm>

namespace quillmere_desktop::platform::fake {

namespace {
std::string rect_text(const Rect& r) {
  auto n = [](double v) { return std::to_string(static_cast<long long>(v)); };
  return n(r.x) + "," + n(r.y) + " " + n(r.width) + "x" + n(r.height);
}
}  // namespace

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
void FakeWebView::load_url(const std::string& url, std::chrono::milliseconds timeout) {
  p_.record("view.load " + url + " " + std::to_string(timeout.count()));
  uri_ = url;
}
void FakeWebView::load_html(const std::string& html) {
  p_.record("view.load_html");
  last_html = html;
  uri_ = "about:blank";
}
void FakeWebView::call_function(const std::string& body, const Json& args) {
  p_.record("view.call " + body + " " + args.dump());
}
void FakeWebView::set_transparent(bool t) { p_.record(std::string("view.transparent ") + (t ? "on" : "off")); }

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

void FakeWindow::set_content(WebView&) { p_.record("window.content"); }
void FakeWindow::show(bool activate) {
  visible_ = true;
  minimized_ = false;
  p_.record(std::string("window.show") + (activate ? " activate" : ""));
}
void FakeWindow::hide() {
  visible_ = false;
  p_.record("window.hide");
}
void FakeWindow::minimize() {
  minimized_ = true;
  p_.record("window.minimize");
}
void FakeWindow::set_frame(const Rect& frame, const Motion& motion) {
  frame_ = frame;
  p_.record("window.frame " + rect_text(frame) + " " + std::to_string(motion.duration.count()) + "ms");
}
void FakeWindow::fade_to(double alpha, const Motion& motion, std::function<void()> done) {
  p_.record("window.fade " + std::to_string(alpha).substr(0, 3) + " " + std::to_string(motion.duration.count()) + "ms");
  // The fade ends after its duration on the virtual clock.
  fades_.push_back(p_.start_timer(motion.duration, false, [this, alpha, done] {
    opacity = alpha;
    if (done) done();
  }));
}
void FakeWindow::set_opacity(double alpha) {
  opacity = alpha;
  p_.record("window.opacity " + std::to_string(alpha).substr(0, 3));
}
void FakeWindow::set_floating(bool floating) { p_.record(std::string("window.floating ") + (floating ? "on" : "off")); }
void FakeWindow::begin_move_drag() { p_.record("window.drag"); }

void FakeProcess::terminate() { p_.record("process.terminate"); }
void FakeProcess::stop_reading() {
  reading_ = false;
  p_.record("process.stop_reading");
}

std::optional<Json> FakeSettings::get(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

class FakePlatform::FakeTimer : public Timer {
 public:
  explicit FakeTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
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
  s->order = timer_order_++;
  s->fire = std::move(fire);
  timers_.push_back(s);
  return std::make_unique<FakeTimer>(s);
}

void FakePlatform::advance(std::chrono::milliseconds by) {
  const int64_t end = now_ + by.count();
  for (;;) {
    std::erase_if(timers_, [](const auto& t) { return t->cancelled; });
    std::shared_ptr<TimerState> next;
    for (const auto& t : timers_)
      if (t->due <= end && (!next || t->due < next->due || (t->due == next->due && t->order < next->order))) next = t;
    if (!next) break;
    now_ = std::max(now_, next->due);
    if (next->repeating) next->due += std::max<int64_t>(next->interval, 1);
    else next->cancelled = true;
    auto keep = next;  // the action may drop its own timer
    keep->fire();
    run_posted();
  }
  now_ = end;
}

void FakePlatform::run_posted() {
  while (!posted_.empty()) {
    auto batch = std::move(posted_);
    posted_.clear();
    for (auto& fn : batch) fn();
  }
}

std::vector<uint8_t> FakePlatform::random_bytes(std::size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = random_seed++;
  return out;
}

std::unique_ptr<Window> FakePlatform::create_window(const WindowSpec& spec) {
  record("window.create " + spec.title + " " + rect_text(spec.frame) + " min " +
         std::to_string(static_cast<int>(spec.min_size.width)) + "x" +
         std::to_string(static_cast<int>(spec.min_size.height)));
  auto w = std::make_unique<FakeWindow>(*this, spec.frame);
  window = w.get();
  return w;
}

std::unique_ptr<WebView> FakePlatform::create_web_view() {
  record("view.create");
  auto v = std::make_unique<FakeWebView>(*this);
  view = v.get();
  return v;
}

std::expected<std::unique_ptr<CommandPipe>, std::string> FakePlatform::create_pipe() {
  record("pipe.create");
  auto p = std::make_unique<FakePipe>();
  pipe = p.get();
  return p;
}

std::expected<std::unique_ptr<ChildProcess>, std::string> FakePlatform::spawn(const ProcessSpec& spec,
                                                                              ProcessEvents events) {
  std::string line = "spawn " + spec.executable;
  for (const auto& a : spec.args) line += " " + a;
  record(line);
  last_spec = spec;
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

void FakePlatform::respond(std::expected<HttpResponse, std::string> outcome) {
  for (auto& r : requests) {
    if (r.answered) continue;
    r.answered = true;
    auto done = r.done;
    done(std::move(outcome));
    return;
  }
}

std::size_t FakePlatform::unanswered() const {
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return !r.answered; }));
}

}  // namespace quillmere_desktop::platform::fake
