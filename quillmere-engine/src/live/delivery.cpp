#include "live/delivery.hpp"

#include <cctype>

#include "core_model/saturating.hpp"
#include "core_model/types.hpp"

namespace quillmere_engine::live::delivery {

namespace fs = std::filesystem;

namespace {

bool opencode_id_ok(std::string_view id) {
  if (id.size() < 4 || id.size() > 128 || !id.starts_with("ses_")) return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '_')) return false;
  return true;
}

}  // namespace

fs::path control_socket(const fs::path& codex_home) {
  return codex_home / "app-server-control" / "app-server-control.sock";
}

bool socket_owner_matches(const std::optional<struct stat>& meta, const fs::path& codex_home) {
  if (!meta || !S_ISSOCK(meta->st_mode)) return false;
  struct stat home {};
  if (::stat(codex_home.c_str(), &home) != 0) return false;
  return meta->st_uid == home.st_uid;
}

std::vector<std::string> delivery_capabilities(const LiveSession& s, bool hook_installed, int64_t now) {
  if (s.status != LiveStatus::working || s.pending_done_since || s.turn_started_ms <= 0) return {};
  if (core_model::sat_sub(now, s.updated_at_ms) > DELIVERY_FRESH_MS) return {};
  const auto colon = s.session_id.find(':');
  if (colon == std::string::npos) return {};
  const std::string_view agent = std::string_view(s.session_id).substr(0, colon);
  const std::string_view id = std::string_view(s.session_id).substr(colon + 1);
  using core_model::types::canonical_uuid;
  if (agent == "claude") {
    if (hook_installed && s.source == "hook" && canonical_uuid(id) && s.prompt_id && canonical_uuid(*s.prompt_id))
      return {"hook"};
    return {};
  }
  if (agent == "opencode") return opencode_id_ok(id) ? std::vector<std::string>{"inbox"} : std::vector<std::string>{};
  if (agent == "codex") {
    if (!canonical_uuid(id) || !s.last_observation || !s.last_observation->codex_home) return {};
    if (s.last_observation->status != ObservationStatus::working) return {};
    std::vector<std::string> out{"queue"};
    if (s.last_observation->prompt_id) {
      const fs::path home(*s.last_observation->codex_home);
      struct stat st {};
      std::optional<struct stat> meta;
      if (::stat(control_socket(home).c_str(), &st) == 0) meta = st;
      if (socket_owner_matches(meta, home)) out.emplace_back("steer");
    }
    return out;
  }
  return {};
}

}  // namespace quillmere_engine::live::delivery
