#include "core_store/payload/raw.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core_model/json.hpp"
#include "core_model/unicode.hpp"
#include "core_store/db/meta.hpp"
#include "core_store/opencode/reader.hpp"

namespace core_store::payload {

namespace ct = core_model::types;
namespace fs = std::filesystem;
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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

StoreResult<std::string> read_byte_range(const ct::PayloadPointer& p) {
  // A NUL would cut the path short at the system call and name another file.
  std::error_code ec;
  if (p.source_path.find('\0') != std::string::npos || !fs::is_regular_file(fs::path(p.source_path), ec))
    return std::unexpected(StoreError::payload_missing(p.source_path));
  // Non-blocking, and checked again on the descriptor: the path may have been
  // swapped for a FIFO or device since the test above.
  Fd fd(::open(p.source_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(StoreError::payload_missing(p.source_path));
  if (p.byte_offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(os_error(EINVAL));
  if (::lseek(fd.get(), static_cast<off_t>(p.byte_offset), SEEK_SET) < 0) return std::unexpected(os_error(errno));
  const std::size_t want = std::min<std::size_t>(p.byte_len, kPayloadCap);
  std::string buf(want, '\0');
  std::size_t got = 0;
  // A single read may deliver less than asked; keep reading until the
  // length is reached or the file ends.
  while (got < want) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, want - got);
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

StoreResult<Connection> open_outside(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(StoreError::sqlite("path contains a NUL byte: " + core_model::unicode::to_valid_utf8(path)));
  auto conn = Connection::open(path, kOutsideFlags);
  if (!conn) return std::unexpected(StoreError(conn.error()));
  return conn;
}

StoreResult<std::string> read_opencode(const ct::PayloadPointer& p, std::string_view rest) {
  auto doc = core_model::json::parse_strict(rest);
  if (!doc || !doc->is_array() || doc->size() != 2 || !(*doc)[0].is_string() || !(*doc)[1].is_string())
    return std::unexpected(StoreError::payload_missing(p.source_path));
  const std::string session_id = (*doc)[0].get<std::string>();
  const std::string message_id = (*doc)[1].get<std::string>();
  auto conn = opencode::open(p.source_path);
  if (!conn) return std::unexpected(StoreError(conn.error()));
  auto msgs = opencode::messages(*conn, session_id, std::numeric_limits<int64_t>::max(), 1, message_id);
  if (!msgs) return std::unexpected(StoreError(msgs.error()));
  if (msgs->empty()) return std::unexpected(StoreError::payload_missing(p.source_path));
  const auto& m = msgs->front();
  nlohmann::ordered_json j;
  j["content"] = m.text;
  j["id"] = m.id;
  j["role"] = m.is_user ? "user" : "assistant";
  j["timestamp"] = m.time_created;
  return cap_database_record(core_model::json::dump_compact(j));
}

StoreResult<std::string> read_traces(const ct::PayloadPointer& p, int64_t id) {
  auto conn = open_outside(p.source_path);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare("SELECT event_json FROM events WHERE id = ?1");
  if (!st) return std::unexpected(StoreError(st.error()));
  if (auto b = st->bind(1, id); !b) return std::unexpected(StoreError(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(StoreError(row.error()));
  if (!*row) return std::unexpected(StoreError::sqlite("Query returned no rows", SQLITE_DONE));
  if (st->column_type(0) != SQLITE_TEXT)
    return std::unexpected(StoreError::sqlite("invalid column type at index 0: expected text", SQLITE_MISMATCH));
  const std::string_view v = st->column_text(0);
  if (!core_model::unicode::is_valid_utf8(v))
    return std::unexpected(StoreError::sqlite("invalid UTF-8 in column 0", SQLITE_MISMATCH));
  return cap_database_record(std::string(v));
}

// Cursor keeps the bubbles of its composer sessions in its key-value table.
StoreResult<std::string> read_cursor_value(const ct::PayloadPointer& p, std::string_view key) {
  std::error_code ec;
  if (key.empty() || !fs::is_regular_file(fs::path(p.source_path), ec))
    return std::unexpected(StoreError::payload_missing(p.source_path));
  auto conn = open_outside(p.source_path);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare("SELECT value FROM cursorDiskKV WHERE key = ?1");
  if (!st) return std::unexpected(StoreError(st.error()));
  if (auto b = st->bind(1, key); !b) return std::unexpected(StoreError(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(StoreError(row.error()));
  const int type = *row ? st->column_type(0) : SQLITE_NULL;
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::unexpected(StoreError::payload_missing(p.source_path));
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st->handle(), 0));
  const auto len = static_cast<std::size_t>(sqlite3_column_bytes(st->handle(), 0));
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
