// End-to-end: nudges written to the running engine's standard input, as the
// desktop app writes them, delivered into a fake Codex session (a fake
// `codex` on PATH) and into a Claude Code session through the real hook
// inputs and quillmere-ctl.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

const fs::path HOOK_LOGS = fs::path(QM_TESTDATA) / "agents/claude-code/home/hook-logs";
const std::string THREAD = "01a29aad-027b-7240-a9e6-dc0df669d072";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

struct Engine {
  TempDir home;
  // The build's own folder of programs, and one for the stand-in agent CLIs.
  fs::path bin = fs::path(QM_ENGINE_BIN).parent_path();
  fs::path tools = home.path / "tools";
  fs::path db = home.path / "data/engine.sqlite3";
  std::optional<EngineProcess> proc;
  std::string token;

  void start() {
    fs::create_directories(tools);
    proc.emplace(home.path, std::vector<std::string>{"--port", "0", "--db", db.string(), "--desktop-input"},
                 std::map<std::string, std::string>{{"QM_TEST_LIVE_TICK_MS", "100"},
                                                    {"PATH", tools.string() + ":/usr/bin:/bin"}},
                 bin / "quillmere-engine");
    ASSERT_TRUE(proc->first_line());
    token = read_file(home.path / "data/live.token");
  }
  Json row(const std::string& key) const {
    auto r = request(proc->port, "GET", "/api/live/sessions", {{"x-quillmere-token", token}});
    const Json snap = Json::parse(r.body);
    for (const auto& s : snap["sessions"])
      if (s["session_id"] == key) return s;
    return nullptr;
  }
  // The row once `ok` holds for it, else null (about ten seconds).
  template <class Pred>
  Json wait_row(const std::string& key, Pred ok) const {
    for (int i = 0; i < 200; ++i) {
      Json r = row(key);
      if (!r.is_null() && ok(r)) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return row(key);
  }
  static auto receipt_is(std::string status) {
    return [status](const Json& r) { return r.contains("receipt") && r["receipt"]["status"] == status; };
  }
  void nudge(const Json& row, const std::string& mode, const std::string& text, const std::string& request) {
    Json line = {{"session_id", row["session_id"]}, {"request_id", request}, {"turn_started_ms", row["turn_started_ms"]},
                 {"mode", mode}, {"text", text}};
    proc->write_stdin(line.dump() + "\n");
  }
  std::pair<std::string, Json> post(const std::string& path, const Json& body) const {
    auto r = request(proc->port, "POST", path, {{"x-quillmere-token", token}, {"content-type", "application/json"}},
                     body.dump());
    return {std::to_string(r.status), Json::parse(r.body, nullptr, false)};
  }
};

TEST(LiveDeliveryEndToEnd, NudgeQueuedIntoACodexSessionIsThenReceived) {
  Engine e;
  const fs::path rollout =
      e.home.path / ".codex/sessions/2027/01/10" / ("rollout-2027-01-10T11-59-00-" + THREAD + ".jsonl");
  const int64_t t = core_model::types::now_ms() - 2000;
  std::string body;
  for (Json l : {Json{{"type", "session_meta"}, {"payload", {{"id", THREAD}, {"source", "cli"}, {"cwd", "/w"}}}},
                 Json{{"type", "event_msg"}, {"payload", {{"type", "task_started"}, {"turn_id", "turn-1"}}}},
                 Json{{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "fix the flaky test"}}}}}) {
    l["timestamp"] = core_model::testing::rfc3339_ms(t);
    body += l.dump() + "\n";
  }
  write(rollout, body);
  // The fake Codex confirms the queued message and, as Codex would, logs it
  // as the session's next prompt.
  write(e.tools / "codex",
        "#!/bin/sh\n"
        "echo \"Queued message m-1 for thread $3.\"\n"
        "printf '{\"timestamp\":%s,\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"%s\"}}\\n' "
        "\"$(date +%s%3N)\" \"$5\" >> '" + rollout.string() + "'\n");
  ::chmod((e.tools / "codex").c_str(), 0755);
  e.start();
  const std::string key = "codex:" + THREAD;
  const Json row = e.wait_row(key, [](const Json& r) { return r["delivery"] == Json::array({"queue"}); });
  ASSERT_EQ(row["delivery"], Json::array({"queue"})) << row.dump();

  e.nudge(row, "queue", "also run the linter", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  const Json received = e.wait_row(key, Engine::receipt_is("received"));
  EXPECT_EQ(received["receipt"]["status"], "received") << received.dump();
  EXPECT_EQ(received["receipt"]["request_id"], "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_FALSE(received["receipt"].contains("text_hash"));
}

std::string hook_line(const std::string& event, const std::string& session) {
  std::ifstream in(HOOK_LOGS / (event + ".jsonl"));
  for (std::string line; std::getline(in, line);)
    if (Json::parse(line).value("session_id", "") == session) return line;
  return {};
}

TEST(LiveDeliveryEndToEnd, ClaudeHandOffIsProvidedThroughTheLiveHook) {
  Engine e;
  e.start();
  // The live hooks go in through the routes, as the desktop app installs them.
  auto [previewed, shown] = e.post("/api/deploy/preview", {{"target", "claude_live_hook"}});
  ASSERT_EQ(previewed, "200") << shown.dump();
  auto [applied, answer] = e.post("/api/deploy/apply", {{"target", "claude_live_hook"},
                                                        {"base_sha", shown["base_sha"]},
                                                        {"after_sha", shown["after_sha"]}});
  ASSERT_EQ(applied, "200") << answer.dump();

  const std::string sid = "14fa542e-60a7-42f2-afaa-a7ae76cc8086";
  const std::string key = "claude:" + sid;
  auto hook = [&](const std::string& event) {
    return core_model::testing::run_program((e.bin / "quillmere-ctl").string(),
                                            {"live-hook", "--event", event, "--db", e.db.string()},
                                            hook_line(event, sid), e.home.path);
  };
  EXPECT_EQ(hook("UserPromptSubmit").status, 0);
  const Json row = e.wait_row(key, [](const Json& r) { return r["delivery"] == Json::array({"hook"}); });
  ASSERT_EQ(row["delivery"], Json::array({"hook"})) << row.dump();

  e.nudge(row, "hook", "-v: check the error log first", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c");
  ASSERT_EQ(e.wait_row(key, Engine::receipt_is("waiting_hook"))["receipt"]["status"], "waiting_hook");
  const auto run = hook("PostToolUse");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("-v: check the error log first"), std::string::npos) << run.out;
  const Json provided = e.wait_row(key, Engine::receipt_is("provided"));
  EXPECT_EQ(provided["receipt"]["status"], "provided") << provided.dump();
}

TEST(LiveDeliveryEndToEnd, PipeThatIsNotTextEndsTheReader) {
  Engine e;
  e.start();
  e.proc->write_stdin("\n");
  EXPECT_NE(e.proc->stderr_until("Workshop: invalid desktop command").find("Workshop: invalid desktop command"),
            std::string::npos);
  e.proc->write_stdin("\xff\xfe\n{}\n");
  const std::string err = e.proc->stderr_until("Workshop: desktop pipe read failed");
  EXPECT_NE(err.find("Workshop: desktop pipe read failed"), std::string::npos);
  EXPECT_EQ(e.proc->stderr_until("never", std::chrono::milliseconds(300)).find("invalid desktop command", err.find("pipe read failed")),
            std::string::npos)
      << "nothing is read after the failure";
  EXPECT_EQ(request(e.proc->port, "GET", "/api/health", {{"x-quillmere-token", e.token}}).status, 200)
      << "the engine keeps serving";
}

}  // namespace
