// The plain JSON form of a record with a field table (`core_model/fields.hpp`):
// every member under its key in table order, enumerations as their names,
// an absent optional as null, maps with their keys sorted. Records whose JSON
// form leaves members out or formats numbers its own way keep their own
// writers. Header-only; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_model/fields.hpp"

namespace core_model::fields {

template <Record R>
nlohmann::ordered_json record_to_json(const R& record);

namespace detail {

using OJson = nlohmann::ordered_json;

template <class T>
OJson member_json(const std::optional<T>& v);
template <class T>
OJson member_json(const std::vector<T>& v);

inline OJson member_json(const std::string& v) { return v; }
inline OJson member_json(bool v) { return v; }
inline OJson member_json(int64_t v) { return v; }
inline OJson member_json(uint64_t v) { return v; }
inline OJson member_json(const std::map<std::string, std::string>& v) {
  OJson out = OJson::object();
  for (const auto& [k, text] : v) out[k] = text;
  return out;
}
template <Enumeration E>
OJson member_json(E v) {
  return std::string(enum_name(v));
}
template <Record R>
OJson member_json(const R& v) {
  return record_to_json(v);
}
template <class T>
OJson member_json(const std::optional<T>& v) {
  return v ? member_json(*v) : OJson(nullptr);
}
template <class T>
OJson member_json(const std::vector<T>& v) {
  OJson out = OJson::array();
  for (const auto& e : v) out.push_back(member_json(e));
  return out;
}

}  // namespace detail

template <Record R>
nlohmann::ordered_json record_to_json(const R& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for_each_field<R>([&](const auto& f) { out[std::string(f.key)] = detail::member_json(record.*(f.member)); });
  return out;
}

}  // namespace core_model::fields
