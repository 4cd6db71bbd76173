// End-to-end: the farm judge, the catch-up brief, the task review stream and
// the skill package over loopback HTTP against the real engine, on a store
// ingested from testdata/, with a scripted `claude` first on PATH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core_model/testing/processes.hpp"
#include "core_model/testing/temp_dir.hpp"
#include "core_store/db/store.hpp"
#include "core_store/tasks/farm.hpp"
#include "core_store/tasks/folders.hpp"
#include "engine_process.hpp"

namespace fs = std::filesystem;
using namespace engine_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::HasSubstr;

namespace {

const fs::path TESTDATA = fs::path(QM_TESTDATA) / "agents";

// Answers by the prompt's kind: the judge (every key "done"; the chunk
// holding S11 fails), the catch-up, the evidence review and the package.
// FAKE_SLOW set: the catch-up never answers.
const char* RESPONDER = R"SH(p="$1"
if grep -q '^你在帮一个人回看' "$p"; then
  if grep -q '"key":"S11"' "$p"; then echo "quota exceeded" >&2; exit 3; fi
  if [ -n "$FAKE_SLOW" ]; then sleep 60; fi
  keys=$(grep -o '"key":"S[0-9]*"' "$p" | sed 's/"key":"\(S[0-9]*\)"/\1/')
  printf '{"verdicts":['
  sep=''
  for k in $keys; do
    printf '%s{"s":"%s","status":"failed","detour":false,"score":30,"reason":"你说了两次不对","cite":"%s.1"}' "$sep" "$k" "$k"
    sep=','
  done
  printf ']}'
elif grep -q '^重要执行约束' "$p"; then
  if [ -n "$FAKE_SLOW" ]; then sleep 60; fi
  printf '%s' '{"headline":"先看发票工具","items":[{"s":"S1","title":"发票导出","state":"working","where_you_left_off":"正在补导出测试","memory_hint":"","suggestions":[{"label":"看看进度","why":"对齐","prompt":"同步一下导出测试的进度","kind":"resume"}]}]}'
elif grep -q '^你在本机 Quillmere' "$p"; then
  if [ -n "$FAKE_SLOW" ]; then sleep 60; fi
  printf '%s' '{"human_takeaways":["先写清验收命令"],"human_prompt_upgrade":"说清楚要改哪个文件"}'
else
  printf '%s' '{"skill_name":"invoice-flow","skill_markdown":"---\nname: invoice-flow\n---\n先跑测试","ai_context_block":"<agent-playbook name=\"invoice-flow\">先跑测试</agent-playbook>"}'
fi
)SH";

