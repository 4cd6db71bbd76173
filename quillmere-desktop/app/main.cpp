// quillmere-desktop: the Linux desktop app. Wires the GTK platform to the
// app's rules and runs the main loop. X11 only (XWayland on a Wayland
// desktop): GTK 3 cannot place windows under Wayland.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include <CLI/CLI.hpp>

#include "core_store/db/store.hpp"
#include "common/single_instance.hpp"
#include "gtk/gtk_platform.hpp"
#include "quillmere_desktop/core/desktop_app.hpp"
#include "quillmere_desktop/core/paths.hpp"

namespace {

using quillmere_desktop::core::AppOptions;
using quillmere_desktop::core::DesktopApp;

// A start that waits for an earlier app says so from then on.
constexpr std::chrono::seconds kWaitNoticeAfter{2};

// The signals that ask the app to quit.
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Set by the quit signals' handler, which also writes into `quit_pipe`: the
// main loop runs the quit from there, ahead of any wake.
std::atomic<bool> quit_asked{false};
int quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal_raised(int) {
  const int saved = errno;
  quit_asked.store(true);
  (void)!::write(quit_pipe[1], "q", 1);
  errno = saved;
}

// A second start on the same data folder asks for the window. Once this app
// was told to quit its wake stays unread: that start then waits for the
// lock and runs, where a wake taken here would end with no app at all.
gboolean on_second_start(gint fd, GIOCondition, gpointer data) {
  if (quit_asked.load()) return G_SOURCE_CONTINUE;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  static_cast<DesktopApp*>(data)->bring_forward();
  return G_SOURCE_CONTINUE;
}

// What a start that does not run (yet) says where the user looks: a start
// from a menu or a desktop file has no terminal to read. A notification, or
// a small dialog when no notification daemon answers; only with a display,
// standard error has it already.
class StartNotice {
 public:
  StartNotice(int& argc, char**& argv, bool trace) : argc_(argc), argv_(argv), trace_(trace) {}
  ~StartNotice() { withdraw(); }
  StartNotice(const StartNotice&) = delete;
  StartNotice& operator=(const StartNotice&) = delete;

  // The start waits for an earlier app to close: said once, kept up to date.
  void waiting() {
    if (!shown_ && has_display()) {
      shown_ = true;
      if (!notify(kWaitTitle, kWaitText)) {
        dialog_ = dialog(GTK_MESSAGE_INFO, kWaitTitle, kWaitText);
        if (dialog_) gtk_widget_show_all(dialog_);
      }
    }
    pump();
  }
  // The start does not run, for `text`; in place of the waiting notice.
  void refused(const std::string& text) {
    if (!has_display()) return;
    if (dialog_) {
      gtk_widget_destroy(dialog_);
      dialog_ = nullptr;
    } else if (notify(kRefusedTitle, text.c_str())) {
      // Left up as the app ends.
      g_object_unref(note_);
      note_ = nullptr;
      notify_uninit();
      return;
    }
    GtkWidget* d = dialog(GTK_MESSAGE_WARNING, kRefusedTitle, text.c_str());
    if (!d) return;
    // Our own label: the stock one follows the locale, English under C.
    gtk_dialog_add_button(GTK_DIALOG(d), "关闭", GTK_RESPONSE_CLOSE);
    if (trace_)
      std::fprintf(stderr, "Quillmere trace: refusal dialog button %s\n",
                   gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE))));
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
  }
  // The start runs, or woke the running app: the waiting notice goes.
  void withdraw() {
    if (note_) {
      notify_notification_close(note_, nullptr);
      g_object_unref(note_);
      note_ = nullptr;
      notify_uninit();
    }
    if (dialog_) {
      gtk_widget_destroy(dialog_);
      dialog_ = nullptr;
      pump();
    }
  }

 private:
  static constexpr const char* kRefusedTitle = "Quillmere 没有启动";
  static constexpr const char* kWaitTitle = "Quillmere 正在等待";
  static constexpr const char* kWaitText = "正在等之前的 Quillmere 关闭，它关闭后这个就会启动。";

  static bool has_display() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
  }
  // Shows (or replaces) the notification; false when no daemon took it.
  bool notify(const char* title, const char* text) {
    if (!note_) {
      if (!notify_init("Quillmere")) return false;
      note_ = notify_notification_new(title, text, "dialog-warning");
    } else {
      notify_notification_update(note_, title, text, "dialog-warning");
    }
    GError* error = nullptr;
    const bool shown = notify_notification_show(note_, &error);
    g_clear_error(&error);
    if (!shown) {
      g_object_unref(note_);
      note_ = nullptr;
      notify_uninit();
    }
    return shown;
  }
  GtkWidget* dialog(GtkMessageType type, const char* title, const char* text) {
    ::setenv("GDK_BACKEND", "x11", 1);
    if (!gtk_init_check(&argc_, &argv_)) return nullptr;
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", title);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", text);
    gtk_window_set_title(GTK_WINDOW(d), "Quillmere");
    if (trace_) std::fprintf(stderr, "Quillmere trace: start dialog %s\n", title);
    return d;
  }
  void pump() {
    if (!dialog_) return;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  int& argc_;
  char**& argv_;
  bool trace_;
  bool shown_ = false;
  NotifyNotification* note_ = nullptr;
  GtkWidget* dialog_ = nullptr;
};

