// The incremental ingest run over a fixture home holding every agent's format
// and the outside databases, and over the real sample homes.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <tbb/global_control.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "core_ingest/engine/run.hpp"
#include "core_store/db/store.hpp"
#include "engine/changes.hpp"
#include "engine/dispatch.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest;
using core_model::types::SessionRecord;
using ingest_test::q;
using ingest_test::sql_exec;
using ingest_test::TempDir;
using ingest_test::write_file;
namespace fs = std::filesystem;

// Runs the incremental ingest against throwaway homes and checks what the report, the store and
// stderr say afterwards. The fixture builds a home with sources for several agents, the outside
// databases and a new store; its tests call the run, change something in the home or the store,
// and call it again. The first run leaves cursors in the store, so the counts of a later run show
// which sources a change makes the engine read again. The plain tests after the fixture call
// change detection, parallel parsing and report formatting directly, or ingest an empty home and
// the sample homes.
fs::path fixtures() { return fs::path(QM_TEST_DIR) / "fixtures"; }

// Every test works on its own copy of the fixture home, so it can append to, replace, lock or
// delete sources without touching the checked-in fixtures. The store file sits beside the home in
// the temp directory, not inside it, so it is never part of what is being ingested.
class RunHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    fs::copy(ingest_test::fixture_home(), home_, fs::copy_options::recursive);
    fs::create_directories(home_ / ".grok/sessions");
    fs::copy(fixtures() / "grok", home_ / ".grok/sessions", fs::copy_options::recursive);
    fs::create_directories(home_ / ".workbuddy/projects/proj");
    fs::copy(fixtures() / "workbuddy/abc.jsonl", home_ / ".workbuddy/projects/proj/abc.jsonl");
    // Read fine, holds no session: skipped like any unchanged source on the next run.
    write_file(home_ / ".workbuddy/projects/proj/quiet.jsonl", "{\"sessionId\":\"quiet\",\"isMeta\":true}\n");
    fs::create_directories(home_ / ".cursor/projects/p1/agent-transcripts");
    fs::copy(fixtures() / "cursor/t1.jsonl", home_ / ".cursor/projects/p1/agent-transcripts/t1.jsonl");
    fs::create_directories(home_ / ".gemini/antigravity");
    fs::copy(fixtures() / "antigravity", home_ / ".gemini/antigravity", fs::copy_options::recursive);

    opencode_ = home_ / ".local/share/opencode/opencode.db";
    // One session with one user message. discover_sources does not list it, yet the report counts
    // it as one more item discovered and parsed.
    sql_exec(opencode_, std::string(ingest_test::kOpenCodeSchema) +
                            "INSERT INTO session_v2 VALUES('s1', NULL, NULL, '/w', 500);"
                            "INSERT INTO session_message VALUES('m1','s1',1,1000,'user','{\"text\":\"Plan the release\"}');");
    vscdb_ = home_ / "Library/Application Support/Cursor/User/globalStorage/state.vscdb";
    // Schema without rows: no composer conversation exists here, so the text of trace b1 can come
    // from the traces events alone.
    sql_exec(vscdb_, ingest_test::kVscdbSchema);
    traces_ = home_ / "Library/Application Support/traces/traces.db";
    // t1 shares its id with the Cursor transcript t1.jsonl and s1 with the OpenCode session, so
    // both are left out as covered. b1 has no other source and is the one trace the bridge must
    // add, which is why a full run expects bridge_traces_ingested to be 1.
    sql_exec(traces_, std::string(ingest_test::kTracesSchema) +
                          "INSERT INTO traces VALUES"
                          "('t1','cursor','Covered by the transcript','',1,NULL,''),"
                          "('s1','opencode','Covered by OpenCode','',1,NULL,''),"
                          "('b1','cursor','Bridge only','',1700000000000,NULL,'');"
                          "INSERT INTO events VALUES(1,'b1','{\"type\":\"user\",\"content\":\"from the bridge\"}');");
    // A fatal failure here makes the framework skip the test body, so no test dereferences an
    // empty store_.
    auto store = core_store::Store::open(tmp_ / "db/engine.sqlite3");
    ASSERT_TRUE(store.has_value());
    store_.emplace(std::move(*store));
    cfg_.home = home_;
  }

  // Uses EXPECT because ASSERT needs a function that returns void. After a failed run the caller
  // gets a default report, so its own checks still execute and fail on the counts.
  engine::IngestReport run() {
    auto r = engine::run_incremental_ingest(*store_, cfg_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r.value_or(engine::IngestReport{});
  }

  // Reads the store through a separate read-only connection, so it sees what the run committed
  // rather than any state held in store_. An empty path means the fixture's own store; the FIFO
  // test passes the store of its current round.
  std::map<std::string, int> sessions_per_agent(const fs::path& store_file = {}) {
    std::map<std::string, int> out;
    sqlite3* db = nullptr;
    const fs::path file = store_file.empty() ? tmp_ / "db/engine.sqlite3" : store_file;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT agent_id, count(*) FROM sessions GROUP BY agent_id", -1, &st, nullptr);
    // A failed prepare leaves st null, and the loop then yields an empty map, which shows up as a
    // mismatch in the caller's comparison.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int(st, 1);
    }
    // The statement has to go first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // Raw SQL on our own store, for conditions a test sets up.
  void store_exec(const std::string& sql) { sql_exec(tmp_ / "db/engine.sqlite3", sql); }

  TempDir tmp_;
  fs::path home_, opencode_, vscdb_, traces_;
  std::optional<core_store::Store> store_;
  engine::IngestConfig cfg_;
};

