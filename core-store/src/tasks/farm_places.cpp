/*
 * Converts the map of session placements to and from JSON text and loads it from the meta table.
 * Placements without a value are written as bare strings and those with one as single-key objects,
 * for example {"s1":"hide","s2":{"bed":"north"}}. farm_places_from_json passes each member through
 * place_from, and one bad entry fails the whole read.
 */
#include "core_store/tasks/farm_places.hpp"

#include <array>

#include "core_model/unicode.hpp"
#include "core_model/try.hpp"

namespace core_store::tasks {

namespace {

using Json = nlohmann::ordered_json;
using core_model::json::JsonError;

// Indexed by the numeric value of FarmPlace::Kind when writing, so the order here must match the
// enumerators.
constexpr std::array<std::string_view, 4> kVariants{"hide", "reset", "task", "bed"};

JsonError unknown_variant(std::string_view name) {
  return JsonError{"unknown variant `" + std::string(name) + "`, expected one of `hide`, `reset`, `task`, `bed`"};
}

// Accepts a slightly wider form than the writer produces: "hide" and {"hide":null} mean the same.
// The session id is used for error text only.
std::expected<FarmPlace, JsonError> place_from(const std::string& session, const nlohmann::json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "hide") return FarmPlace::hide();
    if (s == "reset") return FarmPlace::reset();
    if (s == "task" || s == "bed") return std::unexpected(JsonError{"invalid type for `" + session + "`: unit variant `" + s + "` needs a value"});
    return std::unexpected(unknown_variant(s));
  }
  if (v.is_object()) {
    // An empty object is refused here as well, so begin() below has a member to point at.
    if (v.size() != 1) return std::unexpected(JsonError{"invalid type for `" + session + "`: expected a single variant"});
    const auto it = v.begin();
    const std::string& name = it.key();
    const nlohmann::json& data = it.value();
    if (name == "hide" || name == "reset") {
      if (!data.is_null()) return std::unexpected(JsonError{"invalid type for `" + session + "`: expected unit variant"});
      return name == "hide" ? FarmPlace::hide() : FarmPlace::reset();
    }
    if (name == "task" || name == "bed") {
      if (!data.is_string()) return std::unexpected(JsonError{"invalid type for `" + session + "`: expected a string"});
      return name == "task" ? FarmPlace::task(data.get<std::string>()) : FarmPlace::bed(data.get<std::string>());
    }
    return std::unexpected(unknown_variant(name));
  }
  return std::unexpected(JsonError{"invalid type for `" + session + "`: expected enum FarmPlace"});
}

}  // namespace

Json farm_places_json(const FarmPlaces& places) {
  Json j = Json::object();
  for (const auto& [session, place] : places) {
    switch (place.kind) {
      case FarmPlace::Kind::hide:
      case FarmPlace::Kind::reset: j[session] = kVariants[static_cast<std::size_t>(place.kind)]; break;
      case FarmPlace::Kind::task:
      case FarmPlace::Kind::bed:
        // The nested braces form one key/value pair, which the JSON library builds as an object
        // such as {"task":"t1"}.
        j[session] = Json{{kVariants[static_cast<std::size_t>(place.kind)], place.value}};
        break;
    }
  }
  return j;
}

std::string farm_places_to_json(const FarmPlaces& places) {
  return core_model::json::dump_compact(farm_places_json(places));
}

std::expected<FarmPlaces, JsonError> farm_places_from_json(std::string_view text) {
  // Not the strict reader: a repeated session key is allowed here and the
  // later member wins, so members are taken in document order by hand.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    std::string msg = e.what();
    // Drops the library's leading tag, so "[json.exception.parse_error.101] parse error at ..."
    // starts at "parse error". The rest is repaired to valid UTF-8 because it can quote bytes of
    // the input.
    if (auto p = msg.find("] "); msg.starts_with("[json.exception.") && p != std::string::npos) msg.erase(0, p + 2);
    return std::unexpected(JsonError{core_model::unicode::to_valid_utf8(msg)});
  }
  if (!doc.is_object()) return std::unexpected(JsonError{"invalid type: expected a map"});
  FarmPlaces out;
  for (const auto& [session, v] : doc.items()) {
    QM_ASSIGN_OR_RETURN(auto place, place_from(session, v));
    out.insert_or_assign(session, std::move(place));
  }
  return out;
}

// No stored value means an empty map, but stored text that cannot be read is an error. That makes
// arrange_farm stop before its write instead of replacing the unreadable map with a nearly empty
// one.
StoreResult<FarmPlaces> load_farm_places(Store& store) {
  QM_ASSIGN_OR_RETURN(auto text, store.get_meta(kFarmPlacesKey));
  if (!text) return FarmPlaces{};
  QM_ASSIGN_OR_RETURN(auto places, farm_places_from_json(*text));
  return places;
}

}  // namespace core_store::tasks
