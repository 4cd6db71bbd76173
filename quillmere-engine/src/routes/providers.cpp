/*
 * Answers the provider routes, turning failures of detection, tool runs and test calls into
 * ordinary answers where it can. A status request is reduced to a provider kind, matched to a tool
 * command, run in a scratch directory and boiled down to one line of text. A test request sends a
 * fixed prompt and compares the normalised reply with the expected word. The listing and redetect
 * routes share one detection helper. No state is kept here between requests.
 */
#include "routes/providers.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <vector>

#include "core_miner/provider/call.hpp"
#include "core_miner/provider/paths.hpp"
#include "core_miner/provider/scratch.hpp"
#include "core_model/json.hpp"
#include "core_model/redact.hpp"
#include "core_model/scratch.hpp"
#include "core_model/unicode.hpp"
#include "routes/body.hpp"

namespace quillmere_engine::routes::providers {

namespace provider = core_miner::provider;
using http::Json;
using provider::ProviderKind;

namespace {

// Shared by the status and test readers. confirm_network starts false and may be left out, so
// silence counts as no consent.
struct TestBody {
  std::string provider;
  bool confirm_network = false;
};

constexpr auto record_table(core_model::fields::Tag<TestBody>) {
  namespace f = core_model::fields;
  return f::table("TestBody", false, f::field("provider", &TestBody::provider),
                  f::field("confirm_network", &TestBody::confirm_network, f::Presence::Default));
}

std::optional<TestBody> read_provider_test_body(std::string_view text) { return body::read_record<TestBody>(text); }

std::string redacted(std::string_view text) { return core_model::redact::redact_text(text).redacted; }

// Exceptions derived from std::exception are caught here, so both routes that call this still
// answer with a "providers" member, which is [] at worst.
Json detected_list() {
  Json list = Json::array();
  std::vector<provider::ProviderInfo> found;
  try {
    found = provider::detect_providers();
  } catch (const std::exception&) {
    found.clear();  // a failed detection lists nothing
  }
  for (const auto& info : found) list.push_back(Json(provider::to_json(info)));
  return list;
}

// The search is case-sensitive, and classify_check passes text already in lower case. New phrases
// must be written in lower case or they will never match.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

// Accepts two shapes: {"groups": [...]} at the top level, or {"status": "SUCCESS", "command":
// {"data": {"groups": [...]}}}. Only the presence of the array counts, so an empty one passes.
// Each level is type-checked before the next lookup, which makes unexpected JSON yield false.
bool agy_has_groups(std::string_view out) {
  auto doc = core_model::json::parse_strict(out);
  if (!doc || !doc->is_object()) return false;
  auto g = doc->find("groups");
  if (g != doc->end() && g->is_array()) return true;
  auto s = doc->find("status");
  if (s == doc->end() || !s->is_string() || s->get<std::string>() != "SUCCESS") return false;
  auto c = doc->find("command");
  if (c == doc->end() || !c->is_object()) return false;
  auto d = c->find("data");
  if (d == c->end() || !d->is_object()) return false;
  auto dg = d->find("groups");
  return dg != d->end() && dg->is_array();
}

struct ToolCheck {
  std::string_view tool;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::milliseconds deadline;
};

// Gives the command line, extra environment and time limit for the two kinds that have a status
// check. For any other kind it returns nullopt, which becomes a null check rather than an error.
std::optional<ToolCheck> tool_check(ProviderKind kind) {
  using namespace std::chrono_literals;
  if (kind == ProviderKind::CodexCli) return ToolCheck{"codex", {"login", "status"}, {}, 6s};
  // BROWSER names a program that just exits with failure, so a tool that honours the variable
  // opens no login page during a background check.
  if (kind == ProviderKind::AntigravityCli)
    return ToolCheck{"agy",
                     {"usage", "--json"},
                     {{"GEMINI_API_KEY", ""}, {"AGY_CLI_DISABLE_AUTO_UPDATE", "true"}, {"BROWSER", "/usr/bin/false"}},
                     45s};
  return std::nullopt;
}

// With nullopt the answer is {"check": null}, which tells the client that there is no result to
// show.
Json check_answer(std::optional<std::string> text) {
  Json doc = Json::object();
  doc["check"] = core_model::json::or_null<Json>(text);
  return doc;
}

}  // namespace

// Tests run from the most specific finding to the least, and the first match wins. Success lines
// need exit status 0, while the failure phrases are searched whatever the status, since a failing
// tool usually explains itself in its output.
std::string classify_check(ProviderKind kind, int exit_status, std::string_view out, std::string_view err) {
  std::string text(err);
  // The space keeps the last word of err from fusing with the first word of out.
  text += ' ';
  text += out;
  text = core_model::unicode::ascii_lower(text);
  const bool ok = exit_status == 0;
  if (kind == ProviderKind::CodexCli) {
    if (ok && contains_any(text, {"logged in using chatgpt"})) return "已登录 ChatGPT";
    if (ok && contains_any(text, {"api key"})) return "当前使用 API Key，按量计费";
    if (contains_any(text, {"not logged in"})) return "未登录，请打开桌面版或运行 codex login";
    return "无法确认登录，请点「试一下」";
  }
  // Gets the raw out rather than the lower-cased text, because the JSON check compares "SUCCESS"
  // exactly.
  if (ok && agy_has_groups(out)) return "已读取 Google 账号额度";
  // Connection phrases are tried before login phrases, so output with both "timeout" and "sign in"
  // is reported as a network problem.
  if (contains_any(text, {"deadline exceeded", "no such host", "timed out", "timeout", "proxyconnect",
                          "network is unreachable"}))
    return "额度查询连接失败，请检查网络或代理";
  if (contains_any(text, {"sign in", "not logged", "not signed", "agy login", "unauthenticated"}))
    return "未登录，请在终端运行 agy login";
  return "未查到额度，请点「试一下」";
}

std::string test_reply(std::string_view answer) {
  std::string reply(answer);
  if (auto doc = core_model::json::parse_strict(provider::extract_json_object(answer)); doc && doc->is_object()) {
    auto r = doc->find("reply");
    if (r != doc->end() && r->is_string()) reply = r->get<std::string>();
  }
  std::string_view t = core_model::unicode::trim(reply);
  // Repeats until a full pass removes nothing, because the marks can be stacked in any order.
  // "好。!" loses "!" in the first pass and "。" in the second; the third finds nothing and the loop
  // ends. Whole suffixes are removed, so a multi-byte mark is never split.
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view end : {"。", ".", "!", "！"})
      if (t.ends_with(end)) {
        t.remove_suffix(end.size());
        cut = true;
      }
  }
  return std::string(t);
}

