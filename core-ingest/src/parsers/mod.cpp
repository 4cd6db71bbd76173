// The line-parse helpers of mod.hpp: time stamps, message texts, cursors
// and the JSON-lines reading loop.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

#include "core_ingest/parsers/mod.hpp"
#include "core_model/calendar.hpp"
#include "core_model/file_read.hpp"
#include "core_model/try.hpp"
#include "core_model/unicode.hpp"
#include "parsers/epoch.hpp"

namespace core_ingest::parsers {
namespace unicode = core_model::unicode;

namespace {

// Reads exactly n ASCII digits starting at `at`; a sign, a space or a string that ends too soon
// gives false. `out` is written only on success, so a caller may use it only after a true return.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }


}  // namespace

// Zero stands for every refused text, so a valid stamp at the epoch itself looks the same as a
// failure. The text must match from first to last byte, with a zone at the end:
// "2024-02-29T12:00:00.5+02:00" becomes 10:00:00.500 UTC of that day.
int64_t parse_rfc3339_ms(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length check must come before s[4]: it covers every fixed index up to 18 that is read
  // below. 19 is the length of "2024-02-29T12:00:00".
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day))
    return 0;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return 0;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return 0;
  const int max_day = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  // Second 60 is let through for leap seconds; the sum below turns 23:59:60 into 00:00:00 of the
  // next day.
  if (day > max_day || hour > 23 || minute > 59 || second > 60) return 0;
  std::size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    int scale = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but not added, which keeps nanos below one second
      // however long the fraction is.
      if (scale < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++scale;
      }
      ++i;
    }
    if (i == start) return 0;
    // Scales short fractions up to nanoseconds: ".5" leaves nanos at 5 with scale 1, and eight
    // more steps make it 500000000.
    while (scale < 9) {
      nanos *= 10;
      ++scale;
    }
  }
  if (i >= s.size()) return 0;
  int64_t offset_secs = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return 0;
    // s[i] must still be the sign here, so i moves past the six-character offset only afterwards.
    offset_secs = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return 0;
  }
  if (i != s.size()) return 0;
  const int64_t days = core_model::calendar::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
  // The fraction is added even when secs is negative, so times before 1970 round down:
  // 23:59:59.9999 on 1969-12-31 gives -1000 + 999 = -1.
  return secs * 1000 + nanos / 1'000'000;
}

int64_t parse_timestamp_ms(const Json* v) {
  if (v == nullptr) return 0;
  if (v->is_string()) return parse_rfc3339_ms(v->get_ref<const std::string&>());
  // Must precede the is_number_integer test, which is also true for unsigned values; values above
  // INT64_MAX are clamped rather than wrapped to negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return epoch::from_number(u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u));
  }
  if (v->is_number_integer()) return epoch::from_number(v->get<int64_t>());
  if (v->is_number_float()) return epoch::from_double(v->get<double>());
  return 0;
}

// Array pieces are joined by one space and elements without text are skipped: ["a", {"type":"x"},
// {"text":"b"}] gives "a b". Arrays nested inside an array are not entered.
std::string content_to_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& el : v) {
      const std::string* piece = nullptr;
      if (el.is_string()) {
        piece = &el.get_ref<const std::string&>();
      } else if (el.is_object()) {
        auto t = el.find("text");
        if (t != el.end() && t->is_string()) {
          piece = &t->get_ref<const std::string&>();
        } else {
          auto c = el.find("content");
          if (c != el.end() && c->is_string()) piece = &c->get_ref<const std::string&>();
        }
      }
      if (piece == nullptr) continue;
      // Tests a flag, not whether `out` is empty, so an empty first piece still gets its
      // separator.
      if (!first) out += ' ';
      out += *piece;
      first = false;
    }
    return out;
  }
  if (v.is_object()) {
    auto t = v.find("text");
    // For a lone object a present "text" decides the result even if it is not a string; inside an
    // array such an element falls back to "content".
    if (t != v.end()) return t->is_string() ? t->get<std::string>() : std::string();
    auto c = v.find("content");
    if (c != v.end() && c->is_string()) return c->get<std::string>();
  }
  return {};
}


std::string path_text(const std::filesystem::path& path) {
  return unicode::to_valid_utf8(path.native());
}

