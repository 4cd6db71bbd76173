// The asset router: every GET path that no API route takes ends here.
//
// It answers from the UI files compiled into the engine, lets a developer
// override them from the `--ui-dir` folder (read afresh on every request, so
// edits show on the next reload), and serves the two groups of pictures that
// exist only on disk (workshop illustrations and field-guide pictures). No
// answer holds a copy of its file: embedded bytes are sent from where they
// lie, disk files from the open file, a piece at a time. It holds no state;
// any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "http/response.hpp"

namespace quillmere_engine::routes::assets {

// One embedded file: its request path, its name under a UI folder, its
// content type and its bytes.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view name;
  const char* content_type;
  std::string_view bytes;
};

// The embedded table, fixed at build time (generated from quillmere-engine/ui).
std::span<const EmbeddedAsset> embedded_assets();

// The folders searched for disk-only pictures, in order: the override, `ui`
// beside the executable, `../Resources/ui` from it, the executable's folder.
// Only the override when the executable's path is unknown.
std::vector<std::filesystem::path> ui_dir_candidates(const AppState& state);

// The answer for GET `path` (without its query, not percent-decoded). Never
// fails: unknown paths and refused names answer JSON errors.
http::Response serve_asset(const AppState& state, std::string_view path);

}  // namespace quillmere_engine::routes::assets
