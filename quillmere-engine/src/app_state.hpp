// The shared engine state that every connection, stream, route handler and
// background job receives (by shared pointer). Immutable after start-up apart
// from its two locks and the catch-up cache they guard, and the view cache
// (which guards itself); the locks are safe to use from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core_miner/catchup/records.hpp"
#include "http/request.hpp"
#include "live/state.hpp"
#include "live_feed.hpp"
#include "runtime.hpp"
#include "view_cache.hpp"

namespace quillmere_engine {

// The two locks of the engine, as a route row or a job names them.
enum class Lock {
  none,
  work,     // `work_lock`: ingest runs, AI jobs and writing routes never overlap
  catchup,  // `catchup_lock`: the catch-up brief
};

// The catch-up route's remembered brief and the situation it was made for.
struct CatchupCacheEntry {
  std::string fingerprint;     // the live rows and stored sessions it saw
  std::string provider_label;  // the provider kind's name, or "auto"
  core_miner::catchup::CatchupBrief brief;
  int64_t stored_at_ms = 0;
};

// Always held by a shared pointer (`shared_from_this` keeps it alive for a
// job that outlives the request it served).
struct AppState : std::enable_shared_from_this<AppState> {
  AppState() = default;  // not an aggregate: `AppState{}` stays a plain default state
  std::string db_path;                // every handler and job opens its own Store here
  std::optional<std::string> ui_dir;  // UI override folder for the asset router
  std::string access_token;           // the per-launch token of live.token
  http::ReadLimits read_limits;       // time limits of reading one request
  http::WriteLimits write_limits;     // time limit of sending its answer
  Runtime* runtime = nullptr;         // owns the blocking pool; outlives the state
  // The live monitor; null only in tests that build a bare state.
  std::shared_ptr<live::LiveState> live;
  // One permit: ingest runs, AI jobs and the writing routes never overlap.
  // Waiters are served in arrival order, without a time-out.
  AsyncSemaphore work_lock{1};
  // Guards `catchup_cache`, the catch-up route's remembered brief.
  AsyncSemaphore catchup_lock{1};
  std::optional<CatchupCacheEntry> catchup_cache;
  // The heavy read views' answers while the database is unchanged.
  ViewCache views;
  // How long the live coach waits for the AI's draft (tests shorten it).
  std::chrono::milliseconds coach_limit{25000};

  asio::thread_pool& blocking() { return runtime->blocking(); }
  // The owning pointer of a state made shared (as the engine's is); a
  // non-owning one for a state that is not (tests' own).
  std::shared_ptr<AppState> shared() {
    if (auto owned = weak_from_this().lock()) return owned;
    return std::shared_ptr<AppState>(std::shared_ptr<void>(), this);
  }
  // The semaphore of `lock`; null for Lock::none.
  AsyncSemaphore* semaphore(Lock lock) {
    switch (lock) {
      case Lock::none: return nullptr;
      case Lock::work: return &work_lock;
      case Lock::catchup: return &catchup_lock;
    }
    return nullptr;
  }
};

}  // namespace quillmere_engine
