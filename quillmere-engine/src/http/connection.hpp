// The per-connection task: read one request, guard it, serve it (an event
// stream or the router), close. Also the socket-side writers every answer and
// stream frame goes through.
//
// One request per connection and no keep-alive: every answer closes the
// connection. Each connection runs as its own task on its own strand.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere_engine::http {

using Socket = boost::asio::ip::tcp::socket;

// Reads one request: the head up to CR LF CR LF (none past HEAD_LIMIT or
// `limits.head`, on a read error, on end of stream or on a malformed request
// line), then the declared body (cut to its length; end of stream keeps what
// arrived; a read error or `limits.body` passing gives none). The socket's
// executor must be the strand the calling task runs on.
boost::asio::awaitable<std::optional<Request>> read_request(Socket& socket, ReadLimits limits = {});

// Writes the head, the body, then shuts down the sending side. Failures are
// dropped: a peer that went away just loses the answer.
boost::asio::awaitable<void> write_response(Socket& socket, Response response);

// Writes raw bytes completely; the error when the peer is gone.
boost::asio::awaitable<boost::system::error_code> write_all(Socket& socket, std::string_view bytes);

// Writes one event frame; the error when the peer is gone.
boost::asio::awaitable<boost::system::error_code> write_event(Socket& socket, std::string_view name,
                                                              const Json& data);

// Serves one accepted connection to its end. Never throws.
boost::asio::awaitable<void> handle_connection(Socket socket, std::shared_ptr<AppState> state, uint16_t port);

}  // namespace quillmere_engine::http