// Runs the real engine on a private home folder, with a scripted `claude` in place of the
// provider. Each start of that script leaves a numbered folder with the prompt and its process id,
// which runs(), prompt() and pid() read back. A constructor cannot use ASSERT, so a test must
// check `line` before it relies on the port or the token.
class CoachEngine {
 public:
  // Taken by value so that a test's own entries, such as FAKE_SLOW, are kept and the fixed ones
  // are added on top.
  explicit CoachEngine(std::map<std::string, std::string> env = {}) {
    // Both agents' homes are laid over each other in one folder. Where they share a path, the
    // codex copy comes second and wins.
    for (const char* agent : {"claude-code", "codex"})
      fs::copy(TESTDATA / agent / "home", home.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // mkdir either creates a folder or fails, so two runs at once cannot take the same number. The
    // prompt is saved before the pid, so a pid file means the prompt is complete. exec keeps the
    // process id, so the recorded one belongs to the shell that is answering.
    write(bin / "claude",
          "#!/bin/sh\n"
          "n=0\n"
          "while ! mkdir \"$FAKE_LOG/run$n\" 2>/dev/null; do n=$((n + 1)); done\n"
          "cat > \"$FAKE_LOG/run$n/stdin\"\n"
          "echo $$ > \"$FAKE_LOG/run$n/pid\"\n"
          "exec /bin/sh \"$FAKE_RESPOND\" \"$FAKE_LOG/run$n/stdin\"\n");
    // Without the execute bit the search along PATH would not start the script.
    fs::permissions(bin / "claude", fs::perms::owner_all);
    write(scratch.path() / "respond.sh", RESPONDER);
    // The script's mkdir does not create parents and retries on every failure, so without this
    // folder it would loop for ever.
    fs::create_directories(log());
    // The scripted folder comes first so that it hides an installed `claude`; the system folders
    // stay for sh, grep, sed and sleep.
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    env["FAKE_LOG"] = log().string();
    env["FAKE_RESPOND"] = (scratch.path() / "respond.sh").string();
    // Port 0 lets the system pick a free port, so engines of parallel tests do not clash. The port
    // in use is then taken from `proc`.
    proc.emplace(home.path, std::vector<std::string>{"--port", "0", "--db", db().string()}, env);
    line = proc->first_line();
    // The token is read only after the engine has printed its first line; without that line it
    // stays empty.
    if (line) token = read_file(home.path / "data/live.token");
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path db() const { return home.path / "data/engine.sqlite3"; }
  fs::path log() const { return scratch.path() / "log"; }
  // Counts up to the first missing number, which works because the script fills the numbers
  // without gaps. A run counts as soon as its folder exists, which is before its prompt and pid
  // are written.
  int runs() const {
    int n = 0;
    while (fs::exists(log() / ("run" + std::to_string(n)))) ++n;
    return n;
  }
  std::string prompt(int n) const { return read_file(log() / ("run" + std::to_string(n)) / "stdin"); }
  long pid(int n) const { return std::stol(read_file(log() / ("run" + std::to_string(n)) / "pid")); }
  // With `with_token` false the header is left out altogether, not sent empty.
  HttpReply post(const std::string& path, const std::string& body, bool with_token = true) const {
    std::map<std::string, std::string> h{{"Content-Type", "application/json"}};
    if (with_token) h["x-quillmere-token"] = token;
    return request(proc->port, "POST", path, h, body);
  }
  HttpReply get(const std::string& target) const {
    return request(proc->port, "GET", target, {{"x-quillmere-token", token}});
  }
  // A failed ASSERT returns only from this helper, and the test itself goes on. The same holds for
  // confirm().
  void ingest_and_confirm() const {
    auto r = post("/api/ingest", "");
    ASSERT_EQ(r.status, 200) << r.body;
    confirm("claude_cli");
  }
  // Stores the provider as the chosen one and confirms its use in one call, so later requests may
  // leave the provider out.
  void confirm(const std::string& provider) const {
    auto r = post("/api/settings", Json{{"ai_provider", provider}, {"confirm_ai", true}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Opens the engine's database file anew on each call while the engine runs, so a test sees what
  // has been saved so far.
  core_store::Store store() const { return core_store::Store::open(db()).value(); }

  TempDir home;
  // The order of these members matters: `bin` is built from `scratch`, and `proc`, declared after
  // both folders, is destroyed before they are.
  core_model::testing::TempDir scratch;
  fs::path bin = scratch.path() / "bin";
  std::optional<EngineProcess> proc;
  std::optional<std::string> line;
  std::string token;
};

std::string error_of(const HttpReply& r) {
  // Parsing without exceptions turns a non-JSON answer into a value that is not an object. The raw
  // body is then returned, so a failed comparison shows what really came.
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
}

bool gone_within(long pid, std::chrono::milliseconds wait) { return core_model::testing::process_ends(pid, wait); }

// Sends `raw` and reads the whole answer, waiting up to `wait` for it.
std::string exchange(uint16_t port, const std::string& raw, std::chrono::seconds wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // An empty answer fails the caller's check of the status line.
    return {};
  }
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string all;
  // The deadline covers the whole answer: each poll gets only the time left, so a slow trickle of
  // bytes cannot extend it.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the engine closed the connection, the usual end of an answer. What has arrived so
    // far is returned in every case.
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return all;
}

// Builds the request as text so that a test can own the socket and close it, or time it, itself.
// Content-Length comes from size(), which counts bytes and so stays right for a body with Chinese
// text.
std::string raw_post(const CoachEngine& e, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.proc->port) +
         "\r\nx-quillmere-token: " + e.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The farm board's session ids, newest first.
std::vector<std::string> board_ids(const CoachEngine& e) {
  std::vector<std::string> ids;
  const auto board = e.store().farm_board().value();
  for (const auto& s : board.sessions) ids.push_back(s.session_id);
  return ids;
}

TEST(CoachRoutes, EveryRouteNeedsTheToken) {
  CoachEngine e;
  ASSERT_TRUE(e.line);
  for (const std::string path : {"/api/farm/judge", "/api/catchup", "/api/skills/package"})
    EXPECT_EQ(e.post(path, "{}", false).status, 403) << path;
  // The stream is asked for with no header at all, and the made-up id shows that the token is
  // checked before the task is looked up.
  auto stream = request(e.proc->port, "GET", "/api/task/review/stream?id=x");
  EXPECT_EQ(stream.status, 403);
}

TEST(CoachRoutes, FarmJudgeSavesAiVerdictsTheBoardShowsAndLeavesHumanOnes) {
  CoachEngine e;
  ASSERT_TRUE(e.line);
  e.ingest_and_confirm();
  const auto ids = board_ids(e);
  // Eleven is the smallest number that needs a second chunk, as the judge sends ten sessions at a
  // time.
  ASSERT_GE(ids.size(), 11u) << "the testdata farm needs at least 11 sessions";
  const std::vector<std::string> eleven(ids.begin(), ids.begin() + 11);
  // The newest session gets a human verdict and is still sent to the judge, so that a wrongful
  // overwrite would show.
  ASSERT_TRUE(e.store().set_human_verdict(eleven[0], "smooth", std::nullopt));

  // An empty session list is enough for the provider rows, since the provider is refused before
  // the sessions matter. 41 ids is one over the limit of 40.
  struct Refusal {
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {R"({"provider":"claude_cli"})", 400, "请求 JSON 格式无效"},
      {R"({"provider":"nonsense","session_ids":[]})", 400, "不认识这个 AI"},
      {R"({"provider":"codex_cli","session_ids":[]})", 403, "请先在设置中确认启用这个 AI。"},
      {R"({"provider":"offline","session_ids":["a"]})", 400, "离线规则不会读会话，在 设置 › AI 订阅 换成一个 AI 再试"},
      {Json{{"provider", "claude_cli"}, {"session_ids", std::vector<std::string>(41, "x")}}.dump(), 400,
       "一次最多判 40 个会话，请分批再试"},
  };
  for (const auto& r : refusals) {
    auto answer = e.post("/api/farm/judge", r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(error_of(answer), r.error) << r.body;
  }
  // No refused request may start the provider, which would cost the user a run.
  EXPECT_EQ(e.runs(), 0);

  // The short name "claude" is taken as the confirmed claude_cli.
  auto judged = e.post("/api/farm/judge", Json{{"provider", "claude"}, {"session_ids", eleven}}.dump());
  ASSERT_EQ(judged.status, 200) << judged.body;
  EXPECT_EQ(e.runs(), 2);  // 10 and 1, the second failing
  const Json answer = Json::parse(judged.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  // The parsed object yields its keys in alphabetical order, so this pins the exact set of keys
  // and not their order in the answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"elapsed_ms", "errors", "model", "verdicts"}));
  EXPECT_EQ(answer["model"], "");
  ASSERT_EQ(answer["errors"].size(), 1u);
  // A failed chunk does not fail the request: the status stays 200, the ten verdicts are kept, and
  // the script's stderr text comes back as the one error.
  EXPECT_THAT(answer["errors"][0].get<std::string>(), HasSubstr("quota exceeded"));
  ASSERT_EQ(answer["verdicts"].size(), 10u);
  EXPECT_EQ(answer["verdicts"][0]["label"], "failed");
  EXPECT_EQ(answer["verdicts"][0]["reason"], "你说了两次不对");
  // Checked on the raw text because a parsed object sorts its keys and would hide which one comes
  // first.
  EXPECT_THAT(judged.body, HasSubstr(R"({"event_id":)"));

  // Nothing of the prompt names a session, an event or a home folder.
  for (int n = 0; n < 2; ++n) {
    // The sessions go out under short keys such as S1, and the script answers by those keys, so
    // the engine has to map them back to real ids.
    const std::string prompt = e.prompt(n);
    EXPECT_EQ(prompt.find("/home/"), std::string::npos);
    EXPECT_EQ(prompt.find(eleven[1]), std::string::npos);
  }

  const auto board = e.store().farm_board().value();
  // The map points into `board`, which must therefore stay alive and unchanged while it is used.
  std::map<std::string, const core_store::tasks::FarmSession*> by_id;
  for (const auto& s : board.sessions) by_id[s.session_id] = &s;
  // The answer held a verdict for this session too, yet the stored human one stays.
  EXPECT_EQ(by_id.at(eleven[0])->verdict_source, "human");
  EXPECT_EQ(by_id.at(eleven[0])->verdict, "smooth");
  // Index 0 carries the human verdict and index 10 was in the failed chunk, so 1 to 9 are the ones
  // that must hold the script's answer.
  for (std::size_t i = 1; i < 10; ++i) {
    const auto* s = by_id.at(eleven[i]);
    EXPECT_EQ(s->verdict_source, "llm") << s->session_id;
    EXPECT_EQ(s->verdict, "failed") << s->session_id;
    EXPECT_EQ(s->ai_score, std::optional<int64_t>(30)) << s->session_id;
    EXPECT_EQ(s->verdict_reason, "你说了两次不对") << s->session_id;
  }
  EXPECT_FALSE(by_id.at(eleven[10])->ai_score) << "the failed chunk saved nothing";
}

TEST(CoachRoutes, AnAbandonedJudgeStopsItsProviderChild) {
  // With FAKE_SLOW set the script sleeps for 60 seconds before it would answer, so the request is
  // still open when the socket is closed.
  CoachEngine e(std::map<std::string, std::string>{{"FAKE_SLOW", "1"}});
  ASSERT_TRUE(e.line);
  e.ingest_and_confirm();
  const auto ids = board_ids(e);
  ASSERT_FALSE(ids.empty());
  // A plain socket is used because the test must hang up in the middle of the request.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.proc->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string raw =
      raw_post(e, "/api/farm/judge", Json{{"provider", "claude_cli"}, {"session_ids", {ids.front()}}}.dump());
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  // Waits at most 200 times 50 ms, ten seconds in all. The pid file is awaited as well as the
  // folder, because the folder appears first and pid() reads the file.
  for (int i = 0; i < 200 && (e.runs() < 1 || !fs::exists(e.log() / "run0/pid")); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(e.runs(), 1);
  std::this_thread::sleep_for(200ms);
  ::close(fd);  // the page went away
  // 15 seconds is well short of the script's 60-second sleep, so an end within it means the child
  // was stopped and did not just finish.
  EXPECT_TRUE(gone_within(e.pid(0), 15s));
  // The newest session is the one that was sent, and a judge cut short must save no score for it.
  EXPECT_FALSE(e.store().farm_board().value().sessions.front().ai_score);
}

TEST(CoachRoutes, CatchupOfflineWithoutAProviderThenAiThenTheCacheAndForce) {
  CoachEngine e;
  ASSERT_TRUE(e.line);
  ASSERT_EQ(e.post("/api/ingest", "").status, 200);
  // A live session makes a thread (the testdata sessions are days old).
  std::ifstream hooks(TESTDATA / "claude-code/home/hook-logs/UserPromptSubmit.jsonl");
  // The first recorded hook is sent on as a live event, with its payload as a JSON object and not
  // as a quoted string.
  std::string hook_line;
  ASSERT_TRUE(std::getline(hooks, hook_line));
  const Json hook = {{"event", "UserPromptSubmit"}, {"payload", Json::parse(hook_line)}, {"provider", "claude"}};
  ASSERT_EQ(e.post("/api/live/event", hook.dump()).status, 200);

  EXPECT_EQ(error_of(e.post("/api/catchup", R"({"away_minutes":-1})")), "请求 JSON 格式无效");
  // Naming an unconfirmed provider is refused, whereas the empty request below names none and gets
  // an offline brief that says why.
  EXPECT_EQ(e.post("/api/catchup", R"({"provider":"claude_cli"})").status, 403);

  auto offline = e.post("/api/catchup", "{}");
  ASSERT_EQ(offline.status, 200) << offline.body;
  Json brief = Json::parse(offline.body);
  EXPECT_EQ(brief["cached"], false);
  EXPECT_TRUE(brief.contains("elapsed_ms"));
  EXPECT_EQ(brief["brief"]["ai_powered"], false);
  EXPECT_EQ(brief["brief"]["fallback_reason"], "还没选 AI，先按本机规则整理；在 设置 › AI 订阅 选一个，建议会更具体");
  ASSERT_GE(brief["brief"]["items"].size(), 1u);
  EXPECT_EQ(e.runs(), 0);

  // This also makes claude_cli the stored choice, so the next request gets an AI brief without
  // naming a provider.
  e.confirm("claude_cli");
  auto ai = e.post("/api/catchup", R"({"away_minutes":30})");
  ASSERT_EQ(ai.status, 200) << ai.body;
  brief = Json::parse(ai.body);
  EXPECT_EQ(brief["cached"], false);
  EXPECT_EQ(brief["brief"]["ai_powered"], true);
  EXPECT_EQ(brief["brief"]["provider"], "claude_cli");
  EXPECT_EQ(brief["brief"]["headline"], "先看发票工具");
  EXPECT_EQ(brief["brief"]["away_minutes"], 30);
  EXPECT_FALSE(brief["brief"].contains("fallback_reason"));
  EXPECT_EQ(brief["brief"]["items"][0]["title"], "发票导出");
  // The script says "working" and the brief says "ongoing", so the provider's state is not passed
  // through as it stands.
  EXPECT_EQ(brief["brief"]["items"][0]["state"], "ongoing");
  EXPECT_EQ(e.runs(), 1);
  EXPECT_EQ(e.prompt(0).find("/home/"), std::string::npos);

  auto again = e.post("/api/catchup", R"({"away_minutes":45})");
  ASSERT_EQ(again.status, 200);
  Json cached = Json::parse(again.body);
  EXPECT_EQ(cached["cached"], true);
  EXPECT_FALSE(cached.contains("elapsed_ms"));
  // The time away is not part of what the cache is matched on: 45 replaces the earlier 30 in the
  // answer, while the headline and the run count stay the same.
  EXPECT_EQ(cached["brief"]["away_minutes"], 45);
  EXPECT_EQ(cached["brief"]["headline"], "先看发票工具");
  EXPECT_EQ(e.runs(), 1);

  auto forced = e.post("/api/catchup", R"({"force":true})");
  ASSERT_EQ(forced.status, 200);
  EXPECT_EQ(Json::parse(forced.body)["cached"], false);
  // force skips the cached brief even though nothing else has changed, and so costs a second run.
  EXPECT_EQ(e.runs(), 2);
}

TEST(CoachRoutes, CatchupWithASlowProviderAnswersOfflineAtTheBoundThenFromTheCache) {
  CoachEngine e(std::map<std::string, std::string>{{"FAKE_SLOW", "1"}});
  ASSERT_TRUE(e.line);
  e.ingest_and_confirm();
  std::ifstream hooks(TESTDATA / "claude-code/home/hook-logs/UserPromptSubmit.jsonl");
  std::string hook_line;
  ASSERT_TRUE(std::getline(hooks, hook_line));
  const Json hook = {{"event", "UserPromptSubmit"}, {"payload", Json::parse(hook_line)}, {"provider", "claude"}};
  ASSERT_EQ(e.post("/api/live/event", hook.dump()).status, 200);

  const auto start = std::chrono::steady_clock::now();
  // The wait of 90 seconds lies above the 60-second check below, so a late answer is measured and
  // not cut off.
  const std::string raw = exchange(e.proc->port, raw_post(e, "/api/catchup", "{}"), 90s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_THAT(raw, testing::StartsWith("HTTP/1.1 200 "));
  // The body starts four bytes after the start of the blank line. Parsing the rest as one JSON
  // value works only if the answer is not sent in chunks.
  const Json brief = Json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
  EXPECT_EQ(brief["brief"]["ai_powered"], false);
  // A provider that ran out of time leaves no reason in the brief, unlike the case where none was
  // chosen.
  EXPECT_FALSE(brief["brief"].contains("fallback_reason"));
  // The lower bound shows that the engine really waited for the provider. The upper one is the
  // script's own sleep, so the answer cannot have come from it.
  EXPECT_GE(took, 27s);
  EXPECT_LT(took, 60s);
  ASSERT_EQ(e.runs(), 1);
  EXPECT_TRUE(gone_within(e.pid(0), 10s));

  auto cached = e.post("/api/catchup", "{}");
  ASSERT_EQ(cached.status, 200);
  // The offline brief made at the time limit is cached too, so a second visit neither waits again
  // nor starts another run.
  EXPECT_EQ(Json::parse(cached.body)["cached"], true);
  EXPECT_EQ(e.runs(), 1);
}

// The events of a stream body, as (name, data) pairs.
std::vector<std::pair<std::string, Json>> events_of(const std::string& body) {
  std::vector<std::pair<std::string, Json>> out;
  std::size_t at = 0;
  while ((at = body.find("event: ", at)) != std::string::npos) {
    const auto nl = body.find('\n', at);
    // 7 is the length of "event: ", and also of the newline plus "data: ". For "event: done\ndata:
    // {}\n\n" nl is 11, so the name is the 4 bytes from 7; data_end is 20, so the data is the 2
    // bytes from 18.
    const std::string name = body.substr(at + 7, nl - at - 7);
    const auto data_end = body.find("\n\n", nl);
    out.emplace_back(name, Json::parse(body.substr(nl + 7, data_end - nl - 7)));
    // The search goes on from the blank line that ended this event, so text inside its data is not
    // taken for a new event.
    at = data_end;
  }
  return out;
}

// Takes the first session that has a directory and derives its task id with the store's own
// function, so the id matches what the engine looks up. Returns an empty string when no session
// has one.
std::string folder_task_of(const CoachEngine& e) {
  const auto sessions = e.store().list_all_sessions(std::nullopt, false).value();
  for (const auto& s : sessions)
    if (s.directory) return core_store::tasks::text::derive_task_folder(s).folder_id;
  return {};
}

TEST(CoachRoutes, TaskReviewStreamEndsWithACachedReviewTheSecondCallServes) {
  CoachEngine e;
  ASSERT_TRUE(e.line);
  e.ingest_and_confirm();
  const std::string task = folder_task_of(e);
  ASSERT_FALSE(task.empty());
  std::string encoded;
  // Everything but letters and digits is escaped, since a folder id can hold ':' and '/'; '/'
  // becomes %2F. The unsigned type keeps bytes above 127 valid for isalnum and two digits long.
  for (unsigned char c : task) encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);

  // An unconfirmed provider is refused inside the stream, with the same data under two event
  // names, rather than by a bare JSON error.
  auto refused = e.get("/api/task/review/stream?id=" + encoded + "&provider=codex_cli");
  EXPECT_EQ(refused.body, "event: error_msg\ndata: {\"error\":\"请先在设置中确认启用这个 AI。\"}\n\n"
                          "event: error\ndata: {\"error\":\"请先在设置中确认启用这个 AI。\"}\n\n");

  auto first = e.get("/api/task/review/stream?id=" + encoded + "&provider=claude_cli");
  ASSERT_EQ(first.status, 200);
  auto events = events_of(first.body);
  std::vector<std::string> names;
  // Ticks are left out so that the expected sequence does not depend on how many were sent.
  for (const auto& [n, d] : events)
    if (n != "tick") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"stage", "log", "stage", "stage", "human_delta", "done"})) << first.body;
  EXPECT_EQ(events[1].second["text"].get<std::string>().rfind("证据包就绪（", 0), 0u);
  EXPECT_EQ(events[2].second["label"], "使用 Claude CLI 执行证据复盘并校验引用");
  const Json done = events.back().second;
  EXPECT_EQ(done["cached"], false);
  // The review spells the provider "ClaudeCli", not "claude_cli" as in the request.
  EXPECT_EQ(done["review"]["provider"], "ClaudeCli");
  EXPECT_EQ(done["review"]["human_takeaways"][0], "先写清验收命令");
  EXPECT_EQ(e.runs(), 1);

  auto second = e.get("/api/task/review/stream?id=" + encoded + "&provider=claude_cli");
  auto again = events_of(second.body);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().first, "done");
  EXPECT_EQ(again.back().second["cached"], true);
  // The last three events are a stage, human_delta and done, so the third from the end is the
  // stage that tells of the cache.
  EXPECT_EQ(again[again.size() - 3].second["label"], "命中本地缓存，直接输出已校验复盘");
  // An equal time stamp shows that the stored review was served and not a new one with the same
  // text.
  EXPECT_EQ(again.back().second["review"]["updated_at_ms"], done["review"]["updated_at_ms"]);
  EXPECT_EQ(e.runs(), 1);

  auto forced = e.get("/api/task/review/stream?id=" + encoded + "&provider=claude_cli&force=1");
  EXPECT_EQ(events_of(forced.body).back().second["cached"], false);
  EXPECT_EQ(e.runs(), 2);
}

TEST(CoachRoutes, ALeftReviewStreamStopsItsProviderChild) {
  CoachEngine e(std::map<std::string, std::string>{{"FAKE_SLOW", "1"}});
  ASSERT_TRUE(e.line);
  e.ingest_and_confirm();
  std::string encoded;
  for (unsigned char c : folder_task_of(e)) encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.proc->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string raw = "GET /api/task/review/stream?id=" + encoded + "&provider=claude_cli HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(e.proc->port) + "\r\nx-quillmere-token: " + e.token + "\r\n\r\n";
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  // A pid file means that the prompt was saved and the provider is running, so hanging up now hits
  // the engine while it waits.
  for (int i = 0; i < 200 && !fs::exists(e.log() / "run0/pid"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(e.runs(), 1);
  ::close(fd);
  // The script would sleep for 60 seconds, so an end within 15 means that closing the stream
  // stopped it.
  EXPECT_TRUE(gone_within(e.pid(0), 15s));
}

TEST(CoachRoutes, SkillPackageOfflineMatchesTheGoldenAndTheAiTexts) {
  CoachEngine e;
  ASSERT_TRUE(e.line);
  ASSERT_EQ(e.post("/api/ingest", "").status, 200);
  const std::string task = folder_task_of(e);
  ASSERT_FALSE(task.empty());
  // With no provider named, this body asks for the offline package, and it works before any AI is
  // confirmed.
  const std::string body = Json{{"task_id", task}}.dump();
  EXPECT_EQ(e.post("/api/skills/package", Json{{"task_id", task}, {"provider", "claude_cli"}}.dump()).status, 403);
  EXPECT_EQ(error_of(e.post("/api/skills/package", R"({"card_ids":[]})")), "请求 JSON 格式无效");
  // A well-formed request for an unknown task comes back as a store error with status 500, not as
  // 404.
  auto missing = e.post("/api/skills/package", R"({"task_id":"dir:/nowhere"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(error_of(missing), "Store error: Record not found: 找不到该大任务");

  // One proven lesson that fits every task.
  auto lesson = core_model::types::PlaybookCard::new_local_candidate(
      {"发票导出先跑测试", "改发票导出或金额格式时", "先跑 make test，再改导出函数", "别只看截图就说修好了", "只改文档时"},
      std::string("global"));
  lesson.status = core_model::types::CardStatus::proven;
  // Saved straight into the database of the running engine, which must pick it up at the next
  // request without a restart.
  ASSERT_TRUE(e.store().upsert_playbook(lesson, {}));

  auto offline = e.post("/api/skills/package", body);
  ASSERT_EQ(offline.status, 200) << offline.body;
  const fs::path golden = fs::path(QM_TEST_DIR) / "golden";
  // The golden file ends with a newline that the answer lacks, so one is added. The markdown below
  // is compared as it is, because it must match its file byte for byte.
  EXPECT_EQ(offline.body + "\n", read_file(golden / "skill_package.json"));
  const Json files = Json::parse(offline.body);
  EXPECT_EQ(files["skill_markdown"].get<std::string>(), read_file(golden / "skill_package.SKILL.md"));
  EXPECT_EQ(files["ai_context_block"].get<std::string>() + "\n", read_file(golden / "skill_package.playbook.txt"));

  e.confirm("claude_cli");
  auto ai = e.post("/api/skills/package", Json{{"task_id", task}, {"provider", "claude_cli"}}.dump());
  ASSERT_EQ(ai.status, 200) << ai.body;
  const Json package = Json::parse(ai.body);
  EXPECT_EQ(package["skill_name"], "invoice-flow");
  // The script's three texts must arrive unchanged, front matter and tags included.
  EXPECT_EQ(package["skill_markdown"], "---\nname: invoice-flow\n---\n先跑测试");
  EXPECT_EQ(package["ai_context_block"], "<agent-playbook name=\"invoice-flow\">先跑测试</agent-playbook>");
  // One run in all: neither the refused requests nor the offline package started the provider.
  EXPECT_EQ(e.runs(), 1);
}

}  // namespace
