// The engine's ingest jobs: the incremental run with its follow-ups and the
// numbers-refresh record, for POST /api/ingest and the maintenance loop.
// Both functions block (they run on the blocking pool), open their own
// `Store`, and may be called from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere_engine::ingest_hook {

// The ingest job of POST /api/ingest (trigger "click"): open a store, run the
// incremental ingest and its follow-ups, record the numbers refresh. The
// ingest report (members in declared order) or the error text to answer 500
// with.
std::expected<nlohmann::ordered_json, std::string> ingest_on_request(const std::string& db_path);

// The maintenance loop's ingest job with its round trigger ("startup" or
// "timer"). Whether task cards should be organised afterwards.
std::optional<bool> maintenance_ingest(const std::string& db_path, std::string_view trigger);

}  // namespace quillmere_engine::ingest_hook
