// End-to-end: the real engine on port 0 with a temporary HOME.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core_store/db/store.hpp"
#include "engine_process.hpp"

namespace fs = std::filesystem;
using namespace engine_test;
using testing::HasSubstr;

namespace {

const std::string LOOPBACK_ONLY = "{\"error\":\"仅允许本机环回访问。\"}";
const std::string TOKEN_REFUSED = "{\"error\":\"缺少或无效的本机访问令牌。\"}";
const std::string NOT_FOUND = "{\"error\":\"未找到该路由\"}";

// A started engine with its database in <home>/data.
struct Engine {
  explicit Engine(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"--port", "0", "--db", db().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    proc.emplace(home.path, args, env);
    line = proc->first_line();
    if (line) token = read_file(dir() / "live.token");
  }
  fs::path dir() const { return home.path / "data"; }
  fs::path db() const { return dir() / "engine.sqlite3"; }
  uint16_t port() const { return proc->port; }
  std::map<std::string, std::string> auth(std::map<std::string, std::string> h = {}) const {
    h["x-quillmere-token"] = token;
    return h;
  }
  HttpReply get(const std::string& target, std::map<std::string, std::string> headers = {}) const {
    return request(port(), "GET", target, auth(std::move(headers)));
  }

  TempDir home;
  std::optional<EngineProcess> proc;
  std::optional<std::string> line;
  std::string token;
};

// Sends `raw` and waits up to `wait` for the server to close: true when it
// closed without sending a byte, false when it answered or kept waiting.
bool closed_unanswered(uint16_t port, const std::string& raw, std::chrono::seconds wait) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!raw.empty()) (void)::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  ::close(fd);
  return n == 0;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(EngineStartup, AdvertisesPortTokenAndBaseUrl) {
  Engine e;
  ASSERT_TRUE(e.line);
  ASSERT_NE(e.port(), 0);
  EXPECT_EQ(*e.line, "http://127.0.0.1:" + std::to_string(e.port()) + "/");
  EXPECT_EQ(read_file(e.dir() / "live.port"), std::to_string(e.port()));

  EXPECT_EQ(e.token.size(), 64u);
  EXPECT_EQ(e.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((e.dir() / "live.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((e.dir() / "live.port").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::string err = e.proc->stderr_until("in a browser");
  EXPECT_THAT(err, HasSubstr("Open http://127.0.0.1:" + std::to_string(e.port()) + "/#token=" + e.token +
                             " in a browser\n"));
  for (const auto& entry : fs::directory_iterator(e.dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".live-")) << entry.path();
}

TEST(EngineStartup, AdoptsAHandedTokenOnlyInItsForm) {
  const std::string handed(64, 'a');
  Engine e({}, {{"QUILLMERE_ACCESS_TOKEN", handed}});
  ASSERT_TRUE(e.line);
  EXPECT_EQ(e.token, handed);
  EXPECT_EQ(e.get("/api/health").status, 200);
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string()}) {
    Engine other({}, {{"QUILLMERE_ACCESS_TOKEN", bad}});
    ASSERT_TRUE(other.line);
    EXPECT_NE(other.token, bad);
    EXPECT_EQ(other.token.size(), 64u);
  }
}

TEST(EngineStartup, ReplacesEarlierFilesByRename) {
  TempDir home;
  fs::path dir = home.path / "data";
  fs::create_directories(dir);
  std::ofstream(dir / "live.port") << "1";
  std::ofstream(dir / "live.token") << "old";
  // Hard links keep the old inodes: an in-place rewrite would change them.
  fs::create_hard_link(dir / "live.port", dir / "old.port");
  fs::create_hard_link(dir / "live.token", dir / "old.token");

  EngineProcess p(home.path, {"--port", "0", "--db", (dir / "engine.sqlite3").string()});
  ASSERT_TRUE(p.first_line());
  EXPECT_EQ(read_file(dir / "live.port"), std::to_string(p.port));
  EXPECT_EQ(read_file(dir / "old.port"), "1");
  EXPECT_EQ(read_file(dir / "old.token"), "old");
  EXPECT_EQ(read_file(dir / "live.token").size(), 64u);
}

// An orderly stop withdraws live.port and live.token, so that no later
// listener on that port is sent hook events with the old token. The stop
// still ends the process by its signal.
TEST(EngineStop, WithdrawsTheRendezvousFiles) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Engine e;
    ASSERT_TRUE(e.line);
    ASSERT_TRUE(fs::exists(e.dir() / "live.port"));
    ASSERT_TRUE(fs::exists(e.dir() / "live.token"));
    ASSERT_TRUE(e.proc->send_signal(sig));
    const auto status = e.proc->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 128 + sig);
    EXPECT_FALSE(fs::exists(e.dir() / "live.port"));
    EXPECT_FALSE(fs::exists(e.dir() / "live.token"));
  }
}

