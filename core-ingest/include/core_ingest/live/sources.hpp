// What the live session scanner remembers of each watched file, and the fast
// test of whether it may read on from there. Any thread (reads metadata only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace core_ingest::live::sources {

// The live scanner's record of one watched file.
struct FileCursor {
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t size = 0;      // bytes recorded at the last read
  int64_t mtime_ns = 0;   // modification time recorded at the last read
  uint64_t offset = 0;    // where the last read ended
};

// A file's current identity, size and modification time.
struct FileMeta {
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// The file's current metadata when it is the same regular file (path not
// followed through a link) and has only grown or is untouched; nullopt when
// the caller has to start over with a full rescan.
std::optional<FileMeta> cached_file_unchanged(const std::filesystem::path& path,
                                              const FileCursor& cursor);

}  // namespace core_ingest::live::sources
