// What the one-shot answer check needs of the evidence: clipping a text to a
// character budget, the shareable copy of one evidence item, and resolving
// an answer's event reference (E7) to the item it cites. Pure; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core_miner/fieldguide_seed/messages.hpp"
#include "core_store/fieldguide/review_docs.hpp"

namespace core_miner::fieldguide_seed {

// Characters of an evidence text in a copy.
inline constexpr std::size_t kEvidenceClipChars = 320;

// Trimmed; more than `max` characters keep the first max − 1 and "…".
std::string clip_chars(std::string_view text, std::size_t max);

// The item with its text redacted and clipped to 320 characters and no claims.
core_store::fieldguide::ReviewEvidence clip_evidence(const core_store::fieldguide::ReviewEvidence& item);

// The position and item that "E{n}" names in `evidence` (none: no list), or
// the rejection text: "引用编号无效" for anything but an upper-case E and a
// number from 1 (one optional "+", leading zeros allowed, 64 bits);
// "引用没有指向真实事件" past the end, for a context item, or an item without
// session or event id.
std::expected<std::pair<std::size_t, const core_store::fieldguide::ReviewEvidence*>, std::string_view>
resolve_event_ref(std::optional<std::span<const core_store::fieldguide::ReviewEvidence>> evidence, std::string_view ref);

}  // namespace core_miner::fieldguide_seed
