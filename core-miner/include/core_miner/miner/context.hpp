// What a miner's run is given: the database to open, the provider the user
// chose (its text, parsed by the run), the bound of the whole run, the flag
// that says the caller gave up, and where progress goes. A run checks the
// flag between its steps and ends with `Provider(Timeout)` once the deadline
// has passed; the provider call is bounded by what is left of it.
//
// The context is shared read-only by the run and its caller; `cancel` and
// `stop` are set from other threads, `progress` is called on the run's
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

namespace core_miner::miner {

struct MineContext {
  std::filesystem::path db_path;
  std::string provider_kind;
  // time_point::max() means no bound beyond the provider layer's own limits.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<std::atomic<bool>> cancel;
  std::function<void(const nlohmann::json&)> progress;
  // Abandons a provider call in flight (its child is killed); the job runner
  // requests it together with `cancel`.
  std::stop_token stop;
};

}  // namespace core_miner::miner
