// Following one agent transcript (a JSON-lines log of Claude Code, Codex,
// Antigravity, Grok, Cursor or WorkBuddy) between scans: the bytes appended
// since the last scan are read and every complete line is folded into the
// session's `Observation`.
//
// A `FileCursor` belongs to the live scanner (scan.hpp), which uses it from
// one thread at a time; nothing here locks. Reads are bounded: at most a
// 128 KiB head and a 256 KiB tail of a file, whatever its size.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core_ingest/error.hpp"
#include "core_ingest/live/merge.hpp"
#include "core_ingest/live/observation.hpp"

namespace core_ingest::live {

// The head read on the first scan of a large file, and the tail every scan
// reads at most.
inline constexpr uint64_t TRANSCRIPT_HEAD_BYTES = 131072;
inline constexpr uint64_t TRANSCRIPT_TAIL_BYTES = 262144;

// The metadata of a file as the scanner reads it.
struct FileStat {
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // seconds * 1e9 + nanoseconds
  uint64_t inode = 0;
  uint64_t device = 0;
  bool regular = false;
  bool directory = false;
};

// What the line rules keep of one transcript.
struct TranscriptState {
  Observation observation;
  // The observation as it was before a local slash command, restored when
  // the command's output line comes; lives until the next message line.
  std::unique_ptr<Observation> pending;
  // Once set, every further line is ignored (a sub-agent or foreign log).
  bool skip = false;

  // Folds one parsed line; `fallback_ms` stands in for a line without a
  // usable time (the file's modification time).
  void apply_line(const Json& line, int64_t fallback_ms);
};

// One followed transcript. `offset` only ever moves past complete lines.
struct FileCursor {
  std::string stream_id;        // fresh per cursor: a replaced file gets a new one
  std::filesystem::path root;   // the scan root the file was found under
  TranscriptState state;
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t offset = 0;          // first byte not yet consumed
  uint64_t last_size = 0;
  int64_t last_mtime_ns = 0;

  // A cursor for a file just met: new stream id, the observation of (kind,
  // id), identity from `meta`, read position 0.
  static FileCursor start(SourceKind kind, std::string_view id, std::filesystem::path root, const FileStat& meta);

  // Reads what was appended since the last read (nothing when size and time
  // are unchanged). The file is opened without following a final link and
  // without blocking, and must be a regular file. An error leaves the size
  // and time as they were, so the next scan tries again.
  std::expected<void, IngestError> read_new_bytes(const std::filesystem::path& path, const FileStat& meta);

  // Reads [start, start + length) of the open descriptor (fewer bytes at end
  // of file) and applies its complete lines; an incomplete last line that
  // does not parse is left for the next read.
  std::expected<void, IngestError> feed_lines(int fd, uint64_t start, uint64_t length, int64_t fallback_ms);

  // Hands a copy of the observation to `merge_observation` (nothing while the
  // transcript is skipped or has no status yet); a Codex rollout under a
  // Codex home's "sessions" folder names that home.
  void offer_observation(const std::filesystem::path& path, int64_t now_ms, ObservationMap& map) const;
};

// The metadata of `path`, the final link followed or not.
std::expected<FileStat, std::error_code> stat_path(const std::filesystem::path& path, bool follow_links);

}  // namespace core_ingest::live
