// What playbook mining sends: each session of the window packed into a short
// redacted text (header, goal, at most 24 event lines), and the one prompt
// for the whole window with the existing local cards. Pure; any thread.
#pragma once

#include <span>
#include <string>

#include "core_miner/miner/error.hpp"
#include "core_model/types.hpp"

namespace core_miner::mine {

// Events per session read for packing; event lines and cards in the prompt.
inline constexpr uint64_t kEventsPerSession = 400;
inline constexpr std::size_t kEventLines = 24;
inline constexpr std::size_t kPromptCards = 30;

// Lines joined by "\n", none at the end:
//   "=== SESSION {id} [agent={agent}, workstream={cluster or general}, corrections={n}, errors={n}] ==="
//   "GOAL: {clean goal}"
//   "  [#{seq, 3 digits at least} {USER|AI|ERR}] {summary}" for user and
//   assistant events and error-flagged tool results and errors with a
//   summary, at most 24.
// Every text but the session id and agent id is redacted; a redaction that
// could not scan its text fails the packing.
miner::MineResult<std::string> pack_session_for_mining(const core_model::types::SessionRecord& session,
                                                       std::span<const core_model::types::EventCore> events);

// The fixed instructions, the first 30 cards as "- id={} | title={} | when={} |
// do={}" lines (texts redacted; "（当前为空）" without cards), then the window
// header with the number of sessions and the packed texts joined by an empty
// line, and a final "\n".
miner::MineResult<std::string> build_sliding_window_prompt(std::span<const std::string> packed,
                                                           std::span<const core_model::types::PlaybookCard> cards);

}  // namespace core_miner::mine
