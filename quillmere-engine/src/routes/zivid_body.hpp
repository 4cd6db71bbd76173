// The session trace's answer body written straight into text, without a JSON
// tree: a 5,000-event session's trace is ~1 MB, and building, re-sorting and
// freeing its tree cost more than reading the events.
//
// The text is byte for byte what dumping the generic JSON document gives:
// compact, object keys in ascending byte order, strings escaped by the JSON
// library's own serializer (so text that is not UTF-8 throws the same error).
#pragma once

#include <string>

#include "core_store/zivid/trace.hpp"

namespace quillmere_engine::routes::sessions {

// Appends the trace as `http::Json(core_store::zivid::to_json(trace)).dump()`
// would write it. Throws nlohmann::json::type_error on text that is not UTF-8.
void write_zivid_json(std::string& out, const core_store::zivid::SessionZivid& trace);

}  // namespace quillmere_engine::routes::sessions
