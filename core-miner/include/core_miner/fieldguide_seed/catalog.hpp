// The built-in world of the field guide: four biomes (kinds of work), twelve
// species (three per biome, one of each rarity), the time-of-day and weather
// ids, and the small catalogue operations other modules share: the default
// specimen texts, the species-mention test and the id normalisers.
//
// Ids are lower-case ASCII and compared byte for byte. Nothing here touches
// the database or the network; every function is pure and the tables are
// compiled in, so any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_miner/fieldguide_seed/answer.hpp"

namespace core_miner::fieldguide_seed {

struct BiomeMeta {
  std::string id;         // "meadow", "timber", "canopy" or "creek"
  std::string name;       // display name
  std::string task_kind;  // the kinds of work it stands for, as shown
};

struct SpeciesSeed {
  std::string key;  // stable, lower-case ASCII; stored with every encounter
  std::string no;   // "No.001" … "No.012"
  std::string biome;
  uint8_t rarity = 1;  // 1 commonest … 3 rarest
  std::vector<std::string> active_at;  // two time ids
  std::string zh_name;
  std::string canonical_name;   // Latin binomial
  std::string scientific_name;  // binomial, authority and year
  uint64_t gbif_key = 0;
  std::string gbif_url;
  std::string class_key;  // "Insecta" or "Aves"
  std::string class_zh;
  std::string order_zh;
  std::string family_zh;
  std::string measure_label;  // "体长" or "翼展"
  std::string measure_unit;   // "mm" or "cm"
  std::pair<double, double> measure_range;  // first strictly below second
  std::string seed_hint;  // its first clause, up to "，", is the short hint
  std::string plate_local;
  std::string plate_pos;
  double plate_zoom = 1.0;
  std::string plate_book;
  std::string plate_source_url;
};

inline constexpr std::string_view kTimeIds[] = {"dawn", "afternoon", "dusk", "night"};
inline constexpr std::string_view kWeatherIds[] = {"sunny", "mist", "rain"};

// The four biomes in catalogue order; built afresh on every call.
std::vector<BiomeMeta> biome_catalog();
// The biome whose id is exactly `key`; the meadow for any other key.
BiomeMeta biome_meta(std::string_view key);

// The twelve species in `no` order; built afresh on every call.
std::vector<SpeciesSeed> species_catalog();
// The species whose key is exactly `key`, or none.
std::optional<SpeciesSeed> get_species_seed(std::string_view key);

// The requested time id when, trimmed, it is one of the four; otherwise by
// the local hour: 5–10 dawn, 11–16 afternoon, 17–20 dusk, else night.
std::string normalize_time_id(std::optional<std::string_view> requested, uint32_t local_hour);
// The requested weather id when, trimmed, it is one of the three; otherwise
// `n` mod 3: sunny, mist, rain.
std::string normalize_weather_id(std::optional<std::string_view> requested, uint64_t n);

// The texts of a specimen when no AI wrote them: the species' natural
// history with the measured size, and the line of the collection record.
SpecimenFlavorOutput default_specimen_flavor(std::string_view task_title, std::string_view biome_name,
                                             const SpeciesSeed& species, double size);

// True when `text` names the species: its Chinese name as it is, or its Latin
// name with ASCII letters folded on both sides.
bool mentions_species(std::string_view text, const SpeciesSeed& species);

// 64-bit FNV-1a of the bytes of `text`: the seed of a roll and of a day's
// default weather.
uint64_t fnv1a64(std::string_view text);

// The shortest decimal that reads back as `value`, never with an exponent
// and without a fraction when the value is whole (64.0 is "64").
std::string shortest_decimal(double value);

// JSON forms, keys in field order (documents that hold them as values sort
// the keys themselves).
nlohmann::ordered_json to_json(const BiomeMeta& biome);
nlohmann::ordered_json to_json(const SpeciesSeed& species);

}  // namespace core_miner::fieldguide_seed
