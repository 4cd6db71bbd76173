// The records of one live session's recent messages, as the workshop reads
// them: a page of messages and each message, with their JSON forms (members
// in declared order). Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_model/types.hpp"

namespace quillmere_engine::live {

using core_model::types::Json;

struct LiveMessage {
  std::string message_key;
  std::string role;  // "user" or "assistant"
  std::string text;
  int64_t ts_ms = 0;
  std::string phase;  // "final_answer", "commentary", ...
  bool truncated = false;
};

struct LiveMessagePage {
  std::string session_id;
  std::string coverage;  // "available", "partial", "status_only" or "unavailable"
  std::vector<LiveMessage> items;  // oldest first
  std::optional<std::string> before;     // cursor of the next older page
  std::optional<std::string> stream_id;  // which transcript the page came from
};

Json to_json(const LiveMessage& m);
Json to_json(const LiveMessagePage& p);

// The page of a session the monitor cannot read: no items, no cursors.
LiveMessagePage unavailable_page(std::string session_id);

}  // namespace quillmere_engine::live
