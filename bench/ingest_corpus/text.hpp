// Deterministic random text for the corpus: words, Chinese phrases, shell
// commands, code and tool output, and the JSON and time formatting the
// writers share. Everything takes the caller's generator; no global state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ingest_corpus {

// splitmix64: fast, good enough for text, identical on every platform.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }
  template <class T, std::size_t N>
  const T& pick(const T (&table)[N]) { return table[below(N)]; }
};

// `s` as a JSON string literal (quotes included) appended to `out`.
void append_json(std::string& out, std::string_view s);
// "2026-12-21T22:07:16.940Z" for milliseconds since the epoch.
std::string iso_time(int64_t ms);
// 8-4-4-4-12 lower-case hex.
std::string uuid(Rng& rng);
// `n` lower-case hex digits.
std::string hex(Rng& rng, int n);

// A user's request: a task sentence in English or Chinese, sometimes with detail.
std::string prompt_text(Rng& rng);
// Prose of about `bytes` bytes, English with Chinese passages mixed in.
std::string prose(Rng& rng, std::size_t bytes);
// A shell command line a coding agent would run.
std::string command_line(Rng& rng);
// A path in a project.
std::string file_path(Rng& rng);
// Source code of about `bytes` bytes (quotes, tabs, new lines, braces).
std::string code(Rng& rng, std::size_t bytes);
// Output of a command: build logs, test runs, listings, of about `bytes`.
std::string command_output(Rng& rng, std::size_t bytes);
// A failure: traceback or compiler error text.
std::string error_output(Rng& rng);
// A tool output size drawn from a long-tailed spread (mostly small, some large).
std::size_t output_size(Rng& rng);

}  // namespace ingest_corpus
