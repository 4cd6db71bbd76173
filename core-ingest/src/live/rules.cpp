/*
 * Stateless helpers for reading live sessions: two pull strings out of patch text and content
 * parts, one compares a file on disk with its cursor. The extracted names and texts are views into
 * the caller's data, so the patch or the parts must outlive the result.
 */
#include <sys/stat.h>

#include <array>

#include "core_ingest/live/sources.hpp"
#include "core_ingest/live/text.hpp"
#include "core_model/unicode.hpp"

namespace core_ingest::live {

std::vector<std::string_view> apply_patch_file_names(std::string_view patch) {
  static constexpr std::array<std::string_view, 3> kPrefixes = {
      "*** Update File: ", "*** Add File: ", "*** Delete File: "};
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= patch.size()) {
    std::size_t nl = patch.find('\n', start);
    const bool last = nl == std::string_view::npos;
    std::string_view line = patch.substr(start, last ? std::string_view::npos : nl - start);
    // The '\r' is dropped as half of a CRLF ending, so an unterminated last line keeps its own
    // until the name is trimmed.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (auto p : kPrefixes) {
      if (line.starts_with(p)) {
        std::string_view name = core_model::unicode::trim(line.substr(p.size()));
        if (!name.empty()) out.push_back(name);
        break;
      }
    }
    if (last) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> content_texts_of_type(const std::vector<core_model::types::Json>& parts,
                                                    std::string_view wanted) {
  std::vector<std::string_view> out;
  for (const auto& v : parts) {
    if (!v.is_object()) continue;
    auto type = v.find("type");
    if (type == v.end() || !type->is_string() || type->get_ref<const std::string&>() != wanted) continue;
    auto text = v.find("text");
    if (text != v.end() && text->is_string()) out.push_back(text->get_ref<const std::string&>());
  }
  return out;
}

namespace sources {

std::optional<FileMeta> cached_file_unchanged(const std::filesystem::path& path,
                                              const FileCursor& cursor) {
  struct stat st {};
  // lstat describes a link itself, so a path replaced by a symbolic link fails the regular-file
  // test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileMeta m{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev),
             static_cast<uint64_t>(st.st_size),
             static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
  if (m.inode != cursor.inode || m.device != cursor.device) return std::nullopt;
  // Growth passes whatever the mtime says, since appended bytes can be read from the cursor on.
  // With a cursor size of 100, a file of 140 passes, one of 100 needs an equal mtime, and one of
  // 80 was cut or rewritten and fails.
  if (m.size > cursor.size) return m;
  if (m.size == cursor.size && m.mtime_ns == cursor.mtime_ns) return m;
  return std::nullopt;
}

}  // namespace sources
}  // namespace core_ingest::live
