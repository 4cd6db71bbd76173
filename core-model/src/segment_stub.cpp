// Temporary stand-in until the dictionary segmenter lands: splits at spaces.
#include "core_model/segment.hpp"
namespace core_model::segment {
std::vector<std::string_view> cut(std::string_view text, bool) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    if (j < text.size()) out.push_back(text.substr(j, 1));
    i = j + 1;
  }
  return out;
}
std::vector<std::string_view> cut_for_search(std::string_view text) { return cut(text, true); }
void warm() {}
}  // namespace core_model::segment
