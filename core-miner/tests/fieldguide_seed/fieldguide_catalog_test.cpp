// The field guide's built-in world: the catalogues and their invariants, the
// id normalisers, the default specimen texts, the mention test and the
// transcript budget read from the environment.
#include <core_miner/fieldguide_seed/budget.hpp>
#include <core_miner/fieldguide_seed/catalog.hpp>

#include <set>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

namespace seed = core_miner::fieldguide_seed;

// The order of the species table is part of the contract: three in a row belong to one biome, in
// the biome order, with rarity rising from 1 to 3. Species 7, for example, must lie in biome 7 / 3
// = 2 and have rarity 7 % 3 + 1 = 2.
TEST(FieldGuideCatalog, FourBiomesTwelveSpeciesOneOfEachRarityPerBiome) {
  const auto biomes = seed::biome_catalog();
  ASSERT_EQ(biomes.size(), 4u);
  EXPECT_EQ(biomes[3].id, "creek");
  EXPECT_EQ(biomes[3].name, "暮色溪畔");
  EXPECT_EQ(biomes[1].task_kind, "脚本 / Git / 运维");

  const auto species = seed::species_catalog();
  ASSERT_EQ(species.size(), 12u);
  // Sets drop duplicates, so their sizes at the end prove that all twelve keys and numbers are
  // distinct.
  std::set<std::string> keys, numbers;
  for (std::size_t i = 0; i < species.size(); ++i) {
    const auto& s = species[i];
    keys.insert(s.key);
    numbers.insert(s.no);
    EXPECT_EQ(s.biome, biomes[i / 3].id) << s.key;
    EXPECT_EQ(s.rarity, i % 3 + 1) << s.key;
    EXPECT_LT(s.measure_range.first, s.measure_range.second) << s.key;
    ASSERT_EQ(s.active_at.size(), 2u);
    for (const auto& t : s.active_at) EXPECT_TRUE(t == "dawn" || t == "afternoon" || t == "dusk" || t == "night");
    EXPECT_EQ(s.plate_local, "/assets/fieldguide/" + s.key + "-plate.jpg");
    // The trailing space makes the canonical name end at a word boundary, with the author citation
    // following it.
    EXPECT_TRUE(s.scientific_name.starts_with(s.canonical_name + " ")) << s.scientific_name;
  }
  EXPECT_EQ(keys.size(), 12u);
  EXPECT_EQ(numbers.size(), 12u);
  EXPECT_EQ(species[0].no, "No.001");
  EXPECT_EQ(species[7].scientific_name, "Urocissa erythroryncha (Boddaert, 1783)");
  EXPECT_EQ(species[5].scientific_name, "Upupa epops Linnaeus, 1758");
  EXPECT_EQ(species[3].plate_zoom, 1.55);
  EXPECT_TRUE(species[4].plate_book.ends_with(" · The Birds of Asia, Vol. 6"));
}

TEST(FieldGuideCatalog, LookupsAreExactByteForByte) {
  EXPECT_EQ(seed::biome_meta("creek").name, "暮色溪畔");
  // An unknown biome falls back to the meadow, whereas an unknown species below yields no value.
  // Callers must therefore check the species lookup, but cannot tell a bad biome id from a real
  // meadow. Neither lookup trims or folds case.
  for (const char* other : {"Creek", " creek", "", "desert"}) EXPECT_EQ(seed::biome_meta(other).id, "meadow") << other;
  auto owl = seed::get_species_seed("littleowl");
  ASSERT_TRUE(owl);
  EXPECT_EQ(owl->no, "No.012");
  EXPECT_FALSE(seed::get_species_seed("LITTLEOWL"));
  EXPECT_FALSE(seed::get_species_seed("littleowl "));
}

