/*
 * Reads one page of a session's messages, the newest first and older ones through a cursor, and
 * turns messages and pages into JSON. MessageSource::read picks the reader by the kind of source:
 * a byte window of a transcript file, or rows of an OpenCode database. Cursors read
 * "<stream>:<n>", where n is the byte offset or row sequence number that bounds the next older
 * page. A reader that gives up early leaves the page as unavailable_page made it.
 */
#include "core_ingest/live/messages.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "core_ingest/live/extract.hpp"
#include "core_model/file_read.hpp"
#include "core_model/json.hpp"
#include "core_model/types.hpp"
#include "core_store/opencode/reader.hpp"
#include "live/files.hpp"

namespace core_ingest::live {

namespace fs = std::filesystem;

namespace {

constexpr int64_t OPENCODE_PAGE_ROWS = 80;

// The number of a `before` cursor of stream `stream_id`: "<stream>:<n>",
// `n` an optional "+" (or, when allowed, "-") and decimal digits without
// overflow.
std::optional<int64_t> cursor_number(std::string_view before, std::string_view stream_id, bool allow_minus) {
  // Splits at the first colon, so a stream id that itself contains one could never match.
  const auto colon = before.find(':');
  if (colon == std::string_view::npos || before.substr(0, colon) != stream_id) return std::nullopt;
  std::string_view rest = before.substr(colon + 1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || (allow_minus && rest.front() == '-'))) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  // Checked by hand because the sign was already removed: "s:+-5" must not pass as a number.
  for (char ch : rest)
    if (ch < '0' || ch > '9') return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
  // The negative range reaches one further than the positive one, so 9223372036854775808 is
  // accepted only after a minus.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  if (n > limit) return std::nullopt;
  // Subtracting in unsigned arithmetic avoids overflow for the smallest int64_t, whose magnitude
  // has no positive counterpart.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

void report(const char* what, const std::string& detail) {
  std::string line(what);
  line += detail;
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// Tells whether the file is still the one described by the source: same device and inode, and
// either grown or of equal size with an untouched modification time. A smaller file fails.
bool identity_holds(const struct stat& st, const TranscriptSource& t) {
  if (!S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_dev) != t.device || static_cast<uint64_t>(st.st_ino) != t.inode) return false;
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // Appending is fine, rewriting is not.
  return size > t.size || (size == t.size && mtime == t.mtime_ns);
}

// Compares whole path elements, so /a/bc is not under /a/b, while a path equal to the root counts
// as under it. Both paths must be canonical already, since ".." and links are not resolved here.
bool path_under(const fs::path& path, const fs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *r != *p) return false;
  return true;
}

// Fills the page from the bytes just before `end`, which is the recorded size for the newest page
// and the cursor's offset for an older one. Bytes appended after the source was recorded are
// therefore not read. The page is filled only once the read and both identity checks have
// succeeded.
void read_transcript(LiveMessagePage& page, const std::string& key, const TranscriptSource& t,
                     const std::optional<std::string>& before) {
  uint64_t end = t.size, window = NEWEST_PAGE_BYTES;
  if (before) {
    auto n = cursor_number(*before, t.stream_id, false);
    // An offset of 0 has nothing before it, and one beyond the recorded size cannot come from this
    // stream.
    if (!n || *n < 1 || static_cast<uint64_t>(*n) > t.size) return;
    end = static_cast<uint64_t>(*n);
    window = OLDER_PAGE_BYTES;
  }
  std::error_code e1, e2;
  // Resolving both sides first means that a linked folder inside the root that leads elsewhere is
  // noticed by the comparison below.
  const fs::path cpath = fs::canonical(t.path, e1);
  const fs::path croot = fs::canonical(t.root, e2);
  if (e1 || e2) {
    report("workshop transcript read failed: ", (e1 ? e1 : e2).message());
    return;
  }
  if (!path_under(cpath, croot)) return;
  auto fd = core_model::file_read::open_regular_file_nofollow(t.path);
  if (!fd) {
    // Also a link as the last path element, or a file that is no longer regular.
    report("workshop transcript read failed: ", fd.error().message());
    return;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    report("workshop transcript read failed: ", std::error_code(errno, std::generic_category()).message());
    return;
  }
  if (!identity_holds(st, t)) return;
  // With end 1000 and a window of 300 the read covers bytes 700 to 999; with end 200 it starts at
  // 0 instead of wrapping around.
  const uint64_t start = end > window ? end - window : 0;
  auto bytes = pread_up_to(fd->get(), start, end - start);
  if (!bytes) {
    report("workshop transcript read failed: ", bytes.error().message());
    return;
  }
  if (bytes->size() != end - start) return;  // cut short: the file changed
  // Checked a second time because the file may have been rewritten during the read, which would
  // mix old and new bytes.
  if (::fstat(fd->get(), &st) != 0 || !identity_holds(st, t)) return;

  std::string identity = std::to_string(t.device);
  identity += ':';
  identity += std::to_string(t.inode);
  ExtractedMessages m = read_transcript_messages(key, start, *bytes, identity);
  page.items = std::move(m.items);
  page.coverage = std::move(m.coverage);
  page.stream_id = t.stream_id;
  // The next page has to end before this one does. When the extractor reports no offset below end,
  // the window's start is used, so a window without any message is stepped over instead of being
  // read again.
  const uint64_t p = m.oldest_offset < end ? m.oldest_offset : start;
  if (end != 0 && m.oldest_offset != 0 && p != 0) {
    std::string cursor = t.stream_id;
    cursor += ':';
    cursor += std::to_string(p);
    page.before = std::move(cursor);
  }
}

// OpenCode's rows of the session; errors are the database's.
std::expected<void, std::string> read_opencode_messages(LiveMessagePage& page, const std::string& db_path,
                                                        const std::optional<std::string>& before) {
  constexpr std::string_view PREFIX = "opencode:";
  // Keys of other agents leave the page unavailable without counting as an error.
  if (!std::string_view(page.session_id).starts_with(PREFIX)) return {};
  const std::string session = page.session_id.substr(PREFIX.size());
  struct stat st {};
  // lstat does not follow links, so a link in place of the database is refused like a missing
  // file.
  if (::lstat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string stream_text = session;
  stream_text += ':';
  stream_text += std::to_string(static_cast<uint64_t>(st.st_dev));
  stream_text += ':';
  stream_text += std::to_string(static_cast<uint64_t>(st.st_ino));
  // The id covers the session and the database file's device and inode. A replaced file gets a new
  // id, and cursors handed out for the old one stop matching.
  const std::string stream_id = core_model::types::sha256_hex(stream_text);
  int64_t bound = std::numeric_limits<int64_t>::max();
  if (before) {
    auto n = cursor_number(*before, stream_id, true);
    if (!n || *n < 1) return {};
    bound = *n;
  }
  auto conn = core_store::opencode::open(db_path);
  if (!conn) return std::unexpected(conn.error().message);
  // One row more than a page holds is requested, only to learn whether older rows exist.
  auto rows = core_store::opencode::messages(*conn, session, bound, OPENCODE_PAGE_ROWS + 1, std::nullopt);
  if (!rows) return std::unexpected(rows.error().message);
  if (rows->empty()) {
    page.coverage = "status_only";
    return {};
  }
  if (rows->size() > static_cast<std::size_t>(OPENCODE_PAGE_ROWS)) {
    std::string cursor = stream_id;
    cursor += ':';
    // The cursor takes the sequence number of the last row kept: with 81 rows that is index 79,
    // and the row at index 80 is dropped.
    cursor += std::to_string((*rows)[OPENCODE_PAGE_ROWS - 1].seq);
    page.before = std::move(cursor);
    rows->resize(OPENCODE_PAGE_ROWS);
  }
  static const auto rules = core_model::signals::AutoPromptRules::defaults();
  // Walks the rows backwards, so the page lists them in the reverse of the query's order. Rows
  // that keep_message rejects still count towards the 80, so a page may hold fewer items, or none,
  // and still have a cursor.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    MessageCandidate c{it->text, it->is_user ? "user" : "assistant",
                       it->is_user ? "request" : (it->finished ? "final_answer" : "unknown"), false};
    if (!keep_message(c, "opencode", rules)) continue;
    std::string id_text = stream_id;
    id_text += ':';
    id_text += it->id;
    id_text += ':';
    id_text += c.text;
    // The key hashes the stream, the row id and the text, so a row whose text changes gets a new
    // key.
    page.items.push_back(build_live_message(c, core_model::types::sha256_hex(id_text), it->time_created, false));
  }
  page.stream_id = stream_id;
  page.coverage = page.before ? "partial" : "available";
  return {};
}

}  // namespace

