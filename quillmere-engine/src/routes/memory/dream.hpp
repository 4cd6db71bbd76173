// The memory consolidation routes (GET and POST /api/memory/dream, POST
// /api/memory/dream/auto and /api/memory/dream/export): their rows stand in
// the router's table; their bodies land here, beside the rules they read.
// Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "routes/error.hpp"

namespace quillmere_engine::routes::memory {

inline constexpr std::string_view ENABLED_FLAG_MISSING = "请指定是否启用自动整理。";

// The `enabled` member of POST /api/memory/dream/auto when present; else
// the 400 refusal.
RouteResult<bool> require_enabled_flag(std::optional<bool> enabled);

}  // namespace quillmere_engine::routes::memory
