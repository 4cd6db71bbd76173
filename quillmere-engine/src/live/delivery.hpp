// Which delivery channels a live session offers right now: "hook" (Claude
// Code hand-off), "inbox" (OpenCode), "queue" and "steer" (Codex). Pure apart
// from two metadata reads for "steer"; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "live/state.hpp"

namespace quillmere_engine::live::delivery {

// A session counts as live for delivery up to this long after its last update.
inline constexpr int64_t DELIVERY_FRESH_MS = 180000;

// The ordered channel names the session offers at `now` (possibly none).
std::vector<std::string> delivery_capabilities(const LiveSession& session, bool hook_installed, int64_t now);

// True when `meta` (the control socket's metadata, links followed) was read,
// is a Unix-domain socket, and its owner is the owner of `codex_home`.
bool socket_owner_matches(const std::optional<struct stat>& meta, const std::filesystem::path& codex_home);

// The Codex control socket under a Codex home.
std::filesystem::path control_socket(const std::filesystem::path& codex_home);

}  // namespace quillmere_engine::live::delivery
