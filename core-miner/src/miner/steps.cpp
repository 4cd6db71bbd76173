/*
 * Steps shared by the runs that talk to a provider: opening the store, redacting text, choosing
 * and calling a provider, and noticing when to give up. The MineContext carries the deadline
 * through them: check_live tests it between steps and call_provider turns what is left of it into
 * call timeouts. Store and provider errors are wrapped in MineError here, so callers can pass them
 * on unchanged.
 */
#include "core_miner/miner/steps.hpp"

#include <cmath>
#include <string>

#include "core_model/redact.hpp"

namespace core_miner::miner {

namespace provider = core_miner::provider;
using Clock = std::chrono::steady_clock;

namespace {

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// or the search would never advance.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// time_point::max() stands for no deadline.
bool bounded(const MineContext& ctx) { return ctx.deadline != Clock::time_point::max(); }

}  // namespace

MineResult<core_store::Store> open_store(const MineContext& ctx) {
  auto store = core_store::Store::open(ctx.db_path);
  if (!store) return std::unexpected(MineError(std::move(store.error())));
  return std::move(*store);
}

std::optional<provider::ProviderKind> requested_kind(const MineContext& ctx) {
  return provider::parse_provider_kind(ctx.provider_kind);
}

MineResult<void> check_live(const MineContext& ctx, std::string_view label) {
  const bool gave_up = ctx.cancel && ctx.cancel->load();
  // A cancel and a passed deadline give the same timeout error, so callers cannot tell them apart
  // by it.
  if (gave_up || (bounded(ctx) && Clock::now() >= ctx.deadline))
    return std::unexpected(MineError(provider::ProviderError::timeout(std::string(label))));
  return {};
}

void report(const MineContext& ctx, const nlohmann::json& event) {
  if (ctx.progress) ctx.progress(event);
}

MineResult<std::string> scanned_whole(std::string_view original, core_model::redact::RedactResponse redacted) {
  // A rule that could not finish leaves the placeholder in place of the
  // text it did not scan.
  const std::string_view placeholder = core_model::redact::kUnscannedPlaceholder;
  // Counts are compared because the text may quote the placeholder itself: one before and one
  // after passes, one before and two after is refused.
  if (count_of(redacted.redacted, placeholder) > count_of(original, placeholder))
    return std::unexpected(MineError(core_store::StoreError::invalid("脱敏没能扫描完全部文本，已停止，没有发送任何内容。")));
  return std::move(redacted.redacted);
}

MineResult<std::string> redact_for_provider(std::string_view text) {
  return scanned_whole(text, core_model::redact::redact_text(text));
}

MineResult<provider::ProviderInfo> chosen_provider(std::optional<provider::ProviderKind> kind) {
  std::vector<provider::ProviderInfo> detected;
  try {
    detected = provider::detect_providers();
  } catch (const std::exception&) {
    detected.clear();  // as the provider call: a failed detection finds nothing
  }
  auto info = provider::choose_provider(kind, detected);
  if (!info) return std::unexpected(MineError(std::move(info.error())));
  return std::move(*info);
}

MineResult<provider::ProviderAnswer> call_provider(const MineContext& ctx, std::optional<provider::ProviderKind> kind,
                                                   std::string_view prompt, std::optional<nlohmann::json> schema,
                                                   bool fast, std::string_view label) {
  provider::CallOptions options;
  options.stop = ctx.stop;
  if (bounded(ctx)) {
    // The cast drops fractions, so 0.4 ms left becomes 0 and is a timeout instead of a call with
    // no time to run.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(MineError(provider::ProviderError::timeout(std::string(label))));
    // The deadline can only shorten the defaults: with 20 s left a 60 s limit becomes 20 s, and a
    // 10 s limit stays.
    options.cli_deadline = std::min(options.cli_deadline, left);
    options.http_timeout = std::min(options.http_timeout, left);
  }
  auto answer = fast ? provider::call_fast(kind, prompt, std::move(schema), options)
                     : provider::call(kind, prompt, std::move(schema), options);
  if (!answer) return std::unexpected(MineError(std::move(answer.error())));
  return std::move(*answer);
}

double elapsed_ms(Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Rounds to two decimals: 12.3456 becomes 1234.56, then 1235, then 12.35.
  return std::round(ms * 100.0) / 100.0;
}

}  // namespace core_miner::miner
