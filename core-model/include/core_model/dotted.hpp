// Ordering keys of events: text that sorts the events of one session by turn
// and then by event number. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace core_model::dotted {

// "t" + turn (>= 5 digits) [+ ".s" + step (>= 3 digits)] + ".e" + event (>= 6 digits).
// Wider numbers are written in full.
std::string make_dotted_order(uint32_t turn, std::optional<uint32_t> step, uint64_t event);

}  // namespace core_model::dotted
