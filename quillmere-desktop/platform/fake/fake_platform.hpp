// A recording Platform for tests: every call lands in `calls` as one line,
// time is a virtual clock that only `advance` moves, and the test answers
// HTTP requests, feeds the child's output and posts page messages itself.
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
  std::string uri() const override { return uri_; }
  void set_transparent(bool t) override;
  void on_load_failed(std::function<void(const LoadFailure&)> fn) override { load_failed_ = std::move(fn); }
  void on_load_finished(std::function<void(const std::string&)> fn) override { load_finished_ = std::move(fn); }
  void on_web_process_terminated(std::function<void()> fn) override { terminated_ = std::move(fn); }
  void set_navigation_filter(std::function<bool(const std::string&)> allow) override {
    filter = std::move(allow);
  }
  std::function<bool(const std::string&)> filter;

  // Test side: a page at `uri` posts `body` to `handler`; the reply (if the
  // handler has one) is returned.
  std::optional<std::expected<Json, std::string>> post(const std::string& handler, const Json& body,
                                                      const std::string& uri);
  void fail_load(const LoadFailure& f) { if (load_failed_) load_failed_(f); }
  void crash_web_process() { if (terminated_) terminated_(); }

  std::vector<std::string> user_scripts;
  std::string last_html;
  std::string uri_;

 private:
  FakePlatform& p_;
  std::map<std::string, std::function<void(const ScriptMessage&)>> handlers_;
  std::map<std::string, std::function<void(const ScriptMessage&, Reply)>> reply_handlers_;
  std::function<void(const LoadFailure&)> load_failed_;
  std::function<void(const std::string&)> load_finished_;
  std::function<void()> terminated_;
};

class FakeWindow : public Window {
 public:
  FakeWindow(FakePlatform& p, Rect frame) : p_(p), frame_(frame) {}
  void set_content(WebView&) override;
  void show(bool activate) override;
  void hide() override;
  bool is_visible() const override { return visible_; }
  bool is_minimized() const override { return minimized_; }
  void minimize() override;
  Rect frame() const override { return frame_; }
  void set_frame(const Rect& frame, const Motion& motion) override;
  void fade_to(double alpha, const Motion& motion, std::function<void()> done) override;
  void set_opacity(double alpha) override;
  void set_floating(bool floating) override;
  void begin_move_drag() override;
  void on_close_request(std::function<void()> fn) override { close_ = std::move(fn); }
  void request_close() { if (close_) close_(); }

  double opacity = 1;

 private:
  FakePlatform& p_;
  Rect frame_;
  bool visible_ = false;
  bool minimized_ = false;
  std::function<void()> close_;
  std::vector<std::unique_ptr<Timer>> fades_;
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
  void stop_reading() override;
  // Test side.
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
  void quit() override { record("quit"); }
  std::vector<uint8_t> random_bytes(std::size_t n) override;
  std::string program_path() const override { return program; }
  std::vector<std::string> environment() const override { return env; }
  bool is_executable(const std::string& path) const override { return executables.count(path) > 0; }
  std::vector<Screen> screens() const override { return screen_list; }
  std::size_t active_screen() const override { return 0; }
  double desktop_height() const override { return desktop_h; }
  bool reduce_motion() const override { return reduced_motion; }
  std::unique_ptr<Window> create_window(const WindowSpec& spec) override;
  std::unique_ptr<WebView> create_web_view() override;
  std::expected<std::unique_ptr<CommandPipe>, std::string> create_pipe() override;
  std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const ProcessSpec& spec,
                                                                  ProcessEvents events) override;
  void http(const HttpRequest& request, std::function<void(std::expected<HttpResponse, std::string>)> done) override;
  Settings& settings() override { return settings_; }
  void log(std::string_view line) override { logs.emplace_back(line); }

  // Test side.
  // Moves the clock forward, firing due timers in time order.
  void advance(std::chrono::milliseconds by);
  void run_posted();
  // Answers the oldest unanswered request.
  void respond(std::expected<HttpResponse, std::string> outcome);
  std::size_t unanswered() const;
  void record(std::string line) { calls.push_back(std::move(line)); }

  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::deque<PendingRequest> requests;
  std::string program = "/opt/qm/bin/quillmere-desktop";
  std::vector<std::string> env = {"HOME=/home/u", "PATH=/usr/bin"};
  std::map<std::string, int> executables;
  std::vector<Screen> screen_list;
  double desktop_h = 1080;
  bool reduced_motion = false;
  bool fail_spawn = false;
  uint8_t random_seed = 1;
  ProcessSpec last_spec;
  FakeProcess* process = nullptr;  // the last spawned child (owned by the caller)
  FakeWebView* view = nullptr;     // the last created view
  FakeWindow* window = nullptr;    // the last created window
  FakePipe* pipe = nullptr;
  FakeSettings settings_;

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
};

}  // namespace quillmere_desktop::platform::fake
