// Change detection of the ingest run: which discovered sources changed since
// their cursors, and the stamp each one had when the run looked at it.
// Any thread; `detect_changes` fans its metadata calls out over the oneTBB pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core_ingest/engine/discovery.hpp"
#include "core_model/types.hpp"

namespace core_ingest::engine {

// Identity of a source file as change detection saw it before the parse.
struct FileStamp {
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// One changed source and where to start reading it (always 0 from the run).
struct PendingSource {
  DiscoveredSource source;
  uint64_t start_offset = 0;
  std::optional<FileStamp> seen;  // the key file's stamp before parsing, when read
};

// What change detection made of the discovered sources.
struct ChangeScan {
  std::vector<PendingSource> pending;  // discovery order
  uint64_t unchanged = 0;              // inode, size and mtime equal the cursor's
  uint64_t unreadable = 0;             // metadata could not be read (one stderr line each)
};

// Splits `sources` (consumed) by their cursors: forced when `rederive` or
// their key path is stale, unchanged when the cursor matches the file, else
// pending. A Grok folder is judged by its chat_history.jsonl.
ChangeScan detect_changes(std::vector<DiscoveredSource> sources,
                          const std::unordered_map<std::string, core_model::types::IngestCursor>& cursors,
                          const std::unordered_set<std::string>& stale_paths, bool rederive);

}  // namespace core_ingest::engine
