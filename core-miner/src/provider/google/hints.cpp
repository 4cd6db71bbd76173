// Failure hints and answers of the two Google tools.
#include <array>
#include <vector>

#include <fmt/format.h>

#include <core_model/unicode.hpp>

#include "core_miner/provider/runner.hpp"

namespace core_miner::provider {
namespace unicode = core_model::unicode;

namespace google {
namespace {

// One cause of failure: a matching code or any one phrase is enough.
struct HintRule {
  bool gemini_only;
  std::array<int64_t, 2> codes;  // 0 = unused
  // Compared with text already lowered, so a phrase with an ASCII capital would never match.
  std::vector<std::string_view> phrases;
  std::string_view gemini_hint;
  std::string_view agy_hint;
};

// Order decides, since google_error stops at the first match: code 429 with "network" in the text
// gives the quota hint, not the connection one. The table is built once, and its views point at
// string literals, which outlive it.
const std::vector<HintRule>& hint_rules() {
  static const std::vector<HintRule> rules = {
      {true, {0, 0}, {"code assist for individuals", "migrate to antigravity", "client is no longer supported"},
       "Google 已停止个人订阅使用 Gemini CLI。请用 Antigravity CLI 登录，再选「Gemini 个人版」。", ""},
      {false, {401, 41},
       {"not logged in", "not signed in", "please sign in", "unauthenticated", "login required", "agy login",
        "invalid_grant", "auth method"},
       "未完成登录。个人订阅请选「Gemini 个人版」，单位账号请在终端运行 gemini 登录。",
       "请在终端运行 agy login，登录 Google 账号后再试。"},
      {false, {403, 0}, {"permission_denied", "403 forbidden"},
       "Google 拒绝访问。个人订阅请选「Gemini 个人版」，单位账号请检查 Code Assist 许可和项目。",
       "Google 拒绝访问，请在 agy 中检查账号权限和可用地区。"},
      {false, {429, 0}, {"quota exceeded", "resource_exhausted", "rate limit"}, "额度不足或请求过多，请稍后再试。",
       "额度不足或请求过多，请稍后再试。"},
      {false, {0, 0},
       {"no such host", "deadline exceeded", "network", "timed out", "fetch failed", "econn", "enotfound",
        "proxyconnect"},
       "连接 Google 失败，请检查网络或代理后点「重新检测」。", "连接 Google 失败，请检查网络或代理后点「重新检测」。"},
      {false, {0, 0}, {"node: no such file", "cannot find module", "err_module_not_found"},
       "请检查 Node.js 和 Gemini CLI 是否安装完整。", "请检查 Node.js 和 Gemini CLI 是否安装完整。"},
      {false, {0, 0}, {"unknown flag", "flag provided but not defined", "unknown argument", "unrecognized option"},
       "这个版本不支持所需的命令参数，请更新命令行工具。", "这个版本不支持所需的命令参数，请更新命令行工具。"},
  };
  return rules;
}

}  // namespace

// Turns a code and the tool's output into one message for the user. The output itself is not put
// in the message; it only selects the hint.
ProviderError google_error(Tool tool, bool code_known, int64_t code, std::string_view text) {
  const std::string lowered = unicode::ascii_lower(text);
  const bool gemini = tool == Tool::GeminiCli;
  std::string_view hint = gemini ? "请在终端运行 gemini 检查登录、模型和网络。" : "请在终端运行 agy 检查登录、模型和网络。";
  for (const auto& rule : hint_rules()) {
    // This skip also keeps the empty agy_hint of the gemini_only rule from reaching an Antigravity
    // user.
    if (rule.gemini_only && !gemini) continue;
    bool match = false;
    if (code_known)
      for (auto c : rule.codes)
        if (c != 0 && c == code) match = true;
    for (auto phrase : rule.phrases)
      if (!match && lowered.find(phrase) != std::string::npos) match = true;
    if (match) {
      hint = gemini ? rule.gemini_hint : rule.agy_hint;
      break;
    }
  }
  // Zero and negative codes are left out: 429 gives "Gemini CLI（429）" before the hint, 0 just the
  // name.
  const std::string code_part = (code_known && code > 0) ? fmt::format("（{}）", code) : std::string();
  return ProviderError::cli(fmt::format("{}{} {}", gemini ? "Gemini CLI" : "Antigravity CLI", code_part, hint));
}

// Missing, non-string and blank responses all end in the same empty-reply error, so a returned
// string is never empty.
std::expected<std::string, ProviderError> response(const nlohmann::json& value, std::string_view name) {
  if (value.is_object()) {
    auto it = value.find("response");
    if (it != value.end() && it->is_string()) {
      const auto trimmed = unicode::trim(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::unexpected(ProviderError::bad_output(fmt::format("{} 返回空回复。", name)));
}

}  // namespace google
}  // namespace core_miner::provider
