// Connections that hold the engine's places without finishing: peers that
// only open sockets, trickle their request heads or take too long over
// them, bursts of event streams, clients that read their answers slowly or
// never. Against the real engine on port 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/testing/run_program.hpp"
#include "engine_process.hpp"

namespace fs = std::filesystem;
using namespace engine_test;
using Clock = std::chrono::steady_clock;

namespace {

struct Engine {
  explicit Engine(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"--port", "0", "--db", (home.path / "data" / "engine.sqlite3").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    proc.emplace(home.path, args, env);
    line = proc->first_line();
    if (line) token = read_file(home.path / "data" / "live.token");
  }
  uint16_t port() const { return proc->port; }
  HttpReply get(const std::string& target) const {
    return request(port(), "GET", target, {{"x-quillmere-token", token}});
  }

  TempDir home;
  std::optional<EngineProcess> proc;
  std::optional<std::string> line;
  std::string token;
};

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// An honest request that pauses once on the way, as a program preparing its
// body does: `first`, a pause of `pause`, then `rest`. The answer's status,
// 0 when the engine closed the connection unanswered.
int paused_request(uint16_t port, const std::string& first, std::chrono::milliseconds pause, const std::string& rest) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool sent = first.empty() || send_all(fd, first);
  std::this_thread::sleep_for(pause);
  sent = sent && send_all(fd, rest);
  char answer[16] = {};
  const ssize_t n = sent ? ::recv(fd, answer, sizeof answer - 1, 0) : 0;
  ::close(fd);
  return n >= 12 ? std::atoi(answer + 9) : 0;
}

// Sends `raw` at once and waits up to `wait` for the answer's first bytes:
// its status, 0 when the engine closed the connection unanswered or said
// nothing in time.
int status_within(uint16_t port, const std::string& raw, std::chrono::seconds wait) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char answer[16] = {};
  const ssize_t n = send_all(fd, raw) ? ::recv(fd, answer, sizeof answer - 1, 0) : 0;
  ::close(fd);
  return n >= 12 ? std::atoi(answer + 9) : 0;
}

// A local process without the token that holds `count` sockets open, sends
// nothing on them and opens a new one for each the engine closes; for at
// most two minutes.
class SilentHolder {
 public:
  SilentHolder(uint16_t port, int count) : port_(port) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) open_one();
    thread_ = std::thread([this] { run(); });
  }
  ~SilentHolder() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(ep_);
  }
  int reopened() const { return reopened_; }
  // Waits (30 s at most) until the engine has closed `n` of them.
  bool reopened_at_least(int n) const {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (reopened() < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return reopened() >= n;
  }

 private:
  void open_one() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // completes in the background
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    fds_.push_back(fd);
  }
  void run() {
    const auto until = Clock::now() + std::chrono::seconds(120);
    std::array<epoll_event, 256> events;
    while (!stop_ && Clock::now() < until) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        ::close(fd);  // closed or reset by the engine
        std::erase(fds_, fd);
        open_one();
        ++reopened_;
      }
    }
  }

  uint16_t port_;
  int ep_ = -1;
  std::vector<int> fds_;  // touched by the thread only once it runs
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// The engine's resident memory in kilobytes, from /proc.
long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A --ui-dir folder whose app.js is `bytes` long (a script of one comment).
fs::path big_script_folder(const fs::path& root, std::size_t bytes) {
  const fs::path dir = root / "ui";
  fs::create_directories(dir);
  std::ofstream out(dir / "app.js", std::ios::binary);
  const std::string start = "/*", end = "*/";
  out << start << std::string(bytes - start.size() - end.size(), 'x') << end;
  return dir;
}

}  // namespace

