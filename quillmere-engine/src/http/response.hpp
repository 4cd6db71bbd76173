// One complete HTTP answer and the builders of every JSON answer.
//
// Every response carries the same fixed security headers; a JSON answer is
// compact UTF-8 with "application/json; charset=utf-8" and "no-store". Error
// answers are the object {"error": message}, the one error format the page
// and the desktop app read. A body is held once however many answers send
// it: owned, shared, or an open file read a piece at a time. Pure but for
// `FileBody`'s reads; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace quillmere_engine::http {

// Generic JSON values keep object keys in ascending byte order; typed
// records are written as ordered values in their declared member order.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Bytes that many answers send without a copy each (a kept view, an embedded
// file, one gzip encoding): `bytes` views memory that `owner` keeps alive, or
// memory that lasts as long as the program when `owner` is null. Never
// changed once shared.
struct SharedBytes {
  std::string_view bytes;
  std::shared_ptr<const void> owner;
};

// A regular file sent as a body in chunks from its start, never read whole.
// Its size is taken when it is opened; the descriptor closes with the last
// answer that holds it. Reads may be made from any thread.
class FileBody {
 public:
  // Opens `path` without blocking (links followed) and keeps it only when it
  // is a regular file of at most `max_bytes` bytes; the operating system's
  // error, `is_a_directory`, "not a regular file" or `file_too_large` else.
  static std::expected<std::shared_ptr<const FileBody>, std::error_code> open(const std::filesystem::path& path,
                                                                              std::uint64_t max_bytes);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t size() const { return size_; }
  // Up to `out.size()` bytes from `offset` into `out`; the count read, 0 at
  // the end of the file, or -1 on a read error.
  long read_at(std::uint64_t offset, std::span<char> out) const;

 private:
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

struct Response {
  uint16_t status = 200;
  const char* reason = "OK";
  const char* content_type = "application/json; charset=utf-8";
  const char* cache_control = "no-store";
  // The body is `file` when set, else `shared_body` when set, else `body`.
  std::string body;
  std::optional<SharedBytes> shared_body;
  std::shared_ptr<const FileBody> file;
  // Set as the answer is sent (encoding.hpp): the body's coding, and whether
  // the answer varies by Accept-Encoding.
  const char* content_encoding = nullptr;
  bool vary_encoding = false;
  // The body gzip-encoded ahead, shared by every copy (encoding.hpp).
  std::shared_ptr<const std::string> gzip_body;

  // The body's bytes when it is held in memory (`shared_body` or `body`);
  // empty for a file.
  std::string_view payload() const { return shared_body ? shared_body->bytes : std::string_view(body); }
  // The body's length in bytes, whichever form it has.
  std::uint64_t body_size() const { return file ? file->size() : payload().size(); }
};

// Moves an owned `body` into one immutable buffer, so that every copy of the
// response shares it instead of copying it.
void share_body(Response& response);

// The complete head of every event-stream answer (177 bytes).
inline constexpr std::string_view EVENT_STREAM_HEAD =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-cache, no-store\r\n"
    "X-Accel-Buffering: no\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "\r\n";

// Reason phrase of a status; every unlisted status is "Internal Server Error".
const char* reason_phrase(uint16_t status);

// The head `write_response` sends for `response` (ends with CR LF CR LF).
std::string format_head(const Response& response);

// Compact JSON answer with `status`. A value that cannot be serialised (text
// that is not UTF-8) answers 500 with an error object instead, and says so on
// standard error.
Response json_response(uint16_t status, const Json& value);
Response json_response(uint16_t status, const OrderedJson& value);

// {"error": message} with `status`.
Response json_error(uint16_t status, std::string_view message);

// One server-sent event frame: "event: {name}\ndata: {compact json}\n\n".
std::string event_frame(std::string_view name, const Json& data);

}  // namespace quillmere_engine::http
