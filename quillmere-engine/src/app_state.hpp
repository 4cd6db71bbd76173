// The shared engine state that every connection, stream, route handler and
// background job receives (by shared pointer). Immutable after start-up apart
// from its two synchronisation members, which are safe to use from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "live/state.hpp"
#include "live_feed.hpp"
#include "runtime.hpp"

namespace quillmere_engine {

struct AppState {
  std::string db_path;                // every handler and job opens its own Store here
  std::optional<std::string> ui_dir;  // UI override folder for the asset router
  std::string access_token;           // the per-launch token of live.token
  http::ReadLimits read_limits;       // time limits of reading one request
  Runtime* runtime = nullptr;         // owns the blocking pool; outlives the state
  // The live monitor; null only in tests that build a bare state.
  std::shared_ptr<live::LiveState> live;
  // One permit: ingest runs and background AI jobs never overlap.
  AsyncSemaphore job_permit{1};
  // Guards `catchup_cache`, the catch-up route's remembered brief.
  AsyncSemaphore catchup_lock{1};
  std::optional<nlohmann::json> catchup_cache;

  asio::thread_pool& blocking() { return runtime->blocking(); }
};

}  // namespace quillmere_engine
