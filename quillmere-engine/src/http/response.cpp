/*
 * Builds answers and the bytes that go ahead of their bodies. The JSON builders fill a `Response`,
 * `share_body` turns its owned text into a buffer that copies share, and `FileBody` keeps an open
 * descriptor to read from instead. `format_head` takes its length from whichever form is set, so
 * the body and its coding must be final before it is called.
 */
#include "http/response.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "core_model/file_read.hpp"

namespace quillmere_engine::http {

namespace {

struct Phrase {
  uint16_t status;
  const char* text;
};

constexpr Phrase PHRASES[] = {
    {200, "OK"},          {303, "See Other"}, {400, "Bad Request"},        {403, "Forbidden"},
    {404, "Not Found"},   {405, "Method Not Allowed"}, {409, "Conflict"},
};

// Appended as it stands between other header lines, so each header in it must end with its own CR
// LF.
constexpr const char* SECURITY_HEADERS =
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-DNS-Prefetch-Control: off\r\n"
    "Content-Security-Policy: default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'\r\n";

constexpr std::string_view UNWRITABLE_JSON = "回复内容无法编码为 JSON。";

template <class J>
Response build_json(uint16_t status, const J& value) {
  Response r;
  try {
    r.body = value.dump();  // compact; strict UTF-8, throws on invalid text
  } catch (const std::exception& e) {
    // Never answer "{}" with the caller's status: the caller would read a
    // failure as an empty success.
    std::fprintf(stderr, "JSON response could not be written: %s\n", e.what());
    Json err = Json::object();
    err["error"] = std::string(UNWRITABLE_JSON);
    r.body = err.dump();
    // Changed before the status and reason are set below, so both describe the failure.
    status = 500;
  }
  r.status = status;
  r.reason = reason_phrase(status);
  return r;
}

}  // namespace

const char* reason_phrase(uint16_t status) {
  for (const auto& p : PHRASES)
    if (p.status == status) return p.text;
  // 500 itself is not in the table and gets its phrase here.
  return "Internal Server Error";
}

std::string format_head(const Response& r) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: {}\r\n",
                                 r.status, r.reason, r.content_type, r.body_size(), r.cache_control);
  if (r.content_encoding) fmt::format_to(std::back_inserter(head), "Content-Encoding: {}\r\n", r.content_encoding);
  if (r.vary_encoding) head += "Vary: Accept-Encoding\r\n";
  head += SECURITY_HEADERS;
  // The second CR LF is the empty line that ends the head.
  head += "Connection: close\r\n\r\n";
  return head;
}

std::expected<std::shared_ptr<const FileBody>, std::error_code> FileBody::open(const std::filesystem::path& path,
                                                                               std::uint64_t max_bytes) {
  auto fd = core_model::file_read::open_regular_file(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the file that will be read even
  // if the path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  // `release` hands the descriptor over to the `FileBody`, whose destructor closes it.
  return std::shared_ptr<const FileBody>(new FileBody(fd->release(), size));
}

FileBody::~FileBody() { ::close(fd_); }

// `pread` takes its own offset and leaves the file position alone, so concurrent readers don't
// disturb each other. A call interrupted by a signal is repeated; a short read is returned as it
// is.
long FileBody::read_at(std::uint64_t offset, std::span<char> out) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

void share_body(Response& response) {
  // A body that is already shared or a file is left alone, so a second call changes nothing.
  if (response.shared_body || response.file) return;
  auto bytes = std::make_shared<const std::string>(std::move(response.body));
  response.body.clear();
  // The view is taken from the string in its final place, and the owner beside it keeps that
  // string alive.
  response.shared_body = SharedBytes{*bytes, bytes};
}

Response json_response(uint16_t status, const Json& value) { return build_json(status, value); }
Response json_response(uint16_t status, const OrderedJson& value) { return build_json(status, value); }

Response json_error(uint16_t status, std::string_view message) {
  Json obj = Json::object();
  obj["error"] = std::string(message);
  return json_response(status, obj);
}

std::string event_frame(std::string_view name, const Json& data) {
  std::string text;
  try {
    text = data.dump();
  } catch (const std::exception&) {
    // Same compact form, but invalid UTF-8 becomes U+FFFD, so the event still goes out.
    text = data.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // JSON escapes line breaks inside strings, so compact data fits the single "data:" line.
  return fmt::format("event: {}\ndata: {}\n\n", name, text);
}

}  // namespace quillmere_engine::http
