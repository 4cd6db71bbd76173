// The Codex steer client: injects a message into the turn a running Codex
// app server is working on, over the server's control socket in the Codex
// home (WebSocket on a Unix stream, JSON-RPC "initialize", "initialized",
// "turn/steer"), only while that turn is still the expected one.
//
// One call is one connection; nothing is kept between calls and nothing is
// retried. It runs on the caller's Asio executor; every wait is bounded by
// `limit` (the connection is dropped when it passes).
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace core_miner::provider::delivery {

// The largest message or frame accepted from the server.
inline constexpr std::size_t STEER_MAX_MESSAGE_BYTES = 2097152;

// "accepted" (the steer landed in `expected_turn_id`), "rejected" (the
// server answered with an error), "unknown" (the steer may have been applied
// but no answer confirms it, or `limit` passed) or "unavailable" (no socket,
// a socket that is not this user's, or a server that did not take the
// initialisation). The socket file must be a socket owned by this process's
// user and its peer must run as this user too; nothing is sent otherwise.
boost::asio::awaitable<std::string> steer(std::string codex_home, std::string thread_id, std::string expected_turn_id,
                                          std::string text,
                                          std::chrono::milliseconds limit = std::chrono::seconds(6));

}  // namespace core_miner::provider::delivery
