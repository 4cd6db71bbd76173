// Source discovery over every agent's folders under the home folder.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "core_ingest/codex_home.hpp"
#include "core_ingest/engine.hpp"
#include "core_model/unicode.hpp"

namespace core_ingest::engine {
namespace fs = std::filesystem;

IngestConfig IngestConfig::default_macos() {
  IngestConfig c;
  const char* home = std::getenv("HOME");
  if (home == nullptr || !core_model::unicode::is_valid_utf8(home)) {
    c.home = "/tmp";
  } else {
    c.home = home;
  }
  return c;
}

namespace {

// Type of the link target (stat) or of the entry itself (lstat).
enum class Type { none, file, dir, other };

Type type_of(const fs::path& p, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return Type::none;
  if (S_ISREG(st.st_mode)) return Type::file;
  if (S_ISDIR(st.st_mode)) return Type::dir;
  return Type::other;
}

bool has_jsonl_extension(const fs::path& p) {
  const std::string name = p.filename().native();
  if (!core_model::unicode::is_valid_utf8(name)) return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "jsonl") == 0;
}

struct WalkOptions {
  int min_depth = 0;
  int max_depth = 0;
  bool follow_links = false;  // below the root; the root itself is always followed
  // Refuses an entry (and, for a folder, its whole subtree) at a depth.
  std::function<bool(const fs::path&, int depth)> filter;
};

using Visit = std::function<void(const fs::path&, int depth)>;

void walk_dir(const fs::path& dir, int depth, const WalkOptions& opt, const Visit& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;  // unreadable folder: skipped, the walk goes on elsewhere
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path p = it->path();
    const int d = depth + 1;
    if (opt.filter && !opt.filter(p, d)) continue;
    if (d >= opt.min_depth) visit(p, d);
    if (d < opt.max_depth && type_of(p, opt.follow_links) == Type::dir) walk_dir(p, d, opt, visit);
  }
}

void walk(const fs::path& root, const WalkOptions& opt, const Visit& visit) {
  if (opt.min_depth == 0) visit(root, 0);
  if (opt.max_depth > 0) walk_dir(root, 0, opt, visit);
}

std::string canonical_key(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p.native() : c.native();
}

void discover_claude(const IngestConfig& cfg, std::vector<DiscoveredSource>& out) {
  const fs::path root = cfg.home / ".claude" / "projects";
  if (type_of(root, true) != Type::dir) return;
  walk(root, {0, 4, false, {}}, [&](const fs::path& p, int) {
    if (type_of(p, true) != Type::file || !has_jsonl_extension(p)) return;
    if (!cfg.include_subagents &&
        core_model::unicode::to_valid_utf8(p.native()).find("/subagents/") != std::string::npos)
      return;
    out.push_back({SourceKind::ClaudeCode, p});
  });
}

void discover_codex(const IngestConfig& cfg, std::vector<DiscoveredSource>& out) {
  std::unordered_set<std::string> seen;
  for (const auto& home : codex_home::codex_homes(cfg.home)) {
    for (const char* sub : {"sessions", "archived_sessions"}) {
      const fs::path root = home / sub;
      if (type_of(root, true) != Type::dir) continue;
      walk(root, {0, 6, true, {}}, [&](const fs::path& p, int) {
        if (type_of(p, true) != Type::file || !has_jsonl_extension(p)) return;
        if (!seen.insert(canonical_key(p)).second) return;
        out.push_back({SourceKind::Codex, p});
      });
    }
  }
}

void discover_antigravity(const IngestConfig& cfg, std::vector<DiscoveredSource>& out) {
  for (const char* base : {".gemini/antigravity/brain", ".gemini/antigravity-cli/brain"}) {
    const fs::path root = cfg.home / base;
    if (type_of(root, true) != Type::dir) continue;
    walk(root, {1, 1, false, {}}, [&](const fs::path& e, int) {
      const fs::path logs = e / ".system_generated" / "logs";
      for (const char* name : {"transcript.jsonl", "transcript_full.jsonl"}) {
        if (type_of(logs / name, true) == Type::file) {
          out.push_back({SourceKind::Antigravity, logs / name});
          return;
        }
      }
    });
  }
}

void discover_grok(const IngestConfig& cfg, std::vector<DiscoveredSource>& out) {
  const fs::path root = cfg.home / ".grok" / "sessions";
  if (type_of(root, true) != Type::dir) return;
  walk(root, {2, 2, false, {}}, [&](const fs::path& p, int) {
    if (type_of(p, true) == Type::dir && type_of(p / "chat_history.jsonl", true) == Type::file)
      out.push_back({SourceKind::GrokSessionDir, p});
  });
}

void discover_strict(const IngestConfig& cfg, const char* base, SourceKind kind, int max_depth,
                     int min_depth, bool cursor_filter, std::vector<DiscoveredSource>& out) {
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
  walk(root, opt, [&](const fs::path& p, int) {
    if (type_of(p, false) == Type::file && has_jsonl_extension(p)) out.push_back({kind, p});
  });
}

}  // namespace

std::vector<DiscoveredSource> discover_sources(const IngestConfig& config) {
  std::vector<DiscoveredSource> out;
  discover_claude(config, out);
  discover_codex(config, out);
  discover_antigravity(config, out);
  discover_grok(config, out);
  discover_strict(config, ".cursor/projects", SourceKind::Cursor, 4, 3, true, out);
  discover_strict(config, ".workbuddy/projects", SourceKind::WorkBuddy, 2, 2, false, out);
  return out;
}

}  // namespace core_ingest::engine
