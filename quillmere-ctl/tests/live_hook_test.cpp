// The live hook forwarder against a fake engine on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core_store/db/store.hpp"
#include "core_store/workshop/offers.hpp"
#include "hooks.hpp"

namespace quillmere_ctl {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qm-live-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Accepts one connection, keeps the request, answers `reply`.
class FakeEngine {
 public:
  explicit FakeEngine(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, reply] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 700) != 1) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      for (;;) {
        const auto head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto cl = request.find("Content-Length: ");
          const std::size_t body = std::stoul(request.substr(cl + 16));
          if (request.size() >= head_end + 4 + body) break;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~FakeEngine() {
    join();
    ::close(fd_);
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string body() {
    join();
    const auto at = request.find("\r\n\r\n");
    return at == std::string::npos ? "" : request.substr(at + 4);
  }

  uint16_t port = 0;
  std::string request;

 private:
  int fd_ = -1;
  std::thread thread_;
};

class LiveHook : public ::testing::Test {
 protected:
  void advertise(const std::string& port_text) {
    std::ofstream(dir_.path / "live.port") << port_text;
    std::ofstream(dir_.path / "live.token") << "tok123\n";
  }
  void run(std::string_view event, HookProvider provider, std::string input) {
    in_ = std::move(input);
    stdin_read_ = false;
    Io io;
    io.read_stdin = [this](std::size_t cap) {
      stdin_read_ = true;
      return Io::Input{in_.substr(0, cap), in_.size() <= cap};
    };
    io.write_stdout = [this](std::string_view s) {
      out_ += s;
      return true;
    };
    io.write_stderr = [this](std::string_view s) { err_ += s; };
    run_live_hook(db(), event, provider, io);
  }
  fs::path db() const { return dir_.path / "engine.sqlite3"; }

  TempDir dir_;
  std::string in_, out_, err_;
  bool stdin_read_ = false;
};

TEST_F(LiveHook, PostsTheReducedPayloadWithTheToken) {
  FakeEngine engine;
  advertise(" " + std::to_string(engine.port) + "\n");
  run("PreToolUse", HookProvider::Claude,
      R"({"session_id":"s1","prompt":"hello","tool_input":{"command":"rm","todos":[{"content":"a"}]},)"
      R"("cwd":"/tmp/proj/"})");
  EXPECT_EQ(engine.body(),
            R"({"event":"PreToolUse","payload":{"cwd":"/tmp/proj/","session_id":"s1",)"
            R"("tool_input":{"todos":[{"content":"a"}]}},"provider":"claude"})");
  EXPECT_THAT(engine.request, testing::StartsWith("POST /api/live/event HTTP/1.1\r\nHost: 127.0.0.1:"));
  EXPECT_THAT(engine.request, HasSubstr("\r\nx-quillmere-token: tok123\r\n"));
  EXPECT_EQ(err_, "");
  EXPECT_EQ(out_, "");
}

TEST_F(LiveHook, PortFileRules) {
  for (const std::string bad : {"-1", "65536", "", "port", "12 34"}) {
    advertise(bad);
    run("Stop", HookProvider::Claude, "not json");
    EXPECT_FALSE(stdin_read_) << bad;
    EXPECT_EQ(err_, "") << bad;
  }
  fs::remove(dir_.path / "live.port");
  run("Stop", HookProvider::Claude, "not json");
  EXPECT_FALSE(stdin_read_);

  FakeEngine engine;
  advertise("+" + std::to_string(engine.port));
  run("Notification", HookProvider::Claude, R"({"session_id":"s","notification_type":"idle","agent_id":"a"})");
  EXPECT_EQ(engine.body(),
            R"({"event":"Notification","payload":{"agent_id":"a","notification_type":"idle","session_id":"s"},)"
            R"("provider":"claude"})");
}

TEST_F(LiveHook, BadInputIsOneLineAndNothingSent) {
  advertise("1");  // nothing listens there
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "Quillmere: unreadable live hook input\n"},
      {R"({"a":1} x)", "Quillmere: unreadable live hook input\n"},
      {"", "Quillmere: unreadable live hook input\n"},
      {R"({"session_id":""})", "Quillmere: missing hook session id\n"},
      {R"([{"session_id":"s"}])", "Quillmere: missing hook session id\n"},
      {R"({"session_id":7})", "Quillmere: missing hook session id\n"},
  };
  for (const auto& [input, want] : cases) {
    err_.clear();
    run("Stop", HookProvider::Claude, input);
    EXPECT_EQ(err_, want) << input;
  }
  // Past the 4 MiB cap the document is cut off.
  err_.clear();
  run("Stop", HookProvider::Claude, R"({"session_id":"s","x":")" + std::string(5u << 20, 'a') + R"("})");
  EXPECT_EQ(err_, "Quillmere: unreadable live hook input\n");
}

