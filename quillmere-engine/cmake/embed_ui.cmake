# Turns the UI files into one C++ source holding their exact bytes.
# Run as: cmake -DUI_DIR=<ui folder> -DMANIFEST=<file> -DOUT=<cpp> -P embed_ui.cmake
# The manifest has one line per asset: request path|name under ui/|type key.
set(TYPE_html "text/html; charset=utf-8")
set(TYPE_appjs "application/javascript; charset=utf-8")
set(TYPE_js "text/javascript; charset=utf-8")
set(TYPE_css "text/css; charset=utf-8")
set(TYPE_svg "image/svg+xml")
set(TYPE_png "image/png")
file(STRINGS "${MANIFEST}" lines)
set(arrays "")
set(rows "")
set(i 0)
foreach(line IN LISTS lines)
  string(REPLACE "|" ";" parts "${line}")
  list(GET parts 0 path)
  list(GET parts 1 name)
  list(GET parts 2 key)
  set(type "${TYPE_${key}}")
  file(READ "${UI_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "alignas(8) const char A${i}[] = {${bytes} 0};\n")
  string(APPEND rows "    {\"${path}\", \"${name}\", \"${type}\", std::string_view(A${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from quillmere-engine/ui by embed_ui.cmake; do not edit.
#include \"routes/assets.hpp\"

namespace quillmere_engine::routes::assets {
namespace {
${arrays}
const EmbeddedAsset TABLE[] = {
${rows}};
}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return TABLE; }

}  // namespace quillmere_engine::routes::assets
")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
