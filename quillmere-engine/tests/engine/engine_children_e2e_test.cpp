// End-to-end: what the engine hands to the programs it starts. Its sockets
// are close-on-exec, and the login-shell probe says what went wrong.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_process.hpp"

namespace fs = std::filesystem;
using namespace engine_test;
using namespace std::chrono_literals;

namespace {

struct Descriptor {
  std::string target;  // where /proc/<pid>/fd/<n> points
  bool cloexec = false;
};

// The engine's own kind of descriptors (sockets and event, timer and poll
// handles); what it inherited from this test is left out.
std::map<int, Descriptor> engine_descriptors(pid_t pid) {
  std::map<int, Descriptor> out;
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir / "fd", ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec || fd < 3 || !(target.starts_with("socket:") || target.starts_with("anon_inode:"))) continue;
    std::ifstream info(dir / "fdinfo" / std::to_string(fd));
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    out[fd] = {target, key == "flags:" && (std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0};
  }
  return out;
}

TEST(EngineChildren, ListeningAndAcceptedSocketsAreCloseOnExec) {
  TempDir home;
  EngineProcess proc(home.path, {"--port", "0", "--db", (home.path / "data" / "engine.sqlite3").string()});
  ASSERT_TRUE(proc.first_line());
  // One connection held open with half a request head.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(proc.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string part = "GET /api/health HTTP/1.1\r\n";
  ASSERT_EQ(::send(client, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  std::map<int, Descriptor> fds;
  for (int i = 0; i < 250; ++i) {
    fds = engine_descriptors(proc.pid());
    std::size_t sockets = 0;
    for (const auto& [fd, d] : fds) sockets += d.target.starts_with("socket:") ? 1 : 0;
    if (sockets >= 2) break;  // the listener and the accepted connection
    std::this_thread::sleep_for(20ms);
  }
  std::size_t sockets = 0;
  for (const auto& [fd, d] : fds) {
    sockets += d.target.starts_with("socket:") ? 1 : 0;
    EXPECT_TRUE(d.cloexec) << "descriptor " << fd << " (" << d.target << ") is inherited by children";
  }
  EXPECT_GE(sockets, 2u);
  ::close(client);
}

TEST(EngineChildren, RedetectSaysWhenTheShellCannotStart) {
  TempDir home;
  // A shell of the supported list that is not installed here.
  std::string shell;
  for (const char* s : {"/opt/homebrew/bin/fish", "/opt/homebrew/bin/zsh", "/usr/local/bin/fish"})
    if (!fs::exists(s)) {
      shell = s;
      break;
    }
  if (shell.empty()) GTEST_SKIP() << "every candidate shell is installed";
  EngineProcess proc(home.path, {"--port", "0", "--db", (home.path / "data" / "engine.sqlite3").string()},
                     {{"SHELL", shell}});
  ASSERT_TRUE(proc.first_line());
  const std::string token = read_file(home.path / "data" / "live.token");
  const auto r = request(proc.port, "POST", "/api/providers/redetect", {{"x-quillmere-token", token}},
                         R"({"confirm_network":true})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["warning"], "无法启动终端，已检查常用安装位置。");
}

}  // namespace
