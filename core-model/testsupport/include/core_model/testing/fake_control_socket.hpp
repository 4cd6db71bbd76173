// A fake Codex app-server control socket for tests: a Unix-domain listener
// that takes one connection, accepts its WebSocket opening handshake and
// hands the connection to a test script, recording every text message the
// client sent. The script runs on the server's own thread; reads time out
// after two seconds so that a failing test still ends. Header-only; uses
// Boost.Beast, so include it only from the tests that need it.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace core_model::testing {

class FakeControlSocket {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // What a script sees of the one connection.
  class Session {
   public:
    explicit Session(FakeControlSocket& owner, Socket socket) : owner_(owner), ws_(std::move(socket)) {}
    // The next text message, none when the client closed or two seconds passed.
    std::optional<std::string> read() {
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      ws_.read(buf, ec);
      if (ec) return std::nullopt;
      std::string text = boost::beast::buffers_to_string(buf.data());
      std::lock_guard lock(owner_.mu_);
      owner_.received_.push_back(text);
      return text;
    }
    void send(const std::string& text) {
      boost::system::error_code ec;
      ws_.text(true);
      ws_.write(boost::asio::buffer(text), ec);
    }
    // Drops the connection without a close frame.
    void drop() {
      boost::system::error_code ec;
      ws_.next_layer().close(ec);
    }
    bool accept() {
      boost::system::error_code ec;
      ws_.read_message_max(64u << 20);
      ws_.accept(ec);
      return !ec;
    }

   private:
    FakeControlSocket& owner_;
    boost::beast::websocket::stream<Socket> ws_;
  };
  using Script = std::function<void(Session&)>;

  // Listens on `path` (its folder created) and serves one connection with `script`.
  FakeControlSocket(const std::filesystem::path& path, Script script) : acceptor_(io_) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    acceptor_.open();
    acceptor_.bind(boost::asio::local::stream_protocol::endpoint(path.string()));
    acceptor_.listen();
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~FakeControlSocket() {
    stop_ = true;
    thread_.join();
  }

  // Texts the client sent, in order.
  std::vector<std::string> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Whether a client connected at all.
  bool connected() const { return connected_; }

 private:
  void serve(const Script& script) {
    const int fd = acceptor_.native_handle();
    pollfd p{fd, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 20) == 0) {
    }
    if (stop_ && ::poll(&p, 1, 0) <= 0) return;
    boost::system::error_code ec;
    Socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    connected_ = true;
    const timeval two_seconds{2, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
    Session session(*this, std::move(socket));
    if (!session.accept()) return;
    script(session);
  }

  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  mutable std::mutex mu_;
  std::vector<std::string> received_;
};

}  // namespace core_model::testing
