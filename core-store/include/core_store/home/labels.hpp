// Display labels of agents for the home views. Pure; any thread.
#pragma once

#include <string_view>

namespace core_store::home {

// Label of an agent id (exact, case-sensitive); "其他 Agent" for any other id.
std::string_view agent_display_label(std::string_view agent_id);

}  // namespace core_store::home
