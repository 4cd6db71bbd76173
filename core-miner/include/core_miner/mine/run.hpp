// Playbook mining: the unmined high-value sessions of a window, packed into
// one prompt with the existing local cards, sent to the provider the user
// chose, and the answer's decisions applied to the cards; the inspected
// sessions are then marked mined so the next run offers the next window.
//
// `run` opens its own store; everything it writes (decisions and marks)
// goes in one transaction after the provider answered, so a failed run
// changes nothing and the window stays unmined. Two runs at once mine each
// session once: sessions another run marked meanwhile are not marked again,
// decisions that cite them are skipped, and when the whole window was taken
// every decision is. Blocking; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_miner/mine/answer.hpp"
#include "core_miner/miner/context.hpp"
#include "core_miner/miner/error.hpp"
#include "core_miner/provider/kinds.hpp"
#include "core_store/db/store.hpp"

namespace core_miner::mine {

// Sessions per provider run, and per offline count.
inline constexpr uint64_t kMaxWindow = 15;
inline constexpr uint64_t kMaxOfflineWindow = 30;
// Local cards shown to the provider are read from this many.
inline constexpr int64_t kPromptCardsRead = 40;

struct MineReport {
  provider::ProviderKind provider_used = provider::ProviderKind::OfflineHeuristic;
  double elapsed_ms = 0;  // rounded to two decimals
  uint64_t sessions_inspected = 0;
  uint64_t stripped_chars = 0;  // scalar values of all packed texts
  uint64_t kept = 0;
  uint64_t merged = 0;
  uint64_t replaced = 0;
  uint64_t skipped = 0;
  std::vector<MineDecision> decisions;  // as the provider gave them
};

// Keys in field order; decisions with all seven members (absent ones null).
nlohmann::ordered_json to_json(const MineReport& report);

// "Mine 完成 ({kind}) in {ms:.1} ms | 检视 {n} 条高价值会话 (降噪后 {chars} 字) |
// KEEP={} MERGE={} REPLACE={} SKIP={}\n", the kind by its variant name.
std::string summary_line(const MineReport& report);

// Counts the window without sending or writing anything: `limit` clamped to
// 1..30, every listed session counted as skipped.
core_store::StoreResult<MineReport> mine_offline_bootstrap(core_store::Store& store, uint64_t limit);

// One mining run over at most `limit` sessions (clamped to 1..15) with the
// provider the context names (the offline kind counts the window as
// `mine_offline_bootstrap` does). Before any session text is sent the
// progress sink gets {"event": "sending", "provider": json name, "label":
// detection label, "sessions": n}. Answers that do not read, or whose
// decisions cite a session outside the window or a card that is not a listed
// local card, end the run with `Json`; nothing is written then.
miner::MineResult<MineReport> run(const miner::MineContext& ctx, uint64_t limit);

}  // namespace core_miner::mine
