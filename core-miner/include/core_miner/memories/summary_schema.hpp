// The properties of the JSON schema that one memory consolidation step asks
// the provider to fill: every requested property is a string. Pure; any
// thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace core_miner::memories {

// (name, {"type": "string"}) for each name, in order; the caller makes the
// schema's "properties" object of them.
std::vector<std::pair<std::string, nlohmann::ordered_json>> summary_schema_properties(
    std::span<const std::string_view> names);

}  // namespace core_miner::memories
