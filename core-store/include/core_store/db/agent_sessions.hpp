// The one rule for a number of an agent's sessions that the user sees: a
// sub-agent's transcript belongs to the session that started it and counts
// as no session of its own. The overview's session total and agent counts
// and the today view's agents are all read here, so they always agree.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core_store/db/store.hpp"

namespace core_store::db {

// (agent_id, sessions) of every agent with one, most sessions first.
StoreResult<std::vector<std::pair<std::string, int64_t>>> sessions_per_agent(Store& store);

}  // namespace core_store::db
