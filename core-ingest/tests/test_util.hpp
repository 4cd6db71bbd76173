// Helpers shared by the ingest tests: temporary folders and small files.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace ingest_test {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("qm-ingest-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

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

// The repository's real sample data (testdata/).
inline fs::path testdata() { return fs::path(QM_TESTDATA); }

}  // namespace ingest_test
