// The farm places document under the meta key "farm.places": for each
// session key the place the user chose on the farm view. Written whole by
// the farm arrangement, read every time the farm board is built.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core_model/json.hpp"
#include "core_store/db/store.hpp"

namespace core_store::tasks {

// Where a session is placed: off the farm, no choice, a task's field, or a
// field of the user's own (by title).
struct FarmPlace {
  enum class Kind { hide, reset, task, bed };
  Kind kind = Kind::reset;
  std::string value;  // the task id or field title of `task` / `bed`

  static FarmPlace hide() { return {Kind::hide, {}}; }
  static FarmPlace reset() { return {Kind::reset, {}}; }
  static FarmPlace task(std::string id) { return {Kind::task, std::move(id)}; }
  static FarmPlace bed(std::string title) { return {Kind::bed, std::move(title)}; }
  friend bool operator==(const FarmPlace&, const FarmPlace&) = default;
};

using FarmPlaces = std::unordered_map<std::string, FarmPlace>;

inline constexpr std::string_view kFarmPlacesKey = "farm.places";

// The map as a JSON object (members in the map's order).
nlohmann::ordered_json farm_places_json(const FarmPlaces& places);

// Compact JSON object: `hide`/`reset` as bare strings, `task`/`bed` as an
// object with that single member.
std::string farm_places_to_json(const FarmPlaces& places);

// The map of a stored document; a repeated session key keeps the later
// place. Fails on anything else than an object of valid places, and on text
// after it.
std::expected<FarmPlaces, core_model::json::JsonError> farm_places_from_json(std::string_view text);

// The stored places: an absent key reads as an empty map; a document that
// does not read fails with `Json`.
StoreResult<FarmPlaces> load_farm_places(Store& store);

}  // namespace core_store::tasks
