// The task evidence packet: what the task report hands to a review of one
// task (its habit rows and its sessions with their sampled events). Plain
// values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_store/tasks/evidence.hpp"

namespace core_store::tasks {

// One session of a packet with its sampled events.
struct EvidencePacketSession {
  std::string session_id;
  std::string verdict_label;
  int64_t turn_count = 0;
  int64_t correction_count = 0;
  int64_t agent_error_count = 0;
  std::vector<EvidenceEventSample> events;
};

struct TaskEvidencePacket {
  std::string task_id;
  std::string task_name;
  std::string input_hash;
  std::vector<FeatureStatRow> feature_comparisons;
  std::vector<EvidencePacketSession> sessions;
};

}  // namespace core_store::tasks
