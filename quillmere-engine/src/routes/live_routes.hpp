// The live routes: the session snapshot, the read acknowledgement and the
// hook intake of the command-line tool's live hook. Each answers 200 with a
// live snapshot or 400 with its fixed message; nothing else. Bodies come
// capped by the request reader and are parsed strictly. Any thread.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "live/state.hpp"

namespace quillmere_engine::routes::live_routes {

inline constexpr std::string_view ACK_UNREADABLE = "无法识别已读请求";
inline constexpr std::string_view ACK_INVALID = "请选择一个会话或全部标为已读";
inline constexpr std::string_view EVENT_UNREADABLE = "请求 JSON 格式无效";
inline constexpr std::string_view EVENT_REFUSED = "未知的会话或事件";
inline constexpr std::size_t MAX_SESSION_ID_BYTES = 256;

// The read acknowledgement body.
struct Selection {
  std::optional<std::string> session_id;
  bool all = false;
};

// Strict readers of the two bodies; none when the body is not the record
// (for the hook body also an unknown provider).
std::optional<Selection> read_selection(std::string_view body);
std::optional<live::LiveHookEventInput> read_hook_event(std::string_view body);
// "claude", "claude-code", "claude_code" or "workbuddy", exactly.
std::optional<live::HookProvider> parse_hook_provider(std::string_view text);

// Whether a selection names one session or all of them.
bool selection_valid(const Selection& s);
// The event, provider and session id checks of the hook intake, for a
// request on `path`.
bool hook_event_acceptable(const live::LiveHookEventInput& input, std::string_view path);

boost::asio::awaitable<http::Response> sessions(std::shared_ptr<AppState>& state, http::Request& request);
boost::asio::awaitable<http::Response> ack(std::shared_ptr<AppState>& state, http::Request& request);
boost::asio::awaitable<http::Response> event(std::shared_ptr<AppState>& state, http::Request& request);

}  // namespace quillmere_engine::routes::live_routes
