// Source discovery over every agent's folders under the home folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core_ingest/codex_home.hpp"
#include "core_ingest/engine/discovery.hpp"
#include "engine/discovery_stats.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/store.hpp"

namespace core_ingest::engine {
namespace fs = std::filesystem;

IngestConfig IngestConfig::default_macos() {
  IngestConfig c;
  c.home = core_store::home_folder();
  return c;
}

namespace {

// Type of the link target (stat) or of the entry itself (lstat).
enum class Type { none, file, dir, other };

Type type_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return Type::file;
  if (S_ISDIR(mode)) return Type::dir;
  return Type::other;
}

Type type_of(const fs::path& p, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return Type::none;
  return type_from_mode(st.st_mode);
}

bool has_jsonl_extension(const fs::path& p) {
  // The walk builds its paths as folder / name, so the name is what follows the last slash.
  const std::string& whole = p.native();
  const std::size_t slash = whole.rfind('/');
  if (slash + 1 == whole.size()) return false;
  const std::string_view name = std::string_view(whole).substr(slash == std::string::npos ? 0 : slash + 1);
  if (!core_model::unicode::is_valid_utf8(name)) return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "jsonl") == 0;
}

// One walked entry. The entry's own type comes from the folder listing, so a
// walk costs one stat only for links (and for file systems that do not report
// types in their listings).
struct Entry {
  const fs::path& path;
  int depth;
  Type own;      // the entry itself, links not followed
  bool is_link;  // own is then Type::other
  // Canonical path of the entry, when it is known without resolving links.
  std::optional<fs::path> canonical;

  Type followed() const { return is_link ? type_of(path, true) : own; }
  // Canonical form used to tell copies reached through links apart.
  std::string canonical_key() const {
    if (canonical) return canonical->native();
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    return ec ? path.native() : c.native();
  }
};

struct WalkOptions {
  int min_depth = 0;
  int max_depth = 0;
  bool follow_links = false;  // below the root; the root itself is always followed
  // Refuses an entry (and, for a folder, its whole subtree) at a depth.
  std::function<bool(const fs::path&, int depth)> filter;
};

using Visit = std::function<void(const Entry&)>;

// Folders already walked, by device and inode, with the shallowest depth
// they were walked at. Links (to ".", to a parent, between homes) then cost
// one look each instead of a walk of the same tree again. A folder reached
// again higher up is walked again, since the depth limit cut it shorter the
// first time.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};
struct FolderIdHash {
  std::size_t operator()(const FolderId& f) const noexcept {
    return std::hash<uint64_t>()(static_cast<uint64_t>(f.ino) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(f.dev));
  }
};
struct WalkState {
  std::unordered_map<FolderId, int, FolderIdHash> walked;
  DiscoveryStats* stats = nullptr;
};

