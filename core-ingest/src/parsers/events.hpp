// Building the provisional events of the line parsers: one place that fills
// the fields every parser sets the same way, the builders of the parsers
// that keep a turn-numbered state, and the typed-prompt step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core_ingest/triage.hpp"
#include "core_model/dotted.hpp"
#include "core_model/saturating.hpp"
#include "core_model/signals.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"

namespace core_ingest::parsers::detail {

using core_model::types::EventCore;
using core_model::types::EventKind;

// The longest short summary of an event made from a text, in characters.
inline constexpr std::size_t kSummaryChars = 220;

// `text` with its white space collapsed, cut to a summary's length.
inline std::string collapsed_summary(std::string_view text) {
  return triage::truncate_chars(core_model::unicode::collapse_white_space(text, kSummaryChars + 1), kSummaryChars);
}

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

// ---- turn-numbered states -------------------------------------------------------
//
// The builders below serve the parse states (Claude Code, Codex) that keep
// `seq`, `turn`, `source_path`, `events` and `signals`, and name their agent
// in `State::kAgentId`.

// The line being handled: where it is and its time.
struct LineAt {
  uint64_t offset = 0;
  uint64_t length = 0;
  int64_t ts = 0;
};

// Appends an event of the line at the state's current `seq`.
template <class State>
void push_event(State& st, const LineAt& line, EventKind kind, std::string summary, uint32_t turn_for_order,
                std::optional<std::string> tool_name = std::nullopt,
                std::optional<std::string> origin = std::nullopt, bool is_error = false) {
  EventCore e = make_event(State::kAgentId, kind, static_cast<int64_t>(st.seq), turn_for_order, line.ts,
                           std::move(summary), {st.source_path, line.offset, line.length});
  e.tool_name = std::move(tool_name);
  e.is_error = is_error;
  e.user_origin = std::move(origin);
  st.events.push_back(std::move(e));
}

// The turn that events other than typed prompts are ordered under.
template <class State>
uint32_t other_turn(const State& st) {
  return std::max<uint32_t>(st.turn, 1);
}

// A user interruption: counted, marks the turn, and leaves a system event
// saying `summary`.
template <class State>
void push_interrupt(State& st, const LineAt& line, std::string_view summary) {
  ++st.signals.interrupt_count;
  st.signals.last_turn_interrupted = true;
  ++st.seq;
  push_event(st, line, EventKind::system, std::string(summary), other_turn(st));
}

// The first steps with a user text: an interruption (an event saying
// `interrupt_summary`), or injected context (kept, white space collapsed, as
// an "injected" user event when anything is left). True when the text was
// either and needs nothing more.
template <class State, class Line>
bool push_interrupt_or_injected(State& st, const Line& line, std::string_view text,
                                std::string_view interrupt_summary) {
  if (core_model::signals::is_user_interrupt_text(text)) {
    push_interrupt(st, line, interrupt_summary);
    return true;
  }
  if (!st.rules->is_injected_user_text(text)) return false;
  std::string s = core_model::unicode::collapse_white_space(text);
  if (!s.empty()) {
    ++st.seq;
    push_event(st, line, EventKind::user, triage::truncate_chars(s, kSummaryChars), other_turn(st), std::nullopt,
               "injected");
  }
  return true;
}

// How far apart two times read from a file are, saturated.
inline int64_t time_distance(int64_t a, int64_t b) {
  return a > b ? core_model::sat_sub(a, b) : core_model::sat_sub(b, a);
}

// ---- typed prompts -------------------------------------------------------------

// The step of a user text that is neither an interruption nor injected
// context: an automated prompt only sets its flag; any other text counts as
// input and, cleaned, may be the prompt of a new turn (the caller moves its
// turn and sequence on, and clears the interrupted mark, when it takes it).
// Returns the cleaned prompt, or nothing when none is left.
inline std::optional<std::string> typed_prompt(triage::ExtraSignals& sig, std::string_view text) {
  if (triage::is_automated_prompt(text)) {
    sig.has_automated_prompt = true;
    return std::nullopt;
  }
  sig.input_text_bytes += static_cast<int64_t>(text.size());
  std::string clean = triage::clean_user_text(text, kSummaryChars);
  if (clean.empty()) return std::nullopt;
  return clean;
}

// Modification time in whole seconds (floored) times 1000.
inline int64_t mtime_floor_ms(int64_t mtime_ns) {
  const int64_t s = mtime_ns >= 0 ? mtime_ns / 1'000'000'000 : -((-mtime_ns + 999'999'999) / 1'000'000'000);
  return s * 1000;
}

}  // namespace core_ingest::parsers::detail
