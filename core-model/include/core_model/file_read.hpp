// Reading files that other programs own (agents' logs in the user's home).
//
// Such a path may name a FIFO, a socket or a device at any moment, even one
// that was a regular file when it was listed: opening a FIFO for reading
// blocks until a writer comes, and reading a device may never end. These
// helpers open without blocking, check on the open descriptor (never on the
// path, which could change in between) that it is a regular file, and only
// then hand it out or read it. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace core_model::file_read {

// An open descriptor, closed when this goes away. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The error for a path that is not a regular file ("not a regular file");
// a folder gives `std::errc::is_a_directory` instead.
std::error_code not_regular_error() noexcept;

// Opens `path` read-only (close-on-exec, links followed) without blocking,
// and returns the descriptor only when it is a regular file; its reads then
// block as usual. Fails with the operating system's error, or with
// `not_regular_error()` / `is_a_directory`.
std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path);

// As `open_regular_file`, but a symbolic link as the last path element is
// refused (ELOOP) instead of followed.
std::expected<UniqueFd, std::error_code> open_regular_file_nofollow(const std::filesystem::path& path);

// The whole content of the regular file at `path`, read as by
// `open_regular_file`. Fails with `std::errc::file_too_large` when the file
// holds more than `max_bytes` bytes.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes);

}  // namespace core_model::file_read