Type type_of_listed(int dir_fd, const dirent* de, bool& is_link) {
  is_link = false;
  switch (de->d_type) {
    case DT_REG: return Type::file;
    case DT_DIR: return Type::dir;
    case DT_LNK: is_link = true; return Type::other;
    case DT_UNKNOWN: break;
    default: return Type::other;
  }
  struct stat st {};
  if (::fstatat(dir_fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Type::none;
  if (S_ISLNK(st.st_mode)) {
    is_link = true;
    return Type::other;
  }
  return type_from_mode(st.st_mode);
}

void walk_dir(const fs::path& dir, const std::optional<fs::path>& canonical_dir, int depth,
              const WalkOptions& opt, const Visit& visit, WalkState& state) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // unreadable folder: skipped, the walk goes on elsewhere
  const int fd = ::dirfd(d);
  if (struct stat st {}; ::fstat(fd, &st) == 0) {
    auto [it, fresh] = state.walked.try_emplace(FolderId{st.st_dev, st.st_ino}, depth);
    if (!fresh && it->second <= depth) {
      ::closedir(d);
      return;
    }
    it->second = depth;
  }
  if (state.stats) ++state.stats->folders_walked;
  while (const dirent* de = ::readdir(d)) {
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    const fs::path p = dir / de->d_name;
    const int child_depth = depth + 1;
    if (opt.filter && !opt.filter(p, child_depth)) continue;
    bool is_link = false;
    const Type own = type_of_listed(fd, de, is_link);
    Entry e{p, child_depth, own, is_link, std::nullopt};
    if (canonical_dir && !is_link) e.canonical = *canonical_dir / de->d_name;
    if (child_depth >= opt.min_depth) visit(e);
    if (child_depth >= opt.max_depth) continue;
    if (own == Type::dir) {
      walk_dir(p, e.canonical, child_depth, opt, visit, state);
    } else if (is_link && opt.follow_links && type_of(p, true) == Type::dir) {
      std::error_code ec;
      fs::path c = fs::canonical(p, ec);
      walk_dir(p, ec ? std::nullopt : std::optional<fs::path>(c), child_depth, opt, visit, state);
    }
  }
  ::closedir(d);
}

// `canonical_root` asks for canonical keys (resolved once for the root).
void walk(const fs::path& root, const WalkOptions& opt, const Visit& visit, WalkState& state,
          bool canonical_root = false) {
  std::optional<fs::path> canon;
  if (canonical_root) {
    std::error_code ec;
    fs::path c = fs::canonical(root, ec);
    if (!ec) canon = std::move(c);
  }
  if (opt.min_depth == 0) {
    const Type own = type_of(root, false);
    const bool is_link = own == Type::other && type_of(root, true) != Type::other;
    visit(Entry{root, 0, is_link ? Type::other : own, is_link, canon});
  }
  if (opt.max_depth > 0) walk_dir(root, canon, 0, opt, visit, state);
}

void discover_claude(const IngestConfig& cfg, std::vector<DiscoveredSource>& out, DiscoveryStats* stats) {
  WalkState state{{}, stats};
  const fs::path root = cfg.home / ".claude" / "projects";
  if (type_of(root, true) != Type::dir) return;
  walk(root, {0, 4, false, {}}, [&](const Entry& e) {
    const fs::path& p = e.path;
    if (e.followed() != Type::file || !has_jsonl_extension(p)) return;
    // Repairing bad bytes never makes or breaks an ASCII match, so the raw path is searched.
    if (!cfg.include_subagents && p.native().find("/subagents/") != std::string::npos) return;
    out.push_back({SourceKind::ClaudeCode, p});
  }, state);
}

void discover_codex(const IngestConfig& cfg, std::vector<DiscoveredSource>& out, DiscoveryStats* stats) {
  WalkState state{{}, stats};
  std::unordered_set<std::string> seen;
  for (const auto& home : codex_home::codex_homes(cfg.home)) {
    for (const char* sub : {"sessions", "archived_sessions"}) {
      const fs::path root = home / sub;
      if (type_of(root, true) != Type::dir) continue;
      walk(root, {0, 6, true, {}}, [&](const Entry& e) {
        if (e.followed() != Type::file || !has_jsonl_extension(e.path)) return;
        if (!seen.insert(e.canonical_key()).second) return;
        out.push_back({SourceKind::Codex, e.path});
      }, state, /*canonical_root=*/true);
    }
  }
}

void discover_antigravity(const IngestConfig& cfg, std::vector<DiscoveredSource>& out, DiscoveryStats* stats) {
  WalkState state{{}, stats};
  for (const char* base : {".gemini/antigravity/brain", ".gemini/antigravity-cli/brain"}) {
    const fs::path root = cfg.home / base;
    if (type_of(root, true) != Type::dir) continue;
    walk(root, {1, 1, false, {}}, [&](const Entry& entry) {
      const fs::path logs = entry.path / ".system_generated" / "logs";
      for (const char* name : {"transcript.jsonl", "transcript_full.jsonl"}) {
        if (type_of(logs / name, true) == Type::file) {
          out.push_back({SourceKind::Antigravity, logs / name});
          return;
        }
      }
    }, state);
  }
}

void discover_grok(const IngestConfig& cfg, std::vector<DiscoveredSource>& out, DiscoveryStats* stats) {
  WalkState state{{}, stats};
  const fs::path root = cfg.home / ".grok" / "sessions";
  if (type_of(root, true) != Type::dir) return;
  walk(root, {2, 2, false, {}}, [&](const Entry& e) {
    const fs::path& p = e.path;
    if (e.followed() == Type::dir && type_of(p / "chat_history.jsonl", true) == Type::file)
      out.push_back({SourceKind::GrokSessionDir, p});
  }, state);
}

void discover_strict(const IngestConfig& cfg, const char* base, SourceKind kind, int max_depth,
                     int min_depth, bool cursor_filter, std::vector<DiscoveredSource>& out,
                     DiscoveryStats* stats) {
  WalkState state{{}, stats};
  const fs::path root = cfg.home / base;
  // A root that is itself a link, or missing, skips the agent.
  if (type_of(root, false) != Type::dir) return;
  WalkOptions opt{min_depth, max_depth, false, {}};
  if (cursor_filter) {
    opt.filter = [](const fs::path& p, int depth) {
      const std::string name = p.filename().native();
      return depth == 2 ? name == "agent-transcripts" : name != "subagents";
    };
  }
  walk(root, opt, [&](const Entry& e) {
    if (e.own == Type::file && has_jsonl_extension(e.path)) out.push_back({kind, e.path});
  }, state);
}

}  // namespace

