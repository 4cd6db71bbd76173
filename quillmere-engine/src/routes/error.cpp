/*
 * Turns store and engine errors into route errors with status 500 and their own text, and writes a
 * route error as JSON.
 */
#include "routes/error.hpp"

#include "core_store/db/store.hpp"
#include "engine_error.hpp"

namespace quillmere_engine::routes {

RouteError::RouteError(const core_store::StoreError& e) : RouteError(500, e.message()) {}
RouteError::RouteError(const EngineError& e) : RouteError(500, e.message()) {}

http::Response error_response(const RouteError& error) { return http::json_error(error.status, error.message); }

}  // namespace quillmere_engine::routes
