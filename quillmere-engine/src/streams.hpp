// The four server-sent event paths. The connection task hands a GET of one
// of these exact paths (query ignored) to `serve`, which writes the
// event-stream head itself and owns the connection until the stream ends.
// Every stream answers 200; failures travel as events.
//
// Where a failure event is named "error_msg", the same data is also sent as
// "error", the name the page listens for on every stream.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "core_store/tasks/evidence.hpp"
#include "http/connection.hpp"

namespace quillmere_engine::streams {

enum class Stream { live, organize_tasks, discover_roles, task_review };

inline constexpr std::string_view MISSING_TASK_ID = "缺少 task id";
inline constexpr std::string_view LIVE_UNAVAILABLE = "实时监控尚未接入本引擎。";
inline constexpr std::chrono::seconds PING_PERIOD{15};
// How often an AI stream says it is still working.
inline constexpr std::chrono::seconds TICK_PERIOD{1};

// The stream a request opens: method exactly "GET" and one of the four paths.
std::optional<Stream> stream_for(const http::Request& request);

// The "human_delta" text of a review: each takeaway as "{n}. {text}" on
// its own line, then the trimmed prompt upgrade (after an empty line when
// takeaways came first); empty when there is neither.
std::string human_delta_text(const core_store::tasks::EvidenceTaskReview& review);

// Runs the stream to its end; the caller then closes the connection.
boost::asio::awaitable<void> serve(Stream stream, http::Socket& socket, http::Request request,
                                   std::shared_ptr<AppState> state);

// The live snapshot stream over any feed (exposed for its tests): the first
// snapshot, then every published snapshot text unchanged, a fresh snapshot
// after a lag, and ": ping" every `ping_period` while idle.
boost::asio::awaitable<void> live_stream(http::Socket& socket, LiveFeed& feed,
                                         std::chrono::steady_clock::duration ping_period);

}  // namespace quillmere_engine::streams
