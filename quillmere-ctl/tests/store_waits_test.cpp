// How the real program waits for a database another process holds: the
// recall hook gives up quickly, since a prompt waits on it; ingest runs wait
// their turn, since losing a run to a busy lock loses the user's command.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "core_model/testing/run_program.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "core_model/types.hpp"
#include "core_store/db/sqlite.hpp"
#include "core_store/db/store.hpp"

extern char** environ;

namespace quillmere_ctl {
namespace {

namespace fs = std::filesystem;
namespace ct = core_model::types;
using core_model::testing::TempDir;
using testing::HasSubstr;
using testing::Not;

core_store::db::sqlite::Connection holder_of(const fs::path& db) {
  auto c = core_store::db::sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// The prompt waits on the hook: while a writer holds a database whose schema
// this open has to bring up to date, the hook gives up after its own quarter
// second, not the store's usual five seconds. The writer lets go four seconds
// after the start unless the hook ended first: a hook that waits the usual
// five seconds then gets the lock and succeeds, while one that gives up
// ends with the error even on a machine several times slower than one where
// a run under the sanitizers takes half a second.
TEST(HookWait, LockedDatabaseWithAPendingMigrationEndsTheHookQuickly) {
  TempDir dir;
  const fs::path db = dir / "engine.sqlite3";
  {
    auto store = core_store::Store::open(db);
    ASSERT_TRUE(store.has_value());
    ct::PlaybookCard card =
        ct::PlaybookCard::new_local_candidate({"迁移前先备份", "执行数据库迁移之前", "先备份数据库", "", ""}, std::nullopt);
    card.status = ct::CardStatus::confirmed;
    ASSERT_TRUE(store->upsert_playbook(card, {}));
  }
  auto holder = holder_of(db);
  // A lost seed row: the next open migrates, which needs the write lock.
  ASSERT_TRUE(holder.exec("DELETE FROM meta WHERE key = 'overview_ai_daily_cap'; BEGIN EXCLUSIVE;"));

  std::mutex mu;
  std::condition_variable cv;
  bool hook_ended = false, let_go = false;
  std::thread writer([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(4), [&] { return hook_ended; })) return;
    let_go = true;
    EXPECT_TRUE(holder.exec("ROLLBACK"));
  });
  const auto run = core_model::testing::run_program(QM_CTL_BIN, {"--db", db.string(), "hook", "--mode", "on"},
                                                    R"({"prompt":"执行数据库迁移之前先备份数据库"})", dir.path());
  {
    std::lock_guard lock(mu);
    hook_ended = true;
  }
  cv.notify_all();
  writer.join();
  EXPECT_FALSE(let_go) << "the hook was still waiting when the writer let go";
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, testing::StartsWith("Error: "));
  if (!let_go) {
    ASSERT_TRUE(holder.exec("ROLLBACK"));
  }
}

// ---- concurrent ingests ------------------------------------------------------------

// A started run of the program with `home` as its home folder.
struct Started {
  pid_t pid = -1;
  fs::path out, err;
};

Started start_ctl(const std::vector<std::string>& args, const fs::path& home, const fs::path& scratch) {
  Started s;
  s.out = scratch / "stdout";
  s.err = scratch / "stderr";
  std::vector<std::string> env_text{"HOME=" + home.string()};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "CODEX_HOME=", 11) != 0) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text{QM_CTL_BIN};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (::posix_spawn(&s.pid, QM_CTL_BIN, &fa, nullptr, argv.data(), env.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sessions and events of a database, as one comparable text.
std::string contents(const fs::path& db) {
  auto c = core_store::db::sqlite::Connection::open(db.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(c.has_value());
  auto st = c->prepare(
      "SELECT (SELECT count(*) FROM sessions) || ' sessions, ' || (SELECT count(*) FROM events_core) || ' events, ' || "
      "(SELECT count(*) FROM ingest_cursors) || ' cursors, ' || (SELECT count(*) FROM sessions_fts) || ' texts'");
  EXPECT_TRUE(st.has_value());
  auto row = st->step();
  EXPECT_TRUE(row.has_value() && *row);
  return std::string(st->column_text(0));
}

// Ten runs at once on one store, while another writer keeps the write lock
// longer than the store's usual busy time-out (as a large batch of another
// run does): every run waits its turn, ends with 0 and stores all it found.
TEST(IngestWait, TenRunsAtOnceAllSucceedAndLoseNothing) {
  TempDir dir;
  const fs::path home = dir / "home";
  for (const char* agent : {"claude-code", "codex"})
    fs::copy(fs::path(QM_TESTDATA) / "agents" / agent / "home", home,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  // What one run alone stores.
  const fs::path alone = dir / "alone.sqlite3";
  fs::create_directories(dir / "run-alone");
  const Started one = start_ctl({"--db", alone.string(), "ingest"}, home, dir / "run-alone");
  ASSERT_GT(one.pid, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(one.pid, &st, 0), one.pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << slurp(one.err);
  const std::string expected = contents(alone);
  ASSERT_THAT(expected, Not(testing::StartsWith("0 sessions")));

  const fs::path db = dir / "engine.sqlite3";
  ASSERT_TRUE(core_store::Store::open(db).has_value());
  auto holder = holder_of(db);
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO meta(key, value) VALUES('held', '1');"));

  std::vector<Started> runs;
  for (int i = 0; i < 10; ++i) {
    const fs::path scratch = dir / ("run-" + std::to_string(i));
    fs::create_directories(scratch);
    runs.push_back(start_ctl({"--db", db.string(), "ingest"}, home, scratch));
    ASSERT_GT(runs.back().pid, 0);
  }
  // Longer than five seconds after the runs reach their write.
  std::this_thread::sleep_for(std::chrono::milliseconds(7000));
  ASSERT_TRUE(holder.exec("COMMIT"));

  for (const Started& r : runs) {
    int status = 0;
    ASSERT_EQ(::waitpid(r.pid, &status, 0), r.pid);
    const std::string err = slurp(r.err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_THAT(err, Not(HasSubstr("locked")));
    EXPECT_THAT(slurp(r.out), testing::StartsWith("Ingest 完成: "));
  }
  EXPECT_EQ(contents(db), expected);
}

}  // namespace
}  // namespace quillmere_ctl