TEST_F(RunHome, OneCallIngestsEveryAgentThenSkipsEverything) {
  const std::size_t sources = engine::discover_sources(cfg_).size();
  ASSERT_GE(sources, 9u);
  // Taken before the first run and compared after the second, so a write to an outside database by
  // either run would show.
  const std::string digests = ingest_test::file_digest(opencode_) + ingest_test::file_digest(traces_) +
                              ingest_test::file_digest(vscdb_);

  const auto first = run();
  EXPECT_EQ(first.files_discovered, sources + 1);  // + one OpenCode session
  EXPECT_EQ(first.files_parsed, sources + 1);
  EXPECT_EQ(first.files_skipped_unchanged, 0u);
  EXPECT_EQ(first.bridge_traces_ingested, 1u);  // t1 and s1 were covered natively
  EXPECT_GE(first.sessions_upserted, 9u);
  // Each session lands in exactly one of the three value classes, so the classes add up to the
  // total.
  EXPECT_EQ(first.high_value_sessions + first.candidate_sessions + first.noise_sessions, first.sessions_upserted);
  EXPECT_GT(first.events_inserted, first.sessions_upserted);
  EXPECT_GT(first.db_size_bytes, 0u);
  EXPECT_EQ(store_->get_meta("derive_version").value(), "6");

  EXPECT_EQ(first.sessions_upserted, 9u);
  // The counts add up to the nine sessions above. Cursor has two, the t1 transcript and the
  // bridge's b1, and WorkBuddy has one because quiet.jsonl is parsed but holds no session.
  const std::map<std::string, int> want = {{"antigravity", 1}, {"claude-code", 1}, {"codex", 2}, {"cursor", 2},
                                           {"grok", 1},        {"opencode", 1}, {"workbuddy", 1}};
  EXPECT_EQ(sessions_per_agent(), want);

  const auto second = run();
  EXPECT_EQ(second.files_discovered, first.files_discovered);
  EXPECT_EQ(second.files_skipped_unchanged, second.files_discovered);
  EXPECT_EQ(second.files_parsed, 0u);
  EXPECT_EQ(second.sessions_upserted, 0u);
  EXPECT_EQ(second.events_inserted, 0u);
  EXPECT_EQ(second.bridge_traces_ingested, 0u);

  // Outside databases were only read.
  EXPECT_EQ(ingest_test::file_digest(opencode_) + ingest_test::file_digest(traces_) + ingest_test::file_digest(vscdb_),
            digests);
}

