// The support of the ingest tests: temporary folders, small files and FIFOs,
// the default prompt rules, the sample data, and builders of the outside
// databases the ingest reads (OpenCode's database, the traces database,
// Cursor's state.vscdb, Antigravity's summaries), made with the tables and
// columns the readers rely on.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core_model/signals.hpp"
#include "core_model/types.hpp"

#include "core_model/testing/temp_dir.hpp"

namespace ingest_test {

namespace fs = std::filesystem;

using core_model::testing::TempDir;

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Sets the modification time of `p` to `secs` seconds after the epoch.
inline void set_mtime(const fs::path& p, int64_t secs) {
  using namespace std::chrono;
  const auto sys = system_clock::time_point(seconds(secs));
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(sys));
}

// Makes a FIFO at `p` (its folder created).
inline bool make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  return ::mkfifo(p.c_str(), 0600) == 0;
}

// Runs `fn` on another thread; true when it returns within `limit`. A reader
// stuck on one of `fifos` is then let go (a writer opens and closes each
// until `fn` returns), so a failing test still ends.
template <class Fn>
bool returns_without_writer(Fn fn, const std::vector<fs::path>& fifos,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    for (const auto& f : fifos) {
      const int w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
  }
  done.get();
  return false;
}

inline fs::path fixture_home() { return fs::path(QM_TEST_DIR) / "fixtures" / "home"; }

// The default prompt rules, built once.
inline const core_model::signals::AutoPromptRules& rules() {
  static const auto r = core_model::signals::AutoPromptRules::defaults();
  return r;
}

// The repository's real sample data (testdata/).
inline fs::path testdata() { return fs::path(QM_TESTDATA); }

// ---- outside databases -----------------------------------------------------------

// Runs `sql` on the database at `file` (created when missing).
inline void sql_exec(const fs::path& file, const std::string& sql) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << sql;
  sqlite3_free(err);
  sqlite3_close(db);
}

inline const char* kOpenCodeSchema =
    "CREATE TABLE session_v2(id TEXT PRIMARY KEY, parent_id TEXT, time_archived INTEGER, directory TEXT,"
    " time_updated INTEGER);"
    "CREATE TABLE session_message(id TEXT PRIMARY KEY, session_id TEXT, seq INTEGER, time_created INTEGER,"
    " type TEXT, data TEXT);"
    "CREATE TABLE session_part(id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, type TEXT,"
    " ordinal INTEGER, data TEXT);";

inline const char* kTracesSchema =
    "CREATE TABLE traces(id TEXT, agent_id TEXT, title TEXT, preview TEXT, timestamp INTEGER,"
    " directory TEXT, source_path TEXT);"
    "CREATE TABLE events(id INTEGER PRIMARY KEY, zivid_id TEXT, event_json TEXT);";

inline const char* kVscdbSchema =
    "CREATE TABLE cursorDiskKV(key TEXT PRIMARY KEY, value BLOB);"
    "CREATE TABLE composerHeaders(composerId TEXT, isSubagent INTEGER);";

// SQL text literal of `s` (single quotes doubled).
inline std::string q(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

inline std::string file_digest(const fs::path& p) { return core_model::types::sha256_hex(read_file(p)); }

}  // namespace ingest_test
