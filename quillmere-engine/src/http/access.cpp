/*
 * Creates, takes over and checks the access token. A connection asks needs_token first, then
 * has_valid_token, and answers with token_refusal when the check fails.
 */
#include "http/access.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

namespace quillmere_engine::http {

EngineResult<std::string> generate_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on until all 32 are filled.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(EngineError::system(std::string("getrandom: ") + std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f".
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
  }
  return out;
}

std::optional<std::string> take_handed_token_from_env() {
  const char* raw = std::getenv(HANDED_TOKEN_ENV);
  if (!raw) return std::nullopt;
  // Copied before the variable is removed, since getenv's pointer refers to the environment
  // itself.
  std::string value(raw);
  // Gone from the environment whatever it holds, so no child inherits it.
  ::unsetenv(HANDED_TOKEN_ENV);
  const bool hex = std::all_of(value.begin(), value.end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (value.size() != 64 || !hex) return std::nullopt;
  return value;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so unequal lengths must end here.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool needs_token(const Request& request) { return request.path.starts_with("/api/"); }

bool has_valid_token(const Request& request, std::string_view token) {
  // Without this, an empty token would match an empty header.
  if (token.empty()) return false;
  auto it = request.headers.find(std::string(TOKEN_HEADER));
  return it != request.headers.end() && constant_time_equal(it->second, token);
}

Response token_refusal() { return json_error(403, TOKEN_ERROR); }

}  // namespace quillmere_engine::http