RouteResult<Answer> list_providers(Call&) {
  Json doc = Json::object();
  doc["providers"] = detected_list();
  return doc;
}

RouteResult<NetworkConsent> read_redetect_consent(const http::Request& request) {
  auto doc = core_model::json::parse_strict(request.body);
  bool confirmed = false;
  if (doc && doc->is_object()) {
    auto c = doc->find("confirm_network");
    // The type test guards get<bool>(), so the string "true" or the number 1 does not count as
    // consent.
    confirmed = c != doc->end() && c->is_boolean() && c->get<bool>();
  }
  if (!confirmed) return std::unexpected(RouteError::forbidden(CONFIRM_CHECK));
  return NetworkConsent{};
}

RouteResult<Answer> redetect_providers(Call&, const NetworkConsent&) {
  // Starts as Failed and is set to it again on an exception, so a probe that throws gives the same
  // warning as one that reports failure.
  provider::paths::ProbeOutcome outcome = provider::paths::ProbeOutcome::Failed;
  try {
    outcome = provider::paths::run_login_shell_probe();
  } catch (const std::exception&) {
    outcome = provider::paths::ProbeOutcome::Failed;
  }
  Json warning = nullptr;
  switch (outcome) {
    case provider::paths::ProbeOutcome::Updated: break;
    case provider::paths::ProbeOutcome::Unsupported: warning = "暂不支持这个终端，已检查常用安装位置。"; break;
    case provider::paths::ProbeOutcome::TimedOut: warning = "读取终端设置超时，已检查常用安装位置。"; break;
    case provider::paths::ProbeOutcome::StartFailed: warning = "无法启动终端，已检查常用安装位置。"; break;
    case provider::paths::ProbeOutcome::Failed: warning = "终端没有返回搜索路径，已检查常用安装位置。"; break;
  }
  Json answer = Json::object();
  // Detection runs after the probe whatever its outcome, so a failed probe adds a warning but
  // still returns a list. The warning stays null only for Updated.
  answer["providers"] = detected_list();
  answer["warning"] = std::move(warning);
  return answer;
}

// Consent is checked before the name is parsed, so an unknown tool without consent gets 403 here.
// read_test_body uses the opposite order and answers the same input with 400.
RouteResult<ProviderKind> read_status_body(const http::Request& request) {
  auto body = read_provider_test_body(request.body);
  if (!body) return std::unexpected(RouteError::bad_request(PICK_TOOL));
  if (!body->confirm_network) return std::unexpected(RouteError::forbidden(CONFIRM_CHECK));
  auto kind = provider::parse_provider_kind(body->provider);
  if (!kind) return std::unexpected(RouteError::bad_request(PICK_TOOL));
  return *kind;
}