std::expected<IngestCursor, IngestError> ingest_cursor_for_file(const std::filesystem::path& path,
                                                                std::string_view agent_id,
                                                                uint64_t byte_offset) {
  struct stat st {};
  // stat follows symbolic links, so inode and mtime describe the target while source_path keeps
  // the link's name.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(IngestError::io(std::error_code(errno, std::generic_category())));
  }
  IngestCursor c;
  c.source_path = path_text(path);
  c.agent_id = std::string(agent_id);
  c.inode = static_cast<uint64_t>(st.st_ino);
  c.byte_offset = byte_offset;
  c.last_rowid = 0;
  c.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  c.updated_at_ms = core_model::types::now_ms();
  return c;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Call it straight after the failing system call, before anything else can overwrite errno.
std::unexpected<IngestError> errno_error() {
  return std::unexpected(IngestError::io(std::error_code(errno, std::generic_category())));
}

}  // namespace

// Returns the offset just past the last byte consumed, blank lines and an unterminated last line
// included. After a read error, lines already handed to the handler are not taken back. The text
// view is good only during the handler call.
std::expected<uint64_t, IngestError> read_jsonl_from(const std::filesystem::path& path,
                                                     uint64_t start_offset,
                                                     const LineHandler& handler,
                                                     uint64_t end_offset) {
  Fd f;
  // Never a FIFO or device: the transcript may have been swapped since discovery.
  QM_ASSIGN_OR_RETURN_MAP(auto opened, core_model::file_read::open_regular_file(path), IngestError::io);
  f.fd = opened.release();
  if (start_offset != 0 && ::lseek(f.fd, static_cast<off_t>(start_offset), SEEK_SET) < 0)
    return errno_error();

  constexpr std::size_t kBuf = 65536;
  std::vector<char> buf(kBuf);
  std::string line;
  std::string repaired;
  uint64_t offset = start_offset;
  uint64_t read_to = start_offset;  // bytes of the file consumed so far

  // `raw`: one line with its terminator.
  auto emit = [&](std::string_view raw) {
    // A blank line skips the handler but still moves the offset. "{}\r\n" at offset 10 is handed
    // over as offset 10, length 4, text "{}", and the next line starts at 14.
    std::size_t end = raw.size();
    while (end > 0 && (raw[end - 1] == '\n' || raw[end - 1] == '\r')) --end;
    if (end > 0) {
      std::string_view text(raw.data(), end);
      if (!unicode::is_valid_utf8(text)) {
        repaired = unicode::to_valid_utf8(text);
        text = repaired;
      }
      handler(offset, raw.size(), text);
    }
    offset += raw.size();
  };

  while (read_to < end_offset) {
    // The minimum is taken in 64 bits before narrowing, and the loop condition keeps the
    // difference above zero.
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), end_offset - read_to));
    const ssize_t n = ::read(f.fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    read_to += static_cast<uint64_t>(n);
    std::size_t pos = 0;
    const auto len = static_cast<std::size_t>(n);
    while (pos < len) {
      const void* nl = std::memchr(buf.data() + pos, '\n', len - pos);
      if (nl == nullptr) {
        // No newline yet: keep the fragment, so a line may span any number of reads.
        line.append(buf.data() + pos, len - pos);
        pos = len;
      } else {
        const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
        if (line.empty()) {
          // The whole line is in the buffer: no copy.
          emit(std::string_view(buf.data() + pos, stop - pos));
        } else {
          line.append(buf.data() + pos, stop - pos);
          emit(line);
          line.clear();
        }
        pos = stop;
      }
    }
  }
  if (!line.empty()) emit(line);
  return offset;
}

// Nothing means the value is NULL or a number; an empty text or blob gives an empty string
// instead.
std::optional<std::string> sqlite_value_text(sqlite3_value* value) {
  if (value == nullptr) return std::nullopt;
  const int type = sqlite3_value_type(value);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::nullopt;
  const void* data = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(value))
                                         : sqlite3_value_blob(value);
  // Asked for after the text call, because that call may convert the value and change its byte
  // count.
  const int n = sqlite3_value_bytes(value);
  if (data == nullptr || n <= 0) return std::string();
  return unicode::to_valid_utf8(std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(n)));
}

}  // namespace core_ingest::parsers
