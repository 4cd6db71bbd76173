// Building the provisional events of the line parsers: one place that fills
// the fields every parser sets the same way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_model/dotted.hpp"
#include "core_model/types.hpp"

namespace core_ingest::parsers::detail {

using core_model::types::EventCore;
using core_model::types::EventKind;

// Where an event's raw record lives.
struct RawPlace {
  std::string_view source_path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

inline EventCore make_event(std::string_view agent, EventKind kind, int64_t seq, uint32_t turn,
                            int64_t ts_ms, std::string summary, const RawPlace& at) {
  EventCore e;
  e.agent_id = std::string(agent);
  e.kind = kind;
  e.seq = seq;
  e.dotted_order = core_model::dotted::make_dotted_order(turn, std::nullopt, static_cast<uint64_t>(seq));
  e.ts_ms = ts_ms;
  e.short_summary = std::move(summary);
  e.pointer.source_path = std::string(at.source_path);
  e.pointer.byte_offset = at.offset;
  e.pointer.byte_len = static_cast<uint32_t>(std::min<uint64_t>(at.length, UINT32_MAX));
  return e;
}

// Modification time in whole seconds (floored) times 1000.
inline int64_t mtime_floor_ms(int64_t mtime_ns) {
  const int64_t s = mtime_ns >= 0 ? mtime_ns / 1'000'000'000 : -((-mtime_ns + 999'999'999) / 1'000'000'000);
  return s * 1000;
}

}  // namespace core_ingest::parsers::detail
