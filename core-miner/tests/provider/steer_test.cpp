// The Codex steer client against a fake control socket.
#include <utility>  // before Asio (Boost 1.74)

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core_miner/provider/delivery.hpp"
#include "core_miner/provider/steer.hpp"
#include "core_model/testing/fake_control_socket.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
namespace delivery = core_miner::provider::delivery;
using core_model::testing::FakeControlSocket;
using Session = FakeControlSocket::Session;
using namespace std::chrono_literals;

namespace {

// Compared as text with what the server received, so key order and spacing are part of the
// expectation, not just the values.
const std::string INIT =
    R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quillmere","title":"Quillmere","version":"0.3.9"}}})";
const std::string INITIALIZED = R"({"method":"initialized"})";
const std::string STEER =
    R"({"id":2,"method":"turn/steer","params":{"expectedTurnId":"turn-1","input":[{"text":"also run the linter","type":"text"}],"threadId":"thread-9"}})";

// Drives one steer call to its end on its own io_context. run() returns once the coroutine is
// done, so get() has its result at hand and rethrows anything the coroutine threw.
std::string run_steer(const std::string& home, std::chrono::milliseconds limit = 6s) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, delivery::steer(home, "thread-9", "turn-1", "also run the linter", limit),
                                 boost::asio::use_future);
  io.run();
  return f.get();
}

// Answers the initialisation, then hands the steer request to `on_steer`.
FakeControlSocket::Script after_init(std::function<void(Session&)> on_steer) {
  // `on_steer` is captured by copy, as the script runs after this function has returned. A read
  // that fails ends the script early.
  return [on_steer](Session& s) {
    if (!s.read()) return;
    // A notification and an answer under an id the client never used come first; it has to skip
    // both and go on waiting for id 1.
    s.send(R"({"method":"thread/started","params":{}})");
    s.send(R"({"id":7,"result":{}})");
    s.send(R"({"id":1,"result":{"serverInfo":{"name":"codex"}}})");
    if (!s.read()) return;  // initialized
    if (!s.read()) return;  // the steer
    on_steer(s);
  };
}

// The order of the members matters: `home` is made from `dir`, and `sock` from `home`.
struct Home {
  qm_test::TempDir dir;
  std::string home = dir.path();
  fs::path sock = delivery::control_socket(home);
};

TEST(Steer, AnswersMapToStatuses) {
  struct Case {
    const char* name;
    FakeControlSocket::Script script;
    std::string status;
    std::size_t received;
  };
  // What a failure is called depends on how far the client got. Before the steer is sent, a bad or
  // oversized answer means "unavailable", as nothing was delivered; after it, the turn may have
  // taken the text, so the status is "unknown". An error answer is "rejected" at either stage.
  // `received` shows the stage: 1 is the initialize alone, 3 includes the steer.
  const std::vector<Case> cases = {
      {"accepted", after_init([](Session& s) { s.send(R"({"id":2,"result":{"turnId":"turn-1"}})"); }), "accepted", 3},
      {"another turn", after_init([](Session& s) { s.send(R"({"id":2,"result":{"turnId":"turn-2"}})"); }), "unknown",
       3},
      {"error wins over result",
       after_init([](Session& s) { s.send(R"({"id":2,"error":{"code":-1},"result":{"turnId":"turn-1"}})"); }),
       "rejected", 3},
      {"closed after the steer", after_init([](Session& s) { s.drop(); }), "unknown", 3},
      {"steer answer not JSON", after_init([](Session& s) { s.send("{oops"); }), "unknown", 3},
      {"server request under the id",
       after_init([](Session& s) {
         // A message with a `method` is the server's own request, even under id 2, so the client
         // must wait on for the real answer.
         s.send(R"({"id":2,"method":"item/ask","params":{}})");
         s.send(R"({"id":2,"result":{"turnId":"turn-1"}})");
       }),
       "accepted", 3},
      {"initialize result null",
       [](Session& s) {
         if (s.read()) s.send(R"({"id":1,"result":null})");
         // Keeps the session open until the client sends more or leaves, so the client's own
         // decision ends the exchange.
         s.read();
       },
       "unavailable", 1},
      {"initialize refused",
       [](Session& s) {
         if (s.read()) s.send(R"({"id":1,"error":{"message":"no"}})");
       },
       "rejected", 1},
      {"oversized message before the initialize answer",
       [](Session& s) {
         // The quotes make this a valid JSON string, so it is refused for its size and not for its
         // syntax.
         if (s.read()) s.send("\"" + std::string(delivery::STEER_MAX_MESSAGE_BYTES + 10, 'x') + "\"");
         s.read();
       },
       "unavailable", 1},
      {"oversized steer answer",
       after_init([](Session& s) { s.send("\"" + std::string(delivery::STEER_MAX_MESSAGE_BYTES + 10, 'x') + "\""); }),
       "unknown", 3},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no socket file from the case before is in the way.
    Home h;
    FakeControlSocket server(h.sock, c.script);
    EXPECT_EQ(run_steer(h.home), c.status) << c.name;
    auto got = server.received();
    // Fatal on a mismatch, because the lines below index into `got`.
    ASSERT_EQ(got.size(), c.received) << c.name;
    EXPECT_EQ(got[0], INIT) << c.name;
    if (got.size() == 3) {
      EXPECT_EQ(got[1], INITIALIZED) << c.name;
      EXPECT_EQ(got[2], STEER) << c.name;
    }
  }
}

