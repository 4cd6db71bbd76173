// The scratch folders in which the engine runs the agents' command-line
// tools for its own AI calls (one per call, under the temporary folder,
// named "<prefix>-<id>-XXXXXX"), and the test that tells them from the
// user's own folders: an agent run there is the engine's call, never a
// session of the user's. Any thread (reads the environment).
#pragma once

#include <array>
#include <string_view>

namespace core_model::scratch {

// One prefix per kind of call: Claude Code, Codex, Antigravity, Gemini CLI,
// and the provider check of the settings.
inline constexpr std::string_view CLAUDE = "zarov-ivedav";
inline constexpr std::string_view CODEX = "rirev-udure";
inline constexpr std::string_view ANTIGRAVITY = "derid-avi";
inline constexpr std::string_view GEMINI = "divor-adidod";
inline constexpr std::string_view PROVIDER_CHECK = "vaver-eduri";
inline constexpr std::array<std::string_view, 5> PREFIXES = {CLAUDE, CODEX, ANTIGRAVITY, GEMINI, PROVIDER_CHECK};

// True when `dir` (absolute) is one of those folders or lies inside one:
// its first component below the temporary folder (as given, or resolved
// through links) starts with a prefix and a dash.
bool is_engine_scratch(std::string_view dir);

}  // namespace core_model::scratch
