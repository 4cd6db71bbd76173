// Written forms of the review engine's payloads: review evidence as compact
// JSON and the review-job input array whose SHA-256 decides whether a
// thread needs a new review. The forms are part of the stored data's
// contract (every stored job's input hash depends on them byte for byte).
//
// Compact JSON, members in the listed order, nothing left out; strings with
// the standard short escapes (quote, backslash, \b \t \n \f \r), other
// control characters as \u00xx in lower-case hex, all other characters as
// UTF-8 (an invalid byte as U+FFFD). Writers append to the caller's buffer.
// Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core_store/fieldguide/review_docs.hpp"

namespace core_miner::review_engine {

// `text` as a JSON string literal.
void append_json_string(std::string& out, std::string_view text);

// One evidence item: session_id, event_id, event_seq, ts_ms, role, text,
// claims.
void append_evidence_json(std::string& out, const core_store::fieldguide::ReviewEvidence& e);
// A list of evidence items as a JSON array.
void append_evidence_list_json(std::string& out, std::span<const core_store::fieldguide::ReviewEvidence> items);
// A list of three-text tuples as an array of three-string arrays.
void append_triples_json(std::string& out, std::span<const std::array<std::string, 3>> triples);

// The six-item input array of a review job: policy id, title, directory (or
// null), evidence, summed turns, and per member [session_id, verdict_label,
// verdict_source].
std::string review_input_json(std::string_view policy, std::string_view title,
                              const std::optional<std::string>& directory,
                              std::span<const core_store::fieldguide::ReviewEvidence> evidence, int64_t turns,
                              std::span<const std::array<std::string, 3>> members);

}  // namespace core_miner::review_engine
