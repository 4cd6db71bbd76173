// End-to-end: real Claude Code hook inputs posted to the running engine's
// live intake, read back through the live routes and the live stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_process.hpp"

namespace fs = std::filesystem;
using namespace engine_test;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// One file per hook event, with one JSON input on each line.
const fs::path HOOK_LOGS = fs::path(QM_TESTDATA) / "agents/claude-code/home/hook-logs";

// The hook input of `event` whose session id is `session`.
Json hook_input(const std::string& event, const std::string& session) {
  std::ifstream in(HOOK_LOGS / (event + ".jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line);
    // Takes the first match in file order; a line without a session id compares as empty and is
    // passed over.
    if (j.value("session_id", "") == session) return j;
  }
  // Records the failure but does not stop the test, so the caller goes on with an empty object.
  ADD_FAILURE() << "no " << event << " input for " << session;
  return Json::object();
}

struct LiveEngine {
  explicit LiveEngine(std::map<std::string, std::string> env = {}) {
    // emplace keeps an entry that is already there, so a test can pass its own delay or tick. The
    // short values let a held stop become done within a fraction of a second.
    env.emplace("QM_TEST_LIVE_DONE_DELAY_MS", "300");
    env.emplace("QM_TEST_LIVE_TICK_MS", "100");
    // Port 0 lets the system choose a free port, so engines can run side by side; requests use the
    // port that the process object reports.
    proc.emplace(home.path, std::vector<std::string>{"--port", "0", "--db", (home.path / "data/engine.sqlite3").string()},
                 std::move(env));
    // The token file is read only after the engine has printed its first line. Without that line
    // the token stays empty, so each test asserts `line` before it sends anything.
    line = proc->first_line();
    if (line) token = read_file(home.path / "data/live.token");
  }
  HttpReply post(const std::string& path, const std::string& body, bool with_token = true) const {
    std::map<std::string, std::string> h{{"Content-Type", "application/json"}};
    // Leaving the header out entirely, instead of sending an empty one, is how the refused request
    // is made.
    if (with_token) h["x-quillmere-token"] = token;
    return request(proc->port, "POST", path, h, body);
  }
  HttpReply hook(const std::string& event, const Json& payload) const {
    Json body = {{"event", event}, {"payload", payload}, {"provider", "claude"}};
    return post("/api/live/event", body.dump());
  }
  // A bad status is recorded without stopping, and a body that is not JSON then throws from parse.
  Json sessions() const {
    auto r = request(proc->port, "GET", "/api/live/sessions", {{"x-quillmere-token", token}});
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body);
  }
  // The session row with `key`, or null.
  static Json row(const Json& snap, const std::string& key) {
    // `snap` must have "sessions" and each row a "session_id": reading a missing key of a const
    // value is not allowed and does not add it.
    for (const auto& r : snap["sessions"])
      if (r["session_id"] == key) return r;
    // Indexing the returned null gives null again, so a polling loop can compare its status while
    // the row has not appeared yet.
    return nullptr;
  }

  // Declared before `proc`, so the process object is destroyed first and the home directory
  // outlives it.
  TempDir home;
  std::optional<EngineProcess> proc;
  std::optional<std::string> line;
  std::string token;
};

