/*
 * Converts a store error into an EngineError of kind Store.
 */
#include "engine_error.hpp"

#include "core_store/db/store.hpp"

namespace quillmere_engine {

EngineError::EngineError(const core_store::StoreError& e) : EngineError(Kind::Store, e.message()) {}

}  // namespace quillmere_engine