RouteResult<Answer> check_provider_status(Call&, const ProviderKind& kind) {
  auto check = tool_check(kind);
  if (!check) return check_answer(std::nullopt);

  std::optional<std::string> found;
  try {
    found = provider::paths::find_binary(std::string(check->tool), provider::paths::search_path());
  } catch (const std::exception&) {
    found.reset();
  }
  if (!found) return check_answer(std::nullopt);
  // A path that is not valid UTF-8 is answered as though the tool had not been found.
  if (!core_model::unicode::is_valid_utf8(*found)) return check_answer(std::nullopt);

  // Captures found and check by reference, which holds because run is called within this function
  // while both are alive.
  auto run = [&path = *found, &check = *check, kind]() -> std::optional<std::string> {
    // The directory object must stay in scope until the command has finished, since the command is
    // given its path.
    auto scratch = provider::TempWorkDir::create(core_model::scratch::PROVIDER_CHECK);
    if (!scratch) return std::string("无法创建临时目录");
    auto cmd = provider::paths::command(path);
    auto env = cmd.env;
    env.insert(env.end(), check.env.begin(), check.env.end());
    auto result = provider::timed_command_output(path, check.args, env, scratch->path(), check.deadline);
    if (std::holds_alternative<provider::Elapsed>(result)) return std::string("查询超时，请检查网络或点「试一下」");
    if (std::holds_alternative<provider::CommandIoError>(result))
      return std::string("工具无法启动，请点「试一下」查看原因");
    const auto& output = std::get<provider::CommandOutput>(result);
    // A tool that did not exit normally, for example one ended by a signal, gets -1. That rules
    // out every success line, but its output is still searched for failure phrases.
    const int status = WIFEXITED(output.wait_status) ? WEXITSTATUS(output.wait_status) : -1;
    return classify_check(kind, status, output.out, output.err);
  };
  std::optional<std::string> text;
  try {
    text = run();
  } catch (const std::exception&) {
    text = std::string("工具无法启动，请点「试一下」查看原因");
  }
  return check_answer(std::move(text));
}

RouteResult<ProviderKind> read_test_body(const http::Request& request) {
  auto body = read_provider_test_body(request.body);
  if (!body) return std::unexpected(RouteError::bad_request(body::INVALID_JSON));
  auto kind = provider::parse_provider_kind(body->provider);
  if (!kind || *kind == ProviderKind::OfflineHeuristic) return std::unexpected(RouteError::bad_request(OFFLINE_NO_TEST));
  if (!body->confirm_network) return std::unexpected(RouteError::forbidden(CONFIRM_TEST));
  return *kind;
}

// The outcome of the call, good or bad, is reported inside a normal answer through "ok". The CLI
// kinds are asked for the bare word and the others for a JSON object; test_reply reduces both
// forms to the same text.
RouteResult<Answer> test_provider(Call&, const ProviderKind& kind) {
  const nlohmann::json schema = {
      {"type", "object"},
      {"properties", {{"reply", {{"type", "string"}, {"enum", {"好"}}}}}},
      {"required", {"reply"}},
      {"additionalProperties", false},
  };
  const bool cli = kind == ProviderKind::CodexCli || kind == ProviderKind::AntigravityCli;
  const std::string prompt = cli ? "只回复一个字：好" : "请返回 JSON 对象 {\"reply\":\"好\"}，不要添加说明。";
  // A steady clock keeps the measurement free of system time changes. The time is taken for failed
  // calls too.
  const auto start = std::chrono::steady_clock::now();
  // std::expected would start out holding a value, so it is seeded with an error that stands until
  // the call assigns its result.
  std::expected<provider::ProviderAnswer, provider::ProviderError> answer =
      std::unexpected(provider::ProviderError::cli("调用失败"));
  try {
    answer = provider::call(kind, prompt, schema);
  } catch (const std::exception& e) {
    answer = std::unexpected(provider::ProviderError::cli(e.what()));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Json doc = Json::object();
  doc["elapsed_ms"] = static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed);
  if (!answer) {
    doc["ok"] = false;
    doc["error"] = redacted(answer.error().message());
    return doc;
  }
  // The match is exact after normalising. A different reply is not echoed back; the client gets
  // the fixed NO_REPLY text.
  if (test_reply(answer->text) == "好") {
    doc["ok"] = true;
    doc["reply"] = "好";
  } else {
    doc["ok"] = false;
    doc["error"] = std::string(NO_REPLY);
  }
  return doc;
}

}  // namespace quillmere_engine::routes::providers