// Growing one file must not disturb the others: its cursor no longer matches, its one session is
// upserted again, and everything else, the OpenCode session included, stays skipped.
TEST_F(RunHome, AppendedLineReparsesOneFile) {
  run();
  std::ofstream(home_ / ".workbuddy/projects/proj/abc.jsonl", std::ios::app)
      << "{\"sessionId\":\"abc\",\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"one more\"}]}\n";
  const auto r = run();
  EXPECT_EQ(r.files_parsed, 1u);
  EXPECT_EQ(r.sessions_upserted, 1u);
  EXPECT_EQ(r.files_skipped_unchanged, r.files_discovered - 1);
}

TEST_F(RunHome, ReplacedFileWithNewInodeIsParsedAgain) {
  run();
  const fs::path f = home_ / ".cursor/projects/p1/agent-transcripts/t1.jsonl";
  const auto mtime = fs::last_write_time(f);
  // The copy is made while the original still exists, so the two can't share an inode number.
  // Removing first could let the file system hand the old number to the new file, and the test
  // would then prove nothing.
  fs::copy_file(f, tmp_ / "copy.jsonl");
  fs::remove(f);
  fs::rename(tmp_ / "copy.jsonl", f);
  // With content, size and modification time all as before, the inode is the one thing left that
  // can trigger the new parse.
  fs::last_write_time(f, mtime);
  EXPECT_EQ(run().files_parsed, 1u);
}

TEST_F(RunHome, DeriveVersionRule) {
  run();
  struct Case {
    const char* stored;
    bool forces;
  };
  // A stored value forces a full parse unless it reads as a number of at least 6. A leading plus
  // is accepted, so "+6" counts as 6, but a leading space is not, so " 6" is treated like any
  // other text that is no number.
  const Case cases[] = {{"5", true}, {" 6", true}, {"abc", true}, {"", true}, {"+", true},
                        {"6", false}, {"+6", false}, {"7", false}};
  for (const auto& c : cases) {
    // Set afresh before each run, so a case doesn't depend on what the previous run left in the
    // store.
    ASSERT_TRUE(store_->set_meta("derive_version", c.stored).has_value());
    const auto r = run();
    EXPECT_EQ(r.files_parsed > 0, c.forces) << "'" << c.stored << "'";
    // A forced run must redo the bridge too, although neither the traces nor the sources have
    // changed.
    if (c.forces) {
      EXPECT_EQ(r.bridge_traces_ingested, 1u) << c.stored;
    }
  }
}

TEST_F(RunHome, SessionsOfOlderDeriveVersionAreParsedAgain) {
  run();
  // The store-wide version stays at 6 here; a single old row is enough to make its source pending.
  // Only the Grok file is read again and the bridge stays idle, since a Grok session can't come
  // from it.
  store_exec("UPDATE sessions SET derive_version = 5 WHERE session_id = 'grok:s-main'");
  auto r = run();
  EXPECT_EQ(r.files_parsed, 1u);
  EXPECT_EQ(r.bridge_traces_ingested, 0u);
  // A stale Cursor or OpenCode session forces the bridge.
  store_exec("UPDATE sessions SET derive_version = 5 WHERE session_id = 'cursor:b1'");
  r = run();
  EXPECT_EQ(r.bridge_traces_ingested, 1u);
  EXPECT_EQ(run().bridge_traces_ingested, 0u);
}

