/*
 * Turns the raw bytes of a request head into a `Request` and answers questions about one.
 * `parse_head` splits the text into lines, hands the part after "?" to `parse_query`, which
 * decodes through `percent_decode`, and stores header names in lower case.
 * `declared_content_length` and `is_local_request` look headers up by those lower-case names, and
 * `window_days` reads the decoded query map. Nothing is shared between calls; unreadable input
 * gives none, zero or a default.
 */
#include "http/request.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core_model/unicode.hpp"

namespace quillmere_engine::http {

namespace unicode = core_model::unicode;

// The four terminator bytes are counted in, so the result is both the head's length and the offset
// of the first body byte: 18 for "GET / HTTP/1.1" and its CR LF CR LF.
std::optional<std::size_t> find_head_end(std::string_view buffer) {
  auto pos = buffer.find("\r\n\r\n");
  if (pos == std::string_view::npos) return std::nullopt;
  return pos + 4;
}

namespace {

// Unsigned decimal with an optional "+"; anything else (sign "-", white
// space, other characters, overflow) is 0.
uint64_t parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  for (char c : v)
    if (c < '0' || c > '9') return 0;
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // With only digits left, the one way to fail is a number past 64 bits.
  if (ec != std::errc{} || ptr != v.data() + v.size()) return 0;
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int64_t> parse_signed(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse the magnitude as unsigned so INT64_MIN is representable.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), mag);
  if (ec != std::errc{} || ptr != v.data() + v.size()) return std::nullopt;
  constexpr uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (mag > max_pos) return std::nullopt;
    return static_cast<int64_t>(mag);
  }
  if (mag > max_pos + 1) return std::nullopt;
  // The magnitude 2^63 has no positive int64_t, so it can't go through the cast and negation
  // below.
  if (mag == max_pos + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(mag);
}

std::optional<Request> parse_head(std::string_view head_bytes) {
  // The views in `lines` and `tokens` point into this copy, so it must outlive them; what goes
  // into `req` is copied out.
  const std::string head = unicode::to_valid_utf8(head_bytes);
  std::vector<std::string_view> lines;
  std::string_view rest(head);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    // A line ended by a bare LF is taken too, since the CR is dropped only when there is one.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.empty()) return std::nullopt;

  auto tokens = unicode::split_white_space(lines.front());
  if (tokens.size() < 2) return std::nullopt;

  Request req;
  req.method = std::string(tokens[0]);
  std::string_view target = tokens[1];
  if (auto q = target.find('?'); q != std::string_view::npos) {
    req.path = std::string(target.substr(0, q));
    // The split is at the first "?", so "/a?x=1?y" has path "/a" and the value "1?y".
    req.query = parse_query(target.substr(q + 1));
  } else {
    req.path = std::string(target);
  }

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    auto colon = line.find(':');
    // This also skips the empty line that ends the head.
    if (colon == std::string_view::npos) continue;
    std::string name = unicode::ascii_lower(unicode::trim(line.substr(0, colon)));
    // Only the first colon splits, so "Host: localhost:8080" keeps its port. A repeated header
    // keeps its last value.
    req.headers[std::move(name)] = std::string(unicode::trim(line.substr(colon + 1)));
  }
  return req;
}

std::size_t declared_content_length(const Request& request) {
  if (request.headers.empty()) return 0;
  auto it = request.headers.find("content-length");
  if (it == request.headers.end()) return 0;
  uint64_t n = parse_length(it->second);
  // 600000 becomes 524288, but a number too large for 64 bits was already read as 0.
  return n > BODY_LIMIT ? BODY_LIMIT : static_cast<std::size_t>(n);
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = amp == std::string_view::npos ? query : query.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string_view key = eq == std::string_view::npos ? piece : piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      // Decoding comes after the splitting, so an encoded "&" or "=" stays data: "a=1%262" gives
      // "1&2" under "a".
      out[percent_decode(key)] = percent_decode(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < bytes.size() && hex_value(bytes[i + 1]) >= 0 && hex_value(bytes[i + 2]) >= 0) {
      // "%41" is 4 * 16 + 1 = 65, "A". A "%" without two hex digits after it is copied as it
      // stands.
      out.push_back(static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked only once all bytes are joined, because one character may be spread over several "%XX"
  // groups.
  return unicode::to_valid_utf8(out);
}

int64_t window_days(const std::map<std::string, std::string>& query) {
  constexpr int64_t fallback = 30;
  if (query.empty()) return fallback;
  auto it = query.find("window");
  // "window_days" is read only when "window" is absent; "window=abc&window_days=7" still gives 30.
  if (it == query.end()) it = query.find("window_days");
  if (it == query.end()) return fallback;
  auto n = parse_signed(it->second);
  if (!n) return fallback;
  // -5 gives 0 and 9999 gives 3650, while a number past int64_t counts as unreadable and gives 30.
  if (*n < 0) return 0;
  if (*n > 3650) return 3650;
  return *n;
}

bool is_local_request(const Request& request, uint16_t port) {
  if (request.headers.empty()) return true;
  const std::string host_ip = fmt::format("127.0.0.1:{}", port);
  const std::string host_name = fmt::format("localhost:{}", port);
  const auto& h = request.headers;

  // The comparison is exact, port included, so "localhost" alone is refused when the header is
  // present.
  if (auto it = h.find("host"); it != h.end() && it->second != host_ip && it->second != host_name) return false;

  // Only a same-origin fetch or a user-typed navigation may pass: "same-site"
  // is a page on another local port, which is as foreign as any other site.
  if (auto it = h.find("sec-fetch-site");
      it != h.end() && it->second != "same-origin" && it->second != "none")
    return false;

  if (auto it = h.find("origin"); it != h.end()) {
    const std::string_view origin = it->second;
    if (origin != "http://" + host_ip && origin != "http://" + host_name) return false;
  }
  return true;
}

}  // namespace quillmere_engine::http
