/*
 * Opens files only when they turn out to be regular, and reads them whole up to a byte limit. Both
 * public openers share open_regular, which tests the descriptor it has just opened. A UniqueFd
 * owns that descriptor and closes it on every early return, while failures come back as error
 * codes.
 */
#include "core_model/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace core_model::file_read {

namespace {

class FileReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "core_model.file_read"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code not_regular_error() noexcept {
  // Static because an error_code keeps a pointer to its category; the value below is 1 because 0
  // would read as success.
  static const FileReadCategory category;
  return {1, category};
}

namespace {

std::expected<UniqueFd, std::error_code> open_regular(const std::filesystem::path& path, int extra_flags) {
  // O_NONBLOCK keeps the open of a FIFO without writer from waiting for one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags));
  if (!fd) return std::unexpected(last_error());
  struct stat st {};
  // Asking the descriptor, not the path, ties the answer to the file that will be read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path) {
  return open_regular(path, 0);
}

std::expected<UniqueFd, std::error_code> open_regular_file_nofollow(const std::filesystem::path& path) {
  return open_regular(path, O_NOFOLLOW);
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    // The text held never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 10
    // and 8 bytes held, a read of 3 fails and 2 passes.
    if (static_cast<std::size_t>(n) > max_bytes - out.size())
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace core_model::file_read
