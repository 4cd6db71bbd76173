// Change detection: one metadata call per source against its cursor.
#include "engine/changes.hpp"

#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core_ingest/parsers/mod.hpp"

namespace core_ingest::engine {
namespace fs = std::filesystem;
using core_model::types::IngestCursor;

ChangeScan detect_changes(std::vector<DiscoveredSource> sources,
                          const std::unordered_map<std::string, IngestCursor>& cursors,
                          const std::unordered_set<std::string>& stale_paths, bool rederive) {
  // One metadata call per source, spread over the pool: with thousands of
  // unchanged files these calls are most of a quiet run.
  struct Look {
    std::string key;
    std::optional<FileStamp> stamp;
    int err = 0;
  };
  std::vector<Look> looks(sources.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sources.size(), 64), [&](const auto& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const auto& s = sources[i];
      const fs::path key_path = s.kind == SourceKind::GrokSessionDir ? s.path / "chat_history.jsonl" : s.path;
      looks[i].key = parsers::path_text(key_path);
      struct stat st {};
      if (::stat(key_path.c_str(), &st) == 0) {
        looks[i].stamp = FileStamp{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
      } else {
        looks[i].err = errno;
      }
    }
  });

  ChangeScan scan;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Look& look = looks[i];
    if (rederive || stale_paths.contains(look.key)) {
      scan.pending.push_back({std::move(sources[i]), 0, look.stamp});
      continue;
    }
    if (!look.stamp) {
      // Not "unchanged": we could not look. Say so; the next run looks again.
      std::fprintf(stderr, "Source unavailable: %s: %s\n", look.key.c_str(), std::strerror(look.err));
      ++scan.unreadable;
      continue;
    }
    auto it = cursors.find(look.key);
    if (it != cursors.end() && it->second.inode == look.stamp->inode && it->second.byte_offset == look.stamp->size &&
        it->second.mtime_ns == look.stamp->mtime_ns) {
      ++scan.unchanged;
      continue;
    }
    scan.pending.push_back({std::move(sources[i]), 0, look.stamp});
  }
  return scan;
}

}  // namespace core_ingest::engine
