// Which agent a live hook event comes from, shared by the command-line
// tool's hook forwarder and the engine's hook intake. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace core_ingest::live {

// The origin of a hook event.
enum class HookProvider : uint8_t { claude, workbuddy };

// "claude" or "workbuddy": the text the forwarder posts and the intake reads.
std::string_view hook_provider_name(HookProvider p);

// "claude", "claude-code", "claude_code" or "workbuddy", exactly; none otherwise.
std::optional<HookProvider> parse_hook_provider(std::string_view text);

}  // namespace core_ingest::live