// A file that no longer holds the stopping engine's own value belongs to
// another engine and stays; the other file still goes.
TEST(EngineStop, LeavesWhatAnotherEngineWrote) {
  const std::string other_token(64, 'a');
  for (const std::string name : {"live.port", "live.token"}) {
    SCOPED_TRACE(name);
    Engine e;
    ASSERT_TRUE(e.line);
    const std::string other = name == "live.port" ? "1" : other_token;
    // Replaced the way an engine does it: a new file moved into place.
    std::ofstream(e.dir() / "replacement") << other;
    fs::rename(e.dir() / "replacement", e.dir() / name);
    ASSERT_TRUE(e.proc->send_signal(SIGTERM));
    ASSERT_TRUE(e.proc->wait_exit());
    EXPECT_EQ(read_file(e.dir() / name), other);
    const std::string own = name == "live.port" ? "live.token" : "live.port";
    EXPECT_FALSE(fs::exists(e.dir() / own));
  }
}

TEST(EngineStartup, AdvertisingFailuresDoNotStopTheEngine) {
  TempDir home;
  fs::path dir = home.path / "data";
  // Folders in the way make both renames fail.
  fs::create_directories(dir / "live.port" / "x");
  fs::create_directories(dir / "live.token" / "x");
  EngineProcess p(home.path, {"--port", "0", "--db", (dir / "engine.sqlite3").string()});
  ASSERT_TRUE(p.first_line());
  std::string err = p.stderr_until("in a browser");
  EXPECT_THAT(err, HasSubstr("Unable to advertise live hook port: "));
  EXPECT_THAT(err, HasSubstr("Unable to write live token: "));
  EXPECT_EQ(request(p.port, "GET", "/api/health").status, 403);  // up, and still guarded
  // The port's temporary file stays (it holds nothing secret); the token's is removed.
  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(".live-")) {
      ++leftovers;
      EXPECT_EQ(read_file(entry.path()), std::to_string(p.port));
    }
  EXPECT_EQ(leftovers, 1);
}

TEST(EngineStartup, PortFromEnvironmentAndOptionPrecedence) {
  TempDir home;
  const std::string db = (home.path / "d" / "engine.sqlite3").string();
  const uint16_t a = free_port(), b = free_port();
  {
    EngineProcess p(home.path, {"--db", db}, {{"PORT", std::to_string(a)}});
    ASSERT_TRUE(p.first_line());
    EXPECT_EQ(p.port, a);
  }
  {
    EngineProcess p(home.path, {"--db", db, "--port", std::to_string(b)}, {{"PORT", std::to_string(a)}});
    ASSERT_TRUE(p.first_line());
    EXPECT_EQ(p.port, b);
  }
}

TEST(EngineStartup, UsageErrorsExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{"--port", "70000"}, {}},
      {{"--port", "abc"}, {}},
      {{"--bogus"}, {}},
      {{"-p", "1"}, {}},
      {{"--port", "0"}, {{"AUTO_INGEST", "1"}}},
      {{"--port", "0"}, {{"DESKTOP_INPUT", "yes"}}},
      {{}, {{"PORT", "99999"}}},
      // A flag takes no value.
      {{"--port", "0", "--auto-ingest=false"}, {}},
      {{"--port", "0", "--auto-ingest=true"}, {}},
      {{"--port", "0", "--desktop-input=false"}, {}},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto args = c.args;
    args.insert(args.end(), {"--db", (home.path / "engine.sqlite3").string()});
    EngineProcess p(home.path, args, c.env);
    const std::string what = c.args.empty() ? "env" : c.args.back();
    EXPECT_EQ(p.wait_exit(), 2) << what;
    EXPECT_FALSE(p.first_line(std::chrono::milliseconds(10))) << what;
    EXPECT_THAT(p.stderr_until("Usage:", std::chrono::milliseconds(100)), HasSubstr("Usage:")) << what;
  }
  TempDir home;
  EngineProcess help(home.path, {"--help"});
  EXPECT_EQ(help.wait_exit(), 0);
}

TEST(EngineStartup, FlagEnvironmentValuesTrueAndFalse) {
  Engine on({}, {{"AUTO_INGEST", "true"}, {"DESKTOP_INPUT", "false"}});
  EXPECT_TRUE(on.line);
}

TEST(EngineStartup, BindFailureExitsWithStatus1) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t taken = ntohs(a.sin_port);

  TempDir home;
  EngineProcess p(home.path, {"--port", std::to_string(taken), "--db", (home.path / "engine.sqlite3").string()});
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_THAT(p.stderr_until("Error: "), HasSubstr("Error: "));
  EXPECT_FALSE(p.first_line(std::chrono::milliseconds(10)));
  EXPECT_FALSE(fs::exists(home.path / "live.port"));
  ::close(fd);
}

