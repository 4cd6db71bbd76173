#include "routes/body.hpp"

#include <algorithm>
#include <limits>

#include "core_model/json.hpp"

namespace quillmere_engine::routes::body {

namespace {

bool unsigned_at_most(const Json& v, uint64_t max) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= max;
  if (v.is_number_integer()) return v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= max;
  return false;
}

// Depth of nested containers, the value itself counting as the first level.
int depth(const Json& v) {
  if (!v.is_structured()) return 0;
  int inner = 0;
  for (const auto& e : v) inner = std::max(inner, depth(e));
  return inner + 1;
}

bool accepts(const Field& f, const Json& v) {
  switch (f.kind) {
    case Kind::String: return v.is_string();
    case Kind::Bool: return v.is_boolean();
    case Kind::U8: return unsigned_at_most(v, 255);
    case Kind::U32: return unsigned_at_most(v, std::numeric_limits<uint32_t>::max());
    case Kind::U64: return unsigned_at_most(v, std::numeric_limits<uint64_t>::max());
    case Kind::I64:
      return v.is_number_integer() && !(v.is_number_unsigned() &&
                                        v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()));
    case Kind::StringList:
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
    case Kind::Object: return v.is_object();
    case Kind::Any: return true;
    case Kind::Enum: break;
  }
  return false;
}

// An enumeration value normalised to its name: "name" or {"name": null}.
std::optional<Json> enum_name(const Field& f, const Json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::nullopt;
  }
  if (std::find(f.names.begin(), f.names.end(), name) == f.names.end()) return std::nullopt;
  return Json(name);
}

// The value of one present element; none-with-ok for a not-given null.
struct Read {
  bool ok = false;
  std::optional<Json> value;
};

Read read_value(const Field& f, const Json& v) {
  if (v.is_null()) {
    if (f.presence == Presence::Optional || f.presence == Presence::DefaultNone) return {true, std::nullopt};
    if (f.presence == Presence::Default && f.kind == Kind::Any) return {true, v};
    return {};
  }
  if (f.kind == Kind::Enum) {
    auto name = enum_name(f, v);
    if (!name) return {};
    return {true, std::move(name)};
  }
  if (!accepts(f, v)) return {};
  return {true, v};
}

}  // namespace

std::optional<Values> read_record(std::string_view text, std::span<const Field> fields, bool closed) {
  // Only a reader's own nesting counts; 127 levels at most.
  constexpr int MAX_DEPTH = 127;
  auto doc = core_model::json::parse_strict(text);
  if (!doc) return std::nullopt;
  Values out(fields.size());
  if (doc->is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return x.key == it.key(); });
      if (f == fields.end()) {
        if (closed) return std::nullopt;
        continue;
      }
      const auto i = static_cast<std::size_t>(f - fields.begin());
      Read r = read_value(*f, it.value());
      if (!r.ok) return std::nullopt;
      if (r.value && depth(*r.value) + 1 > MAX_DEPTH) return std::nullopt;
      seen[i] = true;
      out[i] = std::move(r.value);
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].presence == Presence::Required) return std::nullopt;
    return out;
  }
  if (doc->is_array()) {
    if (doc->size() > fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= doc->size()) {
        const Presence p = fields[i].presence;
        if (p == Presence::Required || p == Presence::Optional) return std::nullopt;
        continue;
      }
      Read r = read_value(fields[i], (*doc)[i]);
      if (!r.ok) return std::nullopt;
      if (r.value && depth(*r.value) + 1 > MAX_DEPTH) return std::nullopt;
      out[i] = std::move(r.value);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace quillmere_engine::routes::body
