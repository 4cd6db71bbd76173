// Strict member reading shared by the stored-document readers: typed members
// of one JSON object, an error naming the first problem. Internal.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_model/json.hpp"

namespace core_store::docs {

using core_model::json::Json;
using core_model::json::JsonError;
// Every reader below returns either its value or the JsonError for the one member it looked at, so
// a caller that stops at the first failure reports the first problem.
template <class T>
using Read = std::expected<T, JsonError>;

inline JsonError fail(std::string msg) { return JsonError{std::move(msg)}; }

// Hands back a pointer to `v` itself and copies nothing, so the caller must keep the document
// alive while using it.
inline Read<const Json*> object_of(const Json& v, std::string_view what) {
  if (!v.is_object()) return std::unexpected(fail("invalid type: expected struct " + std::string(what)));
  return &v;
}

// The member `key` of `obj`, or null when absent.
inline const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline Read<std::string> string_of(const Json& v, std::string_view key) {
  if (!v.is_string()) return std::unexpected(fail("invalid type for `" + std::string(key) + "`: expected a string"));
  return v.get<std::string>();
}

// Accepts whole numbers only: a float such as 1.0 falls through to the type error at the end, as
// do strings and null.
inline Read<int64_t> i64_of(const Json& v, std::string_view key) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    // Compared as unsigned before the cast, since a larger value would turn negative:
    // 9223372036854775807 passes and 9223372036854775808 is refused.
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return std::unexpected(fail("invalid value for `" + std::string(key) + "`: out of range for i64"));
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  return std::unexpected(fail("invalid type for `" + std::string(key) + "`: expected i64"));
}

inline Read<bool> bool_of(const Json& v, std::string_view key) {
  if (!v.is_boolean()) return std::unexpected(fail("invalid type for `" + std::string(key) + "`: expected a boolean"));
  return v.get<bool>();
}

// Borrows `v` as object_of does; the elements are left unchecked for the caller.
inline Read<const Json*> array_of(const Json& v, std::string_view key) {
  if (!v.is_array()) return std::unexpected(fail("invalid type for `" + std::string(key) + "`: expected a sequence"));
  return &v;
}

inline JsonError missing(std::string_view key) { return fail("missing field `" + std::string(key) + "`"); }

// The required member `key` read by `read(value, key)`; missing fails.
template <class F>
auto required_member(const Json& obj, std::string_view key, F&& read) -> decltype(read(obj, key)) {
  const Json* m = member(obj, key);
  // Only an absent key counts as missing. A key present with a JSON null goes on to `read`, which
  // the typed readers above answer with a type error.
  if (!m) return std::unexpected(missing(key));
  return read(*m, key);
}

// An enumeration name looked up in its table of names (byte comparison).
template <class E, std::size_t N>
Read<E> enum_of(const Json& v, std::string_view key, const std::array<std::string_view, N>& names) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
      // The position in `names` becomes the enumerator's value, so the table must list the names
      // in the order of E, starting at 0 without gaps.
      if (names[i] == s) return static_cast<E>(i);
    }
    return std::unexpected(fail("unknown variant `" + s + "` for `" + std::string(key) + "`"));
  }
  return std::unexpected(fail("invalid type for `" + std::string(key) + "`: expected variant identifier"));
}

}  // namespace core_store::docs
