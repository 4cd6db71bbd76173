// The threads of the batch write's preparation step. Internal to core_store.
#pragma once

#include <cstddef>
#include <functional>

#include "core_store/db/store.hpp"

namespace core_store::db {

// Calls `work(from, to)` over [0, count) in steps of 16, on the calling thread
// and, for 128 items or more, on up to seven helper threads. Each item is
// visited exactly once. An exception thrown by `work` on any thread stops
// further items from starting and comes back, after every thread has
// joined, as an `Invalid` error naming it.
StoreResult<void> run_batch_threads(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work);

}  // namespace core_store::db
