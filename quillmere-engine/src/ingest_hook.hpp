// The one seam between the engine and the incremental ingest run.
//
// The ingest library's run is not linked into the engine yet. Until it is,
// both jobs below report that ingest is unavailable: the ingest route answers
// with a clear error and the maintenance loop skips its ingest step. When the
// run lands, only ingest_hook.cpp changes. Both functions block (they run on
// the blocking pool) and may be called from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere_engine::ingest_hook {

// The answer of POST /api/ingest while no ingest run is linked.
inline constexpr std::string_view UNAVAILABLE = "增量扫描尚未接入本引擎，暂时无法扫描。";

// True once a real ingest run is linked.
bool available();

// The ingest job of POST /api/ingest (trigger "click"): open a store, run the
// incremental ingest and its follow-ups, record the numbers refresh. The
// ingest report (members in declared order) or the error text to answer 500
// with.
std::expected<nlohmann::ordered_json, std::string> ingest_on_request(const std::string& db_path);

// The maintenance loop's ingest job with its round trigger ("startup" or
// "timer"). Whether task cards should be organised afterwards; none when no
// ingest run is linked (the step is skipped).
std::optional<bool> maintenance_ingest(const std::string& db_path, std::string_view trigger);

}  // namespace quillmere_engine::ingest_hook
