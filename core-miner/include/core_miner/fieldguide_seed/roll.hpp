// The species encounter roll: which animal of a candidate's biome the user
// meets for a review, how large it is, and whether it is a new species or a
// size record. Common species are favoured; severe sessions, bad weather and
// a species' active time raise the rare ones; uncollected species are
// strongly favoured, and a full pity counter allows only uncollected ones
// (or, once all three are held, only the rarest).
//
// Pure: all chance comes from the caller's 64-bit seed, so the same inputs
// always give the same encounter. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core_miner/fieldguide_seed/catalog.hpp"

namespace core_miner::fieldguide_seed {

// What the atlas holds of one species.
struct CollectedSpecies {
  uint32_t count = 0;
  double best_size = 0.0;
};

using CollectedMap = std::unordered_map<std::string, CollectedSpecies>;

struct SpeciesEncounter {
  std::string species_key;
  SpeciesSeed species;
  std::string time_id;
  std::string weather_id;
  double size_val = 0.0;
  bool is_new_species = false;
  bool is_size_record = false;
  bool pity_triggered = false;
};

// Stands in for a seed of 0.
inline constexpr uint64_t kZeroSeed = 0x517cc1b727220a95ULL;
// A pity counter at this value switches the roll to pity mode.
inline constexpr uint32_t kPityFull = 3;

// SplitMix64 with the fixed increment and mixers.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // The top 53 bits of the next output as a float in [0, 1).
  double next_unit();

 private:
  uint64_t state_;
};

// The biome's three species with their weights, in catalogue order.
std::vector<std::pair<SpeciesSeed, double>> encounter_weights(std::string_view biome, uint8_t severity,
                                                              std::string_view time_id, std::string_view weather_id,
                                                              const CollectedMap& collected, uint32_t pity);

// The index chosen by the draw `u` in [0, 1): the walk over the positive
// weights; the first index when the total is not above 0.
std::size_t pick_weighted(std::span<const double> weights, double u);

// One encounter. A biome other than the four ids rolls among the meadow's
// species; a seed of 0 means `kZeroSeed`.
SpeciesEncounter roll_species_encounter(std::string_view biome, uint8_t severity, std::string_view time_id,
                                        std::string_view weather_id, const CollectedMap& collected, uint32_t pity,
                                        uint64_t seed);

// The seed of a review run's roll for the candidate at `position`: FNV-1a of
// "{fragment_key}|{input_hash}|{time_id}|{weather_id}|{position}".
uint64_t encounter_seed(std::string_view fragment_key, std::string_view input_hash, std::string_view time_id,
                        std::string_view weather_id, std::size_t position);

}  // namespace core_miner::fieldguide_seed
