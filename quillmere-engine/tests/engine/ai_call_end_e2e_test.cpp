// End-to-end: the engine stopped while one of its AI calls runs an agent.
// An orderly stop (SIGTERM, or SIGINT as Ctrl-C on `make run` sends it)
// ends the agent's whole process group, giving it time to remove its status
// file, and removes the call's folder before the engine goes; an engine
// killed outright leaves neither behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core_model/testing/records.hpp"
#include "core_model/testing/processes.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "core_model/types.hpp"
#include "core_store/db/store.hpp"
#include "engine_process.hpp"

namespace fs = std::filesystem;
using namespace engine_test;

namespace {

// An agent that keeps a status file (removed on SIGTERM) and a helper
// process in its group, leaves files in its folder, notes the folder, the helper's pid and its own
// (last, once all is in place), and never answers; at SIGTERM it notes its
// watcher's parent then.
constexpr const char* kHoldingAgent = R"(#!/bin/sh
cat > /dev/null
status="$HOME/.claude/sessions/$$.json"
mkdir -p "$HOME/.claude/sessions"
printf '{"sessionId":"held","status":"busy","cwd":"%s"}\n' "$PWD" > "$status"
trap 'rm -f "$status"; sed "s/.*) . \([0-9]*\).*/\1/" /proc/$PPID/stat > "$NOTES/term_parent"; exit 0' TERM
mkdir -p work/deeper && echo x > work/deeper/notes && echo y > answer.tmp
sleep 300 &
echo $! > "$NOTES/helper"
echo "$PWD" > "$NOTES/cwd"
echo $$ > "$NOTES/pid"
wait
)";

template <typename F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool alive(pid_t pid) { return core_model::testing::process_alive(pid); }

pid_t number_in(const fs::path& p) {
  const std::string text = read_file(p);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

struct EngineWithACall {
  TempDir home;
  core_model::testing::TempDir scratch;
  fs::path db = home.path / "data/engine.sqlite3";
  fs::path notes = scratch.path() / "notes";
  std::optional<EngineProcess> proc;
  std::future<HttpReply> reply;
  pid_t agent = -1, helper = -1;
  fs::path folder;

  // The engine with a board to word an idea for through Claude Code, and
  // that call's agent running.
  EngineWithACall() {
    fs::create_directories(db.parent_path());
    fs::create_directories(notes);
    fs::create_directories(scratch.path() / "bin");
    fs::create_directories(scratch.path() / "tmp");
    {
      auto store = core_store::Store::open(db.string());
      EXPECT_TRUE(store);
      auto s = core_model::testing::session("codex:s0");
      s.started_at_ms = core_model::types::now_ms() - 3'600'000;
      s.ended_at_ms = s.updated_at_ms = s.started_at_ms + 30'000;
      s.clean_goal = "整理发票导出";
      EXPECT_TRUE(store->upsert_ingest_batch({}, {s}, {}, {}));
      EXPECT_TRUE(store->set_meta("confirmed_ai_provider", "claude_cli"));
    }
    std::ofstream(scratch.path() / "bin/claude") << kHoldingAgent;
    fs::permissions(scratch.path() / "bin/claude", fs::perms::owner_all);
    proc.emplace(home.path, std::vector<std::string>{"--port", "0", "--db", db.string()},
                 std::map<std::string, std::string>{{"PATH", (scratch.path() / "bin").string() + ":/usr/bin:/bin"},
                                                    {"NOTES", notes.string()},
                                                    {"TMPDIR", (scratch.path() / "tmp").string()}});
    EXPECT_TRUE(proc->first_line());
    const std::string token = read_file(home.path / "data/live.token");
    const uint16_t port = proc->port;
    reply = std::async(std::launch::async, [port, token] {
      return request(port, "POST", "/api/live/suggest", {{"x-quillmere-token", token}, {"content-type", "application/json"}},
                     R"({"mood":"challenge","ai":true})");
    });
    EXPECT_TRUE(eventually([&] { return fs::exists(notes / "pid"); })) << proc->stderr_until("", {});
    agent = number_in(notes / "pid");
    helper = number_in(notes / "helper");
    std::string cwd = read_file(notes / "cwd");
    if (!cwd.empty() && cwd.back() == '\n') cwd.pop_back();
    folder = cwd;
  }
  fs::path status_file() const { return home.path / ".claude/sessions" / (std::to_string(agent) + ".json"); }

  ~EngineWithACall() {
    for (pid_t pid : {agent, helper})
      if (pid > 0 && alive(pid)) ::kill(pid, SIGKILL);
  }
};

TEST(AiCallEnd, AnOrderlyStopEndsTheAgentAndRemovesItsFolder) {
  for (const int sig : {SIGTERM, SIGINT}) {
    EngineWithACall e;
    ASSERT_GT(e.agent, 0);
    ASSERT_GT(e.helper, 0);
    ASSERT_TRUE(fs::exists(e.status_file()));
    ASSERT_TRUE(fs::exists(e.folder / "work/deeper/notes"));
    ASSERT_TRUE(e.proc->send_signal(sig));
    EXPECT_EQ(e.proc->wait_exit(std::chrono::seconds(60)), 128 + sig);
    // The engine's own stop did it, before the engine went: the agent was
    // asked to end while the engine still ran, and once the engine is seen
    // gone the agent is reaped and its folder removed already.
    EXPECT_EQ(number_in(e.notes / "term_parent"), e.proc->pid()) << "the agent was asked to end only after the engine went";
    EXPECT_FALSE(alive(e.agent));
    EXPECT_TRUE(eventually([&] { return !alive(e.agent) && !alive(e.helper); })) << "the agent outlived the engine";
    EXPECT_FALSE(fs::exists(e.status_file())) << "the agent had no time to remove its status file";
    EXPECT_FALSE(fs::exists(e.folder)) << e.folder;
  }
}

// Also when the kill goes to the engine's whole process group.
TEST(AiCallEnd, AnEngineKilledOutrightLeavesNothingOfItsCall) {
  for (const bool to_group : {false, true}) {
    SCOPED_TRACE(to_group ? "the group" : "the engine");
    EngineWithACall e;
    ASSERT_GT(e.agent, 0);
    ASSERT_TRUE(fs::exists(e.folder / "work/deeper/notes"));
    ASSERT_TRUE(to_group ? e.proc->send_signal_to_group(SIGKILL) : e.proc->send_signal(SIGKILL));
    EXPECT_EQ(e.proc->wait_exit(std::chrono::seconds(60)), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return !alive(e.agent) && !alive(e.helper); })) << "the agent outlived the engine";
    EXPECT_FALSE(fs::exists(e.status_file())) << "the agent had no time to remove its status file";
    EXPECT_TRUE(eventually([&] { return !fs::exists(e.folder); })) << e.folder;
  }
}

}  // namespace
