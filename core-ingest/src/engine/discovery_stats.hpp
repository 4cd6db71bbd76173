// What one discovery pass cost, for tests and benchmarks that look inside it.
#pragma once

#include <cstdint>
#include <vector>

#include "core_ingest/engine/discovery.hpp"

namespace core_ingest::engine {

struct DiscoveryStats {
  uint64_t folders_walked = 0;  // folder listings read
};

// `discover_sources`, counting into `stats` when it is given.
std::vector<DiscoveredSource> discover_sources(const IngestConfig& config, DiscoveryStats* stats);

}  // namespace core_ingest::engine
