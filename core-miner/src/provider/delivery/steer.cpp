#include "core_miner/provider/steer.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core_miner/provider/delivery.hpp"

namespace core_miner::provider::delivery {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using local = asio::local::stream_protocol;
using Json = nlohmann::json;  // sorted keys: members go out in byte order

namespace {

// The connection and the time-out's verdict, shared with the timer's handler
// (which may run after the call has returned).
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : ws(ex), timer(ex) {}
  websocket::stream<local::socket> ws;
  asio::steady_timer timer;
  bool timed_out = false;
};

// A socket file of this process's own user, read without following a link.
bool own_socket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

bool peer_is_own_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == ::geteuid();
}

Json initialize_request() {
  return {{"id", 1},
          {"method", "initialize"},
          {"params", {{"clientInfo", {{"name", "quillmere"}, {"title", "Quillmere"}, {"version", "0.3.9"}}}}}};
}

Json steer_request(const std::string& thread_id, const std::string& turn_id, const std::string& text) {
  return {{"id", 2},
          {"method", "turn/steer"},
          {"params",
           {{"expectedTurnId", turn_id}, {"input", Json::array({{{"text", text}, {"type", "text"}}})}, {"threadId", thread_id}}}};
}

// Sends one text frame; false on failure.
asio::awaitable<bool> send(Exchange& x, const std::string& text) {
  boost::system::error_code ec;
  x.ws.text(true);
  const std::size_t n = co_await x.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  (void)n;
  co_return !ec;
}

// One request and its answer: the final status, or none to go on (the
// initialisation was taken).
asio::awaitable<std::optional<std::string>> exchange(Exchange& x, const Json& request, const std::string& turn_id) {
  const bool is_steer = request["id"] == 2;
  const std::string failure = is_steer ? "unknown" : "unavailable";
  const bool sent = co_await send(x, request.dump());
  if (!sent) co_return failure;
  for (;;) {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    const std::size_t n = co_await x.ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    (void)n;
    if (ec) co_return failure;  // end of stream, read error, close frame, message too large
    if (x.ws.got_binary()) continue;
    const auto data = buf.cdata();
    const std::string_view body(static_cast<const char*>(data.data()), data.size());
    const Json msg = Json::parse(body, nullptr, false);
    if (msg.is_discarded()) co_return failure;
    const auto id = msg.is_object() && msg.contains("id") ? msg["id"] : Json();
    if (id != request["id"]) continue;  // another request's answer, a notification
    if (msg.contains("method")) continue;  // the server's own request under the same id
    if (msg.contains("error")) co_return "rejected";
    const Json result = msg.contains("result") ? msg["result"] : Json();
    if (is_steer) {
      const bool ours = result.is_object() && result.contains("turnId") && result["turnId"].is_string() &&
                        result["turnId"].get<std::string>() == turn_id;
      co_return ours ? "accepted" : "unknown";
    }
    if (!result.is_object()) co_return "unavailable";
    const bool told = co_await send(x, R"({"method":"initialized"})");
    if (!told) co_return "unavailable";
    co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<std::string> steer(std::string codex_home, std::string thread_id, std::string expected_turn_id,
                                   std::string text, std::chrono::milliseconds limit) {
  const std::string path = control_socket(codex_home);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    // Never cut: a shortened path could name another socket.
    std::string line = "Workshop: Codex control socket path too long (";
    line += std::to_string(path.size());
    line += " bytes)\n";
    std::fputs(line.c_str(), stderr);
    co_return "unavailable";
  }
  if (!own_socket(path)) co_return "unavailable";

  auto ex = co_await asio::this_coro::executor;
  auto x = std::make_shared<Exchange>(ex);
  x->timer.expires_after(limit);
  x->timer.async_wait([x](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the call is over
    x->timed_out = true;
    boost::system::error_code ignored;
    x->ws.next_layer().close(ignored);
  });
  struct CancelTimer {
    Exchange& x;
    ~CancelTimer() { x.timer.cancel(); }
  } cancel_timer{*x};

  std::string status = "unavailable";
  boost::system::error_code ec;
  co_await x->ws.next_layer().async_connect(local::endpoint(path), asio::redirect_error(asio::use_awaitable, ec));
  // The file must still be ours now that it is connected, and so its peer.
  if (!ec && own_socket(path) && peer_is_own_user(x->ws.next_layer().native_handle())) {
    x->ws.read_message_max(STEER_MAX_MESSAGE_BYTES);
    x->ws.auto_fragment(false);
    co_await x->ws.async_handshake("localhost", "/", asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      auto init = co_await exchange(*x, initialize_request(), expected_turn_id);
      if (init) {
        status = *init;
      } else {
        auto steered = co_await exchange(*x, steer_request(thread_id, expected_turn_id, text), expected_turn_id);
        status = steered.value_or("unknown");
      }
    }
  }
  if (x->timed_out) status = "unknown";
  boost::system::error_code ignored;
  x->ws.next_layer().close(ignored);  // no close frame
  co_return status;
}

}  // namespace core_miner::provider::delivery