// The quit signals' handler while a start claims its instance: the claim
// ends the start between its tries, once its waiting notice is down.
volatile sig_atomic_t quit_while_claiming = 0;
extern "C" void on_quit_while_claiming(int sig) { quit_while_claiming = sig; }

// Ends this start for the quit signal `sig` it was sent while it claimed,
// as that signal would have ended it, but with its waiting notice taken
// down first: left up, it would promise a start that never comes.
[[noreturn]] void end_for_quit_signal(int sig, StartNotice& notice) {
  notice.withdraw();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(128 + sig);
}

gboolean on_quit_signal(gpointer data) {
  auto* app = static_cast<DesktopApp*>(data);
  app->will_terminate();
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

gboolean on_quit_pipe(gint fd, GIOCondition, gpointer data) {
  char buf[16];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return on_quit_signal(data);
}

}  // namespace

int main(int argc, char** argv) {
  AppOptions options;
  std::string engine;
  CLI::App cli{"Quillmere desktop app: the engine's web UI in a window, the engine as its child", "quillmere-desktop"};
  cli.add_option("--engine", engine, "The quillmere-engine program to run (default: beside this program)");
  cli.add_flag("--trace", options.trace,
               "Print \"Quillmere trace: …\" lines on standard error (the page's first frame, every live change applied)");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (!engine.empty()) options.engine = engine;
  if (const char* t = std::getenv("QM_DESKTOP_TRACE"); t && std::string(t) == "1") options.trace = true;

  // Writes into a pipe whose reader ended fail with EPIPE instead of killing the app.
  ::signal(SIGPIPE, SIG_IGN);
  // One app per data folder: a second one would run a second engine on the
  // same database and, quitting, take the live hook's rendezvous with it.
  // A second start brings the first one's window forward instead.
  const auto data = core_store::default_data_dir();
  // When that cannot be made sure of, this start ends before any engine runs.
  using Claim = quillmere_desktop::platform::InstanceClaim;
  // A holder whose wake is there and unread may be quitting: this start
  // waits for its lock as long as its quit may take (the engine's stop and
  // the app's end), and says so once the wait is long enough to notice.
  StartNotice notice(argc, argv, options.trace);
  // A quit signal ignored by whoever started us stays ignored.
  struct sigaction before_claim[std::size(kQuitSignals)]{};
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
    ::sigaction(kQuitSignals[i], nullptr, &before_claim[i]);
    if (before_claim[i].sa_handler == SIG_IGN) continue;
    struct sigaction claiming{};
    claiming.sa_handler = on_quit_while_claiming;
    claiming.sa_flags = SA_RESTART;
    sigemptyset(&claiming.sa_mask);
    ::sigaction(kQuitSignals[i], &claiming, nullptr);
  }
  const auto claim = quillmere_desktop::platform::claim_instance(
      data / "desktop.lock", data / "desktop.wake", DesktopApp::kEngineStopWait + std::chrono::seconds(10),
      [&notice](std::chrono::milliseconds waited) {
        if (const int sig = quit_while_claiming) end_for_quit_signal(sig, notice);
        if (waited >= kWaitNoticeAfter) notice.waiting();
      });
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) ::sigaction(kQuitSignals[i], &before_claim[i], nullptr);
  if (const int sig = quit_while_claiming) end_for_quit_signal(sig, notice);
  std::string refusal;
  switch (claim.kind) {
    case Claim::Kind::woken:
      notice.withdraw();
      std::fputs("Quillmere desktop: already running for this data folder; its window is brought forward\n", stderr);
      return 0;
    case Claim::Kind::refused:
      refusal = "无法确认只有这一个 Quillmere 在用这个数据文件夹（" + claim.why + "），没有启动。";
      std::fprintf(stderr, "Quillmere：%s\n", refusal.c_str());
      notice.refused(refusal);
      return 1;
    case Claim::Kind::unwoken:
      refusal = "已有一个 Quillmere 在用这个数据文件夹，但唤不起它的窗口（" + claim.why + "），没有再启动一个。";
      std::fprintf(stderr, "Quillmere：%s\n", refusal.c_str());
      notice.refused(refusal);
      return 1;
    case Claim::Kind::first:
      notice.withdraw();
      if (!claim.why.empty()) std::fprintf(stderr, "Quillmere desktop: instance lock: %s\n", claim.why.c_str());
      break;
  }
  ::setenv("GDK_BACKEND", "x11", 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("Quillmere desktop: cannot open the X11 display (is DISPLAY set?)\n", stderr);
    return 1;
  }

  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  auto platform = quillmere_desktop::platform::gtk::make_platform(
      quillmere_desktop::core::settings_file(core_store::home_folder(), xdg));
  // Quitting, the app stops reading second starts first: one made while it
  // waits for its engine then waits for the lock instead of being told it
  // runs.
  int wake_fd = claim.wake_fd;
  guint wake_source = 0;
  options.on_quitting = [&wake_fd, &wake_source] {
    if (wake_source != 0) g_source_remove(wake_source);
    wake_source = 0;
    if (wake_fd >= 0) ::close(wake_fd);
    wake_fd = -1;
  };
  {
    DesktopApp app(*platform, options);
    // The quit signals are noted as they come, not when the loop gets to
    // them: a wake that comes after one is then left unread.
    if (::pipe2(quit_pipe, O_NONBLOCK | O_CLOEXEC) == 0) {
      g_unix_fd_add_full(G_PRIORITY_HIGH, quit_pipe[0], G_IO_IN, on_quit_pipe, &app, nullptr);
      struct sigaction quit{};
      quit.sa_handler = on_quit_signal_raised;
      quit.sa_flags = SA_RESTART;
      sigemptyset(&quit.sa_mask);
      for (const int sig : kQuitSignals) ::sigaction(sig, &quit, nullptr);
    } else {
      g_unix_signal_add(SIGTERM, on_quit_signal, &app);
      g_unix_signal_add(SIGINT, on_quit_signal, &app);
      g_unix_signal_add(SIGHUP, on_quit_signal, &app);
    }
    if (wake_fd >= 0) wake_source = g_unix_fd_add(wake_fd, G_IO_IN, on_second_start, &app);
    app.start();
    gtk_main();
    app.will_terminate();
  }
  return 0;
}
