/*
 * Maps a hook provider to its name and text back to a provider, matching case exactly and
 * accepting three spellings for claude.
 */
#include "core_ingest/live/hook_provider.hpp"

namespace core_ingest::live {

std::string_view hook_provider_name(HookProvider p) { return p == HookProvider::claude ? "claude" : "workbuddy"; }

std::optional<HookProvider> parse_hook_provider(std::string_view text) {
  if (text == "claude" || text == "claude-code" || text == "claude_code") return HookProvider::claude;
  if (text == "workbuddy") return HookProvider::workbuddy;
  return std::nullopt;
}

}  // namespace core_ingest::live
