#include "core_miner/provider/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include <core_model/json.hpp>
#include <core_model/unicode.hpp>

#include "core_miner/provider/runner.hpp"
#include "core_miner/provider/schema.hpp"
#include "core_miner/provider/scratch.hpp"

namespace core_miner::provider {
namespace uni = core_model::unicode;

namespace {

constexpr std::array<std::string_view, 3> kProtectedOptions = {"--no-session-persistence", "--ephemeral",
                                                              "--safe-mode"};
// Phrases with which the tools refuse an option they do not know.
constexpr std::array<std::string_view, 7> kRefusalPhrases = {
    "unknown option", "did you mean", "unexpected argument", "unrecognized option", "unknown flag",
    "unknown argument", "unrecognized argument"};

RunRequest base_request(const std::string& binary, const TempWorkDir& dir, std::string_view input,
                        const CallOptions& options) {
  RunRequest r;
  r.binary = binary;
  r.input = input;
  r.cwd = dir.path();
  r.limit = options.cli_deadline;
  r.max_output_bytes = options.max_output_bytes;
  r.stop = options.stop;
  return r;
}

// When a failed run says it does not know one of the protected options: the
// message asking for a newer tool. The whole output is looked at, since the
// classified message keeps only one line.
std::optional<ProviderError> refused_protected(const std::expected<RunOutcome, ProviderError>& run,
                                               const std::vector<std::string>& args, std::string_view tool,
                                               std::string_view binary) {
  if (!run || run->exited_zero()) return std::nullopt;
  const std::string text = uni::ascii_lower(uni::to_valid_utf8(run->err + "\n" + run->out));
  const bool refusal = std::any_of(kRefusalPhrases.begin(), kRefusalPhrases.end(),
                                   [&](std::string_view p) { return text.find(p) != std::string::npos; });
  if (!refusal) return std::nullopt;
  for (const auto& arg : args) {
    if (is_protected_option(arg) && text.find(arg) != std::string::npos)
      return ProviderError::cli(fmt::format("{} 版本过旧，不支持 {}。请更新 {} 后再试。", tool, arg,
                                            binary_file_name(binary)));
  }
  return std::nullopt;
}

std::expected<void, ProviderError> write_schema(const TempWorkDir& dir, const std::optional<nlohmann::json>& schema,
                                                std::string_view failure_template) {
  const nlohmann::json& value = schema ? *schema : miner_output_schema();
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(ProviderError::cli(e.what()));
  }
  auto written = write_private_file(dir.file("schema.json"), text);
  if (!written) return std::unexpected(ProviderError::cli(fmt::format(fmt::runtime(failure_template), written.error())));
  return {};
}

std::optional<std::string> read_utf8(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[16384];
  while (ok) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    if (text.size() > (std::size_t{64} << 20)) ok = false;
  }
  ::close(fd);
  if (!ok || !uni::is_valid_utf8(text)) return std::nullopt;
  return text;
}

struct ExitInfo {
  bool known;
  int64_t code;
};
ExitInfo exit_info(int wait_status) {
  if (WIFEXITED(wait_status)) return {true, WEXITSTATUS(wait_status)};
  return {false, 0};
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return (v && uni::is_valid_utf8(v)) ? std::string(v) : std::string();
}

}  // namespace

bool is_protected_option(std::string_view arg) {
  return std::find(kProtectedOptions.begin(), kProtectedOptions.end(), arg) != kProtectedOptions.end();
}