TEST_F(RunHome, BrokenSourcesCostOnlyThemselves) {
  // OpenCode's database a symbolic link: not read at all, no line.
  fs::rename(opencode_, tmp_ / "oc.db");
  fs::create_symlink(tmp_ / "oc.db", opencode_);
  // The traces database locked by its owner: the bridge writes nothing this run.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(traces_.c_str(), &writer), SQLITE_OK);
  // An exclusive transaction keeps other connections from reading in rollback-journal mode. The
  // update sets titles to themselves and is rolled back later, so the rows are the same once the
  // lock is gone.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; UPDATE traces SET title = title", nullptr, nullptr, nullptr),
            SQLITE_OK);
  testing::internal::CaptureStderr();
  const auto r = run();
  const std::string err = testing::internal::GetCapturedStderr();
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(err.find("OpenCode history unavailable"), std::string::npos) << err;
  EXPECT_NE(err.find("Traces bridge unavailable: SQLite error: "), std::string::npos) << err;
  EXPECT_EQ(r.bridge_traces_ingested, 0u);
  // Of the nine sessions of a full run, OpenCode's s1 and the bridge's b1 are out of reach here,
  // which leaves seven.
  EXPECT_GE(r.sessions_upserted, 7u);
  // The bridge kept no cursor, so it runs again once the lock is gone; with
  // OpenCode unread its conversation now comes from the bridge too.
  EXPECT_EQ(run().bridge_traces_ingested, 2u);

  // A regular OpenCode file that is not a database: one line, the run goes on.
  fs::remove(opencode_);
  write_file(opencode_, std::string(4096, 'x'));
  testing::internal::CaptureStderr();
  auto again = engine::run_incremental_ingest(*store_, cfg_);
  const std::string err2 = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(err2.find("OpenCode history unavailable: SQLite error: "), std::string::npos) << err2;
}

// SQLite opens a database's rollback journal, write-ahead log and
// shared-memory file by name, and an open of a FIFO waits for a writer. A
// FIFO beside any database the run reads from the home costs at most that
// database: the run ends, and every other agent's sessions come in.
TEST_F(RunHome, AFifoBesideAnOutsideDatabaseNeverStopsTheRun) {
  // Adds a fourth outside database, so that Antigravity's own summaries file gets the same
  // treatment as the other three.
  const fs::path summaries = home_ / ".gemini/antigravity/conversation_summaries.db";
  sql_exec(summaries,
           "CREATE TABLE conversation_summaries(conversation_id TEXT, workspace_uris TEXT, "
           "parent_conversation_id TEXT, nesting_depth INTEGER, agent_name TEXT);"
           "CREATE TABLE conversation_parents(conversation_id TEXT, parent_id TEXT);");
  // The agents that must come through whichever database is hit. Cursor and OpenCode are left out
  // because their sessions may be lost with their database; Antigravity stays in, as losing its
  // summaries must not cost its session.
  const std::map<std::string, int> others = {
      {"antigravity", 1}, {"claude-code", 1}, {"codex", 2}, {"grok", 1}, {"workbuddy", 1}};
  int round = 0;
  for (const fs::path& db : {opencode_, vscdb_, traces_, summaries}) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      const fs::path fifo = db.native() + suffix;
      const std::string name = db.filename().string() + suffix;
      ASSERT_TRUE(ingest_test::make_fifo(fifo)) << name;
      // Four databases with three suffixes make twelve rounds. Each has a new store without
      // cursors, so each run has to read every source again instead of skipping it.
      const fs::path store_file = tmp_ / ("fifo-" + std::to_string(++round)) / "engine.sqlite3";
      // Starts as an error, so a run that never finishes or a store that fails to open is caught
      // by the has_value check below.
      std::expected<engine::IngestReport, IngestError> r = std::unexpected(IngestError::io({}));
      testing::internal::CaptureStderr();
      const bool ended = ingest_test::returns_without_writer(
          [&] {
            auto store = core_store::Store::open(store_file);
            if (store) r = engine::run_incremental_ingest(*store, cfg_);
          },
          {fifo}, std::chrono::seconds(120));
      const std::string err = testing::internal::GetCapturedStderr();
      // Removed before the checks, so the next round has a single FIFO in the home.
      fs::remove(fifo);
      EXPECT_TRUE(ended) << name << ": the run waits on the FIFO";
      ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
      std::map<std::string, int> got = sessions_per_agent(store_file);
      // Drops agents that are allowed to be missing or present, leaving a map that can be compared
      // for equality.
      std::erase_if(got, [&](const auto& kv) { return !others.contains(kv.first); });
      EXPECT_EQ(got, others) << name << "\n" << err;
    }
  }
}

