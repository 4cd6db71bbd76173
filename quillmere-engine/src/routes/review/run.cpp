#include "routes/review/run.hpp"

#include "core_model/unicode.hpp"
#include "http/request.hpp"

namespace quillmere_engine::routes::review {

std::optional<int64_t> parse_ms_meta(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return http::parse_signed(core_model::unicode::trim(*text));
}

}  // namespace quillmere_engine::routes::review
