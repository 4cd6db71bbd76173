// The review transcript: the one place where a session's raw events become
// reviewable text. It walks the events of one or more sessions and gives one
// short, redacted evidence line per event worth reading, each tagged with a
// role and pointing back to its event: noise dropped (system events,
// injected prompts, read-only lookups, sandbox chatter), runs of lookups
// folded into one context line, tool output read for exit codes and test
// markers, base64 payloads stripped, and the whole list fitted into a
// character budget that keeps the items that matter most.
//
// The n-th item of the list is the event reference E{n} of the review prompts.
// Lengths count Unicode scalar values. Stateless; any thread. The default
// payload reader opens the agents' log files (blocking).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_model/types.hpp"
#include "core_store/db/store.hpp"
#include "core_store/fieldguide/review_docs.hpp"

namespace core_miner::review_engine {

using core_store::fieldguide::ReviewEvidence;

// One session with its events in the order they are rendered; the list may
// also hold events of other sessions (child results merged in by the
// caller), which are told apart by their `session_id`.
struct TranscriptPair {
  const core_model::types::SessionRecord& session;
  std::span<const core_model::types::EventCore> events;
};

// How an event's raw record is read (the store's `read_raw_payload` unless a
// caller brings its own).
using PayloadReader = std::function<core_store::StoreResult<std::string>(const core_model::types::PayloadPointer&)>;

// Budget note that leads a list cut to its budget.
inline constexpr std::string_view kBudgetNote = "上下文超出预算，部分记录省略，缺项不可推断";

// The evidence list of `pairs` within `max_chars` (each item costs its
// characters plus one). Never fails; an empty `pairs` gives an empty list.
std::vector<ReviewEvidence> review_transcript(std::span<const TranscriptPair> pairs, std::size_t max_chars);
std::vector<ReviewEvidence> review_transcript(std::span<const TranscriptPair> pairs, std::size_t max_chars,
                                              const PayloadReader& read_payload);

// The display line of every item of `review_transcript`, in order, and the
// sum of their character counts.
std::pair<std::vector<std::string>, std::size_t> build_full_matter_transcript(std::span<const TranscriptPair> pairs,
                                                                              std::size_t max_chars);

// Trimmed; a text longer than `max` keeps its first max − 1 characters
// followed by "…" (just "…" for 0).
std::string clamp_chars_clean(std::string_view text, std::size_t max);

// Data URLs' base64 parts become "[base64数据已省略]"; in a text over 256
// bytes, encoded runs over 140 bytes (an upper-case letter and a digit, no
// "http") become "[编码数据已省略]".
std::string strip_base64_blobs(std::string_view text);

}  // namespace core_miner::review_engine