TEST_F(RunHome, SourcesAreReadOnlyUpToTheSizeChangeDetectionSaw) {
  // A source that grew after the scan: the parse stops where the scan saw the
  // end, and the cursor says so, so the next run reads the file again.
  const auto rules = core_model::signals::AutoPromptRules::defaults();
  const auto index = parsers::antigravity::load_antigravity_workspace_index(home_);
  // The context holds pointers to the two locals above, so they have to outlive every parse_source
  // call.
  const engine::ParseContext ctx{&rules, &index};
  int shortened = 0;
  for (const auto& src : engine::discover_sources(cfg_)) {
    // A Grok source is a folder; change detection and the cursor go by the chat file inside it.
    const fs::path key = src.kind == engine::SourceKind::GrokSessionDir ? src.path / "chat_history.jsonl" : src.path;
    const std::string text = ingest_test::read_file(key);
    // The end of the first half of its lines.
    std::size_t lines = std::count(text.begin(), text.end(), '\n'), bound = 0;
    // Moves past one newline at a time, so bound ends at the start of a line. With five lines, 5 /
    // 2 = 2 and bound is the offset just after the second newline. A file with one line or none
    // leaves it at 0 and is passed over.
    for (std::size_t seen = 0; seen < lines / 2; ++seen) bound = text.find('\n', bound) + 1;
    if (bound == 0) continue;
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The real inode with a shortened size imitates a scan that ran before the second half was
    // written.
    const engine::FileStamp stamp{static_cast<uint64_t>(st.st_ino), bound, 0};
    auto full = engine::parse_source(ctx, {src, 0, std::nullopt});
    auto part = engine::parse_source(ctx, {src, 0, stamp});
    if (!part) continue;  // the first half holds no session
    SCOPED_TRACE(key.native());
    EXPECT_EQ(part->cursor.byte_offset, bound);
    for (const auto& e : part->events) {
      // A source can yield events that point into other files, and the bound says nothing about
      // those.
      if (e.pointer.source_path == parsers::path_text(key)) {
        EXPECT_LE(e.pointer.byte_offset + e.pointer.byte_len, bound);
      }
    }
    ASSERT_TRUE(full.has_value());
    if (part->events.size() < full->events.size()) ++shortened;
  }
  // Keeps the test from passing emptily: skipped sources prove nothing, so at least four must have
  // lost events to the bound.
  EXPECT_GE(shortened, 4);
}

