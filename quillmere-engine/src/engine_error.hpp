// The engine's typed error: what kind of thing failed and the text a
// diagnostic line or an error answer shows. The libraries' errors convert
// into it where the engine calls them; no exception carries one.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace core_store {
class StoreError;
}

namespace quillmere_engine {

class EngineError {
 public:
  enum class Kind {
    Store,   // the store could not be opened or written
    Ingest,  // an ingest run failed
    Io,      // a file of the engine's own (live.port, live.token)
    System,  // the operating system refused a resource (randomness)
  };

  EngineError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // Keeps the store error's display text.
  EngineError(const core_store::StoreError& e);  // NOLINT: implicit, for QM_TRY

  static EngineError ingest(std::string message) { return {Kind::Ingest, std::move(message)}; }
  static EngineError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static EngineError system(std::string message) { return {Kind::System, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The display text, without a prefix of its own.
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

}  // namespace quillmere_engine
