// The character budget of one review transcript, from the environment.
// Read anew on every call; any thread (as far as the environment is not
// being changed meanwhile).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace core_miner::fieldguide_seed {

inline constexpr const char* kTranscriptBudgetVar = "DIDUV_ADAVOV_OREDUZEDOR_ADURA";
inline constexpr std::size_t kDefaultTranscriptBudget = 120'000;
inline constexpr std::size_t kMinTranscriptBudget = 10'000;
inline constexpr std::size_t kMaxTranscriptBudget = 600'000;

// `DIDUV_ADAVOV_OREDUZEDOR_ADURA` read as an unsigned decimal (trimmed, an
// optional leading "+") and clamped to 10,000..600,000; 120,000 when it is
// unset, not valid text, or not such a number.
std::size_t review_transcript_char_budget();
// The same rule on a given value (none: unset).
std::size_t transcript_budget_from(std::optional<std::string_view> value);

}  // namespace core_miner::fieldguide_seed