// A local process without the token keeps many more partial heads open than
// there are places, a byte every few milliseconds each, and opens a new one
// for each that is closed. Honest requests arriving meanwhile are all
// answered, also those that pause a moment after connecting or between head
// and body: at the cap the partial head that began first gives way, never a
// connection that only started.
TEST(ConnectionSlots, TricklingHeadsDoNotCostHonestRequests) {
  constexpr int TRICKLERS = 300;  // above the cap of 256
  constexpr int HONEST = 40;
  allow_open_files(TRICKLERS + 64);
  Engine e;
  ASSERT_TRUE(e.line);
  const std::string start = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) + "\r\nX-Pad: ";

  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread trickler([&] {
    std::vector<pollfd> fds;
    auto open_one = [&] {
      const int fd = connect_to(e.port());
      if (fd >= 0) (void)send_all(fd, start);
      return fd;
    };
    for (int i = 0; i < TRICKLERS; ++i) fds.push_back({open_one(), POLLRDHUP, 0});
    // Bounded: the test ends it long before.
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (!stop && Clock::now() < until) {
      ::poll(fds.data(), fds.size(), 0);
      for (auto& p : fds) {
        if (p.fd < 0 || p.revents != 0 || ::send(p.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          if (p.fd >= 0) ::close(p.fd);
          p.fd = open_one();
          p.revents = 0;
          ++reopened;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& p : fds)
      if (p.fd >= 0) ::close(p.fd);
  });
  // Wait until the table is full and tricklers are being closed for others.
  const auto full_by = Clock::now() + std::chrono::seconds(30);
  while (reopened < 20 && Clock::now() < full_by) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(reopened, 20);

  const std::string host =
      "Host: 127.0.0.1:" + std::to_string(e.port()) + "\r\nx-quillmere-token: " + e.token + "\r\n";
  const std::string health = "GET /api/health HTTP/1.1\r\n" + host + "\r\n";
  const std::string post_head = "POST /api/nothing HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n";
  const auto pause = std::chrono::milliseconds(100);
  int failed = 0;
  std::string failures;
  for (int i = 0; i < HONEST; ++i) {
    int status = 0, want = 200;
    switch (i % 4) {
      case 0: status = e.get("/api/health").status; break;
      case 1: status = request(e.port(), "GET", "/app.js").status; break;
      case 2: status = paused_request(e.port(), "", pause, health); break;
      default: status = paused_request(e.port(), post_head, pause, "{}"), want = 404; break;
    }
    if (status != want) {
      ++failed;
      failures += " " + std::to_string(i) + ": " + std::to_string(status);
    }
  }
  stop = true;
  trickler.join();
  EXPECT_EQ(failed, 0) << "request: status," << failures << "; " << reopened << " tricklers reopened";
}

// With every place taken by two partial requests, an honest one whose head
// came whole with the token and that waits to send its body, and a
// token-less head begun after it, the next connection closes the token-less
// one, though the honest request began first; the honest one is answered.
TEST(ConnectionSlots, AHeadWithTheTokenOutranksAnEarlierTrickle) {
  Engine e({}, {{"QM_TEST_MAX_CONNECTIONS", "2"}});
  ASSERT_TRUE(e.line);
  const std::string host =
      "Host: 127.0.0.1:" + std::to_string(e.port()) + "\r\nx-quillmere-token: " + e.token + "\r\n";
  const int honest = connect_to(e.port());
  ASSERT_GE(honest, 0);
  ASSERT_TRUE(send_all(honest, "POST /api/nothing HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // so that the trickle begins later
  const int trickle = connect_to(e.port());
  ASSERT_GE(trickle, 0);
  ASSERT_TRUE(send_all(trickle, "GET /api/health HTTP/1.1\r\nX-Pad: "));
  // The third waits until both rank as partial, then takes a place.
  EXPECT_EQ(status_within(e.port(), "GET /api/health HTTP/1.1\r\n" + host + "\r\n", std::chrono::seconds(30)), 200);
  pollfd closed{trickle, POLLRDHUP, 0};
  EXPECT_EQ(::poll(&closed, 1, 30000), 1) << "the trickle was kept";
  timeval tv{30, 0};
  ::setsockopt(honest, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char answer[16] = {};
  const ssize_t n = send_all(honest, "{}") ? ::recv(honest, answer, sizeof answer - 1, 0) : 0;
  EXPECT_EQ(n >= 12 ? std::atoi(answer + 9) : 0, 404) << "the honest request was closed";
  ::close(honest);
  ::close(trickle);
}

// A local process without the token holds many more silent sockets than
// there are places and opens a new one for each the engine closes. The
// engine goes on taking connections: every request that arrives whole (a
// page file, a health check, a live hook event in one write) is answered,
// while the silent ones make room for them.
TEST(ConnectionSlots, SilentSocketsKeepNoRequestWaiting) {
  constexpr int CAP = 8;
  constexpr int SILENT = 400;
  allow_open_files(SILENT + 64);
  Engine e({}, {{"QM_TEST_MAX_CONNECTIONS", std::to_string(CAP)}});
  ASSERT_TRUE(e.line);
  SilentHolder silent(e.port(), SILENT);
  // The table is full and silent sockets are being closed for others.
  ASSERT_TRUE(silent.reopened_at_least(2 * CAP));

  const std::string host =
      "Host: 127.0.0.1:" + std::to_string(e.port()) + "\r\nx-quillmere-token: " + e.token + "\r\n";
  const std::string event = R"({"event":"Notification","provider":"claude","payload":{"session_id":"s"}})";
  const std::vector<std::pair<std::string, int>> honest = {
      {"GET /api/health HTTP/1.1\r\n" + host + "\r\n", 200},
      {"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) + "\r\n\r\n", 200},
      {"POST /api/live/event HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(event.size()) + "\r\n\r\n" + event,
       200},
  };
  // Generous: the wait behind silent sockets used to be about one second
  // for every `CAP` of them.
  for (int i = 0; i < 12; ++i) {
    const auto& [raw, want] = honest[i % honest.size()];
    ASSERT_EQ(status_within(e.port(), raw, std::chrono::seconds(30)), want) << "request " << i;
  }
}

// The real live hook while a local process keeps the table full of silent
// sockets: its connection is silent from the handshake until its request
// arrives, and the engine resets silent connections to make room, so a
// busy machine may reset it; the hook connects again then. Every event is
// sent and shows in the live table. (An answer later than the hook waits
// for, on a loaded machine, is the one thing it may say.)
TEST(ConnectionSlots, LiveHookEventsArriveThroughSilentSockets) {
  constexpr int CAP = 8;
  constexpr int SILENT = 200;
  constexpr int EVENTS = 20;
  allow_open_files(SILENT + 64);
  Engine e({}, {{"QM_TEST_MAX_CONNECTIONS", std::to_string(CAP)}});
  ASSERT_TRUE(e.line);
  SilentHolder silent(e.port(), SILENT);
  // The table is full and silent sockets are being closed for others.
  ASSERT_TRUE(silent.reopened_at_least(2 * CAP));

  const fs::path db = e.home.path / "data" / "engine.sqlite3";
  int sent = 0;
  std::string errors, said;
  for (int i = 0; i < EVENTS; ++i) {
    const std::string input = R"({"session_id":"flood-)" + std::to_string(i) +
                              R"(","prompt":"x","hook_event_name":"UserPromptSubmit"})";
    const auto run = core_model::testing::run_program(
        QM_CTL_BIN, {"live-hook", "--event", "UserPromptSubmit", "--db", db.string()}, input, e.home.path);
    EXPECT_EQ(run.status, 0);
    if (run.err.empty() || run.err == "Quillmere: live event not acknowledged\n") ++sent;
    else errors += run.err;
    if (!run.err.empty()) said += "event " + std::to_string(i) + ": " + run.err;
  }
  EXPECT_EQ(sent, EVENTS) << errors;
  const HttpReply r = [&] {
    const auto until = Clock::now() + std::chrono::seconds(30);
    HttpReply got = e.get("/api/live/sessions");
    while (got.status != 200 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = e.get("/api/live/sessions");
    }
    return got;
  }();
  ASSERT_EQ(r.status, 200);
  const auto snapshot = nlohmann::json::parse(r.body);
  int arrived = 0;
  for (const auto& row : snapshot["sessions"])
    if (row.value("session_id", "").starts_with("claude:flood-")) ++arrived;
  EXPECT_EQ(arrived, EVENTS) << silent.reopened() << " silent sockets reopened; the hooks said:\n" << said;
}

// Many clients open live streams at once (tabs reconnecting together): each
// new one makes room by closing the stream idle longest, without a wait, so
// the next request is answered at once.
TEST(ConnectionSlots, AStreamBurstKeepsNoRequestWaiting) {
  constexpr int CAP = 8;
  constexpr int STREAMS = 120;
  allow_open_files(STREAMS + 64);
  Engine e({}, {{"QM_TEST_MAX_CONNECTIONS", std::to_string(CAP)}});
  ASSERT_TRUE(e.line);
  const std::string host =
      "Host: 127.0.0.1:" + std::to_string(e.port()) + "\r\nx-quillmere-token: " + e.token + "\r\n";
  const std::string stream_request = "GET /api/live/stream HTTP/1.1\r\n" + host + "\r\n";
  // Each asks as soon as it is connected, none waits for its answer.
  std::vector<int> streams;
  for (int i = 0; i < STREAMS; ++i) {
    const int fd = connect_to(e.port());
    ASSERT_GE(fd, 0) << "stream " << i;
    streams.push_back(fd);
    EXPECT_TRUE(send_all(fd, stream_request)) << "stream " << i;
  }
  // Generous: each stream used to wait about a second for its place.
  EXPECT_EQ(status_within(e.port(), "GET /api/health HTTP/1.1\r\n" + host + "\r\n", std::chrono::seconds(30)), 200);
  // The last stream of the burst got its place and is served.
  pollfd last{streams.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&last, 1, 30000), 1);
  char first[64];
  EXPECT_GT(::recv(streams.back(), first, sizeof first, MSG_DONTWAIT), 0) << "the last stream was not served";
  for (int fd : streams) ::close(fd);
}

// Clients that open a live stream, read its head and close it at once, over
// and over, with more of them than places: a stream picked to make room may
// end by itself before it is claimed. (The engine is told to pause there, so
// that it happens every time.) Every health check meanwhile is answered.
TEST(ConnectionSlots, StreamsThatEndAsTheyArePickedLeaveTheTableWorking) {
  constexpr int CAP = 2;
  constexpr int CLIENTS = 8;
  Engine e({}, {{"QM_TEST_MAX_CONNECTIONS", std::to_string(CAP)}, {"QM_TEST_STREAM_PICK_PAUSE_MS", "50"}});
  ASSERT_TRUE(e.line);
  const std::string host =
      "Host: 127.0.0.1:" + std::to_string(e.port()) + "\r\nx-quillmere-token: " + e.token + "\r\n";
  const std::string stream_request = "GET /api/live/stream HTTP/1.1\r\n" + host + "\r\n";
  const std::string health = "GET /api/health HTTP/1.1\r\n" + host + "\r\n";

  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&] {
      // Bounded: the test ends them long before.
      const auto until = Clock::now() + std::chrono::seconds(120);
      while (!stop && Clock::now() < until) {
        const int fd = connect_to(e.port());
        if (fd < 0) continue;
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[512];
        ssize_t n = send_all(fd, stream_request) ? 1 : 0;
        while (n > 0 && got.find("\r\n\r\n") == std::string::npos) {
          n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.rfind("HTTP/1.1 200", 0) == 0) ++opened;
        ::close(fd);
      }
    });
  }
  // A health check every 50 ms for a few seconds; a table stuck for good
  // answers none after the first it misses.
  int checks = 0, unanswered = 0;
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until && unanswered == 0) {
    ++checks;
    // Generous: at the cap each check waits for a stream to be closed.
    if (status_within(e.port(), health, std::chrono::seconds(15)) != 200) ++unanswered;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(unanswered, 0) << "after " << checks << " checks; " << opened << " streams opened";
  EXPECT_GT(opened, CAP) << "the streams never turned over";
}

