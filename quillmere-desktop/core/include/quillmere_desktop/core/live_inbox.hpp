// Every accepted live snapshot passes through the inbox: it refuses a
// snapshot older than the one shown (answers can overtake each other) and
// picks out the sessions that became worth the user's attention since the
// last one. The completion is the set of sessions that just finished, which
// opens the live panel by itself. Plain values; main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quillmere_desktop/core/live_records.hpp"

namespace quillmere_desktop::core {

class LiveInbox {
 public:
  // Accepts `snap` unless it is older than the latest; gives the fresh
  // sessions (possibly none) sorted by notify_seq, or none when refused, in
  // which case nothing changed.
  std::optional<std::vector<LiveSessionDTO>> receive(const LiveSnapshotDTO& snap);

  const std::optional<LiveSnapshotDTO>& latest() const { return latest_; }
  // The highest notify_seq of any accepted snapshot; never decreases.
  uint64_t last_sequence() const { return last_sequence_; }

 private:
  std::optional<LiveSnapshotDTO> latest_;
  uint64_t last_sequence_ = 0;
};

struct LiveCompletion {
  std::vector<uint64_t> sequences;  // never empty
  bool auto_collapse = false;       // fold the panel again by itself

  // The unread "done" sessions of `fresh`, when the mascot is visible; none
  // otherwise. `expanded` is true when the user keeps the panel open.
  static std::optional<LiveCompletion> make(const std::vector<LiveSessionDTO>& fresh, bool visible, bool expanded);
};

}  // namespace quillmere_desktop::core
