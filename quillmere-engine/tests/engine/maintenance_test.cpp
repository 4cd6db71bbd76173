// One maintenance round against real and broken database paths.
#include <utility>  // before Asio (Boost 1.74)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app_state.hpp"
#include "core_miner/provider/paths.hpp"
#include "core_model/testing/records.hpp"
#include "core_store/db/store.hpp"
#include "routes/farm/judge.hpp"
#include "engine_process.hpp"
#include "maintenance.hpp"

namespace qe = quillmere_engine;
namespace asio = boost::asio;

namespace {

// Runs a single round on an event loop of its own and returns what it wrote to standard error, so
// a test can compare the exact messages.
std::string round_stderr(const std::string& db_path) {
  qe::Runtime runtime;
  auto state = std::make_shared<qe::AppState>();
  state->db_path = db_path;
  state->runtime = &runtime;
  testing::internal::CaptureStderr();
  // Spawned before the loop's thread starts: run() returns at once when the context has no work,
  // and the round would then never finish.
  auto done = asio::co_spawn(runtime.io(), qe::maintenance::run_round(state, "startup"), asio::use_future);
  std::thread io([&] { runtime.io().run(); });
  // Blocks until the round is over. Only then is the loop stopped, and the join makes sure that no
  // thread still uses the state or writes to the capture when it is read.
  done.get();
  runtime.io().stop();
  io.join();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(MaintenanceRound, QuietWhenNothingIsLinkedOrDue) {
  engine_test::TempDir dir;
  EXPECT_EQ(round_stderr((dir.path / "engine.sqlite3").string()), "");
}

TEST(MaintenanceRound, UnreadableMemorySettingsAreReported) {
  engine_test::TempDir dir;
  // A folder stands where the database file should be, so SQLite can't open it whichever user runs
  // the test, which file permissions would not ensure for root.
  std::filesystem::create_directories(dir.path / "folder.sqlite3");
  // The judging step cannot read its settings either, and says so first.
  const std::string err = round_stderr((dir.path / "folder.sqlite3").string());
  EXPECT_THAT(err, testing::StartsWith("后台判收成未完成，一小时后再试: "));
  EXPECT_THAT(err, testing::HasSubstr("\n无法读取记忆设置: "));
}

namespace {

// A fake `claude` first on PATH for this process: judges every digest
// "done" unless FAIL is in its environment; restores PATH afterwards.
class FakeJudge {
 public:
  // The script takes the prompt on standard input, picks out each "key":"S<number>" and prints one
  // verdict per key. For S1 and S2 that is
  // {"verdicts":[{"s":"S1","status":"done"},{"s":"S2","status":"done"}]}.
  FakeJudge() {
    const auto bin = dir.path / "bin";
    std::filesystem::create_directories(bin);
    // The stream is a temporary, so the script is written out and closed by the end of this
    // statement, before it is made executable and run.
    std::ofstream(bin / "claude") << "#!/bin/sh\n"
                                     "p=$(cat)\n"
                                     "if [ -n \"$QM_FAKE_FAIL\" ]; then echo down >&2; exit 2; fi\n"
                                     "keys=$(printf '%s' \"$p\" | grep -o '\"key\":\"S[0-9]*\"' | sed 's/\"key\":\"\\(S[0-9]*\\)\"/\\1/')\n"
                                     "printf '{\"verdicts\":['; sep=''\n"
                                     "for k in $keys; do printf '%s{\"s\":\"%s\",\"status\":\"done\"}' \"$sep\" \"$k\"; sep=','; done\n"
                                     "printf ']}'\n";
    std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    // The calls' scratch folders take their key from the home's data folder.
    const char* home = std::getenv("HOME");
    // Kept as an optional so that the destructor can tell an unset HOME from an empty one and
    // unset it again.
    saved_home = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", dir.path.c_str(), 1);
    core_miner::provider::paths::set_shell_vars({});
  }
  // The body runs before the members are destroyed, so PATH and HOME no longer point into the
  // folder when it is removed. The failure switch is cleared here too, in case a test returns
  // early while it is set.
  ~FakeJudge() {
    ::setenv("PATH", saved_path.c_str(), 1);
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    else ::unsetenv("HOME");
    ::unsetenv("QM_FAKE_FAIL");
  }
  engine_test::TempDir dir;
  std::string saved_path;
  std::optional<std::string> saved_home;
};

// Like round_stderr, but runs the judging step alone and passes its start time in, so a test can
// move an hour ahead without waiting.
std::string judging_stderr(const std::string& db_path, int64_t start) {
  qe::Runtime runtime;
  auto state = std::make_shared<qe::AppState>();
  state->db_path = db_path;
  state->runtime = &runtime;
  testing::internal::CaptureStderr();
  auto done = asio::co_spawn(runtime.io(), qe::routes::farm::judging_round(state, start), asio::use_future);
  std::thread io([&] { runtime.io().run(); });
  done.get();
  runtime.io().stop();
  io.join();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

// The rounds share one database and build on each other: no confirmed provider, a failure, a call
// inside the waiting time, a success, and a round with nothing left to judge.
TEST(MaintenanceJudging, JudgesTheConfirmedProvidersCandidatesAndRetriesAnHourAfterAFailure) {
  FakeJudge fake;
  const std::string db = (fake.dir.path / "engine.sqlite3").string();
  const int64_t now = core_model::types::now_ms();
  {
    auto store = core_store::Store::open(db).value();
    std::vector<core_model::types::SessionRecord> sessions;
    std::vector<core_model::types::EventCore> events;
    for (int i = 0; i < 3; ++i) {
      const std::string id = "codex:j" + std::to_string(i);
      auto s = core_model::testing::session(id);
      // Each session ended an hour ago, less than a handful of milliseconds apart so that the end
      // times differ, and began a minute before its end.
      s.ended_at_ms = now - 3'600'000 - i;
      s.started_at_ms = s.ended_at_ms - 60'000;
      s.verdict_label = "unknown";  // no verdict yet
      s.outcome = core_model::types::SessionOutcome::unknown;
      sessions.push_back(s);
      auto u = core_model::testing::event(id, 1, core_model::types::EventKind::user);
      u.short_summary = "把导出按钮改成蓝色";
      events.push_back(u);
    }
    ASSERT_TRUE(store.upsert_ingest_batch({}, sessions, events, {}));
  }
  // Nothing confirmed: nothing happens.
  EXPECT_EQ(judging_stderr(db, now), "");
  // The same three sessions were already there for the silent call above, so this setting alone is
  // what lets judging begin.
  ASSERT_TRUE(core_store::Store::open(db).value().set_meta("confirmed_ai_provider", "claude_cli"));

  ::setenv("QM_FAKE_FAIL", "1", 1);
  EXPECT_THAT(judging_stderr(db, now), testing::StartsWith("后台判收成未完成，一小时后再试: Provider error: "));
  auto record = qe::routes::farm::parse_auto_judge(
      core_store::Store::open(db).value().get_meta("farm.auto_judge").value().value_or(""));
  // The wait counts from the start time passed in. A call one minute later stays silent, and one
  // at exactly now + 3'600'000 runs, so the stored moment itself is already due.
  EXPECT_EQ(record.next_ms, now + 3'600'000);
  // Before then the loop waits.
  EXPECT_EQ(judging_stderr(db, now + 60'000), "");

  ::unsetenv("QM_FAKE_FAIL");
  EXPECT_EQ(judging_stderr(db, now + 3'600'000), "后台判了 3 个会话\n");
  record = qe::routes::farm::parse_auto_judge(
      core_store::Store::open(db).value().get_meta("farm.auto_judge").value().value_or(""));
  // Success clears the wait, and as all three sessions got a verdict none is left recorded as
  // tried.
  EXPECT_EQ(record.next_ms, 0);
  EXPECT_TRUE(record.tried.empty());
  auto judged = core_store::Store::open(db).value().get_session("codex:j0").value().value();
  EXPECT_EQ(judged.verdict_source, "llm");
  // Judged sessions are no longer candidates.
  EXPECT_EQ(judging_stderr(db, now + 3'600'000), "");
}
