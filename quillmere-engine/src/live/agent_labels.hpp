// The display labels of the agents the live monitor saw in one refresh.
// Pure; any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace quillmere_engine::live {

// The display label of each agent id, in the set's order; an unknown id is
// "其他 Agent".
std::vector<std::string> agent_labels(const std::set<std::string>& agent_ids);

}  // namespace quillmere_engine::live
