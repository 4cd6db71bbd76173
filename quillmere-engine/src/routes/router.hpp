// The request router: maps a method and an exact path to its row.
//
// Dispatch compares literals only: the method byte for byte, then the path
// (never decoded, never normalised; the query takes no part). GET paths that
// no route knows go to the asset router; any other method, and POST paths
// without a route, answer 404 "未找到该路由". The tables of router.cpp hold
// the whole API as rows of the frame (routes/frame.hpp); a row without a body
// answers 501 with its path. `dispatch` never fails: every outcome is a
// response.
#pragma once

#include <utility>  // before Asio (Boost 1.74)

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "routes/frame.hpp"
#include "routes/health.hpp"

namespace quillmere_engine::routes {

inline constexpr std::string_view LOOPBACK_ONLY = "仅允许本机环回访问。";
inline constexpr std::string_view NOT_FOUND = "未找到该路由";

// Guards the request again, then answers it; `client` is the connection it
// came on, when there is one.
boost::asio::awaitable<http::Response> dispatch(http::Request request, std::shared_ptr<AppState> state,
                                                uint16_t port, http::Socket* client = nullptr);

// The route tables: the literal GET and POST paths, and the two case routes
// (reveal, then decision; their paths are patterns, matched by
// `match_case_route`).
std::span<const Route> get_routes();
std::span<const Route> post_routes();
std::span<const Route> case_routes();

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
