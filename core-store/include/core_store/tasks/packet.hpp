// The task evidence packet: what the task report hands to a review of one
// task (its habit rows and at most 12 of its sessions with their sampled,
// redacted events), with the input hash that fingerprints it. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  std::string agent_id{};
  std::string verdict_source{};  // "llm", "human" or "rule"
  std::string goal{};            // redacted, at most 120 characters
  int64_t interrupt_count = 0;
  int64_t tool_error_count = 0;
};

// JSON keys are written in the packet's documented order, not this one
// (the first members keep their old positions for aggregate initialisers).
struct TaskEvidencePacket {
  std::string task_id;
  std::string task_name;
  std::string input_hash;  // 20 lower-case hex digits
  std::vector<FeatureStatRow> feature_comparisons;
  std::vector<EvidencePacketSession> sessions;
  std::string role_id{};
  std::string role_title{};
  int64_t window_days = 0;
};

// JSON forms, keys in declared order.
nlohmann::ordered_json to_json(const EvidencePacketSession& v);
nlohmann::ordered_json to_json(const TaskEvidencePacket& v);

}  // namespace core_store::tasks
