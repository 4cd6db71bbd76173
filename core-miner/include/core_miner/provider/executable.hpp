// Executable files and the execvp lookup of a bare program name: what both
// the child-process runner and the agent tool search rest on. Blocks on the
// file system; any thread.
#pragma once

#include <optional>
#include <string>

namespace core_miner::provider {

// True for an existing regular file with an execute bit (links followed).
bool is_executable_file(const std::string& path);

// The executable a bare name resolves to in `path_value` (execvp order: each
// ':'-separated folder, an empty one meaning "."); a name with '/' is
// returned as is; nullopt when nothing matches.
std::optional<std::string> resolve_program(const std::string& program, const std::string& path_value);

}  // namespace core_miner::provider
