/*
 * Holds the settings as one JSON object in memory and writes the whole object out after a change.
 * The constructor loads the file once; `get` then answers from memory, while `set` and `remove` go
 * through `save`. Failures are logged and not returned, so after a failed save memory is ahead of
 * the file.
 */
#include "file_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core_model/file_read.hpp"
#include "core_model/json.hpp"

namespace quillmere_desktop::platform {

namespace fs = std::filesystem;

FileSettings::FileSettings(fs::path path, std::function<void(std::string_view)> log)
    : path_(std::move(path)), log_(std::move(log)) {
  auto text = core_model::file_read::read_regular_file(path_, 1 << 20);
  if (!text) {
    // A missing file is normal on a first start and is not logged. Reading is capped at 1 MiB.
    if (text.error() != std::errc::no_such_file_or_directory)
      log_("Quillmere settings: cannot read " + path_.string() + ": " + text.error().message());
    return;
  }
  auto doc = core_model::json::parse_strict(*text);
  if (!doc || !doc->is_object()) {
    log_("Quillmere settings: " + path_.string() + " is not a JSON object; starting afresh");
    return;
  }
  values_ = std::move(*doc);
}

std::optional<Json> FileSettings::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Returns a copy. A stored JSON null comes back as a value holding null, unlike an absent key.
  return *it;
}

void FileSettings::set(const std::string& key, Json value) {
  values_[key] = std::move(value);
  save();
}

void FileSettings::remove(const std::string& key) {
  if (values_.erase(key) > 0) save();
}

void FileSettings::save() {
  std::error_code ec;
  const fs::path dir = path_.parent_path();
  // Only a folder made here has its mode tightened; one that exists keeps its own.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  // Placed beside the target so the rename stays within one filesystem and replaces the file in
  // one step.
  const fs::path tmp = dir / (".settings-" + std::to_string(::getpid()) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log_("Quillmere settings: cannot write " + tmp.string() + ": " + std::strerror(errno));
    return;
  }
  const std::string text = core_model::json::dump_compact(values_) + "\n";
  bool ok = true;
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // A write may take only part: of 100 bytes, 60 and then 40.
    at += static_cast<std::size_t>(n);
  }
  // `close` comes first in the expression so that it runs even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    log_("Quillmere settings: cannot save " + path_.string() + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

}  // namespace quillmere_desktop::platform
