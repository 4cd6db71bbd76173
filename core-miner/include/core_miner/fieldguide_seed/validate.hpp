// The check of a one-shot review answer. The answer is read into its
// records, every text cleaned (trimmed, redacted, clipped), and each
// conclusion tested against the candidate's evidence: every claim must cite
// real events of the transcript (an E{n} past its end is refused, never
// dropped), the kind of the cited events must fit the claim (the user's own
// words for what the user said, a passed check for a success, an error for a
// failure, a deviation and a fix before the passing check for a recovery),
// and no species text may leak into the work review. The first failing rule
// gives its fixed message.
//
// Pure apart from redaction's shared compiled rules; any thread.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core_miner/fieldguide_seed/messages.hpp"
#include "core_miner/fieldguide_seed/prompt.hpp"
#include "core_miner/provider/decode.hpp"

namespace core_miner::fieldguide_seed {

struct Accepted {
  OneShotReview review;
};
struct Skipped {
  std::string reason;
};
struct Rejected {
  std::string message;
};

// The outcome of a readable answer.
using OneShotVerdict = std::variant<Accepted, Skipped, Rejected>;

// Reads `answer` (the JSON object cut out of the provider's reply) and checks
// it against `matter`, whose prompt was sent with `species` and `size`. An
// answer that does not read is the reader's error.
std::expected<OneShotVerdict, provider::DecodeError> parse_and_validate_one_shot_llm_output(
    std::string_view answer, const ReviewMatter& matter, const SpeciesSeed& species, double size);

// The evidence test of a cleaned case: the facts kept with it, or the
// rejection text.
std::expected<core_store::fieldguide::ReviewFacts, std::string> verified_evidence(
    const OneShotCaseOutput& c, std::span<const core_store::fieldguide::ReviewEvidence> evidence);

// The stored `json_out` of an accepted answer: keys in byte order at every
// level, two spaces of indentation.
std::string one_shot_json_out(const OneShotCaseOutput& c, const SpecimenFlavorOutput& flavor);

}  // namespace core_miner::fieldguide_seed