TEST(EngineStartup, StoreFailureExitsWithStatus1BeforeBinding) {
  TempDir home;
  fs::create_directories(home.path / "db-is-a-folder");
  EngineProcess p(home.path, {"--port", "0", "--db", (home.path / "db-is-a-folder").string()});
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_THAT(p.stderr_until("Error: "), HasSubstr("Error: "));
  EXPECT_FALSE(fs::exists(home.path / "live.port"));
}

TEST(EngineGuard, RefusesForeignRequests) {
  Engine e;
  ASSERT_TRUE(e.line);
  const std::string port = std::to_string(e.port());
  struct Case {
    std::map<std::string, std::string> headers;
    std::string body;
  } cases[] = {
      {{{"Host", "evil.example:" + port}}, LOOPBACK_ONLY},
      {{{"Host", "127.0.0.1"}}, LOOPBACK_ONLY},
      {{{"Origin", "http://evil.example"}}, LOOPBACK_ONLY},
      {{{"Origin", "null"}}, LOOPBACK_ONLY},
      {{{"Sec-Fetch-Site", "cross-site"}}, LOOPBACK_ONLY},
      {{{"Sec-Fetch-Site", "same-site"}}, LOOPBACK_ONLY},
  };
  for (const auto& c : cases) {
    auto r = e.get("/api/health", c.headers);
    EXPECT_EQ(r.status, 403) << c.headers.begin()->first << ": " << c.headers.begin()->second;
    EXPECT_EQ(r.body, c.body);
  }
  // The loopback guard applies to the UI pages and the streams too.
  EXPECT_EQ(request(e.port(), "GET", "/", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(e.get("/api/live/stream", {{"Sec-Fetch-Site", "cross-site"}}).body, LOOPBACK_ONLY);
}

TEST(EngineGuard, ApiNeedsTheToken) {
  Engine e;
  ASSERT_TRUE(e.line);
  auto missing = request(e.port(), "GET", "/api/health");
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(missing.body, TOKEN_REFUSED);
  auto wrong = request(e.port(), "GET", "/api/health", {{"x-quillmere-token", std::string(64, '0')}});
  EXPECT_EQ(wrong.body, TOKEN_REFUSED);
  auto stream = request(e.port(), "GET", "/api/live/stream");
  EXPECT_EQ(stream.status, 403);
  EXPECT_EQ(stream.body, TOKEN_REFUSED);
  auto post = request(e.port(), "POST", "/api/ingest");
  EXPECT_EQ(post.body, TOKEN_REFUSED);
  // Pages outside /api/ need no token (the UI files).
  EXPECT_EQ(request(e.port(), "GET", "/app.js").status, 200);
  EXPECT_EQ(request(e.port(), "GET", "/").status, 200);
  // Same-origin and typed navigations pass with the token.
  EXPECT_EQ(e.get("/api/health", {{"Sec-Fetch-Site", "same-origin"},
                                  {"Origin", "http://localhost:" + std::to_string(e.port())}})
                .status,
            200);
  EXPECT_EQ(e.get("/api/health", {{"Sec-Fetch-Site", "none"}}).status, 200);
}

TEST(EngineGuard, NoTokenExchangeAndNoCookie) {
  Engine e;
  ASSERT_TRUE(e.line);
  // "/?token=" is the page like any other query: no redirect, no cookie.
  for (const std::string& value : {e.token, std::string(64, 'f')}) {
    auto r = request(e.port(), "GET", "/?token=" + value);
    EXPECT_NE(r.status, 303);
    EXPECT_FALSE(r.headers.contains("set-cookie"));
    EXPECT_FALSE(r.headers.contains("location"));
    EXPECT_EQ(r.body, request(e.port(), "GET", "/").body);
  }
  // A cookie with the right token is not a way in.
  auto with_cookie = request(e.port(), "GET", "/api/health", {{"Cookie", "theme=dark; qm_token=" + e.token}});
  EXPECT_EQ(with_cookie.status, 403);
  EXPECT_EQ(with_cookie.body, TOKEN_REFUSED);
}

TEST(EngineRoutes, HealthAnswersWithFixedHeaders) {
  Engine e;
  ASSERT_TRUE(e.line);
  auto r = e.get("/api/health?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"review_policy":"fg-v5-decision","service":"quillmere-engine/api-v2"})");
  EXPECT_THAT(r.head, testing::StartsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                                          "Content-Length: " + std::to_string(r.body.size()) +
                                          "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"));
  EXPECT_THAT(r.head, HasSubstr("\r\nConnection: close\r\n\r\n"));
}

TEST(EngineRoutes, DispatchRules) {
  Engine e;
  ASSERT_TRUE(e.line);
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/api/health/", 404},        {"GET", "/API/HEALTH", 404},         {"GET", "//api/health", 404},
      {"POST", "/api/health", 404},        {"HEAD", "/api/health", 404},        {"OPTIONS", "/api/settings", 404},
      {"get", "/api/health", 404},         {"POST", "/api/live/stream", 404},   {"GET", "/api/unknown", 404},
      {"POST", "/api/review/cases/reveal", 404}, {"GET", "/api/review/cases/x/reveal", 404},
  };
  for (const auto& c : cases) {
    auto r = request(e.port(), c.method, c.target, e.auth());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, NOT_FOUND) << c.method << " " << c.target;
  }
}

