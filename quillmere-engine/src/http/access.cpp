#include "http/access.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "core_model/unicode.hpp"

namespace quillmere_engine::http {

std::expected<std::string, std::string> generate_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool needs_token(const Request& request) { return request.path.starts_with("/api/"); }

bool has_valid_token(const Request& request, std::string_view token) {
  if (token.empty()) return false;
  bool ok = false;
  if (auto it = request.headers.find(std::string(TOKEN_HEADER)); it != request.headers.end())
    ok |= constant_time_equal(it->second, token);
  if (auto it = request.headers.find("cookie"); it != request.headers.end()) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = core_model::unicode::trim(rest.substr(0, semi));
      if (auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == TOKEN_COOKIE)
        ok |= constant_time_equal(pair.substr(eq + 1), token);
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return ok;
}

std::optional<Response> token_exchange(const Request& request, std::string_view token) {
  if (request.method != "GET" || request.path != "/") return std::nullopt;
  auto it = request.query.find("token");
  if (it == request.query.end()) return std::nullopt;
  if (token.empty() || !constant_time_equal(it->second, token)) return token_refusal();
  Response r;
  r.status = 303;
  r.reason = "See Other";
  r.content_type = "text/plain; charset=utf-8";
  r.location = "/";
  r.set_cookie = std::string(TOKEN_COOKIE) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict";
  return r;
}

Response token_refusal() { return json_error(403, TOKEN_ERROR); }

}  // namespace quillmere_engine::http