TEST(ChangeDetection, UnreadableSourceIsReportedNotSkipped) {
  TempDir tmp;
  write_file(tmp / "a.jsonl", "{}\n");
  write_file(tmp / "g/chat_history.jsonl", "{}\n");
  std::unordered_map<std::string, core_model::types::IngestCursor> cursors;
  // The file is three bytes long, so a cursor at offset 3 matches it and the source counts as
  // unchanged. The Grok cursor below stops at 2 of 3 bytes and makes its folder pending.
  auto c = parsers::ingest_cursor_for_file(tmp / "a.jsonl", "cursor", 3);
  ASSERT_TRUE(c.has_value());
  cursors[c->source_path] = *c;
  auto g = parsers::ingest_cursor_for_file(tmp / "g/chat_history.jsonl", "grok", 2);  // size differs
  cursors[g->source_path] = *g;
  std::vector<engine::DiscoveredSource> sources = {{engine::SourceKind::Cursor, tmp / "a.jsonl"},
                                                   {engine::SourceKind::WorkBuddy, tmp / "vanished.jsonl"},
                                                   {engine::SourceKind::GrokSessionDir, tmp / "g"}};
  testing::internal::CaptureStderr();
  auto scan = engine::detect_changes(sources, cursors, {}, false);
  const std::string err = testing::internal::GetCapturedStderr();
  // The three sources split one each into unchanged, unreadable and pending.
  EXPECT_EQ(scan.unchanged, 1u);
  EXPECT_EQ(scan.unreadable, 1u);
  ASSERT_EQ(scan.pending.size(), 1u);
  EXPECT_EQ(scan.pending[0].source.path, tmp / "g");  // the folder, judged by its chat file
  EXPECT_NE(err.find("Source unavailable: " + (tmp / "vanished.jsonl").native()), std::string::npos) << err;
  // Forced sources are pending whatever their cursor says.
  auto forced = engine::detect_changes(sources, cursors, {}, true);
  EXPECT_EQ(forced.pending.size(), 3u);
  // The set names single sources to read again: a.jsonl joins the Grok folder, while the vanished
  // file is still not pending.
  auto stale = engine::detect_changes(sources, cursors, {(tmp / "a.jsonl").native()}, false);
  EXPECT_EQ(stale.pending.size(), 2u);
}

TEST(RunReport, JsonShapeAndRounding) {
  engine::IngestReport r;
  r.elapsed_ms = engine::round_elapsed_ms(812.3749);
  EXPECT_DOUBLE_EQ(r.elapsed_ms, 812.37);
  // 812.375 has an exact binary form, so this is a true half and shows that halves round up. The
  // value above lies just below the half and rounds down.
  EXPECT_DOUBLE_EQ(engine::round_elapsed_ms(812.375), 812.38);
  r.files_discovered = 41;
  const std::string text = engine::to_json(r).dump();
  // Comparing the whole text pins the key names, their order and the two-decimal number at once.
  EXPECT_EQ(text,
            "{\"elapsed_ms\":812.37,\"files_discovered\":41,\"files_skipped_unchanged\":0,\"files_parsed\":0,"
            "\"sessions_upserted\":0,\"events_inserted\":0,\"high_value_sessions\":0,\"candidate_sessions\":0,"
            "\"noise_sessions\":0,\"bridge_traces_ingested\":0,\"db_size_bytes\":0}");
}

TEST(RunEmptyHome, NothingFoundLeavesDeriveVersionAbsent) {
  TempDir tmp;
  auto store = core_store::Store::open(tmp / "db.sqlite3");
  ASSERT_TRUE(store.has_value());
  engine::IngestConfig cfg;
  // This directory is never created: a missing home is an empty result, not an error.
  cfg.home = tmp / "empty-home";
  auto r = engine::run_incremental_ingest(*store, cfg);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->files_discovered, 0u);
  EXPECT_EQ(r->sessions_upserted, 0u);
  // The outer value is the lookup's success and the inner one the entry itself, so this tells "not
  // stored" from "could not read".
  EXPECT_FALSE(store->get_meta("derive_version").value().has_value());
}

// ---- parallel dispatch -----------------------------------------------------------

