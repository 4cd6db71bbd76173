/*
 * Settles single values from optional inputs. The topic and directory functions take the value
 * found so far and hand it back when there is one, so a caller chains them in order of preference
 * and the first source that yields something wins. No function keeps state between calls.
 */
#include "routes/handler_rules.hpp"

#include <charconv>
#include <limits>

#include "core_model/unicode.hpp"
#include "http/request.hpp"

namespace quillmere_engine::routes {

namespace uni = core_model::unicode;

namespace {
bool blank(std::string_view s) { return uni::trim(s).empty(); }
}  // namespace

namespace live {

std::optional<std::string> owned_trimmed_title(const std::optional<std::string>& session_title) {
  if (!session_title) return std::nullopt;
  auto t = uni::trim(*session_title);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> live_session_topic(std::optional<std::string> so_far, const LiveRowView* row) {
  // Only presence is tested, so an empty string passed in still counts as found and stops the
  // search.
  if (so_far || !row) return so_far;
  if (row->detail && !blank(*row->detail)) return *row->detail;
  if (!blank(row->project_name)) return row->project_name;
  return std::nullopt;
}

std::optional<std::string> stored_session_topic(std::optional<std::string> so_far,
                                                const core_model::types::SessionRecord* session) {
  if (so_far || !session) return so_far;
  auto goal = uni::trim(session->clean_goal);
  if (goal.empty()) return std::nullopt;
  return std::string(goal);
}

std::string default_whip_topic(std::optional<std::string> so_far) {
  return so_far ? std::move(*so_far) : std::string("当前任务");
}

std::optional<std::string> stored_session_text(std::optional<std::string> so_far,
                                               const core_model::types::SessionRecord* session) {
  // Unlike the topic above, the directory gets no blank test and is passed on as stored.
  if (so_far || !session) return so_far;
  return session->directory;
}

std::optional<std::string_view> live_status_text(const LiveRowView* row) {
  if (!row) return std::nullopt;
  // Indexed by the numeric value of LiveStatus, so the order must match the enum; an enumerator
  // added without a name here would read past the end.
  static constexpr std::string_view NAMES[] = {"needs_input", "working", "done", "idle"};
  return NAMES[static_cast<int>(row->status)];
}

}  // namespace live

namespace review {

std::optional<int64_t> parse_ms_meta(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return http::parse_signed(uni::trim(*text));
}

}  // namespace review

namespace memory {

std::expected<bool, http::Response> require_enabled_flag(std::optional<bool> enabled) {
  if (!enabled) return std::unexpected(http::json_error(400, ENABLED_FLAG_MISSING));
  return *enabled;
}

std::vector<std::string> split_list_param(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = text.find(',');
    // Without a comma the count is npos and substr takes the whole rest. " a, ,b" yields "a" and
    // "b".
    auto piece = uni::trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace memory

}  // namespace quillmere_engine::routes
