// Biome classification: every review case and whip cue lands in one of the
// field guide's four biomes by the kind of work its texts name (interface
// work in the meadow, version control and operations in the timber, writing
// and research in the canopy, debugging in the creek), and by the local
// hour when no keyword names one.
//
// Pure apart from reading the C library's local zone; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace core_miner::review_engine {

// The biome id of "{title} {directory} {extra}" with ASCII letters folded:
// the first keyword group with a substring match, in table order; else
// "creek" for "性能" or an hour below 5 or above 20, else "meadow".
std::string_view classify_biome(std::string_view title, std::optional<std::string_view> directory,
                                std::string_view extra, uint32_t hour);

// The local clock hour (0–23) of `ms` in the C library's zone; 14 when the
// instant lies outside the representable dates.
uint32_t local_hour_from_ms(int64_t ms);

}  // namespace core_miner::review_engine
