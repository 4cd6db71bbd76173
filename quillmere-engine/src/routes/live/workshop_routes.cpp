#include "routes/live/workshop_routes.hpp"

#include <exception>

#include "core_model/unicode.hpp"
#include "workshop.hpp"

namespace quillmere_engine::routes::live {

namespace {
constexpr std::string_view LIVE_MISSING = "实时监控尚未接入本引擎。";
}  // namespace

RouteResult<MessagesQuery> read_messages_query(const http::Request& request) {
  auto id = request.query.find("id");
  if (id == request.query.end() || id->second.size() > MAX_MESSAGES_ID_BYTES ||
      core_model::unicode::trim(id->second).empty())
    return std::unexpected(RouteError::bad_request(MESSAGES_ID_INVALID));
  MessagesQuery q{id->second, std::nullopt};
  if (auto before = request.query.find("before"); before != request.query.end()) q.before = before->second;
  return q;
}

RouteResult<Answer> workshop_today(Call& call) {
  try {
    auto today = workshop::today_acceptance(call.state.db_path);
    if (!today) return std::unexpected(RouteError::internal(TODAY_UNREADABLE));
    return core_store::workshop::to_json(*today);
  } catch (const std::exception&) {
    return std::unexpected(RouteError::internal(TODAY_UNREADABLE));
  }
}

RouteResult<Answer> messages(Call& call, const MessagesQuery& query) {
  if (!call.state.live) return std::unexpected(RouteError::internal(LIVE_MISSING));
  try {
    auto reply = workshop::messages_reply(*call.state.live, query.id, query.before, call.state.db_path);
    if (!reply) return std::unexpected(RouteError::internal(ACCEPTANCE_UNREADABLE));
    return workshop::to_json(*reply);
  } catch (const std::exception&) {
    return std::unexpected(RouteError::internal(MESSAGES_UNREADABLE));
  }
}

}  // namespace quillmere_engine::routes::live
