// One maintenance round against real and broken database paths.
#include <utility>  // before Asio (Boost 1.74)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_state.hpp"
#include "engine_process.hpp"
#include "maintenance.hpp"

namespace qe = quillmere_engine;
namespace asio = boost::asio;

namespace {

// The round runs as a coroutine on the runtime's own io context, driven by a second thread while
// this one blocks on the future; without that thread get() would wait forever.
std::string round_stderr(const std::string& db_path) {
  qe::Runtime runtime;
  auto state = std::make_shared<qe::AppState>();
  state->db_path = db_path;
  state->runtime = &runtime;
  testing::internal::CaptureStderr();
  auto done = asio::co_spawn(runtime.io(), qe::maintenance::run_round(state, "startup"), asio::use_future);
  std::thread io([&] { runtime.io().run(); });
  done.get();
  // stop() makes run() return even if work is still queued, so the join can finish.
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
  // A directory at the database path exists but cannot be opened as a SQLite file.
  std::filesystem::create_directories(dir.path / "folder.sqlite3");
  // The judging step cannot read its settings either, and says so first.
  const std::string err = round_stderr((dir.path / "folder.sqlite3").string());
  EXPECT_THAT(err, testing::StartsWith("后台判收成未完成，一小时后再试: "));
  // The leading newline shows this message starting its own line after the judging one.
  EXPECT_THAT(err, testing::HasSubstr("\n无法读取记忆设置: "));
}
