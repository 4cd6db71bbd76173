// End-to-end: the memory consolidation and task-organising routes and the
// organise stream, over loopback HTTP with the token, against the real
// engine on a store ingested from testdata/ and the fake claude of the miner
// tests on PATH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_process.hpp"

namespace fs = std::filesystem;
using namespace engine_test;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// The path climbs out of the engine's test tree into core-miner's. If either moves, the copy in
// Bench's constructor throws instead of failing an assertion.
const fs::path FAKE_CLAUDE = fs::path(QM_TEST_DIR) / "../../core-miner/tests/fakes/miner/claude";

// Parsing with exceptions off gives a discarded value for a body that is not JSON. That is no
// object, so the raw body is returned and shows up in the failed comparison.
std::string error_of(const HttpReply& r) {
  auto doc = json::parse(r.body, nullptr, false);
  return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : r.body;
}

// The one value of `sql` on a read-only connection (empty when no row).
std::string scalar(const fs::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string out;
  // An empty result can mean no row, a NULL or empty value, or a statement that did not prepare or
  // step. A test that expects "" cannot tell these apart.
  if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    // SQLite owns this text and frees it with the statement, so it is copied into `out` before the
    // finalize.
    const auto* text = sqlite3_column_text(st, 0);
    out = text ? reinterpret_cast<const char*>(text) : "";
  }
  // The statement goes first because sqlite3_close refuses a connection that still has open
  // statements. Finalizing a null statement does nothing.
  sqlite3_finalize(st);
  sqlite3_close(c);
  return out;
}

// Read through the stream buffer, which turns a process ending mid-read
// (ESRCH) into an empty text instead of an exception.
bool alive(long pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // last ')' is the anchor and the state letter sits two places on. In "42 (claude) Z 1" the ')'
  // is at 10 and the 'Z' at 12.
  const auto close = stat.rfind(')');
  // A killed child that its parent has not yet reaped still has a stat entry, in state Z. It
  // counts as gone here, otherwise the wait in test D could outlast the kill.
  return !stat.empty() && !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// One engine process on a private home. The constructor lays out the directories, the fake
// provider and the recorded sessions, starts the engine and reads the token it left; the request
// helpers then use that port and token. Tests steer the fake through files in control() and look
// at the store file directly through meta() and scalar().
struct Bench {
  Bench() {
    fs::create_directories(dir());
    fs::create_directories(home.path / "bin");
    fs::create_directories(control());
    // bin comes first in the PATH given to the engine, so the fake is found ahead of an installed
    // `claude`.
    fs::copy_file(FAKE_CLAUDE, home.path / "bin/claude");
    // Both agents' homes are merged into one. Without an overwrite option fs::copy throws on a
    // file that already exists, so the two fixtures must not share a file path.
    for (const char* agent : {"claude-code", "codex"})
      fs::copy(fs::path(QM_TESTDATA) / "agents" / agent / "home", home.path, fs::copy_options::recursive);
    // Port 0 lets the system choose a free port, so parallel test processes do not collide.
    // FAKE_CONTROL is the directory set() and clear() write to, FAKE_LOG the one calls() and test
    // D read, and answer.txt need not exist until a test has the fake organise sessions.
    proc.emplace(home.path, std::vector<std::string>{"--port", "0", "--db", db().string()},
                 std::map<std::string, std::string>{{"PATH", (home.path / "bin").string() + ":/usr/bin:/bin"},
                                                    {"FAKE_LOG", (home.path / "log").string()},
                                                    {"FAKE_CONTROL", control().string()},
                                                    {"FAKE_ORGANIZE_ANSWER", (home.path / "answer.txt").string()},
                                                    {"TZ", "UTC"}});
    // The token is read only after the engine has printed its first line. Without that line
    // `token` stays empty and the fixture's SetUp fails the test.
    line = proc->first_line();
    if (line) token = read_file(dir() / "live.token");
  }
  fs::path dir() const { return home.path / "data"; }
  fs::path db() const { return dir() / "engine.sqlite3"; }
  fs::path control() const { return home.path / "control"; }
  // The temporary stream is closed at the end of the statement, so the value is on disk before the
  // next request goes out. Setting a name again replaces its content.
  void set(const std::string& name, const std::string& value) const { std::ofstream(control() / name) << value; }
  // Removing a file that is not there is no error. A control left behind would steer the fake in
  // later tests when the suite shares one engine.
  void clear(const std::string& name) const { fs::remove(control() / name); }
  HttpReply get(const std::string& target) const {
    return request(proc->port, "GET", target, {{"x-quillmere-token", token}});
  }
  HttpReply post(const std::string& target, const std::string& body) const {
    return request(proc->port, "POST", target, {{"x-quillmere-token", token}, {"content-type", "application/json"}},
                   body);
  }
  // Sends a POST and leaves without reading the answer after `wait`.
  void abandon(const std::string& target, const std::string& body, std::chrono::milliseconds wait) const {
    // A bare socket is used because request() returns a reply and so has to wait for one, while
    // this client must leave early.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(proc->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The length is body.size(), which counts bytes and not characters, as content-length
    // requires.
    const std::string raw = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proc->port) +
                            "\r\nx-quillmere-token: " + token + "\r\ncontent-type: application/json\r\n" +
                            "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    // The connection stays open during the sleep so the run gets under way; the close after it is
    // the departure the engine has to notice.
    std::this_thread::sleep_for(wait);
    ::close(fd);
  }
  // A missing key reads as "", a stored JSON null as the text "null"; tests rely on the
  // difference. The key is pasted into the SQL unescaped, so pass plain literals without quotes.
  std::string meta(const std::string& key) const {
    return scalar(db(), "SELECT value FROM meta WHERE key = '" + key + "'");
  }
  // The confirmation stays in the engine for the rest of its life, and `confirmed` lets test A see
  // that. A refused request leaves before the flag is set.
  void confirm() {
    ASSERT_EQ(post("/api/settings", R"({"ai_provider":"claude","confirm_ai":true})").status, 200);
    confirmed = true;
  }
  // Counts the fake's log files from 0 up to the first gap: n = 7 looks for call007.txt, n = 12
  // for call012.txt. The padding gives three digits for n below 100.
  int calls() const {
    int n = 0;
    while (fs::exists(home.path / "log" / ("call" + std::string(n < 10 ? "00" : "0") + std::to_string(n) + ".txt")))
      ++n;
    return n;
  }

  // `home` is declared before `proc`, so the process object is destroyed first, while the
  // directory it works in is still there.
  TempDir home;
  std::optional<EngineProcess> proc;
  std::optional<std::string> line;
  std::string token;
  bool confirmed = false;
};

