// The per-launch access token that every API request and event stream must
// carry, on top of the loopback guard: any local account and any local
// process can reach 127.0.0.1, but only the user's own session can read
// `live.token` (mode 0600) or hold the cookie set from the printed link.
//
// A request proves itself with the header "x-quillmere-token" or the cookie
// "qm_token". Static UI files need no token. Pure apart from
// `generate_token`; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere_engine::http {

inline constexpr std::string_view TOKEN_HEADER = "x-quillmere-token";
inline constexpr std::string_view TOKEN_COOKIE = "qm_token";
inline constexpr std::string_view TOKEN_ERROR = "缺少或无效的本机访问令牌。";

// 32 random bytes from the operating system as 64 lower-case hex
// characters; the error text when the system has no randomness to give.
std::expected<std::string, std::string> generate_token();

// Byte equality whose running time does not depend on where the texts
// differ (lengths are not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

// True when the request must carry the token: everything under "/api/".
bool needs_token(const Request& request);

// True when the header or one of the "qm_token" cookies equals `token`.
bool has_valid_token(const Request& request, std::string_view token);

// For GET "/" with a "token" parameter: the 303 to "/" that sets the cookie
// when it is right, else the 403 token error. None for every other request.
std::optional<Response> token_exchange(const Request& request, std::string_view token);

// The 403 answer of a request without a valid token.
Response token_refusal();

}  // namespace quillmere_engine::http
