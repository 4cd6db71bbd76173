// The read-only session routes of the session drawer: one session with a
// page of its events, the raw record of one event, the session's activity
// strip and its trace.
//
// Each handler opens its own store, reads, and drops it; nothing is written.
// The `prefix` parameter is matched literally (the store binds it with its
// wildcards escaped). Any thread.
#pragma once

#include <map>
#include <string>

#include "http/response.hpp"

namespace quillmere_engine::routes::sessions {

using Query = std::map<std::string, std::string>;

inline constexpr std::string_view MISSING_SESSION_ID = "缺少 session id";
inline constexpr std::string_view MISSING_EVENT_ID = "缺少 event id";
inline constexpr std::string_view EVENT_NOT_FOUND = "找不到该事件";
inline constexpr std::string_view SESSION_NOT_FOUND = "找不到这个会话";
inline constexpr uint64_t DEFAULT_PAGE = 250;

// GET /api/session: {events, session}; an unknown id gives null and [].
http::Response session(const std::string& db_path, const Query& query);
// GET /api/event/raw: {event_id, raw}; a payload that cannot be read is 404.
http::Response raw_event(const std::string& db_path, const Query& query);
// GET /api/session/strip: {strip, files}; at most 6 files.
http::Response session_strip(const std::string& db_path, const Query& query);
// GET /api/session/zivid: {files, session, zivid}; at most 8 files.
http::Response session_zivid(const std::string& db_path, const Query& query);

// An unsigned decimal with one optional leading "+"; none otherwise.
std::optional<uint64_t> parse_unsigned(std::string_view text);

}  // namespace quillmere_engine::routes::sessions
