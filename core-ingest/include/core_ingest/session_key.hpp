// The keys sessions are stored and shown under: the agent's prefix, ":",
// then the agent's own session id. The log parsers, the live monitor and the
// command-line tool's hooks all spell a key this way. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace core_ingest::session_key {

// Claude Code's prefix, with its ":".
inline constexpr std::string_view CLAUDE = "claude:";

// `prefix` (with its ":") followed by `id`.
std::string join(std::string_view prefix, std::string_view id);

// The key of the Claude Code session whose own id is `id`; an id that
// already carries the prefix is kept as it is.
std::string claude(std::string_view id);

}  // namespace core_ingest::session_key
