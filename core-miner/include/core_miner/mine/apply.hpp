// Applying playbook mining's decisions to the local cards.
//
// Runs on the caller's connection inside the caller's transaction: the
// mining run holds one transaction over the decisions and the marks of the
// mined sessions, so a failure anywhere leaves both unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core_miner/mine/answer.hpp"
#include "core_miner/miner/error.hpp"
#include "core_model/redact.hpp"
#include "core_model/types.hpp"
#include "core_store/db/store.hpp"

namespace core_miner::mine {

struct ApplyCounts {
  uint64_t kept = 0;
  uint64_t merged = 0;
  uint64_t replaced = 0;
  uint64_t skipped = 0;
};

// Local cards read for applying (the prompt shows fewer).
inline constexpr int64_t kApplyCards = 200;

struct RedactedCard {
  core_model::types::PlaybookBody body;
  std::vector<core_model::redact::RedactHit> hits;  // title's first, then when to use, do this, avoid, do not use when
};
// The body with each of its five texts redacted.
RedactedCard redact_playbook_card(const core_model::types::PlaybookBody& body);

// Applies the decisions in order against the first 200 live local cards as
// they stand when the call starts (cards written by the call are not among
// them):
//   SKIP: skipped.
//   KEEP: a card whose title and do-this are not blank and whose redacted
//     body is not the content of a listed card becomes a new local candidate
//     with the decision's workstream and evidence; else skipped.
//   MERGE: the target's body replaced by the redacted card (when given),
//     version + 1, evidence added; without a target, skipped.
//   REPLACE: with a card, a new candidate superseding the target, and the
//     target archived with the note "被新卡 {} 替代"; without a card, skipped.
// Evidence: one row per source session with the redacted quote. The evidence
// count is the store's: distinct evidence sessions.
// A MERGE or REPLACE target that names no listed card fails the whole call
// (`Json`) before anything is written; store failures end it (`Store`).
miner::MineResult<ApplyCounts> apply_decisions(core_store::Store& store, std::span<const MineDecision> decisions);

}  // namespace core_miner::mine
