/*
 * Reads the transcript size limit from an environment variable, using the default when it is unset
 * or not a plain decimal number.
 */
#include "core_miner/fieldguide_seed/budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "core_model/unicode.hpp"

namespace core_miner::fieldguide_seed {

std::size_t transcript_budget_from(std::optional<std::string_view> value) {
  if (!value || !core_model::unicode::is_valid_utf8(*value)) return kDefaultTranscriptBudget;
  std::string_view t = core_model::unicode::trim(*value);
  // from_chars accepts no plus sign, so one is removed; "++5" and "-5" then fail the digit test.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultTranscriptBudget;
  uint64_t n = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  // A number too large for 64 bits gives the default, whereas one that fits but exceeds the
  // maximum is clamped to it.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return kDefaultTranscriptBudget;
  return static_cast<std::size_t>(std::clamp<uint64_t>(n, kMinTranscriptBudget, kMaxTranscriptBudget));
}

std::size_t review_transcript_char_budget() {
  const char* v = std::getenv(kTranscriptBudgetVar);
  return transcript_budget_from(v ? std::optional<std::string_view>(v) : std::nullopt);
}

}  // namespace core_miner::fieldguide_seed
