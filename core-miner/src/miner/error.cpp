/*
 * Turns a MineError into text whose prefix tells whether the store, the provider or JSON parsing
 * failed.
 */
#include "core_miner/miner/error.hpp"

namespace core_miner::miner {

std::string MineError::message() const {
  switch (kind()) {
    case Kind::Store: return "Store error: " + store()->message();
    case Kind::Provider: return "Provider error: " + provider()->message();
    case Kind::Json: return "JSON parse error: " + json()->display();
  }
  return {};
}

}  // namespace core_miner::miner
