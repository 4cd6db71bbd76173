/*
 * Publishes a port number and a token as two small files in the folder that holds a database,
 * reads them back, and removes them again. Both writers go through a temporary file and a rename,
 * so a reader opening the final name finds either the old content or the complete new one.
 * Withdrawal compares content first, and so needs the same port and token that were written. The
 * port reader reduces every failure to an empty result, while the token reader says why it refused
 * a file.
 */
#include "core_ingest/live/rendezvous.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core_model/file_read.hpp"
#include "core_model/types.hpp"
#include "core_model/unicode.hpp"

namespace core_ingest::live::rendezvous {

namespace fs = std::filesystem;

namespace {

using Written = std::expected<void, IngestError>;

IngestError errno_error(const char* what) {
  // Saved first, because building the strings below may itself change errno.
  const int err = errno;
  return IngestError::io(std::error_code(err, std::generic_category()), std::string(what) + ": " + std::strerror(err));
}

// Writes `bytes` to a fresh temporary file of `mode` in `dir`, then renames
// it over `name`.
Written replace_file(const fs::path& dir, const char* name, std::string_view bytes, mode_t mode, bool exclusive,
                     bool remove_on_failure) {
  // The temporary file sits in the target folder because rename cannot cross filesystems.
  const fs::path tmp = dir / (".live-" + core_model::types::new_id());
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(tmp.c_str(), flags, mode);
  if (fd < 0) return std::unexpected(errno_error("open"));
  auto fail = [&](const char* what) -> Written {
    // Built before close and unlink, which could overwrite the errno being reported.
    IngestError error = errno_error(what);
    if (fd >= 0) ::close(fd);
    if (remove_on_failure) ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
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
    // The descriptor must not be closed again by fail: its number may already belong to another
    // open file.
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
  // O_NOFOLLOW refuses a symbolic link at the name, and O_NONBLOCK keeps the open from hanging on
  // a FIFO before fstat can rule it out.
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
  // Empty covers a file of another type or size, a failed read, and an empty `own`; a file that
  // shrank while being read fails the comparison.
  if (held.empty() || held != own) return;
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return;
  ::unlink(path.c_str());
}



}  // namespace

// The folder holding the database: "/data/a.db" gives "/data", a bare "a.db" gives ".". An empty
// path or a root has none, and the writers then succeed without writing anything.
std::optional<fs::path> folder_of(const fs::path& db_path) {
  if (db_path.empty() || db_path == db_path.root_path()) return std::nullopt;
  return db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
}

Written write_port(const fs::path& db_path, uint16_t port) {
  auto dir = folder_of(db_path);
  if (!dir) return {};
  return replace_file(*dir, PORT_FILE, std::to_string(port), 0644, false, false);
}

// Mode 0600 keeps the token to its owner, and the exclusive create refuses a temporary path that
// already exists, even as a link.
Written write_token(const fs::path& db_path, std::string_view token) {
  auto dir = folder_of(db_path);
  if (!dir) return {};
  return replace_file(*dir, TOKEN_FILE, token, 0600, true, true);
}

void withdraw(const fs::path& db_path, uint16_t port, std::string_view token) {
  auto dir = folder_of(db_path);
  if (!dir) return;
  remove_if_own(*dir, PORT_FILE, std::to_string(port));
  if (!token.empty()) remove_if_own(*dir, TOKEN_FILE, token);
}

// Accepts one leading '+' and up to five digits: "+8080" gives 8080, "00080" gives 80, "65536"
// gives nothing. The length limit keeps the sum at 99999 or less, so it cannot overflow before the
// range check.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<uint16_t> read_port(const fs::path& folder) {
  // A port is a few bytes; a larger file holds none.
  const auto text = core_model::file_read::read_regular_file(folder / PORT_FILE, 4096);
  if (!text) return std::nullopt;
  return parse_port(core_model::unicode::trim(*text));
}

// Three outcomes: the token, an empty optional when the file does not exist, or an error text
// saying why the file was refused.
std::expected<std::optional<std::string>, std::string> read_token(const fs::path& folder) {
  const fs::path p = folder / TOKEN_FILE;
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return std::unexpected(std::string("it is a link"));
    return std::unexpected(std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(std::string("owned by another user"));
  }
  std::string text;
  // One byte more than the longest accepted content, a token and its newline, so an overlong file
  // shows itself without being read whole.
  char buf[TOKEN_DIGITS + 2];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > TOKEN_DIGITS + 1) break;
  }
  ::close(fd);
  // Just one trailing newline is forgiven; other whitespace or uppercase hex fails the check
  // below.
  if (text.size() == TOKEN_DIGITS + 1 && text.back() == '\n') text.pop_back();
  const bool hex =
      std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (text.size() != TOKEN_DIGITS || !hex) return std::unexpected(std::string("not a token"));
  return text;
}

}  // namespace core_ingest::live::rendezvous
