// The local rules of task organising: the card id made from a proposed name,
// the three card statuses, and the offline task cards, which sort recent
// sessions into seven keyword topics (or their folders) without any AI.
// Nothing here leaves the machine. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_miner/organize/brief_lines.hpp"
#include "core_store/tasks/evidence.hpp"

namespace core_miner::organize {

inline constexpr std::string_view kNoFolder = "无目录对话";
inline constexpr std::string_view kOfflineProvider = "offline_heuristic";
// Most offline cards made.
inline constexpr std::size_t kOfflineCards = 8;

// "ai-card:" and the first 36 characters of the text with ASCII letters
// lowered, every other character but a-z and 0-9 a "-", runs of "-" joined
// and "-" trimmed; "ai-card:topic-{position + 1}" when nothing is left.
std::string sanitize_card_slug(std::string_view proposed, std::size_t position);

// "blocked" when a failure is among the two newest briefs and failures are
// at least the good ones; "done" with good ones and no failure; else
// "active". Briefs newest first.
std::string derive_card_status(std::span<const SessionBrief> briefs);
// The proposed status when it names one (done, finished, … 卡住), else the
// status derived from the briefs.
std::string normalize_card_status(std::string_view proposed, std::span<const SessionBrief> briefs);

// At most 8 cards of the briefs (newest first) by keyword topic, or by
// folder for the rest; every card stamped with `window_days` and
// `timestamp_ms`, provider "offline_heuristic". Never fails.
std::vector<core_store::tasks::AiTaskCardRecord> build_offline_semantic_cards(std::span<const SessionBrief> briefs,
                                                                              int64_t window_days,
                                                                              int64_t timestamp_ms);

// The three most frequent folders of `briefs`, most frequent first, without
// "无目录对话" (equal counts: first seen first).
std::vector<std::string> top_folders(std::span<const SessionBrief* const> briefs);

}  // namespace core_miner::organize
