// The streamed write stores exactly what the held write stores: every row of
// every table (sessions, events, cursors, scores, full-text rows, meta) and
// the schema with its indexes, on
// the sample homes, on a home with every agent's format and the outside
// databases, and on a generated corpus; cold, and again after files change.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "core_ingest/engine/run.hpp"
#include "core_store/db/store.hpp"
#include "corpus.hpp"
#include "test_util.hpp"

namespace {

using namespace core_ingest;
using ingest_test::sql_exec;
using ingest_test::TempDir;
using ingest_test::write_file;
namespace fs = std::filesystem;

// Columns that hold the clock time of the run that wrote the row.
const std::set<std::string> kClockColumns = {"updated_at_ms", "created_at_ms"};

// Every row of every table of the store at `db` as text, tables by name and
// rows sorted; row ids and the full-text index's own tables left out (their
// numbers follow the write order, not the content).
std::string dump(const fs::path& db) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto rows_of = [&](const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const std::string name = sqlite3_column_name(st, c);
        row += name + "=";
        if (kClockColumns.contains(name)) {
          row += sqlite3_column_type(st, c) == SQLITE_NULL ? "null" : "<clock>";
        } else if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          row += "null";
        } else {
          row += std::to_string(sqlite3_column_type(st, c)) + ":";
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          row.append(t, static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
        }
        row += '\x1f';
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  };
  std::vector<std::string> tables, virtuals;
  for (const auto& r : rows_of("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string name = r.substr(7, r.find('\x1f') - 7);
    if (name.starts_with("sqlite_")) continue;
    (r.find("CREATE VIRTUAL TABLE") != std::string::npos ? virtuals : tables).push_back(name);
  }
  // The schema too: indexes dropped for a bulk load must all come back as they were.
  std::string out = "== schema\n";
  for (const auto& r : rows_of("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) out += r + "\n";
  for (const auto& t : tables) {
    const bool shadow = std::any_of(virtuals.begin(), virtuals.end(),
                                    [&](const std::string& v) { return t.starts_with(v + "_"); });
    if (shadow) continue;
    auto rows = rows_of("SELECT * FROM \"" + t + "\"");
    // Each store draws its own id when it is made.
    if (t == "meta") std::erase_if(rows, [](const std::string& r) { return r.starts_with("key=3:database_id\x1f"); });
    std::sort(rows.begin(), rows.end());
    out += "== " + t + " (" + std::to_string(rows.size()) + ")\n";
    for (const auto& row : rows) out += row + "\n";
  }
  for (const auto& v : virtuals) {
    auto rows = rows_of("SELECT * FROM \"" + v + "\"");
    std::sort(rows.begin(), rows.end());
    out += "== " + v + " (" + std::to_string(rows.size()) + ")\n";
    for (const auto& row : rows) out += row + "\n";
  }
  sqlite3_close(h);
  return out;
}

// Two stores of one home, one per write mode, run after run.
class WriteModes {
 public:
  WriteModes(const fs::path& root, const fs::path& home, bool subagents) {
    cfg_.home = home;
    cfg_.include_subagents = subagents;
    for (int m = 0; m < 2; ++m) {
      paths_[m] = root / (m == 0 ? "held" : "streamed") / "engine.sqlite3";
      auto s = core_store::Store::open(paths_[m]);
      EXPECT_TRUE(s.has_value());
      if (s) stores_[m].emplace(std::move(*s));
    }
  }

  // One run in each mode; their reports (but the times) and stores agree.
  void run_and_compare(const char* what) {
    SCOPED_TRACE(what);
    nlohmann::json reports[2];
    for (int m = 0; m < 2; ++m) {
      auto r = engine::run_incremental_ingest(*stores_[m], cfg_,
                                              m == 0 ? engine::WriteMode::held : engine::WriteMode::streamed);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      reports[m] = engine::to_json(*r);
      reports[m].erase("elapsed_ms");
      reports[m].erase("db_size_bytes");
    }
    EXPECT_EQ(reports[0], reports[1]);
    const std::string held = dump(paths_[0]), streamed = dump(paths_[1]);
    EXPECT_GT(held.size(), 200u);
    EXPECT_TRUE(held == streamed) << first_difference(held, streamed);
  }

 private:
  static std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    const std::size_t from = a.rfind('\n', i) == std::string::npos ? 0 : a.rfind('\n', i) + 1;
    return "held:     " + a.substr(from, 300) + "\nstreamed: " + b.substr(from, 300);
  }

  engine::IngestConfig cfg_;
  fs::path paths_[2];
  std::optional<core_store::Store> stores_[2];
};

fs::path fixtures() { return fs::path(QM_TEST_DIR) / "fixtures"; }

// The fixture home with every agent's format, OpenCode's database and the
// traces bridge, as the run tests build it.
void build_every_agent_home(const fs::path& home) {
  fs::copy(ingest_test::fixture_home(), home, fs::copy_options::recursive);
  fs::create_directories(home / ".grok/sessions");
  fs::copy(fixtures() / "grok", home / ".grok/sessions", fs::copy_options::recursive);
  fs::create_directories(home / ".workbuddy/projects/proj");
  fs::copy(fixtures() / "workbuddy/abc.jsonl", home / ".workbuddy/projects/proj/abc.jsonl");
  write_file(home / ".workbuddy/projects/proj/quiet.jsonl", "{\"sessionId\":\"quiet\",\"isMeta\":true}\n");
  fs::create_directories(home / ".cursor/projects/p1/agent-transcripts");
  fs::copy(fixtures() / "cursor/t1.jsonl", home / ".cursor/projects/p1/agent-transcripts/t1.jsonl");
  fs::create_directories(home / ".gemini/antigravity");
  fs::copy(fixtures() / "antigravity", home / ".gemini/antigravity", fs::copy_options::recursive);
  sql_exec(home / ".local/share/opencode/opencode.db",
           std::string(ingest_test::kOpenCodeSchema) +
               "INSERT INTO session_v2 VALUES('s1', NULL, NULL, '/w', 500);"
               "INSERT INTO session_message VALUES('m1','s1',1,1000,'user','{\"text\":\"Plan the release\"}');");
  sql_exec(home / "Library/Application Support/Cursor/User/globalStorage/state.vscdb", ingest_test::kVscdbSchema);
  sql_exec(home / "Library/Application Support/traces/traces.db",
           std::string(ingest_test::kTracesSchema) +
               "INSERT INTO traces VALUES"
               "('t1','cursor','Covered by the transcript','',1,NULL,''),"
               "('b1','cursor','Bridge only','',1700000000000,NULL,'');"
               "INSERT INTO events VALUES(1,'b1','{\"type\":\"user\",\"content\":\"from the bridge\"}');");
}

void append(const fs::path& file, const std::string& text) {
  std::ofstream f(file, std::ios::app | std::ios::binary);
  f << text;
}

TEST(WriteModes, SampleHomesStoreTheSameRows) {
  for (const char* agent : {"claude-code", "codex", "opencode"}) {
    for (bool subagents : {false, true}) {
      TempDir tmp;
      WriteModes modes(tmp.path(), ingest_test::testdata() / "agents" / agent / "home", subagents);
      modes.run_and_compare(agent);
      modes.run_and_compare("unchanged");
    }
  }
}

TEST(WriteModes, EveryAgentHomeStoresTheSameRowsColdAndAfterChanges) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  build_every_agent_home(home);
  WriteModes modes(tmp.path(), home, false);
  modes.run_and_compare("cold");

  // A grown transcript, and a Codex rollout in both folders whose archived
  // copy is now the newer one: its batch must replace the one streamed first.
  const fs::path claude = home / ".claude/projects/-home-u-proj/sess-a.jsonl";
  append(claude,
         "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"Also update the changelog\"},"
         "\"uuid\":\"u-more\",\"timestamp\":\"2026-01-05T12:00:00.000Z\",\"sessionId\":\"sess-a\",\"cwd\":\"/home/u/proj\"}\n");
  const fs::path archived = home / ".codex/archived_sessions/rollout-2026-01-05T11-00-00-c0de-0001.jsonl";
  const fs::path live = home / ".codex/sessions/2026/01/05/rollout-2026-01-05T11-00-00-c0de-0001.jsonl";
  fs::last_write_time(live, fs::last_write_time(live) - std::chrono::hours(2));
  fs::last_write_time(archived, fs::last_write_time(live) + std::chrono::hours(1));
  modes.run_and_compare("changed");
  modes.run_and_compare("unchanged");
}

// A first run that meets one Codex rollout twice: the copy read second is
// the newer one (its row replaces the first's) or the older one (dropped).
TEST(WriteModes, ColdRunKeepsTheNewestOfTwoCopies) {
  for (bool archived_newer : {true, false}) {
    TempDir tmp;
    const fs::path home = tmp.path() / "home";
    build_every_agent_home(home);
    const fs::path archived = home / ".codex/archived_sessions/rollout-2026-01-05T11-00-00-c0de-0001.jsonl";
    const fs::path live = home / ".codex/sessions/2026/01/05/rollout-2026-01-05T11-00-00-c0de-0001.jsonl";
    // The copies differ, so the stored row shows which one won.
    append(archived, "{\"timestamp\":\"2026-01-05T12:30:00.000Z\",\"type\":\"event_msg\","
                     "\"payload\":{\"type\":\"user_message\",\"message\":\"Archive the notes too\"}}\n");
    const auto base = fs::last_write_time(live);
    fs::last_write_time(archived_newer ? archived : live, base + std::chrono::hours(1));
    fs::last_write_time(archived_newer ? live : archived, base - std::chrono::hours(1));
    WriteModes modes(tmp.path(), home, false);
    modes.run_and_compare(archived_newer ? "archived copy newer" : "live copy newer");
  }
}

TEST(WriteModes, GeneratedCorpusStoresTheSameRows) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  auto g = ingest_corpus::generate_corpus({home, 3, 80, 7, 2});
  ASSERT_TRUE(g.has_value()) << g.error();
  WriteModes modes(tmp.path(), home, false);
  modes.run_and_compare("cold");
}

}  // namespace
