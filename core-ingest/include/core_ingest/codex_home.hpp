// Codex home folders: the primary one (~/.codex, or CODEX_HOME when it is
// absolute and discovery runs for the process's own home) and every other
// folder under the home that looks like one (.codex-work, Codex_Personal,
// codex-accounts/a …). Looks only at names, environment and metadata; never
// fails. Any thread (reads the environment).
#pragma once

#include <filesystem>
#include <vector>

namespace core_ingest::codex_home {

// The primary Codex home for `home` (it need not exist).
std::filesystem::path codex_home_dir(const std::filesystem::path& home);

// Every Codex home for `home`, primary first, each folder once (by its
// canonical form).
std::vector<std::filesystem::path> codex_homes(const std::filesystem::path& home);

// True when `dir` holds auth.json, a sessions folder or an archived_sessions folder.
bool looks_like_codex_home(const std::filesystem::path& dir);

}  // namespace core_ingest::codex_home
