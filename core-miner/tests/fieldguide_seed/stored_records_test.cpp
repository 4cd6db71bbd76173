// The stored field-guide documents: rule slots and prompt previews, read
// strictly, with the empty stand-in for a document that does not read.
#include <core_miner/fieldguide_seed/stored.hpp>

#include <gtest/gtest.h>

namespace {

namespace seed = core_miner::fieldguide_seed;

// Covers two ways of reading: the strict readers return an error, and the `_or_empty` readers
// always give a full document.
TEST(StoredRecords, RuleSlotsAndPromptPreview) {
  // The extra member `result` does not stop the strict read.
  auto slots = seed::read_rule_slots(R"({"when":"w","do":"d","avoid":"a","except":"e","result":"skipped"})");
  ASSERT_TRUE(slots) << slots.error().display();
  EXPECT_EQ(slots->do_, "d");
  // The column is where reading stopped: the closing brace of `{}` is character 2.
  EXPECT_EQ(seed::read_rule_slots("{}").error().display(), "missing field `when` at line 1 column 2");
  // A null member is refused, not taken as absent or as an empty string.
  EXPECT_EQ(seed::read_rule_slots(R"({"when":"w","do":"d","avoid":"a","except":null})").error().message,
            "invalid type: null, expected a string");
  EXPECT_EQ(seed::read_prompt_preview("{}").error().message, "missing field `seed_text`");
  // An array is read by position: seed_text, prompt_text, json_out.
  auto preview = seed::read_prompt_preview(R"(["s","p","j"])");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->json_out, "j");

  // Here the JSON parses but lacks fields, and the result still has all four members.
  EXPECT_EQ(seed::rule_slots_or_empty("{}").dump(), R"({"when":"","do":"","avoid":"","except":""})");
  EXPECT_EQ(seed::prompt_preview_or_empty("not json").dump(), R"({"seed_text":"","prompt_text":"","json_out":""})");
  EXPECT_EQ(seed::prompt_preview_or_empty(R"({"seed_text":"s","prompt_text":"p","json_out":"j"})").dump(),
            R"({"seed_text":"s","prompt_text":"p","json_out":"j"})");
}

}  // namespace
