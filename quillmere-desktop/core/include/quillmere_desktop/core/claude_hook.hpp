// The Claude live hook's configuration from the app: the engine plans the
// change of the user's global Claude settings (POST /api/deploy/preview),
// the user approves its diff, and the engine writes it (POST
// /api/deploy/apply) only when neither the file nor the planned content
// changed since the preview (the two hashes travel back unchanged). The
// pure pieces: the request, the kept part of the preview, the dialog's texts
// and the notice's message. Any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "quillmere_desktop/core/live_records.hpp"
#include "quillmere_desktop/platform/platform.hpp"

namespace quillmere_desktop::core {

struct ClaudeHookPreview {
  std::string path;
  std::string diff;
  bool has_managed = false;
  std::string base_sha;
  std::string after_sha;
  // All five members required; others ignored.
  static std::optional<ClaudeHookPreview> decode(const Json& j);
};

// The preview request (no approved preview) or the apply request for it;
// `token` is the engine's access token.
platform::HttpRequest claude_hook_request(const std::string& base_url, const std::string& token, bool removing,
                                          const std::optional<ClaudeHookPreview>& approved);

// The confirmation's title, message and button for a preview.
struct ClaudeHookDialog {
  std::string title, message, confirm;
};
ClaudeHookDialog claude_hook_dialog(const ClaudeHookPreview& preview, bool removing);

// What the notice says for an answer that is no success: the engine's
// "error" text, else the transfer error, else a fixed text.
std::string claude_hook_failure(const std::expected<platform::HttpResponse, std::string>& outcome);

// Whether an apply answer reports success ({"ok": true} with status 200).
bool claude_hook_applied(const std::expected<platform::HttpResponse, std::string>& outcome);

inline constexpr std::string_view kClaudeHookFailedTitle = "无法更新 Claude 审批提醒";
inline constexpr std::string_view kClaudeHookIncompleteText = "预览不完整，未更改设置。";
inline constexpr std::string_view kClaudeHookNoResultText = "本机服务没有返回有效结果。";
inline constexpr std::chrono::milliseconds kClaudeHookTimeout{8000};

}  // namespace quillmere_desktop::core
