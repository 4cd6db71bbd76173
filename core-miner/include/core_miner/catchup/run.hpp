// The catch-up flow: up to four threads of recent work (the live sessions
// in order of urgency, then farm-board sessions that ended in the last 48
// hours), each joined with what the farm board, the stored session and its
// judge digest know, up to six saved lessons as hints, then the fast
// provider under a 28-second deadline. Whenever the AI path cannot or need
// not be taken (no thread, no provider, a failed or late call, an answer
// that does not read) the brief comes from the offline rules.
//
// `generate_catchup_brief` blocks and opens its own store, closed before the
// provider is asked; a call past the deadline, or abandoned through the
// context's stop token, kills its child. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core_miner/catchup/records.hpp"
#include "core_miner/miner/context.hpp"
#include "core_miner/miner/error.hpp"
#include "core_miner/provider/kinds.hpp"
#include "core_store/db/store.hpp"

namespace core_miner::catchup {

inline constexpr std::size_t kMaxThreads = 4;
inline constexpr std::size_t kMaxHints = 6;
inline constexpr int64_t kBoardWindowMs = 172'800'000;  // 48 hours
inline constexpr std::chrono::seconds kProviderDeadline{28};

inline constexpr std::string_view kOfflineChosenReason =
    "当前使用离线规则整理；在 设置 › AI 订阅 选择 AI 可获得更具体的续接建议";
inline constexpr std::string_view kNoProviderReason =
    "还没选 AI，先按本机规则整理；在 设置 › AI 订阅 选一个，建议会更具体";

// The candidates by urgency: needs_input, working, unread done, done, idle,
// anything else; newer updates first within a rank; stable otherwise.
std::vector<CatchupCandidate> sorted_candidates(std::span<const CatchupCandidate> candidates);

// What the flow sends: the threads (with their digests) and the hints.
struct CatchupInput {
  std::vector<ThreadPacket> threads;
  std::vector<CatchupMemoryHint> hints;
};

// The store work of the flow at `now_ms`: threads from the sorted
// candidates, then from the farm board, digests and hints. Fails only when
// the farm board cannot be read; digests and hints that cannot be read are
// left out.
core_store::StoreResult<CatchupInput> gather_catchup_input(core_store::Store& store,
                                                           std::span<const CatchupCandidate> candidates,
                                                           int64_t now_ms);

// The brief for the user back after `away_minutes` with `kind` (none: no
// provider chosen). `Store` when the store cannot be opened or the farm
// board read; every later problem gives the offline brief.
miner::MineResult<CatchupBrief> generate_catchup_brief(const miner::MineContext& ctx,
                                                       std::span<const CatchupCandidate> candidates,
                                                       uint32_t away_minutes,
                                                       std::optional<provider::ProviderKind> kind);

}  // namespace core_miner::catchup
