// The live hook forwarder against a fake engine on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core_model/testing/temp_dir.hpp"
#include "core_store/db/store.hpp"
#include "core_store/workshop/offers.hpp"
#include "hooks.hpp"

namespace quillmere_ctl {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

using TempDir = core_model::testing::TempPath;

// Accepts one connection, keeps the request, answers `reply`. It waits for
// the connection until the test reads what arrived, then takes one that is
// already waiting, so a slow hook is never missed and a hook that sends
// nothing costs no wait.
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
      while (!done_ && ::poll(&p, 1, 20) == 0) {
      }
      if (done_ && ::poll(&p, 1, 0) != 1) return;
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
    done_ = true;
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
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The form of the engine's per-start token: 64 lowercase hex digits.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class LiveHook : public ::testing::Test {
 protected:
  void advertise(const std::string& port_text) {
    std::ofstream(dir_.path / "live.port") << port_text;
    std::ofstream(dir_.path / "live.token") << kToken << "\n";
  }
  // The hook's waits are generous here, so a busy machine does not decide.
  static LiveHookLimits patient() {
    LiveHookLimits l;
    l.connect_ms = 20000;
    l.io_ms = 20000;
    return l;
  }
  void run(std::string_view event, HookProvider provider, std::string input, LiveHookLimits limits = patient()) {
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
    run_live_hook(db(), event, provider, io, limits);
  }
  fs::path db() const { return dir_.path / "engine.sqlite3"; }

  TempDir dir_;
  std::string in_, out_, err_;
  bool stdin_read_ = false;
};

TEST_F(LiveHook, PostsTheReducedPayloadWithTheToken) {
  FakeEngine engine;
  advertise(" " + std::to_string(engine.port) + "\n");
  run("PreToolUse", HookProvider::claude,
      R"({"session_id":"s1","prompt":"hello","tool_input":{"command":"rm","todos":[{"content":"a"}]},)"
      R"("cwd":"/tmp/proj/"})");
  EXPECT_EQ(engine.body(),
            R"({"event":"PreToolUse","payload":{"cwd":"/tmp/proj/","session_id":"s1",)"
            R"("tool_input":{"todos":[{"content":"a"}]}},"provider":"claude"})");
  EXPECT_THAT(engine.request, testing::StartsWith("POST /api/live/event HTTP/1.1\r\nHost: 127.0.0.1:"));
  EXPECT_THAT(engine.request, HasSubstr("\r\nx-quillmere-token: " + kToken + "\r\n"));
  EXPECT_EQ(err_, "");
  EXPECT_EQ(out_, "");
}

TEST_F(LiveHook, PortFileRules) {
  for (const std::string bad : {"-1", "65536", "", "port", "12 34"}) {
    advertise(bad);
    run("Stop", HookProvider::claude, "not json");
    EXPECT_FALSE(stdin_read_) << bad;
    EXPECT_EQ(err_, "") << bad;
  }
  fs::remove(dir_.path / "live.port");
  run("Stop", HookProvider::claude, "not json");
  EXPECT_FALSE(stdin_read_);

  FakeEngine engine;
  advertise("+" + std::to_string(engine.port));
  run("Notification", HookProvider::claude, R"({"session_id":"s","notification_type":"idle","agent_id":"a"})");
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
    run("Stop", HookProvider::claude, input);
    EXPECT_EQ(err_, want) << input;
  }
  // Past the 4 MiB cap the document is cut off.
  err_.clear();
  run("Stop", HookProvider::claude, R"({"session_id":"s","x":")" + std::string(5u << 20, 'a') + R"("})");
  EXPECT_EQ(err_, "Quillmere: unreadable live hook input\n");
}

