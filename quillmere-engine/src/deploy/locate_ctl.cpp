/*
 * Turns the engine's own path into a tool path by trying candidates in a fixed order and returning
 * the first usable one. A path judged transient tries the app bundle under the home folder, then
 * the one under /Applications, and still falls through to the file beside the engine; any other
 * path tries only that sibling. Failures of every kind end in the same 400 error.
 */
#include "deploy/locate_ctl.hpp"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "core_model/unicode.hpp"

namespace quillmere_engine::deploy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CTL_NAME = "quillmere-ctl";
constexpr std::string_view BUNDLE_CTL = "Quillmere.app/Contents/Resources/quillmere-ctl";

DeployError not_found() { return DeployError{400, std::string(CTL_NOT_FOUND)}; }

// The path's components without the empty one a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

// Whether `path` starts with `prefix`, comparing whole components.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  // Comparing components keeps "/Volumes2/x" from matching "/Volumes", which a plain string prefix
  // would accept. The test is purely lexical: links and ".." are not resolved.
  const auto a = components(path);
  const auto b = components(prefix);
  // An empty prefix would otherwise match every path.
  if (b.empty() || b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool is_transient(const fs::path& exe, const fs::path& home) {
  if (starts_with_components(exe, "/Volumes")) return true;
  if (!home.empty() && starts_with_components(exe, home / "Downloads")) return true;
  // Matches at any depth, by exact and case-sensitive name.
  for (const auto& part : exe)
    if (part == "dist" || part == "AppTranslocation") return true;
  return false;
}

// A regular file itself (a final link not followed) with an execute bit.
bool usable(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::expected<std::string, DeployError> as_text(const fs::path& p) {
  std::string text = p.string();
  // A usable candidate whose path is not valid UTF-8 ends the search here; later candidates are
  // not tried.
  if (!core_model::unicode::is_valid_utf8(text)) return std::unexpected(not_found());
  return text;
}

}  // namespace

std::expected<std::string, DeployError> locate_ctl_for_executable(const fs::path& exe, const fs::path& home) {
  if (exe.empty() || !exe.has_filename()) return std::unexpected(not_found());
  if (is_transient(exe, home)) {
    const fs::path user_bundle = home / "Applications" / BUNDLE_CTL;
    // With an empty home, user_bundle is a relative path, so the check keeps the lookup from
    // depending on the working directory.
    if (!home.empty() && usable(user_bundle)) return as_text(user_bundle);
    const fs::path system_bundle = fs::path("/Applications") / BUNDLE_CTL;
    if (usable(system_bundle)) return as_text(system_bundle);
  }
  const fs::path sibling = exe.parent_path() / CTL_NAME;
  if (usable(sibling)) return as_text(sibling);
  return std::unexpected(not_found());
}

std::expected<std::string, DeployError> locate_ctl_executable(const fs::path& home) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(not_found());
  return locate_ctl_for_executable(exe, home);
}

}  // namespace quillmere_engine::deploy
