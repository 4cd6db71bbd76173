// A nudge: a short message the user sends from the desktop app into a
// running agent session. Admission checks it against the live table, picks
// its route and records the attempt as the session's receipt; settling
// writes the delivery's outcome into that receipt. Both take the table lock
// only for their own check-and-update and publish nothing (the next
// snapshot carries the receipt). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live/state.hpp"

namespace quillmere_engine::live::delivery {

// A delivery command of the desktop app.
struct Nudge {
  std::string session_id;  // the live session key
  std::string request_id;  // canonical lower-case UUID (checked by the reader)
  int64_t turn_started_ms = 0;  // the turn the user saw
  std::string mode;        // "hook", "inbox", "queue" or "steer"
  std::string text;
};

// Reads one command line as a nudge: exactly the five members, each once,
// of their types ("turn_started_ms" a signed 64-bit integer). None otherwise.
std::optional<Nudge> parse_nudge(std::string_view line);

// Where an admitted nudge goes, with what the channel needs.
struct Route {
  enum class Kind { queue, steer, inbox, hook };
  Kind kind = Kind::queue;
  std::optional<std::string> codex_home;  // queue, steer
  std::optional<std::string> turn_id;     // steer: the expected running turn
  std::optional<std::string> prompt_id;   // hook: the Claude prompt the hand-off belongs to
};

inline constexpr int64_t STALE_TABLE_MS = 20000;
inline constexpr int64_t REPEAT_WINDOW_MS = 4999;
inline constexpr std::size_t MAX_NUDGE_BYTES = 3000;

// Admits the nudge and writes its receipt ("sending"), rejects it (receipt
// "rejected": stale table, another turn, a channel not offered, an empty,
// oversized or NUL-carrying text), or drops it without a trace (unknown
// session, the same request again, a delivery in flight, the same text
// within five seconds of an attempt that was not rejected).
std::optional<Route> admit_nudge(LiveState& live, const Nudge& nudge);

// Sets the final status, only while the receipt is still this request's and
// still "sending".
void settle_receipt(LiveState& live, const Nudge& nudge, std::string_view status);

}  // namespace quillmere_engine::live::delivery
