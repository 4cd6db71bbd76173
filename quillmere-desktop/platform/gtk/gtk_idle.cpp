// The user's idle time from the X server's screen-saver extension. Kept
// apart: Xlib's macros (Bool, Status, None, …) must not meet the rest.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>

#include "gtk_internal.hpp"

namespace quillmere_desktop::platform::gtk {

double x11_idle_seconds() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return 0;
  Display* x = gdk_x11_display_get_xdisplay(d);
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(x, &event_base, &error_base)) return 0;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return 0;
  double seconds = 0;
  if (XScreenSaverQueryInfo(x, DefaultRootWindow(x), info)) seconds = double(info->idle) / 1000.0;
  XFree(info);
  return seconds;
}

}  // namespace quillmere_desktop::platform::gtk
