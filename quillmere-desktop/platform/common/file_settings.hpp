// Settings kept in one JSON object in a private file (0600 in a 0700
// folder), read once and rewritten whole on every change (temporary file,
// then rename). Main thread only.
#pragma once

#include <filesystem>
#include <map>

#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::platform {

class FileSettings : public Settings {
 public:
  // Reads `path` when it holds a JSON object; anything else starts empty
  // and is reported through `log`.
  FileSettings(std::filesystem::path path, std::function<void(std::string_view)> log);
  std::optional<Json> get(const std::string& key) const override;
  void set(const std::string& key, Json value) override;
  void remove(const std::string& key) override;

 private:
  void save();
  std::filesystem::path path_;
  std::function<void(std::string_view)> log_;
  Json values_ = Json::object();
};

}  // namespace quillmere_desktop::platform
