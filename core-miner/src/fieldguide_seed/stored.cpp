/*
 * Reads stored rule slots and prompt previews back from JSON text with the decoder also used for
 * model answers. The read functions report a decode error, while the _or_empty ones replace it
 * with a default record, hiding the difference from their caller.
 */
#include "core_miner/fieldguide_seed/stored.hpp"

#include "core_model/fields_json.hpp"

namespace core_miner::fieldguide_seed {

std::expected<ReviewRuleSlots, provider::DecodeError> read_rule_slots(std::string_view text) {
  return provider::decode_answer<ReviewRuleSlots>(text);
}

std::expected<PromptPreview, provider::DecodeError> read_prompt_preview(std::string_view text) {
  return provider::decode_answer<PromptPreview>(text);
}

nlohmann::ordered_json rule_slots_or_empty(std::string_view text) {
  return core_model::fields::record_to_json(read_rule_slots(text).value_or(ReviewRuleSlots{}));
}

nlohmann::ordered_json prompt_preview_or_empty(std::string_view text) {
  return core_model::fields::record_to_json(read_prompt_preview(text).value_or(PromptPreview{}));
}

}  // namespace core_miner::fieldguide_seed
