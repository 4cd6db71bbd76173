// Shared parts of the ingest fuzz targets: the input written where a parser
// reads it, and the checks every parsed session must pass.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core_ingest/parsers/mod.hpp"

namespace ingest_fuzz {

namespace fs = std::filesystem;

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// A folder of this process under the temporary folder, made on first use
// and removed when the process ends normally.
inline const fs::path& work_dir() {
  struct Dir {
    fs::path path = fs::temp_directory_path() / ("qm-fuzz-" + std::to_string(::getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

// Writes `bytes` to `rel` under the work folder; returns its path.
inline fs::path write_input(const fs::path& rel, std::string_view bytes) {
  const fs::path p = work_dir() / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

inline std::string_view as_text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A parser's result: reading a file just written cannot fail, and what the
// file's numbers add up to is never negative.
inline void check(const std::expected<std::optional<core_ingest::parsers::ParsedSessionBatch>,
                                      core_ingest::IngestError>& r) {
  require(r.has_value(), "a readable file parses");
  if (!*r) return;
  const auto& s = (**r).session;
  require(s.real_input_tokens >= 0 && s.real_output_tokens >= 0 && s.real_cache_tokens >= 0,
          "token totals are not negative");
  require(s.event_count == static_cast<int64_t>((**r).events.size()), "event count");
  require(std::isfinite(s.triage_score) && std::isfinite(s.verdict_confidence), "finite scores");
}

}  // namespace ingest_fuzz
