/*
 * Lists folders and reads bounded stretches of files through descriptors, handing system call
 * failures back as error codes. list_directory opens the folder itself and passes the descriptor
 * to a DIR that closes it on every return. read_regular_file_nofollow gets its descriptor from
 * core_model and leaves the reading to pread_up_to, which also works on a descriptor the caller
 * holds.
 */
#include "live/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core_model/file_read.hpp"

namespace core_ingest::live {

namespace {

// Has to run before another call that may change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::expected<std::vector<DirEntry>, std::error_code> list_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    // The error is saved first because close may overwrite errno. A failed fdopendir leaves the
    // descriptor with the caller, hence the close by hand.
    const auto e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (!ent) {
      if (errno != 0) return std::unexpected(last_error());
      break;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    DirEntry e{std::string(name)};
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        return std::unexpected(last_error());
      }
      // Whatever is neither file nor folder becomes DT_LNK, which leaves both flags false.
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    e.regular = type == DT_REG;
    e.directory = type == DT_DIR;
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<std::string, std::error_code> pread_up_to(int fd, uint64_t offset, uint64_t length) {
  std::string buf;
  buf.resize(static_cast<std::size_t>(length));
  std::size_t got = 0;
  while (got < buf.size()) {
    // got advances the buffer position and the file offset together, so a short read resumes where
    // it stopped.
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

std::expected<std::string, std::error_code> read_regular_file_nofollow(const std::filesystem::path& path,
                                                                       std::size_t max_bytes) {
  auto fd = core_model::file_read::open_regular_file_nofollow(path);
  if (!fd) return std::unexpected(fd.error());
  // One byte more than allowed tells a file at the limit from a larger one.
  auto text = pread_up_to(fd->get(), 0, static_cast<uint64_t>(max_bytes) + 1);
  if (!text) return text;
  if (text->size() > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return text;
}

}  // namespace core_ingest::live