std::expected<std::string, ProviderError> run_claude_cli(const std::string& binary, std::string_view prompt,
                                                         const std::optional<nlohmann::json>&, bool,
                                                         const CallOptions& options) {
  auto dir = TempWorkDir::create("zarov-ivedav");
  if (!dir) return std::unexpected(dir.error());
  std::vector<std::string> args = {"-p", "--output-format", "text", "--no-session-persistence", "--safe-mode"};
  while (true) {
    auto req = base_request(binary, *dir, prompt, options);
    req.args = args;
    auto run = run_piped_cli(req);
    if (auto refused = refused_protected(run, args, "Claude Code", binary)) return std::unexpected(*refused);
    auto result = classify_provider_error(binary, std::move(run));
    if (result || result.error().kind() != ProviderError::Kind::Cli || args.size() < 4) return result;
    const std::string text = result.error().message();
    if (text.find("unknown option") == std::string::npos && text.find("Did you mean") == std::string::npos)
      return result;
    // Drop the last argument the error names (never one of the first three),
    // or else the last one; a protected option is never dropped.
    std::size_t drop = args.size() - 1;
    for (std::size_t i = args.size(); i-- > 3;) {
      if (text.find(args[i]) != std::string::npos) {
        drop = i;
        break;
      }
    }
    if (is_protected_option(args[drop]))
      return std::unexpected(ProviderError::cli(
          fmt::format("Claude Code 版本过旧，不支持 {}。请更新 claude 后再试。", args[drop])));
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

std::expected<std::string, ProviderError> run_codex_cli(const std::string& binary, std::string_view prompt,
                                                        const std::optional<nlohmann::json>& schema, bool fast,
                                                        const CallOptions& options) {
  auto dir = TempWorkDir::create("rirev-udure");
  if (!dir) return std::unexpected(dir.error());
  const std::string schema_path = dir->file("schema.json");
  const std::string result_path = dir->file("result.json");
  if (auto w = write_schema(*dir, schema, "写入 schema.json 失败: {}"); !w) return std::unexpected(w.error());

  std::vector<std::string> args = {"exec",
                                   "--ephemeral",
                                   "--skip-git-repo-check",
                                   "--sandbox",
                                   "read-only",
                                   "-c",
                                   "model_reasoning_effort=\"low\"",
                                   "--output-schema",
                                   uni::to_valid_utf8(schema_path),
                                   "--output-last-message",
                                   uni::to_valid_utf8(result_path),
                                   "-C",
                                   uni::to_valid_utf8(dir->path())};
  for (auto& a : codex_lean_args(codex_config_text())) args.push_back(std::move(a));
  const std::size_t leading = args.size();
  const bool fast_options = fast && !codex_fast_refused();
  if (fast_options) {
    const auto [model, tier] = codex_fast();
    args.insert(args.end(), {"--model", model, "-c", fmt::format("service_tier=\"{}\"", tier)});
  } else {
    const std::string model(uni::trim(env_text("DOZEV_URARE_ZEDOZ")));
    if (!model.empty()) args.insert(args.end(), {"--model", model});
  }
  args.emplace_back("-");

  auto run_once = [&](const std::vector<std::string>& argv) -> std::expected<std::string, ProviderError> {
    auto req = base_request(binary, *dir, prompt, options);
    req.args = argv;
    auto run = run_piped_cli(req);
    if (auto refused = refused_protected(run, argv, "Codex CLI", binary)) return std::unexpected(*refused);
    return classify_provider_error(binary, std::move(run));
  };
  auto result = run_once(args);
  if (!result && fast_options && result.error().kind() == ProviderError::Kind::Cli &&
      result.error().message().find("model") != std::string::npos) {
    std::vector<std::string> plain(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(leading));
    plain.emplace_back("-");
    result = run_once(plain);
    if (result) set_codex_fast_refused();
  }
  if (!result) return result;
  if (auto file = read_utf8(result_path); file && !uni::trim(*file).empty()) return *file;
  if (!uni::trim(*result).empty()) return result;
  return std::unexpected(ProviderError::bad_output("Codex CLI 未返回有效 JSON 结果"));
}

namespace google {

std::string antigravity_settings() {
  nlohmann::json settings = {
      {"allowNonWorkspaceAccess", true},
      {"modelProvider", ""},
      {"permissions",
       {{"deny", nlohmann::json::array({"command(*)", "read_file(*)", "write_file(*)", "read_url(*)",
                                        "execute_url(*)", "download_url(*)", "mcp(*)"})}}},
      {"toolPermission", "strict"},
  };
  return settings.dump();
}

std::string antigravity_input(std::string_view prompt) {
  std::string content = "[automated] Quillmere\n";
  content += kTextOnlyInstruction;
  content += '\n';
  content += prompt;
  nlohmann::json message = {{"event", "user"}, {"message", {{"content", uni::to_valid_utf8(content)}}}};
  return message.dump() + "\n";
}

std::expected<std::string, ProviderError> run_antigravity_cli(const std::string& binary, std::string_view prompt,
                                                              const std::optional<nlohmann::json>& schema, bool,
                                                              const CallOptions& options) {
  auto dir = TempWorkDir::create("derid-avi");
  if (!dir) return std::unexpected(dir.error());
  if (auto w = write_schema(*dir, schema, "写入 JSON 结构失败：{}"); !w) return std::unexpected(w.error());
  const std::string input = antigravity_input(prompt);
  auto req = base_request(binary, *dir, input, options);
  req.args = {"--input-format", "stream-json", "--output-format", "stream-json", "--disable-slash-commands",
              "--settings", antigravity_settings(), "--print-timeout", "140s", "--json-schema", "schema.json"};
  req.env = {{"GEMINI_API_KEY", ""}, {"AGY_CLI_DISABLE_AUTO_UPDATE", "true"}, {"BROWSER", "/usr/bin/false"}};
  auto run = run_piped_cli(req);
  if (!run) return std::unexpected(run.error());
  const std::string out = uni::to_valid_utf8(run->out);
  const std::string err = uni::to_valid_utf8(run->err);
  const auto event = find_result_event(out);
  nlohmann::json result;  // null when missing
  if (event && event->contains("result")) result = (*event)["result"];

  ExitInfo info = exit_info(run->wait_status);
  if (run->exited_zero()) {
    if (!event) return std::unexpected(ProviderError::bad_output("Antigravity CLI 缺少最终结果，请更新 agy 后再试。"));
    const bool success = result.is_object() && result.contains("status") && result["status"] == "SUCCESS";
    if (success) {
      if (result.contains("structured_output") && result["structured_output"].is_object())
        return result["structured_output"].dump();
      auto text = response(result, "Antigravity CLI");
      if (!text) return text;
      if (is_json_object(*text)) return text;
      return std::unexpected(ProviderError::bad_output("Antigravity CLI 没有返回要求的 JSON。"));
    }
    info = {true, 0};
  }
  std::string detail;
  if (result.is_object() && result.contains("error") && result["error"].is_string())
    detail = result["error"].get<std::string>();
  return std::unexpected(google_error(Tool::Antigravity, info.known, info.code, err + "\n" + detail));
}

std::expected<std::string, ProviderError> run_gemini_cli(const std::string& binary, std::string_view prompt,
                                                         const std::optional<nlohmann::json>&, bool fast,
                                                         const CallOptions& options) {
  auto dir = TempWorkDir::create("divor-adidod");
  if (!dir) return std::unexpected(dir.error());
  auto req = base_request(binary, *dir, prompt, options);
  req.args = {"-o", "json", "-p", std::string(kTextOnlyInstruction)};
  const std::string model(uni::trim(fast ? gemini_fast() : env_text("DODAZ_URAZUR_EDU_VORAZ")));
  if (!model.empty()) req.args.insert(req.args.end(), {"-m", model});
  req.env = {{"NODE_USE_ENV_PROXY", "1"}};
  auto run = run_piped_cli(req);
  if (!run) return std::unexpected(run.error());
  const std::string out = uni::to_valid_utf8(run->out);
  const std::string err = uni::to_valid_utf8(run->err);
  const auto parse = [](std::string_view text) -> std::optional<nlohmann::json> {
    auto v = nlohmann::json::parse(extract_json_object(text), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  };
  const auto out_value = parse(out);
  const auto err_value = parse(err);
  std::optional<nlohmann::json> error;
  if (out_value && out_value->is_object() && out_value->contains("error")) {
    if (!(*out_value)["error"].is_null()) error = (*out_value)["error"];
  } else if (err_value && err_value->is_object() && err_value->contains("error") && !(*err_value)["error"].is_null()) {
    error = (*err_value)["error"];
  }
  if (!run->exited_zero() || error) {
    ExitInfo info = exit_info(run->wait_status);
    if (error && error->is_object() && error->contains("code")) {
      const auto& code = (*error)["code"];
      if (code.is_number_integer() && !code.is_number_unsigned())
        info = {true, code.get<int64_t>()};
      else if (code.is_number_unsigned() && code.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        info = {true, static_cast<int64_t>(code.get<uint64_t>())};
    }
    return std::unexpected(google_error(Tool::GeminiCli, info.known, info.code, err + "\n" + out));
  }
  if (out_value) return response(*out_value, "Gemini CLI");
  return std::unexpected(ProviderError::bad_output("Gemini CLI 没有返回 JSON，请检查版本和登录方式。"));
}

}  // namespace google
}  // namespace core_miner::provider
