// The one strict JSON reader of the system, used for stored documents, meta
// values and request bodies, and the typed member readers that go with it.
//
// Strict means: exactly one JSON document, only white space after it, no key
// repeated inside any object. Member readers fail on a missing required key
// or a value of the wrong type, and skip unknown keys. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core_model::json {

using Json = nlohmann::ordered_json;

// Why a document could not be read; `message` is the display text.
struct JsonError {
  std::string message;
};

// Arrays and objects nest at most this many levels in a document.
inline constexpr int kMaxDepth = 512;

// Parses one document strictly (see above), its arrays and objects nested
// at most `max_depth` levels (a deeper document fails). Never throws.
std::expected<Json, JsonError> parse_strict(std::string_view text, int max_depth = kMaxDepth);

// Typed member reading. Supported T: std::string, bool, int64_t, int32_t,
// uint32_t, uint64_t, double, Json, std::vector<std::string>.
// `required` fails when `obj` is not an object, the key is missing, or the
// value has another type (integers must be integral and in range; a double
// accepts any number). `optional` treats a missing key or null as absent.
template <class T>
std::expected<T, JsonError> required(const Json& obj, std::string_view key);
template <class T>
std::expected<std::optional<T>, JsonError> optional(const Json& obj, std::string_view key);

// The value of `v` as JSON, or null when it has none. `J` is the JSON type to
// build (ordered by default).
template <class J = Json, class T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// Sets `obj[key]` to the value of `v`; leaves the key out when `v` has none
// (the records' "omitted when absent").
template <class J, class T>
void put_if(J& obj, std::string_view key, const std::optional<T>& v) {
  if (v) obj[std::string(key)] = *v;
}

// Compact text of a value (no spaces), keys in their stored order; invalid
// UTF-8 in strings is replaced by U+FFFD instead of throwing.
std::string dump_compact(const Json& value);

}  // namespace core_model::json