// Reads from `fd` until `text` holds `needle` or `wait` passes.
bool read_until(int fd, std::string& text, const std::string& needle, std::chrono::milliseconds wait) {
  // Fixed once, so data that trickles in cannot stretch the total wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Text left over from an earlier read is searched first, so the call may succeed without
  // touching the socket. It may also read past the needle; the caller must keep what follows.
  while (text.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This check also protects poll(), for which a negative timeout means waiting without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the engine closed the connection, so the needle can no longer arrive.
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

TEST(LiveEndToEnd, HookTurnWorkingFinishingDoneAndAcknowledged) {
  LiveEngine e;
  ASSERT_TRUE(e.line);
  const std::string sid = "35ba615b-b770-44aa-a2d0-c0e7ebd15b14";
  const std::string key = "claude:" + sid;

  // The intake is an /api/ path like any other: no token, no entry.
  auto refused = e.post("/api/live/event", Json({{"provider", "claude"}, {"event", "Stop"},
                                                 {"payload", hook_input("Stop", sid)}}).dump(), false);
  EXPECT_EQ(refused.status, 403);
  // The status alone would not prove that the event was ignored; the empty list does.
  EXPECT_TRUE(e.sessions()["sessions"].empty());

  auto r = e.hook("UserPromptSubmit", hook_input("UserPromptSubmit", sid));
  // A bad status ends the test here, since everything below depends on this turn having started.
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer is the snapshot in its declared order.
  EXPECT_TRUE(r.body.starts_with("{\"generated_at_ms\":")) << r.body;
  Json row = LiveEngine::row(e.sessions(), key);
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row["status"], "working");
  EXPECT_EQ(row["summary"], "已收到任务");
  EXPECT_EQ(row["source"], "hook");
  EXPECT_EQ(row["agent_label"], "Claude Code");
  EXPECT_EQ(row["directory"], "/home/alice/projects/invoice-tool");
  EXPECT_EQ(row["project_name"], "invoice-tool");
  EXPECT_EQ(row["turn_count"], 1);
  EXPECT_GT(row["turn_started_ms"].get<int64_t>(), 0);

  r = e.hook("Stop", hook_input("Stop", sid));
  ASSERT_EQ(r.status, 200);
  // The row comes from the answer to the Stop itself. A separate request could arrive after the
  // 300 ms delay and already find the session done.
  row = LiveEngine::row(Json::parse(r.body), key);
  // The stop is held for now: the phase already says finished, but the status stays "working"
  // until the delay has passed.
  EXPECT_EQ(row["status"], "working");
  EXPECT_EQ(row["summary"], "快完成了…");
  EXPECT_EQ(row["phase"], "finished");

  // The tick turns the held stop into done once the (shortened) delay passed.
  Json snap;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // for a busy machine
  while (std::chrono::steady_clock::now() < until) {
    snap = e.sessions();
    // Polling ends at the first "done". If the time runs out, the last snapshot is kept and
    // printed by the assertion below.
    if (LiveEngine::row(snap, key)["status"] == "done") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  row = LiveEngine::row(snap, key);
  ASSERT_EQ(row["status"], "done") << snap.dump();
  EXPECT_EQ(row["summary"], "已完成，等你查看");
  EXPECT_EQ(row["unread"], true);
  // The whole turn raised one notification, although the session was read many times while
  // waiting.
  EXPECT_EQ(row["notify_seq"], 1);
  EXPECT_EQ(snap["done_count"], 1);
  EXPECT_GT(snap["scanned_at_ms"].get<int64_t>(), 0);

  // Acknowledging clears the unread mark and moves the session from done to idle, so the done
  // count returns to zero.
  r = e.post("/api/live/ack", Json({{"session_id", key}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  snap = e.sessions();
  row = LiveEngine::row(snap, key);
  EXPECT_EQ(row["status"], "idle");
  EXPECT_EQ(row["unread"], false);
  EXPECT_EQ(snap["done_count"], 0);
}

TEST(LiveEndToEnd, ToolEventsOfARealSession) {
  LiveEngine e;
  ASSERT_TRUE(e.line);
  const std::string sid = "e6dfead2-3bce-43e2-9324-2af66b02c78f";
  const std::string key = "claude:" + sid;
  ASSERT_EQ(e.hook("UserPromptSubmit", hook_input("UserPromptSubmit", sid)).status, 200);
  ASSERT_EQ(e.hook("PreToolUse", hook_input("PreToolUse", sid)).status, 200);
  Json row = LiveEngine::row(e.sessions(), key);
  EXPECT_EQ(row["summary"], "跑 ls -la");
  // The phase is worked out from the tool call and is "testing" here even for a plain `ls -la`.
  EXPECT_EQ(row["phase"], "testing");
  EXPECT_EQ(row["current_tool"], "Bash");
  EXPECT_EQ(row["step_count"], 1);
  ASSERT_EQ(e.hook("PostToolUse", hook_input("PostToolUse", sid)).status, 200);
  row = LiveEngine::row(e.sessions(), key);
  EXPECT_EQ(row["summary"], "跑 ls -la");
  // The events before and after the tool describe the same command, so it is listed once, not
  // twice.
  EXPECT_EQ(row["recent_actions"], Json::array({"跑 ls -la"}));

  // A permission prompt from the interactive session needs the user.
  const std::string interactive = "7ef6e166-c430-4a04-837d-f88108a23ba7";
  // The whole log is posted, whatever session a line belongs to; the assertions then look only at
  // the interactive one.
  std::ifstream in(HOOK_LOGS / "Notification.jsonl");
  std::string line;
  while (std::getline(in, line)) ASSERT_EQ(e.hook("Notification", Json::parse(line)).status, 200);
  Json snap = e.sessions();
  row = LiveEngine::row(snap, "claude:" + interactive);
  EXPECT_EQ(row["status"], "needs_input");
  EXPECT_EQ(row["summary"], "需要你授权");
  // The count is of sessions, not of notifications posted.
  EXPECT_EQ(snap["needs_input_count"], 1);
  EXPECT_EQ(snap["sessions"][0]["session_id"], "claude:" + interactive);  // needs_input sorts first
}

TEST(LiveEndToEnd, RefusedBodies) {
  LiveEngine e;
  ASSERT_TRUE(e.line);
  struct Case {
    std::string path;
    std::string body;
    std::string error;
  };
  // The first message covers bodies that do not fit the expected shape: broken JSON, an unknown
  // provider, a missing payload. The second covers well-formed bodies with an unknown event, a
  // provider that does not belong to the path, or a line feed in the session id. An
  // acknowledgement must name one session or all of them, so neither and both are refused alike.
  const Case cases[] = {
      {"/api/live/event", "{not json", "请求 JSON 格式无效"},
      {"/api/live/event", R"({"provider":"gemini","event":"Stop","payload":{"session_id":"a"}})", "请求 JSON 格式无效"},
      {"/api/live/event", R"({"provider":"claude","event":"Stop"})", "请求 JSON 格式无效"},
      {"/api/live/event", R"({"provider":"claude","event":"Launch","payload":{"session_id":"a"}})", "未知的会话或事件"},
      {"/api/live/event/workbuddy", R"({"provider":"claude","event":"Stop","payload":{"session_id":"a"}})",
       "未知的会话或事件"},
      {"/api/live/event", R"({"provider":"claude","event":"Stop","payload":{"session_id":"a\nb"}})", "未知的会话或事件"},
      {"/api/live/ack", "[1]", "无法识别已读请求"},
      {"/api/live/ack", "{}", "请选择一个会话或全部标为已读"},
      {"/api/live/ack", R"({"session_id":"x","all":true})", "请选择一个会话或全部标为已读"},
  };
  for (const auto& c : cases) {
    auto r = e.post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // Compares the full body, so the error text is the only thing the answer holds.
    EXPECT_EQ(r.body, Json({{"error", c.error}}).dump()) << c.body;
  }
  // Acknowledging everything succeeds even though no session exists yet.
  EXPECT_EQ(e.post("/api/live/ack", R"({"all":true})").status, 200);
  // The same path that refused the Claude event accepts its own provider, and this single event is
  // enough to create the row read below.
  EXPECT_EQ(e.post("/api/live/event/workbuddy",
                   R"({"provider":"workbuddy","event":"StopFailure","payload":{"session_id":"wb-1"}})")
                .status,
            200);
  EXPECT_EQ(LiveEngine::row(e.sessions(), "workbuddy:wb-1")["agent_label"], "WorkBuddy");
}

// The engine's resident memory in KiB, or 0 when /proc has no answer.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The label "VmRSS:" is 6 characters long; atol skips the blanks after it and stops at the unit.
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Outsized hook events cannot grow the engine without end: each answer (the
// whole snapshot) and what the live channel holds stay small, and so does the
// engine's memory after 60 sessions with 400 KB folder paths.
TEST(LiveEndToEnd, OutsizedEventsKeepMemoryBounded) {
  // Under AddressSanitizer freed blocks wait in a quarantine (256 MB by
  // default) before reuse; keep it small so that resident memory shows what
  // the engine holds.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // Options are separated by colons, so one is added only when the caller's environment already
  // had some; those stay in force.
  asan += asan.empty() ? "" : ":";
  asan += "quarantine_size_mb=4";
  LiveEngine e({{"ASAN_OPTIONS", asan}});
  ASSERT_TRUE(e.line);
  // 3 + 400 * 1024 = 409,603 bytes, far more than the 4,096 that are kept.
  const std::string folder = "/w/" + std::string(400 * 1024, 'f');
  for (int i = 0; i < 60; ++i) {
    auto r = e.hook("UserPromptSubmit", {{"session_id", "big" + std::to_string(i)}, {"cwd", folder}});
    ASSERT_EQ(r.status, 200) << i;
    // The limit is 60 * 8 * 1024 = 491,520 bytes. Sixty paths cut to 4,096 bytes take 245,760 and
    // fit, while two uncut ones would already need 819,206, so an uncut path shows by the second
    // event.
    EXPECT_LT(r.body.size(), 60u * 8 * 1024) << i;
  }
  const Json row = LiveEngine::row(e.sessions(), "claude:big59");
  ASSERT_FALSE(row.is_null());
  // The path is shortened, not refused: its first 4,096 bytes are kept.
  EXPECT_EQ(row["directory"].get<std::string>(), folder.substr(0, 4096));
  const long rss = resident_kib(e.proc->pid());
  // A reading of 0 would pass the limit below without having measured anything, so the test is
  // skipped instead. The size checks above have already run.
  if (rss == 0) GTEST_SKIP() << "no /proc";
  // About 200 MB at start and 300 MB here under the sanitizers; held whole,
  // the snapshots alone came to over 1.5 GB.
  EXPECT_LT(rss, 600L * 1024) << rss << " KiB";
}

TEST(LiveEndToEnd, StreamSendsTheSnapshotThenPublishedOnes) {
  LiveEngine e;
  ASSERT_TRUE(e.line);
  // The stream stays open after its first event, so the test works on the socket itself and reads
  // only as far as it needs.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.proc->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /api/live/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.proc->port) +
                          "\r\nx-quillmere-token: " + e.token + "\r\n\r\n";
  // MSG_NOSIGNAL turns a closed connection into a failed send; otherwise SIGPIPE would end the
  // whole test program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));

  std::string text;
  ASSERT_TRUE(read_until(fd, text, "event: snapshot\ndata: ", std::chrono::seconds(10))) << text;
  auto start = text.find("event: snapshot\ndata: ");
  // The first wait ends at the start of the data, which may be cut anywhere; this one waits for
  // the closing brace and the blank line that end the event.
  ASSERT_TRUE(read_until(fd, text, "}\n\n", std::chrono::seconds(10)));
  auto end = text.find("\n\n", start);
  // 22 is the length of the marker: "event: snapshot" and its line feed make 16, "data: " makes 6.
  const std::string first = text.substr(start + 22, end - start - 22);
  // The first event is the document value: keys in byte order.
  EXPECT_TRUE(first.starts_with("{\"claude_live_hook_installed\":")) << first;
  EXPECT_EQ(Json::parse(first)["sessions"], Json::array());
  // The event and its blank line are removed, or the next search would find this one again.
  text.erase(0, end + 2);

  // Posted only after the first event was read, so that one is certain to show the empty list.
  ASSERT_EQ(e.hook("UserPromptSubmit", hook_input("UserPromptSubmit", "35ba615b-b770-44aa-a2d0-c0e7ebd15b14")).status,
            200);
  // The published text keeps the declared order (scans may publish too: find the hook's).
  bool seen = false;
  // Gives up after five events, so unrelated snapshots can pass by without the loop running on
  // forever.
  for (int i = 0; i < 5 && !seen; ++i) {
    // One read may bring several events. Those still in `text` are used up first, and then this
    // returns at once.
    ASSERT_TRUE(read_until(fd, text, "}\n\n", std::chrono::seconds(10))) << text;
    const auto s = text.find("event: snapshot\ndata: ");
    ASSERT_NE(s, std::string::npos) << text;
    const auto e2 = text.find("}\n\n", s);
    // `e2` is at the closing brace, so the length takes one more character to include it, and the
    // erase below removes three: the brace and two line feeds.
    const std::string data = text.substr(s + 22, e2 + 1 - s - 22);
    text.erase(0, e2 + 3);
    EXPECT_TRUE(data.starts_with("{\"generated_at_ms\":")) << data;
    OJson doc = OJson::parse(data);
    // The count is tested first, so the first session is looked at only when the snapshot has one.
    seen = doc["working_count"] == 1 && doc["sessions"][0]["summary"] == "已收到任务";
  }
  EXPECT_TRUE(seen);
  ::close(fd);
}