std::vector<DiscoveredSource> discover_sources(const IngestConfig& config, DiscoveryStats* stats) {
  std::vector<DiscoveredSource> out;
  // No known home: nothing to look at (never folders relative to the start folder).
  if (config.home.empty()) return out;
  // Each agent's folders are walked on a thread of their own (independent
  // trees, mostly waiting on the file system); the lists are joined in the
  // fixed agent order.
  using Walk = void (*)(const IngestConfig&, std::vector<DiscoveredSource>&, DiscoveryStats*);
  static constexpr Walk kWalks[] = {
      discover_claude,
      discover_codex,
      discover_antigravity,
      discover_grok,
      [](const IngestConfig& c, std::vector<DiscoveredSource>& o, DiscoveryStats* st) {
        discover_strict(c, ".cursor/projects", SourceKind::Cursor, 4, 3, true, o, st);
      },
      [](const IngestConfig& c, std::vector<DiscoveredSource>& o, DiscoveryStats* st) {
        discover_strict(c, ".workbuddy/projects", SourceKind::WorkBuddy, 2, 2, false, o, st);
      },
  };
  constexpr std::size_t kCount = std::size(kWalks);
  std::vector<DiscoveredSource> found[kCount];
  DiscoveryStats counted[kCount];
  auto run = [&](std::size_t k) { kWalks[k](config, found[k], stats ? &counted[k] : nullptr); };
  std::vector<std::thread> beside;
  beside.reserve(kCount - 1);
  for (std::size_t k = 1; k < kCount; ++k) {
    try {
      beside.emplace_back(run, k);
    } catch (const std::system_error&) {
      for (std::size_t j = k; j < kCount; ++j) run(j);  // no thread to spare
      break;
    }
  }
  run(0);
  for (auto& t : beside) t.join();
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  out.reserve(total);
  for (std::size_t k = 0; k < kCount; ++k) {
    if (stats) stats->folders_walked += counted[k].folders_walked;
    for (auto& s : found[k]) out.push_back(std::move(s));
  }
  return out;
}

std::vector<DiscoveredSource> discover_sources(const IngestConfig& config) { return discover_sources(config, nullptr); }

}  // namespace core_ingest::engine
