// Small steps of the task board store's larger operations, working on records
// the caller has already read: day offsets of the board, matching cached
// reviews to AI task cards, the session keys of a card, sampling turning
// events, and the six feature predicates of the feature comparison.
// Pure apart from the containers passed in; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core_model/types.hpp"
#include "core_store/analytics/helpers.hpp"
#include "core_store/tasks/evidence.hpp"

namespace core_store::tasks::store {

using SessionKeySet = std::unordered_set<std::string>;
// Session key -> that session looked before it first changed anything.
using ReadFirstMap = std::unordered_map<std::string, bool>;

// Local calendar days from the day of `ms` to `reference`: positive for an
// earlier day, 0 the same day, negative a later one; none when `ms` has no
// representable local date.
std::optional<int64_t> local_day_offset(const analytics::CalendarDay& reference, int64_t ms);

// The card whose `session_ids` hold the most keys of `sessions` (a repeated
// key counts each time); the later card wins a tie. Cards in list order; an
// empty list gives an empty id and 0.
std::pair<std::string, std::size_t> best_matching_ai_card(std::span<const AiTaskCardRecord> cards,
                                                          const SessionKeySet& sessions);

// The card's session keys as a set.
SessionKeySet card_session_ids(AiTaskCardRecord card);

// Samples `event` once per extraction: the first call for an event id marks
// it taken and, when its redacted summary is not blank, appends a sample
// with the text clamped to 220 characters.
void push_turning_event_sample(SessionKeySet& taken, std::vector<EvidenceEventSample>& samples,
                               const core_model::types::EventCore& event, std::string_view role_hint);

// One feature of the feature comparison: its label and its test.
struct FeaturePredicate {
  std::string_view label;
  bool (*passes)(const core_model::types::SessionRecord& session, const ReadFirstMap& read_first);
};

// The six features, in comparison order.
extern const std::array<FeaturePredicate, 6> kFeaturePredicates;

}  // namespace core_store::tasks::store
