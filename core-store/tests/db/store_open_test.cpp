// Opening the store: location, folders, schema, migrations of older shapes,
// and opening without writing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core_store/db/meta.hpp"
#include "store_fixture.hpp"

namespace store_test {
namespace {

// Tables and their column sets, and index names, of a database.
struct Shape {
  // Sets of names only, without order, types or defaults. A migrated table has its new columns at
  // the end and would otherwise never equal a fresh one.
  std::map<std::string, std::set<std::string>> tables;
  std::set<std::string> indexes;
  bool operator==(const Shape&) const = default;
};

Shape shape_of(const fs::path& file) {
  auto c = raw(file);
  Shape s;
  // Leaves out SQLite's own tables and the helper tables behind a full-text index: sessions_fts
  // stays, while sessions_fts_data and the like are dropped.
  for (const auto& t : column(c, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                 "AND name NOT LIKE '%_fts_%'")) {
    for (const auto& col : column(c, "SELECT name FROM pragma_table_info('" + t + "')")) s.tables[t].insert(col);
  }
  // Skips the indexes that SQLite makes by itself for primary keys and UNIQUE rules.
  for (const auto& i : column(c, "SELECT name FROM sqlite_schema WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"))
    s.indexes.insert(i);
  return s;
}

// The shape of a freshly created database is the yardstick for the migration tests, so they need
// no second list of the schema to keep up to date. It is built once for the whole run.
Shape current_shape() {
  static const Shape shape = [] {
    TempDir d;
    { auto s = open_ok(d / "fresh.sqlite3"); }
    // The store above was closed at the end of its own block, so the file is read only after the
    // work of opening is finished.
    return shape_of(d / "fresh.sqlite3");
  }();
  return shape;
}

TEST(StoreOpen, NewDatabaseHasWholeSchemaSeedsAndFlags) {
  TempDir d;
  // Two folder levels are missing, and opening has to create both, each readable by its owner
  // alone.
  const fs::path file = d.path() / "a" / "b" / "engine.sqlite3";
  { auto s = open_ok(file); }
  struct stat st {};
  ASSERT_EQ(::stat((d.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((d.path() / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Shape shape = shape_of(file);
  // These totals are deliberately exact: a new table, index or column has to be entered here too.
  // The 36 session columns are the 20 of the oldest shape below plus the sixteen later ones.
  EXPECT_EQ(shape.tables.size(), 24u);
  EXPECT_EQ(shape.indexes.size(), 37u);
  EXPECT_EQ(shape.tables["sessions"].size(), 36u);
  auto c = raw(file);
  EXPECT_EQ(scalar(c, "PRAGMA journal_mode"), "wal");
  // The rules document and the identity are masked, as one is long and the other differs for each
  // database. All other seeds are compared by key and value, so an unexpected extra key fails as
  // well.
  EXPECT_EQ(scalar(c, "SELECT group_concat(key || '=' || (CASE WHEN key = 'auto_prompt_rules_json' THEN 'doc' "
                      "WHEN key = 'database_id' THEN 'id' ELSE value END), ',') FROM (SELECT * FROM meta ORDER BY key)"),
            "archived_template_cards_v1=1,auto_prompt_rules_json=doc,database_id=id,event_id_v4_migrated=1,"
            "fts_no_dont_use_when=1,overview_ai_auto=0,overview_ai_daily_cap=8,schema_version=7");
  EXPECT_NE(scalar(c, "SELECT sql FROM sqlite_schema WHERE name = 'sessions_fts'").find("remove_diacritics 2"),
            std::string::npos);
}

// Every database gets its own identity once, kept on every later open and
// handed to the connection; a lost or blank one is made again.
TEST(StoreOpen, EachDatabaseHasItsOwnLastingIdentity) {
  TempDir d;
  const fs::path a = d / "a.sqlite3", b = d / "b.sqlite3";
  std::string id_a;
  {
    auto s = open_ok(a);
    // Copied out while the store is open, to be compared with the stored row and with later opens.
    id_a = s.connection().database_id();
  }
  auto c = raw(a);
  EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key = 'database_id'"), id_a);
  EXPECT_EQ(id_a.size(), 32u);
  // The identity is 32 lowercase hex digits.
  EXPECT_EQ(id_a.find_first_not_of("0123456789abcdef"), std::string::npos) << id_a;
  EXPECT_EQ(open_ok(a).connection().database_id(), id_a);
  EXPECT_EQ(open_ok(a).connection().database_id(), id_a);  // the quick path of a known file
  const std::string id_b = open_ok(b).connection().database_id();
  EXPECT_EQ(id_b.size(), 32u);
  EXPECT_NE(id_b, id_a);

  // A blank value counts as lost, although the row still exists. The new identity must also reach
  // the file, or the next open would make yet another.
  exec(c, "UPDATE meta SET value = '' WHERE key = 'database_id'");
  const std::string again = open_ok(a).connection().database_id();
  EXPECT_EQ(again.size(), 32u);
  EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key = 'database_id'"), again);
  exec(c, "DELETE FROM meta WHERE key = 'database_id'");
  EXPECT_EQ(open_ok(a).connection().database_id().size(), 32u);
  // One row, so the replacement was stored and not doubled.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM meta WHERE key = 'database_id'"), "1");
}

TEST(StoreOpen, ReopenChangesNothing) {
  TempDir d;
  const fs::path file = d / "engine.sqlite3";
  { auto s = open_ok(file); }
  // One connection takes both readings, because data_version can only be compared within the same
  // connection.
  auto c = raw(file);
  const std::string before = scalar(c, "PRAGMA data_version");
  { auto s = open_ok(file); }
  { auto s = open_ok(file); }
  // data_version moves when another connection commits a change.
  EXPECT_EQ(scalar(c, "PRAGMA data_version"), before);
  EXPECT_EQ(shape_of(file), current_shape());
}

// Opening a current database must not need the write lock: while another
// connection sits in a long write transaction, handlers and hooks still open.
TEST(StoreOpen, OpensAndReadsWhileAnotherConnectionWrites) {
  TempDir d;
  const fs::path file = d / "engine.sqlite3";
  {
    auto s = open_ok(file);
    ASSERT_TRUE(s.set_meta("probe", "before"));
  }
  auto writer = raw(file);
  // BEGIN IMMEDIATE takes the write lock at once and holds it with a change not yet committed, so
  // an open that tried to write would have to wait or fail.
  exec(writer, "BEGIN IMMEDIATE; INSERT OR REPLACE INTO meta(key, value) VALUES('probe', 'during');");
  auto s = Store::open(file);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto v = s->get_meta("probe");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // In WAL mode a reader sees the last committed state, so neither the lock nor the value "during"
  // reaches it.
  EXPECT_EQ(**v, "before");
  exec(writer, "COMMIT");
}

TEST(StoreOpen, BadTargetsGiveClearErrorsAndChangeNothing) {
  TempDir d;
  // A file that is not a database.
  const fs::path junk = d / "junk.sqlite3";
  // Long enough for a database page but without SQLite's header, so the refusal comes from the
  // content and not from a short file.
  const std::string bytes(4096, 'x');
  { std::ofstream(junk) << bytes; }
  auto r = Store::open(junk);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(r.error().message(), "SQLite error: file is not a database");
  // Read back in full: a failed open must not have changed the file that was in the way.
  std::ifstream in(junk);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);

  // A directory in place of the file.
  fs::create_directory(d / "dir.sqlite3");
  // The parent folder exists, so the failure comes from SQLite when it opens the path.
  r = Store::open(d / "dir.sqlite3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);

  // A file in the way of the folder.
  { std::ofstream(d / "plain") << "x"; }
  // Here creating the folders fails before SQLite is reached, hence the other error kind. Callers
  // can tell the two apart by it.
  r = Store::open(d / "plain" / "sub" / "engine.sqlite3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("IO error: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(d / "plain" / "sub"));
}

// Root ignores folder permissions, so it gets a folder no one may create
// files in (procfs) instead of a read-only one.
TEST(StoreOpen, ReadOnlyFolderIsAnError) {
  TempDir d;
  fs::path folder = "/proc";
  if (::geteuid() != 0) {
    folder = d / "ro";
    fs::create_directory(folder);
    // The owner may list and enter the folder but not create anything in it.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // The folder exists, so nothing has to be created before SQLite tries the file and reports the
  // error.
  auto r = Store::open(folder / "qm-engine.sqlite3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(r.error().message(), "SQLite error: unable to open database file");
  EXPECT_FALSE(fs::exists(folder / "qm-engine.sqlite3"));
  // With a missing folder level the creation of the folder fails first, which gives an IO error.
  r = Store::open(folder / "qm-sub" / "engine.sqlite3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Io);
  EXPECT_FALSE(fs::exists(folder / "qm-sub"));
}

TEST(StoreOpen, DatabaseAndLogFilesArePrivateInAnOpenFolder) {
  TempDir d;
  const fs::path folder = d / "shared";
  fs::create_directory(folder);
  // Others may read this folder, so the privacy of the files has to come from their own
  // permissions.
  fs::permissions(folder, fs::perms(0755));
  // With this mask a file created the ordinary way would be 0644. It is fixed here so that a
  // stricter mask in the caller's shell cannot make the test pass by itself, and it is put back at
  // the end.
  const mode_t old_mask = ::umask(022);
  {
    Store s = open_ok(folder / "engine.sqlite3");
    // The write makes sure that the log files exist. They are checked while the store is open,
    // since the last connection to close normally removes them.
    ASSERT_TRUE(s.set_meta("k", "v").has_value());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path f = folder / (std::string("engine.sqlite3") + suffix);
      ASSERT_TRUE(fs::exists(f)) << suffix;
      EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms(0600)) << suffix;
    }
  }
  ::umask(old_mask);
}

TEST(StoreError, DisplayTexts) {
  EXPECT_EQ(StoreError::not_found("abc").message(), "Record not found: abc");
  // Texts made with invalid go to the reader as they are, without a prefix; the other kinds put
  // one in front.
  EXPECT_EQ(StoreError::invalid("这条记忆没有绑定文件夹。").message(), "这条记忆没有绑定文件夹。");
  EXPECT_EQ(StoreError::payload_missing("/x").message(), "Raw payload file missing: /x");
  EXPECT_EQ(StoreError::json("bad").message(), "JSON error: bad");
  EXPECT_EQ(StoreError(std::make_error_code(std::errc::permission_denied)).message(), "IO error: Permission denied");
  // The numeric code is not part of the text.
  EXPECT_EQ(StoreError(core_store::db::sqlite::Error{5, "database is locked"}).message(),
            "SQLite error: database is locked");
}

TEST(StoreSize, CountsMainFileAndIsZeroWhenGone) {
  TempDir d;
  auto s = open_ok(d / "engine.sqlite3");
  EXPECT_GT(s.db_size_bytes(), 0u);
  // The store is still open, but the size is looked up by path. A missing file gives 0 and not an
  // error.
  fs::remove(d / "engine.sqlite3");
  EXPECT_EQ(s.db_size_bytes(), 0u);
}

// Rows of `meta` as the main database file alone holds them (the log unread).
int64_t meta_rows_in_file(const fs::path& file) {
  sqlite3* db = nullptr;
  // With immutable=1 SQLite takes the file as unchanging and uses neither locks nor the log. That
  // is what lets this function see the main file alone, even while a store is writing.
  const std::string uri = "file:" + file.string() + "?immutable=1";
  EXPECT_EQ(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  // Stays -1 if the query cannot run, so a failure is not mistaken for "no rows yet".
  int64_t n = -1;
  // Only keys with this prefix count, so the seeded meta rows do not disturb the numbers.
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM meta WHERE key LIKE 'deferred.%'", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    n = sqlite3_column_int64(q, 0);
  // The statement has to be finalized first, or sqlite3_close would refuse to close the
  // connection.
  sqlite3_finalize(q);
  sqlite3_close(db);
  return n;
}

TEST(StoreCheckpoints, DeferredUntilAskedThenUsualAgain) {
  TempDir d;
  const fs::path file = d / "engine.sqlite3";
  { auto s = open_ok(file); }  // the schema, folded into the file on close
  {
    auto s = open_ok(file);
    // From here on neither a commit nor the close may copy the log into the file, until
    // checkpoint_log is called.
    ASSERT_TRUE(s.defer_checkpoints().has_value());
    // Well past SQLite's automatic threshold of 1000 log pages.
    const std::string big(20000, 'x');
    // 1200 values of 20000 bytes make 24,000,000 bytes. At the usual page size of 4096 each value
    // fills several pages, so the log goes beyond 1000 pages early in the loop.
    for (int i = 0; i < 1200; ++i) ASSERT_TRUE(s.set_meta("deferred." + std::to_string(i), big).has_value());
    EXPECT_EQ(meta_rows_in_file(file), 0) << "a commit copied the log into the file";
    // The size counts the pages the log still holds.
    EXPECT_GT(s.db_size_bytes(), uint64_t{1200} * 20000);
    // The file alone is still smaller than the data, which shows that the size above really came
    // from the log.
    EXPECT_LT(fs::file_size(file), uint64_t{1200} * 20000);
  }
  // Closed without a checkpoint: the rows live on in the log.
  EXPECT_EQ(meta_rows_in_file(file), 0);
  ASSERT_TRUE(fs::exists(d / "engine.sqlite3-wal"));
  {
    auto s = open_ok(file);
    // The last key written, so the whole log must have been found on reopening.
    auto v = s.get_meta("deferred.1199");
    ASSERT_TRUE(v.has_value() && v->has_value());
    // Deferring again first shows that checkpoint_log does its work in that state and also ends
    // it: the close after this block removes the log.
    ASSERT_TRUE(s.defer_checkpoints().has_value());
    ASSERT_TRUE(s.checkpoint_log().has_value());
    EXPECT_EQ(meta_rows_in_file(file), 1200);
    // Once copied, the log adds nothing more to the size, so the data is not counted twice.
    EXPECT_EQ(s.db_size_bytes(), fs::file_size(file));
  }
  // The usual close again: the last connection folds the log away.
  EXPECT_FALSE(fs::exists(d / "engine.sqlite3-wal"));
}

// A connection's checkpoint that finds another one copying the log leaves
// the copying to it: no failure.
TEST(StoreCheckpoints, AnotherConnectionsCheckpointIsNoFailure) {
  TempDir d;
  const fs::path file = d / "engine.sqlite3";
  { auto s = open_ok(file); }
  auto s = open_ok(file);
  // Keeps the store's own commits from checkpointing, so that there is a log left for the other
  // connection to copy.
  ASSERT_TRUE(s.defer_checkpoints().has_value());
  ASSERT_TRUE(s.set_meta("deferred.0", "x").has_value());
  // A reader on an older snapshot keeps the other connection's full
  // checkpoint waiting, with the checkpoint lock held, in its busy handler.
  auto reader = raw(file);
  // The SELECT matters: a plain BEGIN takes no snapshot until the first read.
  exec(reader, "BEGIN; SELECT count(*) FROM meta;");
  // Written after the reader's snapshot, so a full checkpoint has to wait for that reader before
  // it can finish.
  ASSERT_TRUE(s.set_meta("deferred.1", "x").has_value());
  auto other = raw(file);
  // Passed to the busy handler as a plain pointer. An empty result means that the handler was
  // never called.
  struct Seen {
    Store* store;
    std::optional<core_store::StoreResult<void>> result;
  } seen{&s, std::nullopt};
  // The handler runs inside the other connection's checkpoint, at the moment it waits. Calling
  // checkpoint_log from there produces the overlap in a single thread, with no sleeping or
  // guessing.
  sqlite3_busy_handler(
      other.handle(),
      [](void* arg, int) {
        auto* seen = static_cast<Seen*>(arg);
        if (!seen->result) seen->result = seen->store->checkpoint_log();
        // Zero tells SQLite to stop waiting, so the outer checkpoint returns SQLITE_BUSY, as
        // expected below.
        return 0;
      },
      &seen);
  exec(other, "SELECT count(*) FROM meta");  // opens the log on this connection
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(other.handle(), nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr),
            SQLITE_BUSY);
  // Separates "the overlap never happened" from "the store reported a failure", which the next
  // line checks.
  ASSERT_TRUE(seen.result.has_value()) << "the other checkpoint never waited";
  EXPECT_TRUE(seen.result->has_value()) << seen.result->error().message();
  exec(reader, "COMMIT");
}

// ---- default location ---------------------------------------------------------

// Keeps HOME and XDG_DATA_HOME as they were.
class HomeEnv {
 public:
  // Copies the values into strings, because the pointer from getenv may not outlive a later
  // setenv.
  HomeEnv() {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
      if (const char* v = std::getenv(kNames[i])) saved_[i] = v;
  }
  ~HomeEnv() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      // A variable that was not set before is removed again. Setting it to an empty text would be
      // a different state for the path code, which tests for both.
      if (saved_[i]) ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kNames[i]);
    }
  }

 private:
  // saved_ holds its values in the same order, so a new name here needs another place there.
  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME"};
  std::optional<std::string> saved_[2];
};

TEST(DefaultDbPath, MacosCurrentAndLegacy) {
  TempDir d;
  // The legacy path is used only if it exists and the current one does not. The three checks go
  // through neither, legacy alone, and both.
  const fs::path current = d / "Library/Application Support/Quillmere/engine.sqlite3";
  const fs::path legacy = d / "Library/Application Support/Osprill v2/engine.sqlite3";
  EXPECT_EQ(core_store::macos_db_path(d.path()), current);  // neither exists
  // An empty file is enough: the choice looks at existence and not at content.
  fs::create_directories(legacy.parent_path());
  { std::ofstream(legacy) << ""; }
  EXPECT_EQ(core_store::macos_db_path(d.path()), legacy);  // only the legacy one
  { auto s = open_ok(current); }
  EXPECT_EQ(core_store::macos_db_path(d.path()), current);  // both
}

TEST(DefaultDbPath, XdgDataFolder) {
  const fs::path home = "/home/u";
  const fs::path fallback = "/home/u/.local/share/Quillmere";
  struct Case {
    // The fallback applies when the variable is unset, empty or not an absolute path. "~/data"
    // belongs to the last group, since only a shell would expand the tilde.
    const char* xdg;
    fs::path want;
  } cases[] = {
      {nullptr, fallback},
      {"", fallback},
      {"relative/data", fallback},
      {"~/data", fallback},
      {"/srv/data", "/srv/data/Quillmere"},
      {"/srv/data/", "/srv/data/Quillmere"},
  };
  // Normalised before comparing, so that only the place matters and not how its separators are
  // written.
  for (const auto& c : cases)
    EXPECT_EQ(core_store::xdg_data_dir(home, c.xdg).lexically_normal(), c.want) << (c.xdg ? c.xdg : "(unset)");
}

#ifndef __APPLE__
TEST(DefaultDbPath, LinuxUsesTheXdgDataFolderCreatedPrivate) {
  // Declared first and so destroyed last: the variables are put back whatever happens in the test.
  HomeEnv guard;
  TempDir d;
  ::setenv("HOME", d.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(core_store::default_db_path(), d / ".local/share/Quillmere/engine.sqlite3");
  ::setenv("XDG_DATA_HOME", "data", 1);
  // "data" is relative and therefore ignored, so the path stays the one under HOME.
  EXPECT_EQ(core_store::default_db_path(), d / ".local/share/Quillmere/engine.sqlite3");
  const fs::path xdg = d / "xdg";
  // The XDG folder exists beforehand and is open to others. Only the application folder inside it
  // is created by the store, and that one must be private.
  fs::create_directory(xdg);
  fs::permissions(xdg, fs::perms(0755));
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  EXPECT_EQ(core_store::default_db_path(), xdg / "Quillmere/engine.sqlite3");
  EXPECT_EQ(core_store::default_data_dir(), xdg / "Quillmere");
  { auto s = open_ok(core_store::default_db_path()); }
  EXPECT_EQ(fs::status(xdg / "Quillmere").permissions() & fs::perms::all, fs::perms(0700));
}
#endif

TEST(DefaultDbPath, AccountHomeWhenHomeIsUnusable) {
  // HOME is tried unset, not valid UTF-8, and empty. Each time the home from the account database
  // takes its place.
  HomeEnv guard;
  ::unsetenv("XDG_DATA_HOME");
  // No usable HOME: the account's home, never a shared temporary folder.
  const fs::path account = core_store::db_path_under_home(::getpwuid(::getuid())->pw_dir);
  ::unsetenv("HOME");
  EXPECT_EQ(core_store::default_db_path(), account);
  ::setenv("HOME", "/tmp/\xff\xfe", 1);
  // The path from HOME holds two bytes that are not UTF-8 and lies under /tmp, so both its form
  // and its place would show if it were used.
  EXPECT_EQ(core_store::default_db_path(), account);
  ::setenv("HOME", "", 1);
  EXPECT_EQ(core_store::default_db_path(), account);
  // Checked with HOME still empty.
  EXPECT_FALSE(core_store::default_db_path().string().starts_with("/tmp/"));
}

// ---- migrations of older shapes ---------------------------------------------------

// The oldest shape: sessions without the sixteen later columns, events with
// legacy ids and no origin, cards without scope, outcomes without exposure
// flags, no caches, no field guide and no meta flags.
constexpr const char* kOldestShape = R"SQL(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE sessions (
  session_id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, source_path TEXT NOT NULL, directory TEXT,
  started_at_ms INTEGER NOT NULL DEFAULT 0, ended_at_ms INTEGER NOT NULL DEFAULT 0,
  event_count INTEGER NOT NULL DEFAULT 0, turn_count INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0, user_correction_count INTEGER NOT NULL DEFAULT 0,
  is_subagent INTEGER NOT NULL DEFAULT 0, triage_score REAL NOT NULL DEFAULT 0.0,
  triage_bucket TEXT NOT NULL DEFAULT 'noise', triage_reasons_json TEXT NOT NULL DEFAULT '[]',
  cluster_id TEXT, clean_goal TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL DEFAULT 'unknown',
  digest_json TEXT, mined_at_ms INTEGER, updated_at_ms INTEGER NOT NULL);
CREATE TABLE events_core (
  event_id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(session_id) ON DELETE CASCADE,
  agent_id TEXT NOT NULL, dotted_order TEXT NOT NULL, seq INTEGER NOT NULL, ts_ms INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL, tool_name TEXT, is_error INTEGER NOT NULL DEFAULT 0, short_summary TEXT NOT NULL DEFAULT '',
  source_path TEXT NOT NULL, byte_offset INTEGER NOT NULL DEFAULT 0, byte_len INTEGER NOT NULL DEFAULT 0,
  external_ref TEXT);
CREATE TABLE playbooks (
  card_id TEXT PRIMARY KEY, version INTEGER NOT NULL DEFAULT 1, content_hash TEXT NOT NULL, supersedes_id TEXT,
  origin TEXT NOT NULL DEFAULT 'local', collection_id TEXT NOT NULL DEFAULT 'local',
  visibility TEXT NOT NULL DEFAULT 'private', author_ref TEXT, status TEXT NOT NULL DEFAULT 'candidate',
  title TEXT NOT NULL, when_to_use TEXT NOT NULL, do_this TEXT NOT NULL, avoid TEXT NOT NULL,
  dont_use_when TEXT NOT NULL, workstream TEXT, evidence_count INTEGER NOT NULL DEFAULT 1,
  reuse_count INTEGER NOT NULL DEFAULT 0, no_rework_count INTEGER NOT NULL DEFAULT 0,
  peer_reuse_count INTEGER NOT NULL DEFAULT 0, peer_no_rework_count INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);
CREATE TABLE playbook_evidence (
  id INTEGER PRIMARY KEY AUTOINCREMENT, card_id TEXT NOT NULL REFERENCES playbooks(card_id) ON DELETE CASCADE,
  session_id TEXT NOT NULL, event_id TEXT, event_seq INTEGER, quote_excerpt TEXT NOT NULL DEFAULT '',
  UNIQUE(card_id, session_id, event_seq));
CREATE TABLE scores (
  id TEXT PRIMARY KEY, target_type TEXT NOT NULL, target_id TEXT NOT NULL, source TEXT NOT NULL,
  name TEXT NOT NULL, value REAL NOT NULL, note TEXT, created_at_ms INTEGER NOT NULL);
CREATE TABLE recall_outcomes (
  id TEXT PRIMARY KEY, card_id TEXT NOT NULL, mode TEXT NOT NULL, query_text TEXT NOT NULL,
  matched_score REAL NOT NULL DEFAULT 0.0, follow_up_session_id TEXT, outcome TEXT NOT NULL DEFAULT 'unknown',
  created_at_ms INTEGER NOT NULL);
CREATE VIRTUAL TABLE playbooks_fts USING fts5(card_id UNINDEXED, collection_id UNINDEXED, tokens,
  tokenize = 'unicode61 remove_diacritics 2');
CREATE TABLE review_jobs (
  job_id TEXT PRIMARY KEY, fragment_key TEXT NOT NULL, input_hash TEXT NOT NULL, policy_ver TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending', reason TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, UNIQUE(fragment_key, input_hash, policy_ver));
CREATE TABLE review_cases (
  case_id TEXT PRIMARY KEY, job_id TEXT NOT NULL REFERENCES review_jobs(job_id) ON DELETE CASCADE,
  session_id TEXT NOT NULL, session_ref TEXT NOT NULL DEFAULT '', agent TEXT NOT NULL DEFAULT '',
  task_title TEXT NOT NULL DEFAULT '', biome TEXT NOT NULL DEFAULT 'meadow', severity INTEGER NOT NULL DEFAULT 2,
  did_well TEXT NOT NULL DEFAULT '', did_wrong TEXT NOT NULL DEFAULT '',
  evidence_kind TEXT NOT NULL DEFAULT 'behavior_zivid', evidence_label TEXT NOT NULL DEFAULT '',
  evidence_text TEXT NOT NULL DEFAULT '', rule_summary TEXT NOT NULL DEFAULT '',
  slots_json TEXT NOT NULL DEFAULT '{}', target_skill TEXT NOT NULL DEFAULT '',
  skill_diff TEXT NOT NULL DEFAULT '', from_whip INTEGER NOT NULL DEFAULT 0,
  user_decision TEXT NOT NULL DEFAULT 'pending', release_reason TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE task_review_cache (task_id TEXT PRIMARY KEY, input_hash TEXT NOT NULL, provider TEXT NOT NULL,
  review_json TEXT NOT NULL, updated_at_ms INTEGER NOT NULL);

INSERT INTO sessions(session_id, agent_id, source_path, is_subagent, turn_count, updated_at_ms) VALUES
  ('codex:abc', 'codex', '/l/abc', 0, 3, 1), ('codex:sub', 'codex', '/l/sub', 1, 2, 1),
  ('codex:empty', 'codex', '/l/empty', 0, 0, 1);
INSERT INTO events_core(event_id, session_id, agent_id, dotted_order, seq, kind, tool_name, source_path,
                        byte_offset, external_ref) VALUES
  ('e-single', 'codex:abc', 'codex', '1', 1, 'user', NULL, '/l/abc', 100, NULL),
  ('e-pair-a', 'codex:abc', 'codex', '2', 2, 'user', 'queued', '/l/abc', 200, NULL),
  ('e-pair-b', 'codex:abc', 'codex', '3', 3, 'assistant', NULL, '/l/abc', 200, NULL),
  ('e-taken', 'codex:abc', 'codex', '4', 4, 'assistant', NULL, '/l/abc', 300, NULL),
  ('codex:abc@300', 'codex:abc', 'codex', '5', 5, 'assistant', NULL, '/l/abc', 999, NULL),
  ('e-ext', 'codex:abc', 'codex', '6', 6, 'assistant', NULL, '/l/abc', 400, 'traces_db_event:1'),
  ('codex:abc:row7', 'codex:abc', 'codex', '7', 7, 'assistant', NULL, '/l/abc', 500, NULL);
INSERT INTO playbooks(card_id, content_hash, status, title, when_to_use, do_this, avoid, dont_use_when, workstream,
                      created_at_ms, updated_at_ms) VALUES
  ('c-template', 'h1', 'candidate', '登录页避坑复盘', 'w', 'd', 'a', 'n', NULL, 1, 42),
  ('c-ui', 'h2', 'candidate', 'Pin widths', 'layout', 'measure', 'guess', 'zebraword', ' ui-design ', 1, 1),
  ('c-proj', 'h3', 'candidate', 'Scope', 'w', 'd', 'a', 'n', 'project:alpha', 1, 1),
  ('c-blank', 'h4', 'candidate', 'Blank', 'w', 'd', 'a', 'n', '   ', 1, 1);
INSERT INTO playbooks_fts(card_id, collection_id, tokens) VALUES ('c-ui', 'local', 'pin widths zebraword');
INSERT INTO playbook_evidence(card_id, session_id, event_id, event_seq) VALUES
  ('c-ui', 'codex:abc', 'e-single', NULL),
  ('c-ui', 'codex:abc', NULL, 3),
  ('c-ui', 'codex:abc', 'e-taken', 4);
INSERT INTO recall_outcomes(id, card_id, mode, query_text, created_at_ms) VALUES
  ('r1', 'c-ui', 'on', '', 1), ('r2', 'c-ui', 'shadow', '', 1);
INSERT INTO task_review_cache VALUES ('t', 'h', 'p', '{}', 1);
INSERT INTO review_jobs VALUES ('j', 'f', 'h', 'v', 'done', '', 1, 1);
INSERT INTO review_cases(case_id, job_id, session_id, created_at, updated_at) VALUES ('k', 'j', 'codex:abc', 1, 1);
)SQL";

TEST(StoreMigrations, OldestShapeReachesCurrentSchemaAndRepairsData) {
  TempDir d;
  const fs::path file = d / "old.sqlite3";
  {
    auto c = raw(file);
    // Set up through a raw connection, since opening the store would already bring the file up to
    // date.
    exec(c, kOldestShape);
  }
  { auto s = open_ok(file); }
  // Covers the structure; everything after this checks what became of the sample rows.
  EXPECT_EQ(shape_of(file), current_shape());
  // Values to trace below: a session with no turns becomes noise, a flagged one subagent, the rest
  // interactive. The workstream " ui-design " is trimmed and prefixed, "project:alpha" is already
  // a scope and stays, and three blanks give an empty scope.
  auto c = raw(file);

  // Added columns with their defaults and backfills.
  EXPECT_EQ(column(c, "SELECT session_id || '=' || session_kind || '/' || derive_version FROM sessions ORDER BY 1"),
            (std::vector<std::string>{"codex:abc=interactive/1", "codex:empty=noise/1", "codex:sub=subagent/1"}));
  // The new id is the session id, @ and the byte offset, so offset 100 gives codex:abc@100. Two
  // events share offset 200 and get .0 and .1 in sequence order. The event with an external
  // reference and the one with a row id keep their ids. A user event without an origin becomes
  // typed, or queued if its tool name says so; others have none.
  EXPECT_EQ(column(c, "SELECT event_id || '=' || coalesce(user_origin, '-') FROM events_core ORDER BY seq"),
            (std::vector<std::string>{"codex:abc@100=typed", "codex:abc@200.0=queued", "codex:abc@200.1=-",
                                      "e-taken=-", "codex:abc@300=-", "e-ext=-", "codex:abc:row7=-"}));
  // Evidence follows only the renames that took effect; "e-taken" could not
  // move (its new id was taken), so its link stays on the existing event.
  EXPECT_EQ(column(c, "SELECT coalesce(event_id, '-') FROM playbook_evidence ORDER BY id"),
            (std::vector<std::string>{"codex:abc@100", "codex:abc@200.1", "e-taken"}));
  // A NULL id matches no event and would be counted here too, so 0 also shows that the link which
  // named only sequence number 3 was given its event id.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM playbook_evidence e WHERE NOT EXISTS (SELECT 1 FROM events_core v WHERE "
                      "v.event_id = e.event_id)"),
            "0");
  // The cached review of the old database is dropped and not carried over.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM task_review_cache"), "0");
  // Template card archived without touching its time.
  EXPECT_EQ(scalar(c, "SELECT status || '/' || updated_at_ms FROM playbooks WHERE card_id = 'c-template'"),
            "archived/42");
  // Scope keys filled from the workstream.
  EXPECT_EQ(column(c, "SELECT card_id || '=' || scope_key FROM playbooks ORDER BY card_id"),
            (std::vector<std::string>{"c-blank=", "c-proj=project:alpha", "c-template=", "c-ui=workstream:ui-design"}));
  // The card index no longer holds the not-when words.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM playbooks_fts WHERE playbooks_fts MATCH 'zebraword'"), "0");
  // The card's other words are still found, so the index was rebuilt and not just emptied.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM playbooks_fts WHERE playbooks_fts MATCH 'widths'"), "1");
  // Derived from the mode: r1 ran with "on" and counts as real exposure, r2 with "shadow" does
  // not.
  EXPECT_EQ(column(c, "SELECT id || '=' || is_real_exposure FROM recall_outcomes ORDER BY id"),
            (std::vector<std::string>{"r1=1", "r2=0"}));
  EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key = 'schema_version'"), "7");
}

// A database one step behind: everything but the acceptances table, the
// card link of review cases and the card index rebuild (flag "0").
TEST(StoreMigrations, RecentShapeGetsTheMissingPieces) {
  TempDir d;
  const fs::path file = d / "v6.sqlite3";
  { auto s = open_ok(file); }
  {
    auto c = raw(file);
    // review_cases is made again without its card column, so the upgrade has to add a column to an
    // existing table and not only create missing tables. The new card has "omega" as its not-when
    // text and no row in the search index.
    exec(c,
         "DROP TABLE workshop_acceptances; DROP TABLE specimen_encounters; DROP TABLE review_cases;"
         "CREATE TABLE review_cases (case_id TEXT PRIMARY KEY, job_id TEXT NOT NULL, session_id TEXT NOT NULL,"
         " slots_json TEXT NOT NULL DEFAULT '{}', facts_json TEXT, user_decision TEXT NOT NULL DEFAULT 'pending',"
         " created_at INTEGER NOT NULL,"
         " updated_at INTEGER NOT NULL);"
         "UPDATE meta SET value = '0' WHERE key = 'fts_no_dont_use_when';"
         "UPDATE meta SET value = '6' WHERE key = 'schema_version';"
         "INSERT INTO playbooks(card_id, content_hash, title, when_to_use, do_this, avoid, dont_use_when,"
         " created_at_ms, updated_at_ms) VALUES ('c1', 'h', 'Alpha', 'beta', 'gamma', 'delta', 'omega', 1, 1);");
  }
  { auto s = open_ok(file); }
  auto c = raw(file);
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM pragma_table_info('review_cases') WHERE name = 'playbook_card_id'"), "1");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_schema WHERE name = 'workshop_acceptances'"), "1");
  // The rebuild starts from the cards themselves: this one gets its row from title, when, do and
  // avoid, without omega.
  EXPECT_EQ(scalar(c, "SELECT group_concat(tokens) FROM playbooks_fts"), "alpha beta gamma delta");
  // The flag is set after the rebuild so that the next open does not repeat it.
  EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key = 'fts_no_dont_use_when'"), "1");
  EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key = 'schema_version'"), "7");
}

// A file this process already found current is checked again on the next
// open: a lost meta row or a dropped table brings back the full upgrade.
TEST(StoreMigrations, ReopenInTheSameProcessStillRepairs) {
  TempDir d;
  const fs::path file = d / "again.sqlite3";
  { auto s = open_ok(file); }
  { auto s = open_ok(file); }  // the quick path
  // Stays open over both repairs, as a second connection that changes the file behind the store's
  // back.
  auto c = raw(file);
  exec(c, "DELETE FROM meta WHERE key = 'overview_ai_daily_cap';");
  { auto s = open_ok(file); }
  // The lost row comes back with its default value.
  EXPECT_EQ(scalar(c, "SELECT value FROM meta WHERE key = 'overview_ai_daily_cap'"), "8");
  // This time the meta rows are all in place, so the quick check has to look at the tables as
  // well.
  exec(c, "DROP TABLE workshop_acceptances;");
  { auto s = open_ok(file); }
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_schema WHERE name = 'workshop_acceptances'"), "1");
}

// Two processes opening an old database together: the second waits for the
// first's schema changes and then finds nothing left to add.
TEST(StoreMigrations, ConcurrentOpensOfAnOldDatabaseBothSucceed) {
  // A race does not show in every run, so it is tried four times, each on a new old database.
  for (int round = 0; round < 4; ++round) {
    TempDir d;
    const fs::path file = d / "old.sqlite3";
    {
      auto c = raw(file);
      // WAL is switched on beforehand, so the threads compete over the migration and not over the
      // change of journal mode.
      exec(c, "PRAGMA journal_mode = WAL;");
      exec(c, kOldestShape);
    }
    // Each thread writes only to its own place and the vector keeps its size, so no lock is
    // needed.
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        // Four threads stand in for the processes, each with its own connection. Results are
        // collected as text and checked after the join.
        auto s = Store::open(file);
        if (!s) errors[i] = s.error().message();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // Success alone would not be enough: the file must also have the complete schema, with no step
    // lost between the competing opens.
    EXPECT_EQ(shape_of(file), current_shape());
  }
}

// ---- meta ---------------------------------------------------------------------------

TEST(StoreMeta, GetSetAndRules) {
  TempDir d;
  auto s = open_ok(d / "engine.sqlite3");
  // A key that does not exist is a success with no value, which is not the same as a failed read.
  EXPECT_EQ(*s.get_meta("never"), std::nullopt);
  ASSERT_TRUE(s.set_meta("k", "a"));
  ASSERT_TRUE(s.set_meta("k", "b"));
  EXPECT_EQ(*s.get_meta("k"), "b");
  ASSERT_TRUE(s.set_meta("k", ""));
  // An empty text is a stored value and must not read back as absent.
  EXPECT_EQ(*s.get_meta("k"), std::optional<std::string>(""));

  const auto defaults = core_model::signals::AutoPromptRules::defaults();
  // Opening has already stored the default rules, so the key exists without any set_meta.
  EXPECT_EQ(*s.get_meta("auto_prompt_rules_json"), defaults.to_json());
  ASSERT_TRUE(s.set_meta("auto_prompt_rules_json", "not json"));
  // Text that is no valid document leads to the default rules and not to an error, so damaged
  // settings do not stop the caller.
  EXPECT_EQ(s.load_auto_prompt_rules().to_json(), defaults.to_json());
  ASSERT_TRUE(s.set_meta("auto_prompt_rules_json",
                         R"({"injected_prefixes":["x"],"codex_scheduled_prefixes":[],"automated_prefixes":["y"],)"
                         R"("subagent_always_prefixes":[],"subagent_short_prefixes":["z"]})"));
  auto rules = s.load_auto_prompt_rules();
  EXPECT_EQ(rules.injected_prefixes, std::vector<std::string>{"x"});
  EXPECT_EQ(rules.subagent_short_prefixes, std::vector<std::string>{"z"});
  // A stored document is never overwritten by the seed.
  auto again = open_ok(d / "engine.sqlite3");
  // The second store opens the same file while the first is still open, and it finds "y" instead
  // of the defaults.
  EXPECT_EQ(again.load_auto_prompt_rules().automated_prefixes, std::vector<std::string>{"y"});
}

TEST(MetaValues, IntegerAndFlagRules) {
  // The whole text has to be a number: a sign is allowed, but blanks, fractions and a sign without
  // digits give no value. The twenty nines exceed 64 bits and are refused, not cut down to the
  // maximum, while INT64_MAX itself still fits.
  struct IntCase {
    const char* text;
    std::optional<int64_t> value;
  } ints[] = {
      {"12", 12}, {"+12", 12}, {"-7", -7}, {"0", 0}, {" 12", std::nullopt}, {"12 ", std::nullopt},
      {"1.5", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : ints) EXPECT_EQ(core_store::db::meta_int(c.text), c.value) << c.text;
  // On means "1" or "true" in any of these spellings. There is no trimming and no rule that
  // nonzero is true, so "true " and "2" are off.
  for (const char* on : {"1", "true", "TRUE", "True"}) EXPECT_TRUE(core_store::db::meta_flag(on)) << on;
  for (const char* off : {"yes", "2", "", "true ", "0"}) EXPECT_FALSE(core_store::db::meta_flag(off)) << off;
}

}  // namespace
}  // namespace store_test