// The first byte may come late (a connection opened ahead), but the head
// then has its own time from that byte; a head that trickles on past it is
// closed while the peer still sends.
TEST(ConnectionSlots, HeadTimeCountsFromItsFirstByte) {
  Engine e({}, {{"QM_TEST_READ_TIMEOUT_MS", "5000"}});
  ASSERT_TRUE(e.line);
  const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) +
                           "\r\nx-quillmere-token: " + e.token + "\r\n\r\n";

  // Silent for most of the time, then the head over most of it again: 200.
  const int late = connect_to(e.port());
  ASSERT_GE(late, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const std::size_t half = head.size() / 2;
  ASSERT_TRUE(send_all(late, head.substr(0, half)));
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  ASSERT_TRUE(send_all(late, head.substr(half)));
  timeval tv{15, 0};
  ::setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char answer[16] = {};
  ASSERT_GT(::recv(late, answer, sizeof answer - 1, 0), 0) << "closed unanswered";
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 200", 0), 0u) << answer;
  ::close(late);

  // A byte every 100 ms, never the end of the head: closed, unanswered.
  const int trickle = connect_to(e.port());
  ASSERT_GE(trickle, 0);
  ASSERT_TRUE(send_all(trickle, "GET /api/health HTTP/1.1\r\nX-Pad: "));
  bool closed = false;
  std::string got;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!closed && Clock::now() < until) {
    if (::send(trickle, "a", 1, MSG_NOSIGNAL) != 1) {
      closed = true;  // reset by the engine
      break;
    }
    pollfd p{trickle, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      const ssize_t n = ::recv(trickle, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      closed = n <= 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
    }
  }
  ::close(trickle);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_EQ(e.get("/api/health").status, 200);
}

