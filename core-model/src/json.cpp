// Strict reading on top of nlohmann's parser: its callback sees every key as
// it is read, which is where repeated keys are caught (the DOM would silently
// keep one of them).
#include "core_model/json.hpp"

#include <limits>
#include <set>
#include <type_traits>

#include "core_model/unicode.hpp"

namespace core_model::json {
namespace {

struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// rest is the readable part. It may quote the offending input bytes, so it
// is made valid UTF-8 before it can end up in a JSON reply.
std::string readable(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    if (auto end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return core_model::unicode::to_valid_utf8(s);
}

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Offset of the first non-white byte after the leading document of `text`.
// Only called once the parser has accepted that document, so a plain walk
// over brackets and strings finds its end.
std::size_t trailing_offset(std::string_view text) {
  std::size_t i = 0;
  const auto skip_white = [&] {
    while (i < text.size() && is_json_white_space(text[i])) ++i;
  };
  skip_white();
  if (i < text.size() && (text[i] == '{' || text[i] == '[')) {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++i;
        break;
      }
    }
  } else if (i < text.size() && text[i] == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') {
        ++i;
        break;
      }
    }
  } else {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("true") || rest.starts_with("null")) i += 4;
    else if (rest.starts_with("false")) i += 5;
    else
      while (i < text.size() && std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos)
        ++i;
  }
  skip_white();
  return i;
}

// True when the parse error is the one nlohmann reports for text after a
// complete value.
bool trailing_text_error(const nlohmann::json::parse_error& e) {
  return std::string_view(e.what()).find("; expected end of input") != std::string_view::npos;
}

std::string type_name_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: break;
  }
  return "nothing";
}

JsonError wrong_type(std::string_view key, std::string_view expected, const Json& got) {
  return JsonError{"invalid type for `" + std::string(key) + "`: expected " +
                   std::string(expected) + ", found " + type_name_of(got)};
}

template <class I>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<I, int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else return "u64";
}

template <class I>
std::expected<I, JsonError> read_integer(std::string_view key, const Json& v) {
  const auto out_of_range = [&](const std::string& shown) {
    return std::unexpected(JsonError{"invalid value for `" + std::string(key) + "`: " + shown +
                                     " is out of range for " + int_name<I>()});
  };
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return out_of_range(std::to_string(u));
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    const auto s = v.get<int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return out_of_range(std::to_string(s));
    } else {
      if (s < 0 || static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return out_of_range(std::to_string(s));
    }
    return static_cast<I>(s);
  }
  return std::unexpected(wrong_type(key, "an integer", v));
}

template <class T>
std::expected<T, JsonError> read_value(std::string_view key, const Json& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(wrong_type(key, "a string", v));
    return v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(wrong_type(key, "a boolean", v));
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return std::unexpected(wrong_type(key, "a number", v));
    return v.get<double>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) return std::unexpected(wrong_type(key, "an array of strings", v));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_string()) return std::unexpected(wrong_type(key, "an array of strings", v));
      out.push_back(item.get_ref<const std::string&>());
    }
    return out;
  } else {
    return read_integer<T>(key, v);
  }
}

const Json* find_member(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

JsonError not_an_object(const Json& obj) {
  return JsonError{"invalid type: expected an object, found " + type_name_of(obj)};
}

}  // namespace

// Deeper documents are refused: copying or dumping a value recurses once per
// level, and no document of ours comes near the default.
std::expected<Json, JsonError> parse_strict(std::string_view text, int max_depth) {
  // One set of seen keys per open object, innermost last.
  std::vector<std::set<std::string>> open_objects;
  const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // `depth` counts the arrays and objects around the event: one that
    // starts at `max_depth` would be one level too many.
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (depth > max_depth || (opens && depth >= max_depth)) throw TooDeep{};
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open_objects.back().insert(key).second) throw DuplicateKey{key};
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return std::unexpected(JsonError{"duplicate field `" + d.key + "`"});
  } catch (const TooDeep&) {
    return std::unexpected(JsonError{"recursion limit exceeded: nesting deeper than " +
                                     std::to_string(max_depth) + " levels"});
  } catch (const nlohmann::json::parse_error& e) {
    if (trailing_text_error(e)) {
      const std::size_t offset = trailing_offset(text);
      return std::unexpected(JsonError{"trailing characters at offset " + std::to_string(offset)});
    }
    return std::unexpected(JsonError{readable(e.what())});
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{readable(e.what())});
  } catch (...) {
    return std::unexpected(JsonError{"invalid JSON"});
  }
}

template <class T>
std::expected<T, JsonError> required(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::unexpected(not_an_object(obj));
  const Json* v = find_member(obj, key);
  if (v == nullptr) return std::unexpected(JsonError{"missing field `" + std::string(key) + "`"});
  return read_value<T>(key, *v);
}

template <class T>
std::expected<std::optional<T>, JsonError> optional(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::unexpected(not_an_object(obj));
  const Json* v = find_member(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto r = read_value<T>(key, *v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

std::string dump_compact(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    // Only allocation failure is left; an empty text beats an escaping exception.
    return std::string();
  }
}

#define QM_JSON_INSTANTIATE(T)                                                          \
  template std::expected<T, JsonError> required<T>(const Json&, std::string_view);     \
  template std::expected<std::optional<T>, JsonError> optional<T>(const Json&, std::string_view);

QM_JSON_INSTANTIATE(std::string)
QM_JSON_INSTANTIATE(bool)
QM_JSON_INSTANTIATE(int64_t)
QM_JSON_INSTANTIATE(int32_t)
QM_JSON_INSTANTIATE(uint32_t)
QM_JSON_INSTANTIATE(uint64_t)
QM_JSON_INSTANTIATE(double)
QM_JSON_INSTANTIATE(Json)
QM_JSON_INSTANTIATE(std::vector<std::string>)

#undef QM_JSON_INSTANTIATE

}  // namespace core_model::json
