// The species encounter roll: the generator, the weights and the weighted
// pick (the worked example of the meadow in the afternoon mist), a table of
// seeded rolls checked against an independent implementation, pity mode,
// sizes and the collection flags.
#include <core_miner/fieldguide_seed/roll.hpp>

#include <cmath>

#include <gtest/gtest.h>

namespace {

namespace seed = core_miner::fieldguide_seed;

// Each next() advances the state, so the three values hold only in this order; an added or dropped
// call would shift them.
TEST(SplitMix64, KnownOutputs) {
  seed::SplitMix64 a(1234567);
  EXPECT_EQ(a.next(), 6457827717110365317ULL);
  EXPECT_EQ(a.next(), 3203168211198807973ULL);
  EXPECT_EQ(a.next(), 9817491932198370423ULL);
  // SplitMix64 adds its increment before it mixes, so seed 0 still gives a scrambled first output
  // instead of staying at 0.
  seed::SplitMix64 zero(0);
  EXPECT_EQ(zero.next(), 0xe220a8397b1dcdafULL);
  seed::SplitMix64 u(1);
  for (int i = 0; i < 1000; ++i) {
    const double x = u.next_unit();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
  }
}

// Drops the species and keeps the weights in the order encounter_weights returns them, so an index
// here is the species' place in its biome's list.
std::vector<double> weights_of(std::string_view biome, uint8_t severity, std::string_view time_id,
                               std::string_view weather_id, const seed::CollectedMap& collected, uint32_t pity) {
  std::vector<double> out;
  for (const auto& [s, w] : seed::encounter_weights(biome, severity, time_id, weather_id, collected, pity))
    out.push_back(w);
  return out;
}

TEST(EncounterRoll, WorkedExampleMeadowAfternoonMist) {
  // With an empty collection, all three species carry the 2.6 factor for not being held yet. The
  // creek test below holds everything and loses that factor.
  const auto w = weights_of("meadow", 2, "afternoon", "mist", {}, 0);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_NEAR(w[0], 209.56, 1e-9);    // 52 × 1.55 × 2.6
  EXPECT_NEAR(w[1], 269.9697, 1e-9);  // 46.2 × 1.45 × 1.55 × 2.6
  EXPECT_NEAR(w[2], 56.55, 1e-9);     // 15 × 1.45 × 2.6, not active in the afternoon
  EXPECT_NEAR(w[0] + w[1] + w[2], 536.0797, 1e-9);
  // r = 268.03985; the ladybug leaves 58.47985, the butterfly takes it below 0.
  EXPECT_EQ(seed::pick_weighted(w, 0.5), 1u);
  // The pick takes weights off total × unit until the rest falls below 0. With 0.0 the first
  // weight already does that. With 0.9999 the start is about 536.026, the first two leave about
  // 56.496, and 56.55 takes that below 0, so the last index wins.
  EXPECT_EQ(seed::pick_weighted(w, 0.0), 0u);
  EXPECT_EQ(seed::pick_weighted(w, 0.9999), 2u);
}

TEST(EncounterRoll, WeightFactorsBySeverityWeatherTimeAndCollection) {
  // Each entry holds a count and the best size so far. The counts decide whether a species is
  // held.
  const seed::CollectedMap all = {{"kingfisher", {1, 16}}, {"firefly", {1, 12}}, {"littleowl", {1, 21}}};
  // Creek at night in the rain, everything held: no novelty factor.
  const auto w = weights_of("creek", 3, "night", "rain", all, 0);
  // Against the plain 52, 33 and 15 tested below, 46.2 is 33 × 1.4 and 33.0 is 15 × 2.2. The first
  // species gets none of these factors here.
  EXPECT_NEAR(w[0], 52.0, 1e-9);                  // kingfisher not active at night
  EXPECT_NEAR(w[1], 46.2 * 1.85 * 2.2, 1e-9);     // firefly: rare and active at night
  EXPECT_NEAR(w[2], 33.0 * 1.85 * 2.2, 1e-9);
  // Severity 0 counts as 1, above 3 as 3.
  EXPECT_EQ(weights_of("creek", 0, "afternoon", "sunny", all, 0), weights_of("creek", 1, "afternoon", "sunny", all, 0));
  EXPECT_EQ(weights_of("creek", 9, "afternoon", "sunny", all, 0), weights_of("creek", 3, "afternoon", "sunny", all, 0));
  // With nothing to raise them, the weights are the bare 52, 33 and 15, which add up to 100.
  EXPECT_EQ(weights_of("creek", 1, "afternoon", "sunny", all, 0), (std::vector<double>{52.0, 33.0, 15.0}));
  // An unknown biome rolls among the meadow species.
  const auto desert = seed::encounter_weights("Desert", 1, "dawn", "sunny", {}, 0);
  EXPECT_EQ(desert[0].first.key, "ladybug");
}

TEST(EncounterRoll, PityModeAllowsOnlyWhatIsMissing) {
  // In pity mode the weights are 115, 130 and 145 in place of the usual ones. A held species drops
  // to 0, takes nothing off the roll and so cannot be picked.
  const seed::CollectedMap ladybug = {{"ladybug", {2, 8.0}}};
  EXPECT_EQ(weights_of("meadow", 1, "dawn", "rain", ladybug, 3), (std::vector<double>{0, 130, 145}));
  EXPECT_EQ(weights_of("meadow", 1, "dawn", "rain", {}, 7), (std::vector<double>{115, 130, 145}));
  const seed::CollectedMap all = {{"ladybug", {2, 8.0}}, {"butterfly", {1, 70}}, {"longtailtit", {1, 14}}};
  // With nothing missing, the whole weight goes to the last species, so the pick still has a
  // positive total to work with.
  EXPECT_EQ(weights_of("meadow", 3, "dawn", "rain", all, 3), (std::vector<double>{0, 0, 100}));
  // The loop variable hides the namespace alias of the same name, but lookup before :: skips
  // variables, so seed:: still reaches the namespace.
  for (uint64_t seed = 1; seed < 100; ++seed) {
    const auto e = seed::roll_species_encounter("meadow", 1, "dawn", "sunny", all, 3, seed);
    ASSERT_EQ(e.species_key, "longtailtit");
    // Pity is reported even when no species is missing; is_new_species depends on the collection
    // instead.
    EXPECT_TRUE(e.pity_triggered);
    EXPECT_FALSE(e.is_new_species);
    const auto p = seed::roll_species_encounter("meadow", 1, "dawn", "sunny", ladybug, 3, seed);
    ASSERT_NE(p.species_key, "ladybug");
    EXPECT_TRUE(p.is_new_species);
  }
  // Same collection, but the counter is 2 instead of 3, which fixes where pity begins.
  EXPECT_FALSE(seed::roll_species_encounter("meadow", 1, "dawn", "sunny", all, 2, 1).pity_triggered);
}

// Expected values from an independent implementation of the roll.
TEST(EncounterRoll, SeededRollsTable) {
  struct Case {
    std::string_view biome;
    uint8_t severity;
    std::string_view time_id, weather_id;
    seed::CollectedMap collected;
    uint32_t pity;
    uint64_t seed;
    std::string_view species;
    double size;
  };
  // The first two rows expect one and the same roll from seed 0 and from a nonzero seed. Counters
  // 1 and 2 stay below pity; the last row reaches it, which rules out the held kingfisher.
  const std::vector<Case> cases = {
      {"meadow", 2, "afternoon", "mist", {}, 0, 0, "ladybug", 9.4},
      {"meadow", 2, "afternoon", "mist", {}, 0, 0x517cc1b727220a95ULL, "ladybug", 9.4},
      {"meadow", 1, "dawn", "sunny", {}, 0, 1, "butterfly", 83},
      {"timber", 3, "night", "rain", {}, 0, 42, "hoopoe", 26.5},
      {"canopy", 2, "dusk", "mist", {{"magpie", {1, 60.0}}}, 1, 7, "sparrow", 13.8},
      {"creek", 3, "night", "rain", {}, 2, 123456789, "kingfisher", 16.3},
      {"desert", 1, "afternoon", "sunny", {}, 0, 99, "ladybug", 8.4},
      {"creek", 1, "dawn", "sunny", {{"kingfisher", {2, 16.0}}}, 3, 5, "firefly", 14.8},
  };
  for (const auto& c : cases) {
    const auto e = seed::roll_species_encounter(c.biome, c.severity, c.time_id, c.weather_id, c.collected, c.pity, c.seed);
    EXPECT_EQ(e.species_key, c.species) << c.biome << " seed " << c.seed;
    // Compared exactly, not within a tolerance: the rounded size has to be the same double as the
    // literal, such as 9.4.
    EXPECT_EQ(e.size_val, c.size) << c.biome << " seed " << c.seed;
    EXPECT_EQ(e.time_id, c.time_id);
    EXPECT_EQ(e.weather_id, c.weather_id);
    EXPECT_EQ(e.species.key, e.species_key);
  }
}

TEST(EncounterRoll, SeedOfARunAndRepeatability) {
  // Pins how the run's inputs map to a seed. If the mixing changed, the same run would roll a
  // different encounter.
  EXPECT_EQ(seed::encounter_seed("zivid:s1", "abc", "afternoon", "mist", 0), 2281779524615103556ULL);
  const auto a = seed::roll_species_encounter("timber", 2, "dusk", "rain", {}, 0, 77);
  const auto b = seed::roll_species_encounter("timber", 2, "dusk", "rain", {}, 0, 77);
  EXPECT_EQ(a.species_key, b.species_key);
  EXPECT_EQ(a.size_val, b.size_val);
}

TEST(EncounterRoll, SizesStayInRangeWithTheirPrecision) {
  for (uint64_t seed = 1; seed <= 100; ++seed) {
    for (std::string_view biome : {"meadow", "timber", "canopy", "creek"}) {
      const auto e = seed::roll_species_encounter(biome, 2, "dawn", "sunny", {}, 0, seed);
      const auto [lo, hi] = e.species.measure_range;
      ASSERT_GE(e.size_val, lo);
      ASSERT_LE(e.size_val, hi);
      // These two species are measured in whole units and the others to one decimal. A ladybug of
      // 9.4 is scaled to 94 before the check, while a butterfly of 83 is checked as it is.
      const bool whole = e.species_key == "butterfly" || e.species_key == "stagbeetle";
      const double scaled = whole ? e.size_val : e.size_val * 10.0;
      ASSERT_NEAR(scaled, std::round(scaled), 1e-6) << e.species_key << " " << e.size_val;
      EXPECT_TRUE(e.is_new_species);
      EXPECT_FALSE(e.is_size_record);
    }
  }
}

TEST(EncounterRoll, SizeRecordOnlyAboveTheBestOfAHeldSpecies) {
  // A count of 0 is not held: a new species, never a record.
  const seed::CollectedMap none = {{"ladybug", {0, 1.0}}};
  for (uint64_t seed = 1; seed < 300; ++seed) {
    const auto e = seed::roll_species_encounter("meadow", 1, "afternoon", "sunny", none, 0, seed);
    EXPECT_TRUE(e.is_new_species);
    EXPECT_FALSE(e.is_size_record);
  }
  const seed::CollectedMap held = {{"ladybug", {3, 8.3}}};
  bool saw_record = false, saw_equal = false;
  // Searches the seeds until both a tie with the best and the next step above it have turned up,
  // then stops early.
  for (uint64_t seed = 1; seed < 20000 && !(saw_record && saw_equal); ++seed) {
    const auto e = seed::roll_species_encounter("meadow", 1, "afternoon", "sunny", held, 0, seed);
    // Only the ladybug is held here, so the other meadow species say nothing about records.
    if (e.species_key != "ladybug") continue;
    EXPECT_FALSE(e.is_new_species);
    if (e.size_val == 8.3) {
      EXPECT_FALSE(e.is_size_record);
      saw_equal = true;
    }
    if (e.size_val == 8.4) {
      EXPECT_TRUE(e.is_size_record);
      saw_record = true;
    }
  }
  // Without this check the test would also pass if neither size were ever rolled.
  EXPECT_TRUE(saw_record && saw_equal);
}

}  // namespace
