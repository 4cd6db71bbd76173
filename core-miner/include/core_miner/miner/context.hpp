// What one miner run is given: the database it opens its own store on, the
// provider kind it calls (empty: choose automatically), the deadline it must
// finish by, the flag that asks it to stop between steps and the sink its
// progress goes to (called on the miner's own thread).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace core_miner::miner {

struct MineContext {
  std::filesystem::path db_path;
  std::string provider_kind;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::function<void(const nlohmann::json&)> progress;
};

}  // namespace core_miner::miner
