// The read-only session routes of the session drawer: one session with a
// page of its events, the raw record of one event, the session's activity
// strip and its trace.
//
// Route bodies of the frame (routes/frame.hpp): each reads its query first,
// then works on the store the frame opened; nothing is written. The
// `prefix` parameter is matched literally (the store binds it with its
// wildcards escaped). Blocking; the pool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "routes/frame.hpp"

namespace quillmere_engine::routes::sessions {

using Query = std::map<std::string, std::string>;

inline constexpr std::string_view MISSING_SESSION_ID = "缺少 session id";
inline constexpr std::string_view MISSING_EVENT_ID = "缺少 event id";
inline constexpr std::string_view EVENT_NOT_FOUND = "找不到该事件";
inline constexpr std::string_view SESSION_NOT_FOUND = "找不到这个会话";
inline constexpr uint64_t DEFAULT_PAGE = 250;

// The query of GET /api/session.
struct SessionPage {
  std::string id;
  std::optional<std::string> prefix;
  uint64_t limit = DEFAULT_PAGE;
  uint64_t offset = 0;
};
// The query of the one-session routes ("focus" only for the trace).
struct SessionRef {
  std::string id;
  std::optional<std::string> focus;
};

// The query readers; a missing id is 400 with its message.
RouteResult<SessionPage> read_session_page(const http::Request& request);
RouteResult<SessionRef> read_session_ref(const http::Request& request);
RouteResult<SessionRef> read_event_ref(const http::Request& request);

// GET /api/session: {events, session}; an unknown id gives null and [].
RouteResult<Answer> session(Call& call, const SessionPage& page);
// GET /api/event/raw: {event_id, raw}; a payload that cannot be read is 404.
RouteResult<Answer> raw_event(Call& call, const SessionRef& event);
// GET /api/session/strip: {strip, files}; at most 6 files.
RouteResult<Answer> session_strip(Call& call, const SessionRef& ref);
// GET /api/session/zivid: {files, session, zivid}; at most 8 files.
RouteResult<Reply> session_zivid(Call& call, const SessionRef& ref);

// An unsigned decimal with one optional leading "+"; none otherwise.
std::optional<uint64_t> parse_unsigned(std::string_view text);

}  // namespace quillmere_engine::routes::sessions
