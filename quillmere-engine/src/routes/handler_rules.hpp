// Small fixed rules that several route handlers share: how a coaching
// draft's topic, directory and status are chosen, how a stored millisecond
// number is read back, how a missing flag is refused and how a list
// parameter is split. Pure; any thread.
//
// "Blank" below means empty after trimming Unicode white space at both ends.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_model/types.hpp"
#include "http/response.hpp"

namespace quillmere_engine::routes {

namespace live {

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

}  // namespace live

namespace review {
// A stored millisecond number: trimmed, signed decimal with an optional sign;
// none when absent or unreadable.
std::optional<int64_t> parse_ms_meta(const std::optional<std::string>& text);
}  // namespace review

namespace memory {
inline constexpr std::string_view ENABLED_FLAG_MISSING = "请指定是否启用自动整理。";
// The flag when present; else the 400 answer.
std::expected<bool, http::Response> require_enabled_flag(std::optional<bool> enabled);
// The pieces of `text` between commas, trimmed, blank pieces dropped.
std::vector<std::string> split_list_param(std::string_view text);
}  // namespace memory

}  // namespace quillmere_engine::routes
