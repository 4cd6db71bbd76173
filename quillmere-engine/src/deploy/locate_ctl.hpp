// Which `quillmere-ctl` the hook entries name: the one beside the running
// engine, unless the engine runs from a place that does not last (a mounted
// disk image, Downloads, a "dist" build folder, a translocated copy), where
// an installed app's copy is preferred. Reads file metadata only; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core_model/platform_words.hpp"
#include "deploy/state.hpp"

namespace quillmere_engine::deploy {

// In this system's words: on macOS the Applications folder, elsewhere the
// engine's own folder, where the tool is looked for.
inline constexpr std::string_view CTL_NOT_FOUND = core_model::PLATFORM_WORDS.ctl_not_found;

// The tool's absolute path for the running engine and the user's `home`;
// 400 CTL_NOT_FOUND when the engine's own path is unknown or no candidate is
// a regular, executable, non-link file with a UTF-8 path.
std::expected<std::string, DeployError> locate_ctl_executable(const std::filesystem::path& home);

// The same choice for an engine at `exe`.
std::expected<std::string, DeployError> locate_ctl_for_executable(const std::filesystem::path& exe,
                                                                  const std::filesystem::path& home);

}  // namespace quillmere_engine::deploy
