// The line diff a deploy preview shows: one hunk between the common first
// and last lines of the two texts, with up to two lines of context on each
// side. Linear in the number of lines (no matching in the middle). Pure;
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillmere_engine::deploy {

// "--- a/{path}\n+++ b/{path}\n" (an absolute path without its leading
// slash) followed by "(无变化)\n" for equal texts,
// else the context ("  "), removed ("- ") and added ("+ ") lines, each
// ending in "\n". Texts are split at every "\n"; a final "\n" yields a last
// empty line.
std::string line_diff(std::string_view path, std::string_view current, std::string_view planned);

}  // namespace quillmere_engine::deploy