TEST(EngineRoutes, IngestFillsTheDatabaseAndSkipsUnchangedLogs) {
  Engine e;
  ASSERT_TRUE(e.line);
  // Agent logs appear in the home folder while the engine runs.
  fs::copy(fs::path(QM_TEST_DIR) / "../../core-ingest/tests/fixtures/home", e.home.path,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  auto first = request(e.port(), "POST", "/api/ingest", e.auth());
  ASSERT_EQ(first.status, 200) << first.body;
  auto report = nlohmann::ordered_json::parse(first.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_THAT(keys, testing::ElementsAre("elapsed_ms", "files_discovered", "files_skipped_unchanged", "files_parsed",
                                         "sessions_upserted", "events_inserted", "high_value_sessions",
                                         "candidate_sessions", "noise_sessions", "bridge_traces_ingested",
                                         "db_size_bytes"));
  EXPECT_GT(report["files_parsed"].get<int>(), 0);
  EXPECT_GT(report["sessions_upserted"].get<int>(), 0);
  EXPECT_GT(report["events_inserted"].get<int>(), 0);

  {
    // The sessions are in the database the engine was given.
    auto store = core_store::Store::open(e.db());
    ASSERT_TRUE(store.has_value());
    auto sessions = store->list_all_sessions(std::nullopt, true);
    ASSERT_TRUE(sessions.has_value());
    EXPECT_EQ(sessions->size(), report["sessions_upserted"].get<std::size_t>());
  }

  // After the answer the run's log is copied into the database file itself.
  auto sessions_in_file = [&] {
    sqlite3* db = nullptr;
    const std::string uri = "file:" + e.db().string() + "?immutable=1";
    int64_t n = -1;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sessions", -1, &q, nullptr) == SQLITE_OK &&
          sqlite3_step(q) == SQLITE_ROW)
        n = sqlite3_column_int64(q, 0);
      sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sessions_in_file() != report["sessions_upserted"].get<int64_t>() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sessions_in_file(), report["sessions_upserted"].get<int64_t>());
  EXPECT_GE(report["db_size_bytes"].get<uint64_t>(), fs::file_size(e.db()));

  // Nothing changed: everything is skipped.
  auto second = request(e.port(), "POST", "/api/ingest", e.auth());
  ASSERT_EQ(second.status, 200) << second.body;
  auto again = nlohmann::json::parse(second.body);
  EXPECT_EQ(again["files_parsed"], 0);
  EXPECT_EQ(again["files_skipped_unchanged"], report["files_parsed"]);
}

TEST(EngineRoutes, RequestsAreAnsweredDuringALongIngest) {
  Engine e;
  ASSERT_TRUE(e.line);
  const fs::path transcript =
      fs::path(QM_TEST_DIR) / "../../core-ingest/tests/fixtures/home/.claude/projects/-home-u-proj/sess-a.jsonl";
  for (int i = 0; i < 4000; ++i) {
    const fs::path dir = e.home.path / ".claude/projects" / ("-p" + std::to_string(i));
    fs::create_directories(dir);
    fs::copy_file(transcript, dir / "s.jsonl");
  }
  std::atomic<bool> ingest_done{false};
  int ingest_status = 0;
  std::thread ingest([&] {
    ingest_status = request(e.port(), "POST", "/api/ingest", e.auth()).status;
    ingest_done = true;
  });
  // Health answers while the run holds its write transaction; no database
  // connection is kept between requests.
  int answered_during = 0;
  for (int i = 0; i < 200 && !ingest_done; ++i) {
    auto r = e.get("/api/health");
    EXPECT_EQ(r.status, 200);
    if (!ingest_done) ++answered_during;
  }
  ingest.join();
  EXPECT_EQ(ingest_status, 200);
  EXPECT_GT(answered_during, 0);
}

// Writing routes that find the work lock taken wait their turn: ten ingests
// and two settings saves sent together during a long ingest all answer 200.
TEST(EngineRoutes, WritingRoutesWaitForTheWorkLock) {
  Engine e;
  ASSERT_TRUE(e.line);
  const fs::path transcript =
      fs::path(QM_TEST_DIR) / "../../core-ingest/tests/fixtures/home/.claude/projects/-home-u-proj/sess-a.jsonl";
  for (int i = 0; i < 300; ++i) {
    const fs::path dir = e.home.path / ".claude/projects" / ("-p" + std::to_string(i));
    fs::create_directories(dir);
    fs::copy_file(transcript, dir / "s.jsonl");
  }
  std::vector<std::thread> clients;
  std::vector<int> statuses(12, 0);
  for (int i = 0; i < 12; ++i)
    clients.emplace_back([&, i] {
      const bool save = i % 6 == 5;
      const std::string body = R"({"ui":{"n":)" + std::to_string(i) + "}}";
      statuses[i] = request(e.port(), "POST", save ? "/api/settings" : "/api/ingest", e.auth(), save ? body : "")
                        .status;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(statuses, std::vector<int>(12, 200));
}

// Store work runs on the blocking pool: with the database held by another
// connection, more store requests than the engine has I/O threads wait in
// SQLite's busy handler, and health still answers while every one of them
// is waiting.
TEST(EngineRoutes, StoreWorkLeavesTheIoThreadsFree) {
  Engine e;
  ASSERT_TRUE(e.line);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(e.db().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
            SQLITE_OK);

  const unsigned waiting = std::max(2u, std::thread::hardware_concurrency()) + 2;
  const std::string raw = "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) +
                          "\r\nx-quillmere-token: " + e.token + "\r\n\r\n";
  std::vector<int> fds;
  for (unsigned i = 0; i < waiting; ++i) {
    const int fd = connect_to(e.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the engine pick them all up

  const auto health = e.get("/api/health");
  EXPECT_EQ(health.status, 200);
  int answered = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ++answered;
  }
  EXPECT_EQ(answered, 0) << "a store request had to give up before health was served";

  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  for (int fd : fds) {
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_THAT(reply, testing::StartsWith("HTTP/1.1 200 ")) << reply;
  }
}

TEST(EngineHttp, HeadReadingLimits) {
  Engine e;
  ASSERT_TRUE(e.line);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(e.port()) + "\r\n";
  const std::string token = "x-quillmere-token: " + e.token + "\r\n";

  // More than 64 KiB without the end of the head: closed without an answer.
  std::string huge = "GET /api/health HTTP/1.1\r\n" + host + "X-Pad: " + std::string(70000, 'a');
  EXPECT_FALSE(send_raw(e.port(), huge).any);
  // A malformed request line: closed without an answer.
  EXPECT_FALSE(send_raw(e.port(), "GET\r\n\r\n").any);
  // The peer closing before the head is complete: no answer.
  EXPECT_FALSE(send_raw(e.port(), "GET /api/health HTTP/1.1\r\n", true).any);
  // A long but complete head is fine.
  auto big = send_raw(e.port(), "GET /api/health HTTP/1.1\r\n" + host + token + "X-Pad: " + std::string(60000, 'a') +
                                    "\r\n\r\n");
  EXPECT_EQ(big.status, 200);
}

TEST(EngineHttp, HeadArrivingByteByByte) {
  Engine e;
  ASSERT_TRUE(e.line);
  const std::string raw = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) +
                          "\r\nx-quillmere-token: " + e.token + "\r\n\r\n";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
  for (char c : raw) {
    ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_THAT(all, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST(EngineHttp, BodyLimits) {
  Engine e;
  ASSERT_TRUE(e.line);
  const std::string head = "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) +
                           "\r\nx-quillmere-token: " + e.token + "\r\n";
  // A body above 512 KiB is read up to the limit and the request is served.
  const std::string big(600000, 'x');
  auto r = send_raw(e.port(), head + "Content-Length: 600000\r\n\r\n" + big);
  EXPECT_EQ(r.status, 200);
  // A peer that stops sending early is still served with what arrived.
  auto early = send_raw(e.port(), head + "Content-Length: 100\r\n\r\nabc", true);
  EXPECT_EQ(early.status, 200);
  // A second request after the first one's body is ignored.
  auto two = send_raw(e.port(), head + "Content-Length: 2\r\n\r\n{}GET /api/health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.head.find("HTTP/1.1", 1), std::string::npos);
}

TEST(EngineHttp, SlowPeersAreCutOffAfterTheTimeLimits) {
  Engine e({}, {{"QM_TEST_READ_TIMEOUT_MS", "300"}});
  ASSERT_TRUE(e.line);
  const std::string head = "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) +
                           "\r\nx-quillmere-token: " + e.token + "\r\n";
  // Nothing sent, half a head, a body that stops arriving: closed unanswered.
  EXPECT_TRUE(closed_unanswered(e.port(), "", std::chrono::seconds(5)));
  EXPECT_TRUE(closed_unanswered(e.port(), "GET /api/health HTTP/1.1\r\n", std::chrono::seconds(5)));
  EXPECT_TRUE(closed_unanswered(e.port(), head + "Content-Length: 100\r\n\r\nabc", std::chrono::seconds(5)));
  EXPECT_EQ(e.get("/api/health").status, 200);
}

TEST(EngineHttp, IdleConnectionsNeitherStopNorStarveTheEngine) {
  // 1,100 idle connections against `ulimit -n 1024` (the connection cap holds
  // them in the backlog), then against 64 descriptors, where accept itself
  // runs out of descriptors and must wait instead of ending the engine.
  for (auto [limit, idle_count] : {std::pair{1024ul, 1100}, std::pair{64ul, 200}}) {
    allow_open_files(static_cast<rlim_t>(idle_count));
    Engine e({}, {{"QM_TEST_READ_TIMEOUT_MS", "300"}});
    ASSERT_TRUE(e.line);
    ASSERT_TRUE(e.proc->limit_open_files(limit));
    std::vector<int> idle;
    for (int i = 0; i < idle_count; ++i) {
      int fd = connect_to(e.port());
      ASSERT_GE(fd, 0) << "connection " << i;
      idle.push_back(fd);
    }
    EXPECT_EQ(e.get("/api/health").status, 200) << limit;
    EXPECT_FALSE(e.proc->wait_exit(std::chrono::milliseconds(100))) << limit;
    EXPECT_EQ(e.get("/api/health").status, 200) << limit;
    for (int fd : idle) ::close(fd);
  }
}

// The number of descriptors `pid` holds open.
int open_descriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// The first bytes of the answer to `raw` (at most `wait` for them); empty
// when the engine closed without a byte.
std::string first_bytes(uint16_t port, const std::string& raw, std::chrono::seconds wait) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// With no descriptor to spare beside the connection itself, every kind of
// request is answered (refused where it needs one: the store, the ingest),
// the live scan skips its rounds, and the engine stays.
TEST(EngineHttp, RequestsWithoutASpareDescriptorAreRefusedNotFatal) {
  Engine e({}, {{"QM_TEST_LIVE_TICK_MS", "20"}});
  ASSERT_TRUE(e.line);
  // Folders for the live scan to open on each round.
  fs::create_directories(e.home.path / ".claude" / "projects" / "p");
  fs::create_directories(e.home.path / ".codex" / "sessions" / "2026");
  ASSERT_EQ(e.get("/api/health").status, 200);
  ASSERT_TRUE(e.proc->limit_open_files(static_cast<unsigned long>(open_descriptors(e.proc->pid()) + 1)));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(e.port()) + "\r\nx-quillmere-token: " + e.token + "\r\n";
  const auto post = [&](const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string name, raw;
  };
  const Case cases[] = {
      {"health", "GET /api/health HTTP/1.1\r\n" + host + "\r\n"},
      {"hook event", post("/api/live/event", R"({"provider":"claude","event":"UserPromptSubmit","payload":)"
                                             R"({"session_id":"s1","cwd":"/tmp/p","prompt":"hi"}})")},
      {"live sessions", "GET /api/live/sessions HTTP/1.1\r\n" + host + "\r\n"},
      {"live stream", "GET /api/live/stream HTTP/1.1\r\n" + host + "\r\n"},
      {"the store", "GET /api/sessions HTTP/1.1\r\n" + host + "\r\n"},
      {"ingest", post("/api/ingest", "{}")},
      {"settings", post("/api/settings", R"({"ai_provider":"claude","confirm_ai":true})")},
      {"page", "GET / HTTP/1.1\r\n" + host + "\r\n"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      const std::string answer = first_bytes(e.port(), c.raw, std::chrono::seconds(60));
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << c.name << " got: " << answer;
      ASSERT_FALSE(e.proc->wait_exit(std::chrono::milliseconds(0))) << "the engine ended after: " << c.name;
    }
  }
  EXPECT_EQ(e.get("/api/health").status, 200);
  EXPECT_FALSE(e.proc->wait_exit(std::chrono::milliseconds(200)));
}

// A thousand held connections that never finish their request (silent, half
// a head, a head whose body stops) keep no request waiting: at the cap the
// engine closes the one that has waited longest for its request to admit the
// new one, long before the head time limit (10 s) would.
TEST(EngineHttp, HeldConnectionsGiveWayToNewRequests) {
  constexpr int HELD = 1000;
  constexpr int CAP = 256;
  allow_open_files(HELD + 64);
  Engine e;
  ASSERT_TRUE(e.line);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(e.port()) + "\r\n";
  // A served connection (an open live stream) is never the one closed.
  const int stream = connect_to(e.port());
  ASSERT_GE(stream, 0);
  const std::string stream_request =
      "GET /api/live/stream HTTP/1.1\r\n" + host + "x-quillmere-token: " + e.token + "\r\n\r\n";
  ASSERT_EQ(::send(stream, stream_request.data(), stream_request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(stream_request.size()));
  char first[256];
  ASSERT_GT(::recv(stream, first, sizeof first, 0), 0);
  const std::string partial_head = "GET /api/health HTTP/1.1\r\n" + host;
  const std::string partial_body = "POST /api/live/event HTTP/1.1\r\n" + host + "x-quillmere-token: " + e.token +
                                   "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  std::vector<pollfd> held;
  for (int i = 0; i < HELD; ++i) {
    const int fd = connect_to(e.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    held.push_back({fd, POLLRDHUP, 0});
    const std::string& bytes = i % 3 == 1 ? partial_head : partial_body;
    if (i % 3 != 0) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Let the engine take in the backlog: all but the last `CAP` make room.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int closed = 0;
  while (closed < HELD - CAP && std::chrono::steady_clock::now() < deadline) {
    ::poll(held.data(), held.size(), 50);
    closed = static_cast<int>(std::count_if(held.begin(), held.end(), [](const pollfd& p) { return p.revents != 0; }));
  }
  EXPECT_GE(closed, HELD - CAP);
  const auto start = std::chrono::steady_clock::now();
  const auto health = e.get("/api/health");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(health.status, 200);
  // Generous, to stay clear of a loaded machine; the old wait was ~10 s.
  EXPECT_LT(took, std::chrono::seconds(2));
  for (const auto& p : held) ::close(p.fd);
  EXPECT_EQ(e.get("/api/health").status, 200);
  pollfd open_stream{stream, POLLRDHUP, 0};
  EXPECT_EQ(::poll(&open_stream, 1, 0), 0) << "the live stream was closed";
  ::close(stream);
}

// Open event streams never finish a request, so at the cap (with nobody
// still sending one) the stream idle longest makes room: 300 live streams
// keep neither a request nor a newer stream waiting.
TEST(EngineHttp, OpenStreamsGiveWayToNewRequests) {
  constexpr int STREAMS = 300;
  constexpr int CAP = 256;
  allow_open_files(STREAMS + 64);
  Engine e;
  ASSERT_TRUE(e.line);
  const std::string stream_request = "GET /api/live/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) +
                                     "\r\nx-quillmere-token: " + e.token + "\r\n\r\n";
  // One at a time, each served (its first snapshot read) before the next.
  std::vector<pollfd> streams;
  for (int i = 0; i < STREAMS; ++i) {
    const int fd = connect_to(e.port());
    ASSERT_GE(fd, 0) << "stream " << i;
    streams.push_back({fd, POLLRDHUP, 0});
    ASSERT_EQ(::send(fd, stream_request.data(), stream_request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(stream_request.size()));
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char first[256];
    ASSERT_GT(::recv(fd, first, sizeof first, 0), 0) << "stream " << i << " waits";
  }
  const auto start = std::chrono::steady_clock::now();
  const auto health = e.get("/api/health");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(took, std::chrono::seconds(1));
  // The oldest ones made that room, one for each newcomer.
  const int expected = STREAMS - CAP + 1;
  long closed = 0;
  // A stream chosen hands its place over at once and is closed on its own
  // strand soon after; a loaded machine may take a while to get there.
  for (int i = 0; i < 400 && closed < expected; ++i) {
    ::poll(streams.data(), streams.size(), 50);
    closed = std::count_if(streams.begin(), streams.end(), [](const pollfd& p) { return p.revents != 0; });
  }
  EXPECT_EQ(closed, expected);
  for (int i = 0; i < STREAMS; ++i) EXPECT_EQ(streams[i].revents != 0, i < expected) << "stream " << i;
  for (const auto& p : streams) ::close(p.fd);
}

TEST(EngineStreams, PathsAnswerAsEventStreams) {
  Engine e;
  ASSERT_TRUE(e.line);
  const std::string stream_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache, no-store\r\n"
      "X-Accel-Buffering: no\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  auto review = e.get("/api/task/review/stream?id=");
  EXPECT_EQ(review.head, stream_head);
  EXPECT_EQ(review.body,
            "event: error_msg\ndata: {\"error\":\"缺少 task id\"}\n\nevent: error\ndata: {\"error\":\"缺少 task id\"}\n\n");
  // The live stream (which stays open) is covered by the live end-to-end tests.
  // An unknown task is refused once its evidence is looked for.
  auto unknown = e.get("/api/task/review/stream?id=t");
  EXPECT_THAT(unknown.body, testing::StartsWith("event: stage\ndata: {\"elapsed_ms\":"));
  EXPECT_THAT(unknown.body, HasSubstr("\n\nevent: error_msg\ndata: {\"error\":\"找不到该大任务\"}\n\n"));
  // Role discovery on an empty store: two stages, the scan, then the failure.
  auto roles = e.get("/api/roles/discover/stream");
  EXPECT_EQ(roles.head, stream_head);
  EXPECT_THAT(roles.body, testing::StartsWith("event: stage\ndata: {\"elapsed_ms\":"));
  EXPECT_THAT(roles.body, HasSubstr("扫描到 0 条有效会话：0 个项目目录 + 0 条无目录对话"));
  EXPECT_THAT(roles.body, HasSubstr("\n\nevent: error_msg\ndata: {\"elapsed_ms\":"));
  // The organise stream runs the offline organiser: two stages and the report.
  auto organised = e.get("/api/tasks/organize/stream");
  EXPECT_EQ(organised.head, stream_head);
  EXPECT_THAT(organised.body, testing::StartsWith("event: stage\ndata: {\"elapsed_ms\":"));
  EXPECT_THAT(organised.body, HasSubstr("\"step\":\"llm\"}\n\nevent: done\ndata: {\"elapsed_ms\":"));
  // A trailing slash is another path: the router answers.
  EXPECT_EQ(e.get("/api/live/stream/").body, NOT_FOUND);
}

TEST(EngineDesktopInput, CommandLines) {
  Engine e({"--desktop-input"});
  ASSERT_TRUE(e.line);
  const std::string uuid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string key(64, 'a');
  auto accept = [&](const std::string& extra, const std::string& request_id, const std::string& k) {
    return "{\"kind\":\"accept\",\"session_id\":\"claude:s1\",\"request_id\":\"" + request_id +
           "\",\"completion_key\":\"" + k + "\"" + extra + "}\n";
  };
  // Form errors are ignored without output; the marker line after them
  // proves they were read.
  e.proc->write_stdin(accept("", "NOT-A-UUID", key));
  e.proc->write_stdin(accept("", uuid, "short"));
  e.proc->write_stdin("not json\n");
  std::string err = e.proc->stderr_until("Workshop: invalid desktop command");
  EXPECT_THAT(err, HasSubstr("Workshop: invalid desktop command\n"));
  EXPECT_THAT(err, testing::Not(HasSubstr("stale")));

  // An unknown kind, an extra member or a repeated one is invalid.
  e.proc->write_stdin(accept(",\"extra\":1", uuid, key));
  e.proc->write_stdin("{\"kind\":\"deliver\",\"session_id\":\"a\",\"request_id\":\"" + uuid +
                      "\",\"completion_key\":\"" + key + "\"}\n");
  e.proc->write_stdin(accept(",\"kind\":\"accept\"", uuid, key));
  // A well-formed accept whose completion cannot be verified.
  e.proc->write_stdin(accept("", uuid, key));
  err = e.proc->stderr_until("Workshop: stale or unverifiable completion");
  EXPECT_THAT(err, HasSubstr("Workshop: stale or unverifiable completion\n"));
  std::size_t invalid = 0;
  for (std::size_t pos = 0; (pos = err.find("Workshop: invalid desktop command", pos)) != std::string::npos; ++pos)
    ++invalid;
  EXPECT_EQ(invalid, 4u);

  // End of input stops the reader; the engine keeps serving.
  e.proc->close_stdin();
  EXPECT_EQ(e.get("/api/health").status, 200);
}

// A line past the cap is dropped with one note, up to its line feed; the
// reader goes on with the next line.
TEST(EngineDesktopInput, OverlongLineIsDropped) {
  Engine e({"--desktop-input"});
  ASSERT_TRUE(e.line);
  const std::string huge((std::size_t{1} << 20) + 1, 'x');
  e.proc->write_stdin(huge);
  e.proc->write_stdin(huge + "\nnot json\n");
  const std::string err = e.proc->stderr_until("Workshop: invalid desktop command");
  EXPECT_THAT(err, HasSubstr("Workshop: desktop command longer than 1048576 bytes, dropped\n"));
  EXPECT_EQ(err.find("Workshop: invalid desktop command"), err.rfind("Workshop: invalid desktop command"));
  EXPECT_EQ(e.get("/api/health").status, 200);
}

TEST(EngineDesktopInput, StdinIgnoredWithoutTheFlag) {
  Engine e;
  ASSERT_TRUE(e.line);
  e.proc->write_stdin("not json\n");
  e.proc->close_stdin();
  EXPECT_EQ(e.get("/api/health").status, 200);
  EXPECT_THAT(e.proc->stderr_until("Workshop", std::chrono::milliseconds(300)), testing::Not(HasSubstr("Workshop")));
}

TEST(EngineConcurrency, ManyConnectionsAtOnce) {
  Engine e;
  ASSERT_TRUE(e.line);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&] {
      if (e.get("/api/health").status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
}
