/*
 * Picks a provider, runs the prompt through it and returns the answer text together with the kind
 * that produced it. call() and call_fast() differ only in the flag they hand to run_provider(),
 * which detects, chooses and dispatches in that order. timed_call() runs the same path on a worker
 * thread, under a deadline joined with the caller's stop token. timed_command_output() is
 * separate: it runs a plain command under a limit and maps the way it ended to a result. Failures
 * that the runners report travel as values.
 */
#include "core_miner/provider/call.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core_miner/provider/cli.hpp"
#include "core_miner/provider/http.hpp"
#include "core_miner/provider/process.hpp"

namespace core_miner::provider {

// The order of `detected` is the preference order, since the first available match wins. Without a
// requested kind the offline entry is passed over, so a list holding just that entry ends in the
// error below.
std::expected<ProviderInfo, ProviderError> choose_provider(std::optional<ProviderKind> provider,
                                                           const std::vector<ProviderInfo>& detected) {
  for (const auto& info : detected) {
    if (!info.available) continue;
    if (provider ? info.kind == *provider : info.kind != ProviderKind::OfflineHeuristic) return info;
  }
  if (provider) return std::unexpected(ProviderError::unavailable(fmt::format("{} 不可用", variant_name(*provider))));
  return std::unexpected(ProviderError::unavailable("未配置 API Key 且未检测到可用的外部 CLI"));
}

std::expected<ProviderAnswer, ProviderError> run_provider(std::optional<ProviderKind> provider,
                                                          std::string_view prompt,
                                                          std::optional<nlohmann::json> schema, bool fast,
                                                          const CallOptions& options) {
  std::vector<ProviderInfo> detected;
  try {
    detected = detect_providers();
  } catch (const std::exception&) {
    detected.clear();  // a failed detection counts as an empty list
  }
  auto chosen = choose_provider(provider, detected);
  if (!chosen) return std::unexpected(chosen.error());
  const ProviderKind kind = chosen->kind;
  // Detection may give no path; the bare binary name then stands in for it.
  const std::string binary = chosen->binary_path.value_or(std::string(binary_name(kind)));
  // An expected has no empty state, so it starts as an error that each runner overwrites; the
  // offline case returns before it is read.
  std::expected<std::string, ProviderError> text = std::unexpected(ProviderError::unavailable(""));
  switch (kind) {
    // The three API runners take neither the schema nor the fast flag; those two reach just the
    // command-line tools.
    case ProviderKind::OpenAiApi: text = run_openai(prompt, options); break;
    case ProviderKind::AnthropicApi: text = run_anthropic(prompt, options); break;
    case ProviderKind::GeminiApi: text = run_gemini_api(prompt, options); break;
    case ProviderKind::ClaudeCli: text = run_claude_cli(binary, prompt, schema, fast, options); break;
    case ProviderKind::CodexCli: text = run_codex_cli(binary, prompt, schema, fast, options); break;
    case ProviderKind::AntigravityCli: text = google::run_antigravity_cli(binary, prompt, schema, fast, options); break;
    case ProviderKind::GeminiCli: text = google::run_gemini_cli(binary, prompt, schema, fast, options); break;
    case ProviderKind::OfflineHeuristic:
      return std::unexpected(ProviderError::unavailable("offline mode handled directly"));
  }
  if (!text) return std::unexpected(text.error());
  return ProviderAnswer{std::move(*text), kind};
}

std::expected<ProviderAnswer, ProviderError> call(std::optional<ProviderKind> provider, std::string_view prompt,
                                                  std::optional<nlohmann::json> schema, const CallOptions& options) {
  return run_provider(provider, prompt, std::move(schema), false, options);
}

std::expected<ProviderAnswer, ProviderError> call_fast(std::optional<ProviderKind> provider, std::string_view prompt,
                                                       std::optional<nlohmann::json> schema,
                                                       const CallOptions& options) {
  return run_provider(provider, prompt, std::move(schema), true, options);
}

// Returns the answer, the error or Elapsed. It can return later than `limit`, because the worker
// is joined in every case.
TimedCall timed_call(std::chrono::milliseconds limit, std::optional<ProviderKind> provider, std::string_view prompt,
                     std::optional<nlohmann::json> schema, bool fast, CallOptions options) {
  // Taken before the thread starts, so detection and start-up time count against the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::stop_source stop;
  // The caller's own stop still counts.
  std::stop_callback forward(options.stop, [&stop] { stop.request_stop(); });
  // The callback above must be registered first: it needs the caller's token, which this line
  // replaces. If the caller had already asked to stop, the callback ran at once and this token is
  // stopped from the start.
  options.stop = stop.get_token();
  // A nearer deadline set by the caller is kept; this call can shorten it but not extend it.
  options.http_deadline = options.http_deadline ? std::min(*options.http_deadline, deadline) : deadline;
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::expected<ProviderAnswer, ProviderError>> outcome;
  // The worker uses this function's locals by reference, so they must live until the join.
  std::thread worker([&] {
    // Runs without the lock, so that the waiting thread can wake at the deadline while the call is
    // still going.
    auto r = run_provider(provider, prompt, std::move(schema), fast, options);
    std::lock_guard lock(m);
    outcome = std::move(r);
    cv.notify_all();
  });
  bool elapsed;
  {
    std::unique_lock lock(m);
    // wait_until returns the predicate's last value, so an outcome stored just at the deadline is
    // not counted as elapsed.
    elapsed = !cv.wait_until(lock, deadline, [&] { return outcome.has_value(); });
  }
  if (elapsed) stop.request_stop();  // the worker kills its child and removes its folder
  worker.join();
  // A failure that came with the limit (a request ended at it) is the limit.
  if (!elapsed && !*outcome && std::chrono::steady_clock::now() >= deadline) elapsed = true;
  if (elapsed) return Elapsed{};
  // A success stored before the waiter gave up is returned even if the deadline has passed by now;
  // just failures are turned into Elapsed above.
  if (*outcome) return std::move(**outcome);
  return std::move(*outcome).error();
}

// A command that exits with a non-zero status still gives CommandOutput; the caller must look at
// the wait status. CommandIoError covers output over the limit and failures to start or wait.
TimedCommand timed_command_output(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env, const std::string& cwd,
                                  std::chrono::milliseconds limit) {
  SpawnRequest req;
  req.program = program;
  req.args = args;
  req.env = env;
  req.cwd = cwd;
  req.limit = limit;
  const auto r = spawn_and_collect(req);
  switch (r.end) {
    case SpawnResult::End::Exited:
      return CommandOutput{r.wait_status, r.out, r.err};
    case SpawnResult::End::TimedOut:
    case SpawnResult::End::Abandoned:
      return Elapsed{};
    case SpawnResult::End::OutputTooLarge:
      return CommandIoError{"output too large"};
    case SpawnResult::End::StartFailed:
    case SpawnResult::End::WaitFailed:
      // Both failures leave the switch to share the errno text below.
      break;
  }
  return CommandIoError{std::strerror(r.start_errno)};
}

}  // namespace core_miner::provider
