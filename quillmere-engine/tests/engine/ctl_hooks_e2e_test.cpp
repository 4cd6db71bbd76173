// End-to-end: the real quillmere-ctl hook programs, fed the real Claude Code
// hook inputs, against the running engine.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core_model/testing/run_program.hpp"
#include "engine_process.hpp"

namespace fs = std::filesystem;
using namespace engine_test;
using Json = nlohmann::json;

namespace {

const fs::path HOOK_LOGS = fs::path(QM_TESTDATA) / "agents/claude-code/home/hook-logs";

std::string line_of(const std::string& event, const std::string& session) {
  std::ifstream in(HOOK_LOGS / (event + ".jsonl"));
  std::string line;
  while (std::getline(in, line))
    if (Json::parse(line).value("session_id", "") == session) return line;
  ADD_FAILURE() << "no " << event << " input for " << session;
  return {};
}

using CtlRun = core_model::testing::ProgramRun;

CtlRun ctl(const fs::path& scratch, const std::vector<std::string>& args, const std::string& input) {
  return core_model::testing::run_program(QM_CTL_BIN, args, input, scratch);
}

Json row_of(const Json& snap, const std::string& key) {
  for (const auto& r : snap["sessions"])
    if (r["session_id"] == key) return r;
  return nullptr;
}

TEST(CtlHooksEndToEnd, LiveHookFeedsTheLiveTable) {
  TempDir home;
  const fs::path db = home.path / "data" / "engine.sqlite3";
  EngineProcess engine(home.path, {"--port", "0", "--db", db.string()},
                       {{"QM_TEST_LIVE_DONE_DELAY_MS", "300"}, {"QM_TEST_LIVE_TICK_MS", "100"}});
  ASSERT_TRUE(engine.first_line());
  const std::string token = read_file(home.path / "data" / "live.token");
  auto sessions = [&] {
    auto r = request(engine.port, "GET", "/api/live/sessions", {{"x-quillmere-token", token}});
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body);
  };
  const std::string sid = "35ba615b-b770-44aa-a2d0-c0e7ebd15b14";
  const std::string key = "claude:" + sid;

  for (const std::string event : {"UserPromptSubmit", "Stop"}) {
    const CtlRun run = ctl(home.path, {"live-hook", "--event", event, "--db", db.string()}, line_of(event, sid));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "") << event;
    if (event == "UserPromptSubmit") {
      const Json row = row_of(sessions(), key);
      ASSERT_FALSE(row.is_null());
      EXPECT_EQ(row["status"], "working");
      EXPECT_EQ(row["directory"], "/home/alice/projects/invoice-tool");
    }
  }
  EXPECT_EQ(row_of(sessions(), key)["summary"], "快完成了…");
  Json snap;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // for a busy machine
  while (std::chrono::steady_clock::now() < until) {
    snap = sessions();
    if (row_of(snap, key)["status"] == "done") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(row_of(snap, key)["status"], "done") << snap.dump();
}

TEST(CtlHooksEndToEnd, RecallHookNeverBlocksThePrompt) {
  TempDir home;
  fs::create_directories(home.path / "data");
  const std::string prompt = line_of("UserPromptSubmit", "35ba615b-b770-44aa-a2d0-c0e7ebd15b14");
  std::ofstream(home.path / "blocker") << "a file where a folder should be";
  const struct {
    std::string db;
    std::string input;
    int status;
  } cases[] = {
      // A fresh database: nothing to say.
      {(home.path / "data" / "engine.sqlite3").string(), prompt, 0},
      // Garbage input is a plain-text prompt.
      {(home.path / "data" / "engine.sqlite3").string(), "\x01\x02 not json {", 0},
      // No database can be made there: one error line, status 1, never 2.
      {(home.path / "blocker" / "engine.sqlite3").string(), prompt, 1},
  };
  for (const auto& c : cases) {
    const CtlRun run = ctl(home.path, {"hook", "--mode", "on", "--db", c.db}, c.input);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) EXPECT_EQ(run.out, "{}\n");
    else EXPECT_EQ(run.out, "");
  }
}

}  // namespace
