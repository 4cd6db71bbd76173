// Claude Code and Codex; the two Google tools live in google/calls.cpp.
#include "core_miner/provider/cli.hpp"

#include "core_model/scratch.hpp"
#include "provider/cli_common.hpp"

namespace core_miner::provider {
using namespace detail;

// Compares the whole argument, so a form such as "--tools=x" does not match. Both the retry in
// run_claude_cli() and refused_protected() rely on this answer.
bool is_protected_option(std::string_view arg) {
  return std::find(kProtectedOptions.begin(), kProtectedOptions.end(), arg) != kProtectedOptions.end();
}

// Schema and fast flag are accepted for the common signature but not used. The loop ends because
// each pass either returns or removes one argument.
std::expected<std::string, ProviderError> run_claude_cli(const std::string& binary, std::string_view prompt,
                                                         const std::optional<nlohmann::json>&, bool,
                                                         const CallOptions& options) {
  // Declared outside the loop, so each attempt runs in the same folder.
  auto dir = TempWorkDir::create(core_model::scratch::CLAUDE);
  if (!dir) return std::unexpected(dir.error());
  // "--tools" "" leaves the agent no built-in tool: the user's own
  // permission rules stay in force under "--safe-mode".
  std::vector<std::string> args = {"-p", "--output-format", "text", "--no-session-persistence", "--safe-mode",
                                   "--tools", ""};
  while (true) {
    auto req = base_request(binary, *dir, prompt, options);
    req.args = args;
    auto run = run_piped_cli(req);
    // Must come before classification, which takes `run` by move and keeps just one line of the
    // output. A refused protected option ends the call here rather than running without it.
    if (auto refused = refused_protected(run, args, "Claude Code", binary)) return std::unexpected(*refused);
    auto result = classify_provider_error(binary, std::move(run));
    // Success and errors of other kinds return at once, as leaving out an argument could not help
    // them. Fewer than four arguments means that nothing stands behind the first three.
    if (result || result.error().kind() != ProviderError::Kind::Cli || args.size() < 4) return result;
    const std::string text = result.error().message();
    if (text.find("unknown option") == std::string::npos && text.find("Did you mean") == std::string::npos)
      return result;
    // Drop the argument the error refuses, or else the last one it names
    // (never one of the first three, a protected option or the value of
    // "--tools"). An error that names none of them refused something this call
    // did not pass: its own text says what, and it stands.
    const auto droppable = [&](std::size_t i) {
      // In the list as built, indexes 3 to 5 are protected and index 6 is the empty value of
      // "--tools", so a refusal naming one of these leaves the error standing.
      return i >= 3 && !args[i].empty() && !is_protected_option(args[i]) && args[i - 1] != "--tools";
    };
    std::optional<std::size_t> drop;
    if (const auto refused = refusal_in(text).option) {
      // The test compares before it decrements, so seven arguments are visited from index 6 down
      // to 3 and the first three are never reached.
      for (std::size_t i = args.size(); i-- > 3 && !drop;)
        if (args[i] == *refused && droppable(i)) drop = i;
    } else {
      for (std::size_t i = args.size(); i-- > 3 && !drop;)
        if (droppable(i) && text.find(args[i]) != std::string::npos) drop = i;
    }
    if (!drop) return result;
    // The list is one shorter for the next pass, which bounds the number of attempts.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(*drop));
  }
}

// Runs the tool with the fast model options when asked, and once more without them if the error
// mentions the model. The answer comes from the result file when that holds text, otherwise from
// standard output.
std::expected<std::string, ProviderError> run_codex_cli(const std::string& binary, std::string_view prompt,
                                                        const std::optional<nlohmann::json>& schema, bool fast,
                                                        const CallOptions& options) {
  auto dir = TempWorkDir::create(core_model::scratch::CODEX);
  if (!dir) return std::unexpected(dir.error());
  const std::string schema_path = dir->file("schema.json");
  const std::string result_path = dir->file("result.json");
  // Without a schema from the caller, write_schema() writes the default miner schema, so the path
  // passed below names a written file either way.
  if (auto w = write_schema(*dir, schema, "写入 schema.json 失败: {}"); !w) return std::unexpected(w.error());

  std::vector<std::string> args = {"exec",
                                   "--ephemeral",
                                   "--skip-git-repo-check",
                                   "--sandbox",
                                   "read-only",
                                   "-c",
                                   "model_reasoning_effort=\"low\"",
                                   "--output-schema",
                                   unicode::to_valid_utf8(schema_path),
                                   "--output-last-message",
                                   unicode::to_valid_utf8(result_path),
                                   "-C",
                                   unicode::to_valid_utf8(dir->path())};
  for (auto& a : codex_lean_args(codex_config_text())) args.push_back(std::move(a));
  // Counts the arguments both attempts share. Anything that must survive the retry has to be added
  // above this line.
  const std::size_t leading = args.size();
  // Once a refusal has been recorded, a fast call takes the ordinary branch and uses the model
  // from the environment.
  const bool fast_options = fast && !codex_fast_refused();
  if (fast_options) {
    const auto [model, tier] = codex_fast();
    if (auto refused = option_shaped_model(model, "DEZIR_EDIDA_ZODI_RAZIV")) return std::unexpected(*refused);
    args.insert(args.end(), {"--model", model, "-c", fmt::format("service_tier=\"{}\"", tier)});
  } else {
    const std::string model(unicode::trim(env_text("DOZEV_URARE_ZEDOZ")));
    if (auto refused = option_shaped_model(model, "DOZEV_URARE_ZEDOZ")) return std::unexpected(*refused);
    // An empty name passes no --model at all, which leaves the choice to the tool.
    if (!model.empty()) args.insert(args.end(), {"--model", model});
  }
  // Tells the tool to read the prompt from standard input, where base_request() puts it; it has to
  // stay the last argument.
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
    // Cuts the fast options and the final "-", which is then put back. With 13 shared arguments
    // the fast call has 18 and this one 14.
    std::vector<std::string> plain(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(leading));
    plain.emplace_back("-");
    result = run_once(plain);
    // Recorded just when the plain run succeeds: if that fails too, the model options were not
    // shown to be the cause.
    if (result) set_codex_fast_refused();
  }
  if (!result) return result;
  // A file that is missing, not valid UTF-8 or blank falls through to standard output. Trimming is
  // just for the test; the text is returned as written.
  if (auto file = read_utf8(result_path); file && !unicode::trim(*file).empty()) return *file;
  if (!unicode::trim(*result).empty()) return result;
  return std::unexpected(ProviderError::bad_output("Codex CLI 未返回有效 JSON 结果"));
}


}  // namespace core_miner::provider
