// The mascot's four pixel figures (20 × 20, one pose each), the choice of a
// figure by mascot kind, and the one painter of a figure at any pixel size.
// Constant data; main thread for painting, any thread otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quillmere_desktop/core/up_canvas.hpp"

namespace quillmere_desktop::core {

struct PixelSprite {
  std::map<char, uint32_t> palette;      // character → 0xRRGGBB; absent: transparent
  std::array<std::string_view, 20> rows;  // row 0 on top, 20 characters each
};

// The figure of `kind`: "shiba", "cat" and "bot" have their own, every other
// text (exactly compared) is the farmer. Builds the palette on every call.
PixelSprite mascot_sprite20(std::string_view kind);

// Paints the figure of `kind` with squares `px` wide so that its lower-left
// corner lies at (ox, oy), antialiasing off; leaves the painter's state as
// it was.
void draw_mascot(const UpCanvas& canvas, std::string_view kind, double px, double ox, double oy);

// The kinds a user can choose.
inline constexpr std::array<std::string_view, 4> kMascotKinds = {"farmer", "shiba", "cat", "bot"};

// `kind` when it is one of the four, else "farmer": the only kinds that are
// stored or handed to a page.
std::string normalized_mascot_kind(std::string_view kind);

}  // namespace quillmere_desktop::core
