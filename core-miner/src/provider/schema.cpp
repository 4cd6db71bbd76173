/*
 * Builds the JSON Schema for a miner's answer: an object with a "decisions" array, whose items
 * carry an action, its target and evidence, and a card that may be null. The value is assembled
 * from the inside out, card into decision into root.
 */
#include "core_miner/provider/schema.hpp"

namespace core_miner::provider {

nlohmann::json miner_output_schema() {
  using J = nlohmann::json;
  // Each object lists all of its properties as required, so a missing value is expressed as null,
  // never by leaving the key out.
  const J nullable_string = J::array({"string", "null"});
  J card = {
      {"type", J::array({"object", "null"})},
      {"additionalProperties", false},
      {"required", J::array({"title", "when_to_use", "do_this", "avoid", "dont_use_when"})},
      {"properties",
       {{"title", {{"type", "string"}}},
        {"when_to_use", {{"type", "string"}}},
        {"do_this", {{"type", "string"}}},
        {"avoid", {{"type", "string"}}},
        {"dont_use_when", {{"type", "string"}}}}},
  };
  // The workstream enum contains nullptr besides its nullable type: a value must satisfy both
  // keywords, so null would be refused without it.
  J decision = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", J::array({"action", "target_card_id", "workstream", "source_session_ids", "quote_excerpt",
                             "reason", "card"})},
      {"properties",
       {{"action", {{"type", "string"}, {"enum", J::array({"KEEP", "MERGE", "REPLACE", "SKIP"})}}},
        {"target_card_id", {{"type", nullable_string}}},
        {"workstream",
         {{"type", nullable_string},
          {"enum", J::array({"ui-design", "debug-ops", "research-writing", "data-backend", "agent-workflow",
                             "general", nullptr})}}},
        {"source_session_ids", {{"type", "array"}, {"items", {{"type", "string"}}}}},
        {"quote_excerpt", {{"type", "string"}}},
        {"reason", {{"type", "string"}}},
        {"card", std::move(card)}}},
  };
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", J::array({"decisions"})},
      {"properties", {{"decisions", {{"type", "array"}, {"items", std::move(decision)}}}}},
  };
}

}  // namespace core_miner::provider
