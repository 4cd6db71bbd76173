// The user's home folder, found by one rule for every part of the system
// (database location, log discovery, the agents' config files, deploy, the
// live monitor, display paths). Any thread (reads the environment and the
// password database only).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace core_model::home {

// The error text when no home folder can be found.
inline constexpr std::string_view NO_HOME = "无法解析本机 HOME 目录";

// `HOME` when it is set, valid UTF-8 and not blank; else the account's home
// from the password database. Never a shared temporary folder (another
// account could plant or read files there) and never the folder the process
// started in; with neither known it fails with NO_HOME.
std::expected<std::filesystem::path, std::string> home_folder();

// The database file's name in the data folder.
inline constexpr std::string_view DB_FILE = "engine.sqlite3";

// The data folder under `home`, where every program of the system keeps the
// database and its small files: on Linux (and other systems)
// `$XDG_DATA_HOME/Quillmere` when `XDG_DATA_HOME` is an absolute path, else
// ".local/share/Quillmere"; on macOS "Library/Application Support/Quillmere",
// or the legacy "Library/Application Support/Osprill v2" when only that one
// holds a database.
std::filesystem::path data_folder(const std::filesystem::path& home);

// The two platform rules, for tests and tools on either platform.
std::filesystem::path macos_data_folder(const std::filesystem::path& home);
std::filesystem::path xdg_data_folder(const std::filesystem::path& home, const char* xdg_data_home);

// Makes every missing folder of `dir`, each private to the user (0700);
// folders already there are left as they are. Fails with the system's error
// text and the folder ("Permission denied: /x/y"), or "not a directory: /x/y"
// when something else is in the way.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

}  // namespace core_model::home
