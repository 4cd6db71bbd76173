// The review run (POST /api/review/run): its row stands in the router's
// table; its body lands here, beside the rules it reads. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere_engine::routes::review {

// A stored millisecond number (meta "fieldguide_last_review_run_at_ms"):
// trimmed, signed decimal with an optional sign; none when absent or
// unreadable.
std::optional<int64_t> parse_ms_meta(const std::optional<std::string>& text);

}  // namespace quillmere_engine::routes::review
