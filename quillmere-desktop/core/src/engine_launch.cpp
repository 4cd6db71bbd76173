/*
 * Prepares the launch of the engine process and reads back the address it reports. Helpers locate
 * the executable, build its arguments and environment, and format random bytes as the key and
 * token strings. BaseUrlReader then gathers the process output until it has a first non-empty
 * line, and judge_base_url_line() decides whether that line is an acceptable local address.
 */
#include "quillmere_desktop/core/engine_launch.hpp"

#include "core_model/unicode.hpp"

namespace quillmere_desktop::core {

namespace fs = std::filesystem;

// A given option is final: when it is not executable the result is empty, and the engine beside
// the program is not tried.
std::optional<fs::path> find_engine(const fs::path& program, const std::optional<fs::path>& option,
                                    const std::function<bool(const fs::path&)>& is_executable) {
  if (option) {
    if (is_executable(*option)) return *option;
    return std::nullopt;
  }
  const fs::path beside = program.parent_path() / "quillmere-engine";
  if (is_executable(beside)) return beside;
  return std::nullopt;
}

// By convention port 0 lets the system choose a free port, so the real one has to come from the
// engine's output.
std::vector<std::string> engine_arguments() { return {"--port", "0", "--auto-ingest", "--desktop-input"}; }

std::vector<std::string> engine_environment(const std::vector<std::string>& inherited, std::string_view read_key,
                                            std::string_view token) {
  // Inherited entries for both names are dropped so that each appears once, with the new value.
  // The "=" in the prefix keeps variables whose longer names merely begin the same way.
  const std::string key_prefix = std::string(kReadKeyEnv) + "=";
  const std::string token_prefix = std::string(kTokenEnv) + "=";
  std::vector<std::string> env;
  env.reserve(inherited.size() + 2);
  for (const auto& e : inherited)
    if (!e.starts_with(key_prefix) && !e.starts_with(token_prefix)) env.push_back(e);
  env.push_back(key_prefix + std::string(read_key));
  env.push_back(token_prefix + std::string(token));
  return env;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string format_read_key(const std::array<uint8_t, 16>& random) {
  std::array<uint8_t, 16> b = random;
  // A byte of 0xFF becomes 0x4F here and 0xBF in the next step. Six bits are fixed in total; the
  // other 122 stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Groups of 8-4-4-4-12 digits: 32 digits and 4 dashes fill the reserved 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

std::string format_token(const std::array<uint8_t, 32>& random) {
  std::string out;
  out.reserve(64);
  for (uint8_t v : random) {
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0xF]);
  }
  return out;
}

std::string mask_secret(std::string text, std::string_view secret) {
  // An empty string is found at every position, so the loop below would insert marks without end.
  if (secret.empty()) return text;
  // The mark takes three bytes in UTF-8, so the search resumes just behind it.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "…");
  return text;
}

std::optional<std::string> judge_base_url_line(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!line.starts_with(prefix) || !line.ends_with("/")) return std::nullopt;
  // The prefix ends in ":" and the line in "/", so the line is longer than the prefix and this
  // length cannot wrap below zero.
  const std::string_view digits = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  // Five digits keep the sum at 99999 or less, far from overflow; 70000 passes here and fails the
  // range check. A leading zero, as in 08080, is refused.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return std::string(line);
}

namespace {

// Length of the line break at `i`, 0 when none starts there. Every
// character that counts as a newline; CR LF is one break.
std::size_t break_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == 0x0B || c == 0x0C) return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;  // U+0085
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return 3;  // U+2028, U+2029
  return 0;
}

}  // namespace

BaseUrlReader::Result BaseUrlReader::feed(std::string_view chunk) {
  if (accepted_) return {Verdict::ignored, {}};
  // Output past kMaxStartupOutput is dropped, which bounds the buffer however much the process
  // prints.
  if (buffer_.size() < kMaxStartupOutput) buffer_.append(chunk.substr(0, kMaxStartupOutput - buffer_.size()));
  if (buffer_.find('\n') == std::string::npos) return {};
  // A chunk can end inside a multi-byte character, so an undecodable buffer gives no verdict yet
  // and waits for more bytes.
  if (!core_model::unicode::is_valid_utf8(buffer_)) return {};
  // The first non-empty complete line. A CR at the very end may still get
  // its LF; it ends the line either way, and the LF then makes an empty piece.
  std::size_t start = 0;
  for (std::size_t i = 0; i < buffer_.size();) {
    const std::size_t br = break_at(buffer_, i);
    if (br == 0) {
      ++i;
      continue;
    }
    if (i > start) {
      auto url = judge_base_url_line(std::string_view(buffer_).substr(start, i - start));
      if (!url) return {Verdict::invalid, {}};
      accepted_ = true;
      return {Verdict::accepted, std::move(*url)};
    }
    i += br;
    start = i;
  }
  return {};
}

}  // namespace quillmere_desktop::core
