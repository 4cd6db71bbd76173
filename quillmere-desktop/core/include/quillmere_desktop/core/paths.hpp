// Where the desktop app keeps its own files. Pure; any thread.
#pragma once

#include <filesystem>

namespace quillmere_desktop::core {

// The settings file: "Quillmere/settings.json" under `$XDG_CONFIG_HOME`
// when that is an absolute path, else under `<home>/.config`.
std::filesystem::path settings_file(const std::filesystem::path& home, const char* xdg_config_home);

}  // namespace quillmere_desktop::core
