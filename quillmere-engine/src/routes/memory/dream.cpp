#include "routes/memory/dream.hpp"

namespace quillmere_engine::routes::memory {

RouteResult<bool> require_enabled_flag(std::optional<bool> enabled) {
  if (!enabled) return std::unexpected(RouteError::bad_request(ENABLED_FLAG_MISSING));
  return *enabled;
}

}  // namespace quillmere_engine::routes::memory
