// quillmere-desktop: the Linux desktop app. Wires the GTK platform to the
// app's rules and runs the main loop. X11 only (XWayland on a Wayland
// desktop): GTK 3 cannot place windows under Wayland.
#include <signal.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// A second start on the same data folder asks for the window.
gboolean on_second_start(gint fd, GIOCondition, gpointer data) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  static_cast<DesktopApp*>(data)->bring_forward();
  return G_SOURCE_CONTINUE;
}

// A start from a menu or a desktop file has no terminal to read: a refusal
// shows as a notification too, or as a small dialog when no notification
// daemon answers. Only with a display; standard error has it already.
void show_refusal(int& argc, char**& argv, const std::string& text) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return;
  static constexpr const char* kTitle = "Quillmere 没有启动";
  if (notify_init("Quillmere")) {
    NotifyNotification* n = notify_notification_new(kTitle, text.c_str(), "dialog-warning");
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_clear_error(&error);
    g_object_unref(n);
    notify_uninit();
    if (shown) return;
  }
  ::setenv("GDK_BACKEND", "x11", 1);
  if (!gtk_init_check(&argc, &argv)) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "%s", kTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quillmere");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

gboolean on_quit_signal(gpointer data) {
  auto* app = static_cast<DesktopApp*>(data);
  app->will_terminate();
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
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
  // A holder that reads no wake may be quitting: this start waits for its
  // lock as long as its quit may take (the engine's stop and the app's end).
  const auto claim = quillmere_desktop::platform::claim_instance(data / "desktop.lock", data / "desktop.wake",
                                                                 DesktopApp::kEngineStopWait + std::chrono::seconds(10));
  std::string refusal;
  switch (claim.kind) {
    case Claim::Kind::woken:
      std::fputs("Quillmere desktop: already running for this data folder; its window is brought forward\n", stderr);
      return 0;
    case Claim::Kind::refused:
      refusal = "无法确认只有这一个 Quillmere 在用这个数据文件夹（" + claim.why + "），没有启动。";
      std::fprintf(stderr, "Quillmere：%s\n", refusal.c_str());
      show_refusal(argc, argv, refusal);
      return 1;
    case Claim::Kind::unwoken:
      refusal = "已有一个 Quillmere 在用这个数据文件夹，但唤不起它的窗口（" + claim.why + "），没有再启动一个。";
      std::fprintf(stderr, "Quillmere：%s\n", refusal.c_str());
      show_refusal(argc, argv, refusal);
      return 1;
    case Claim::Kind::first:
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
    g_unix_signal_add(SIGTERM, on_quit_signal, &app);
    g_unix_signal_add(SIGINT, on_quit_signal, &app);
    g_unix_signal_add(SIGHUP, on_quit_signal, &app);
    if (wake_fd >= 0) wake_source = g_unix_fd_add(wake_fd, G_IO_IN, on_second_start, &app);
    app.start();
    gtk_main();
    app.will_terminate();
  }
  return 0;
}
