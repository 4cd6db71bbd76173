// The real Platform: GTK 3 windows on X11, WebKitGTK 4.1 web views, GLib
// timers and child processes, libsoup for the engine's loopback HTTP, a
// private JSON settings file. Main thread only; needs gtk_init first.
#pragma once

#include <filesystem>
#include <memory>

#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::platform::gtk {

// Creates the platform; `settings_path` is the app's settings file.
std::unique_ptr<Platform> make_platform(const std::filesystem::path& settings_path);

}  // namespace quillmere_desktop::platform::gtk
