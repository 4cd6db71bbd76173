// The rule by which every observation of one scan, whatever its source
// (transcript, Claude Code status file, OpenCode database), joins the scan's
// result: which observations are fresh enough to count, which of two
// observations of one session wins, and what the winner inherits.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core_ingest/live/observation.hpp"

namespace core_ingest::live {

// One scan's observations by session key.
using ObservationMap = std::map<std::string, Observation>;

// An observation counts for this long after its last status...
inline constexpr int64_t LIVE_WINDOW_MS = 1800000;
// ... and may lie at most this far in the future.
inline constexpr int64_t FUTURE_SLACK_MS = 60000;

// Joins `obs` into `map`: dropped unless its status time is above 0, at most
// a minute ahead and within the last 30 minutes (or its process is alive),
// and dropped when its folder is one of this system's scratch folders (its
// own AI calls, `core_model::scratch`); an older observation, or an idle one against a done or attention entry,
// loses, and the winner keeps the loser's later turn start, larger counters
// and any texts and lists it lacks itself.
void merge_observation(int64_t now_ms, ObservationMap& map, Observation obs);

}  // namespace core_ingest::live