// The engine and its ingested store are created once for the suite and held in statics, since
// gtest makes a new fixture object for each test. Startup problems are recorded there and reported
// by SetUp, where a fatal failure keeps the test body from running.
class MemoryRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bench = new Bench();
    // With no engine there is nothing to post to; ingest_status then keeps its 0.
    if (!bench->line) return;
    const auto ingested = bench->post("/api/ingest", "");
    ingest_status = ingested.status;
  }
  static void TearDownTestSuite() {
    delete bench;
    bench = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(bench->line) << "engine did not start";
    ASSERT_EQ(ingest_status, 200);
  }
  static Bench* bench;
  static int ingest_status;
};
Bench* MemoryRoutes::bench = nullptr;
// 0 is no HTTP status, so an ingest that never ran cannot pass the check in SetUp.
int MemoryRoutes::ingest_status = 0;

// Each test runs in its own process under CTest, with a fresh engine and
// store; the suite shares one only when run as a whole binary, so every
// test sets up what it needs and none relies on another's traces.
TEST_F(MemoryRoutes, A_OfflinePathsAndTheGate) {
  // Nothing here takes a confirmation back, so after another test has confirmed, for example in a
  // shuffled run, the 403 answers below could not occur.
  if (bench->confirmed) GTEST_SKIP() << "needs an engine without a confirmed provider";
  // Organising with an empty body: the offline rules over 30 days.
  auto r = bench->post("/api/tasks/organize", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto report = json::parse(r.body);
  EXPECT_EQ(report["provider"], "offline_heuristic");
  EXPECT_EQ(report["window_days"], 30);
  // Guards the [0] accesses below, which need at least one card.
  ASSERT_GT(report["cards_count"].get<int>(), 0) << r.body;
  // The saved cards are what the memory page lists as scopes.
  auto state = json::parse(bench->get("/api/memory/dream").body);
  ASSERT_EQ(state["tasks"].size(), report["cards"].size());
  // A task is an array whose first element is the card id, and the list has to keep the order of
  // the report.
  EXPECT_EQ(state["tasks"][0][0], report["cards"][0]["card_id"]);

  // Without a confirmed provider: the gate refuses the AI kinds.
  r = bench->post("/api/tasks/organize", R"({"provider":"claude"})");
  // "claude" is recognised and stopped by the gate with 403, while an unknown name is a 400. The
  // memory routes further down take exact kind names and refuse "codex" as malformed.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "请先在设置中确认启用这个 AI。");
  r = bench->post("/api/tasks/organize", R"({"provider":"nobody"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "不认识这个 AI");
  // The stream reports the refusal as an event in its body. That no stage event appears shows the
  // gate is passed before any work is announced.
  const auto s = bench->get("/api/tasks/organize/stream?provider=claude_cli");
  EXPECT_THAT(s.body, HasSubstr("event: error_msg\ndata: {\"error\":\"请先在设置中确认启用这个 AI。\"}\n\n"));
  EXPECT_THAT(s.body, testing::Not(HasSubstr("event: stage")));

  // Memory refusals.
  const struct {
    std::string path, body;
    std::string error;
  } refusals[] = {
      {"/api/memory/dream", R"({"task_id":"","provider":"claude_cli","mode":1})", "请选择记忆范围和 AI。"},
      {"/api/memory/dream", R"({"task_id":"","provider":"codex"})", "请选择记忆范围和 AI。"},
      {"/api/memory/dream", R"({"task_id":""})", "请选择 AI。"},
      {"/api/memory/dream", R"({"task_id":"","provider":"claude_cli"})", "请先在设置中确认启用这个 AI。"},
      {"/api/memory/dream/auto", R"({"task_id":"","enabled":false})", "请选择 AI。"},
      {"/api/memory/dream/auto", R"({"task_id":"","provider":"claude_cli","enabled":true})",
       "请先在设置中确认启用这个 AI。"},
      {"/api/memory/dream/export", R"({"task_id":""})", "还没有可导出的摘要。"},
      {"/api/memory/dream/export", R"({"task_id":"ai-card:gone"})", "任务已变化，请重新选择，未切换到全部轨迹。"},
  };
  for (const auto& c : refusals) {
    // These refusals are all 400, even the unconfirmed AI that the organise route answers with
    // 403.
    const auto reply = bench->post(c.path, c.body);
    EXPECT_EQ(reply.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(error_of(reply), c.error) << c.path << " " << c.body;
  }
  // Switching off needs no confirmed AI.
  r = bench->post("/api/memory/dream/auto", R"({"task_id":"","provider":"gemini_cli","enabled":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json::parse(r.body)["automatic"].is_null());
  EXPECT_EQ(bench->meta("memory.v2.automatic"), "null");
  // Neither the offline run nor any refusal above may have started the provider.
  EXPECT_EQ(bench->calls(), 0);
}

TEST_F(MemoryRoutes, B_OrganiseWithTheConfirmedProvider) {
  bench->confirm();
  // The engine was given only this file's path at start, so the answer can still be written now.
  std::ofstream(bench->home.path / "answer.txt")
      << R"({"tasks":[{"slug":"Demo work","title":"演示任务","summary":"两次会话","role_id":"general",)"
         R"("status":"active","session_indices":[1,2],"latest_deliverable":"交付了演示"}]})";
  auto r = bench->post("/api/tasks/organize", R"({"provider":"claude_cli","window_days":30})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto report = json::parse(r.body);
  EXPECT_EQ(report["provider"], "claude_cli");
  ASSERT_EQ(report["cards_count"], 1);
  EXPECT_EQ(report["cards"][0]["title"], "演示任务");
  EXPECT_EQ(scalar(bench->db(), "SELECT provider FROM ai_task_cards"), "claude_cli");

  // The stream: stages, ticks while the provider answers, then the report.
  bench->set("delay", "1.6");
  // A window of 0 is taken as the default: the label expected below speaks of 30 days.
  const auto s = bench->get("/api/tasks/organize/stream?provider=claude_cli&window=0");
  bench->clear("delay");
  const std::string body = s.body;
  // The search text stops at elapsed_ms because the time differs from run to run.
  const auto collect = body.find("event: stage\ndata: {\"elapsed_ms\":");
  ASSERT_NE(collect, std::string::npos) << body;
  EXPECT_THAT(body, HasSubstr("\"label\":\"正在读取近 30 天真实交互会话并按主题归组…\",\"step\":\"collect\"}"));
  const auto llm = body.find("正在调用 Claude CLI 总结你的 AI 任务卡片（自动拆分混杂目录）…");
  const auto tick = body.find("event: tick\ndata: {\"elapsed_ms\":");
  const auto done = body.find("event: done\ndata: {\"elapsed_ms\":");
  ASSERT_NE(llm, std::string::npos) << body;
  ASSERT_NE(tick, std::string::npos) << body;
  ASSERT_NE(done, std::string::npos) << body;
  // find() gives the first occurrence of each text, so comparing the offsets proves the order in
  // which they were sent.
  EXPECT_LT(collect, llm);
  EXPECT_LT(llm, tick);
  EXPECT_LT(tick, done);
  // Searching from `done` onwards shows that the report belongs to the last event and not to an
  // earlier one.
  EXPECT_THAT(body.substr(done), HasSubstr("\"report\":{\"cards\":"));
}

TEST_F(MemoryRoutes, C_ConsolidateShowAndExport) {
  bench->confirm();
  auto r = bench->post("/api/memory/dream", R"({"task_id":"","provider":"claude_cli"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with("{\"automatic\":null,\"empty\":"));  // a document: keys sorted
  auto o = json::parse(r.body);
  EXPECT_GT(o["indexed"].get<int>(), 0) << r.body;
  const auto state = json::parse(bench->get("/api/memory/dream").body);
  EXPECT_TRUE(state["memory_summary"].get<std::string>().starts_with("v1\n"));
  // The page lists one source for each trace the run reported as indexed.
  EXPECT_EQ(state["sources"].size(), o["indexed"].get<std::size_t>());
  EXPECT_EQ(state["provider"], "claude_cli");

  r = bench->post("/api/memory/dream/export", R"({"task_id":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path folder = json::parse(r.body)["directory"].get<std::string>();
  // The export folder is created directly beside the database.
  EXPECT_EQ(folder.parent_path(), bench->dir());
  EXPECT_EQ(read_file(folder / "memory_summary.md"), state["memory_summary"].get<std::string>());
  const std::string first = state["sources"][0]["thread_id"];
  EXPECT_TRUE(read_file(folder / "rollout_summaries" / (first + ".md")).starts_with("thread_id: " + first + "\n"));

  // A missing `enabled` is refused with its own message and is not read as switching off.
  r = bench->post("/api/memory/dream/auto", R"({"task_id":"","provider":"claude_cli"})");
  EXPECT_EQ(error_of(r), "请指定是否启用自动整理。");
  r = bench->post("/api/memory/dream/auto", R"({"task_id":"","provider":"claude_cli","enabled":true})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["automatic"],
            json::parse(R"({"task_id":"","provider":"claude_cli","next_ms":0,"failed":false})"));
}

TEST_F(MemoryRoutes, D_OneRunAtATimeAndAnAbandonedRunFreesTheLease) {
  bench->confirm();
  // More sessions to extract, so the run calls the provider.
  ASSERT_EQ(bench->post("/api/memory/dream/auto", R"({"task_id":"","provider":"claude_cli","enabled":false})").status,
            200);
  // Kept to show at the end that the abandoned run left the published index as it was.
  const std::string before = bench->meta("memory.v2.index.all");
  bench->set("mode", "sleep");
  // An earlier call may have left a pid file. With it gone, its return marks the child of this
  // run.
  fs::remove(bench->home.path / "log/pid");
  std::thread first([&] { bench->abandon("/api/memory/dream", R"({"task_id":"","provider":"claude_cli"})", 6000ms); });
  // Waits at most 200 × 20 ms = 4 s, less than the 6 s the first client stays connected, so the
  // second request still meets a running one.
  for (int i = 0; i < 200 && !fs::exists(bench->home.path / "log/pid"); ++i) std::this_thread::sleep_for(20ms);
  const bool started = fs::exists(bench->home.path / "log/pid");
  if (started) {
    // A second request while the first holds the lease is refused at once.
    const auto busy = bench->post("/api/memory/dream", R"({"task_id":"","provider":"claude_cli"})");
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(error_of(busy), "已有记忆正在整理，请稍后刷新。");
  }
  // The join comes before the possible skip, since destroying a joinable thread ends the process.
  // The fake's mode is cleared only after the client has left.
  first.join();
  bench->clear("mode");
  if (!started) GTEST_SKIP() << "nothing left to extract in the fixture";
  // The departure stops the provider's child and frees the lease (bounded at 15 s for a loaded machine).
  const long pid = std::stol(read_file(bench->home.path / "log/pid"));
  // The child's end and the lease's release may come in either order, so the loop waits for both.
  for (int i = 0; i < 750 && (alive(pid) || !bench->meta("memory.v2.lease").empty()); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(bench->meta("memory.v2.lease"), "");
  EXPECT_EQ(bench->meta("memory.v2.index.all"), before);
  // Logged as the cancellation it was, not as a provider time-out.
  const std::string log = bench->proc->stderr_until("memory: cancelled");
  EXPECT_THAT(log, HasSubstr("memory: cancelled, the client left"));
  EXPECT_THAT(log, testing::Not(HasSubstr("调用超时")));
  // With the mode cleared the fake answers again, so a 200 proves that the lease can really be
  // taken.
  const auto again = bench->post("/api/memory/dream", R"({"task_id":"","provider":"claude_cli"})");
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(MemoryRoutes, E_RolesDiscoveredOfflineAndWithTheProvider) {
  auto offline = bench->get("/api/roles/discover/stream");
  ASSERT_THAT(offline.body, HasSubstr("\nevent: done\ndata: ")) << offline.body;
  EXPECT_THAT(offline.body, HasSubstr("\"label\":\"调用 本机目录聚类 归纳工作主题\""));
  EXPECT_THAT(offline.body, HasSubstr("\"provider\":\"offline_heuristic\""));
  EXPECT_THAT(offline.body, HasSubstr("event: role\ndata: {"));
  // The offline themes are saved too, so the provider's run below has existing rows to replace.
  EXPECT_NE(scalar(bench->db(), "SELECT count(*) FROM role_taxonomy"), "0");

  bench->confirm();
  bench->set("other", R"({"roles":[{"role_id":"App Dev","role_title":"应用开发","role_subtitle":"写代码与修复",)"
                      R"("plot_label":"开发田","folder_names":[],"keywords":["fix","test"]}]})");
  auto ai = bench->get("/api/roles/discover/stream?provider=claude_cli");
  bench->clear("other");
  ASSERT_THAT(ai.body, HasSubstr("\nevent: done\ndata: ")) << ai.body;
  EXPECT_THAT(ai.body, HasSubstr("调用 Claude CLI 归纳工作主题"));
  // This stream spells the kind "ClaudeCli", unlike the "claude_cli" of the organise report.
  EXPECT_THAT(ai.body, HasSubstr("\"provider\":\"ClaudeCli\""));
  EXPECT_THAT(ai.body, HasSubstr("归纳完成：1 个主题"));
  // The id is normalised before it is saved: "App Dev" becomes "app-dev".
  EXPECT_EQ(scalar(bench->db(), "SELECT role_id FROM role_taxonomy"), "app-dev");
}

TEST_F(MemoryRoutes, F_RejectedSummaryIsAnsweredAndChangesNothing) {
  bench->confirm();
  bench->set("mode", "bad_summary");
  const auto r = bench->post("/api/memory/dream", R"({"task_id":"","provider":"claude_cli"})");
  bench->clear("mode");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "记忆摘要引用了范围外或不存在的轨迹，未保存。");
  EXPECT_EQ(bench->meta("memory.v2.index.all"), "");
  EXPECT_EQ(bench->meta("memory.v2.lease"), "");
  // The extractions made before the refusal stay.
  EXPECT_NE(scalar(bench->db(), "SELECT count(*) FROM memory_rollouts"), "0");
  // An answer that is no JSON: the generic failure, logged.
  bench->set("mode", "garbage");
  const auto g = bench->post("/api/memory/dream", R"({"task_id":"","provider":"claude_cli"})");
  bench->clear("mode");
  // A broken rule gets a 400 with its own message; an unreadable answer gets a general 500, with
  // the parse error going to stderr.
  EXPECT_EQ(g.status, 500);
  EXPECT_EQ(error_of(g), "记忆整理未完成。已保留成功提取的内容，请检查 AI 登录及返回格式。");
  EXPECT_THAT(bench->proc->stderr_until("memory: JSON parse error"), HasSubstr("memory: JSON parse error"));
}

}  // namespace
