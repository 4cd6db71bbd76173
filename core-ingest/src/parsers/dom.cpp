/*
 * Turns loosely typed JSON values into the two forms the line parsers need, epoch milliseconds and
 * flat text. Each reader checks the value's type before calling the matching getter, which is what
 * makes `value_unsafe` valid there. An absent value or a type with no rule gives 0 or an empty
 * string instead of an error.
 */
#include "parsers/dom.hpp"

#include "core_ingest/parsers/mod.hpp"
#include "parsers/epoch.hpp"

namespace core_ingest::parsers::dom {

int64_t timestamp_ms(const std::optional<element>& v) {
  if (!v) return 0;
  switch (v->type()) {
    case element_type::STRING:
      return parse_rfc3339_ms(v->get_string().value_unsafe());
    case element_type::INT64:
      return epoch::from_number(v->get_int64().value_unsafe());
    case element_type::UINT64: {
      const uint64_t u = v->get_uint64().value_unsafe();
      // Capped before the cast, which would otherwise make a huge value negative and have
      // `from_number` take it for seconds.
      return epoch::from_number(u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u));
    }
    case element_type::DOUBLE:
      return epoch::from_double(v->get_double().value_unsafe());
    default:
      return 0;
  }
}

std::string content_text(const std::optional<element>& v) {
  if (!v) return {};
  if (v->type() == element_type::STRING) return std::string(v->get_string().value_unsafe());
  if (v->type() == element_type::ARRAY) {
    std::string out;
    bool first = true;
    for (element el : arr(*v)) {
      std::optional<std::string_view> piece;
      if (el.type() == element_type::STRING) {
        piece = std::string_view(el.get_string().value_unsafe());
      } else if (el.type() == element_type::OBJECT) {
        piece = str(el, "text");
        if (!piece) piece = str(el, "content");
      }
      // An element without text adds no separator, but an empty string counts as a piece: ["a",
      // "", "b"] gives "a  b" with two spaces.
      if (!piece) continue;
      if (!first) out += ' ';
      out += *piece;
      first = false;
    }
    return out;
  }
  if (v->type() == element_type::OBJECT) {
    // `text` decides even when it is not a string: {"text": 5, "content": "x"} gives an empty
    // result.
    if (auto t = get(*v, "text")) return std::string(as_str(t).value_or(""));
    return std::string(str(*v, "content").value_or(""));
  }
  return {};
}

}  // namespace core_ingest::parsers::dom
