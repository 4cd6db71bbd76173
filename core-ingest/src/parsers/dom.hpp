// Small readers over simdjson DOM values used by the line parsers. A missing
// key, a value of another type or a non-object parent all read as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace core_ingest::parsers::dom {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Member `key` of `v` when `v` is an object that has it.
inline std::optional<element> get(const element& v, std::string_view key) {
  if (v.type() != element_type::OBJECT) return std::nullopt;
  element out;
  if (v.get_object().at_key(key).get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}

inline std::optional<element> get(const std::optional<element>& v, std::string_view key) {
  if (!v) return std::nullopt;
  return get(*v, key);
}

inline std::optional<std::string_view> as_str(const std::optional<element>& v) {
  if (!v || v->type() != element_type::STRING) return std::nullopt;
  return std::string_view(v->get_string().value_unsafe());
}

inline std::optional<std::string_view> str(const element& v, std::string_view key) {
  return as_str(get(v, key));
}

inline bool is_true(const element& v, std::string_view key) {
  auto e = get(v, key);
  return e && e->type() == element_type::BOOL && e->get_bool().value_unsafe();
}

inline bool is_object(const std::optional<element>& v) {
  return v && v->type() == element_type::OBJECT;
}

inline bool is_array(const std::optional<element>& v) {
  return v && v->type() == element_type::ARRAY;
}

// An integer value (floats count as absent); unsigned values beyond the
// signed range saturate.
inline std::optional<int64_t> as_int(const std::optional<element>& v) {
  if (!v) return std::nullopt;
  if (v->type() == element_type::INT64) return v->get_int64().value_unsafe();
  if (v->type() == element_type::UINT64) {
    const uint64_t u = v->get_uint64().value_unsafe();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// The integer of `key`, negative values and absence giving 0.
inline int64_t nonneg_int(const element& v, std::string_view key) {
  auto n = as_int(get(v, key));
  return n && *n > 0 ? *n : 0;
}

// Epoch milliseconds of a time value (see `parse_timestamp_ms`).
int64_t timestamp_ms(const std::optional<element>& v);

// The flat text of a message content (see `content_to_text`).
std::string content_text(const std::optional<element>& v);

// The array of `v` (by value: range loops must not bind to a temporary result).
inline simdjson::dom::array arr(const element& v) {
  simdjson::dom::array a;
  if (v.get_array().get(a) != simdjson::SUCCESS) return {};
  return a;
}

// Compact JSON text of a value.
inline std::string compact(const element& v) { return simdjson::minify(v); }

}  // namespace core_ingest::parsers::dom
