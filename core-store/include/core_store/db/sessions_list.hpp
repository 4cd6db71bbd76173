// The filter of the session listing (`Store::list_sessions`). A plain record
// owned by the caller; the listing only reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace core_store::db {

struct SessionFilter {
  // Only sessions that ended at or after this time (ms since the epoch).
  std::optional<int64_t> since_ms = std::nullopt;
  // Exact `agent_id`, `triage_bucket` and `cluster_id`; an empty text is no filter.
  std::optional<std::string> agent = std::nullopt;
  std::optional<std::string> bucket = std::nullopt;
  std::optional<std::string> cluster = std::nullopt;
  // Substring of goal, source path or agent (ASCII case ignored); blank is no
  // filter. '%' and '_' are matched literally.
  std::optional<std::string> search = std::nullopt;
  // At most this many sessions; 0 means 100.
  uint64_t limit = 0;
  // False leaves sub-agent sessions out.
  bool include_subagents = false;
};

}  // namespace core_store::db