TEST_F(LiveHook, WorkBuddyEventsOfTheMainAgentOnly) {
  {
    FakeEngine engine;
    advertise(std::to_string(engine.port));
    run("PreToolUse", HookProvider::workbuddy,
        R"({"session_id":"w1","agent_id":null,"prompt_id":"p","hook_event_name":"PreToolUse","tool_name":"Bash"})");
    EXPECT_EQ(engine.body(),
              R"({"event":"PreToolUse","payload":{"session_id":"w1","tool_name":"Bash"},"provider":"workbuddy"})");
    EXPECT_THAT(engine.request, testing::StartsWith("POST /api/live/event/workbuddy HTTP/1.1\r\n"));
  }
  for (const std::string input : {R"({"session_id":"w1","agent_id":"sub"})",
                                  R"({"session_id":"w1","hook_event_name":"Stop"})"}) {
    FakeEngine engine;
    advertise(std::to_string(engine.port));
    run("PreToolUse", HookProvider::workbuddy, input);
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
    run("PostToolUse", HookProvider::claude, R"({"session_id":"s1","prompt_id":"p1","agent_id":"sub"})");
    EXPECT_EQ(out_, "");
    EXPECT_THAT(engine.body(), testing::Not(HasSubstr("workshop_claim")));
  }
  {
    FakeEngine engine;
    advertise(std::to_string(engine.port));
    run("PostToolUse", HookProvider::claude, R"({"session_id":"s1","prompt_id":"p1"})");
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
    run("Stop", HookProvider::claude, R"({"session_id":"s1","prompt_id":"p2"})");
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
    run("PostToolUse", HookProvider::claude, R"({"session_id":"s1","prompt_id":"p1"})");
    EXPECT_THAT(err_, testing::StartsWith("Quillmere: workshop lookup failed: "));
    EXPECT_THAT(engine.body(), HasSubstr(R"("session_id":"s1")"));
    EXPECT_FALSE(fs::exists(db()));
  }
  for (const std::string reply : {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.1 2"}) {
    err_.clear();
    FakeEngine engine(reply);
    advertise(std::to_string(engine.port));
    run("Notification", HookProvider::claude, R"({"session_id":"s1"})");
    engine.join();
    EXPECT_EQ(err_, "Quillmere: live event not acknowledged\n") << reply;
  }
}

// Hook input nests at most 128 levels; the object itself is the first.
std::string nested_input(int levels) {
  return R"({"session_id":"s1","prompt":"p","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(HookInput, NestsAtMost128Levels) {
  EXPECT_EQ(parse_hook_input(nested_input(128)).prompt, "p");
  EXPECT_EQ(parse_hook_input(nested_input(128)).session_id, "s1");
  const std::string deep = nested_input(129);
  EXPECT_EQ(parse_hook_input(deep).prompt, deep);  // not JSON: the whole text is the prompt
  EXPECT_EQ(parse_hook_input(deep).session_id, std::nullopt);
}

TEST_F(LiveHook, InputNestsAtMost128Levels) {
  {
    FakeEngine engine;
    advertise(std::to_string(engine.port));
    run("Stop", HookProvider::claude, nested_input(128));
    EXPECT_EQ(engine.body(), R"({"event":"Stop","payload":{"session_id":"s1"},"provider":"claude"})");
    EXPECT_EQ(err_, "");
  }
  run("Stop", HookProvider::claude, nested_input(129));
  EXPECT_EQ(err_, "Quillmere: unreadable live hook input\n");
}

// live.token is sent as a header: only the engine's own file, read without
// following a link or waiting on a pipe, holding the token's own form.
TEST_F(LiveHook, TokenFileRules) {
  const fs::path token = dir_.path / "live.token";
  const fs::path elsewhere = dir_.path / "elsewhere";
  std::ofstream(elsewhere) << kToken << "\n";
  const std::string bad_forms[] = {
      "",
      "tok123\n",
      kToken.substr(1) + "\n",
      kToken + "0\n",
      "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
      " " + kToken,
      kToken + "\r\n",
      kToken + "\n\n",
      kToken + "\nHost: evil\n",
  };
  // Refused before standard input is read, so before anything is sent.
  std::ofstream(dir_.path / "live.port") << "1";
  auto expect_refused = [&](const std::string& what) {
    SCOPED_TRACE(what);
    err_.clear();
    run("Stop", HookProvider::claude, R"({"session_id":"s1"})");
    EXPECT_FALSE(stdin_read_);
    EXPECT_THAT(err_, testing::StartsWith("Quillmere: "));
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  };
  for (const std::string& form : bad_forms) {
    fs::remove(token);
    std::ofstream(token) << form;
    expect_refused("form " + form);
  }
  fs::remove(token);
  fs::create_symlink(elsewhere, token);
  expect_refused("a link");
  fs::remove(token);
  ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
  expect_refused("a pipe");
  fs::remove(token);
  fs::create_directory(token);
  expect_refused("a folder");
  fs::remove(token);
  if (::geteuid() == 0) {
    std::ofstream(token) << kToken << "\n";
    ASSERT_EQ(::chown(token.c_str(), 4242, 4242), 0);
    expect_refused("another user's file");
    fs::remove(token);
  }

  // No token file at all: the engine is not running; nothing to say.
  err_.clear();
  run("Stop", HookProvider::claude, R"({"session_id":"s1"})");
  EXPECT_FALSE(stdin_read_);
  EXPECT_EQ(err_, "");
  // The token without its line end is fine.
  FakeEngine engine;
  std::ofstream(dir_.path / "live.port") << engine.port;
  std::ofstream(token) << kToken;
  run("Stop", HookProvider::claude, R"({"session_id":"s1"})");
  EXPECT_THAT(engine.request, HasSubstr("\r\nx-quillmere-token: " + kToken + "\r\n"));
  EXPECT_EQ(err_, "");
}

// Rows of /proc/net/tcp and /proc/net/tcp6 as Linux writes them (addresses
// in the kernel's byte order, here a little-endian machine's).
constexpr const char* kTcpHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
std::string tcp_row(const std::string& local, const std::string& state, unsigned uid) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + "        0 4711 1 0000000000000000 100 0 0 10 0\n";
}
std::string hex_port(uint16_t port) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", port);
  return buf;
}

