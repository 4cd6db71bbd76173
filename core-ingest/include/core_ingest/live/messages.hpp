// Pages of a live session's recent messages, as the workshop view shows
// them, and the sources they are read from: a transcript followed by the
// live scanner, OpenCode's database, or none.
//
// A `MessageSource` is an owned copy of what the scanner knew of the file;
// reading it touches no scanner state. `read` never fails: every problem
// becomes a coverage value (read errors are also written to standard
// error). Bounded: a newest page reads at most the last 256 KiB of a
// transcript, an older page at most 2 MiB before its cursor, OpenCode at
// most 81 rows. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core_ingest/live/observation.hpp"

namespace core_ingest::live {

inline constexpr uint64_t NEWEST_PAGE_BYTES = 262144;
inline constexpr uint64_t OLDER_PAGE_BYTES = 2097152;

// One displayed message.
struct LiveMessage {
  std::string message_key;  // hex SHA-256 naming the message in its stream
  std::string role;         // "user" or "assistant"
  std::string text;         // trimmed, redacted, at most 4,096 characters
  int64_t ts_ms = 0;        // 0 when unknown
  std::string phase;        // "request", "commentary", "final_answer", "question" or "unknown"
  bool truncated = false;
  bool operator==(const LiveMessage&) const = default;
};

// One page; JSON members in declared order, absent cursors as null.
struct LiveMessagePage {
  std::string session_id;
  std::string coverage;  // "available", "partial", "status_only", "unavailable" or "ambiguous"
  std::vector<LiveMessage> items;        // oldest first
  std::optional<std::string> before;     // cursor of the next older page
  std::optional<std::string> stream_id;  // the stream `before` cursors belong to
};

Json to_json(const LiveMessage& m);
Json to_json(const LiveMessagePage& p);

// The page of a session no source can show: no items, no cursors.
LiveMessagePage unavailable_page(std::string session_id, std::string coverage = "unavailable");

// A transcript as the scanner's cursor knew it.
struct TranscriptSource {
  std::string stream_id;
  std::filesystem::path path;
  std::filesystem::path root;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};
struct OpenCodeSource {
  std::string db_path;
};
struct NoSource {
  std::string reason;  // "status_only" or "ambiguous"
};

struct MessageSource {
  std::string session_key;
  std::variant<TranscriptSource, OpenCodeSource, NoSource> kind;

  // One page: the newest without `before`, else the one ending at the cursor.
  LiveMessagePage read(const std::optional<std::string>& before) const;
  // The cache key of that page: transcripts only (they say exactly which
  // bytes a page came from); none for the other kinds.
  std::optional<std::string> cache_key(const std::optional<std::string>& before) const;
};

}  // namespace core_ingest::live
