// GET /api/health: whether the engine is up, with its review policy and
// service identifier. No store, no lock. Pure; any thread.
#pragma once

#include <string_view>

#include "routes/frame.hpp"

namespace quillmere_engine::routes {

// The current field-guide review policy; also archived against at start-up.
inline constexpr std::string_view REVIEW_POLICY = "fg-v5-decision";
// The engine's fixed service identifier (engine, API version 2).
inline constexpr std::string_view SERVICE_ID = "quillmere-engine/api-v2";

// {ok, review_policy, service}.
RouteResult<Answer> health(Call& call);

}  // namespace quillmere_engine::routes
