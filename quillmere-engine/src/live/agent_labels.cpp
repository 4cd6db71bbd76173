#include "live/agent_labels.hpp"

#include "core_store/home/labels.hpp"

namespace quillmere_engine::live {

std::vector<std::string> agent_labels(const std::set<std::string>& agent_ids) {
  std::vector<std::string> labels;
  labels.reserve(agent_ids.size());
  for (const auto& id : agent_ids) labels.emplace_back(core_store::home::agent_display_label(id));
  return labels;
}

}  // namespace quillmere_engine::live
