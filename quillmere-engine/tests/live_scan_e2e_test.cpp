// End-to-end: the running engine scanning a fixture home whose real Claude
// Code transcripts were moved to the present; sessions show without any
// hook, and the real hook inputs sent through quillmere-ctl merge with the
// scanned row of the same session.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core_model/testing/moved_log.hpp"
#include "core_model/testing/run_program.hpp"
#include "core_model/types.hpp"
#include "engine_process.hpp"

namespace fs = std::filesystem;
using namespace engine_test;
using Json = nlohmann::json;

namespace {

const fs::path CLAUDE_PROJECT =
    fs::path(QM_TESTDATA) / "agents/claude-code/home/.claude/projects/-home-alice-projects-invoice-tool";
const fs::path HOOK_LOGS = fs::path(QM_TESTDATA) / "agents/claude-code/home/hook-logs";

struct ScanningEngine {
  TempDir home;
  fs::path db = home.path / "data/engine.sqlite3";
  std::optional<EngineProcess> proc;
  std::string token;

  // Copies the real transcript of `sid`, its last line `age_ms` ago.
  fs::path put_transcript(const std::string& sid, int64_t age_ms) {
    const fs::path dst = home.path / ".claude/projects/-home-alice-projects-invoice-tool" / (sid + ".jsonl");
    core_model::testing::copy_moved_log(CLAUDE_PROJECT / (sid + ".jsonl"), dst, core_model::types::now_ms() - age_ms);
    return dst;
  }
  void start() {
    proc.emplace(home.path, std::vector<std::string>{"--port", "0", "--db", db.string()},
                 std::map<std::string, std::string>{{"QM_TEST_LIVE_DONE_DELAY_MS", "300"},
                                                    {"QM_TEST_LIVE_TICK_MS", "100"}});
    ASSERT_TRUE(proc->first_line());
    token = read_file(home.path / "data/live.token");
  }
  Json sessions() const {
    auto r = request(proc->port, "GET", "/api/live/sessions", {{"x-quillmere-token", token}});
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body);
  }
  static Json row(const Json& snap, const std::string& key) {
    for (const auto& r : snap["sessions"])
      if (r["session_id"] == key) return r;
    return nullptr;
  }
  // The row of `key` once `ok` holds for it (null after about ten seconds).
  template <class Pred>
  Json wait_row(const std::string& key, Pred ok) const {
    for (int i = 0; i < 200; ++i) {
      Json r = row(sessions(), key);
      if (!r.is_null() && ok(r)) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }
};

std::string hook_line(const std::string& event, const std::string& session) {
  std::ifstream in(HOOK_LOGS / (event + ".jsonl"));
  for (std::string line; std::getline(in, line);)
    if (Json::parse(line).value("session_id", "") == session) return line;
  ADD_FAILURE() << "no " << event << " input for " << session;
  return {};
}

TEST(LiveScanEndToEnd, AppendedTranscriptShowsWithoutAnyHook) {
  ScanningEngine e;
  const std::string sid = "7ef6e166-c430-4a04-837d-f88108a23ba7";
  const fs::path t = e.put_transcript(sid, 5000);
  e.start();
  const Json first = e.wait_row("claude:" + sid, [](const Json&) { return true; });
  ASSERT_FALSE(first.is_null()) << e.sessions().dump();
  EXPECT_EQ(first["source"], "log");
  EXPECT_EQ(first["agent_id"], "claude_code");
  EXPECT_EQ(first["directory"], "/home/alice/projects/invoice-tool");
  EXPECT_EQ(first["detail"], "Invoice tool work");

  // Claude Code appends a new prompt: the row turns working.
  Json prompt = {{"type", "user"},
                 {"sessionId", sid},
                 {"timestamp", core_model::testing::rfc3339_ms(core_model::types::now_ms())},
                 {"message", {{"role", "user"}, {"content", "Add a --version flag to the CLI"}}}};
  {
    std::ofstream f(t, std::ios::app);
    f << prompt.dump() << "\n";
  }
  const Json working = e.wait_row("claude:" + sid, [](const Json& r) { return r["status"] == "working"; });
  ASSERT_FALSE(working.is_null()) << e.sessions().dump();
  EXPECT_EQ(working["summary"], "已收到任务");
}

TEST(LiveScanEndToEnd, HookInputsThroughTheToolMergeWithTheScannedRow) {
  ScanningEngine e;
  const std::string sid = "14fa542e-60a7-42f2-afaa-a7ae76cc8086";
  const std::string key = "claude:" + sid;
  e.put_transcript(sid, 3000);
  e.start();
  ASSERT_FALSE(e.wait_row(key, [](const Json& r) { return r["source"] == "log"; }).is_null());

  for (const std::string event : {"UserPromptSubmit", "PreToolUse"}) {
    const auto run = core_model::testing::run_program(QM_CTL_BIN, {"live-hook", "--event", event, "--db", e.db.string()},
                                                      hook_line(event, sid), e.home.path);
    EXPECT_EQ(run.status, 0) << run.err;
  }
  const Json snap = e.sessions();
  int rows = 0;
  for (const auto& r : snap["sessions"]) rows += r["session_id"] == key;
  EXPECT_EQ(rows, 1) << "one row for the session, whatever told of it";
  const Json merged = e.row(snap, key);
  EXPECT_EQ(merged["source"], "hook");
  EXPECT_EQ(merged["status"], "working");
  EXPECT_EQ(merged["directory"], "/home/alice/projects/invoice-tool");
  // The hook outranks the log for a while: later scans leave the row as the hook set it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(e.row(e.sessions(), key)["source"], "hook");
}

}  // namespace
