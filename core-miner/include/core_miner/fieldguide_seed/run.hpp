// One one-shot review of a candidate: the prompt for its matter and rolled
// species goes to the provider the context names (normal mode, at most
// `kReviewCallLimit`), the JSON object is cut out of the answer and checked.
// There is no offline review: the offline kind is refused before anything
// is sent.
//
// Blocking: run it on a blocking thread. The call is abandoned through the
// context's stop token; the cancel flag is checked before it.
#pragma once

#include <chrono>

#include "core_miner/fieldguide_seed/validate.hpp"
#include "core_miner/miner/context.hpp"
#include "core_miner/miner/error.hpp"

namespace core_miner::fieldguide_seed {

inline constexpr std::chrono::seconds kReviewCallLimit{120};

// The verdict of the answer. Errors: `Provider` for a failed call (the
// time-out kind when the limit or the context's deadline passed, or the
// caller gave up; `Unavailable` for the offline kind), `Json` for an answer
// that does not read as the answer record.
miner::MineResult<OneShotVerdict> run(const miner::MineContext& ctx, const ReviewMatter& matter,
                                      const SpeciesSeed& species, double size);

}  // namespace core_miner::fieldguide_seed
