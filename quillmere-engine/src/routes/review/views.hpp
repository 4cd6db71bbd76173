// The read views of the field guide: the daily review (GET
// /api/review/daily) and the atlas (GET /api/fieldguide/atlas). They read
// the store and write nothing; their answers are kept while the database is
// unchanged (view_cache.hpp). Any pool thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "routes/frame.hpp"

namespace quillmere_engine::routes::review {

// The daily list's length from its query text: unsigned decimal with an
// optional "+", 40 when unreadable, clamped to 1..=100.
uint64_t daily_limit(std::optional<std::string_view> text);

// Kept views: each opens its own store when its kept answer is not current.
RouteResult<http::Response> daily(Call& call);
RouteResult<http::Response> atlas(Call& call);

}  // namespace quillmere_engine::routes::review
