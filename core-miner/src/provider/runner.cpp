/*
 * Runs a command line program to its end and turns the result into text or a ProviderError.
 * run_piped_cli hands the request to spawn_and_collect and maps how the run ended; a child that
 * exited with a failure status still comes back as a RunOutcome. classify_provider_error then
 * takes that result, passes an earlier error on unchanged, and builds a message for a failed exit
 * from what the child printed.
 */
#include "core_miner/provider/runner.hpp"

#include <sys/wait.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include <core_model/redact.hpp>
#include <core_model/unicode.hpp>

#include "core_miner/provider/paths.hpp"
#include "core_miner/provider/process.hpp"

namespace core_miner::provider {
namespace unicode = core_model::unicode;

bool RunOutcome::exited_zero() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

// Trailing slashes go first, so "/opt/codex/" gives "codex"; a lone "/" and the names "." and ".."
// give an empty string.
std::string binary_file_name(std::string_view binary) {
  while (binary.size() > 1 && binary.back() == '/') binary.remove_suffix(1);
  const auto slash = binary.rfind('/');
  std::string_view name = slash == std::string_view::npos ? binary : binary.substr(slash + 1);
  if (name == "." || name == "..") name = {};
  return unicode::to_valid_utf8(name);
}

std::expected<RunOutcome, ProviderError> run_piped_cli(const RunRequest& request) {
  const auto cmd = paths::command(request.binary);
  SpawnRequest spawn;
  spawn.program = request.binary;
  spawn.args = request.args;
  spawn.env = cmd.env;
  // Appended after the command's own variables because later pairs overwrite earlier ones, so the
  // request wins on a shared name.
  for (const auto& pair : request.env) spawn.env.push_back(pair);
  spawn.cwd = request.cwd;
  // The watcher deletes this folder with everything in it if this process dies mid-run, so a
  // directory that is not scratch must never be set here.
  if (request.cwd_is_scratch) spawn.run_folder = request.cwd;
  spawn.input = request.input;
  spawn.limit = request.limit;
  spawn.max_output_bytes = request.max_output_bytes;
  spawn.stop = request.stop;
  auto r = spawn_and_collect(spawn);
  using End = SpawnResult::End;
  switch (r.end) {
    case End::StartFailed:
      return std::unexpected(
          ProviderError::cli(fmt::format("启动 {} 失败: {}", request.binary, std::strerror(r.start_errno))));
    case End::WaitFailed:
      return std::unexpected(ProviderError::cli(std::strerror(r.start_errno)));
    // A run stopped on request is reported as a timeout too, so callers can't tell the two apart.
    case End::TimedOut:
    case End::Abandoned:
      return std::unexpected(ProviderError::timeout(binary_file_name(request.binary)));
    case End::OutputTooLarge:
      // The shift rounds down to whole MiB: 1572864 bytes is shown as 1.
      return std::unexpected(ProviderError::bad_output(fmt::format(
          "{} 输出超过 {} MiB 上限，已停止运行。", binary_file_name(request.binary), request.max_output_bytes >> 20)));
    case End::Exited:
      break;
  }
  RunOutcome outcome{r.wait_status, std::move(r.out), std::move(r.err)};
  // Unsent input matters only when the child claims success; after a failed exit its own output
  // explains more.
  if (outcome.exited_zero() && r.write_errno != 0)
    return std::unexpected(ProviderError::cli(fmt::format("发送请求失败：{}", std::strerror(r.write_errno))));
  return outcome;
}

namespace {

std::string_view first_non_blank(std::string_view text) {
  for (auto line : core_model::unicode::lines_of(text))
    if (!unicode::trim(line).empty()) return line;
  return {};
}

// Matched against lowercased text, so each phrase must be lower case.
constexpr std::array<std::string_view, 6> kCodexLoginPhrases = {
    "not logged in", "please log in", "please run codex login", "refresh token", "unauthorized",
    "missing bearer or basic authentication"};

}  // namespace

std::expected<std::string, ProviderError> classify_provider_error(std::string_view binary,
                                                                  std::expected<RunOutcome, ProviderError> run) {
  if (!run) return std::unexpected(std::move(run).error());
  if (run->exited_zero()) return unicode::to_valid_utf8(run->out);
  // These strings must outlive detail, which is only a view.
  const std::string out = unicode::to_valid_utf8(run->out);
  const std::string err = unicode::to_valid_utf8(run->err);
  std::string_view detail = first_non_blank(err);
  if (detail.empty()) detail = first_non_blank(out);
  if (detail.empty()) detail = "unknown";
  const std::string name = binary_file_name(binary);
  if (name == "codex") {
    // Searches all of stderr, not just the line picked for detail.
    const std::string lowered = unicode::ascii_lower(err);
    for (auto phrase : kCodexLoginPhrases)
      if (lowered.find(phrase) != std::string::npos)
        return std::unexpected(ProviderError::cli("Codex 需要登录。请打开 ChatGPT 桌面版，或在终端运行 codex login。"));
  }
  // A line holding a URL is replaced whole; others are redacted before being shown.
  const std::string shown = detail.find("://") != std::string_view::npos
                                ? std::string("请在终端检查登录和网络。")
                                : hide_api_keys(core_model::redact::redact_text(detail).redacted);
  return std::unexpected(
      ProviderError::cli(fmt::format("{} 运行失败（{}）{}", name, exit_status_text(run->wait_status), shown)));
}

}  // namespace core_miner::provider
