// The file-based half of the live monitor: which agent sessions wrote to
// their logs in the last 30 minutes under a home folder, and what state each
// is in.
//
// `LiveSources` follows every recently written transcript of Claude Code,
// Codex, Cursor, WorkBuddy, Antigravity and Grok with a cursor, so a scan
// reads only what was appended since the last one; adds Claude Code's status
// files and OpenCode's database; names Codex sessions from Codex's thread
// index. While the last full walk is under 15 s old and no watched folder or
// followed file changed shape, a scan only re-reads the followed files (the
// fast path). No scan fails: a source that cannot be read is named in the
// result's `unavailable` set (OpenCode's database also says why on standard
// error, once per cause).
//
// Not thread-safe: one caller at a time (the engine keeps it behind a lock).
// Nothing under the home folder is ever written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_ingest/live/merge.hpp"
#include "core_ingest/live/messages.hpp"
#include "core_ingest/live/status_files.hpp"
#include "core_ingest/live/transcript.hpp"

namespace core_ingest::live {

// The unavailable label of a source kind ("claude-code", "codex", ...).
std::string_view source_label(SourceKind kind);
// The label of the Codex thread index.
inline constexpr std::string_view CODEX_INDEX_LABEL = "Codex 会话名";

// A full scan's walk over one folder.
struct ScanRoot {
  std::filesystem::path dir;
  SourceKind kind = SourceKind::claude_code;
  int max_depth = 1;  // the root's children are depth 1
  bool follow_links = false;
};

// What one scan returns.
struct ScanResult {
  ObservationMap observations;
  std::set<std::string> unavailable;  // labels, each once, in text order
};

// The folders a full scan walks for `home`, given its Codex homes, in order.
std::vector<ScanRoot> scan_roots(const std::filesystem::path& home, const std::vector<std::filesystem::path>& codex_homes);

class LiveSources {
 public:
  // One scan at `now_ms`.
  ScanResult read(const std::filesystem::path& home, int64_t now_ms);

  // Where the messages of the session `key` can be read: its one followed
  // transcript, OpenCode's database, or no source ("status_only",
  // "ambiguous").
  MessageSource message_source(const std::string& key) const;

  // Time of the last full scan (0 before the first); unchanged by a fast path.
  int64_t last_full_scan_ms() const { return last_full_scan_ms_; }
  // Transcripts followed now.
  std::size_t cursor_count() const { return cursors_.size(); }

 private:
  struct ThreadNames {
    std::vector<std::pair<std::filesystem::path, int64_t>> stamps;
    std::map<std::string, std::string> names;  // "codex:" + id → thread name
  };
  struct FileStamps {
    std::optional<std::pair<uint64_t, int64_t>> db, wal;  // (size, mtime ns); none when unreadable
    bool operator==(const FileStamps&) const = default;
  };
  struct OpenCodeCache {
    std::string db_path;
    FileStamps stamps;
    std::vector<std::pair<int64_t, Observation>> sessions;
  };

  bool fast_path_ok(int64_t now_ms) const;
  void fast_path(int64_t now_ms, ScanResult& out);
  void full_scan(const std::filesystem::path& home, int64_t now_ms, ScanResult& out);
  void walk_root(const ScanRoot& root, int64_t now_ms, std::map<std::filesystem::path, FileCursor>& old,
                 std::set<std::filesystem::path>& watched, ScanResult& out);
  void take_candidate(const ScanRoot& root, const std::filesystem::path& path, std::string_view id, int64_t now_ms,
                      std::map<std::filesystem::path, FileCursor>& old, std::set<std::filesystem::path>& watched,
                      ScanResult& out);
  void add_opencode(const std::filesystem::path& home, int64_t now_ms, ScanResult& out);
  void name_codex_threads(int64_t now_ms, ScanResult& out);

  std::map<std::filesystem::path, FileCursor> cursors_;
  std::vector<std::pair<std::filesystem::path, int64_t>> watched_dirs_;  // mtime ns, −1 when unreadable
  std::vector<std::filesystem::path> codex_homes_;
  int64_t last_full_scan_ms_ = 0;
  std::set<std::string> last_unavailable_;
  std::optional<ThreadNames> thread_names_;
  std::optional<OpenCodeCache> opencode_;
  std::string opencode_complaint_;  // why OpenCode's database was last unreadable, as logged
  StatusFileMemory status_files_;
};

}  // namespace core_ingest::live
