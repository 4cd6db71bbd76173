// OpenCode read from OpenCode 1.19's tables (session, message, part), with
// OpenCode's indexes and without them (an older OpenCode, or indexes gone):
//   - full: the history ingest's read of every session, of a synthetic
//     database of 2,000 and of 5,000 sessions;
//   - live: the live scan's read, of 1,000, 2,000 and 4,000 sessions all
//     updated in the last minute.
// Each session holds eight messages with a text part and a tool part each.
// A plain program: each figure is one read of a fresh database, printed,
// never checked.
//
//   opencode_bench [full|live] [sessions ...]
//
// The databases go to the system's temporary folder (TMPDIR).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core_ingest/live/opencode.hpp"
#include "core_ingest/parsers/opencode.hpp"
#include "core_model/signals.hpp"

namespace fs = std::filesystem;

namespace {

// The SQL in make_db writes the same 8 as a literal (i / 8, i % 8), so the two change together.
constexpr int kMessagesPerSession = 8;

// An SQL error ends the program with status 1, so make_db never returns a half-built database and
// its callers have nothing to check.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "opencode_bench: %s\n", error ? error : "sqlite error");
    std::exit(1);
  }
}

void make_db(const fs::path& path, int sessions, bool indexed) {
  // The callers reuse one path for every size, and CREATE TABLE fails on a table that is already
  // there, so the previous database goes first.
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "opencode_bench: cannot create %s\n", path.c_str());
    std::exit(1);
  }
  // The last row number, not the row count: 2,000 sessions give 2,000 * 8 - 1 = 15,999, and the
  // recursion, which starts at 0, yields 16,000 rows.
  const std::string rows = std::to_string(sessions * kMessagesPerSession - 1);
  // A WITH clause belongs to one statement, so this prefix is put before each INSERT that draws
  // from n.
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + rows + ") ";
  // Row i is message i % 8 of session i / 8; messages alternate user and assistant.
  const std::string sid = "printf('ses_%06d', i / 8)", mid = "printf('msg_%08d', i)";
  // One transaction, so the rows are committed once. Row 17 becomes message msg_00000017 of
  // ses_000002, an assistant message since 17 is odd, with parts prt_00000017_a and
  // prt_00000017_b. Only rows with i % 8 = 0 make sessions: row 16 makes ses_000002, updated 16 ms
  // after the first, so sessions lie 8 ms apart.
  exec(db,
       "BEGIN;"
       "CREATE TABLE session(id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT NOT NULL, title TEXT,"
       " time_updated INTEGER NOT NULL, time_archived INTEGER, tokens_input INTEGER, tokens_output INTEGER,"
       " tokens_reasoning INTEGER, tokens_cache_read INTEGER, tokens_cache_write INTEGER);"
       "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER NOT NULL,"
       " time_updated INTEGER NOT NULL, data TEXT NOT NULL);"
       "CREATE TABLE part(id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL,"
       " time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL, data TEXT NOT NULL);" +
           n + "INSERT INTO session SELECT " + sid + ", NULL, '/home/dave/projects/todo-cli', 'Session ' || (i / 8), "
           "1797891841433 + i, NULL, 1200, 300, 40, 5000, 200 FROM n WHERE i % 8 = 0;" +
           n + "INSERT INTO message SELECT " + mid + ", " + sid + ", 1797891800000 + i, 1797891800000 + i, "
           "json_object('role', CASE WHEN i % 2 = 0 THEN 'user' ELSE 'assistant' END, 'finish', 'stop') FROM n;" +
           n + "INSERT INTO part SELECT printf('prt_%08d_a', i), " + mid + ", " + sid +
           ", 1797891800000 + i, 1797891800000 + i, json_object('type', 'text', 'text', "
           "'请把 todo/store.py 里的保存改成先写临时文件再改名，第 ' || i || ' 步。') FROM n;" +
           n + "INSERT INTO part SELECT printf('prt_%08d_b', i), " + mid + ", " + sid +
           ", 1797891800000 + i, 1797891800000 + i, json_object('type', 'tool', 'tool', 'read', 'state', "
           "json_object('status', 'completed')) FROM n;"
           "COMMIT;");
  // Without these, lookups by id still have the index SQLite makes for a TEXT PRIMARY KEY; what
  // goes is the indexed way from a session to its messages and from a message or session to its
  // parts.
  if (indexed)
    exec(db,
         "CREATE INDEX message_session_time_created_id_idx ON message(session_id, time_created, id);"
         "CREATE INDEX part_message_id_id_idx ON part(message_id, id);"
         "CREATE INDEX part_session_idx ON part(session_id);");
  sqlite3_close(db);
}

