/*
 * Picks a species for an encounter and rolls its size, repeatably for a given seed.
 * encounter_weights narrows the catalog to one biome and weighs each candidate by rarity,
 * severity, time, weather and whether it was collected, or by the pity rule once that counter is
 * full. roll_species_encounter then makes a weighted pick and draws the size from the same
 * generator. The order of those draws is part of the result: changing it gives other encounters
 * for the same seed.
 */
#include "core_miner/fieldguide_seed/roll.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace core_miner::fieldguide_seed {

namespace {

constexpr std::array<std::string_view, 4> kBiomeIds = {"meadow", "timber", "canopy", "creek"};

// An unknown biome falls back to meadow. A known one is returned as the caller's own view, so it
// is valid only as long as that text.
std::string_view known_biome(std::string_view biome) {
  return std::find(kBiomeIds.begin(), kBiomeIds.end(), biome) != kBiomeIds.end() ? biome : kBiomeIds[0];
}

// An entry whose count is 0 is treated like a missing one.
bool uncollected(const CollectedMap& collected, const std::string& key) {
  const auto it = collected.find(key);
  return it == collected.end() || it->second.count == 0;
}

double weather_factor(std::string_view weather_id) {
  if (weather_id == "rain") return 1.85;
  if (weather_id == "mist") return 1.45;
  return 1.0;
}

// Base weight by rarity and severity (severity 0 counts as 1, above 3 as 3).
double base_weight(uint8_t rarity, uint8_t severity) {
  const uint8_t sev = std::clamp<uint8_t>(severity, 1, 3);
  switch (rarity) {
    case 1: return 52.0;
    // Severity lifts rarity 2 from 33 to 46.2 at level 2 and above, and rarity 3 from 15 to 33 at
    // level 3 alone.
    case 2: return sev >= 2 ? 33.0 * 1.4 : 33.0;
    case 3: return sev == 3 ? 33.0 : 15.0;
    default: return 15.0;
  }
}

double normal_weight(const SpeciesSeed& s, uint8_t severity, std::string_view time_id, std::string_view weather_id,
                     bool is_uncollected) {
  // The factors multiply. Rarity 2 at severity 2, in rain, active at night and uncollected gives
  // 46.2 × 1.85 × 2.2 × 2.6, about 488.9. Rarity 1 ignores the weather and gets 1.55 even at
  // night.
  double w = base_weight(s.rarity, severity);
  const bool rare = s.rarity == 2 || s.rarity == 3;
  if (rare) w *= weather_factor(weather_id);
  if (std::find(s.active_at.begin(), s.active_at.end(), time_id) != s.active_at.end())
    w *= (time_id == "night" && rare) ? 2.2 : 1.55;
  if (is_uncollected) w *= 2.6;
  return w;
}

// Nearest value of the precision, halves away from zero, within the range.
double measured_size(const SpeciesSeed& s, double m) {
  const auto [lo, hi] = s.measure_range;
  const double v = lo + m * (hi - lo);
  const bool one_decimal = (hi - lo) < 20.0 || s.measure_unit == "cm";
  const double rounded = one_decimal ? std::round(v * 10.0) / 10.0 : std::round(v);
  // Rounding can step past a bound: with a lower bound of 10.04, a value of 10.04 rounds to 10.0
  // and is brought back.
  return std::clamp(rounded, lo, hi);
}

}  // namespace

uint64_t SplitMix64::next() {
  state_ += 0x9e3779b97f4a7c15ULL;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Dropping 11 bits leaves 53, which a double holds exactly, so the result lies in [0, 1) and does
// not round up to 1.
double SplitMix64::next_unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::vector<std::pair<SpeciesSeed, double>> encounter_weights(std::string_view biome, uint8_t severity,
                                                              std::string_view time_id, std::string_view weather_id,
                                                              const CollectedMap& collected, uint32_t pity) {
  const std::string_view b = known_biome(biome);
  std::vector<std::pair<SpeciesSeed, double>> out;
  for (auto& s : species_catalog())
    if (s.biome == b) out.emplace_back(std::move(s), 0.0);
  const bool biome_has_new =
      std::any_of(out.begin(), out.end(), [&](const auto& c) { return uncollected(collected, c.first.key); });
  for (auto& [s, w] : out) {
    const bool fresh = uncollected(collected, s.key);
    if (pity >= kPityFull) {
      // With something new in the biome, collected species drop to 0 and new ones get 115, 130 or
      // 145 for rarity 1 to 3. With everything collected, only rarity 3 can be picked.
      if (biome_has_new) w = fresh ? 100.0 + 15.0 * s.rarity : 0.0;
      else w = s.rarity == 3 ? 100.0 : 0.0;
    } else {
      w = normal_weight(s, severity, time_id, weather_id, fresh);
    }
  }
  return out;
}

std::size_t pick_weighted(std::span<const double> weights, double u) {
  double total = -0.0;
  for (double w : weights) total += w;
  if (!(total > 0.0)) return 0;
  // With weights 2, 0, 3 and u = 0.5, r starts at 2.5, falls to 0.5, skips the zero and ends at
  // -2.5 on index 2. Since chosen tracks the last positive weight, a remainder left by
  // floating-point rounding still lands on a valid candidate.
  double r = u * total;
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (!(weights[i] > 0.0)) continue;
    r -= weights[i];
    chosen = i;
    if (!(r > 0.0)) break;
  }
  return chosen;
}

SpeciesEncounter roll_species_encounter(std::string_view biome, uint8_t severity, std::string_view time_id,
                                        std::string_view weather_id, const CollectedMap& collected, uint32_t pity,
                                        uint64_t seed) {
  auto candidates = encounter_weights(biome, severity, time_id, weather_id, collected, pity);
  std::vector<double> weights;
  double total = -0.0;
  for (const auto& c : candidates) {
    weights.push_back(c.second);
    total += c.second;
  }
  SplitMix64 rng(seed == 0 ? kZeroSeed : seed);
  // The pick draws only when there is something to weigh.
  const std::size_t chosen = total > 0.0 ? pick_weighted(weights, rng.next_unit()) : 0;
  // Index 0 is used when nothing has weight, so the biome needs at least one species in the
  // catalog.
  SpeciesSeed species = std::move(candidates[chosen].first);
  const double a = rng.next_unit();
  const double b = rng.next_unit();

  SpeciesEncounter out;
  // The mean of two draws favours the middle of the range over its ends.
  out.size_val = measured_size(species, (a + b) * 0.5);
  out.is_new_species = uncollected(collected, species.key);
  // A first specimen is not a size record; there must be an earlier one to beat, and an equal size
  // does not count.
  if (const auto it = collected.find(species.key); it != collected.end())
    out.is_size_record = it->second.count > 0 && out.size_val > it->second.best_size;
  out.pity_triggered = pity >= kPityFull;
  out.species_key = species.key;
  out.species = std::move(species);
  out.time_id = time_id;
  out.weather_id = weather_id;
  return out;
}

uint64_t encounter_seed(std::string_view fragment_key, std::string_view input_hash, std::string_view time_id,
                        std::string_view weather_id, std::size_t position) {
  // The same five inputs give the same seed. The position separates encounters that share the
  // other four.
  return fnv1a64(fmt::format("{}|{}|{}|{}|{}", fragment_key, input_hash, time_id, weather_id, position));
}

}  // namespace core_miner::fieldguide_seed
