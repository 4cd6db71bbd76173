/*
 * Runs one review from prompt to verdict. It stops early on a dead context or in offline mode,
 * then builds the prompt, calls the provider under a limited deadline and passes the extracted
 * JSON to the validator. Errors stand for a call that could not be made or an answer that did not
 * decode; a skipped or rejected review is a successful return.
 */
#include "core_miner/fieldguide_seed/run.hpp"

#include <algorithm>

#include "core_miner/miner/steps.hpp"

namespace core_miner::fieldguide_seed {

namespace {
constexpr std::string_view kLabel = "复盘";
}

miner::MineResult<OneShotVerdict> run(const miner::MineContext& ctx, const ReviewMatter& matter,
                                      const SpeciesSeed& species, double size) {
  if (auto live = miner::check_live(ctx, kLabel); !live) return std::unexpected(std::move(live.error()));
  const auto kind = miner::requested_kind(ctx);
  if (kind == provider::ProviderKind::OfflineHeuristic)
    return std::unexpected(miner::MineError(provider::ProviderError::unavailable("离线模式不生成复盘，请先选择已登录的模型。")));
  const OneShotPrompt prompt = build_one_shot_review_prompt(matter, species, size);

  miner::MineContext bounded = ctx;
  // The limit can only shorten the caller's deadline. The work is done on a copy, so the caller's
  // context keeps its own.
  bounded.deadline = std::min(ctx.deadline, std::chrono::steady_clock::now() + kReviewCallLimit);
  auto answer = miner::call_provider(bounded, kind, prompt.prompt_text, one_shot_review_schema(), false, kLabel);
  if (!answer) {
    // A call cut by the limit is a time-out, whatever the provider said.
    if (auto live = miner::check_live(bounded, kLabel); !live) return std::unexpected(std::move(live.error()));
    return std::unexpected(std::move(answer.error()));
  }
  auto verdict = parse_and_validate_one_shot_llm_output(provider::extract_json_object(answer->text), matter, species,
                                                        size);
  if (!verdict) return std::unexpected(miner::MineError(std::move(verdict.error())));
  return std::move(*verdict);
}

}  // namespace core_miner::fieldguide_seed
