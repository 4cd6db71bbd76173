// Review candidates: the work threads of the recent window worth a second
// look. Sessions that ended in the window are filtered and ranked (cued
// first, then corrected or recovered, then with errors, with one smooth
// session kept among the first anchors); each anchor is grouped with the
// other sessions of its organised task card in the same folder into a
// thread, the thread is rendered as a review transcript, and a thread with
// something to review that was not reviewed with exactly this input before
// becomes one candidate.
//
// `collect_review_candidates` runs on the caller's store and thread and
// keeps nothing between calls; `run` is the same step for the job runner,
// on its own store. Each log file behind the events is opened once per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_miner/miner/context.hpp"
#include "core_miner/miner/error.hpp"
#include "core_store/db/store.hpp"
#include "core_store/fieldguide/records.hpp"
#include "core_store/fieldguide/review_docs.hpp"

namespace core_miner::review_engine {

// The review policy every input hash and review job is made under.
inline constexpr std::string_view kReviewPolicy = "fg-v5-decision";
// Sessions of the ranked pool that anchors and members are taken from.
inline constexpr std::size_t kPoolSize = 60;
// Most candidates one call builds.
inline constexpr uint64_t kMaxCandidates = 12;
// Unconsumed whip cues `run` reads for the call.
inline constexpr uint64_t kRunCueLimit = 20;

// What one candidate reviews.
struct ReviewMatter {
  std::string session_id;   // the anchor's
  std::string session_ref;  // "MM-DD #abc123" or "MM-DD live"
  std::string agent;
  std::string task_title;
  std::string biome;
  std::string verdict_label;  // the anchor's
  std::vector<core_store::fieldguide::ReviewEvidence> evidence;
  std::optional<std::string> directory;  // the anchor's
  int64_t turn_count = 0;   // summed over the members
  int64_t error_count = 0;  // summed over the members
  std::size_t session_count = 0;  // distinct sessions of the non-context evidence
  std::size_t transcript_chars = 0;  // characters of all evidence texts
};

struct ReviewCandidate {
  std::string fragment_key;  // "zivid:" + the earliest member's session id
  std::string input_hash;    // SHA-256 of the review input array
  std::vector<std::string> whip_cue_ids;
  ReviewMatter matter;
  bool from_whip = false;
  uint8_t severity = 1;  // 1 to 3
};

// The candidates of the last `days` days (clamped to 1..30) in anchor order:
// at most `max_cases` (0 counts as 1, at most 12). Only the cues of
// `whip_cues` copied inside the window count. `now_ms` is the current time
// unless given. The first store error ends the call; nothing partial is
// returned.
core_store::StoreResult<std::vector<ReviewCandidate>> collect_review_candidates(
    core_store::Store& store, std::span<const core_store::fieldguide::WhipCue> whip_cues, int64_t days,
    uint64_t max_cases, std::optional<int64_t> now_ms = std::nullopt);

// The collection on the context's database with its first `kRunCueLimit`
// unconsumed cues; the cancel flag is checked before each store step.
miner::MineResult<std::vector<ReviewCandidate>> run(const miner::MineContext& ctx, int64_t days, uint64_t max_cases);

// Steps of the collection with rules of their own.

// The last six ASCII letters and digits of `session_id`, in their order.
std::string short_session_code(std::string_view session_id);
// 3 for more than 11 turns, corrections or errors above 2, or "failed"; 2 for
// any error or correction or "recovered"; else 1.
uint8_t review_severity(int64_t turns, int64_t corrections, int64_t errors, std::string_view verdict_label);

}  // namespace core_miner::review_engine