TEST_F(LiveHook, WorkBuddyEventsOfTheMainAgentOnly) {
  {
    FakeEngine engine;
    advertise(std::to_string(engine.port));
    run("PreToolUse", HookProvider::WorkBuddy,
        R"({"session_id":"w1","agent_id":null,"prompt_id":"p","hook_event_name":"PreToolUse","tool_name":"Bash"})");
    EXPECT_EQ(engine.body(),
              R"({"event":"PreToolUse","payload":{"session_id":"w1","tool_name":"Bash"},"provider":"workbuddy"})");
    EXPECT_THAT(engine.request, testing::StartsWith("POST /api/live/event/workbuddy HTTP/1.1\r\n"));
  }
  for (const std::string input : {R"({"session_id":"w1","agent_id":"sub"})",
                                  R"({"session_id":"w1","hook_event_name":"Stop"})"}) {
    FakeEngine engine;
    advertise(std::to_string(engine.port));
    run("PreToolUse", HookProvider::WorkBuddy, input);
    EXPECT_EQ(engine.body(), "") << input;
    EXPECT_EQ(err_, "");
  }
}

TEST_F(LiveHook, WorkshopReminderIsReturnedAndClaimed) {
  {
    auto store = core_store::Store::open(db());
    ASSERT_TRUE(store);
    const std::string value = R"({"request_id":"r1","text":"请先跑测试","expires":)" +
                              std::to_string(core_model::types::now_ms() + 60000) + "}";
    ASSERT_TRUE(store->set_meta(core_store::workshop::offer_key("s1", "p1"), value));
    ASSERT_TRUE(store->set_meta(core_store::workshop::offer_key("s1", "p2"), value));
  }
  {
    // A sub-agent takes nothing.
    FakeEngine engine;
    advertise(std::to_string(engine.port));
    run("PostToolUse", HookProvider::Claude, R"({"session_id":"s1","prompt_id":"p1","agent_id":"sub"})");
    EXPECT_EQ(out_, "");
    EXPECT_THAT(engine.body(), testing::Not(HasSubstr("workshop_claim")));
  }
  {
    FakeEngine engine;
    advertise(std::to_string(engine.port));
    run("PostToolUse", HookProvider::Claude, R"({"session_id":"s1","prompt_id":"p1"})");
    EXPECT_EQ(out_, R"({"hookSpecificOutput":{"additionalContext":"请先跑测试","hookEventName":"PostToolUse"}})"
                    "\n");
    EXPECT_EQ(engine.body(),
              R"({"event":"PostToolUse","payload":{"prompt_id":"p1","session_id":"s1","workshop_claim":"r1"},)"
              R"("provider":"claude"})");
  }
  {
    // Stop removes a pending reminder without showing it.
    out_.clear();
    FakeEngine engine;
    advertise(std::to_string(engine.port));
    run("Stop", HookProvider::Claude, R"({"session_id":"s1","prompt_id":"p2"})");
    EXPECT_EQ(out_, "");
    auto again = core_store::workshop::take(db(), "s1", "p2");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
  }
}

TEST_F(LiveHook, LookupFailureStillSendsAndReplyMustBe200) {
  {
    FakeEngine engine;
    advertise(std::to_string(engine.port));
    run("PostToolUse", HookProvider::Claude, R"({"session_id":"s1","prompt_id":"p1"})");
    EXPECT_THAT(err_, testing::StartsWith("Quillmere: workshop lookup failed: "));
    EXPECT_THAT(engine.body(), HasSubstr(R"("session_id":"s1")"));
    EXPECT_FALSE(fs::exists(db()));
  }
  for (const std::string reply : {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.1 2"}) {
    err_.clear();
    FakeEngine engine(reply);
    advertise(std::to_string(engine.port));
    run("Notification", HookProvider::Claude, R"({"session_id":"s1"})");
    engine.join();
    EXPECT_EQ(err_, "Quillmere: live event not acknowledged\n") << reply;
  }
}

TEST(WorkshopTake, ExpiredReminderIsDeletedNotReturned) {
  TempDir dir;
  const fs::path db = dir.path / "e.sqlite3";
  {
    auto store = core_store::Store::open(db);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_meta(core_store::workshop::offer_key("s", "p"),
                                R"({"request_id":"r","text":"t","expires":1000})"));
    ASSERT_TRUE(store->set_meta(core_store::workshop::offer_key("s", "bad"), R"({"request_id":"r"})"));
  }
  auto expired = core_store::workshop::take(db, "s", "p", 1000);
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->has_value());
  auto gone = core_store::workshop::take(db, "s", "p", 10);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_FALSE(core_store::workshop::take(db, "s", "bad").has_value());
  EXPECT_EQ(core_store::workshop::offer_key("s", "p").size(), 145u);
}

}  // namespace
}  // namespace quillmere_ctl
