// File helpers of the live readers: a directory listing that tells regular
// files from everything else without following links, bounded reads of
// regular files opened without following a final link and without blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace core_ingest::live {

struct DirEntry {
  std::string name;  // the raw file name
  bool regular = false;    // a regular file itself (a link to one is not)
  bool directory = false;  // a directory itself (a link to one is not)
};

// The entries of `dir` ("." and ".." left out), in listing order. Fails when
// the folder cannot be opened or read, or an entry's type cannot be read.
std::expected<std::vector<DirEntry>, std::error_code> list_directory(const std::filesystem::path& dir);

// The content of the regular file at `path` (a final link refused), at most
// `max_bytes` (more is `file_too_large`).
std::expected<std::string, std::error_code> read_regular_file_nofollow(const std::filesystem::path& path,
                                                                       std::size_t max_bytes);

// Reads up to `length` bytes at `offset` of `fd` (fewer at end of file).
std::expected<std::string, std::error_code> pread_up_to(int fd, uint64_t offset, uint64_t length);

}  // namespace core_ingest::live
