// How the app starts and talks to quillmere-engine: where the program is,
// its arguments and environment, the per-launch secrets, and the reading of
// the base-URL line the engine prints first on standard output. Pure; any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere_desktop::core {

// The engine's read key (workshop and live-message reads) and the variable
// that hands it over.
inline constexpr std::string_view kReadKeyEnv = "RIRIR_ARAVURUR_EZIZ_IDA";
// The engine's access token for every /api/ call, handed over the same way;
// the engine removes both from its environment at once.
inline constexpr std::string_view kTokenEnv = "QUILLMERE_ACCESS_TOKEN";
// The header that carries the access token.
inline constexpr std::string_view kTokenHeader = "x-quillmere-token";

// The texts of the error page, one per way the start can fail.
inline constexpr std::string_view kEngineMissingText =
    "找不到 quillmere-engine 程序：请先构建（make build-release），或用 --engine 指定它的路径。";
inline constexpr std::string_view kEngineLaunchFailedText = "无法启动内置服务：";
inline constexpr std::string_view kEngineEndedText = "本地服务启动失败。\n";
inline constexpr std::string_view kBadBaseUrlText = "本地服务地址无效。";
inline constexpr std::string_view kPageLoadFailedText = "无法打开农场。\n";

// The engine program: the one named by `option` when given; else the file
// beside `program` (installed, and in a build's `bin/`, side by side).
// `is_executable` tells whether a candidate can be run.
std::optional<std::filesystem::path> find_engine(const std::filesystem::path& program,
                                                 const std::optional<std::filesystem::path>& option,
                                                 const std::function<bool(const std::filesystem::path&)>& is_executable);

// "--port" "0" "--auto-ingest" "--desktop-input".
std::vector<std::string> engine_arguments();

// `inherited` ("NAME=value" entries) without any earlier values of the two
// hand-over variables, plus the read key and the token.
std::vector<std::string> engine_environment(const std::vector<std::string>& inherited, std::string_view read_key,
                                            std::string_view token);

// A random UUID's canonical lower-case text from 16 random bytes (version 4).
std::string format_read_key(const std::array<uint8_t, 16>& random);
// 64 lower-case hex characters from 32 random bytes.
std::string format_token(const std::array<uint8_t, 32>& random);

// `text` with every occurrence of `secret` replaced by "…" (for passing the
// engine's diagnostics on without its token).
std::string mask_secret(std::string text, std::string_view secret);

// The base URL when `line` (spaces and tabs around it ignored) is exactly
// "http://127.0.0.1:" + a port 1…65535 in plain decimal + "/".
std::optional<std::string> judge_base_url_line(std::string_view line);

// Reads the engine's standard output until its first complete line has
// been judged. Only complete lines count: a piece with no line break after
// it yet is never judged, so a line split across chunks is read whole.
class BaseUrlReader {
 public:
  enum class Verdict {
    wait,      // no complete non-empty line yet (or not valid UTF-8 yet)
    accepted,  // `url` holds the base URL; later chunks are ignored
    invalid,   // the first line is not the expected address (said again on every chunk)
    ignored,   // a chunk after acceptance
  };
  struct Result {
    Verdict verdict = Verdict::wait;
    std::string url;
  };

  Result feed(std::string_view chunk);
  bool accepted() const { return accepted_; }

 private:
  std::string buffer_;
  bool accepted_ = false;
};

// Bytes kept from the engine's output before its line (it prints nothing
// else first; this only bounds a misbehaving child).
inline constexpr std::size_t kMaxStartupOutput = 1 << 20;

}  // namespace quillmere_desktop::core
