/*
 * Builds the requests that preview and then apply a change to the Claude hook, and reads the
 * engine's answers. A request without an approved preview asks for one; its decoded path and diff
 * are there for the user to judge. The same preview passed back in turns the next request into an
 * apply that carries both hashes.
 */
#include "quillmere_desktop/core/claude_hook.hpp"

#include "quillmere_desktop/core/engine_launch.hpp"

namespace quillmere_desktop::core {

namespace {

// Parsing with exceptions off gives a discarded value for broken JSON. That is no object, so a
// failed call, an empty body, bad text and an array all come back as null.
Json body_object(const std::expected<platform::HttpResponse, std::string>& outcome) {
  if (!outcome || outcome->body.empty()) return nullptr;
  Json j = Json::parse(outcome->body, nullptr, false);
  return j.is_object() ? j : Json(nullptr);
}

}  // namespace

// All five fields must be there with the right type; a preview without after_sha, for example,
// gives nullopt.
std::optional<ClaudeHookPreview> ClaudeHookPreview::decode(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* k) -> const std::string* {
    const auto it = j.find(k);
    return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const auto managed = j.find("has_managed");
  const std::string *path = text("path"), *diff = text("diff"), *base = text("base_sha"), *after = text("after_sha");
  if (!path || !diff || !base || !after || managed == j.end() || !managed->is_boolean()) return std::nullopt;
  return ClaudeHookPreview{*path, *diff, managed->get<bool>(), *base, *after};
}

platform::HttpRequest claude_hook_request(const std::string& base_url, const std::string& token, bool removing,
                                          const std::optional<ClaudeHookPreview>& approved) {
  platform::HttpRequest r;
  r.method = "POST";
  // The path is joined without a slash, so base_url has to end with one.
  r.url = base_url + (approved ? "api/deploy/apply" : "api/deploy/preview");
  r.timeout = kClaudeHookTimeout;
  r.headers = {{"Content-Type", "application/json"}, {std::string(kTokenHeader), token}};
  Json body = {{"target", "claude_live_hook"}, {"scope", "global"}, {"mode", removing ? "remove" : "live"}};
  if (approved) {
    body["base_sha"] = approved->base_sha;
    body["after_sha"] = approved->after_sha;
  }
  r.body = body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  return r;
}

ClaudeHookDialog claude_hook_dialog(const ClaudeHookPreview& p, bool removing) {
  ClaudeHookDialog d;
  d.title = std::string(removing ? "关闭" : p.has_managed ? "修复" : "开启") + " Claude 审批提醒";
  d.message = removing ? "请核对 " + p.path + " 的改动。关闭后，桌宠仍会读取本机已有的会话记录。"
                       : "请核对 " + p.path +
                             " 中的程序路径。Claude Code 会报告审批请求和任务进度。你在工坊确认的提醒会随下次工具结果交给同一会话，不会自动批准操作。";
  d.confirm = removing ? "确认移除" : "确认写入";
  return d;
}

// The engine's own error text wins whatever the HTTP status, then the transport error, then the
// fixed text.
std::string claude_hook_failure(const std::expected<platform::HttpResponse, std::string>& outcome) {
  const Json body = body_object(outcome);
  if (body.is_object())
    if (const auto e = body.find("error"); e != body.end() && e->is_string()) return e->get<std::string>();
  if (!outcome) return outcome.error();
  return std::string(kClaudeHookNoResultText);
}

// Status 200 alone is not enough: {"ok": 1} counts as not applied.
bool claude_hook_applied(const std::expected<platform::HttpResponse, std::string>& outcome) {
  if (!outcome || outcome->status != 200) return false;
  const Json body = body_object(outcome);
  const auto ok = body.is_object() ? body.find("ok") : body.end();
  return body.is_object() && ok != body.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace quillmere_desktop::core