TEST(FieldGuideCatalog, SpeciesJsonHasTheTwentyThreeKeysInFieldOrder) {
  const auto j = seed::to_json(*seed::get_species_seed("butterfly"));
  std::vector<std::string> keys;
  // Keys are collected in the order the JSON object iterates them, so moving a field fails the
  // test as surely as dropping one.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "no", "biome", "rarity", "active_at", "zh_name", "canonical_name",
                                            "scientific_name", "gbif_key", "gbif_url", "class_key", "class_zh",
                                            "order_zh", "family_zh", "measure_label", "measure_unit", "measure_range",
                                            "seed_hint", "plate_local", "plate_pos", "plate_zoom", "plate_book",
                                            "plate_source_url"}));
  // Compared as text because 64.0 and 64 are equal as numbers; only the dump shows that the range
  // stays in floating point.
  EXPECT_EQ(j["measure_range"].dump(), "[64.0,86.0]");
  EXPECT_EQ(j["gbif_key"], 8225376u);
  EXPECT_EQ(seed::to_json(seed::biome_meta("timber")).dump(), R"({"id":"timber","name":"松林木桩","task_kind":"脚本 / Git / 运维"})");
}

TEST(FieldGuideCatalog, TimeIdByRequestElseByHour) {
  // A requested id wins over the hour after trimming, but its case must match: "Dusk" at hour 3 is
  // ignored and gives "night".
  EXPECT_EQ(seed::normalize_time_id(" dusk ", 3), "dusk");
  EXPECT_EQ(seed::normalize_time_id("dusk\n", 12), "dusk");
  EXPECT_EQ(seed::normalize_time_id("Dusk", 3), "night");
  EXPECT_EQ(seed::normalize_time_id("noon", 12), "afternoon");
  // Both edges of each span are listed: dawn is 5 to 10, afternoon 11 to 16, dusk 17 to 20, and
  // everything else is night, even the impossible hour 99.
  const std::vector<std::pair<uint32_t, std::string>> hours = {
      {0, "night"},  {4, "night"},      {5, "dawn"}, {10, "dawn"},  {11, "afternoon"}, {16, "afternoon"},
      {17, "dusk"},  {20, "dusk"},      {21, "night"}, {23, "night"}, {99, "night"}};
  for (const auto& [h, want] : hours) EXPECT_EQ(seed::normalize_time_id(std::nullopt, h), want) << h;
}

TEST(FieldGuideCatalog, WeatherIdByRequestElseByDaySeed) {
  EXPECT_EQ(seed::normalize_weather_id("sunny\n", 1), "sunny");
  EXPECT_EQ(seed::normalize_weather_id(" rain", 0), "rain");
  // An unknown id is treated like a missing one and the day seed decides. The expected values fit
  // seed modulo 3 over sunny, mist, rain: 5 % 3 = 2 gives rain, and UINT64_MAX is divisible by 3,
  // which gives sunny.
  EXPECT_EQ(seed::normalize_weather_id("storm", 0), "sunny");
  EXPECT_EQ(seed::normalize_weather_id("storm", 1), "mist");
  EXPECT_EQ(seed::normalize_weather_id(std::nullopt, 5), "rain");
  EXPECT_EQ(seed::normalize_weather_id(std::nullopt, UINT64_MAX), "sunny");
}

TEST(FieldGuideCatalog, DefaultSpecimenTexts) {
  // A copy, so the hint can be changed below without touching the catalogue.
  auto ladybug = *seed::get_species_seed("ladybug");
  const auto flavor = seed::default_specimen_flavor("修复登录", seed::biome_meta("meadow").name, ladybug, 8.3);
  EXPECT_EQ(flavor.species_bio, "眼斑瓢虫（鞘翅目瓢虫科），鞘翅带彩环眼斑，喜栖花坡松枝清蚜。本次在「向阳花坡」观测到个体体长 8.3 mm。");
  // The caption takes the hint only up to its first full-width comma, while the bio above uses all
  // of it.
  EXPECT_EQ(flavor.encounter_caption, "在「修复登录」记录了眼斑瓢虫，鞘翅带彩环眼斑。");
  // A whole measurement is printed without a fraction: 64.0 appears as 64.
  const auto whole = seed::default_specimen_flavor("t", "b", *seed::get_species_seed("butterfly"), 64.0);
  EXPECT_TRUE(whole.species_bio.ends_with("翼展 64 mm。")) << whole.species_bio;
  // With no comma to cut at, the entire hint goes into the caption.
  ladybug.seed_hint = "没有逗号的提示";
  EXPECT_EQ(seed::default_specimen_flavor("t", "b", ladybug, 8).encounter_caption, "在「t」记录了眼斑瓢虫，没有逗号的提示。");
}

