/*
 * Builds ingest errors from store errors and turns an error into text, with a prefix chosen by its
 * kind before the detail.
 */
#include "core_ingest/error.hpp"

#include "core_store/db/store.hpp"

namespace core_ingest {

IngestError IngestError::store(const core_store::StoreError& e) { return store(e.message()); }

std::string IngestError::message() const {
  switch (kind) {
    case Kind::Store:
      return "Store error: " + detail;
    case Kind::Sqlite:
      return "SQLite error: " + detail;
    case Kind::Io:
      break;
  }
  return "IO error: " + detail;
}

}  // namespace core_ingest
