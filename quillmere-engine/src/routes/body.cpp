#include "routes/body.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core_model/json.hpp"
#include "core_model/try.hpp"

namespace quillmere_engine::routes::body {

using core_model::fields::Presence;

namespace {

bool is_minus_zero(const Json& v);

std::optional<uint64_t> unsigned_value(const Json& v, uint64_t max) {
  if (is_minus_zero(v)) return std::nullopt;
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
std::expected<void, std::string> read_value(const core_model::fields::ErasedField<BodyReadFn>& f, const Json& v,
                                            void* out) {
  const auto invalid = [&] { return std::unexpected("invalid value for `" + std::string(f.key) + "`"); };
  if (v.is_null()) {
    if (f.presence == Presence::Optional || f.presence == Presence::DefaultNone) return {};
    if (f.presence == Presence::Required) return invalid();
  }
  if (depth(v) + 1 > MAX_DEPTH)
    return std::unexpected(fmt::format("recursion limit exceeded: nesting deeper than {} levels", MAX_DEPTH));
  if (!f.read(v, out)) return invalid();
  return {};
}

std::string unknown_field(std::string_view key, const BodyTable& table) {
  std::string out = "unknown field `" + std::string(key) + "`, expected one of ";
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (i) out += ", ";
    out.append("`").append(table.fields[i].key).append("`");
  }
  return out;
}

struct TooDeep {};

// The body as a document. A key given twice inside any object keeps its last
// value; those of the outermost object are listed in `repeated`, for the
// record to judge. A document the reader refuses carries the strict reader's
// message (the two agree on everything but repeated keys).
std::expected<Json, std::string> parse_body(std::string_view text, std::vector<std::string>& repeated) {
  std::set<std::string> top_keys;
  const Json::parser_callback_t check = [&](int level, Json::parse_event_t event, Json& parsed) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (level > core_model::json::kMaxDepth || (opens && level >= core_model::json::kMaxDepth)) throw TooDeep{};
    if (event == Json::parse_event_t::key && level == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!top_keys.insert(key).second) repeated.push_back(key);
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (...) {
    // The message comes from the strict reader below.
  }
  auto strict = core_model::json::parse_strict(text);
  return std::unexpected(strict ? std::string("invalid JSON") : std::move(strict.error().message));
}

// A zero written with a minus sign is a floating-point number, not an
// integer; the parser keeps it as a signed zero, where "0" is unsigned.
bool is_minus_zero(const Json& v) { return v.type() == Json::value_t::number_integer && v.get<int64_t>() == 0; }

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
  if (!v.is_number_integer() || is_minus_zero(v)) return false;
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

std::expected<void, std::string> read_into(std::string_view text, const BodyTable& table, void* out) {
  std::vector<std::string> repeated;
  auto doc = parse_body(text, repeated);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const auto& fields = table.fields;
  if (doc->is_object()) {
    // Only a known key may not come twice; an unknown one is skipped each time.
    for (const auto& key : repeated) {
      const bool known = std::any_of(fields.begin(), fields.end(), [&](const auto& x) { return x.key == key; });
      if (known || table.closed) return std::unexpected(known ? "duplicate field `" + key + "`" : unknown_field(key, table));
    }
    std::vector<bool> seen(fields.size(), false);
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      auto f = std::find_if(fields.begin(), fields.end(), [&](const auto& x) { return x.key == it.key(); });
      if (f == fields.end()) {
        if (table.closed) return std::unexpected(unknown_field(it.key(), table));
        continue;
      }
      QM_TRY(read_value(*f, it.value(), out));
      seen[static_cast<std::size_t>(f - fields.begin())] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].presence == Presence::Required)
        return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
    return {};
  }
  if (doc->is_array()) {
    if (doc->size() > fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected at most {} elements", doc->size(), fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= doc->size()) {
        const Presence p = fields[i].presence;
        if (p == Presence::Required || p == Presence::Optional)
          return std::unexpected(fmt::format("invalid length {}, expected at least {} elements", doc->size(), i + 1));
        continue;
      }
      QM_TRY(read_value(fields[i], (*doc)[i], out));
    }
    return {};
  }
  return std::unexpected(std::string("invalid type: expected an object or an array"));
}

}  // namespace quillmere_engine::routes::body