// The Chinese name must appear in full, so "瓢虫" alone is not enough. The Latin name matches in any
// case but also needs both words; the genus by itself does not count.
TEST(FieldGuideCatalog, MentionTestFoldsOnlyTheLatinName) {
  const auto ladybug = *seed::get_species_seed("ladybug");
  EXPECT_TRUE(seed::mentions_species("看到一只眼斑瓢虫", ladybug));
  EXPECT_TRUE(seed::mentions_species("an ANATIS OCELLATA on the rose", ladybug));
  EXPECT_FALSE(seed::mentions_species("瓢虫而已", ladybug));
  EXPECT_FALSE(seed::mentions_species("Anatis", ladybug));
}

TEST(FieldGuideCatalog, NumbersAndHashes) {
  // The shortest digits that read back as the same double are wanted: 0.1 + 0.2 needs seventeen of
  // them, 12.0 needs no decimal point, and 1e21 is written out without an exponent.
  const std::vector<std::pair<double, std::string>> numbers = {
      {12.0, "12"}, {3.5, "3.5"}, {8.3, "8.3"}, {0.1 + 0.2, "0.30000000000000004"}, {-2.5, "-2.5"}, {1e21, "1000000000000000000000"}};
  for (const auto& [v, want] : numbers) EXPECT_EQ(seed::shortest_decimal(v), want);
  // Hashing no bytes returns the FNV-1a 64-bit offset basis unchanged; the other two values pin
  // the xor-then-multiply order and the prime.
  EXPECT_EQ(seed::fnv1a64(""), 14695981039346656037ULL);
  EXPECT_EQ(seed::fnv1a64("a"), 12638187200555641996ULL);
  EXPECT_EQ(seed::fnv1a64("2026-01-01"), 0xfb2d6f17ddc32803ULL);
}

TEST(TranscriptBudget, EnvironmentValueReadStrictlyAndClamped) {
  // Valid numbers are clamped to 10'000 through 600'000, so "5" is raised and "9999999" lowered.
  // Text that does not parse gives the default of 120'000 instead, and that includes a negative
  // number and one too large for the integer type: the 23-digit value does not become the maximum.
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
      {std::nullopt, 120'000}, {" 25000 ", 25'000}, {"+25000", 25'000}, {"5", 10'000},
      {"9999999", 600'000},    {"-3", 120'000},     {"abc", 120'000},   {"", 120'000},
      {"+", 120'000},          {"12 000", 120'000}, {"99999999999999999999999", 120'000},
      {std::string("\xff", 1), 120'000}};
  for (const auto& [value, want] : cases) {
    // The view points into the string held by cases, which outlives the call.
    EXPECT_EQ(seed::transcript_budget_from(value ? std::optional<std::string_view>(*value) : std::nullopt), want)
        << value.value_or("(unset)");
  }
  // The table above tests the parser alone; from here the same rules are checked through the real
  // environment variable, set and unset.
  qm_test::EnvGuard env;
  env.set(seed::kTranscriptBudgetVar, " 25000 ");
  EXPECT_EQ(seed::review_transcript_char_budget(), 25'000u);
  env.unset(seed::kTranscriptBudgetVar);
  EXPECT_EQ(seed::review_transcript_char_budget(), 120'000u);
}

}  // namespace
