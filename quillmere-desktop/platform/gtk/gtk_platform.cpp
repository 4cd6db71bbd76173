/*
 * Implements the application's platform layer on GTK, WebKitGTK, GDBus and libsoup: timers,
 * animations, web views, child processes, HTTP, modal loops and file access. Most results come
 * back as callbacks on the GLib main loop, and background work returns to it through post_idle().
 * Callables travel through the C libraries as heap copies that the completion or the source's
 * destroy notify frees. Objects that may die before a callback keep a shared cell with their own
 * address, blanked in the destructor, which the callback checks first. GtkPlatform ties the pieces
 * together and keeps the stack of open modals, through which a quit unwinds to the main loop.
 */
#include "gtk_platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <epoxy/gl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../common/cairo_painter.hpp"
#include "../common/file_settings.hpp"
#include "../common/posix_tools.hpp"
#include "gtk_internal.hpp"

// POSIX leaves it to the program to declare this. environment() walks it up to the null pointer
// that ends it.
extern char** environ;

namespace quillmere_desktop::platform::gtk {

namespace {

// ---- timers -------------------------------------------------------------

struct TimerState {
  std::function<void()> fire;
  bool repeating = false;
  bool cancelled = false;
  // Zero once there is no source left to remove. A one-shot clears it before firing, so a GTimer
  // destroyed during or after its action does not remove a source that is already ending.
  guint id = 0;
};

// The action may destroy its own GTimer. For a repeating timer that removes the source and frees
// data at once, so the local copy is what keeps the state and the running function alive.
gboolean timer_fired(gpointer data) {
  auto state = *static_cast<std::shared_ptr<TimerState>*>(data);  // kept alive through the action
  if (state->cancelled) return G_SOURCE_REMOVE;
  if (!state->repeating) state->id = 0;  // the source ends with this dispatch
  state->fire();
  // cancelled is read again here because fire() may have set it by destroying the timer.
  return (state->repeating && !state->cancelled) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void timer_freed(gpointer data) { delete static_cast<std::shared_ptr<TimerState>*>(data); }

class GTimer : public Timer {
 public:
  GTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fire)
      : s_(std::make_shared<TimerState>()) {
    s_->fire = std::move(fire);
    s_->repeating = repeating;
    // A negative interval becomes 0, so -5 ms fires on the next turn of the loop and does not wrap
    // into a huge unsigned delay.
    const guint ms = static_cast<guint>(std::max<int64_t>(interval.count(), 0));
    // The source owns a shared pointer of its own, which timer_freed deletes when the source goes,
    // whether it ran out or was removed.
    s_->id = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, timer_fired, new std::shared_ptr<TimerState>(s_), timer_freed);
  }
  ~GTimer() override {
    s_->cancelled = true;
    if (s_->id) g_source_remove(s_->id);
  }

 private:
  std::shared_ptr<TimerState> s_;
};

}  // namespace

std::unique_ptr<Timer> make_timer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fire) {
  return std::make_unique<GTimer>(interval, repeating, std::move(fire));
}

// Queues fn for one run on the main loop. Adding an idle source is allowed from other threads,
// which run_in_background() depends on. The priority is that of ordinary events, so the call does
// not wait for the loop to fall idle.
void post_idle(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer d) -> gboolean {
    (*static_cast<std::function<void()>*>(d))();
    return G_SOURCE_REMOVE;
  }, new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// The source holds the animation; cancelling removes the source.
std::shared_ptr<Animation> Animation::run(const Motion& motion, std::function<void(double)> step,
                                          std::function<void()> done) {
  auto a = std::make_shared<Animation>();
  a->motion = motion;
  a->step = std::move(step);
  a->done = std::move(done);
  a->start_us = g_get_monotonic_time();
  // With no duration or no curve, the final step runs before run() returns, while done still comes
  // later from the loop. The caller thus holds the animation before done can fire.
  const bool at_once = motion.duration.count() <= 0 || !motion.curve;
  if (at_once) a->step(1.0);
  auto* keep = new std::shared_ptr<Animation>(a);
  // At 16 ms a tick comes about 62 times a second. The timing only sets how often step runs:
  // progress is taken from the clock, so late ticks skip ahead and do not stretch the motion.
  a->source = g_timeout_add_full(G_PRIORITY_DEFAULT, at_once ? 0 : 16, tick, keep,
                                 [](gpointer p) { delete static_cast<std::shared_ptr<Animation>*>(p); });
  return a;
}

gboolean Animation::tick(gpointer p) {
  // A step or done function may cancel the animation, which frees the source's pointer, so this
  // copy keeps the object valid until the tick returns.
  auto a = *static_cast<std::shared_ptr<Animation>*>(p);
  const double span = double(a->motion.duration.count());
  // Progress is elapsed microseconds turned into milliseconds over the span, capped at 1. With a
  // span of 200 and 50000 us elapsed, 50000 / 1000 / 200 gives 0.25.
  const double t = span <= 0 || !a->motion.curve ? 1.0 : std::min(1.0, double(g_get_monotonic_time() - a->start_us) / 1000.0 / span);
  // The last step gets exactly 1.0 whatever the curve gives there, so the motion ends on its
  // target. Animations without a span or a curve had that step in run() already.
  if (span > 0 && a->motion.curve) a->step(t >= 1.0 ? 1.0 : a->motion.curve(t));
  if (t < 1.0) return G_SOURCE_CONTINUE;
  // Cleared before done runs, so a cancel() from inside done finds no source to remove.
  a->source = 0;
  if (auto d = std::move(a->done)) d();
  return G_SOURCE_REMOVE;
}

void Animation::cancel() {
  // Dropping done first means a cancelled animation does not report its end. Removing the source
  // drops the source's share of this object, so the caller must hold one of its own.
  done = nullptr;
  if (source) g_source_remove(source);
  source = 0;
}

