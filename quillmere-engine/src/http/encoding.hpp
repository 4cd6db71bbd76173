// The content encoding of large answers: a textual answer over
// COMPRESS_MIN_BYTES goes out gzip-encoded to a client whose Accept-Encoding
// takes gzip, and plain to every other client; both forms carry
// "Vary: Accept-Encoding". Small answers and pictures (already compressed)
// always go out as they are.
//
// Pure; any thread. `gzip` is blocking CPU work (about 10 ms a megabyte of
// JSON), so answers kept for many requests are encoded once, ahead, with
// `prepare_gzip`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace quillmere_engine::http {

// Answers up to this size are never encoded.
inline constexpr std::size_t COMPRESS_MIN_BYTES = 256 * 1024;

// True when the Accept-Encoding value takes gzip: "gzip" (or "x-gzip") with
// a weight above zero, or, gzip not named, "*" with a weight above zero.
// Codings are case-insensitive; an element with a malformed weight takes
// nothing.
bool accepts_gzip(std::string_view accept_encoding);
// The same for a request; false when it has no Accept-Encoding.
bool accepts_gzip(const Request& request);

// True when `response` has the size and type to be sent gzip-encoded to the
// clients that take it (and then varies by Accept-Encoding).
bool encodable(const Response& response);

// `bytes` as one gzip member (RFC 1952).
std::string gzip(std::string_view bytes);

// Encodes an encodable `response`'s body ahead into its `gzip_body`, so that
// every copy of it is sent without encoding again; a file body is read a
// piece at a time, never held whole.
void prepare_gzip(Response& response);

// The form of `response` to send to a client that takes gzip or not: an
// encodable answer gets "Vary: Accept-Encoding", and for `gzip_ok` the gzip
// body (the one made ahead when there is one, shared rather than copied) with
// "Content-Encoding: gzip". A file body not encoded ahead goes out plain.
Response encode_for_client(Response response, bool gzip_ok);

}  // namespace quillmere_engine::http
