/*
 * Gives each field name a JSON schema property of type string, in a vector of pairs so that the
 * order of the names is kept.
 */
#include "core_miner/memories/summary_schema.hpp"

namespace core_miner::memories {

std::vector<std::pair<std::string, nlohmann::ordered_json>> summary_schema_properties(
    std::span<const std::string_view> names) {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> properties;
  properties.reserve(names.size());
  for (std::string_view name : names) properties.emplace_back(std::string(name), nlohmann::ordered_json{{"type", "string"}});
  return properties;
}

}  // namespace core_miner::memories
