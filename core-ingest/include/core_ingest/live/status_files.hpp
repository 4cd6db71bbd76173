// Claude Code's per-process status files (".claude/sessions/<pid>.json" in
// the home folder) as live observations. Reads only; runs on the scanning
// thread, any thread otherwise.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core_ingest/error.hpp"
#include "core_ingest/live/merge.hpp"

namespace core_ingest::live {

// Largest status file read; Claude Code writes a few hundred bytes.
inline constexpr std::size_t MAX_STATUS_FILE_BYTES = 1 << 20;

// What the last scan read from each status file (by file name). A file that
// cannot be read or parsed this time (Claude Code may be rewriting it) stands
// in with its last reading for this one scan, so its session is not lost.
struct StatusFileMemory {
  std::map<std::string, Observation> last;
};

// Merges one observation per usable status file into `map`: a missing folder
// is no error; a file without a string "sessionId" or with an unknown
// "status" is passed over, and so is one whose "pid" is a process this one
// started (the engine's own AI calls); an unreadable file is passed over after its last
// reading (see `StatusFileMemory`) is merged once more. Fails only when the
// folder cannot be listed.
std::expected<void, IngestError> scan_claude_session_files(const std::filesystem::path& home, int64_t now_ms,
                                                           ObservationMap& map, StatusFileMemory& memory);

// True when `socket_meta` (read without following a final link) names a
// socket whose owner is the owner of the status file (links followed).
bool socket_owner_matches_file(const std::optional<struct stat>& socket_meta,
                               const std::filesystem::path& status_file);

// Whether a process with this id exists: kill(pid, 0) succeeds, or fails
// only for lack of permission.
bool process_exists(int64_t pid);

}  // namespace core_ingest::live
