// The live hook forwarder against a fake engine on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// How the fake engine takes its connections.
struct FakeOptions {
  int backlog = 4;
  int accept_after_ms = 0;  // accepts nothing before then
  int reset_first = 0;      // connections reset unread, as the engine does when it makes room
};

// Accepts connections, resets the first `reset_first` of them unread, keeps
// the request of the next and answers `reply`. It waits for the connection
// until the test reads what arrived, then takes one that is already
// waiting, so a slow hook is never missed and a hook that sends nothing
// costs no wait.
class FakeEngine {
 public:
  explicit FakeEngine(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", FakeOptions o = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, o.backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, reply, o] {
      const auto start_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.accept_after_ms);
      while (!done_ && std::chrono::steady_clock::now() < start_at)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int c = -1;
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        while (!done_ && ::poll(&p, 1, 20) == 0) {
        }
        if (done_ && ::poll(&p, 1, 0) != 1) return;
        c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        if (resets >= o.reset_first) break;
        const linger reset{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(c);
        ++resets;
      }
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
      tcp_info info{};
      socklen_t info_len = sizeof info;
      if (::getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0) data_segments = info.tcpi_data_segs_in;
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
  int accepted = 0;
  int resets = 0;
  unsigned data_segments = 0;  // of the connection whose request was kept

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

// The engine takes a request that arrives in pieces for one that trickles
// and closes it first when it needs room: the head and body of an event go
// in one segment.
TEST_F(LiveHook, TheRequestArrivesInOneSegment) {
  FakeEngine engine;
  advertise(std::to_string(engine.port));
  run("PostToolUse", HookProvider::claude,
      R"({"session_id":"s1","tool_input":{"todos":[{"content":"写测试","status":"in_progress"}]}})");
  EXPECT_THAT(engine.body(), HasSubstr("写测试"));
  EXPECT_EQ(engine.data_segments, 1u);
}

// The engine makes room by resetting connections that have sent nothing,
// and drops SYNs past its backlog: the hook connects again when its
// connection was reset before the request was read, and when its SYN was
// not answered, within its connect time. Where it still gives up while
// something listens it says so in one line; with nothing listening it says
// nothing.
TEST_F(LiveHook, ConnectsAgainWhenTheEngineHadNoRoom) {
  const std::string input = R"({"session_id":"s1"})";
  {
    FakeEngine engine("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {.reset_first = 2});
    advertise(std::to_string(engine.port));
    run("Stop", HookProvider::claude, input);
    EXPECT_THAT(engine.body(), HasSubstr(R"("session_id":"s1")"));
    EXPECT_EQ(engine.resets, 2);
    EXPECT_EQ(err_, "");
  }
  // A backlog of one, filled: the first SYN is dropped; room comes well
  // within the connect time.
  LiveHookLimits limits = patient();
  limits.connect_ms = LiveHookLimits{}.connect_ms;
  const auto fill = [](uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  {
    FakeEngine engine("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                      {.backlog = 0, .accept_after_ms = 300, .reset_first = 1});
    const int filler = fill(engine.port);
    advertise(std::to_string(engine.port));
    err_.clear();
    run("Stop", HookProvider::claude, input, limits);
    EXPECT_THAT(engine.body(), HasSubstr(R"("session_id":"s1")"));
    EXPECT_EQ(err_, "");
    ::close(filler);
  }
  // Never room, or every connection reset: one line each, nothing sent.
  struct Case {
    const char* what;
    FakeOptions options;
    int connect_ms;
  } const cases[] = {
      {"the backlog stays full", {.backlog = 0, .accept_after_ms = 60000, .reset_first = 1}, 300},
      {"every connection is reset", {.reset_first = 1000}, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEngine engine("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", c.options);
    const int filler = fill(engine.port);
    advertise(std::to_string(engine.port));
    limits.connect_ms = c.connect_ms;
    err_.clear();
    run("Stop", HookProvider::claude, input, limits);
    EXPECT_THAT(err_, testing::StartsWith("Quillmere: live event "));
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    ::close(filler);
    engine.join();
    EXPECT_EQ(engine.body(), "");
  }
  // Nothing listens on the port: nothing to say.
  uint16_t closed = 0;
  {
    FakeEngine gone;
    closed = gone.port;
  }
  advertise(std::to_string(closed));
  err_.clear();
  run("Stop", HookProvider::claude, input, limits);
  EXPECT_EQ(err_, "");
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
// A socket address for `addr` (IPv4 or IPv6 text) and `port`.
sockaddr_storage address(const char* addr, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, addr, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    len = sizeof *a4;
  } else {
    ::inet_pton(AF_INET6, addr, &a6->sin6_addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    len = sizeof *a6;
  }
  return ss;
}

// A listening socket on `addr` and `port` (0: any), IPv6-only when asked;
// -1 when it cannot be had (no IPv6, say). Uses system calls alone, so a
// forked child may call it.
int listen_at(const sockaddr_storage& ss, socklen_t len, bool v6only) {
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = v6only ? 1 : 0;
  if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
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
// connections to 127.0.0.1 are found with our uid, ::1, a v6-only :: and a
// closed port give none. The tables agree, but for the v6-only ::, which
// they cannot tell from one that takes IPv4 too.
TEST(LoopbackListeners, TheKernelNamesTheOwnersOfWhatTakesTheConnection) {
  const uint32_t me = ::geteuid();
  const struct {
    const char* addr;
    bool v6only;
    bool found;
  } cases[] = {
      {"127.0.0.1", false, true}, {"0.0.0.0", false, true},          {"::", false, true},
      {"::", true, false},        {"::ffff:127.0.0.1", false, true}, {"::ffff:0.0.0.0", false, true},
      {"::1", true, false},       {"127.0.0.2", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + (c.v6only ? " v6only" : ""));
    socklen_t len = 0;
    const sockaddr_storage ss = address(c.addr, 0, len);
    const int fd = listen_at(ss, len, c.v6only);
    if (fd < 0) {
      EXPECT_EQ(ss.ss_family, AF_INET6);  // a machine without IPv6
      continue;
    }
    const uint16_t port = port_of(fd);
    const auto asked = netlink_listener_uids(port);
    ASSERT_TRUE(asked) << std::strerror(asked.error());
    EXPECT_EQ(*asked, c.found ? std::vector<uint32_t>{me} : std::vector<uint32_t>{});
    const bool counted = c.found || (c.v6only && std::string(c.addr) == "::");  // the tables cannot tell v6-only
    EXPECT_EQ(table_uids(port), counted ? std::vector<uint32_t>{me} : std::vector<uint32_t>{});
    ::close(fd);
    // Closed: nobody listens there now.
    const auto closed = netlink_listener_uids(port);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->empty());
  }
}

// Listening sockets of another account (nobody, 65534), each on `port` at
// one of the addresses, held by a child process until destroyed; port 0
// takes one port for all of them (known then as `port`). `ok` is false
// when they cannot be had (not root, say).
class ForeignListeners {
 public:
  struct At {
    std::string addr;
    bool v6only = false;
  };
  ForeignListeners(uint16_t at_port, const std::vector<At>& ats) {
    std::vector<std::pair<sockaddr_storage, socklen_t>> addrs;
    for (const At& at : ats) {
      socklen_t len = 0;
      addrs.emplace_back(address(at.addr.c_str(), at_port, len), len);
    }
    int ready[2], hold[2];
    if (::geteuid() != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      // System calls alone from here: the parent has threads.
      ::close(ready[0]);
      ::close(hold[1]);
      const rlim_t files = addrs.size() + 64;
      const rlimit enough{files, files};
      bool fine = ::setrlimit(RLIMIT_NOFILE, &enough) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
      uint16_t taken = at_port;
      for (std::size_t i = 0; fine && i < addrs.size(); ++i) {
        if (taken != 0) reinterpret_cast<sockaddr_in*>(&addrs[i].first)->sin_port = htons(taken);  // same offset in v6
        const int fd = listen_at(addrs[i].first, addrs[i].second, ats[i].v6only);
        fine = fd >= 0;
        if (fine && taken == 0) taken = port_of(fd);
      }
      const uint16_t answer = fine ? taken : 0;
      (void)!::write(ready[1], &answer, sizeof answer);
      char c;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    uint16_t answer = 0;
    ok = child_ > 0 && ::read(ready[0], &answer, sizeof answer) == sizeof answer && answer != 0;
    port = answer;
    ::close(ready[0]);
  }
  ~ForeignListeners() {
    if (hold_ >= 0) ::close(hold_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }

  bool ok = false;
  uint16_t port = 0;

 private:
  pid_t child_ = -1;
  int hold_ = -1;
};

// Another account's listeners that cannot take a connection to 127.0.0.1
// beside the engine's: an IPv6-only ::, other loopback addresses. Events
// are sent, and the kernel's answer stays small however many there are.
TEST_F(LiveHook, ListenersOfAnotherAccountElsewhereDoNotStopEvents) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's listener needs root";
  const uint32_t me = ::geteuid();
  {
    FakeEngine engine;
    ForeignListeners v6only(engine.port, {{"::", true}, {"127.0.0.2"}});
    if (!v6only.ok) GTEST_SKIP() << "no IPv6, or no other account to listen as";
    const auto asked = netlink_listener_uids(engine.port);
    ASSERT_TRUE(asked) << std::strerror(asked.error());
    EXPECT_EQ(*asked, (std::vector<uint32_t>{me}));
    advertise(std::to_string(engine.port));
    run("Stop", HookProvider::claude, R"({"session_id":"s1"})");
    EXPECT_THAT(engine.body(), HasSubstr(R"("session_id":"s1")"));
    EXPECT_EQ(err_, "");
  }
  // More of them than the answer's bound of messages.
  FakeEngine engine;
  std::vector<ForeignListeners::At> many;
  for (int i = 0; i < 4200; ++i) many.push_back({"127.1." + std::to_string(i >> 8) + "." + std::to_string(i & 255)});
  ForeignListeners crowd(engine.port, many);
  ASSERT_TRUE(crowd.ok);
  const auto asked = netlink_listener_uids(engine.port);
  ASSERT_TRUE(asked) << std::strerror(asked.error());
  EXPECT_EQ(*asked, (std::vector<uint32_t>{me}));
}

// Another account listening where the hook would connect: nothing is sent.
TEST_F(LiveHook, AListenerOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's listener needs root";
  const std::vector<ForeignListeners::At> cases[] = {{{"127.0.0.1"}}, {{"::"}}, {{"0.0.0.0"}}};
  for (const auto& at : cases) {
    SCOPED_TRACE(at[0].addr);
    ForeignListeners foreign(0, at);
    if (!foreign.ok) {
      EXPECT_EQ(at[0].addr, "::");  // a machine without IPv6
      continue;
    }
    advertise(std::to_string(foreign.port));
    err_.clear();
    run("Stop", HookProvider::claude, R"({"session_id":"s1"})");
    EXPECT_EQ(err_, "Quillmere: live event not sent: port " + std::to_string(foreign.port) +
                        " is listened on by another user (uid 65534)\n");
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
  EXPECT_EQ(engine.accepted, 0);  // checked before connecting
  EXPECT_EQ(err_, "Quillmere: live event not sent: port " + std::to_string(engine.port) +
                      " is listened on by another user (uid " + std::to_string(::geteuid() + 1) + ")\n");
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
