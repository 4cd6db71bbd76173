// Helpers shared by the ingest tests: temporary folders and small files.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core_model/testing/temp_dir.hpp"

namespace ingest_test {

namespace fs = std::filesystem;

using core_model::testing::TempDir;

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Sets the modification time of `p` to `secs` seconds after the epoch.
inline void set_mtime(const fs::path& p, int64_t secs) {
  using namespace std::chrono;
  const auto sys = system_clock::time_point(seconds(secs));
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(sys));
}

inline fs::path fixture_home() { return fs::path(QM_TEST_DIR) / "fixtures" / "home"; }

inline fs::path shared_data() { return fs::path(QM_SHARED_DATA); }

}  // namespace ingest_test
