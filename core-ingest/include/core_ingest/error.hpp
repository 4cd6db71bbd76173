// The error of the ingest library: a store failure, a failure of a foreign
// SQLite database, or an operating-system I/O failure. Its display text is
// its message. Plain value; any thread.
#pragma once

#include <string>
#include <system_error>

namespace core_store {
class StoreError;
}

namespace core_ingest {

struct IngestError {
  enum class Kind { Store, Sqlite, Io };

  Kind kind = Kind::Io;
  std::string detail;    // the underlying error's own text
  std::error_code code;  // set for Io: the operating-system error

  static IngestError store(std::string text) { return {Kind::Store, std::move(text), {}}; }
  // Carries the store error's display text.
  static IngestError store(const core_store::StoreError& e);
  static IngestError sqlite(std::string text) { return {Kind::Sqlite, std::move(text), {}}; }
  static IngestError io(std::error_code ec, std::string text = {}) {
    if (text.empty()) text = ec.message();
    return {Kind::Io, std::move(text), ec};
  }

  // "Store error: …", "SQLite error: …" or "IO error: …".
  std::string message() const;
};

}  // namespace core_ingest
