/*
 * Answers from constants alone and ignores the call, so it needs no open store.
 */
#include "routes/health.hpp"

namespace quillmere_engine::routes {

RouteResult<Answer> health(Call&) {
  http::Json doc = http::Json::object();
  doc["ok"] = true;
  doc["review_policy"] = std::string(REVIEW_POLICY);
  doc["service"] = std::string(SERVICE_ID);
  return doc;
}

}  // namespace quillmere_engine::routes
