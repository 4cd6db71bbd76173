/*
 * Tells whether an OpenGL renderer name stands for software rendering by searching it for known
 * names, ignoring case.
 */
#include "quillmere_desktop/core/rendering.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace quillmere_desktop::core {

namespace {

constexpr std::string_view kSoftwareRenderers[] = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                                   "swiftshader", "lavapipe"};

}  // namespace

bool software_renderer(std::string_view gl_renderer) {
  std::string name(gl_renderer);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // An empty or blank name counts as software rendering too. Otherwise a part is enough: "llvmpipe
  // (LLVM 15)" matches "llvmpipe".
  if (name.find_first_not_of(" \t") == std::string::npos) return true;
  return std::any_of(std::begin(kSoftwareRenderers), std::end(kSoftwareRenderers),
                     [&](std::string_view s) { return name.find(s) != std::string::npos; });
}

}  // namespace quillmere_desktop::core
