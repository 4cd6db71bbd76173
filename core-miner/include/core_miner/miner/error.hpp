// The error every miner reports: a store failure, a provider failure, or an
// answer that did not read. The display text is the message shown wherever a
// miner error is reported ("Store error: …", "Provider error: …", "JSON parse
// error: …"). Plain value; any thread.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "core_miner/provider/decode.hpp"
#include "core_miner/provider/kinds.hpp"
#include "core_store/db/store.hpp"

namespace core_miner::miner {

class MineError {
 public:
  enum class Kind { Store, Provider, Json };

  MineError(core_store::StoreError e) : error_(std::move(e)) {}
  MineError(provider::ProviderError e) : error_(std::move(e)) {}
  MineError(provider::DecodeError e) : error_(std::move(e)) {}

  Kind kind() const { return static_cast<Kind>(error_.index()); }
  // The held error of each kind; null for the other kinds.
  const core_store::StoreError* store() const { return std::get_if<core_store::StoreError>(&error_); }
  const provider::ProviderError* provider() const { return std::get_if<provider::ProviderError>(&error_); }
  const provider::DecodeError* json() const { return std::get_if<provider::DecodeError>(&error_); }

  // "Store error: {}", "Provider error: {}" or "JSON parse error: {}" around
  // the held error's display text.
  std::string message() const;

 private:
  std::variant<core_store::StoreError, provider::ProviderError, provider::DecodeError> error_;
};

template <class T>
using MineResult = std::expected<T, MineError>;

}  // namespace core_miner::miner
