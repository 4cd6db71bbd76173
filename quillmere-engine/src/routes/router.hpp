// The request router: maps a method and an exact path to its handler.
//
// Dispatch compares literals only: the method byte for byte, then the path
// (never decoded, never normalised; the query takes no part). GET paths that
// no route knows go to the asset router; any other method, and POST paths
// without a route, answer 404 "未找到该路由". The tables of router.cpp hold
// the whole API; a route whose subsystem is not built yet answers 501 with
// its path. `dispatch` never fails: every outcome is a response.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere_engine::routes {

inline constexpr std::string_view LOOPBACK_ONLY = "仅允许本机环回访问。";
inline constexpr std::string_view NOT_FOUND = "未找到该路由";
inline constexpr std::string_view READ_KEY_REFUSED = "请在主窗口查看会话";
// The current field-guide review policy; also archived against at start-up.
inline constexpr std::string_view REVIEW_POLICY = "fg-v5-decision";
// The engine's fixed service identifier (engine, API version 2).
inline constexpr std::string_view SERVICE_ID = "quillmere-engine/api-v2";

// Guards the request again, then answers it.
boost::asio::awaitable<http::Response> dispatch(http::Request request, std::shared_ptr<AppState> state,
                                                uint16_t port);

// The two review-case routes that carry an id inside the path.
enum class CaseRoute { reveal, decision };
struct CaseMatch {
  CaseRoute route;
  std::string id;  // percent-decoded; may be empty or contain "/"
};
// Matches a POST path against the case routes (reveal first); none when it
// is neither.
std::optional<CaseMatch> match_case_route(std::string_view path);

}  // namespace quillmere_engine::routes