TEST(LoopbackListeners, OwnersOfTheSocketsListeningForThePort) {
  const std::string p = hex_port(51234), other = hex_port(51235);
  const std::string v4 = std::string(kTcpHead) + tcp_row("0100007F:" + p, "0A", 1000) +  // 127.0.0.1
                         tcp_row("00000000:" + p, "0A", 1001) +                          // 0.0.0.0
                         tcp_row("0200007F:" + p, "0A", 1002) +                          // 127.0.0.2: elsewhere
                         tcp_row("0100007F:" + other, "0A", 1003) +                      // another port
                         tcp_row("0100007F:" + p, "01", 1004) +                          // established
                         "garbage line\n";
  EXPECT_EQ(loopback_listener_uids(v4, 51234), (std::vector<uint32_t>{1000, 1001}));
  const std::string v6 =
      std::string(kTcpHead) + tcp_row("00000000000000000000000000000000:" + p, "0A", 2000) +  // ::
      tcp_row("0000000000000000FFFF00000100007F:" + p, "0A", 2001) +                         // ::ffff:127.0.0.1
      tcp_row("00000000000000000000000001000000:" + p, "0A", 2002) +                         // ::1: elsewhere
      tcp_row("0000000000000000FFFF00000200007F:" + p, "0A", 2003);                          // ::ffff:127.0.0.2
  EXPECT_EQ(loopback_listener_uids(v6, 51234), (std::vector<uint32_t>{2000, 2001}));
  EXPECT_TRUE(loopback_listener_uids("", 51234).empty());
  EXPECT_TRUE(loopback_listener_uids(kTcpHead, 51234).empty());
}

#ifdef __linux__
// A listening socket of ours on loopback port 0 of `family`, bound to
// `addr` (v6only when IPv6); -1 when the machine has no such address.
int listen_on(int family, const char* addr, uint16_t& port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a->sin_addr);
    len = sizeof *a;
  } else {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

std::vector<uint32_t> table_uids(uint16_t port) {
  std::vector<uint32_t> uids;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    for (uint32_t uid : loopback_listener_uids(text, port)) uids.push_back(uid);
  }
  return uids;
}

// The kernel's answer for listening sockets of ours: those that take
// connections to 127.0.0.1 are found with our uid, ::1 and a closed port
// give none, and the answer agrees with the tables.
TEST(LoopbackListeners, TheKernelNamesTheOwnersAsTheTablesDo) {
  const uint32_t me = ::geteuid();
  const struct {
    int family;
    const char* addr;
    bool found;
  } cases[] = {
      {AF_INET, "127.0.0.1", true},
      {AF_INET, "0.0.0.0", true},
      {AF_INET6, "::", true},
      {AF_INET6, "::ffff:127.0.0.1", true},
      {AF_INET6, "::1", false},
  };
  for (const auto& c : cases) {
    uint16_t port = 0;
    const int fd = listen_on(c.family, c.addr, port);
    if (fd < 0) {
      EXPECT_NE(c.family, AF_INET) << c.addr;  // a machine without IPv6
      continue;
    }
    const auto asked = netlink_listener_uids(port);
    ASSERT_TRUE(asked) << c.addr << ": " << std::strerror(asked.error());
    EXPECT_EQ(*asked, c.found ? std::vector<uint32_t>{me} : std::vector<uint32_t>{}) << c.addr;
    EXPECT_EQ(*asked, table_uids(port)) << c.addr;
    ::close(fd);
    // Closed: nobody listens there now.
    const auto closed = netlink_listener_uids(port);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->empty()) << c.addr;
  }
}
#endif

#ifdef __linux__
// The forwarder sends only to a listener of its own account: another
// account may have taken over the port of a stopped engine.
TEST_F(LiveHook, SendsOnlyToAListenerOfItsOwnAccount) {
  {
    // The real tables: the fake engine is ours.
    FakeEngine engine;
    advertise(std::to_string(engine.port));
    run("Stop", HookProvider::claude, R"({"session_id":"s1"})");
    EXPECT_THAT(engine.body(), HasSubstr(R"("session_id":"s1")"));
    EXPECT_EQ(err_, "");
  }
  FakeEngine engine;
  advertise(std::to_string(engine.port));
  const fs::path table = dir_.path / "tcp";
  std::ofstream(table) << kTcpHead << tcp_row("0100007F:" + hex_port(engine.port), "0A", ::geteuid() + 1);
  LiveHookLimits limits = patient();
  limits.listener_tables = {table.string(), (dir_.path / "missing").string()};
  run("Stop", HookProvider::claude, R"({"session_id":"s1"})", limits);
  EXPECT_EQ(engine.body(), "");
  EXPECT_THAT(err_, testing::StartsWith("Quillmere: "));
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  // No table to read: nothing is sent either.
  FakeEngine again;
  advertise(std::to_string(again.port));
  err_.clear();
  limits.listener_tables = {(dir_.path / "missing").string()};
  run("Stop", HookProvider::claude, R"({"session_id":"s1"})", limits);
  EXPECT_EQ(again.body(), "");
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
}
#endif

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
