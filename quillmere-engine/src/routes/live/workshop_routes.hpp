// The workshop routes: today's acceptances (GET /api/workshop), one live
// session's recent messages with the completion key of its finished turn
// (GET /api/live/messages), and one ranked work idea (POST
// /api/live/suggest). The two GET rows require the desktop's read key (the
// frame checks it); their store and file work runs on the blocking pool and
// takes no lock. Any thread.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <optional>
#include <string>
#include <string_view>

#include "routes/frame.hpp"

namespace quillmere_engine::routes::live {

inline constexpr std::string_view TODAY_UNREADABLE = "无法读取今日收成";
inline constexpr std::string_view MESSAGES_ID_INVALID = "缺少有效的会话编号";
inline constexpr std::string_view MESSAGES_UNREADABLE = "读取会话消息失败";
inline constexpr std::string_view ACCEPTANCE_UNREADABLE = "读取验收记录失败";
inline constexpr std::size_t MAX_MESSAGES_ID_BYTES = 512;
inline constexpr std::string_view SUGGEST_UNREADABLE = "请选择工作状态";
inline constexpr std::string_view SUGGEST_FAILED = "读取任务失败";
inline constexpr std::string_view REASON_NO_AI = "未选 AI，已用本地建议";
inline constexpr std::string_view REASON_AI_TIMED_OUT = "AI 超时，保留本地建议";
inline constexpr std::string_view REASON_AI_FAILED = "AI 暂不可用，保留本地建议";

// The query of GET /api/live/messages.
struct MessagesQuery {
  std::string id;                     // the live session key, as given
  std::optional<std::string> before;  // present (possibly empty): an older page
};

// `id` present, not only white space, at most 512 bytes (400 "缺少有效的会话编号").
RouteResult<MessagesQuery> read_messages_query(const http::Request& request);

// GET /api/workshop and GET /api/live/messages.
RouteResult<Answer> workshop_today(Call& call);
RouteResult<Answer> messages(Call& call, const MessagesQuery& query);

// POST /api/live/suggest with {mood, ai, index}: the local pick at `index`
// (modulo the picks) among ideas that leave the busy live sessions out,
// worded by the confirmed AI when `ai` asks for it (at most 30 s, no lock);
// every AI problem is a `reason` beside the local idea. 400 "请选择工作状态"
// for a body that does not read.
boost::asio::awaitable<http::Response> suggest(const Route& row, AppState& state, http::Request& request,
                                               http::Socket* client);

}  // namespace quillmere_engine::routes::live
