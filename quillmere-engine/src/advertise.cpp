#include "advertise.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core_model/types.hpp"

namespace quillmere_engine::advertise {

namespace fs = std::filesystem;

namespace {

// The database's folder; none for an empty path and for the root folder. A
// bare file name lives in the working folder.
std::optional<fs::path> folder_of(const std::string& db_path) {
  const fs::path p(db_path);
  if (db_path.empty() || p == p.root_path()) return std::nullopt;
  return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Writes `bytes` to a fresh temporary file of `mode` in `dir`, then renames
// it over `name`.
EngineResult<void> replace_file(const fs::path& dir, const char* name, std::string_view bytes,
                                              mode_t mode, bool exclusive, bool remove_on_failure) {
  const fs::path tmp = dir / (".live-" + core_model::types::new_id());
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(tmp.c_str(), flags, mode);
  if (fd < 0) return std::unexpected(EngineError::io(errno_text("open")));
  auto fail = [&](const char* what) -> EngineResult<void> {
    std::string text = errno_text(what);
    if (fd >= 0) ::close(fd);
    if (remove_on_failure) ::unlink(tmp.c_str());
    return std::unexpected(EngineError::io(std::move(text)));
  };
  // The umask may have narrowed the mode; a token must not be wider either.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    fd = -1;
    return fail("close");
  }
  fd = -1;
  if (::rename(tmp.c_str(), (dir / name).c_str()) != 0) return fail("rename");
  return {};
}

// Removes `dir`/`name` when it is a regular file holding exactly `own`. The
// descriptor and the path must still be the same file at the unlink, so a
// file another engine moved into place meanwhile is left alone.
void remove_if_own(const fs::path& dir, const char* name, std::string_view own) {
  const fs::path path = dir / name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  std::string held;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == own.size()) {
    held.resize(own.size());
    std::size_t done = 0;
    while (done < held.size()) {
      const ssize_t n = ::read(fd, held.data() + done, held.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    held.resize(done);
  }
  ::close(fd);
  if (held.empty() || held != own) return;
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return;
  ::unlink(path.c_str());
}

}  // namespace

EngineResult<void> write_live_port(const std::string& db_path, uint16_t port) {
  auto dir = folder_of(db_path);
  if (!dir) return {};
  return replace_file(*dir, "live.port", std::to_string(port), 0644, false, false);
}

EngineResult<void> write_live_token(const std::string& db_path, std::string_view token) {
  auto dir = folder_of(db_path);
  if (!dir) return {};
  return replace_file(*dir, "live.token", token, 0600, true, true);
}

void withdraw_live_files(const std::string& db_path, uint16_t port, std::string_view token) {
  auto dir = folder_of(db_path);
  if (!dir) return;
  remove_if_own(*dir, "live.port", std::to_string(port));
  if (!token.empty()) remove_if_own(*dir, "live.token", token);
}

}  // namespace quillmere_engine::advertise
