// Typed readings of meta values (the generic get/set live on `Store`).
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace core_store::db {

// Integer rule: optional sign then ASCII digits only, fitting 64 bits;
// anything else gives none.
std::optional<int64_t> meta_int(std::string_view text);
// Flag rule: "1", or "true" in any ASCII case; everything else is off.
bool meta_flag(std::string_view text);

}  // namespace core_store::db
