#include "core_store/payload/raw.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#include "core_model/json.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/meta.hpp"
#include "core_store/opencode/reader.hpp"

namespace core_store::payload {

namespace ct = core_model::types;
using db::sqlite::Connection;

namespace {

constexpr std::string_view kOpenCodePrefix = "opencode_message:";
constexpr std::string_view kTracesPrefix = "traces_db_event:";
constexpr std::string_view kCursorPrefix = "cursor_kv:";

// Outside databases of other applications: read-only, no waiting on a lock.
constexpr int kOutsideFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

StoreError os_error(int err) { return StoreError(std::error_code(err, std::generic_category())); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool is_missing_errno(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG; }

// Opens `path` for reading as a regular file. Non-blocking, so a FIFO or a
// device put in the file's place can never hold the reader, and checked on
// the descriptor itself, so nothing can be swapped in between the check and
// the read. Anything but a regular file reads as missing.
StoreResult<Fd> open_regular(const std::string& path) {
  // A NUL would cut the path short at the system call and name another file.
  if (path.find('\0') != std::string::npos) return std::unexpected(StoreError::payload_missing(path));
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    // A folder on the way we may not search hides the file altogether.
    if (is_missing_errno(err) || (err == EACCES && ::stat(path.c_str(), &st) != 0))
      return std::unexpected(StoreError::payload_missing(path));
    return std::unexpected(os_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(StoreError::payload_missing(path));
  return fd;
}

// For outside databases, which SQLite opens by name: a path that is there
// but is no regular file is refused before SQLite's own (blocking) open sees
// it. A path that is not there is left to SQLite to report.
StoreResult<void> refuse_non_regular(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return {};
  auto fd = open_regular(path);
  if (!fd && fd.error().kind() == StoreError::Kind::PayloadMissing) return std::unexpected(fd.error());
  return {};  // other failures are SQLite's to report, as for any database
}

// The pointer's byte range of the open file `fd`.
StoreResult<std::string> read_range_of(int fd, const ct::PayloadPointer& p) {
  if (p.byte_offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(os_error(EINVAL));
  const std::size_t want = std::min<std::size_t>(p.byte_len, kPayloadCap);
  std::string buf(want, '\0');
  std::size_t got = 0;
  // A single read may deliver less than asked; keep reading until the
  // length is reached or the file ends.
  while (got < want) {
    const ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(p.byte_offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  std::string out = decode_utf8_lossy(buf);
  if (p.byte_len > kPayloadCap) out.append(kFileTruncationNote);
  return out;
}

StoreResult<std::string> read_byte_range(const ct::PayloadPointer& p) {
  QM_ASSIGN_OR_RETURN(const Fd fd, open_regular(p.source_path));
  return read_range_of(fd.get(), p);
}

StoreResult<Connection> open_outside(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(StoreError::sqlite("path contains a NUL byte: " + core_model::unicode::to_valid_utf8(path)));
  QM_ASSIGN_OR_RETURN(auto conn, Connection::open_outside(path, kOutsideFlags));
  return conn;
}

StoreResult<std::string> read_opencode(const ct::PayloadPointer& p, std::string_view rest) {
  auto doc = core_model::json::parse_strict(rest);
  if (!doc || !doc->is_array() || doc->size() != 2 || !(*doc)[0].is_string() || !(*doc)[1].is_string())
    return std::unexpected(StoreError::payload_missing(p.source_path));
  QM_TRY(refuse_non_regular(p.source_path));
  const std::string session_id = (*doc)[0].get<std::string>();
  const std::string message_id = (*doc)[1].get<std::string>();
  QM_ASSIGN_OR_RETURN(auto conn, opencode::open(p.source_path));
  QM_ASSIGN_OR_RETURN(auto msgs,
                      opencode::messages(conn, session_id, std::numeric_limits<int64_t>::max(), 1, message_id));
  if (msgs.empty()) return std::unexpected(StoreError::payload_missing(p.source_path));
  const auto& m = msgs.front();
  nlohmann::ordered_json j;
  j["content"] = m.text;
  j["id"] = m.id;
  j["role"] = m.is_user ? "user" : "assistant";
  j["timestamp"] = m.time_created;
  return cap_database_record(core_model::json::dump_compact(j));
}

StoreResult<std::string> read_traces(const ct::PayloadPointer& p, int64_t id) {
  QM_TRY(refuse_non_regular(p.source_path));
  QM_ASSIGN_OR_RETURN(auto conn, open_outside(p.source_path));
  QM_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT event_json FROM events WHERE id = ?1"));
  QM_TRY(st.bind(1, id));
  QM_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return std::unexpected(StoreError::sqlite("Query returned no rows", SQLITE_DONE));
  if (st.column_type(0) != SQLITE_TEXT)
    return std::unexpected(StoreError::sqlite("invalid column type at index 0: expected text", SQLITE_MISMATCH));
  const std::string_view v = st.column_text(0);
  if (!core_model::unicode::is_valid_utf8(v))
    return std::unexpected(StoreError::sqlite("invalid UTF-8 in column 0", SQLITE_MISMATCH));
  return cap_database_record(std::string(v));
}

// Cursor keeps the bubbles of its composer sessions in its key-value table.
StoreResult<std::string> read_cursor_value(const ct::PayloadPointer& p, std::string_view key) {
  // Unlike the other databases, a Cursor database that is not there is a
  // missing record.
  struct stat info {};
  if (key.empty() || p.source_path.find('\0') != std::string::npos || ::stat(p.source_path.c_str(), &info) != 0)
    return std::unexpected(StoreError::payload_missing(p.source_path));
  QM_TRY(refuse_non_regular(p.source_path));
  QM_ASSIGN_OR_RETURN(auto conn, open_outside(p.source_path));
  QM_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT value FROM cursorDiskKV WHERE key = ?1"));
  QM_TRY(st.bind(1, key));
  QM_ASSIGN_OR_RETURN(auto row, st.step());
  const int type = row ? st.column_type(0) : SQLITE_NULL;
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::unexpected(StoreError::payload_missing(p.source_path));
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st.handle(), 0));
  const auto len = static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), 0));
  return cap_database_record(decode_utf8_lossy(std::string_view(bytes ? bytes : "", bytes ? len : 0)));
}

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the
// length of the maximal invalid subpart to replace.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char x = b(i + k);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (x < l || x > h) break;
  }
  if (k > need) return need + 1;
  bad = k;
  return 0;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    const std::size_t n = utf8_seq(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string cap_database_record(std::string text) {
  if (text.size() <= kPayloadCap) return text;
  std::size_t cut = kPayloadCap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append(kRecordTruncationNote);
  return text;
}

PayloadFiles::~PayloadFiles() { close_all(); }

void PayloadFiles::close_all() {
  for (auto& [path, entry] : files_)
    if (const int* fd = std::get_if<int>(&entry)) ::close(*fd);
  files_.clear();
  held_ = 0;
}

StoreResult<std::string> PayloadFiles::read(const ct::PayloadPointer& pointer) {
  if (pointer.external_ref && !pointer.external_ref->empty()) return read_raw_payload(pointer);
  auto it = files_.find(pointer.source_path);
  if (it == files_.end()) {
    if (held_ >= kMaxOpenFiles) close_all();
    ++opens_;
    auto opened = open_regular(pointer.source_path);
    if (opened) {
      it = files_.emplace(pointer.source_path, opened->release()).first;
      ++held_;
    } else {
      it = files_.emplace(pointer.source_path, std::move(opened.error())).first;
    }
  }
  if (const StoreError* failed = std::get_if<StoreError>(&it->second)) return std::unexpected(*failed);
  return read_range_of(std::get<int>(it->second), pointer);
}

StoreResult<std::string> read_raw_payload(const ct::PayloadPointer& pointer) {
  if (!pointer.external_ref || pointer.external_ref->empty()) return read_byte_range(pointer);
  const std::string_view ref = *pointer.external_ref;
  if (ref.starts_with(kOpenCodePrefix)) return read_opencode(pointer, ref.substr(kOpenCodePrefix.size()));
  if (ref.starts_with(kTracesPrefix)) {
    if (auto id = db::meta_int(ref.substr(kTracesPrefix.size()))) return read_traces(pointer, *id);
    // The source is the traces database itself: its bytes are never the record.
    return std::unexpected(StoreError::payload_missing(pointer.source_path));
  }
  if (ref.starts_with(kCursorPrefix)) return read_cursor_value(pointer, ref.substr(kCursorPrefix.size()));
  // A reference we cannot follow names a record that is not at this byte range.
  return std::unexpected(StoreError::payload_missing(pointer.source_path));
}

}  // namespace core_store::payload
