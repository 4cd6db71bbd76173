// What the GTK platform's files share: timers, frame animations, the web
// view's widget, windows and notifications. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::platform::gtk {

std::unique_ptr<Timer> make_timer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fire);

// Runs `fn` soon on the main loop.
void post_idle(std::function<void()> fn);

// A running animation: `step(progress)` on every frame for the motion, then
// `done`. Cancelling stops the steps; `done` then never runs.
class Animation {
 public:
  static std::shared_ptr<Animation> run(const Motion& motion, std::function<void(double)> step,
                                        std::function<void()> done);
  void cancel();
  // Cancels and hands back the end action that will not run now.
  std::function<void()> take_done();
  ~Animation();

  Motion motion;
  std::function<void(double)> step;
  std::function<void()> done;
  gint64 start_us = 0;
  guint source = 0;

 private:
  static gboolean tick(gpointer p);
};

// The widget of a web view made by this platform.
GtkWidget* web_view_widget(WebView& view);

std::unique_ptr<Window> make_window(const WindowOptions& opts);
std::unique_ptr<Notifications> make_notifications();

// Seconds since the last input on the X display (XScreenSaver); 0 when the
// display cannot tell.
double x11_idle_seconds();

// The family of the desktop's interface font.
const std::string& ui_font_family();

// The toplevel of a window made by this platform.
GtkWindow* gtk_window_of(Window& window);
// Asks the window's owner to close it, as the window manager's close does.
void request_close(Window& window);

// A GtkMenu (floating reference sunk, owned by the caller) of `items`;
// `accel` (may be null) takes the items' shortcuts.
GtkWidget* build_menu(const std::vector<MenuItem>& items, const MenuAction& act, GtkAccelGroup* accel);
// A menu bar of `menus` (each a titled item with a submenu).
GtkWidget* build_menu_bar(const std::vector<MenuItem>& menus, const MenuAction& act, GtkAccelGroup* accel);

std::unique_ptr<StatusItem> make_status_item(const std::string& id, const std::string& icon_svg,
                                             const std::string& tooltip);

// X11 and GIO: other applications' windows, activation, links.
std::vector<RunningApp> x11_running_apps();
void x11_activate(uint64_t window);
std::optional<AppInfo> gio_app_for_scheme(const std::string& scheme);
bool gio_open_uri(const std::string& uri);
bool gio_open_with(const AppInfo& app, const std::string& path);

}  // namespace quillmere_desktop::platform::gtk
