// Tool-result pairing of the session finalisation. Events read from files
// get the ids "{session}@{offset}" (".{k}" added when one line gave several
// events); each successful tool result is matched with the call it answers
// by reading both raw lines back from their files (each file read once), and
// its summary becomes "ok | call=… | target=… | hash=… | loc=…". A line that
// can no longer be read, or no longer parses, leaves the call "unknown".
// Pure apart from reading those files; any thread.
#pragma once

#include <string>
#include <vector>

#include "core_model/types.hpp"

namespace core_ingest::parsers::pairing {

using core_model::types::EventCore;

// The events with their final ids and pairing lines, in `seq` order when a
// result was rewritten (else in the order given). `session_path` stands for
// events whose pointer names no file.
std::vector<EventCore> pair_tool_results(const std::string& session_id, const std::string& session_path,
                                         std::vector<EventCore> events);

}  // namespace core_ingest::parsers::pairing
