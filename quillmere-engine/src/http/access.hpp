// The per-launch access token that every API request and event stream must
// carry, on top of the loopback guard: any local account and any local
// process can reach 127.0.0.1, but only the user's own session can read
// `live.token` (mode 0600) or see the printed link, whose "#token=" fragment
// never reaches a server: the page keeps it per origin.
//
// A request proves itself with the header "x-quillmere-token" alone; no
// cookie is read, since browsers send a host's cookies to every port. Static
// UI files need no token. Pure apart from `generate_token`; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere_engine::http {

inline constexpr std::string_view TOKEN_HEADER = "x-quillmere-token";
inline constexpr std::string_view TOKEN_ERROR = "缺少或无效的本机访问令牌。";

// 32 random bytes from the operating system as 64 lower-case hex
// characters; a system error when there is no randomness to give.
EngineResult<std::string> generate_token();

// The desktop app hands the engine its token in this variable, so the app
// never has to read it back from a file or a log.
inline constexpr const char* HANDED_TOKEN_ENV = "QUILLMERE_ACCESS_TOKEN";

// Reads and removes HANDED_TOKEN_ENV (call before any thread exists); gives
// its value only when it is 64 lower-case hex characters, else none.
std::optional<std::string> take_handed_token_from_env();

// Byte equality whose running time does not depend on where the texts
// differ (lengths are not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

// True when the request must carry the token: everything under "/api/".
bool needs_token(const Request& request);

// True when the "x-quillmere-token" header equals `token`.
bool has_valid_token(const Request& request, std::string_view token);

// The 403 answer of a request without a valid token.
Response token_refusal();

}  // namespace quillmere_engine::http