// Clients that ask for a file larger than the socket buffers and never read
// it fill every place; each is reset after the write time, and the next
// request is answered then.
TEST(ConnectionSlots, StalledReadersAreResetAfterTheWriteTime) {
  constexpr int CAP = 4;
  constexpr int STALLED = 6;
  TempDir files;
  constexpr std::size_t SIZE = 30u << 20;  // well past the kernel's buffers of a connection
  const fs::path ui = big_script_folder(files.path, SIZE);
  Engine e({"--ui-dir", ui.string()}, {{"QM_TEST_MAX_CONNECTIONS", std::to_string(CAP)},
                                       {"QM_TEST_WRITE_TIMEOUT_MS", "500"}});
  ASSERT_TRUE(e.line);
  const std::string get_script = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) + "\r\n\r\n";
  std::vector<int> stalled;
  for (int i = 0; i < STALLED; ++i) {
    const int fd = connect_to(e.port(), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get_script));
    stalled.push_back(fd);
  }
  // Waits behind them (the request helper gives up after 15 s of silence).
  EXPECT_EQ(e.get("/api/health").status, 200);
  const auto until = Clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < STALLED; ++i) {
    pollfd p{stalled[i], POLLRDHUP, 0};
    while (Clock::now() < until && ::poll(&p, 1, 50) == 0) {
    }
    EXPECT_TRUE(p.revents & (POLLERR | POLLHUP)) << "client " << i << " still held";
    // Its request had arrived whole: it was answered, not closed for another.
    char answer[16] = {};
    (void)::recv(stalled[i], answer, sizeof answer - 1, MSG_DONTWAIT);
    EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 200", 0), 0u) << "client " << i;
    ::close(stalled[i]);
  }
  // A client that reads gets the whole file.
  const HttpReply whole = request(e.port(), "GET", "/app.js");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), SIZE);
  EXPECT_EQ(whole.headers.at("content-length"), std::to_string(SIZE));
}