Json to_json(const LiveMessage& m) {
  Json j = Json::object();
  j["message_key"] = m.message_key;
  j["role"] = m.role;
  j["text"] = m.text;
  j["ts_ms"] = m.ts_ms;
  j["phase"] = m.phase;
  j["truncated"] = m.truncated;
  return j;
}

// Both `before` and `stream_id` are written even when absent, then as null.
Json to_json(const LiveMessagePage& p) {
  Json j = Json::object();
  j["session_id"] = p.session_id;
  j["coverage"] = p.coverage;
  Json items = Json::array();
  for (const auto& m : p.items) items.push_back(to_json(m));
  j["items"] = std::move(items);
  j["before"] = core_model::json::or_null<Json>(p.before);
  j["stream_id"] = core_model::json::or_null<Json>(p.stream_id);
  return j;
}

LiveMessagePage unavailable_page(std::string session_id, std::string coverage) {
  LiveMessagePage p;
  p.session_id = std::move(session_id);
  p.coverage = std::move(coverage);
  return p;
}

// Starts from an unavailable page so that each early return in the readers already has a complete
// answer. Database errors are reported to stderr and become a "status_only" page.
LiveMessagePage MessageSource::read(const std::optional<std::string>& before) const {
  LiveMessagePage page = unavailable_page(session_key);
  if (const auto* none = std::get_if<NoSource>(&kind)) {
    page.coverage = none->reason;
  } else if (const auto* oc = std::get_if<OpenCodeSource>(&kind)) {
    if (auto r = read_opencode_messages(page, oc->db_path, before); !r) {
      report("OpenCode messages unavailable: ", r.error());
      page = unavailable_page(session_key, "status_only");
    }
  } else {
    read_transcript(page, session_key, std::get<TranscriptSource>(kind), before);
  }
  return page;
}

// Only transcript sources have a key. It contains the file's identity, size and modification time
// next to the cursor, so any recorded change of the file leads to a different key.
std::optional<std::string> MessageSource::cache_key(const std::optional<std::string>& before) const {
  const auto* t = std::get_if<TranscriptSource>(&kind);
  if (!t) return std::nullopt;
  std::string key = session_key;
  key += '\n';
  if (before) {
    // Length-prefixed, so that no cursor text reads like the absent one.
    key += "some(";
    key += std::to_string(before->size());
    key += ':';
    key += *before;
    key += ')';
  } else {
    key += "none";
  }
  key += '\n';
  key += t->stream_id;
  for (uint64_t n : {t->device, t->inode, t->size}) {
    key += ':';
    key += std::to_string(n);
  }
  key += ':';
  key += std::to_string(t->mtime_ns);
  return key;
}

}  // namespace core_ingest::live
