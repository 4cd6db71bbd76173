// The automatic-review schedule: the closed record the settings route reads
// and the meta value "fieldguide_review_schedule" it is stored under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_model/fields.hpp"
#include "core_store/db/store.hpp"

namespace quillmere_engine::routes::review {

inline constexpr std::string_view SCHEDULE_META_KEY = "fieldguide_review_schedule";

struct ReviewSchedule {
  bool idleEnabled = false;
  int64_t cadenceDays = 0;
};

constexpr auto record_table(core_model::fields::Tag<ReviewSchedule>) {
  namespace f = core_model::fields;
  return f::table("ReviewSchedule", true, f::field("idleEnabled", &ReviewSchedule::idleEnabled),
                  f::field("cadenceDays", &ReviewSchedule::cadenceDays));
}

// Compact, `idleEnabled` first.
std::string schedule_text(const ReviewSchedule& s);

// The stored schedule: none when no value is stored; a value that does not
// read is a JSON store error.
core_store::StoreResult<std::optional<ReviewSchedule>> load_review_schedule(core_store::Store& store);

}  // namespace quillmere_engine::routes::review
