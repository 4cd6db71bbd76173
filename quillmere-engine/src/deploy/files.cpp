#include "deploy/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "core_model/types.hpp"
#include "core_model/unicode.hpp"

namespace quillmere_engine::deploy::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOT_UTF8 = "文件不是有效的 UTF-8 文本";
// Why a target was not read, in the words of the refusal it ends in.
constexpr std::string_view TOO_LARGE = "文件超过 8 MiB，不像是智能体的配置文件";
constexpr std::string_view IS_FOLDER = "目标是文件夹，不是文件";
constexpr std::string_view NOT_REGULAR = "目标不是普通文件（可能是管道或设备）";
constexpr int TEMP_ATTEMPTS = 8;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

FileError error_of(int err) {
  if (err == ENOENT) return {Fault::missing, errno_text(err)};
  if (err == ELOOP) return {Fault::link, errno_text(err)};
  return {Fault::other, errno_text(err)};
}

// Whether `path` is `root` or lies below it, comparing whole components.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last component of a trailing "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<void, FileError> check_inside(int fd, const fs::path& root) {
  auto real = resolved_path(fd);
  if (!real) return std::unexpected(real.error());
  if (!inside(*real, root)) return std::unexpected(FileError{Fault::outside, real->string()});
  return {};
}

std::expected<UniqueFd, FileError> open_dir_at(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_of(errno));
  return UniqueFd(fd);
}

// The process's file creation mask, read without changing it (umask(2)
// would, for every thread at once).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    } catch (const std::exception&) {
      break;
    }
  }
  return 022;
}

// Reads the rest of `fd` into `out`, failing past `limit` bytes.
std::expected<void, FileError> read_all(int fd, std::string& out, std::size_t limit) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{Fault::other, errno_text(errno)});
    }
    if (n == 0) return {};
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return std::unexpected(FileError{Fault::other, std::string(TOO_LARGE)});
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Opens the target itself, never through a link and never blocking; none
// when it does not exist. Only a regular file is handed out.
std::expected<std::optional<UniqueFd>, FileError> open_target(int dir_fd, const std::string& name,
                                                              struct stat& st) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return std::unexpected(error_of(errno));
  }
  UniqueFd file(fd);
  if (::fstat(fd, &st) != 0) return std::unexpected(FileError{Fault::other, errno_text(errno)});
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError{Fault::other, std::string(IS_FOLDER)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{Fault::other, std::string(NOT_REGULAR)});
  return std::optional<UniqueFd>(std::move(file));
}

std::expected<void, FileError> write_all(int fd, std::string_view bytes, WriteFn write_fn) {
  while (!bytes.empty()) {
    const ssize_t n = write_fn(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{Fault::other, errno_text(errno)});
    }
    if (n == 0) return std::unexpected(FileError{Fault::other, errno_text(EIO)});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<fs::path, FileError> resolved_path(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::unexpected(FileError{Fault::other, ec.message()});
  return real;
}

std::expected<UniqueFd, FileError> open_folder(const fs::path& dir, const std::optional<fs::path>& root,
                                               bool create) {
  if (!root) {
    if (create) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return std::unexpected(FileError{Fault::other, ec.message()});
    }
    return open_dir_at(AT_FDCWD, dir.c_str());
  }
  const fs::path rel = dir.lexically_relative(*root);
  if (rel.empty() || *rel.begin() == "..") return std::unexpected(FileError{Fault::outside, dir.string()});
  auto fd = open_dir_at(AT_FDCWD, root->c_str());
  if (!fd) return fd;
  if (auto ok = check_inside(fd->get(), *root); !ok) return std::unexpected(ok.error());
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    auto next = open_dir_at(fd->get(), part.c_str());
    if (!next && next.error().fault == Fault::missing && create) {
      if (::mkdirat(fd->get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(FileError{Fault::other, errno_text(errno)});
      next = open_dir_at(fd->get(), part.c_str());
    }
    if (!next) return next;
    // Checked before anything below it is opened or created.
    if (auto ok = check_inside(next->get(), *root); !ok) return std::unexpected(ok.error());
    fd = std::move(next);
  }
  return fd;
}

bool is_link_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::expected<std::optional<std::string>, FileError> read_text_at(int dir_fd, const std::string& name) {
  struct stat st {};
  auto file = open_target(dir_fd, name, st);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::optional<std::string>();
  std::string text;
  if (st.st_size > 0) text.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), TEXT_LIMIT));
  if (auto ok = read_all((*file)->get(), text, TEXT_LIMIT); !ok) return std::unexpected(ok.error());
  if (!core_model::unicode::is_valid_utf8(text)) return std::unexpected(FileError{Fault::other, std::string(NOT_UTF8)});
  return std::optional<std::string>(std::move(text));
}

std::expected<void, FileError> write_atomic_at(int dir_fd, const std::string& name, std::string_view bytes,
                                               const std::optional<Expected>& expect, WriteFn write_fn) {
  if (!write_fn) write_fn = &::write;
  struct stat st {};
  auto old = open_target(dir_fd, name, st);
  if (!old) return std::unexpected(old.error());
  const bool exists = old->has_value();
  if (expect) {
    if (expect->exists != exists) return std::unexpected(FileError{Fault::changed, {}});
    if (exists) {
      std::string now;
      auto read = read_all((**old).get(), now, expect->content.size());
      if (!read || now != expect->content) return std::unexpected(FileError{Fault::changed, {}});
    }
  }
  const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());

  std::string temp;
  UniqueFd out;
  for (int attempt = 0; attempt < TEMP_ATTEMPTS && !out; ++attempt) {
    temp = "." + name + "." + core_model::types::new_id() + ".tmp";
    const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) out = UniqueFd(fd);
    else if (errno != EEXIST) return std::unexpected(FileError{Fault::other, errno_text(errno)});
  }
  if (!out) return std::unexpected(FileError{Fault::other, errno_text(EEXIST)});

  auto fail = [&](FileError e) -> std::expected<void, FileError> {
    out = UniqueFd();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (auto ok = write_all(out.get(), bytes, write_fn); !ok) return fail(ok.error());
  if (::fsync(out.get()) != 0) return fail({Fault::other, errno_text(errno)});
  if (::fchmod(out.get(), mode) != 0) return fail({Fault::other, errno_text(errno)});
  // Keep the owner where we may (root editing a user's file); a plain user
  // cannot give a file away and keeps it as it is.
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
    (void)::fchown(out.get(), st.st_uid, st.st_gid);
  if (::close(out.release()) != 0) return fail({Fault::other, errno_text(errno)});
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) return fail({Fault::other, errno_text(errno)});
  // The new file is in place; a folder that cannot be synced only loses
  // durability, so say it and go on.
  if (::fsync(dir_fd) != 0) std::fprintf(stderr, "deploy: fsync of the folder of %s failed: %s\n", name.c_str(),
                                         errno_text(errno).c_str());
  return {};
}

}  // namespace quillmere_engine::deploy::files
