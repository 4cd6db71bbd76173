// POST /api/live/coach: a whip cue for a running session, drafted by the
// confirmed AI through the job runner within the coach limit (no lock, no
// store connection meanwhile), or by the local templates whenever there is
// no usable answer in time; saved as an unconsumed cue under the work lock,
// which is waited for at most `COACH_LOCK_WAIT` (503 past it).
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "routes/frame.hpp"

namespace quillmere_engine::routes::live {

inline constexpr std::string_view COACH_SESSION_INVALID = "缺少有效的 session_id";
inline constexpr std::size_t MAX_COACH_SESSION_BYTES = 256;
inline constexpr auto COACH_LOCK_WAIT = std::chrono::seconds(30);

boost::asio::awaitable<http::Response> draft_whip_cue(const Route& row, AppState& state, http::Request& request,
                                                      http::Socket* client);

}  // namespace quillmere_engine::routes::live