// Stops the animation and hands its end action to the caller, who decides whether to run it. It is
// moved out first because cancel() clears it.
std::function<void()> Animation::take_done() {
  auto d = std::move(done);
  cancel();
  return d;
}

Animation::~Animation() = default;

namespace {

// ---- JSON <-> GLib --------------------------------------------------------

GVariant* to_variant(const Json& j) {
  // Returns a floating reference, which the enclosing builder or the WebKit call takes over, so
  // callers do not unref the result.
  switch (j.type()) {
    case Json::value_t::boolean: return g_variant_new_boolean(j.get<bool>());
    case Json::value_t::number_integer: return g_variant_new_int64(j.get<int64_t>());
    // Unsigned numbers keep a type of their own, as values above the int64 range would turn
    // negative otherwise.
    case Json::value_t::number_unsigned: return g_variant_new_uint64(j.get<uint64_t>());
    case Json::value_t::number_float: return g_variant_new_double(j.get<double>());
    case Json::value_t::string: return g_variant_new_string(j.get_ref<const std::string&>().c_str());
    case Json::value_t::array: {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
      // Each element is boxed in a variant of its own, so an array such as [1, "a"] can mix types,
      // which a plain GVariant array cannot.
      for (const auto& v : j) g_variant_builder_add(&b, "v", to_variant(v));
      return g_variant_builder_end(&b);
    }
    case Json::value_t::object: {
      GVariantBuilder b;
      // This is the dictionary type that WebKit takes for script arguments; nested objects get the
      // same shape through the recursion.
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      for (auto it = j.begin(); it != j.end(); ++it) g_variant_builder_add(&b, "{sv}", it.key().c_str(), to_variant(it.value()));
      return g_variant_builder_end(&b);
    }
    default:  // null and the rest: an empty maybe, which reaches the page as null
      return g_variant_new_maybe(G_VARIANT_TYPE_STRING, nullptr);
  }
}

Json from_jsc(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  // Exceptions are off: text that does not parse gives a discarded value, turned into null below.
  // Undefined and values without JSON text also end up as null.
  Json j = Json::parse(text, nullptr, false);
  g_free(text);
  return j.is_discarded() ? Json(nullptr) : j;
}

// ---- web view -------------------------------------------------------------

class GWebView : public WebView {
 public:
  explicit GWebView(bool software) {
    ucm_ = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm_));
    // A new widget starts with a floating reference. Sinking it makes this object an owner, so
    // taking the view out of a container does not destroy it.
    g_object_ref_sink(view_);
    WebKitSettings* s = webkit_web_view_get_settings(view_);
    // Compositing on a software GL renderer costs several cores.
    if (software) webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    g_signal_connect(view_, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* e, gpointer self) -> gboolean {
      static_cast<GWebView*>(self)->load_failed(e);
      // TRUE marks the failure as handled, which keeps WebKit from showing its own error page.
      return TRUE;
    }), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer self) {
      // WebKit sends this last stage after a failed load too, so load_finished_ is not proof of
      // success; the failure is reported before it.
      if (ev != WEBKIT_LOAD_FINISHED) return;
      auto* me = static_cast<GWebView*>(self);
      me->load_timer_.reset();
      const char* uri = webkit_web_view_get_uri(v);
      if (me->load_finished_) me->load_finished_(uri ? uri : "");
    }), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
      auto* me = static_cast<GWebView*>(self);
      if (me->terminated_) me->terminated_();
    }), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) -> gboolean {
      return static_cast<GWebView*>(self)->decide(d, type);
    }), this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
      return nullptr;  // pages never open windows
    }), nullptr);
  }
  ~GWebView() override {
    // The view may have other owners and live on, so its signals must stop reaching this object
    // before anything is freed.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(ucm_, this);
    for (auto* h : handler_data_) delete h;
    g_object_unref(view_);
    g_object_unref(ucm_);
  }

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  // The view's widget outlives any window it is put into.

  void add_message_handler(const std::string& name, std::function<void(const ScriptMessage&)> fn) override {
    auto* h = new Handler{this, name, std::move(fn), {}};
    handler_data_.push_back(h);
    // Connected before the name is registered, so no message can arrive while nobody listens. The
    // name is also the signal's detail, so each handler hears only its own messages.
    g_signal_connect(ucm_, ("script-message-received::" + name).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
                       auto* h = static_cast<Handler*>(data);
                       h->plain(h->owner->message(h->name, webkit_javascript_result_get_js_value(r)));
                     }),
                     h);
    webkit_user_content_manager_register_script_message_handler(ucm_, name.c_str());
  }

  void add_reply_handler(const std::string& name, std::function<void(const ScriptMessage&, Reply)> fn) override {
    auto* h = new Handler{this, name, {}, std::move(fn)};
    handler_data_.push_back(h);
    g_signal_connect(ucm_, ("script-message-with-reply-received::" + name).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       auto* h = static_cast<Handler*>(data);
                       // The answer may come long after this returns: the Reply holds the WebKit
                       // reply, and returning TRUE tells WebKit that it is taken care of.
                       h->with_reply(h->owner->message(h->name, value), make_reply(value, reply));
                       return TRUE;
                     }),
                     h);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, name.c_str(), nullptr);
  }

  void add_user_script(const std::string& source) override {
    // Runs before the page's own scripts and in the top frame only, so embedded frames do not get
    // it.
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
  }

  void load_url(const std::string& url, std::chrono::milliseconds timeout) override {
    webkit_web_view_load_uri(view_, url.c_str());
    // Starting a load replaces the timer of the one before. A finished or failed load drops the
    // timer, and load_html() does too, so an old limit cannot stop newer content.
    load_timer_ = std::make_unique<GTimer>(timeout, false, [this] {
      if (!webkit_web_view_is_loading(view_)) return;
      // Stopping makes WebKit report the load as cancelled through "load-failed" as well. The
      // listener can therefore hear twice: once with cancelled set, and once with the timeout
      // below, which is not marked cancelled.
      webkit_web_view_stop_loading(view_);
      if (load_failed_) load_failed_(LoadFailure{false, "载入超时"});
    });
  }

  void load_html(const std::string& html) override {
    load_timer_.reset();
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
  }

  void call_function(const std::string& body, const Json& args) override {
    // Each key of the object becomes a variable in the script body: {"x": 1} lets the body use x.
    // An empty object, or JSON that is not an object, passes no arguments.
    GVariant* v = args.is_object() && !args.empty() ? to_variant(args) : nullptr;
    // No completion callback is given, so a result or a script error is dropped. Use
    // call_function_with_result() where either matters.
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, v, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void call_function_with_result(const std::string& body, const Json& args,
                                 std::function<void(std::expected<Json, std::string>)> done) override {
    GVariant* v = args.is_object() && !args.empty() ? to_variant(args) : nullptr;
    auto* call = new std::function<void(std::expected<Json, std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, v, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          // Owns the heap copy from here on, so both the error return and the normal end free it.
          std::unique_ptr<std::function<void(std::expected<Json, std::string>)>> done(
              static_cast<std::function<void(std::expected<Json, std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
          if (!value) {
            const std::string why = error ? error->message : "script failed";
            g_clear_error(&error);
            (*done)(std::unexpected(why));
            return;
          }
          Json j = from_jsc(value);
          g_object_unref(value);
          (*done)(std::move(j));
        },
        call);
  }

  std::string uri() const override {
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }

  void set_transparent(bool transparent) override {
    GdkRGBA clear{0, 0, 0, 0}, white{1, 1, 1, 1};
    webkit_web_view_set_background_color(view_, transparent ? &clear : &white);
  }

  void on_load_failed(std::function<void(const LoadFailure&)> fn) override { load_failed_ = std::move(fn); }
  void on_load_finished(std::function<void(const std::string&)> fn) override { load_finished_ = std::move(fn); }
  void on_web_process_terminated(std::function<void()> fn) override { terminated_ = std::move(fn); }
  void set_navigation_filter(std::function<bool(const std::string&)> allow) override { filter_ = std::move(allow); }
  void run_editing_command(const std::string& command) override {
    // Only these six names are accepted; another command does nothing.
    static const std::map<std::string, const char*> kCommands = {
        {"Undo", WEBKIT_EDITING_COMMAND_UNDO}, {"Redo", WEBKIT_EDITING_COMMAND_REDO},
        {"Cut", WEBKIT_EDITING_COMMAND_CUT},   {"Copy", WEBKIT_EDITING_COMMAND_COPY},
        {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    if (const auto it = kCommands.find(command); it != kCommands.end())
      webkit_web_view_execute_editing_command(view_, it->second);
  }
  bool is_loading() const override { return webkit_web_view_is_loading(view_) != FALSE; }

 private:
  // Exactly one of the two functions is set, by whichever add method made the handler. The signal
  // holds a raw pointer to it, and because handler_data_ stores pointers, growth of that vector
  // does not move it.
  struct Handler {
    GWebView* owner;
    std::string name;
    std::function<void(const ScriptMessage&)> plain;
    std::function<void(const ScriptMessage&, Reply)> with_reply;
  };

  // The address is the view's at the moment the message is handled, so a receiver can judge which
  // page sent it.
  ScriptMessage message(const std::string& name, JSCValue* value) const { return {name, from_jsc(value), uri()}; }

  // The reply object keeps the page's promise until answered; an answer
  // never given rejects it when the last copy goes. The answer's value is
  // made in a context of its own: the message's context is WebKit's shared
  // one, which it may drop while a dialog keeps the answer waiting.
  static Reply make_reply(JSCValue*, WebKitScriptMessageReply* reply) {
    // Made in place: a temporary copied in would answer and release the
    // reply as it goes.
    struct Pending {
      explicit Pending(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
      Pending(const Pending&) = delete;
      Pending& operator=(const Pending&) = delete;
      ~Pending() {
        // Runs when the last copy of the Reply goes unanswered, so the page's promise is rejected
        // and does not hang.
        if (!done) webkit_script_message_reply_return_error_message(reply, "no answer");
        webkit_script_message_reply_unref(reply);
      }
      WebKitScriptMessageReply* reply;
      bool done = false;
    };
    auto p = std::make_shared<Pending>(reply);
    // std::function copies its closure, and the copies share one Pending, so an answer through any
    // of them settles the promise for all.
    return [p](std::expected<Json, std::string> answer) {
      // Only the first answer counts; later ones are ignored, as the promise is settled already.
      if (p->done) return;
      p->done = true;
      if (!answer) {
        webkit_script_message_reply_return_error_message(p->reply, answer.error().c_str());
        return;
      }
      // Invalid UTF-8 in the answer is replaced with a substitute character; the default handling
      // would throw out of the callback.
      const std::string text = answer->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
      JSCContext* context = jsc_context_new();
      JSCValue* v = jsc_value_new_from_json(context, text.c_str());
      webkit_script_message_reply_return_value(p->reply, v);
      g_object_unref(v);
      g_object_unref(context);
    };
  }

  void load_failed(GError* e) {
    // The load is over, so its limit goes first; otherwise the timer could fire into a load that
    // the failure callback starts.
    load_timer_.reset();
    LoadFailure f;
    // A stopped load and a navigation cut short by policy both count as cancelled, which lets the
    // listener tell them from real network failures.
    f.cancelled = g_error_matches(e, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                  g_error_matches(e, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    f.description = e ? e->message : "";
    if (load_failed_) load_failed_(f);
  }

  gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    // FALSE leaves the decision to WebKit's default handling; only navigations and new windows are
    // decided here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    // The cast holds because responses and new windows have returned above, which leaves only the
    // navigation type.
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* req = webkit_navigation_action_get_request(a);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    // Refusal is the default: with no filter set, or without an address, the navigation is
    // stopped. A filter must therefore be in place before the first load.
    if (!filter_ || !uri || !filter_(uri)) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }

  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<Handler*> handler_data_;
  std::unique_ptr<GTimer> load_timer_;
  std::function<void(const LoadFailure&)> load_failed_;
  std::function<void(const std::string&)> load_finished_;
  std::function<void()> terminated_;
  std::function<bool(const std::string&)> filter_;
};

// ---- pipes and processes ------------------------------------------------------

class PosixPipe : public CommandPipe {
 public:
  // Takes over both descriptors; -1 stands for an end that is closed.
  PosixPipe(int r, int w) : r_(r), w_(w) {}
  ~PosixPipe() override {
    if (r_ >= 0) ::close(r_);
    if (w_ >= 0) ::close(w_);
  }
  // Writes the bytes as given and adds no newline. A write may take only part: of 10 bytes, 4 may
  // go, and the next turn sends the other 6. An empty line succeeds without a write. Once the
  // reader is gone the write fails and gives false, given that SIGPIPE is ignored.
  bool write_line(std::string_view line) override {
    if (w_ < 0) return false;
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = ::write(w_, line.data() + at, line.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  int read_end() const override { return r_; }
  // The child has its copy; ours would keep the pipe open after it ends.
  void close_read_end() {
    if (r_ >= 0) ::close(r_);
    r_ = -1;
  }

 private:
  int r_, w_;
};

// Filled in before the fork, since the child needs the app's own pid to compare with its parent.
struct ChildSetup {
  pid_t parent;
  bool die_with_parent;
};

// Runs in the child between fork and exec: only async-signal-safe calls.
void child_setup(gpointer data) {
  auto* s = static_cast<ChildSetup*>(data);
  // The order matters. The death signal is asked for first and the parent checked after: if the
  // app died in between, the signal arrives, and if it died before, the parent pid no longer
  // matches.
  if (s->die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != s->parent) ::_exit(127);  // the app died before the setting took
  }
  // The app ignores SIGPIPE; the engine starts with the default.
  ::signal(SIGPIPE, SIG_DFL);
}

class GProcess : public ChildProcess {
 public:
  GProcess(GPid pid, int out, int err, ProcessEvents events) : pid_(pid), events_(std::move(events)) {
    // Must be set before watch(), which stores a weak copy of it in each source's key.
    alive_ = std::make_shared<GProcess*>(this);
    watch(out, true);
    watch(err, false);
    auto* weak = new std::weak_ptr<GProcess*>(alive_);
    child_watch_ = g_child_watch_add_full(G_PRIORITY_DEFAULT, pid_, +[](GPid pid, gint status, gpointer data) {
      // The watch has reaped the child by now, so running_ goes false below and terminate() no
      // longer signals a pid that another process could be given.
      g_spawn_close_pid(pid);
      auto s = static_cast<std::weak_ptr<GProcess*>*>(data)->lock();
      if (!s || !*s) return;
      (*s)->running_ = false;
      (*s)->child_watch_ = 0;
      // status is the raw wait status, not the exit code: on Linux an exit with 1 arrives as 256.
      // The pipes are watched separately, so output may still follow this call.
      if ((*s)->events_.on_exit) (*s)->events_.on_exit(status);
    }, weak, [](gpointer d) { delete static_cast<std::weak_ptr<GProcess*>*>(d); });
  }
  // The child is not signalled. The exit watch stays in place, so GLib still reaps the child
  // later, and the callback then finds the cell blank or gone and stops.
  ~GProcess() override {
    *alive_ = nullptr;
    stop_reading();
  }
  bool running() const override { return running_; }
  int pid() const override { return pid_; }
  void terminate() override {
    if (running_) ::kill(pid_, SIGTERM);
  }
  // Blocks the calling thread, for use when the main loop no longer serves the process. The exit
  // watch is removed, so on_exit does not run for a child that ends here. After false, the child
  // is still unreaped and the call can be repeated.
  bool wait_exit(std::chrono::milliseconds limit) override {
    if (!running_) return true;
    // GLib's watch would reap it too (and warn at finding it reaped); at the
    // app's end the wait is ours.
    if (child_watch_) g_source_remove(child_watch_);
    child_watch_ = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t w = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD: GLib reaped it just before its watch went.
      if (w == pid_ || (w < 0 && errno == ECHILD)) {
        running_ = false;
        return true;
      }
      if (w < 0 && errno != EINTR) return false;
      // Checked after waitpid, so a limit of 0 still looks once. With the 5 ms sleep, a limit of
      // 12 ms is given up at the check near 15 ms.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void stop_reading() override {
    for (auto& w : watches_) {
      // The source goes before its descriptor is closed, so the loop does not poll a number the
      // system may have given out again. Blanking both fields makes a second call harmless.
      if (w.source) g_source_remove(w.source);
      if (w.fd >= 0) ::close(w.fd);
      w.source = 0;
      w.fd = -1;
    }
  }

 private:
  struct Watch {
    GProcess* owner;
    int fd;
    bool is_stdout;
    // Zero when no source is left, which is how stop_reading() knows there is nothing to remove.
    guint source;
  };
  void watch(int fd, bool is_stdout) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    watches_.push_back({this, fd, is_stdout, 0});
    // The key carries an index, 0 for stdout and 1 for stderr, and not a pointer, because adding
    // the second watch may move the first in memory.
    const std::size_t index = watches_.size() - 1;
    auto* key = new std::pair<std::weak_ptr<GProcess*>, std::size_t>(alive_, index);
    watches_[index].source = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                                readable, key, [](gpointer d) {
                                                  delete static_cast<std::pair<std::weak_ptr<GProcess*>, std::size_t>*>(d);
                                                });
  }
  static gboolean readable(gint fd, GIOCondition, gpointer data) {
    auto* key = static_cast<std::pair<std::weak_ptr<GProcess*>, std::size_t>*>(data);
    auto s = key->first.lock();
    if (!s || !*s) return G_SOURCE_REMOVE;
    GProcess& p = **s;
    Watch& w = p.watches_[key->second];
    char buf[65536];
    // One read for each wake-up, so heavy output does not starve the rest of the loop; if more is
    // waiting, the source fires again at once. After a hang-up the remaining data is read first,
    // and then a read of 0 ends it.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (n <= 0) {  // end of file (or a failed pipe): stop watching
      ::close(w.fd);
      w.fd = -1;
      // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten here and
      // stop_reading() will not remove it again.
      w.source = 0;
      return G_SOURCE_REMOVE;
    }
    // The chunk points into this stack buffer, so the callback must copy what it wants to keep.
    // Chunks may end anywhere, even inside a line or a UTF-8 character.
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const auto& cb = w.is_stdout ? p.events_.on_stdout : p.events_.on_stderr;
    if (cb) cb(chunk);
    return G_SOURCE_CONTINUE;
  }

  GPid pid_;
  ProcessEvents events_;
  bool running_ = true;
  guint child_watch_ = 0;
  std::vector<Watch> watches_;
  std::shared_ptr<GProcess*> alive_;
};

// ---- the platform ---------------------------------------------------------------

class GtkPlatform : public Platform {
 public:
  // settings_ may log while it is being built, when the members declared after it do not exist
  // yet. That works because log() touches no member.
  explicit GtkPlatform(const std::filesystem::path& settings_path)
      : settings_(settings_path, [this](std::string_view l) { log(l); }) {
    session_ = soup_session_new();
    // Loopback only: no proxy may see the token.
    g_object_set(session_, "proxy-resolver", nullptr, nullptr);
  }
  ~GtkPlatform() override {
    *alive_ = nullptr;
    if (screen_) g_signal_handlers_disconnect_by_data(screen_, this);
    if (system_bus_) {
      if (sleep_watch_) g_dbus_connection_signal_unsubscribe(system_bus_, sleep_watch_);
      g_object_unref(system_bus_);
    }
    if (text_context_) g_object_unref(text_context_);
    g_object_unref(session_);
  }

  // Wall-clock time, microseconds cut down to milliseconds. It jumps when the system clock is set,
  // so it does not suit measuring spans.
  int64_t now_ms() const override { return g_get_real_time() / 1000; }
  std::unique_ptr<Timer> start_timer(std::chrono::milliseconds interval, bool repeating,
                                     std::function<void()> fire) override {
    return std::make_unique<GTimer>(interval, repeating, std::move(fire));
  }
  void post(std::function<void()> fn) override { post_idle(std::move(fn)); }
  void quit() override {
    // Set before the loop ends, so each run_modal() on the way out sees it and passes the quit on
    // to the loop around it.
    quitting_ = true;
    end_loop();
  }

  std::vector<uint8_t> random_bytes(std::size_t n) override {
    std::vector<uint8_t> out(n);
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
      // A signal may interrupt the call, and it may return fewer bytes than asked, so the loop
      // goes on from got.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // no randomness: the remaining bytes stay zero
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  std::string program_path() const override {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
  }
  std::vector<std::string> environment() const override {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
  }
  bool is_executable(const std::string& path) const override {
    struct stat st{};
    // The file type is checked because a directory can pass the X_OK test too.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  }

  std::vector<Screen> screens() const override {
    std::vector<Screen> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle g, w;
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &w);
      out.push_back({{double(g.x), double(g.y), double(g.width), double(g.height)},
                     {double(w.x), double(w.y), double(w.width), double(w.height)},
                     gdk_monitor_is_primary(m) != FALSE});
    }
    return out;
  }
  std::size_t active_screen() const override {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return 0;
    gint x = 0, y = 0;
    // The active screen is the one under the pointer. The result is an index in the order
    // screens() uses, and 0 stands in when nothing matches.
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(d)), nullptr, &x, &y);
    GdkMonitor* at = gdk_display_get_monitor_at_point(d, x, y);
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
      if (gdk_display_get_monitor(d, i) == at) return static_cast<std::size_t>(i);
    return 0;
  }
  double desktop_height() const override {
    double h = 0;
    // The largest max_y() among the screens, or 0 when there is none.
    for (const auto& s : screens()) h = std::max(h, s.frame.max_y());
    return h;
  }
  bool reduce_motion() const override {
    // Starts as TRUE, so if the setting cannot be read, motion is not reduced.
    gboolean animations = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &animations, nullptr);
    return !animations;
  }

  std::unique_ptr<Window> create_window(const WindowOptions& opts) override { return make_window(opts); }
  std::unique_ptr<WebView> create_web_view() override { return std::make_unique<GWebView>(software_web_views_); }
  // Asked of a GL context on a window that is never shown.
  std::string gl_renderer() override {
    GdkWindowAttr attr{};
    attr.window_type = GDK_WINDOW_TOPLEVEL;
    attr.wclass = GDK_INPUT_OUTPUT;
    attr.width = attr.height = 1;
    GdkWindow* w = gdk_window_new(nullptr, &attr, 0);
    if (!w) return {};
    std::string name;
    GError* error = nullptr;
    // The name stays empty when the context cannot be made or realized. One error variable serves
    // both steps, since the second runs only after the first succeeded.
    if (GdkGLContext* c = gdk_window_create_gl_context(w, &error)) {
      if (gdk_gl_context_realize(c, &error)) {
        gdk_gl_context_make_current(c);
        if (const auto* r = glGetString(GL_RENDERER)) name = reinterpret_cast<const char*>(r);
        // The context is released from this thread before its reference and its window go.
        gdk_gl_context_clear_current();
      }
      g_object_unref(c);
    }
    g_clear_error(&error);
    gdk_window_destroy(w);
    return name;
  }
  // Read when a view is created, so views that exist already keep their policy.
  void set_software_web_views(bool software) override { software_web_views_ = software; }

  std::expected<std::unique_ptr<CommandPipe>, std::string> create_pipe() override {
    int fds[2];
    // Close-on-exec keeps both ends out of spawned programs. The child still gets its read end,
    // because the copy placed on its stdin does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return std::make_unique<PosixPipe>(fds[0], fds[1]);
  }

  std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const ProcessOptions& opts, ProcessEvents events) override {
    // The arrays only borrow the strings in opts, which must live until the spawn returns. The
    // executable is also the child's argv[0]; PATH is not searched for it.
    std::vector<const char*> argv{opts.executable.c_str()};
    for (const auto& a : opts.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::vector<const char*> envp;
    for (const auto& e : opts.environment) envp.push_back(e.c_str());
    // This list is the child's whole environment: nothing is inherited, so callers pass along what
    // it needs.
    envp.push_back(nullptr);
    const int in_fd = opts.stdin_pipe ? opts.stdin_pipe->read_end() : -1;
    ChildSetup setup{::getpid(), opts.die_with_parent};
    GPid pid = 0;
    gint out = -1, err = -1;
    GError* error = nullptr;
    // Leaving the reaping to us makes the child a direct one. Otherwise GLib forks through a
    // helper process, the exit watch could not work, and the parent check in child_setup would
    // fail. Without a pipe, stdin reads from /dev/null.
    const GSpawnFlags flags = GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | (in_fd < 0 ? G_SPAWN_STDIN_FROM_DEV_NULL : 0));
    const gboolean ok = g_spawn_async_with_pipes_and_fds(nullptr, argv.data(), envp.data(), flags, child_setup, &setup,
                                                         in_fd, -1, -1, nullptr, nullptr, 0, &pid, nullptr, &out, &err,
                                                         &error);
    if (!ok) {
      std::string why = error ? error->message : "spawn failed";
      g_clear_error(&error);
      return std::unexpected(why);
    }
    // Only after a successful spawn. While our read end stays open, writing to a dead child would
    // fill the pipe without an error; a failed spawn leaves the pipe whole for another try.
    if (auto* p = dynamic_cast<PosixPipe*>(const_cast<CommandPipe*>(opts.stdin_pipe))) p->close_read_end();
    return std::make_unique<GProcess>(pid, out, err, std::move(events));
  }

  void http(const HttpRequest& request, std::function<void(std::expected<HttpResponse, std::string>)> done) override {
    SoupMessage* msg = soup_message_new(request.method.c_str(), request.url.c_str());
    if (!msg) {
      // Posted and not called directly, so done does not run before http() has returned, whatever
      // the outcome.
      post([done] { done(std::unexpected(std::string("invalid address"))); });
      return;
    }
    std::string content_type;
    SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
    for (const auto& [k, v] : request.headers) {
      // The content type is held back for the body call below, which sets the header itself;
      // adding it here as well would send it twice. A request without a body therefore goes out
      // without it.
      if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) content_type = v;
      else soup_message_headers_append(headers, k.c_str(), v.c_str());
    }
    if (request.body) {
      GBytes* b = g_bytes_new(request.body->data(), request.body->size());
      soup_message_set_request_body_from_bytes(msg, content_type.empty() ? nullptr : content_type.c_str(), b);
      g_bytes_unref(b);
    }
    // Lives from the send to its completion callback, which takes ownership back. The limit timer
    // belongs to the call it points to, so it cannot fire after the call is freed.
    struct Call {
      SoupMessage* msg;
      GCancellable* cancel;
      std::function<void(std::expected<HttpResponse, std::string>)> done;
      std::unique_ptr<GTimer> limit;
      bool timed_out = false;
    };
    auto* call = new Call{msg, g_cancellable_new(), std::move(done), nullptr};
    call->limit = std::make_unique<GTimer>(request.timeout, false, [call] {
      // Cancelling does not call done itself: the completion still arrives, with an error, and
      // this flag turns it into a timeout message.
      call->timed_out = true;
      g_cancellable_cancel(call->cancel);
    });
    soup_session_send_and_read_async(session_, msg, G_PRIORITY_DEFAULT, call->cancel,
                                     +[](GObject* src, GAsyncResult* res, gpointer data) {
                                       std::unique_ptr<Call> call(static_cast<Call*>(data));
                                       call->limit.reset();
                                       GError* error = nullptr;
                                       GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(src), res, &error);
                                       std::expected<HttpResponse, std::string> out;
                                       if (!body) {
                                         out = std::unexpected(call->timed_out ? std::string("the request timed out")
                                                                               : std::string(error ? error->message : "request failed"));
                                       } else {
                                         gsize n = 0;
                                         const auto* p = static_cast<const char*>(g_bytes_get_data(body, &n));
                                         // A completed exchange is a success here whatever its
                                         // status, so a 404 comes back as a HttpResponse and not
                                         // as an error.
                                         out = HttpResponse{static_cast<int>(soup_message_get_status(call->msg)),
                                                            std::string(p ? p : "", n)};
                                         g_bytes_unref(body);
                                       }
                                       g_clear_error(&error);
                                       g_object_unref(call->msg);
                                       g_object_unref(call->cancel);
                                       // Last, after the message and the cancellable are released:
                                       // the response owns a copy of the body, so nothing in it
                                       // depends on them.
                                       call->done(std::move(out));
                                     },
                                     call);
  }

  Settings& settings() override { return settings_; }
  void log(std::string_view line) override {
    std::string l(line);
    l.push_back('\n');
    // The line and its newline go out in one write, which keeps lines from different threads from
    // mixing.
    std::fwrite(l.data(), 1, l.size(), stderr);
    std::fflush(stderr);
  }

  Size measure_text(std::string_view text, const Font& font) override {
    // Made at the first measurement and reused; the destructor releases it.
    if (!text_context_) text_context_ = pango_font_map_create_context(pango_cairo_font_map_get_default());
    return quillmere_desktop::platform::measure_text(text_context_, ui_font_family(), text, font);
  }

  std::shared_ptr<Image> app_icon_for_scheme(const std::string& scheme) override {
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (!app) return nullptr;
    std::shared_ptr<Image> out;
    // The icon belongs to the app info, so app is released only after the lookup. Any step that
    // fails leaves out null, and callers must expect that.
    if (GIcon* icon = g_app_info_get_icon(app)) {
      GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), icon, 64,
                                                         GTK_ICON_LOOKUP_FORCE_SIZE);
      if (info) {
        if (GdkPixbuf* pb = gtk_icon_info_load_icon(info, nullptr)) {
          out = std::make_shared<CairoImage>(gdk_cairo_surface_create_from_pixbuf(pb, 1, nullptr));
          g_object_unref(pb);
        }
        g_object_unref(info);
      }
    }
    g_object_unref(app);
    return out;
  }

  std::shared_ptr<Image> load_image(const std::string& path) override {
    // Only a regular file of modest size is read.
    struct stat st{};
    // The limit is 8388608 bytes, and a file of exactly that size still passes.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 8 * 1024 * 1024) return nullptr;
    return load_png(path);
  }

  std::vector<std::string> list_directory(const std::string& path) override {
    std::vector<std::string> out;
    std::error_code ec;
    // Gives bare names, not paths, in no set order. An error ends the loop and returns the names
    // gathered so far, so a missing folder looks like an empty one.
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    return out;
  }

  std::string home_folder() const override {
    const char* h = g_get_home_dir();
    return h ? h : "";
  }

  Notifications& notifications() override {
    if (!notifications_) notifications_ = make_notifications();
    return *notifications_;
  }

  double seconds_since_input() override { return x11_idle_seconds(); }

  void on_screens_changed(std::function<void()> fn) override {
    screens_changed_ = std::move(fn);
    // The signals are connected once. A later call only replaces screens_changed_, which the
    // handler reads each time it runs.
    if (screen_) return;
    screen_ = gdk_screen_get_default();
    if (!screen_) return;
    for (const char* sig : {"monitors-changed", "size-changed"})
      g_signal_connect(screen_, sig, G_CALLBACK(+[](GdkScreen*, gpointer self) {
        auto* me = static_cast<GtkPlatform*>(self);
        if (me->screens_changed_) me->screens_changed_();
      }), this);
  }

  // logind announces sleep and wake with PrepareForSleep(true/false) on the
  // system bus; without that bus (a container, a test) nothing is announced.
  void on_sleep(std::function<void(bool)> fn) override {
    sleep_ = std::move(fn);
    // Asks for the bus only once, even if that fails; later calls just replace the function that
    // the signal handler reads.
    if (sleep_asked_) return;
    sleep_asked_ = true;
    auto* weak = new std::weak_ptr<GtkPlatform*>(alive_);
    g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, +[](GObject*, GAsyncResult* res, gpointer data) {
      std::unique_ptr<std::weak_ptr<GtkPlatform*>> weak(static_cast<std::weak_ptr<GtkPlatform*>*>(data));
      GError* error = nullptr;
      GDBusConnection* bus = g_bus_get_finish(res, &error);
      g_clear_error(&error);
      auto s = weak->lock();
      if (!bus) return;
      // The platform may be gone before the bus answers. Its members must not be touched then, and
      // the connection has no other owner here, so it is released.
      if (!s || !*s) {
        g_object_unref(bus);
        return;
      }
      GtkPlatform& me = **s;
      // Keeps the reference until the destructor, which unsubscribes first, since the subscription
      // holds a plain pointer to this object.
      me.system_bus_ = bus;
      me.sleep_watch_ = g_dbus_connection_signal_subscribe(
          bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
            auto* p = static_cast<GtkPlatform*>(self);
            // The type is checked before unpacking, because g_variant_get needs a value that fits
            // its format.
            if (!p->sleep_ || !g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
            gboolean going = FALSE;
            g_variant_get(params, "(b)", &going);
            p->sleep_(going != FALSE);
          },
          &me, nullptr);
    }, weak);
  }

  Tools& tools() override { return tools_; }
  void run_in_background(std::function<std::function<void()>()> work) override {
    // work runs on a thread of its own and must keep away from GTK; the function it returns runs
    // on the main loop and may use it. An empty one means there is nothing to follow. The thread
    // is detached, so nothing waits for it at exit.
    std::thread([work = std::move(work)] {
      auto then = work();
      if (then) post_idle(std::move(then));
    }).detach();
  }
  std::vector<RunningApp> running_apps() override { return x11_running_apps(); }
  void activate_app(uint64_t window) override { x11_activate(window); }
  std::optional<AppInfo> app_for_scheme(const std::string& scheme) override { return gio_app_for_scheme(scheme); }
  bool open_uri(const std::string& uri) override { return gio_open_uri(uri); }
  bool open_with(const AppInfo& app, const std::string& path) override { return gio_open_with(app, path); }
  bool path_exists(const std::string& path) override {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
  }

  bool set_clipboard_text(const std::string& text) override {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!c) return false;
    gtk_clipboard_set_text(c, text.data(), static_cast<gint>(text.size()));
    // Asks the clipboard manager to keep the text, so that it can outlive the app.
    gtk_clipboard_store(c);
    return true;
  }
  std::optional<std::string> clipboard_text() override {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!c) return std::nullopt;
    // Waits by running the main loop, so timers and other callbacks can run before this returns;
    // callers must not count on unchanged state across it.
    gchar* t = gtk_clipboard_wait_for_text(c);
    if (!t) return std::nullopt;
    std::string out(t);
    g_free(t);
    return out;
  }

  // Only a quit ends a modal's loop without an answer (end_modal gives one):
  // the quit ends every open modal, innermost first, and then goes on to
  // the loop around it, up to the main loop. Entered again instead, the
  // modal's loop would keep the main loop from ever returning.
  int run_modal(Window& window) override {
    GtkWindow* w = gtk_window_of(window);
    // Entries are reached through modal_.back() each time, since a modal opened inside this one
    // may make the vector move its elements. By the time control returns here, the inner one has
    // removed its own entry.
    modal_.push_back({&window, std::nullopt, false});
    if (!quitting_) {
      gtk_window_set_modal(w, TRUE);
      gtk_window_present(w);
      // The answer may already be given while the window is being presented. No loop runs yet at
      // that point, and entering one would leave nobody to end it.
      if (!modal_.back().code) {
        modal_.back().looping = true;
        gtk_main();
        modal_.back().looping = false;
        // The loop ended without an answer, which means a quit, so the flag is set even where
        // gtk_main_quit came from elsewhere.
        if (!modal_.back().code) quitting_ = true;
      }
    }
    // The owner's cancel answer, given as to a close by the window manager.
    if (!modal_.back().code) request_close(window);
    // The close request above may have given an answer through end_modal(), so the entry is still
    // on the stack until now. -1 stands for no answer at all.
    const int code = modal_.back().code.value_or(-1);
    modal_.pop_back();
    gtk_window_set_modal(w, FALSE);
    // With modal B open over modal A, a quit ends B's loop; this line then ends A's loop, and A's
    // own pass through here ends the main loop.
    if (quitting_) end_loop();
    return code;
  }
  void end_modal(int code) override {
    // The first answer stands; later ones, and calls with no modal open, do nothing.
    if (modal_.empty() || modal_.back().code) return;
    modal_.back().code = code;
    // Quitting while this modal has no loop of its own would end the loop around it.
    if (modal_.back().looping) gtk_main_quit();
  }
  Window* modal_window() const override { return modal_.empty() ? nullptr : modal_.back().window; }

  std::unique_ptr<StatusItem> create_status_item(const std::string& id, const std::string& icon_svg,
                                                 const std::string& tooltip) override {
    return make_status_item(id, icon_svg, tooltip);
  }
  void show_about(const std::string& name, const std::string& comments) override {
    gtk_show_about_dialog(nullptr, "program-name", name.c_str(), "comments", comments.c_str(), nullptr);
  }

  std::string config_folder() const override { return g_get_user_config_dir(); }
  std::optional<std::string> read_text_file(const std::string& path) override {
    struct stat st{};
    // Up to 1048576 bytes are read; a larger file gives the same empty result as a missing one.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::expected<void, std::string> write_text_file(const std::string& path, const std::string& text) override {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    // Written beside and renamed, so a reader never sees half a file.
    const std::string tmp = path + ".tmp";
    {
      // The block closes the stream, which flushes it, before the rename puts the file in place.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) return std::unexpected(std::string(std::strerror(errno)));
    }
    // The temporary name is the path with ".tmp" added, so both lie in one folder, where rename
    // replaces the old file in a single step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }
  std::expected<void, std::string> remove_file(const std::string& path) override {
    // A file that is already missing counts as removed, so the call can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }

 private:
  // Ends the innermost running loop; asked before the main loop runs, it
  // ends the main loop as soon as that starts.
  static void end_loop() {
    if (gtk_main_level() > 0) gtk_main_quit();
    else post_idle([] { gtk_main_quit(); });
  }

  struct Modal {
    Window* window;
    // Empty until answered; run_modal() takes a loop that ends with this still empty for a quit.
    std::optional<int> code;
    bool looping;  // its nested loop runs
  };
  std::vector<Modal> modal_;
  bool quitting_ = false;
  bool software_web_views_ = false;
  PosixTools tools_;
  FileSettings settings_;
  SoupSession* session_ = nullptr;
  PangoContext* text_context_ = nullptr;
  std::unique_ptr<Notifications> notifications_;
  GdkScreen* screen_ = nullptr;
  std::function<void()> screens_changed_;
  std::function<void(bool)> sleep_;
  bool sleep_asked_ = false;
  GDBusConnection* system_bus_ = nullptr;
  guint sleep_watch_ = 0;
  // The cell that on_sleep() hands out weakly; the destructor blanks it, so a late bus answer
  // finds no platform.
  std::shared_ptr<GtkPlatform*> alive_ = std::make_shared<GtkPlatform*>(this);
};

}  // namespace

// The cast is unchecked, so the view must be one that create_web_view() made. The widget stays
// owned by the view.
GtkWidget* web_view_widget(WebView& view) { return static_cast<GWebView&>(view).widget(); }

const std::string& ui_font_family() {
  // Worked out at the first call and kept for the life of the process, so a later change of the
  // system font is not picked up. "Sans" is used when the setting gives no family.
  static const std::string family = [] {
    gchar* name = nullptr;
    if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-font-name", &name, nullptr);
    std::string f = "Sans";
    if (name) {
      PangoFontDescription* d = pango_font_description_from_string(name);
      // Only the family is kept: "Cantarell 11" gives "Cantarell". The string belongs to d, so it
      // is copied before d is freed.
      if (const char* fam = pango_font_description_get_family(d); fam && *fam) f = fam;
      pango_font_description_free(d);
      g_free(name);
    }
    return f;
  }();
  return family;
}

std::unique_ptr<Platform> make_platform(const std::filesystem::path& settings_path) {
  return std::make_unique<GtkPlatform>(settings_path);
}

}  // namespace quillmere_desktop::platform::gtk
