// One memory consolidation run: a bounded step of memory work for one scope.
// It extracts rollout summaries for at most 4 settled sessions (one AI call
// each), then merges at most 12 rollout summaries that are not yet part of
// the scope's memory summary in one AI call, checks the answer strictly and
// stores it as the scope's new index. Progress is saved per step: rollouts
// stay stored when a later step fails; the index changes only through an
// answer that passed every check.
//
// One run at a time per database: the run holds the lease "memory.v2.lease"
// (15 minutes at most) and releases it when it ends in any way, a cancelled
// or abandoned run included. Blocking: run it on a pool thread; it opens its
// own store connection. Everything sent to the provider passes through the
// memory redaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core_miner/memories/workspace.hpp"
#include "core_miner/miner/context.hpp"
#include "core_miner/provider/kinds.hpp"

namespace core_miner::memories {

inline constexpr std::string_view kRunLabel = "记忆整理";
inline constexpr std::string_view kOfflineRefused = "请在设置中选择已登录的 AI。";
inline constexpr std::string_view kLeaseHeld = "已有记忆正在整理，请稍后刷新。";
inline constexpr std::string_view kChangedDuringRun = "整理时轨迹已更新，请重新整理。";
// Bounds of one run.
inline constexpr std::size_t kMergedPerRun = 12;
inline constexpr std::chrono::seconds kStepLimit{120};
// The transcript budget of one extraction.
inline constexpr std::size_t kTranscriptChars = 40'000;

// The held lease; released by `release` or, failing that, when destroyed
// (errors then only logged), so no way out of a run keeps it.
class MemoryLease {
 public:
  // Claims the lease on `store`; none when another run holds it.
  static core_store::StoreResult<std::optional<MemoryLease>> claim(core_store::Store& store);
  MemoryLease(MemoryLease&& other) noexcept : store_(other.store_), expiry_(other.expiry_) { other.store_ = nullptr; }
  MemoryLease& operator=(MemoryLease&&) = delete;
  ~MemoryLease();

  // Deletes the lease row while it still holds this run's expiry.
  core_store::StoreResult<void> release();
  int64_t expiry() const { return expiry_; }

 private:
  MemoryLease(core_store::Store& store, int64_t expiry) : store_(&store), expiry_(expiry) {}
  core_store::Store* store_;  // null once released
  int64_t expiry_;
};

// The whole run for the scope `task_id` with `provider`, returning the
// scope's new overview. Refusals (offline provider, lease held, unknown
// task, a summary that fails its check, sessions that changed meanwhile)
// are `invalid` errors; provider, store and answer failures are returned
// as they are.
MineResult<Overview> consolidate(const miner::MineContext& ctx, std::string_view task_id,
                                 provider::ProviderKind provider);

// One AI step: the prompt with a schema of the named string properties,
// within 120 seconds (and the context's own bound), answered by the JSON
// object taken out of the answer text.
MineResult<std::string> generate(const miner::MineContext& ctx, provider::ProviderKind provider,
                                 std::string_view prompt, std::span<const std::string_view> names);

}  // namespace core_miner::memories
