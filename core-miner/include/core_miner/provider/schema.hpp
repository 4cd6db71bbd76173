// The JSON Schema of the playbook-mining answer, handed to the agent tools
// that can enforce one. Keys of every object come out sorted. Pure.
#pragma once

#include <nlohmann/json.hpp>

namespace core_miner::provider {

// Built anew at every call; cannot fail.
nlohmann::json miner_output_schema();

}  // namespace core_miner::provider
