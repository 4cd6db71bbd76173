// The two small field-guide documents kept as JSON text in the store: the
// rule slots of a review case (`review_cases.slots_json`) and the preview of
// the prompt behind an encounter (`specimen_encounters.prompt_preview_json`).
// Both are read strictly (every member required, unknown keys skipped, the
// array form accepted); the `_or_empty` forms put the record's keys with
// empty texts in place of a document that does not read (the columns'
// default "{}" among them). Pure; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_miner/fieldguide_seed/answer.hpp"
#include "core_miner/provider/decode.hpp"
#include "core_model/fields.hpp"

namespace core_miner::fieldguide_seed {

struct PromptPreview {
  std::string seed_text;
  std::string prompt_text;
  std::string json_out;
};

constexpr auto record_table(core_model::fields::Tag<PromptPreview>) {
  namespace f = core_model::fields;
  using R = PromptPreview;
  return f::table("PromptPreview", false, f::field("seed_text", &R::seed_text),
                  f::field("prompt_text", &R::prompt_text), f::field("json_out", &R::json_out));
}

std::expected<ReviewRuleSlots, provider::DecodeError> read_rule_slots(std::string_view text);
std::expected<PromptPreview, provider::DecodeError> read_prompt_preview(std::string_view text);

// {"when", "do", "avoid", "except"} in that order.
nlohmann::ordered_json rule_slots_or_empty(std::string_view text);
// {"seed_text", "prompt_text", "json_out"} in that order.
nlohmann::ordered_json prompt_preview_or_empty(std::string_view text);

}  // namespace core_miner::fieldguide_seed
