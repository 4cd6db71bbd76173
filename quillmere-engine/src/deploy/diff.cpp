#include "deploy/diff.hpp"

#include <algorithm>
#include <vector>

namespace quillmere_engine::deploy {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      return lines;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

void append_lines(std::string& out, std::string_view lead, const std::vector<std::string_view>& lines,
                  std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    out += lead;
    out += lines[i];
    out += '\n';
  }
}

}  // namespace

std::string line_diff(std::string_view path, std::string_view current, std::string_view planned) {
  // The a/ and b/ prefixes stand for the root: an absolute path goes after
  // them without its leading slash, as in "--- a/home/u/.claude/settings.json".
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out = "--- a/";
  out += path;
  out += "\n+++ b/";
  out += path;
  out += '\n';
  if (current == planned) {
    out += "(无变化)\n";
    return out;
  }
  const auto before = split_lines(current);
  const auto after = split_lines(planned);
  const std::size_t b = before.size(), a = after.size();
  std::size_t p = 0;
  while (p < std::min(a, b) && before[p] == after[p]) ++p;
  std::size_t s = 0;
  while (s < b - p && s < a - p && before[b - 1 - s] == after[a - 1 - s]) ++s;

  append_lines(out, "  ", before, p >= 2 ? p - 2 : 0, p);
  append_lines(out, "- ", before, p, b - s);
  append_lines(out, "+ ", after, p, a - s);
  append_lines(out, "  ", before, b - s, std::min(b - s + 2, b));
  return out;
}

}  // namespace quillmere_engine::deploy
