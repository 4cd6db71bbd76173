// The live routes: the session snapshot, the read acknowledgement and the
// hook intake of the command-line tool's live hook. Each answers 200 with a
// live snapshot or 400 with its fixed message; nothing else. Bodies come
// capped by the request reader and are parsed strictly. Route bodies of the
// frame (routes/frame.hpp); they touch only the live table in memory, so
// they run on the connection's task. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "live/state.hpp"
#include "routes/frame.hpp"

namespace quillmere_engine::routes::live {

// The live monitor itself (the engine's `live` module).
namespace lv = quillmere_engine::live;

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
// (for the hook body also an unknown provider, by
// `core_ingest::live::parse_hook_provider`).
std::optional<Selection> read_selection(std::string_view body);
std::optional<lv::LiveHookEventInput> read_hook_event(std::string_view body);

// Whether a selection names one session or all of them.
bool selection_valid(const Selection& s);
// The event, provider and session id checks of the hook intake, for a
// request on `path`.
bool hook_event_acceptable(const lv::LiveHookEventInput& input, std::string_view path);

// The request records of the two writing routes: a readable, valid
// selection (400 "无法识别已读请求" / "请选择一个会话或全部标为已读"), and an
// acceptable hook event for the request's path (400 "请求 JSON 格式无效" /
// "未知的会话或事件").
RouteResult<Selection> read_ack(const http::Request& request);
RouteResult<lv::LiveHookEventInput> read_event(const http::Request& request);

// GET /api/live/sessions, POST /api/live/ack, POST /api/live/event and
// /api/live/event/workbuddy: the snapshot after the change.
RouteResult<Answer> sessions(Call& call);
RouteResult<Answer> ack(Call& call, const Selection& selection);
RouteResult<Answer> event(Call& call, const lv::LiveHookEventInput& input);

}  // namespace quillmere_engine::routes::live
