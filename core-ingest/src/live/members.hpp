// Reading members of the JSON values the live rules get: a missing key, a
// value of another type and a value that is not an object all read as
// "absent", never as an error.
#pragma once

#include <string>
#include <string_view>

#include "core_ingest/live/observation.hpp"

namespace core_ingest::live::members {

// The member `key` of `obj`, or null when `obj` is not an object or has none.
inline const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The member `key` when it is a string, else null.
inline const std::string* string_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Whether the member `key` is the boolean true.
inline bool is_true(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Whether the member `key` is the string `want`.
inline bool string_is(const Json& obj, std::string_view key, std::string_view want) {
  const std::string* s = string_member(obj, key);
  return s && *s == want;
}

}  // namespace core_ingest::live::members
