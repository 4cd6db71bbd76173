#include "core_model/scratch.hpp"

#include <filesystem>
#include <system_error>

namespace core_model::scratch {

namespace fs = std::filesystem;

namespace {

// Normal form without a trailing slash ("/tmp/" and "/tmp" alike).
fs::path trimmed(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The first component of `dir` below `base`; empty when it is not below.
fs::path first_below(const fs::path& dir, const fs::path& base) {
  if (base.empty()) return {};
  const fs::path rel = dir.lexically_relative(base);
  if (rel.empty() || rel == ".") return {};
  const fs::path first = *rel.begin();
  return first == ".." ? fs::path() : first;
}

bool named_as_scratch(const fs::path& first) {
  const std::string name = first.string();
  for (std::string_view prefix : PREFIXES)
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 && name[prefix.size()] == '-')
      return true;
  return false;
}

}  // namespace

bool is_engine_scratch(std::string_view dir) {
  if (dir.empty() || dir.front() != '/' || dir.find('\0') != std::string_view::npos) return false;
  const fs::path p = trimmed(fs::path(dir));
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return false;
  const fs::path base = trimmed(tmp);
  if (named_as_scratch(first_below(p, base))) return true;
  // The agents record the folder they run in resolved (a /tmp that is a link).
  const fs::path real = fs::canonical(base, ec);
  return !ec && real != base && named_as_scratch(first_below(p, real));
}

}  // namespace core_model::scratch
