// Facts of one session read from its events, for task rows, task reports and
// evidence packets: its turning events, its deliverable and the files it
// touched, and the files its tool calls wrote. The readers are `Store`
// methods (declared with the store); this header holds their records.
//
// Every reader is bounded: 200 events for turning events, 40 tool calls for
// artifacts, 400 tool calls scanned and 40 payloads read for written files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_store/tasks/evidence.hpp"

namespace core_store::tasks {

// One file a session wrote, with the tool call that wrote it (the newest).
struct WrittenFile {
  std::string path;
  std::string event_id;
};

nlohmann::ordered_json to_json(const WrittenFile& v);

// What a session produced: one deliverable line and at most 4 file names.
using DeliverableAndArtifacts = std::pair<std::string, std::vector<std::string>>;

inline constexpr std::string_view kNoDeliverable = "暂无明确最终产出摘要";

}  // namespace core_store::tasks
