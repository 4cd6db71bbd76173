// Menus (menu bars, pop-ups, the status area's indicator), other
// applications' windows through EWMH, and links and folders through GIO.
#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <fstream>

#include "gtk_internal.hpp"

namespace quillmere_desktop::platform::gtk {

namespace {

// Turns MenuItem lists into GTK widgets and wraps Xlib and GIO calls so that callers see plain
// values. Menu bars, pop-ups and the indicator's menu share one recursive path, in which add_items
// calls make_item for an entry and make_item calls add_items for its submenu. A chosen item runs
// its MenuAction later from the main loop, not inside GTK's signal. The indicator keeps one menu
// widget and refills it, while the X11 and GIO functions keep no state between calls and report
// failure as an empty list, nullopt or false.
struct ItemAction {
  MenuAction act;
  std::string action;
};

// Declared ahead because make_item and add_items call each other, once per level of submenu.
void add_items(GtkMenuShell* shell, const std::vector<MenuItem>& items, const MenuAction& act, GtkAccelGroup* accel);

GtkWidget* make_item(const MenuItem& it, const MenuAction& act, GtkAccelGroup* accel) {
  if (it.separator) return gtk_separator_menu_item_new();
  GtkWidget* w = nullptr;
  // Tests whether `checked` holds a value, not whether it is true: an item holding false still
  // becomes a check item, shown unticked. A check item's icon is ignored.
  if (it.checked) {
    w = gtk_check_menu_item_new_with_label(it.title.c_str());
  } else if (!it.icon.empty()) {
    // The one menu item with an icon that the status area's exporter reads.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    w = gtk_image_menu_item_new_with_label(it.title.c_str());
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w), gtk_image_new_from_icon_name(it.icon.c_str(), GTK_ICON_SIZE_MENU));
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(w), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  } else {
    w = gtk_menu_item_new_with_label(it.title.c_str());
  }
  // Set before the handler below is connected, so giving the item its initial tick cannot run its
  // action.
  if (it.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), *it.checked);
  gtk_widget_set_sensitive(w, it.enabled);
  if (!it.submenu.empty()) {
    GtkWidget* sub = gtk_menu_new();
    add_items(GTK_MENU_SHELL(sub), it.submenu, act, accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
  }
  // A null `accel` skips shortcuts altogether. Text that does not parse leaves `key` at 0 and the
  // item simply has no shortcut; "<Control>q" gives the key q with the Control modifier.
  if (accel && !it.shortcut.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(it.shortcut.c_str(), &key, &mods);
    if (key) gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  // Items without an action name, such as ones that only open a submenu, get no handler.
  if (!it.action.empty() && act) {
    // The signal connection owns the ItemAction: the destroy callback deletes it when the handler
    // goes away with its widget.
    g_signal_connect_data(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                            auto* a = static_cast<ItemAction*>(d);
                            // The menu may be replaced by what the action does.
                            auto copy = *a;
                            // The lambda holds its own copy, so it can still run after the widget
                            // and its ItemAction are destroyed.
                            post_idle([copy] { copy.act(copy.action); });
                          }),
                          new ItemAction{act, it.action},
                          +[](gpointer d, GClosure*) { delete static_cast<ItemAction*>(d); }, GConnectFlags(0));
  }
  return w;
}

void add_items(GtkMenuShell* shell, const std::vector<MenuItem>& items, const MenuAction& act, GtkAccelGroup* accel) {
  for (const auto& it : items) gtk_menu_shell_append(shell, make_item(it, act, accel));
}

}  // namespace

// Declared here because IndicatorItem::set_menu calls it ahead of its definition.
void fill_menu(GtkWidget* menu, const std::vector<MenuItem>& items, const MenuAction& act, GtkAccelGroup* accel);

