#include "routes/body.hpp"

#include <algorithm>
#include <limits>

#include "core_model/json.hpp"

namespace quillmere_engine::routes::body {

using core_model::fields::Presence;

namespace {

std::optional<uint64_t> unsigned_value(const Json& v, uint64_t max) {
  uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    n = static_cast<uint64_t>(v.get<int64_t>());
  } else {
    return std::nullopt;
  }
  if (n > max) return std::nullopt;
  return n;
}

// Depth of nested containers, the value itself counting as the first level.
int depth(const Json& v) {
  if (!v.is_structured()) return 0;
  int inner = 0;
  for (const auto& e : v) inner = std::max(inner, depth(e));
  return inner + 1;
}

// Only a reader's own nesting counts; 127 levels at most.
constexpr int MAX_DEPTH = 127;

// One present value into its member; a null the presence allows leaves the
// member as it is.
bool read_value(const core_model::fields::ErasedField<BodyReadFn>& f, const Json& v, void* out) {
  if (v.is_null()) {
    if (f.presence == Presence::Optional || f.presence == Presence::DefaultNone) return true;
    if (f.presence == Presence::Required) return false;
  }
  if (depth(v) + 1 > MAX_DEPTH) return false;
  return f.read(v, out);
}

}  // namespace

bool BodyRead::read(const Json& v, std::string& m) {
  if (!v.is_string()) return false;
  m = v.get<std::string>();
  return true;
}

bool BodyRead::read(const Json& v, bool& m) {
  if (!v.is_boolean()) return false;
  m = v.get<bool>();
  return true;
}

bool BodyRead::read(const Json& v, uint8_t& m) {
  const auto n = unsigned_value(v, 255);
  if (n) m = static_cast<uint8_t>(*n);
  return n.has_value();
}

bool BodyRead::read(const Json& v, uint32_t& m) {
  const auto n = unsigned_value(v, std::numeric_limits<uint32_t>::max());
  if (n) m = static_cast<uint32_t>(*n);
  return n.has_value();
}

bool BodyRead::read(const Json& v, uint64_t& m) {
  const auto n = unsigned_value(v, std::numeric_limits<uint64_t>::max());
  if (n) m = *n;
  return n.has_value();
}

bool BodyRead::read(const Json& v, int64_t& m) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
  m = v.get<int64_t>();
  return true;
}

bool BodyRead::read(const Json& v, std::vector<std::string>& m) {
  if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); })) return false;
  m = v.get<std::vector<std::string>>();
  return true;
}

bool BodyRead::read(const Json& v, Object& m) {
  if (!v.is_object()) return false;
  m = Object(v.get_ref<const Object&>());  // (its copy assignment is deleted)
  return true;
}

bool BodyRead::read(const Json& v, Json& m) {
  m = v;
  return true;
}

std::optional<std::size_t> BodyRead::variant_index(const Json& v, std::span<const std::string_view> names) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::nullopt;
  }
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

bool read_into(std::string_view text, const BodyTable& table, void* out) {
  auto doc = core_model::json::parse_strict(text);
  if (!doc) return false;
  const auto& fields = table.fields;
  if (doc->is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      auto f = std::find_if(fields.begin(), fields.end(), [&](const auto& x) { return x.key == it.key(); });
      if (f == fields.end()) {
        if (table.closed) return false;
        continue;
      }
      if (!read_value(*f, it.value(), out)) return false;
      seen[static_cast<std::size_t>(f - fields.begin())] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].presence == Presence::Required) return false;
    return true;
  }
  if (doc->is_array()) {
    if (doc->size() > fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= doc->size()) {
        const Presence p = fields[i].presence;
        if (p == Presence::Required || p == Presence::Optional) return false;
        continue;
      }
      if (!read_value(fields[i], (*doc)[i], out)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace quillmere_engine::routes::body