// Sessions are updated from here on, one millisecond apart.
constexpr int64_t kFirstUpdate = 1797891841433;

int full_read(const fs::path& dir, const std::vector<int>& sizes) {
  const auto rules = core_model::signals::AutoPromptRules::defaults();
  std::printf("OpenCode full read, %d messages and %d parts per session\n", kMessagesPerSession,
              2 * kMessagesPerSession);
  for (const int sessions : sizes) {
    for (const bool indexed : {true, false}) {
      const fs::path db = dir / "opencode.db";
      make_db(db, sessions, indexed);
      // The clock starts after make_db, so building the database is not in the figure.
      const auto start = std::chrono::steady_clock::now();
      auto r = core_ingest::parsers::opencode::parse_opencode_db_with_rules(db, {}, rules, false);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!r) {
        std::fprintf(stderr, "opencode_bench: %s\n", r.error().message().c_str());
        return 1;
      }
      std::printf("%5d sessions, %-17s %9.1f ms  (%zu batches)\n", sessions,
                  indexed ? "with indexes:" : "without indexes:", ms, r->batches.size());
      std::fflush(stdout);
    }
  }
  return 0;
}

int live_read(const fs::path& dir, const std::vector<int>& sizes) {
  std::printf("OpenCode live scan read, every session recent, %d messages and %d parts per session\n",
              kMessagesPerSession, 2 * kMessagesPerSession);
  for (const int sessions : sizes) {
    for (const bool indexed : {true, false}) {
      const fs::path db = dir / "opencode.db";
      make_db(db, sessions, indexed);
      // The last session is updated 8 * (sessions - 1) ms after kFirstUpdate, so its age is 60,008
      // ms at every size. The first one's age grows with the size: 68,000 ms with 1,000 sessions,
      // 92,000 ms with 4,000.
      const int64_t now = kFirstUpdate + int64_t{kMessagesPerSession} * sessions + 60000;
      const auto start = std::chrono::steady_clock::now();
      auto r = core_ingest::live::opencode_live_sessions(db.string(), now);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!r) {
        std::fprintf(stderr, "opencode_bench: %s\n", r.error().message().c_str());
        return 1;
      }
      std::printf("%5d sessions, %-17s %9.1f ms  (%zu observations)\n", sessions,
                  indexed ? "with indexes:" : "without indexes:", ms, r->size());
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  // Only a first argument of full or live is a mode and moves `first` on; anything else is read as
  // a size. So `opencode_bench 500` runs both modes with 500 sessions.
  const std::string mode = argc > 1 && (std::string(argv[1]) == "full" || std::string(argv[1]) == "live")
                               ? argv[first++]
                               : "";
  std::vector<int> sizes;
  for (int i = first; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  const fs::path dir = fs::temp_directory_path() / ("qm-opencode-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int rc = 0;
  // An empty mode passes both tests, so both reads run, the live one only if the full one
  // succeeded. Sizes from the command line replace the defaults of both.
  if (mode != "live") rc = full_read(dir, sizes.empty() ? std::vector<int>{2000, 5000} : sizes);
  if (rc == 0 && mode != "full") rc = live_read(dir, sizes.empty() ? std::vector<int>{1000, 2000, 4000} : sizes);
  // With an error code the removal reports failure without throwing, so the reads' rc stays the
  // exit status.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
