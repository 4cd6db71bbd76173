/*
 * Writes the schedule as JSON text and reads the stored text back, keeping a store failure, no
 * stored value and an unreadable value apart for the caller.
 */
#include "routes/review/schedule.hpp"

#include "routes/body.hpp"

namespace quillmere_engine::routes::review {

std::string schedule_text(const ReviewSchedule& s) {
  // Joined by hand without escaping, since a bool and an integer hold nothing to escape.
  return std::string("{\"idleEnabled\":") + (s.idleEnabled ? "true" : "false") +
         ",\"cadenceDays\":" + std::to_string(s.cadenceDays) + "}";
}

core_store::StoreResult<std::optional<ReviewSchedule>> load_review_schedule(core_store::Store& store) {
  auto text = store.get_meta(SCHEDULE_META_KEY);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<ReviewSchedule>{};
  auto s = body::parse_record<ReviewSchedule>(**text);
  if (!s) return std::unexpected(core_store::StoreError::json(s.error()));
  return std::optional<ReviewSchedule>{*s};
}

}  // namespace quillmere_engine::routes::review
