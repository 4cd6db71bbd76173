/*
 * Looks up query parameters and converts them to numbers. An absent or empty value becomes the
 * caller's fallback before any parsing, so the number parsers see only non-empty text, and a parse
 * failure becomes a refusal that names the key.
 */
#include "routes/query.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "http/request.hpp"

namespace quillmere_engine::routes::query {

namespace {

RouteError not_unsigned(std::string_view key) {
  return RouteError::bad_request(fmt::format("查询参数 {} 应为不小于 0 的整数", key));
}

RouteError not_signed(std::string_view key) {
  return RouteError::bad_request(fmt::format("查询参数 {} 应为整数", key));
}

// from_chars takes no leading "+", so one is removed first; "+7" gives 7, while "++7" and "+"
// fail. The end pointer must reach the end of the text, which refuses "12a", and a value beyond 64
// bits sets ec.
std::optional<uint64_t> parse_unsigned(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return value;
}

}  // namespace

// The pointer refers into the map, so it is valid only while the query lives unchanged.
const std::string* find(const Query& query, std::string_view key) {
  auto it = query.find(std::string(key));
  return it == query.end() ? nullptr : &it->second;
}

std::optional<std::string> text(const Query& query, std::string_view key) {
  const std::string* v = find(query, key);
  if (!v || v->empty()) return std::nullopt;
  return *v;
}

RouteResult<uint64_t> unsigned_number(const Query& query, std::string_view key, uint64_t fallback) {
  const std::string* v = find(query, key);
  if (!v || v->empty()) return fallback;
  auto value = parse_unsigned(*v);
  if (!value) return std::unexpected(not_unsigned(key));
  return *value;
}

RouteResult<int64_t> signed_number(const Query& query, std::string_view key, int64_t fallback) {
  const std::string* v = find(query, key);
  if (!v || v->empty()) return fallback;
  auto value = http::parse_signed(*v);
  if (!value) return std::unexpected(not_signed(key));
  return *value;
}

RouteResult<int64_t> window_days(const Query& query) {
  // "window" decides whenever it is there, even when "window_days" is too.
  const std::string_view key = find(query, "window") ? "window" : "window_days";
  auto days = unsigned_number(query, key, DEFAULT_WINDOW_DAYS);
  if (!days) return std::unexpected(days.error());
  // Clamping happens while the value is still unsigned, so the cast cannot overflow; 5000 becomes
  // 3650.
  return static_cast<int64_t>(std::min<uint64_t>(*days, MAX_WINDOW_DAYS));
}

}  // namespace quillmere_engine::routes::query
