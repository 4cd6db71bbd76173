// A home folder for the live scanner's tests: real agent logs of testdata/
// copied with their times moved next to a fixed clock, small hand-made
// transcripts, file times set relative to that clock, and OpenCode's
// session_v2 database.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_model/testing/moved_log.hpp"
#include "test_util.hpp"

namespace live_test {

namespace fs = std::filesystem;
using ingest_test::q;
using ingest_test::sql_exec;
using ingest_test::TempDir;
using ingest_test::write_file;
using OJson = nlohmann::ordered_json;

// The fixed clock of these tests: 2027-01-10T12:00:00Z.
inline constexpr int64_t NOW = 1'799'582'400'000;

using core_model::testing::copy_moved_log;
using core_model::testing::set_mtime_ms;

inline std::string rfc3339(int64_t ms) { return core_model::testing::rfc3339_ms(ms); }

inline void copy_moved(const fs::path& src, const fs::path& dst, int64_t last_ms) { copy_moved_log(src, dst, last_ms); }

inline void append(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One JSON line.
inline std::string line(const OJson& j) { return j.dump() + "\n"; }

// A Claude Code user prompt line of session `sid` at `ms`.
inline std::string claude_user(std::string_view sid, std::string_view text, int64_t ms) {
  return line({{"type", "user"},
               {"sessionId", sid},
               {"timestamp", rfc3339(ms)},
               {"cwd", "/home/alice/projects/demo"},
               {"message", {{"role", "user"}, {"content", text}}}});
}

// A Claude Code assistant answer line of session `sid` at `ms`.
inline std::string claude_answer(std::string_view sid, std::string_view text, int64_t ms,
                                 std::string_view stop = "end_turn") {
  return line({{"type", "assistant"},
               {"sessionId", sid},
               {"timestamp", rfc3339(ms)},
               {"message",
                {{"role", "assistant"}, {"stop_reason", stop}, {"content", {{{"type", "text"}, {"text", text}}}}}}});
}

inline const char* kSessionV2 =
    "CREATE TABLE session_v2(id TEXT PRIMARY KEY, title TEXT, directory TEXT, parent_id TEXT,"
    " time_archived INTEGER, time_busy INTEGER, time_idle INTEGER, idle_outcome TEXT, time_updated INTEGER);"
    "CREATE TABLE session_message(id TEXT PRIMARY KEY, session_id TEXT, seq INTEGER, time_created INTEGER,"
    " type TEXT, data TEXT);"
    "CREATE TABLE session_part(id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, type TEXT,"
    " ordinal INTEGER, data TEXT);";

inline fs::path opencode_db(const fs::path& home) { return home / ".local/share/opencode/opencode.db"; }

// An SQL value: NULL for a negative number.
inline std::string num(int64_t v) { return v < 0 ? std::string("NULL") : std::to_string(v); }

}  // namespace live_test
