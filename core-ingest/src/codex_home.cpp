/*
 * Finds the folders that hold Codex data for one home folder. The primary home comes from the
 * environment or the default and is listed first, whether or not it exists. The home folder, and
 * the primary's parent when that is another folder, are then scanned for codex-named folders,
 * going one level deeper into those that are not homes themselves. Both scans share one set of
 * resolved paths, so a folder reached by two routes is listed once.
 */
#include "core_ingest/codex_home.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unordered_set>

#include "core_model/home.hpp"
#include "core_model/unicode.hpp"

namespace core_ingest::codex_home {
namespace fs = std::filesystem;

namespace {

std::string key_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  // A path that cannot be resolved, such as a primary home that does not exist, is its own key.
  return ec ? p.native() : c.native();
}

bool same_path(const fs::path& a, const fs::path& b) {
  // Component-wise comparison: trailing or doubled separators do not matter.
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    // Both paths must run out together: /a/b against /a stops here with "b" left over and gives
    // false.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void push_unique_home(std::unordered_set<std::string>& keys, std::vector<fs::path>& list,
                      const fs::path& p) {
  // Only the key is resolved; the list keeps the first spelling found.
  if (keys.insert(key_of(p)).second) list.push_back(p);
}

std::vector<fs::path> dir_entry_paths(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  while (it != end) {
    out.push_back(it->path());
    it.increment(ec);
    // A listing that fails midway still yields the entries read so far.
    if (ec) break;
  }
  // Ascending path order: component by component, bytes within a component.
  std::sort(out.begin(), out.end());
  return out;
}

bool codex_like_name(const fs::path& p) {
  const std::string name = p.filename().native();
  if (!core_model::unicode::is_valid_utf8(name)) return false;
  // Leading dots and ASCII case do not count: ".codex-work" and "Codex2" both match, "my-codex"
  // does not.
  std::size_t i = 0;
  while (i < name.size() && name[i] == '.') ++i;
  std::string n = name.substr(i);
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !n.empty() && n.starts_with("codex");
}

}  // namespace

fs::path codex_home_dir(const fs::path& home) {
  const auto own_home = core_model::home::home_folder();
  // CODEX_HOME applies only to the process's own home folder; any other `home` gets its default.
  if (!own_home || !same_path(*own_home, home)) return home / ".codex";
  const char* ch = std::getenv("CODEX_HOME");
  if (ch != nullptr && *ch != '\0') {
    // "/x/.codex/" names /x/.codex: without the trailing separators its
    // parent is /x, where the sibling homes are looked for.
    std::string text(ch);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    fs::path p(std::move(text));
    // A relative value is ignored and falls through to the default.
    if (p.is_absolute()) return p;
  }
  return home / ".codex";
}

bool looks_like_codex_home(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_regular_file(dir / "auth.json", ec)) return true;
  return is_dir(dir / "sessions") || is_dir(dir / "archived_sessions");
}

std::vector<fs::path> codex_homes(const fs::path& home) {
  std::unordered_set<std::string> keys;
  std::vector<fs::path> list;
  const fs::path primary = codex_home_dir(home);
  push_unique_home(keys, list, primary);

  std::vector<fs::path> search{home};
  // The parent folder, when the primary home lies outside the home folder.
  fs::path parent = primary.parent_path();
  // With the default primary the parent is `home` itself and adds nothing; a primary of /x/.codex
  // adds /x.
  if (!parent.empty() && parent != primary && key_of(parent) != key_of(home)) search.push_back(parent);

  for (const auto& folder : search) {
    for (const auto& p : dir_entry_paths(folder)) {
      if (!is_dir(p) || !codex_like_name(p)) continue;
      if (looks_like_codex_home(p)) {
        push_unique_home(keys, list, p);
        continue;
      }
      for (const auto& c : dir_entry_paths(p)) {
        if (is_dir(c) && looks_like_codex_home(c)) push_unique_home(keys, list, c);
      }
    }
  }
  return list;
}

}  // namespace core_ingest::codex_home
