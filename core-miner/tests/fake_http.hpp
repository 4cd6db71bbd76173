// A fake HTTP provider on 127.0.0.1 (random port): answers every request with
// the configured status and body, optionally pausing before the body, and
// keeps what it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm_test {

// Serves one connection at a time on its own thread and closes it after one answer. A test sets
// the reply with respond(), points its client at base() and afterwards reads requests(); the mutex
// guards the reply and the recorded requests, which both threads touch.
class FakeHttp {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };

  FakeHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below reads back which one it was.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, so it never polls a closed descriptor. An
  // idle thread notices the flag within about 50 ms; one in the middle of a request finishes that
  // first.
  ~FakeHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Applies to requests whose reading completes after this call; handle() copies the reply at that
  // moment.
  void respond(int status, std::string body, std::chrono::milliseconds pause = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    pause_ = pause;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout brings the loop back to check stop_ even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    while (true) {
      pollfd p{c, POLLIN, 0};
      // A client that stays silent for two seconds, or hangs up early, gets no answer and is not
      // recorded.
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t got = ::read(c, buf, sizeof buf);
      if (got <= 0) return;
      data.append(buf, static_cast<std::size_t>(got));
      // The search covers all data so far, since the blank line may be split between two reads.
      // Once head_end is set this branch is skipped, so the length is parsed once.
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        const auto cl = data.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". Without that header want stays 0 and the request
        // ends at the blank line.
        if (cl != std::string::npos && cl < head_end) want = std::stoul(data.substr(cl + 16));
      }
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
    }
    int status;
    std::string body;
    std::chrono::milliseconds pause;
    {
      // The lock is released before anything is sent, so a test can call requests() or respond()
      // during a pause.
      std::lock_guard lock(mutex_);
      requests_.push_back({data.substr(0, head_end), data.substr(head_end + 4)});
      status = status_;
      body = body_;
      pause = pause_;
    }
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                             "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    // The headers are already out, so the client sees the status and then waits for the body. If
    // it gives up meanwhile, MSG_NOSIGNAL turns the failed send into an error return instead of a
    // SIGPIPE that would end the test process.
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    ::send(c, body.data(), body.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  std::chrono::milliseconds pause_{0};
  std::vector<Request> requests_;
};

}  // namespace qm_test
