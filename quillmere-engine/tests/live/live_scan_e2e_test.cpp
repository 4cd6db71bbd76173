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

// Runs the engine as a child process over a temporary home and checks its live endpoints through
// HTTP. A test first copies a transcript into that home, then calls start, which launches the
// engine, waits for its first output line and reads the token that later requests carry. From
// there the tests poll, because the engine scans on its own tick and a row shows some time after
// its file changes. Input reaches the engine by transcript, by the control tool or on standard
// input, and the results are read back as JSON.
const fs::path CLAUDE_PROJECT =
    fs::path(QM_TESTDATA) / "agents/claude-code/home/.claude/projects/-home-alice-projects-invoice-tool";
const fs::path HOOK_LOGS = fs::path(QM_TESTDATA) / "agents/claude-code/home/hook-logs";
// Handed to the engine through its environment in start and sent back as a header by get, so the
// two uses must stay the same value.
const std::string READ_KEY = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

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
  void start(std::vector<std::string> extra = {}) {
    // Port 0 lets the system pick a free port; requests then go to proc->port.
    std::vector<std::string> args{"--port", "0", "--db", db.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    proc.emplace(home.path, args,
                 std::map<std::string, std::string>{{"QM_TEST_LIVE_DONE_DELAY_MS", "300"},
                                                    {"QM_TEST_LIVE_TICK_MS", "100"},
                                                    {"RIRIR_ARAVURUR_EZIZ_IDA", READ_KEY}});
    // The token is read after the first output line, not straight after the launch, when the
    // engine may not have written it yet.
    ASSERT_TRUE(proc->first_line());
    token = read_file(home.path / "data/live.token");
  }
  // Leaving out the key keeps the token in place, so a 403 can be put down to the missing key.
  HttpReply get(const std::string& target, bool with_key = true) const {
    std::map<std::string, std::string> h{{"x-quillmere-token", token}};
    if (with_key) h["v-adedi-zurarira"] = READ_KEY;
    return request(proc->port, "GET", target, h);
  }
  // Sends the token without the key: listing sessions does not need it, unlike the messages and
  // workshop pages.
  Json sessions() const {
    auto r = request(proc->port, "GET", "/api/live/sessions", {{"x-quillmere-token", token}});
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body);
  }
  // Null stands for an absent row, which wait_row tests with is_null. The first match is returned,
  // so duplicates go unnoticed here and the merge test counts rows itself.
  static Json row(const Json& snap, const std::string& key) {
    for (const auto& r : snap["sessions"])
      if (r["session_id"] == key) return r;
    return nullptr;
  }
  // The row of `key` once `ok` holds for it (null after about ten seconds).
  template <class Pred>
  Json wait_row(const std::string& key, Pred ok) const {
    // 200 tries with 50 ms between them give ten seconds, plus the time the requests take.
    for (int i = 0; i < 200; ++i) {
      Json r = row(sessions(), key);
      if (!r.is_null() && ok(r)) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }
};

// Picks the first recorded input of that session. The "" default of value() lets a line without
// session_id be passed over instead of throwing.
std::string hook_line(const std::string& event, const std::string& session) {
  std::ifstream in(HOOK_LOGS / (event + ".jsonl"));
  for (std::string line; std::getline(in, line);)
    if (Json::parse(line).value("session_id", "") == session) return line;
  // A function that returns a value cannot use ASSERT or FAIL, so the failure is recorded and an
  // empty line returned.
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
    // The inner block closes the stream, so the line is flushed before polling begins. Opening for
    // append keeps the earlier transcript, and with it the row already listed.
    std::ofstream f(t, std::ios::app);
    f << prompt.dump() << "\n";
  }
  // The row exists since the first wait, so this one must ask for the status; mere presence would
  // hold at once.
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
  // Makes sure the row came from the log before a hook arrives. Without this wait the hook could
  // create the row itself, and the merge would go untested.
  ASSERT_FALSE(e.wait_row(key, [](const Json& r) { return r["source"] == "log"; }).is_null());

  for (const std::string event : {"UserPromptSubmit", "PreToolUse"}) {
    // The arguments name no port or token, only the database path, so the tool has to find the
    // running engine by itself.
    const auto run = core_model::testing::run_program(QM_CTL_BIN, {"live-hook", "--event", event, "--db", e.db.string()},
                                                      hook_line(event, sid), e.home.path);
    EXPECT_EQ(run.status, 0) << run.err;
  }
  // Read once, without polling: the event must have taken effect by the time the tool exits.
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
  // 400 ms spans about four scan ticks at the 100 ms set in start, enough for a scan to have put
  // the source back to "log".
  EXPECT_EQ(e.row(e.sessions(), key)["source"], "hook");
}

