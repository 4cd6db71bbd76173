// The AI side of the catch-up brief: the prompt the fast provider gets (a
// fixed instruction text and one compact JSON document of the threads and
// saved lessons, every text redacted and clamped), the answer schema, and
// the hydration that turns an answer into the brief. The answer supplies
// texts only: which items exist, and every id, label, folder, file list and
// age in them, come from the threads. Pure apart from the clock read of the
// hydrated brief; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_miner/catchup/answer.hpp"
#include "core_miner/catchup/records.hpp"
#include "core_miner/catchup/rules.hpp"
#include "core_miner/provider/decode.hpp"
#include "core_miner/provider/kinds.hpp"

namespace core_miner::catchup {

// The shown name of an agent id ("codex" → "Codex", empty → "Agent");
// unknown ids stay as they are. Exact comparison.
std::string agent_display_name(std::string_view agent_id);

// The instruction text (the minutes away in its third line) and then the
// input document {away_minutes, saved_memory_hints, threads} as compact JSON
// with sorted keys. Session ids, agent ids, folders, verdicts and the rest
// of the digests never reach the provider.
std::string catchup_prompt(std::span<const ThreadPacket> threads, std::span<const CatchupMemoryHint> hints,
                           uint32_t away_minutes);

// The answer schema: {headline, items: [{s, title, state, where_you_left_off,
// memory_hint, suggestions: [{label, why, prompt, kind}]}]}, all closed.
nlohmann::json catchup_schema();

// "resume", "verify", "followup" and "decide" (trimmed, ASCII case folded)
// as they are; anything else by the state: decide when waiting, verify when
// finished, resume otherwise.
std::string normalize_action_kind(std::string_view kind, ThreadState state);

// The brief an answer gives the threads: one item per thread, first the
// answered threads in answer order (the first item of a key wins), then the
// others from the offline rules in thread order; texts tidied or trimmed and
// clamped; `provider` and `model` those of `kind`. An answer that does not
// read is the reader's error.
std::expected<CatchupBrief, provider::DecodeError> hydrate_brief(std::span<const ThreadPacket> threads,
                                                                 std::string_view answer, uint32_t away_minutes,
                                                                 provider::ProviderKind kind,
                                                                 std::optional<int64_t> now_ms = std::nullopt);

}  // namespace core_miner::catchup
