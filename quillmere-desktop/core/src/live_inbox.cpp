/*
 * Picks out of each snapshot the unread rows that newly wait or have just finished, and gathers
 * finished ones into a completion for a visible panel. The highest sequence seen so far is
 * remembered, so a row counts again only with a higher number.
 */
#include "quillmere_desktop/core/live_inbox.hpp"

#include <algorithm>

namespace quillmere_desktop::core {

std::optional<std::vector<LiveSessionDTO>> LiveInbox::receive(const LiveSnapshotDTO& snap) {
  // No value means an outdated snapshot; an empty list means it was accepted without news.
  if (latest_ && snap.generated_at_ms < latest_->generated_at_ms) return std::nullopt;
  const uint64_t before = last_sequence_;
  std::vector<LiveSessionDTO> fresh;
  for (const auto& s : snap.sessions) {
    if (!s.unread || s.notify_seq <= before) continue;
    const bool waiting = s.status == "needs_input";
    const bool just_done = s.status == "done" && s.status_since_ms > snap.generated_at_ms - LiveSnapshotDTO::kRecentMs;
    if (waiting || just_done) fresh.push_back(s);
  }
  // Raised only after the loop above, and by skipped rows too.
  for (const auto& s : snap.sessions) last_sequence_ = std::max(last_sequence_, s.notify_seq);
  latest_ = snap;
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const LiveSessionDTO& a, const LiveSessionDTO& b) { return a.notify_seq < b.notify_seq; });
  return fresh;
}

std::optional<LiveCompletion> LiveCompletion::make(const std::vector<LiveSessionDTO>& fresh, bool visible,
                                                   bool expanded) {
  LiveCompletion c;
  for (const auto& s : fresh)
    if (s.status == "done" && s.unread) c.sequences.push_back(s.notify_seq);
  if (!visible || c.sequences.empty()) return std::nullopt;
  c.auto_collapse = !expanded;
  return c;
}

}  // namespace quillmere_desktop::core
