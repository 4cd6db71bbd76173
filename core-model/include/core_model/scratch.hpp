// The scratch folders in which this system runs the agents' command-line
// tools for its own AI calls (one per call), and the test that tells them
// from the user's own folders: an agent run there is one of our calls, never
// a session of the user's.
//
// A folder is named "<prefix>-<id>-<tag>-XXXXXX": `tag` is a keyed hash of
// "<prefix>-<id>" under a secret key that only this user's programs hold
// (KEY_FILE in the data folder, created on first use, private to the user).
// So a folder made by any of the programs (the command-line tool, the engine,
// the desktop app's engine) is known for one wherever it was made, whatever
// temporary folder each program had, and also after it was removed; a folder
// the user named alike never is. A key file that cannot serve as it is (open
// to others, empty, not the key's text, a link, a FIFO, another user's) is
// mended when a folder is named: made private when it is ours and sound,
// else replaced by a new key, with one line on standard error saying why.
// Without a key (none can be made or read) the name has no tag and only the
// older rule knows it: the first component below this process's temporary
// folder is "<prefix>-<id>-XXXXXX" (an identifier in our identifiers'
// characters and the mkdtemp suffix), and still no key can be had.
//
// Any thread (reads the environment and the key file).
#pragma once

#include <array>
#include <string>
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

// The key's file in the data folder: 64 lowercase hex digits and a line end,
// a regular file of this user that no one else may read.
inline constexpr std::string_view KEY_FILE = "scratch.key";
// Hex digits of the tag in a folder's name.
inline constexpr std::size_t TAG_DIGITS = 16;

// The name of a new scratch folder of kind `prefix` with identifier `id`,
// before the mkdtemp suffix: "<prefix>-<id>-<tag>", the key made first when
// there is none yet; "<prefix>-<id>" when no key can be had.
std::string folder_name(std::string_view prefix, std::string_view id);

// True when `dir` (absolute) is one of those folders or lies inside one: one
// of its components is a tagged name whose tag the key confirms, or, when no
// key can be had, its first component below the temporary folder (as given,
// or resolved through links) is an untagged name of ours.
bool is_engine_scratch(std::string_view dir);

}  // namespace core_model::scratch