// Clients that read a large file slowly, never slowly enough to trip the
// write time of one piece, fill every place: each answer has a time of its
// own, bounded by its size, and the next request is answered after it.
TEST(ConnectionSlots, SlowReadersOfALargeAnswerGiveWayInTime) {
  constexpr int CAP = 4;
  constexpr std::size_t SIZE = 24u << 20;  // about 150 s at the readers' pace
  TempDir files;
  const fs::path ui = big_script_folder(files.path, SIZE);
  // An answer's time lowered to 2 s plus 0.2 s per MB: about 7 s here.
  Engine e({"--ui-dir", ui.string()}, {{"QM_TEST_MAX_CONNECTIONS", std::to_string(CAP)},
                                       {"QM_TEST_ANSWER_TIME_MS", "2000"}});
  ASSERT_TRUE(e.line);
  const std::string get_script = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) + "\r\n\r\n";
  std::vector<pollfd> slow;
  for (int i = 0; i < CAP; ++i) {
    const int fd = connect_to(e.port(), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get_script));
    slow.push_back({fd, POLLIN, 0});
  }
  // 16 KiB every 100 ms each, until the engine ends the answer (bounded).
  std::vector<std::size_t> got(CAP, 0);
  std::vector<bool> ended(CAP, false);
  std::thread readers([&] {
    const auto until = Clock::now() + std::chrono::seconds(90);
    std::vector<char> buf(16 << 10);
    while (Clock::now() < until && std::count(ended.begin(), ended.end(), false) > 0) {
      for (int i = 0; i < CAP; ++i) {
        if (ended[i]) continue;
        const ssize_t n = ::recv(slow[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) got[i] += static_cast<std::size_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended[i] = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Generous: the readers alone would hold every place for minutes.
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) +
                             "\r\nx-quillmere-token: " + e.token + "\r\n\r\n";
  EXPECT_EQ(status_within(e.port(), health, std::chrono::seconds(60)), 200);
  readers.join();
  for (int i = 0; i < CAP; ++i) {
    EXPECT_TRUE(ended[i]) << "reader " << i << " still held";
    EXPECT_LT(got[i], SIZE) << "reader " << i << " read it all";
    ::close(slow[i].fd);
  }
  // A client that reads takes the whole file well within its time.
  const HttpReply whole = request(e.port(), "GET", "/app.js");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), SIZE);
}

// Many clients that never read one large file do not each hold a copy of
// it: the engine sends from the file, a piece at a time. (Each copy would be
// 16 MB; the bound is far above the pieces and far below the copies.)
TEST(ConnectionSlots, NonReadingClientsOfOneFileHoldNoCopyEach) {
  constexpr int CLIENTS = 40;
  constexpr std::size_t SIZE = 16u << 20;
  TempDir files;
  const fs::path ui = big_script_folder(files.path, SIZE);
  Engine e({"--ui-dir", ui.string()});
  ASSERT_TRUE(e.line);
  // Once whole, so that what a first answer leaves behind is in the baseline.
  ASSERT_EQ(request(e.port(), "GET", "/app.js").body.size(), SIZE);
  const long before = resident_kb(e.proc->pid());
  ASSERT_GT(before, 0);
  const std::string get_script = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.port()) + "\r\n\r\n";
  std::vector<pollfd> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    const int fd = connect_to(e.port(), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get_script));
    clients.push_back({fd, POLLIN, 0});
  }
  // Every answer has begun (its first bytes arrived), and each stalls.
  const auto until = Clock::now() + std::chrono::seconds(30);
  long begun = 0;
  while (begun < CLIENTS && Clock::now() < until) {
    ::poll(clients.data(), clients.size(), 50);
    begun = std::count_if(clients.begin(), clients.end(), [](const pollfd& p) { return p.revents & POLLIN; });
  }
  ASSERT_EQ(begun, CLIENTS);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long grown_mb = (resident_kb(e.proc->pid()) - before) / 1024;
  EXPECT_LT(grown_mb, 160) << "a copy each would be " << CLIENTS * 16 << " MB";
  EXPECT_EQ(e.get("/api/health").status, 200);
  for (const auto& p : clients) ::close(p.fd);
}
