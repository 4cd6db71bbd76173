// Builders of the outside databases the ingest reads (OpenCode's database,
// the traces database, Cursor's state.vscdb, Antigravity's summaries),
// made by the tests with the tables and columns the readers rely on.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core_model/types.hpp"
#include "test_util.hpp"

namespace ingest_test {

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
