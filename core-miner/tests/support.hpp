// Helpers of the provider tests: temporary folders, scoped environment
// changes and small executable scripts.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_model/testing/processes.hpp"
#include "core_model/testing/temp_dir.hpp"

namespace qm_test {

// The shared temporary folder, its path as text as these tests read it.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  core_model::testing::TempDir dir_;
  std::string path_ = dir_.path().string();
};

// Sets or unsets variables for one scope and restores them afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every variable the provider layer reads, unset, with HOME and PATH set to
// an empty temporary home and /usr/bin:/bin.
inline void clean_provider_env(EnvGuard& env, const std::string& home) {
  for (const char* name :
       {"OPENAI_API_KEY", "OPENAI_BASE_URL", "DOVOR_IRIVAR_UVUVI", "ANTHROPIC_API_KEY", "ZOVAD_IVEVAVAZE_VUZAV",
        "GEMINI_API_KEY", "VEDOD_UROZUZ_EVOVO", "DOZEV_URARE_ZEDOZ", "DEZIR_EDIDA_ZODI_RAZIV",
        "VODOR_UDERA_VIRE_DAVE", "DODAZ_URAZUR_EDU_VORAZ", "ROVUR_UVUDOZ_AVU_VARA_VOVOR", "DERED_IDUDU_VAD",
        "CODEX_HOME", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env.unset(name);
  env.set("HOME", home);
  env.set("PATH", "/usr/bin:/bin");
}

}  // namespace qm_test

namespace qm_test {
using core_model::testing::process_alive;
using core_model::testing::process_ends;
}  // namespace qm_test
