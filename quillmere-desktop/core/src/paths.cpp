/*
 * Places the settings file under an absolute XDG config directory, or under .config in the home
 * directory if that value is null, empty or relative.
 */
#include "quillmere_desktop/core/paths.hpp"

namespace quillmere_desktop::core {

std::filesystem::path settings_file(const std::filesystem::path& home, const char* xdg_config_home) {
  std::filesystem::path base;
  if (xdg_config_home && std::filesystem::path(xdg_config_home).is_absolute()) base = xdg_config_home;
  else base = home / ".config";
  return base / "Quillmere" / "settings.json";
}

}  // namespace quillmere_desktop::core
