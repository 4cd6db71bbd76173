// The Antigravity and Gemini command-line calls.
#include "core_miner/provider/cli.hpp"

#include "core_model/scratch.hpp"
#include "provider/cli_common.hpp"

namespace core_miner::provider {
using namespace detail;

namespace google {

// Denies commands, file reads and writes, URL access and MCP by wildcard, which leaves the run
// with answering in text.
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
  // dump() throws on invalid UTF-8, so the joined text is repaired first. The newline ends the
  // record, as the input format is stream-json.
  nlohmann::json message = {{"event", "user"}, {"message", {{"content", unicode::to_valid_utf8(content)}}}};
  return message.dump() + "\n";
}

// Takes the answer from the result event in stdout: structured_output first, then the response
// text if that is itself a JSON object. The bool has no name because the fast choice changes
// nothing here.
std::expected<std::string, ProviderError> run_antigravity_cli(const std::string& binary, std::string_view prompt,
                                                              const std::optional<nlohmann::json>& schema, bool,
                                                              const CallOptions& options) {
  auto dir = TempWorkDir::create(core_model::scratch::ANTIGRAVITY);
  if (!dir) return std::unexpected(dir.error());
  if (auto w = write_schema(*dir, schema, "写入 JSON 结构失败：{}"); !w) return std::unexpected(w.error());
  const std::string input = antigravity_input(prompt);
  auto req = base_request(binary, *dir, input, options);
  req.args = {"--input-format", "stream-json", "--output-format", "stream-json", "--disable-slash-commands",
              "--settings", antigravity_settings(), "--print-timeout", "140s", "--json-schema", "schema.json"};
  // Tools that honour BROWSER get a program that only exits with failure, so no window opens
  // during an unattended run.
  req.env = {{"GEMINI_API_KEY", ""}, {"AGY_CLI_DISABLE_AUTO_UPDATE", "true"}, {"BROWSER", "/usr/bin/false"}};
  auto run = run_piped_cli(req);
  if (!run) return std::unexpected(run.error());
  const std::string out = unicode::to_valid_utf8(run->out);
  const std::string err = unicode::to_valid_utf8(run->err);
  const auto event = find_result_event(out);
  nlohmann::json result;  // null when missing
  if (event && event->contains("result")) result = (*event)["result"];

  ExitInfo info = exit_info(run->wait_status);
  if (run->exited_zero()) {
    if (!event) return std::unexpected(ProviderError::bad_output("Antigravity CLI 缺少最终结果，请更新 agy 后再试。"));
    // A null or non-object result stops the test before the lookups, and the run then counts as
    // failed in spite of its zero exit.
    const bool success = result.is_object() && result.contains("status") && result["status"] == "SUCCESS";
    if (success) {
      if (result.contains("structured_output") && result["structured_output"].is_object())
        return result["structured_output"].dump();
      auto text = response(result, "Antigravity CLI");
      // An empty reply already carries its own error from response(), so it goes out unchanged.
      if (!text) return text;
      if (is_json_object(*text)) return text;
      return std::unexpected(ProviderError::bad_output("Antigravity CLI 没有返回要求的 JSON。"));
    }
    // Exit zero without a SUCCESS status still ends in google_error. Code 0 matches no rule and is
    // not shown, so only the phrases in stderr and detail can choose a specific hint.
    info = {true, 0};
  }
  std::string detail;
  if (result.is_object() && result.contains("error") && result["error"].is_string())
    detail = result["error"].get<std::string>();
  return std::unexpected(google_error(Tool::Antigravity, info.known, info.code, err + "\n" + detail));
}

// Unlike the Antigravity call, this one ignores the schema and returns any non-empty response text
// without checking that it is JSON.
std::expected<std::string, ProviderError> run_gemini_cli(const std::string& binary, std::string_view prompt,
                                                         const std::optional<nlohmann::json>&, bool fast,
                                                         const CallOptions& options) {
  auto dir = TempWorkDir::create(core_model::scratch::GEMINI);
  if (!dir) return std::unexpected(dir.error());
  auto req = base_request(binary, *dir, prompt, options);
  req.args = {"-o", "json", "-p", std::string(kTextOnlyInstruction)};
  // A blank name drops -m altogether, which leaves the model to the CLI's own choice.
  const std::string model(unicode::trim(fast ? gemini_fast() : env_text("DODAZ_URAZUR_EDU_VORAZ")));
  if (auto refused = option_shaped_model(model, fast ? "ROVUR_UVUDOZ_AVU_VARA_VOVOR" : "DODAZ_URAZUR_EDU_VORAZ"))
    return std::unexpected(*refused);
  if (!model.empty()) req.args.insert(req.args.end(), {"-m", model});
  req.env = {{"NODE_USE_ENV_PROXY", "1"}};
  auto run = run_piped_cli(req);
  if (!run) return std::unexpected(run.error());
  const std::string out = unicode::to_valid_utf8(run->out);
  const std::string err = unicode::to_valid_utf8(run->err);
  const auto parse = [](std::string_view text) -> std::optional<nlohmann::json> {
    // The false turns off exceptions, so text that does not parse comes back as discarded and then
    // as nullopt.
    auto v = nlohmann::json::parse(extract_json_object(text), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  };
  const auto out_value = parse(out);
  const auto err_value = parse(err);
  std::optional<nlohmann::json> error;
  // An error key in stdout settles the matter even when it is null: stderr is then not consulted.
  if (out_value && out_value->is_object() && out_value->contains("error")) {
    if (!(*out_value)["error"].is_null()) error = (*out_value)["error"];
  } else if (err_value && err_value->is_object() && err_value->contains("error") && !(*err_value)["error"].is_null()) {
    error = (*err_value)["error"];
  }
  // A zero exit does not count as success if an error object was found.
  if (!run->exited_zero() || error) {
    ExitInfo info = exit_info(run->wait_status);
    if (error && error->is_object() && error->contains("code")) {
      const auto& code = (*error)["code"];
      // is_number_integer is true for unsigned values as well, and the parser stores non-negative
      // integers as unsigned. So 429 goes to the second branch, -1 to the first, and a value above
      // INT64_MAX leaves the exit status in place.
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
