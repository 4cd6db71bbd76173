/*
 * Chooses the texts of the draft as a chain of fallbacks. Each chooser takes the value found so
 * far and hands it back unchanged when it is set, so the nesting order of the calls is the order
 * of priority. A null row or session leaves the value unset for the next link, and the default
 * topic closes the chain with a fixed string.
 */
#include "routes/live/coach.hpp"

#include "core_model/unicode.hpp"

namespace quillmere_engine::routes::live {

namespace unicode = core_model::unicode;

namespace {
bool blank(std::string_view s) { return unicode::trim(s).empty(); }
}  // namespace

std::optional<std::string> owned_trimmed_title(const std::optional<std::string>& session_title) {
  if (!session_title) return std::nullopt;
  auto t = unicode::trim(*session_title);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> live_session_topic(std::optional<std::string> so_far, const LiveRowView* row) {
  if (so_far || !row) return so_far;
  // A detail of spaces alone falls through to the project name.
  if (row->detail && !blank(*row->detail)) return *row->detail;
  if (!blank(row->project_name)) return row->project_name;
  return std::nullopt;
}

std::optional<std::string> stored_session_topic(std::optional<std::string> so_far,
                                                const core_model::types::SessionRecord* session) {
  if (so_far || !session) return so_far;
  auto goal = unicode::trim(session->clean_goal);
  if (goal.empty()) return std::nullopt;
  return std::string(goal);
}

std::string default_whip_topic(std::optional<std::string> so_far) {
  return so_far ? std::move(*so_far) : std::string("当前任务");
}

std::optional<std::string> stored_session_text(std::optional<std::string> so_far,
                                               const core_model::types::SessionRecord* session) {
  if (so_far || !session) return so_far;
  return session->directory;
}

std::optional<std::string_view> live_status_text(const LiveRowView* row) {
  if (!row) return std::nullopt;
  static constexpr std::string_view NAMES[] = {"needs_input", "working", "done", "idle"};
  // The enum value is the index, so NAMES must keep the order of LiveStatus: working is 1 and
  // gives "working".
  return NAMES[static_cast<int>(row->status)];
}

}  // namespace quillmere_engine::routes::live
