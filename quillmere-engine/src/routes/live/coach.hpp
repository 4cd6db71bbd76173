// The rules of the live coaching draft (POST /api/live/coach): how its
// topic, directory and status are chosen from the request, the live row and
// the stored session. The route's row stands in the router's table; its body
// lands here. Pure; any thread.
//
// "Blank" below means empty after trimming Unicode white space at both ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core_model/types.hpp"

namespace quillmere_engine::routes::live {

enum class LiveStatus { needs_input, working, done, idle };

// The members of a live monitor row that the coaching draft reads.
struct LiveRowView {
  std::optional<std::string> detail;
  std::string project_name;
  std::optional<std::string> directory;
  LiveStatus status = LiveStatus::idle;
};

// The request's title, trimmed, when it is not blank.
std::optional<std::string> owned_trimmed_title(const std::optional<std::string>& session_title);
// The value so far; else the live row's detail when not blank, else its
// project name when not blank (both as stored, untrimmed).
std::optional<std::string> live_session_topic(std::optional<std::string> so_far, const LiveRowView* row);
// The value so far; else the stored session's clean goal, trimmed, when not blank.
std::optional<std::string> stored_session_topic(std::optional<std::string> so_far,
                                                const core_model::types::SessionRecord* session);
// The value so far; else "当前任务".
std::string default_whip_topic(std::optional<std::string> so_far);
// The value so far (the live row's directory); else the stored session's directory.
std::optional<std::string> stored_session_text(std::optional<std::string> so_far,
                                               const core_model::types::SessionRecord* session);
// The status name of the live row, or none without one.
std::optional<std::string_view> live_status_text(const LiveRowView* row);

}  // namespace quillmere_engine::routes::live
