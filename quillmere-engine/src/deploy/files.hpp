// The file layer of deploy: the only code that reads and writes the agents'
// own files (instruction files, Claude settings, skill files).
//
// Everything works through folder descriptors, so a path component swapped
// for a link between a check and a write cannot redirect the write:
//  - a folder is opened once (created on request) and, when a confining
//    root is given, checked on its descriptor to lie inside that root after
//    every link was resolved;
//  - a target file is opened with O_NOFOLLOW and O_NONBLOCK and must be a
//    regular file, so a link or a FIFO is refused and never read through;
//  - a write goes into a sibling temporary file (O_EXCL, 0600), is fsynced,
//    takes the original's mode and owner, and is renamed over the target;
//    then the folder is fsynced. A crash or a full disk leaves the old file
//    whole.
// Plain functions; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core_model/file_read.hpp"

namespace quillmere_engine::deploy::files {

using core_model::file_read::UniqueFd;

// Agent configuration files are small; anything larger is not one of them.
// Nothing past it is written either, so every file deploy writes it can read
// again (for a preview, a revert, the status).
inline constexpr std::size_t TEXT_LIMIT = std::size_t{8} << 20;
inline constexpr std::string_view TOO_LARGE_TO_READ_BACK =
    "改动后的文件会超过 8 MiB，之后预览和撤销都读不回它，未做更改。请先精简这个文件。";

enum class Fault {
  missing,  // the file or a folder on the way does not exist
  link,     // the target itself is a symbolic link
  outside,  // the folder resolves outside the confining root
  changed,  // the file is not what the caller last read
  other,    // any other failure; `text` says what
};

struct FileError {
  Fault fault = Fault::other;
  std::string text;  // the system's error text (or ours), for the message
};

// The folder `dir`, opened. With `root` (a canonical folder that `dir` lies
// in lexically), every component below the root is opened in turn and must
// resolve inside the root, before anything below it is created; without,
// `dir` is opened as it resolves. `create` makes the missing folders
// (default permissions).
std::expected<UniqueFd, FileError> open_folder(const std::filesystem::path& dir,
                                               const std::optional<std::filesystem::path>& root, bool create);

// The path an open descriptor resolves to now.
std::expected<std::filesystem::path, FileError> resolved_path(int fd);

// Whether `name` in the folder is itself a symbolic link (false when it
// does not exist or cannot be read).
bool is_link_at(int dir_fd, const std::string& name);

// The UTF-8 text of the regular file `name` in the folder; none when it does
// not exist. A link is `Fault::link`; a FIFO, a folder, a file over
// TEXT_LIMIT or text that is not UTF-8 is `Fault::other`.
std::expected<std::optional<std::string>, FileError> read_text_at(int dir_fd, const std::string& name);

// What the caller last saw of the target: absent, or present with `content`.
struct Expected {
  bool exists = false;
  std::string_view content;
};

// The system call that writes the temporary file; a seam for tests.
using WriteFn = ssize_t (*)(int fd, const void* data, std::size_t size);

// Replaces the file `name` in the folder with `bytes` (creating it when
// missing), as described above. With `expect`, the target is compared
// first and `Fault::changed` is returned when it differs. No temporary file
// is left behind on failure.
std::expected<void, FileError> write_atomic_at(int dir_fd, const std::string& name, std::string_view bytes,
                                               const std::optional<Expected>& expect = std::nullopt,
                                               WriteFn write_fn = nullptr);

}  // namespace quillmere_engine::deploy::files
