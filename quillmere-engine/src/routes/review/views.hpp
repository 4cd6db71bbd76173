// The read views of the field guide: the daily review (GET
// /api/review/daily) and the atlas (GET /api/fieldguide/atlas). They read
// the frame's store and write nothing. Any pool thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "routes/frame.hpp"

namespace quillmere_engine::routes::review {

// The daily list's length from its query text: unsigned decimal with an
// optional "+", 40 when unreadable, clamped to 1..=100.
uint64_t daily_limit(std::optional<std::string_view> text);

RouteResult<Answer> daily(Call& call);
RouteResult<Answer> atlas(Call& call);

}  // namespace quillmere_engine::routes::review