TEST(LiveScanEndToEnd, MessagesPageOfTheScannedSessionAndItsAcceptance) {
  ScanningEngine e;
  const std::string sid = "7ef6e166-c430-4a04-837d-f88108a23ba7";
  const std::string key = "claude:" + sid;
  e.put_transcript(sid, 5000);
  e.start({"--desktop-input"});
  ASSERT_FALSE(e.wait_row(key, [](const Json&) { return true; }).is_null());

  EXPECT_EQ(e.get("/api/live/messages?id=" + key, false).status, 403);
  EXPECT_EQ(e.get("/api/workshop", false).status, 403);
  // No id, an id of two encoded spaces and one of 513 characters are refused alike. The next check
  // shows the limit is inclusive: 512 characters pass and merely name an unknown session.
  for (const std::string& bad : std::vector<std::string>{"/api/live/messages", "/api/live/messages?id=%20%20",
                                "/api/live/messages?id=" + std::string(513, 'x')}) {
    const auto r = e.get(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"缺少有效的会话编号"})") << bad;
  }
  EXPECT_EQ(Json::parse(e.get("/api/live/messages?id=" + std::string(512, 'x')).body)["coverage"], "unavailable");

  const auto r = e.get("/api/live/messages?id=" + key);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json page = Json::parse(r.body);
  EXPECT_EQ(page["session_id"], key);
  EXPECT_EQ(page["coverage"], "partial") << "the transcript is larger than one page";
  ASSERT_FALSE(page["items"].empty());
  EXPECT_EQ(page["items"].back()["role"], "assistant");
  EXPECT_EQ(page["items"].back()["phase"], "final_answer");
  ASSERT_TRUE(page["completion_key"].is_string()) << r.body;
  EXPECT_TRUE(page["acceptance"]["accepted_at_ms"].is_null());
  ASSERT_TRUE(page["before"].is_string());
  const Json older = Json::parse(e.get("/api/live/messages?id=" + key + "&before=" + page["before"].get<std::string>()).body);
  // Completion and acceptance belong to the newest page. A page fetched with before has null for
  // both but keeps the same stream_id, which ties the pages together.
  EXPECT_TRUE(older["completion_key"].is_null());
  EXPECT_TRUE(older["acceptance"].is_null());
  EXPECT_EQ(older["stream_id"], page["stream_id"]);

  // The desktop app sends the acceptance on the engine's standard input.
  Json accept = {{"kind", "accept"}, {"session_id", key}, {"request_id", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c"},
                 {"completion_key", page["completion_key"]}};
  // The newline ends the message. No reply comes back on this path, so the loop below polls the
  // page for up to about five seconds.
  e.proc->write_stdin(accept.dump() + "\n");
  Json accepted;
  for (int i = 0; i < 100; ++i) {
    accepted = Json::parse(e.get("/api/live/messages?id=" + key).body);
    if (accepted["acceptance"]["accepted_at_ms"].is_number()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(accepted["acceptance"]["accepted_at_ms"].is_number()) << accepted.dump();
  EXPECT_EQ(Json::parse(e.get("/api/workshop").body)["today"], 1);
}

}  // namespace
