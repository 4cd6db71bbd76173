// One complete HTTP answer and the builders of every JSON answer.
//
// Every response carries the same fixed security headers; a JSON answer is
// compact UTF-8 with "application/json; charset=utf-8" and "no-store". Error
// answers are the object {"error": message}, the one error format the page
// and the desktop app read. Pure; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere_engine::http {

// Generic JSON values keep object keys in ascending byte order; typed
// records are written as ordered values in their declared member order.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct Response {
  uint16_t status = 200;
  const char* reason = "OK";
  const char* content_type = "application/json; charset=utf-8";
  const char* cache_control = "no-store";
  std::string body;
  // Set as the answer is sent (encoding.hpp): the body's coding, and whether
  // the answer varies by Accept-Encoding.
  const char* content_encoding = nullptr;
  bool vary_encoding = false;
  // The body gzip-encoded ahead, shared by every copy (encoding.hpp).
  std::shared_ptr<const std::string> gzip_body;
};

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
