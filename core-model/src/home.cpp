/*
 * Finds the user's home folder, derives the application's data folder from it and creates folders
 * open to their owner only. A usable HOME wins over the password database. The platform, fixed at
 * compile time, decides whether the data folder depends on which database file exists or on an
 * environment variable.
 */
#include "core_model/home.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core_model/unicode.hpp"

namespace core_model::home {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCurrentDir = "Library/Application Support/Quillmere";
constexpr const char* kLegacyDir = "Library/Application Support/Osprill v2";
constexpr const char* kXdgDataHome = "XDG_DATA_HOME";
constexpr const char* kXdgDefault = ".local/share";
constexpr const char* kAppDir = "Quillmere";

// The account's home from the password database; empty when unknown.
std::string account_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out);
    // ERANGE means the entry did not fit. A 16384-byte buffer doubles up to 1 MiB; if that is
    // still too small, the account counts as unknown.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !out || !out->pw_dir) return {};
    return out->pw_dir;
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_folder() {
  const char* env = std::getenv("HOME");
  if (env && unicode::is_valid_utf8(env) && !unicode::trim(env).empty()) return std::filesystem::path(env);
  std::string account = account_home();
  if (account.empty()) return std::unexpected(std::string(NO_HOME));
  return std::filesystem::path(std::move(account));
}

fs::path macos_data_folder(const fs::path& home) {
  const fs::path current = home / kCurrentDir;
  std::error_code ec;
  // The database file decides, not the folder: the legacy folder is chosen only when it holds one
  // and the current folder does not. A failed check counts as absent.
  if (fs::exists(current / DB_FILE, ec)) return current;
  const fs::path legacy = home / kLegacyDir;
  if (fs::exists(legacy / DB_FILE, ec)) return legacy;
  return current;
}

fs::path xdg_data_folder(const fs::path& home, const char* xdg_data_home) {
  // A relative value is to be ignored, as the XDG rules say.
  if (xdg_data_home && *xdg_data_home == '/') return fs::path(xdg_data_home) / kAppDir;
  return home / kXdgDefault / kAppDir;
}

fs::path data_folder(const fs::path& home) {
#ifdef __APPLE__
  return macos_data_folder(home);
#else
  return xdg_data_folder(home, std::getenv(kXdgDataHome));
#endif
}

std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path acc;
  for (const auto& part : dir) {
    acc /= part;
    if (fs::is_directory(acc, ec)) continue;
    // EEXIST is accepted because another process may create the folder after the check above; the
    // check below still rejects a plain file of that name. Folders that already exist keep their
    // mode.
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(std::string(std::strerror(errno)) + ": " + acc.string());
    if (!fs::is_directory(acc, ec)) return std::unexpected("not a directory: " + acc.string());
  }
  return {};
}

}  // namespace core_model::home