TEST(ParallelParse, OrderHoldsWhateverTheThreadCount) {
  TempDir tmp;
  const auto rules = core_model::signals::AutoPromptRules::defaults();
  const parsers::antigravity::AgWorkspaceIndex index;
  std::vector<engine::PendingSource> sources;
  for (int i = 0; i < 60; ++i) {
    const fs::path p = tmp / ("p/agent-transcripts/c" + std::to_string(i) + ".jsonl");
    // Every third source gives nothing (no events), every seventh fails (missing file).
    if (i % 7 != 3) {
      // Sources 3, 10, 17 and so on up to 59 get no file. Of the rest, multiples of three hold a
      // line that yields no events.
      write_file(p, i % 3 == 0 ? std::string("{\"type\":\"turn_ended\"}\n")
                               : "{\"role\":\"user\",\"content\":\"prompt number " + std::to_string(i) + "\"}\n");
    }
    sources.push_back({{engine::SourceKind::Cursor, p}, 0, std::nullopt});
  }
  std::vector<std::string> want;
  // Built in input order: c1, c2, c4, c5, c7, c8, then c11, since c9 is a multiple of three and
  // c10 is missing. 34 of the 60 sources remain.
  for (int i = 0; i < 60; ++i) {
    if (i % 7 != 3 && i % 3 != 0) want.push_back("cursor:c" + std::to_string(i));
  }
  for (int threads : {1, 3, 8}) {
    // The limit lasts as long as this object, so each pass of the loop sets its own thread count.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    testing::internal::CaptureStderr();
    auto out = engine::parse_sources_parallel(sources, engine::ParseContext{&rules, &index});
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> got;
    // Failed and empty sources must leave no gap or placeholder in the result, and the rest must
    // keep input order even when a later one finishes first.
    for (const auto& b : out) got.push_back(b.session.session_id);
    EXPECT_EQ(got, want) << threads;
    EXPECT_NE(err.find("Cursor transcript unavailable: no such file or directory"), std::string::npos) << err;
  }
  EXPECT_TRUE(engine::parse_sources_parallel({}, engine::ParseContext{&rules, &index}).empty());
}

// ---- real sample data --------------------------------------------------------------

TEST(RunRealHomes, SampleHomesIngestAndThenSkip) {
  for (const char* agent : {"claude-code", "codex", "opencode"}) {
    const fs::path home = ingest_test::testdata() / "agents" / agent / "home";
    ASSERT_TRUE(fs::exists(home)) << home;
    // A new store for each agent keeps the counts apart. The sample home itself is ingested in
    // place, not copied.
    TempDir tmp;
    auto store = core_store::Store::open(tmp / "db.sqlite3");
    ASSERT_TRUE(store.has_value());
    engine::IngestConfig cfg;
    cfg.home = home;
    testing::internal::CaptureStderr();
    auto first = engine::run_incremental_ingest(*store, cfg);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.has_value()) << agent;
    if (std::string_view(agent) != "opencode") {
      EXPECT_GT(first->files_discovered, 0u) << agent;
      EXPECT_GT(first->sessions_upserted, 0u) << agent;
    } else {
      // OpenCode 1.19's own tables: its ten top-level sessions, the sub-agent's
      // child session left out.
      EXPECT_EQ(err.find("OpenCode history unavailable"), std::string::npos) << err;
      EXPECT_EQ(first->files_discovered, 10u);
      EXPECT_EQ(first->files_parsed, 10u);
      EXPECT_EQ(first->sessions_upserted, 10u);
      // The second count ignores NULL, so it is 1 if the sub-agent's child session was stored and
      // 0 if it was left out.
      auto st = store->connection().prepare(
          "SELECT count(*), count(CASE WHEN session_id = 'opencode:ses_d654a45a7ffe6AicX3E2km72nr' THEN 1 END) "
          "FROM sessions WHERE agent_id = 'opencode'");
      ASSERT_TRUE(st.has_value());
      // A step that fails counts as no row here, so both end the test before the columns are read.
      ASSERT_TRUE(st->step().value_or(false));
      EXPECT_EQ(st->column_int64(0), 10);
      EXPECT_EQ(st->column_int64(1), 0);
    }
    auto second = engine::run_incremental_ingest(*store, cfg);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->files_parsed, 0u) << agent;
    EXPECT_EQ(second->files_skipped_unchanged, second->files_discovered) << agent;
  }
}

}  // namespace
