// The engine's ingest jobs: the incremental run with its follow-ups and the
// numbers-refresh record, for POST /api/ingest and the maintenance loop.
// Both functions block (they run on the blocking pool), open their own
// `Store`, and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_store/db/store.hpp"
#include "engine_error.hpp"

namespace quillmere_engine::ingest_jobs {

// What POST /api/ingest answers, and the store it wrote through: its
// write-ahead log still holds the run's pages, for `Store::checkpoint_log`
// once the answer is on its way.
struct RequestedIngest {
  nlohmann::ordered_json report;
  core_store::Store store;
};

// The ingest job of POST /api/ingest (trigger "click"): open a store, run the
// incremental ingest and its follow-ups, record the numbers refresh. The
// ingest report (members in declared order) with its store, or the error
// whose text the route answers 500 with.
EngineResult<RequestedIngest> ingest_on_request(const std::string& db_path);

// The catch-up's background ingest: the same incremental run as
// `ingest_on_request`, without its follow-ups or a numbers-refresh record;
// every error is dropped.
void background_ingest(const std::string& db_path);

// The maintenance loop's ingest job with its round trigger ("startup" or
// "timer"): whether task cards should be organised afterwards, or the error
// when the store cannot be opened.
EngineResult<bool> maintenance_ingest(const std::string& db_path, std::string_view trigger);

}  // namespace quillmere_engine::ingest_jobs
