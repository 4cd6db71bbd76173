// Where the agents' configuration lives and what of the engine is installed
// there: the user's home, a checked project folder, and the deployment state
// the memory overview reports (managed blocks in CLAUDE.md and AGENTS.md, the
// recall hook's mode in the Claude settings).
//
// Only reads the file system; every file is opened without blocking and
// checked as regular on its descriptor. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere_engine::deploy {

inline constexpr std::string_view MANAGED_START = "<!-- trace:managed:start -->";
inline constexpr std::string_view MANAGED_END = "<!-- trace:managed:end -->";

// A refusal with the HTTP status a route answers it with.
struct DeployError {
  uint16_t status;
  std::string message;
};

struct DeploymentState {
  bool claude_md_installed = false;
  std::string claude_md_path;
  bool agents_md_installed = false;
  std::string agents_md_path;
  std::string hook_mode = "off";  // "on", "shadow" or "off"
  std::string hook_path;
};
// Members in declared order.
nlohmann::ordered_json to_json(const DeploymentState& state);

// HOME unchanged when set, valid UTF-8 and not blank; else 500.
std::expected<std::string, DeployError> home_dir();

// The canonical folder of a trimmed absolute project_dir without ".."
// components that exists and is a folder (a text holding a NUL is none);
// else one of five 400 refusals.
std::expected<std::filesystem::path, DeployError> resolve_project_dir(std::string_view text);

// What is installed in the project's files (when `project_dir` resolves)
// or the user's. Never fails: unreadable files count as not installed.
DeploymentState deployment_state(const std::filesystem::path& home, std::optional<std::string_view> project_dir);

}  // namespace quillmere_engine::deploy
