/*
 * Turns one line of JSON text into a Json value. simdjson parses into a document owned by the
 * reader's parser_, and build then copies that document node by node. The copy shares no memory
 * with the parser, so a result stays valid after the next parse call reuses it.
 */
#include "live/json_line.hpp"

namespace core_ingest::live {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Recurses once per nesting level. Assigning through obj[key] lets a later duplicate key overwrite
// the earlier one.
Json build(const element& e) {
  switch (e.type()) {
    case element_type::OBJECT: {
      Json obj = Json::object();
      simdjson::dom::object o;
      if (e.get_object().get(o) != simdjson::SUCCESS) return obj;
      for (auto field : o) obj[std::string(field.key)] = build(field.value);
      return obj;
    }
    case element_type::ARRAY: {
      Json arr = Json::array();
      simdjson::dom::array a;
      if (e.get_array().get(a) != simdjson::SUCCESS) return arr;
      for (element item : a) arr.push_back(build(item));
      return arr;
    }
    case element_type::STRING: {
      std::string_view s;
      return e.get_string().get(s) == simdjson::SUCCESS ? Json(std::string(s)) : Json(nullptr);
    }
    case element_type::INT64: {
      int64_t v = 0;
      return e.get_int64().get(v) == simdjson::SUCCESS ? Json(v) : Json(nullptr);
    }
    // simdjson reports this type only for integers above the int64_t maximum; smaller ones arrive
    // as INT64.
    case element_type::UINT64: {
      uint64_t v = 0;
      return e.get_uint64().get(v) == simdjson::SUCCESS ? Json(v) : Json(nullptr);
    }
    case element_type::DOUBLE: {
      double v = 0;
      return e.get_double().get(v) == simdjson::SUCCESS ? Json(v) : Json(nullptr);
    }
    case element_type::BOOL: {
      bool v = false;
      return e.get_bool().get(v) == simdjson::SUCCESS ? Json(v) : Json(nullptr);
    }
    case element_type::NULL_VALUE: return Json(nullptr);
  }
  return Json(nullptr);
}

}  // namespace

Json JsonLineReader::parse(std::string_view text) {
  element root;
  // The true lets simdjson copy the text into a padded buffer, since a string_view promises no
  // readable bytes past its end.
  if (parser_.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS) return build(root);
  // What simdjson refuses is rare (numbers beyond its range and the like):
  // the value type's own parser has the last word.
  return Json::parse(text, nullptr, false);
}

}  // namespace core_ingest::live
