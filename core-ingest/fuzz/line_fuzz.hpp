// Shared driver of the line fuzz targets: the input is cut into lines the way
// the JSON-lines reader cuts a file, each non-blank line (invalid UTF-8
// replaced) goes to the parser's line handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core_model/unicode.hpp"

namespace ingest_fuzz {

template <class Handle>
void for_each_line(const uint8_t* data, std::size_t size, Handle&& handle) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  uint64_t offset = 0;
  while (offset < all.size()) {
    std::size_t nl = all.find('\n', offset);
    const std::size_t stop = nl == std::string_view::npos ? all.size() : nl + 1;
    std::string_view line = all.substr(offset, stop - offset);
    const uint64_t raw_len = line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) {
      const std::string text = core_model::unicode::to_valid_utf8(line);
      handle(offset, raw_len, std::string_view(text));
    }
    offset = stop;
  }
}

}  // namespace ingest_fuzz
