// Strict readers of the numbers and texts in a request's query, shared by
// the read routes of tasks, the farm and the home views.
//
// A number parameter that is absent or empty takes the route's default; any
// other value must be a whole decimal number of the parameter's kind (one
// optional leading "+", a leading "-" only where the kind is signed, digits
// only, within 64 bits), else the route answers 400 with a message naming
// the parameter. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "routes/error.hpp"

namespace quillmere_engine::routes::query {

using Query = std::map<std::string, std::string>;

// The window routes accept at most ten years.
inline constexpr int64_t MAX_WINDOW_DAYS = 3650;
inline constexpr int64_t DEFAULT_WINDOW_DAYS = 30;

// The parameter's value, or null when absent.
const std::string* find(const Query& query, std::string_view key);
// The parameter's text when present and not empty.
std::optional<std::string> text(const Query& query, std::string_view key);

// An unsigned parameter: `fallback` when absent or empty, else its value.
RouteResult<uint64_t> unsigned_number(const Query& query, std::string_view key, uint64_t fallback);
// A signed parameter: `fallback` when absent or empty, else its value.
RouteResult<int64_t> signed_number(const Query& query, std::string_view key, int64_t fallback);

// The window in days: "window" when present, else "window_days"; 30 when
// neither is given; a value above 3650 is clamped to it. A negative window
// or one that is not a number is refused.
RouteResult<int64_t> window_days(const Query& query);

}  // namespace quillmere_engine::routes::query
