// One HTTP request as the engine reads it, and the pure rules around it: the
// request head parser, query decoding, the time-window parameter and the
// local-access guard.
//
// The engine speaks a deliberately small HTTP/1.1: one request per
// connection, no keep-alive, no chunked bodies. Everything here is pure and
// may be called from any thread; the socket side lives in connection.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere_engine::jobs {
class ClientWatch;
}

namespace quillmere_engine::http {

// Reading limits of one request.
inline constexpr std::size_t READ_SIZE = 4096;        // bytes asked for per socket read
inline constexpr std::size_t HEAD_LIMIT = 65536;      // give up past this without CR LF CR LF
inline constexpr std::size_t BODY_LIMIT = 524288;     // declared lengths are clamped to this
inline constexpr std::size_t INITIAL_HEAD_BUFFER = 4096;

// Time limits of one request: its first byte must come within `idle` of the
// connection's start, the head must be complete within `head` of its first
// byte, the declared body within `body` of the head's end. Past any of them
// the connection closes unanswered, so an idle or trickling peer never holds
// a connection (or its buffer) for ever.
struct ReadLimits {
  std::chrono::milliseconds idle{10000};
  std::chrono::milliseconds head{10000};
  std::chrono::milliseconds body{10000};
};

// Time limits of sending one answer: a write that makes no progress for
// `stall` (the client reads nothing) resets the connection, so a client that
// never reads cannot hold it for ever; so does an answer not sent whole
// within `answer` plus `per_mib` for each MiB of it begun, so a client that
// reads, but slowly, cannot either. Loopback clients that read at all never
// come near them.
struct WriteLimits {
  std::chrono::milliseconds stall{20000};
  std::chrono::milliseconds answer{10000};
  std::chrono::milliseconds per_mib{1000};
};

// One parsed request; moved into whoever serves it.
struct Request {
  std::string method;                          // as sent, case kept
  std::string path;                            // target before the first "?", not decoded
  std::map<std::string, std::string> query;    // decoded parameters; later keys win
  std::map<std::string, std::string> headers;  // lower-cased trimmed names, trimmed values
  std::string body;                            // at most the declared length, <= BODY_LIMIT
  // Notices the client leaving while an AI job serves the request (its
  // provider children are then stopped); set by the connection task, which
  // keeps the socket alive longer than the request. Null elsewhere (tests).
  std::shared_ptr<jobs::ClientWatch> client;
};

// Position just past the first CR LF CR LF of `buffer`, or none.
std::optional<std::size_t> find_head_end(std::string_view buffer);

// Parses a complete head (request line and header lines, terminator
// included); none when the request line has fewer than two tokens. The body
// is left empty.
std::optional<Request> parse_head(std::string_view head);

// A decimal signed 64-bit integer: optional "+" or "-", then digits only;
// none when anything else is present or the value is out of range.
std::optional<int64_t> parse_signed(std::string_view v);

// The body length the request declares: "content-length" as an unsigned
// decimal with an optional "+", anything else 0, clamped to BODY_LIMIT.
std::size_t declared_content_length(const Request& request);

// Query text after the "?" into its decoded map; empty pieces skipped, a
// piece without "=" has the empty value, a repeated key keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view query);

// "+" to space, "%XX" to its byte, anything else copied; the result is UTF-8
// with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view bytes);

// Days of the "window" (else "window_days") parameter, 30 when absent or
// unreadable, clamped to 0..3650.
int64_t window_days(const std::map<std::string, std::string>& query);

// True when the request comes from a page or program of this engine's own
// origin: Host, Origin and Sec-Fetch-Site checks against the bound port.
bool is_local_request(const Request& request, uint16_t port);

}  // namespace quillmere_engine::http
