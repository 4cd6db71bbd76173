// Provider kinds as an enumeration member of a record table: the eight JSON
// names, exact, in kind order (the lenient parser is for texts people type).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "core_miner/provider/kinds.hpp"
#include "core_model/fields.hpp"

namespace core_miner::provider {

inline std::span<const std::string_view> enum_names(core_model::fields::Tag<ProviderKind>) {
  static const std::array<std::string_view, kAllProviderKinds.size()> names = [] {
    std::array<std::string_view, kAllProviderKinds.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = json_name(kAllProviderKinds[i]);
    return out;
  }();
  return names;
}

}  // namespace core_miner::provider