namespace {

class IndicatorItem : public StatusItem {
 public:
  IndicatorItem(const std::string& id, const std::string& icon_svg, const std::string& tooltip) {
    // The icon as a file named by its full path. (An icon theme path of
    // our own makes the library's fallback icon, used where no status
    // area host runs, read past the theme's search path.)
    const char* runtime = g_get_user_runtime_dir();
    // The process id keeps the icon folders of two running instances apart.
    dir_ = std::filesystem::path(runtime ? runtime : g_get_tmp_dir()) / ("quillmere-icons-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    const std::filesystem::path icon = dir_ / (id + ".svg");
    // The temporary stream closes at the end of this statement, so the icon is fully written
    // before the indicator is given its path.
    std::ofstream(icon, std::ios::binary | std::ios::trunc) << icon_svg;
    indicator_ = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  // `menu_` is still null if set_menu was never called. Otherwise this gives back the reference
  // that build_menu took.
  ~IndicatorItem() override {
    g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
    g_object_unref(accel_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // One menu for the indicator's whole life, its items replaced in place:
  // the indicator's exporter keeps working on the menu it was given.
  void set_menu(const std::vector<MenuItem>& menu, MenuAction act) override {
    // An equal list leaves the existing widgets and their handlers as they are.
    if (menu_ && menu == last_) return;
    last_ = menu;
    if (!menu_) {
      menu_ = build_menu(menu, act, accel_);
      gtk_widget_show_all(menu_);
      app_indicator_set_menu(indicator_, GTK_MENU(menu_));
      return;
    }
    // GTK returns a fresh list here, so destroying the children, which takes them out of the menu,
    // does not disturb the walk. Freeing the list afterwards releases only its nodes.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    fill_menu(menu_, menu, act, accel_);
    // The new items start hidden and need showing again after each refill.
    gtk_widget_show_all(menu_);
  }

 private:
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  // Carries the items' shortcuts for the exporter to read; attached to no
  // window, so it binds no key.
  GtkAccelGroup* accel_ = gtk_accel_group_new();
  std::vector<MenuItem> last_;
  std::filesystem::path dir_;
};

// Null when GDK runs on another backend such as Wayland; the callers then return an empty list or
// do nothing.
Display* xdisplay() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(d);
}

}  // namespace

void fill_menu(GtkWidget* menu, const std::vector<MenuItem>& items, const MenuAction& act, GtkAccelGroup* accel) {
  add_items(GTK_MENU_SHELL(menu), items, act, accel);
}

GtkWidget* build_menu(const std::vector<MenuItem>& items, const MenuAction& act, GtkAccelGroup* accel) {
  GtkWidget* m = gtk_menu_new();
  // Without sinking the floating reference, the first container or owner to take the menu would
  // claim it, and the caller would hold none.
  g_object_ref_sink(m);
  if (accel) gtk_menu_set_accel_group(GTK_MENU(m), accel);
  add_items(GTK_MENU_SHELL(m), items, act, accel);
  return m;
}

// Unlike build_menu, this returns a floating reference, which the container the bar is added to
// takes over.
GtkWidget* build_menu_bar(const std::vector<MenuItem>& menus, const MenuAction& act, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  add_items(GTK_MENU_SHELL(bar), menus, act, accel);
  return bar;
}

std::unique_ptr<StatusItem> make_status_item(const std::string& id, const std::string& icon_svg,
                                             const std::string& tooltip) {
  return std::make_unique<IndicatorItem>(id, icon_svg, tooltip);
}

std::vector<RunningApp> x11_running_apps() {
  std::vector<RunningApp> out;
  Display* d = xdisplay();
  if (!d) return out;
  const ::Window root = DefaultRootWindow(d);
  const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, root, list, 0, 1 << 16, False, XA_WINDOW, &type, &format, &count, &after, &data) != Success ||
      !data)
    return out;
  // Xlib hands back format 32 data as an array of C longs, 8 bytes each on 64-bit Linux, so
  // reading it as uint32_t would split every window id in two.
  const auto* windows = reinterpret_cast<const unsigned long*>(data);
  const unsigned long self = static_cast<unsigned long>(::getpid());
  for (unsigned long i = 0; i < count; ++i) {
    const ::Window w = windows[i];
    // Not the app's own windows.
    unsigned char* pid = nullptr;
    unsigned long n = 0;
    // A window that sets no process id yields null data and stays a candidate. `n` is separate
    // from `count`, which still bounds the loop.
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &pid) == Success && pid) {
      const bool own = n == 1 && *reinterpret_cast<const unsigned long*>(pid) == self;
      XFree(pid);
      if (own) continue;
    }
    XClassHint hint{};
    // Windows without a class hint are left out of the result.
    if (!XGetClassHint(d, w, &hint)) continue;
    out.push_back({static_cast<uint64_t>(w), hint.res_class ? hint.res_class : "", hint.res_name ? hint.res_name : ""});
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  XFree(data);
  return out;
}

void x11_activate(uint64_t window) {
  Display* d = xdisplay();
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<::Window>(window);
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager: the user asked for it
  e.xclient.data.l[1] = static_cast<long>(gdk_x11_get_server_time(gdk_get_default_root_window()));
  // Sent to the root window with these masks so that the window manager, which listens there,
  // receives the request.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XMapRaised(d, static_cast<::Window>(window));
  // Nothing here waits for a reply, so the requests could otherwise sit in Xlib's output buffer.
  XFlush(d);
}

std::optional<AppInfo> gio_app_for_scheme(const std::string& scheme) {
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (!app) return std::nullopt;
  AppInfo out;
  if (const char* id = g_app_info_get_id(app)) out.id = id;
  // Keeps only the file name: "/usr/bin/firefox" becomes "firefox".
  if (const char* exe = g_app_info_get_executable(app)) out.executable = std::filesystem::path(exe).filename().string();
  if (G_IS_DESKTOP_APP_INFO(app))
    if (const char* c = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(app))) out.wm_class = c;
  g_object_unref(app);
  return out;
}

bool gio_open_uri(const std::string& uri) {
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  g_clear_error(&error);
  return ok != FALSE;
}

bool gio_open_with(const AppInfo& app, const std::string& path) {
  // `app.id` must be a desktop file id, as gio_app_for_scheme fills in; one that no longer
  // resolves gives null and the call returns false.
  GDesktopAppInfo* info = g_desktop_app_info_new(app.id.c_str());
  if (!info) return false;
  GFile* file = g_file_new_for_path(path.c_str());
  GList* files = g_list_append(nullptr, file);
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch(G_APP_INFO(info), files, nullptr, &error);
  g_clear_error(&error);
  // Frees only the list node; the GFile it points to has its own reference, dropped on the next
  // line.
  g_list_free(files);
  g_object_unref(file);
  g_object_unref(info);
  return ok != FALSE;
}

}  // namespace quillmere_desktop::platform::gtk