TEST(Steer, NoSocketOrSlowServer) {
  Home h;
  EXPECT_EQ(run_steer(h.home), "unavailable");
  // A plain file where the socket should be.
  fs::create_directories(h.sock.parent_path());
  qm_test::write_file(h.sock.string(), "");
  EXPECT_EQ(run_steer(h.home), "unavailable");
  // The plain file has to go before the fake server can bind to the same path.
  fs::remove(h.sock);

  FakeControlSocket silent(h.sock, [](Session& s) {
    s.read();
    s.read();  // never answers; waits for the client to go
  });
  const auto start = std::chrono::steady_clock::now();
  // The limit gives "unknown" even here, where the initialize answer never came, unlike the bad
  // initialize answers above.
  EXPECT_EQ(run_steer(h.home, 300ms), "unknown") << "the limit passed";
  // Wide enough for a busy machine, yet under the default limit of 6 s, so a run that ignored its
  // 300 ms would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Steer, PathLongerThanASocketAddressIsRefused) {
  Home h;
  // A Linux socket address holds a path of at most 108 bytes, so these 120 characters overflow it
  // whatever the temporary folder is called.
  const std::string deep = h.home + "/" + std::string(120, 'd');
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_steer(deep), "unavailable");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Workshop: Codex control socket path too long"),
            std::string::npos);
}

// Listens on `path` as another user in a child process and reports on a pipe
// whether any byte arrived.
pid_t foreign_listener(const fs::path& path, int report_fd, bool chown_to_me) {
  const pid_t pid = ::fork();
  // The parent leaves here, with -1 if the fork failed. The child goes on and ends only through
  // _exit, so it never runs the test's destructors, which would remove the folder under the
  // parent.
  if (pid != 0) return pid;
  // The group goes first: once the user is no longer root, setgid would be refused.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) ::_exit(3);
  // Sent only after listen() succeeded, so the parent can connect once it has read it.
  // `chown_to_me` just picks the letter; the parent changes the file's owner.
  char ready = chown_to_me ? 'c' : 'r';
  if (::write(report_fd, &ready, 1) != 1) ::_exit(4);
  const timeval t{2, 0};
  const int c = ::accept(fd, nullptr, nullptr);
  char got = '-';
  if (c >= 0) {
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    char b;
    // 'y' needs a real byte. A peer that closes, or stays silent for the 2 s, gives 'n', and a
    // failed accept leaves '-'.
    got = ::read(c, &b, 1) == 1 ? 'y' : 'n';
  }
  if (::write(report_fd, &got, 1) != 1) ::_exit(5);
  ::_exit(0);
}

TEST(Steer, ForeignSocketOrPeerGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs another user to listen";
  for (const bool chown_to_me : {false, true}) {
    SCOPED_TRACE(chown_to_me ? "socket file ours, peer foreign" : "socket file foreign");
    Home h;
    fs::create_directories(h.sock.parent_path());
    // The listener runs as another user and must be able to reach this folder and create the
    // socket in it.
    fs::permissions(h.dir.path(), fs::perms::all);
    fs::permissions(h.sock.parent_path(), fs::perms::all);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t child = foreign_listener(h.sock, p[1], chown_to_me);
    char c = 0;
    // Blocks until the child listens; the socket file exists from here on.
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    // The file then says it is ours; only the peer check can tell.
    if (chown_to_me) {
      ASSERT_EQ(::chown(h.sock.c_str(), ::geteuid(), ::getegid()), 0);
    }
    EXPECT_EQ(run_steer(h.home, 1s), "unavailable");
    // Let the child's accept end when nothing connected.
    if (!chown_to_me) {
      // A client that stops at the file's owner never connects, so the child would wait in accept
      // for good. This connection closes without sending, which the child reports as 'n'. In the
      // other case the client's own connection has already ended the accept.
      const int poke = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", h.sock.c_str());
      ::connect(poke, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::close(poke);
    }
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    // The status alone does not prove silence; the listener's own report does.
    EXPECT_NE(c, 'y') << "a byte reached the foreign listener";
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(p[0]);
    ::close(p[1]);
  }
}

}  // namespace
