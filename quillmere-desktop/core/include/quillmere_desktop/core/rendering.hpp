// Whether the display draws GL in software: there WebKit's GPU compositing
// costs several cores for an idle page, and the app's web views run without
// it. Pure; any thread.
#pragma once

#include <string_view>

namespace quillmere_desktop::core {

// True for a software rasteriser's GL renderer name (Mesa's llvmpipe,
// softpipe and swrast, SwiftShader, and the like), and for none at all.
bool software_renderer(std::string_view gl_renderer);

}  // namespace quillmere_desktop::core
